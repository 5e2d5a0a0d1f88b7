#pragma once

#include "http/server/HttpRequest.h"
#include "http/routes/HttpRoutes.h"

#include <array>
#include <atomic>
#include <mutex>

/** Private mode's check in front of everything that lets someone listen, mute
    the speakers or follow the session: a request must carry the key, as
    `Authorization: Bearer KEY` (what WHEP players send) or as a `key=KEY`
    query parameter (what an <audio> element can send).

    It is a guard around those routes' handlers, outside Admission's, so that
    a refused request is never counted, never becomes a listener and so never
    mutes the speakers. While private mode is off it lets every request through
    untouched, and requests are routed exactly as without it.

    The mode and the key are set from the message thread and read by every
    HTTP worker. */
class KeyGuard
{
public:
    /** Turns private mode on with this key, or off. The key is given as it
        travels, keyDigits lowercase hex digits; anything else is no key, which
        nothing matches. True when whoever got in before may no longer listen
        (the mode was turned on, or the key changed): the caller drops them. */
    bool set (bool privateMode, const juce::String& keyHex);

    /** Moves on with every set() that changes the mode or the key; a request
        is checked under one, which its exchange carries (checkedAt). The drop
        after a revoking set() refuses every generation before this one. */
    AccessGeneration currentGeneration() const;

    bool isPrivate() const noexcept { return privateMode.load(); }

    /** Puts the check around every route that needs the key; call it after
        every other guard, so that it runs first. */
    void addGuardsTo (HttpRoutes& routes);

    /** Before routing, in private mode: takes the query off the path of the
        routes that read the key from it, so that their path rule sees the bare
        path. Other paths (and every path while the mode is off) keep their
        query, and with it today's routing. */
    void prepare (HttpRequest& request) const;

    /** True when the request carries the key, and nothing that contradicts it:
        one Authorization header at most and one key parameter at most, each
        exactly the key. */
    bool admits (const HttpRequest& request) const;

    /** Whether the status page may list its listeners to this request. */
    bool showsDetailsTo (const HttpRequest& request) const { return ! isPrivate() || admits (request); }

    /** A key's length as it travels: 128 bits in hex. */
    static constexpr size_t keyDigits = 32;

    /** The reply to a request without the key; WHEP's names the scheme. */
    static juce::String refusalReply();
    static juce::String whepRefusalReply();

private:
    /** The key's digits; all unset (a zero character never matches a
        presented digit) when there is no key. */
    using Digits = std::array<char, keyDigits>;

    /** The mode, the key and their generation, as one check reads them. */
    struct Check
    {
        bool privateMode;
        Digits key;
        AccessGeneration generation;
    };

    Check snapshot() const;
    HttpRoutes::Handler guard (HttpRoutes::Handler route, bool whep);
    static bool matches (const Digits& expected, const juce::String& presented) noexcept;
    static bool carriesKey (const Digits& expected, const HttpRequest& request);

    std::atomic<bool> privateMode { false }; // written under lock
    mutable std::mutex lock; // the key, the mode's changes and the generation
    Digits key {};
    AccessGeneration generation = 0; // moves on with every change of mode or key
};

#pragma once

#include "core/AccessGeneration.h"
#include "http/server/HttpRequest.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

/** The server's routes, in the order they are tried: for each, the methods and
    the paths it takes, whether a body is read for it, and its handler.

    The server reads a request's head, asks the table for the first route that
    takes it, reads as much body as that route allows, and hands the request to
    its handler. A route is one add(); a guard (a check before a route's own
    work) is a handler that wraps the route's handler. */
class HttpRoutes
{
public:
    /** One request being served, as its handler sees it. */
    class Exchange
    {
    public:
        virtual ~Exchange() = default;

        virtual const HttpRequest& getRequest() const = 0;

        /** Writes the whole reply, bounded in time; true only if every byte
            went out. */
        virtual bool send (const void* data, size_t size) = 0;
        bool send (const juce::String& text) { return send (text.toRawUTF8(), text.getNumBytesAsUTF8()); }
        bool send (const juce::MemoryBlock& bytes) { return send (bytes.getData(), bytes.getSize()); }

        /** The connection, for a route that keeps it after its reply (or closes
            it at once); the server then leaves it alone. */
        virtual std::unique_ptr<juce::StreamingSocket> takeConnection() = 0;

        /** True once the server is stopping: every wait of a handler asks it. */
        virtual bool shouldStop() const = 0;

        /** The address the request came from, as text. */
        virtual std::string getRemoteAddress() const = 0;

        /** Tells a guard what the request made that outlives it (a WebRTC
            peer's id), so the guard can count it for as long as it lives. */
        virtual void made (const std::string& key) { juce::ignoreUnused (key); }

        /** Under which generation of the key and mode the request was checked
            (set by the key's guard); a listener or peer it makes joins only if
            no drop has revoked that generation since. */
        virtual AccessGeneration checkedAt() const { return uncheckedAccess; }
    };

    using Handler = std::function<void (Exchange&)>;

    /** Wraps a route's handler: does its checks, then calls the handler (or
        refuses in its place). */
    using Guard = std::function<Handler (Handler)>;

    enum class Paths
    {
        exact,   // the path itself
        subtree, // the path and every path below it ("/a" and "/a/...")
        every    // any path at all, the empty one included
    };

    /** What happens to a body over the route's maximum. */
    enum class Oversized
    {
        cut,   // the first maxBodyBytes are read
        unread // nothing is read: the handler refuses it by its length
    };

    struct Route
    {
        juce::StringArray methods; // exact, case and all; none: every method
        juce::String path;
        Paths paths = Paths::exact;
        int maxBodyBytes = 0;      // 0: no body is read
        Oversized oversized = Oversized::cut;
        Handler handler;

        bool takes (const juce::String& method, const juce::String& requestPath) const;

        /** How many body bytes to read for a request that announces this many. */
        int bodyBytesFor (int contentLength) const noexcept;
    };

    /** Adds a route after those already there. Add every route before the
        server starts: the table is read by every connection without a lock. */
    void add (Route route);

    /** Puts the guard around every route added so far for this path whose
        methods name this one (every route of the path when method is empty). */
    void guard (const juce::String& method, const juce::String& path, const Guard& wrap);

    /** The first route that takes the request, or null. */
    const Route* find (const juce::String& method, const juce::String& path) const;

private:
    std::vector<Route> routes;
};

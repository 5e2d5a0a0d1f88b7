#pragma once

#include "http/guards/KeyGuard.h"
#include "http/routes/HttpRoutes.h"
#include "http/server/HttpRequest.h"

/** The open service is for the LAN: a page of a public web site that a
    browser on the LAN has open must not read the mix, have an offer answered,
    or mute the speakers by making a listener.

    A browser says where a request comes from: every request names the server
    it was sent to (Host), fetch() names the page's origin (Origin) and the
    page (Referer), and an <audio> element names the page (Referer) alone.
    A request passes when what it says is the LAN. Host must be an address
    literal, or a name no public DNS gives out: `localhost` or another name
    of one label, a `.local` name, this machine's name (a public name made
    to resolve to this machine, DNS rebinding, is none of these). Origin and
    Referer, where given, must be of a private, loopback or link-local
    address or of such a name. A request that says nothing (a phone app,
    VLC, ffplay; a page that hid its Referer) is let through as it is:
    nothing tells it from a player. Sec-Fetch-Site is not read: two LAN
    addresses are two sites to a browser, so "cross-site" does not tell a
    public page from a LAN one, and what it could add Origin says already.

    In private mode the key is the permission: a request that carries it may
    come from anywhere; one without it is judged as in the open mode (and
    KeyGuard then refuses it).

    It is a guard around the routes that stream, answer offers or follow the
    session, outside KeyGuard's, so that a refused request is never counted
    and never becomes a listener; the server asks the Host part of it before
    any route. */
class OriginGuard
{
public:
    /** hostName: this machine's name as the LAN knows it (empty: the
        system's own). */
    OriginGuard (const KeyGuard& keys, juce::String hostName = {});

    /** Puts the check around every route that needs it; call it after every
        other guard, so that it runs first. */
    void addGuardsTo (HttpRoutes& routes);

    /** Whether a request may be served at all, judged by its Host alone: on
        every route, so that a page under a public name made to resolve to
        this machine (DNS rebinding) reads nothing of it, not even what the
        service tells of itself. As the guard: a request without Host, or
        with the key, passes, and a browser's preflight is answered as ever. */
    bool admitsHost (const HttpRequest& request) const;

    /** The decision for one request, as the guard takes it. */
    bool admits (const HttpRequest& request) const;
    bool admits (const HttpRequest::Provenance& provenance, bool carriesKey) const;

    /** The reply to a request refused for where it comes from. */
    static juce::String refusalReply();

private:
    bool isOwnHost (const juce::String& hostHeader) const;
    bool isLanUrl (const juce::String& url) const;
    bool isLanName (const juce::String& host) const;

    const KeyGuard& keys;
    const juce::String hostName; // lower case, no trailing dot
};

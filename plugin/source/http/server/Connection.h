#pragma once

#include "http/server/HttpRequest.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <string>

/** One connection the server holds, from its accept until it is closed or
    handed to a route that keeps it: its socket, the address it came from and
    the request being read on it. It passes from the event loop to a worker
    and back as a whole.

    Whatever the connection was counted against (its address's share, the
    service's descriptors) is given back when it goes, whichever thread lets it
    go and however: so nothing can be given back twice, or never. */
struct Connection
{
    using Release = std::function<void (const std::string& address)>;

    Connection (std::unique_ptr<juce::StreamingSocket> s, std::string a, Release r)
        : socket (std::move (s)), address (std::move (a)), release (std::move (r))
    {
    }

    ~Connection()
    {
        if (socket != nullptr)
            socket->close();

        if (release != nullptr)
            release (address);
    }

    std::unique_ptr<juce::StreamingSocket> socket; // null once a route took it
    const std::string address;
    std::unique_ptr<HttpRequest> request;
    juce::uint32 lingerUntil = 0; // set once its reply is written
    bool heldBack = false;        // once held back by the event loop, never again

private:
    const Release release;

    JUCE_DECLARE_NON_COPYABLE (Connection)
};

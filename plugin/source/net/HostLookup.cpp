#include "HostLookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <chrono>
#include <memory>
#include <thread>

HostLookup::Result HostLookup::resolve (const std::string& host, int timeoutMs, const StopCheck& shouldStop)
{
    // glibc's lookup thread reads the name and the hints and writes the
    // request until it answers: all three live on the heap, so that a lookup
    // given up on can leave them to it.
    auto request = std::make_unique<gaicb>();
    auto hints = std::make_unique<addrinfo>();
    auto name = std::make_unique<std::string> (host);
    hints->ai_family = AF_UNSPEC;
    hints->ai_socktype = SOCK_STREAM;
    request->ar_name = name->c_str();
    request->ar_request = hints.get();
    gaicb* list[] = { request.get() };

    if (::getaddrinfo_a (GAI_NOWAIT, list, 1, nullptr) != 0)
        return { Outcome::cannotStart, {} };

    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    int result = EAI_INPROGRESS;

    while ((result = ::gai_error (request.get())) == EAI_INPROGRESS)
    {
        if ((shouldStop && shouldStop()) || std::chrono::steady_clock::now() >= end)
        {
            // The resolver's own thread still writes into the request until
            // it gives up, so what it uses is left to it rather than freed.
            if (::gai_cancel (request.get()) != EAI_CANCELED && ::gai_error (request.get()) == EAI_INPROGRESS)
            {
                (void) request.release();
                (void) hints.release();
                (void) name.release();
            }

            return { Outcome::timedOut, {} };
        }

        std::this_thread::sleep_for (std::chrono::milliseconds (pollMs));
    }

    if (result != 0 || request->ar_result == nullptr)
        return { Outcome::notFound, {} };

    char text[INET6_ADDRSTRLEN] = {};
    const auto* ai = request->ar_result;

    if (ai->ai_family == AF_INET)
        ::inet_ntop (AF_INET, &reinterpret_cast<const sockaddr_in*> (ai->ai_addr)->sin_addr, text, sizeof text);
    else if (ai->ai_family == AF_INET6)
        ::inet_ntop (AF_INET6, &reinterpret_cast<const sockaddr_in6*> (ai->ai_addr)->sin6_addr, text, sizeof text);

    ::freeaddrinfo (request->ar_result);
    return { Outcome::found, text[0] != 0 ? std::string (text) : host };
}

bool HostLookup::isNumericAddress (const std::string& host) noexcept
{
    in6_addr a6 {};
    in_addr a4 {};
    return ::inet_pton (AF_INET, host.c_str(), &a4) == 1 || ::inet_pton (AF_INET6, host.c_str(), &a6) == 1;
}

#include "http/server/HttpServer.h"
#include "http/server/HttpReply.h"
#include "http/routes/ListenRoutes.h"
#include "http/FlacListeners.h"
#include "http/routes/FlacStreamRoute.h"
#include "http/Mp3Listeners.h"
#include "http/routes/OfferRoute.h"
#include "http/server/SocketIo.h"
#include "http/routes/StreamRoute.h"
#include "webrtc/WebRtcStreamer.h"

#include <cerrno>
#include <climits>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

namespace
{
// Waits on a connection are cut into slices, so that a stop request is seen
// within one slice.
constexpr int kPollSliceMs = 50;

// After a reply the peer may still be sending (a body nobody reads). Closing
// with unread input makes the kernel send a reset, which can destroy the reply
// in flight; so the write side is shut first and the input drained for a while.
constexpr int kLingerMs = 1000;

// Every server's failures, for the one reader outside the plug-in's objects:
// the headless host (see vorna_http_failures below).
std::atomic<int> failuresInProcess { 0 };

juce::String corsReply (bool allowsAuthorization)
{
    return HttpReply ("204 No Content")
        .anyOrigin()
        .header ("Access-Control-Allow-Methods", "GET, POST, OPTIONS")
        .header ("Access-Control-Allow-Headers", allowsAuthorization ? "Content-Type, Authorization" : "Content-Type")
        .contentLength (0)
        .closes()
        .text();
}

juce::String notFoundReply()
{
    return HttpReply ("404 Not Found").header ("Content-Type", "text/plain").contentLength (10).closes().text() + "Not Found\n";
}
} // namespace

//==============================================================================
struct HttpServer::Connection
{
    std::thread thread;
    std::atomic<bool> finished { false };
};

/** A request on one of this server's workers, as its route's handler sees it. */
class HttpServer::Exchange : public HttpRoutes::Exchange
{
public:
    Exchange (HttpServer& s, const HttpRequest& r, std::unique_ptr<juce::StreamingSocket>& c, const std::string& a)
        : server (s), request (r), connection (c), address (a)
    {
    }

    using HttpRoutes::Exchange::send;

    const HttpRequest& getRequest() const override { return request; }

    bool send (const void* data, size_t size) override
    {
        return connection != nullptr && server.sendAll (*connection, data, size);
    }

    std::unique_ptr<juce::StreamingSocket> takeConnection() override { return std::move (connection); }

    bool shouldStop() const override { return server.threadShouldExit(); }

    std::string getRemoteAddress() const override { return address; }

private:
    HttpServer& server;
    const HttpRequest& request;
    std::unique_ptr<juce::StreamingSocket>& connection;
    const std::string address;
};

//==============================================================================
HttpServer::HttpServer (Mp3Listeners& l, WebRtcStreamer* w, FlacListeners* lossless)
    : juce::Thread ("VelmarStreamHTTP"), listeners (l), flacListeners (lossless), webRtc (w), info (l, w, keys), whep (w),
      admission (l, w, [this] { return workers.load(); }, lossless)
{
    // Tried in this order: the first route that takes a request serves it.
    whep.addTo (routes);

    // Browsers ask before a cross-origin POST; every other path answers the
    // same, since a page of any origin may fetch any of them.
    routes.add ({ { "OPTIONS" }, {}, HttpRoutes::Paths::every, 0, {}, [this] (HttpRoutes::Exchange& exchange)
    {
        exchange.send (corsReply (keys.isPrivate()));
    } });

    OfferRoute::addTo (routes, webRtc);
    StreamRoute::addTo (routes, listeners, [this] { return info.getBitrateKbps(); });

    if (flacListeners != nullptr)
    {
        FlacStreamRoute::addTo (routes, *flacListeners);
        info.setLossless (flacListeners);
    }

    info.addTo (routes);
    ListenRoutes::addTo (routes);

    // The key is checked before admission, so that a refused request is never
    // counted as a listener or a pending offer.
    admission.addGuardsTo (routes);
    keys.addGuardsTo (routes);
}

void HttpServer::setPrivateAccess (bool privateMode, const AccessKey& key)
{
    // Whoever got in without this key (before the mode was on, or on the old
    // key) loses it now; new requests are already checked against the new one.
    if (keys.set (privateMode, key))
    {
        listeners.closeAll();

        if (flacListeners != nullptr)
            flacListeners->closeAll();

        if (webRtc != nullptr)
            webRtc->close();
    }
}

HttpServer::~HttpServer()
{
    stop();
}

//==============================================================================
void HttpServer::run()
{
    // The system keeps 15 characters of a thread's name and refuses longer ones,
    // which would leave this thread under its creator's name in every profile.
    pthread_setname_np (pthread_self(), getThreadName().substring (0, 15).toRawUTF8());

    while (! threadShouldExit() && listener != nullptr)
    {
        reapConnections (false);

        if ((int) connections.size() >= maxConnections)
        {
            // Every connection ends by its deadline, so a slot frees up soon;
            // meanwhile new peers wait in the listen backlog.
            wait (10);
            continue;
        }

        std::unique_ptr<juce::StreamingSocket> socket (listener->waitForNextConnection());

        if (socket == nullptr)
        {
            if (threadShouldExit())
                break;

            // Also what a process out of descriptors gets (EMFILE, ENFILE): the
            // peer waits in the listen backlog, and retrying at once would only
            // spin on the same error until a descriptor is given back.
            wait (50);
            continue;
        }

        if (threadShouldExit())
            break;

        startWorker (std::move (socket));
    }

    reapConnections (true);
}

void HttpServer::startWorker (std::unique_ptr<juce::StreamingSocket> socket)
{
    const auto address = socket->getHostName().toStdString();

    if (! admission.roomForConnection())
    {
        refuseAtOnce (*socket, Admission::serverBusyReply());
        return;
    }

    if (! admission.takeWorkerSlot (address))
    {
        refuseAtOnce (*socket, Admission::workersBusyReply());
        return;
    }

    auto connection = std::make_unique<Connection>();
    auto* finished = &connection->finished;
    workers.fetch_add (1);

    try
    {
        connection->thread = std::thread ([this, finished, address, s = socket.get()]
        {
            // An exception leaving a thread would end the host's process; the
            // request is lost either way, so it is counted and the server goes on.
            try
            {
                serveConnection (std::unique_ptr<juce::StreamingSocket> (s), address);
            }
            catch (...)
            {
                countFailure();
            }

            admission.giveBackWorkerSlot (address);
            workers.fetch_sub (1);
            finished->store (true);
        });
    }
    catch (...)
    {
        countFailure();
        admission.giveBackWorkerSlot (address);
        workers.fetch_sub (1);
        return; // no thread could be made: the socket is closed with its owner here
    }

    socket.release(); // the worker owns it now
    connections.push_back (std::move (connection));
}

void HttpServer::refuseAtOnce (juce::StreamingSocket& socket, const juce::String& reply)
{
    // On the accept thread, so nothing here may wait: the reply fits any send
    // buffer, and whatever the peer has sent already is read away, since
    // closing with unread input would reset the connection and lose the reply.
    const int handle = socket.getRawSocketHandle();
    ::send (handle, reply.toRawUTF8(), reply.getNumBytesAsUTF8(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown (handle, SHUT_WR);

    char sink[4096];

    while (::recv (handle, sink, sizeof (sink), MSG_DONTWAIT) > 0)
    {
    }

    socket.close();
}

void HttpServer::reapConnections (bool waitForAll)
{
    for (auto it = connections.begin(); it != connections.end();)
    {
        if (waitForAll || (*it)->finished.load())
        {
            if ((*it)->thread.joinable())
                (*it)->thread.join();

            it = connections.erase (it);
        }
        else
        {
            ++it;
        }
    }
}

void HttpServer::countFailure() noexcept
{
    failures.fetch_add (1);
    failuresInProcess.fetch_add (1);
}

//==============================================================================
std::unique_ptr<HttpRequest> HttpServer::readRequest (juce::StreamingSocket& socket, int deadlineMs)
{
    HttpRequest::Limits limits;
    limits.deadlineMs = deadlineMs;

    auto request = std::make_unique<HttpRequest> (socket.getRawSocketHandle(), limits, [this] { return threadShouldExit(); });
    request->readHead();
    keys.prepare (*request);

    if (const auto* route = routes.find (request->getMethod(), request->getPath()))
        request->readBody (route->bodyBytesFor (request->getContentLength()));

    return request;
}

void HttpServer::serveConnection (std::unique_ptr<juce::StreamingSocket> socket, const std::string& address)
{
    const auto request = readRequest (*socket);
    Exchange exchange (*this, *request, socket, address);

    if (const auto* route = routes.find (request->getMethod(), request->getPath()))
        route->handler (exchange);
    else
        exchange.send (notFoundReply());

    if (socket != nullptr) // not taken over by its route
        closeConnection (*socket);
}

void HttpServer::closeConnection (juce::StreamingSocket& socket)
{
    const int handle = socket.getRawSocketHandle();

    if (handle >= 0 && socket.isConnected())
    {
        ::shutdown (handle, SHUT_WR);

        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) kLingerMs;
        char sink[4096];

        for (;;)
        {
            const int left = SocketIo::msUntil (deadline);

            if (left <= 0 || threadShouldExit())
                break;

            const int ready = SocketIo::waitFor (handle, POLLIN, std::min (left, kPollSliceMs));

            if (ready < 0)
                break;

            if (ready == 0)
                continue;

            const auto n = ::recv (handle, sink, sizeof (sink), MSG_DONTWAIT);

            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                break;
        }
    }

    socket.close();
}

bool HttpServer::sendAll (juce::StreamingSocket& socket, const void* bytes, size_t size)
{
    auto* data = static_cast<const char*> (bytes);
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) replyWriteTimeoutMs;

    while (size > 0)
    {
        if (! socket.isConnected() || threadShouldExit())
            return false;

        const int left = SocketIo::msUntil (deadline);

        if (left <= 0)
            return false;

        const int written = SocketIo::writeWithin (socket, data, (int) std::min (size, (size_t) INT_MAX),
                                                   std::min (left, kPollSliceMs));

        if (written < 0)
            return false;

        data += written;
        size -= (size_t) written;
    }

    return true;
}

//==============================================================================
bool HttpServer::start (int newPort, Format format, const juce::String& address)
{
    stop();
    setFormat (format);

    listener = std::make_unique<juce::StreamingSocket>();

    if (! listener->createListener (newPort, address))
    {
        listener->close();
        listener.reset();
        return false;
    }

    port.store (listener->getBoundPort());
    startThread();
    return true;
}

void HttpServer::stop()
{
    signalThreadShouldExit();
    notify();

    if (listener != nullptr)
    {
        // Shutting the listening socket down wakes a blocked accept at once.
        if (const int handle = listener->getRawSocketHandle(); handle >= 0)
            ::shutdown (handle, SHUT_RDWR);

        listener->close();
    }

    // Every wait of the server and its workers, WebRTC offers included, notices
    // the exit request within a poll slice. A forced kill would take the host
    // process down with it, so the thread is only ever waited for.
    waitForThreadToExit (-1);

    listeners.closeAll();
    listener.reset();
    port.store (0);
}

//==============================================================================
// The headless host shows this in its status line, reading it by name from the
// loaded plug-in binary: a VST3 host has no other way into a plug-in's objects.
extern "C" __attribute__ ((visibility ("default"))) int vorna_http_failures()
{
    return failuresInProcess.load();
}

#include "http/server/HttpServer.h"
#include "http/server/HttpReply.h"
#include "http/routes/ListenRoutes.h"
#include "http/routes/FlacStreamRoute.h"
#include "fanout/Listeners.h"
#include "http/routes/NotesRoute.h"
#include "http/routes/OfferRoute.h"
#include "net/SocketIo.h"
#include "http/routes/StreamRoute.h"
#include "webrtc/WebRtcStreamer.h"

#include <climits>

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

namespace
{
// Waits on a connection are cut into slices, so that a stop request is seen
// within one slice.
constexpr int kPollSliceMs = 50;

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
HttpServer::HttpServer (Listeners& l, WebRtcStreamer* w, Listeners* lossless)
    : juce::Thread ("VelmarStreamHTTP"), listeners (l), flacListeners (lossless), webRtc (w), info (l, w, keys), whep (w),
      admission (l, w, [this] { return held.load(); }, lossless),
      pool ("VornaHttpWorker", workerCount, maxConnections, [this] (std::unique_ptr<Connection> c) { serve (std::move (c)); })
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
    NotesRoute::addTo (routes, notes, noteQuota);

    // The key is checked before admission, so that a refused request is never
    // counted as a listener or a pending offer.
    admission.addGuardsTo (routes);
    keys.addGuardsTo (routes);

    // Where a request comes from is checked first of all: a page of a public
    // site gets nothing, not even the question for a key.
    origins.addGuardsTo (routes);
}

void HttpServer::setPrivateAccess (bool privateMode, const juce::String& key)
{
    // Whoever got in without this key (before the mode was on, or on the old
    // key) loses it now; new requests are already checked against the new one.
    // The drop refuses, under each lane's and the engine's own lock, whatever
    // was checked before this switch and joins only now.
    if (keys.set (privateMode, key))
    {
        const auto admitFrom = keys.currentGeneration();
        closeEveryLane (admitFrom);

        if (webRtc != nullptr)
            webRtc->close (admitFrom);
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

    if (listener != nullptr)
        loop->run (*listener, *this, [this] { return threadShouldExit(); });
}

std::unique_ptr<Connection> HttpServer::admit (std::unique_ptr<juce::StreamingSocket> socket)
{
    const auto address = socket->getHostName().toStdString();

    if (! admission.roomForConnection())
    {
        EventLoop::refuseAtOnce (*socket, Admission::serverBusyReply());
        admission.closedAtAccept();
        return {};
    }

    if (! admission.takeWorkerSlot (address))
    {
        EventLoop::refuseAtOnce (*socket, Admission::workersBusyReply());
        admission.closedAtAccept();
        return {};
    }

    held.fetch_add (1);
    const int handle = socket->getRawSocketHandle();

    auto connection = std::make_unique<Connection> (std::move (socket), address, [this] (const std::string& a)
    {
        admission.giveBackWorkerSlot (a);
        held.fetch_sub (1);
    });

    connection->request = makeRequest (handle, requestDeadlineMs);
    return connection;
}

void HttpServer::dispatch (std::unique_ptr<Connection> connection)
{
    // An offer from an address that floods with them waits for its turn here,
    // without a thread: the flood goes no faster than it is served.
    if (! connection->heldBack)
    {
        if (const int ms = admission.msToHoldBack (connection->address, *connection->request); ms > 0)
        {
            connection->heldBack = true;
            loop->holdBack (std::move (connection), juce::Time::getMillisecondCounter() + (juce::uint32) ms);
            return;
        }
    }

    switch (pool.offer (connection))
    {
        case WorkerPool::Offer::taken:
            break;

        case WorkerPool::Offer::full:
            EventLoop::refuseAtOnce (*connection->socket, Admission::serverBusyReply());
            break;

        case WorkerPool::Offer::noWorker:
            countFailure(); // closed with its owner here
            break;
    }
}

void HttpServer::countFailure() noexcept
{
    failures.fetch_add (1);
}

//==============================================================================
std::unique_ptr<HttpRequest> HttpServer::makeRequest (int socketHandle, int deadlineMs)
{
    HttpRequest::Limits limits;
    limits.deadlineMs = deadlineMs;

    return std::make_unique<HttpRequest> (socketHandle, limits, [this] (HttpRequest& request)
    {
        keys.prepare (request);
        const auto* route = routes.find (request.getMethod(), request.getPath());
        return route != nullptr ? route->bodyBytesFor (request.getContentLength()) : 0;
    });
}

std::unique_ptr<HttpRequest> HttpServer::readRequest (juce::StreamingSocket& socket, int deadlineMs)
{
    const int handle = socket.getRawSocketHandle();
    auto request = makeRequest (handle, deadlineMs);

    while (! request->readAvailable())
    {
        const int left = SocketIo::msUntil (request->getDeadline());

        if (left <= 0 || threadShouldExit() || SocketIo::waitFor (handle, POLLIN, std::min (left, kPollSliceMs)) < 0)
            request->giveUp();
    }

    return request;
}

void HttpServer::serve (std::unique_ptr<Connection> connection)
{
    // An exception leaving a worker would end the host's process; the request
    // is lost either way, so it is counted, its connection closed at once, and
    // the server goes on.
    try
    {
        Exchange exchange (*this, *connection->request, connection->socket, connection->address);

        // A page under a public name gets nothing, whatever it asks for.
        if (! origins.admitsHost (*connection->request))
            exchange.send (OriginGuard::refusalReply());
        else if (const auto* route = routes.find (connection->request->getMethod(), connection->request->getPath()))
            route->handler (exchange);
        else
            exchange.send (notFoundReply());
    }
    catch (...)
    {
        countFailure();
        return;
    }

    auto* socket = connection->socket.get();

    if (socket == nullptr) // taken over by its route
        return;

    if (const int handle = socket->getRawSocketHandle(); handle >= 0 && socket->isConnected() && ! threadShouldExit())
    {
        ::shutdown (handle, SHUT_WR);
        loop->linger (std::move (connection));
    }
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

    // The loop's epoll and wake-up descriptors are made with the first start:
    // a plug-in that a host only scans opens nothing.
    if (loop == nullptr)
        loop = std::make_unique<EventLoop>();

    pool.start();
    startThread();
    return true;
}

void HttpServer::closeEveryLane (AccessGeneration admitFrom)
{
    listeners.closeAll (admitFrom);

    if (flacListeners != nullptr)
        flacListeners->closeAll (admitFrom);
}

void HttpServer::stop()
{
    signalThreadShouldExit();

    if (loop != nullptr)
        loop->wake();

    // Shutting the listening socket down refuses new peers at once.
    if (listener != nullptr)
        if (const int handle = listener->getRawSocketHandle(); handle >= 0)
            ::shutdown (handle, SHUT_RDWR);

    // Every wait of the loop and the workers, WebRTC offers included, notices
    // the exit request within a poll slice. A forced kill would take the host
    // process down with it, so the threads are only ever waited for.
    waitForThreadToExit (-1);
    pool.stop();

    if (loop != nullptr)
        loop->closeReturned();

    if (listener != nullptr)
        listener->close();

    // Every lane, so that no listener outlives the run: after a restart at
    // another rate it would get the new frames under the old stream header.
    closeEveryLane();
    listener.reset();
    port.store (0);
}


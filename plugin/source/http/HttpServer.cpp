/*
 * Accepts connections on one thread and answers each on a worker thread of its own, which reads
 * one request, routes it by path and replies. The worker then closes the socket, or hands it to
 * the stream's listeners, who keep it after the worker has ended. Workers belong to the server
 * thread, which joins them as they finish and joins the rest before it ends itself. Settings and
 * transport reach the workers through atomics, so no lock is held while a request is served. Waits
 * on a peer have a deadline and are sliced, which lets stop wait for everything without killing a
 * thread.
 */
#include "HttpServer.h"
#include "HttpReply.h"
#include "ListenRoutes.h"
#include "Mp3Listeners.h"
#include "SocketIo.h"
#include "WhepEndpoint.h"
#include "webrtc/WebRtcStreamer.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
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

juce::String number (int value)
{
    return juce::String (value);
}

juce::String fixed3 (double value)
{
    // Locale-independent, rounded to nearest, like "%.3f" in the C locale.
    char text[64];
    // 12.3456 becomes "12.346" and 2 becomes "2.000". A value too long for the buffer, such as
    // 1e70 with its 71 digits, falls back to zero.
    const auto r = std::to_chars (text, text + sizeof (text), value, std::chars_format::fixed, 3);
    return r.ec == std::errc() ? juce::String (text, (size_t) (r.ptr - text)) : juce::String ("0.000");
}

int contentLengthValue (const juce::String& text)
{
    // atoi's reading, clamped instead of overflowing.
    const auto utf8 = text.toStdString();
    // Text without a leading number gives 0, which readRequest takes as no body, just as it does a
    // negative length.
    const long value = std::strtol (utf8.c_str(), nullptr, 10);
    return (int) juce::jlimit ((long) INT_MIN, (long) INT_MAX, value);
}

juce::String corsReply()
{
    return HttpReply ("204 No Content")
        .anyOrigin()
        .header ("Access-Control-Allow-Methods", "GET, POST, OPTIONS")
        .header ("Access-Control-Allow-Headers", "Content-Type")
        .contentLength (0)
        .closes()
        .text();
}

juce::String notFoundReply()
{
    // The length is fixed by hand and must follow the text: nine characters and the line feed make
    // 10.
    return HttpReply ("404 Not Found").header ("Content-Type", "text/plain").contentLength (10).closes().text() + "Not Found\n";
}

juce::String serviceUnavailableReply()
{
    return HttpReply ("503 Service Unavailable").anyOrigin().contentLength (0).closes().text();
}

juce::String withBody (const char* contentType, const juce::String& body)
{
    // The length is counted in UTF-8 bytes, which is what sendAll writes; a count of characters
    // would come out short as soon as the body holds a non-ASCII one.
    return HttpReply ("200 OK")
        .header ("Content-Type", contentType)
        .contentLength ((int64_t) body.getNumBytesAsUTF8())
        .noCache()
        .closes()
        .anyOrigin()
        .text() + body;
}
} // namespace

//==============================================================================
struct HttpServer::Connection
{
    std::thread thread;
    // Set by the worker as its last act, so that the server thread can join it without waiting
    // long.
    std::atomic<bool> finished { false };
};

HttpServer::HttpServer (Mp3Listeners& l, WebRtcStreamer* w)
    : juce::Thread ("VelmarStreamHTTP"), listeners (l), webRtc (w)
{
}

HttpServer::~HttpServer()
{
    // The server thread and its workers use this object's members, so they must have ended before
    // any member is destroyed.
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
        // Done before the count is checked, so that workers already finished do not use up places
        // under maxConnections.
        reapConnections (false);

        if ((int) connections.size() >= maxConnections)
        {
            // Every connection ends by its deadline, so a slot frees up soon;
            // meanwhile new peers wait in the listen backlog.
            wait (10);
            continue;
        }

        // Blocks until a peer connects or stop shuts the listening socket down; the latter comes
        // back as null.
        std::unique_ptr<juce::StreamingSocket> socket (listener->waitForNextConnection());

        if (socket == nullptr)
        {
            if (threadShouldExit())
                break;

            // An accept that keeps failing would otherwise spin this loop. The notify in stop cuts
            // the wait short.
            wait (50);
            continue;
        }

        if (threadShouldExit())
            break;

        auto connection = std::make_unique<Connection>();
        // The worker keeps this pointer. It stays valid when the unique_ptr moves into the vector
        // and when the vector grows, because the Connection itself stays where it is on the heap.
        auto* finished = &connection->finished;

        try
        {
            // The worker is given the bare pointer while the local unique_ptr still owns the
            // socket. If the thread cannot be made, the lambda never runs and the local owner
            // closes the socket; once it is made, the release below leaves the worker as the one
            // owner.
            connection->thread = std::thread ([this, finished, s = socket.get()]
            {
                // An exception that leaves a thread's function ends the whole process, here the
                // host, so it must stop inside the worker.
                try
                {
                    serveConnection (std::unique_ptr<juce::StreamingSocket> (s));
                }
                catch (...)
                {
                }

                finished->store (true);
            });
        }
        catch (...)
        {
            continue; // no thread could be made: the socket is closed with its owner here
        }

        socket.release(); // the worker owns it now
        connections.push_back (std::move (connection));
    }

    // Once this thread has ended no worker is left either, which is what stop relies on when it
    // closes the listeners afterwards.
    reapConnections (true);
}

// Joins and removes the workers that have finished, or every one of them with waitForAll, where
// each join blocks until that worker has noticed the exit request or is done. A thread object must
// be joined before it is erased, since destroying a joinable one terminates the process.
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

//==============================================================================
int HttpServer::receiveWithin (int handle, void* dest, int size, juce::uint32 deadline)
{
    // Polls in slices until data comes: with 120 ms left and a silent peer the waits are 50, 50
    // and about 20 ms, and the exit request is looked at before each.
    for (;;)
    {
        const int left = SocketIo::msUntil (deadline);

        if (left <= 0 || threadShouldExit())
            return -1;

        const int ready = SocketIo::waitFor (handle, POLLIN, std::min (left, kPollSliceMs));

        if (ready < 0)
            return -1;

        if (ready == 0)
            continue;

        // Readiness is only a hint, and a blocking read could outlast the deadline. If nothing is
        // there after all, the loop goes back to waiting.
        const auto n = ::recv (handle, dest, (size_t) size, MSG_DONTWAIT);

        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;

        return n < 0 ? -1 : (int) n;
    }
}

// Takes one byte at a time, so that nothing after the line feed leaves the socket: the body that
// follows the headers is read separately. A failure returns what had arrived and sets failed,
// after which further calls return an empty line at once. A line that fills the buffer is returned
// without its end, and the next call goes on from there.
juce::String HttpServer::readLine (juce::StreamingSocket& socket, juce::uint32 deadline, bool& failed)
{
    char bytes[maxLineBytes];
    int count = 0;
    bool endedWithLineFeed = false;
    const int handle = socket.getRawSocketHandle();

    while (! failed && count < maxLineBytes)
    {
        char c = 0;

        if (receiveWithin (handle, &c, 1, deadline) != 1)
        {
            failed = true;
            break;
        }

        if (c == '\n')
        {
            endedWithLineFeed = true;
            break;
        }

        bytes[count++] = c;
    }

    // Only a carriage return right before the line feed belongs to the line ending; in a line cut
    // off by a failure or the limit it stays.
    if (endedWithLineFeed && count > 0 && bytes[count - 1] == '\r')
        --count;

    // One character per byte; a zero byte ends the text.
    juce::String line;
    // Bytes from 0x80 up take two bytes each in the string's UTF-8, and one more is for the
    // terminator.
    line.preallocateBytes ((size_t) count * 2 + 1);

    for (int i = 0; i < count && bytes[i] != 0; ++i)
        line += (juce::juce_wchar) (unsigned char) bytes[i];

    return line;
}

HttpServer::Request HttpServer::readRequest (juce::StreamingSocket& socket, int deadlineMs)
{
    // One deadline covers request line, headers and body together, so a peer cannot gain time by
    // sending a byte now and then.
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) std::max (0, deadlineMs);
    bool failed = false;
    Request request;

    const auto requestLine = readLine (socket, deadline, failed);

    for (;;)
    {
        const auto header = readLine (socket, deadline, failed);

        // The blank line after the headers ends the loop, and so does a failed read, since
        // readLine then returns nothing from the next call on.
        if (header.isEmpty())
            break;

        // The 15 and 13 characters are the lengths of the two names with their colons. If a header
        // is repeated, the last one counts.
        if (header.substring (0, 15).equalsIgnoreCase ("content-length:"))
            request.contentLength = contentLengthValue (header.fromFirstOccurrenceOf (":", false, false).trim());
        else if (header.substring (0, 13).equalsIgnoreCase ("content-type:"))
            request.contentType = header.fromFirstOccurrenceOf (":", false, false).trim();
    }

    juce::StringArray tokens;
    tokens.addTokens (requestLine, " ", "");
    // "GET /stream HTTP/1.1" gives "GET" and "/stream". A missing token reads as an empty string,
    // so an empty request line leaves both empty. A query string stays part of the path.
    request.method = tokens[0];
    request.path = tokens[1];

    // A WHEP offer over the limit is refused unread.
    const bool offerRoute = request.path == "/webrtc/offer"
                         || (request.method == "POST" && request.path == WhepEndpoint::path
                             && request.contentLength <= maxBodyBytes);

    if (request.method == "OPTIONS" || ! offerRoute || request.contentLength <= 0)
        return request;

    // Caps the allocation whatever length the peer announces: 100000 on /webrtc/offer reads the
    // first 65536 bytes, and closeConnection drains what follows.
    const int wanted = std::min (request.contentLength, maxBodyBytes);
    std::vector<char> body ((size_t) wanted, 0);
    int received = 0;
    const int handle = socket.getRawSocketHandle();

    while (! failed && received < wanted)
    {
        const int n = receiveWithin (handle, body.data() + received, wanted - received, deadline);

        // The peer has closed, the time is up or the server stops; the part that arrived is still
        // used.
        if (n <= 0)
            break;

        received += n;
    }

    // The text ends at the first zero byte or after the bytes received, whichever comes first, so
    // the buffer needs no terminator.
    request.body = juce::String::fromUTF8 (body.data(), (int) strnlen (body.data(), (size_t) received));
    return request;
}

//==============================================================================
void HttpServer::serveConnection (std::unique_ptr<juce::StreamingSocket> socket)
{
    const auto request = readRequest (*socket);
    const auto& path = request.path;

    // Asked before the OPTIONS branch, so that on its own paths the WHEP endpoint answers every
    // method itself, OPTIONS included.
    if (WhepEndpoint::serves (path))
    {
        sendAll (*socket, WhepEndpoint (webRtc).reply (request, [this] { return threadShouldExit(); }));
    }
    else if (request.method == "OPTIONS")
    {
        sendAll (*socket, corsReply());
    }
    else if (path == "/webrtc/offer")
    {
        serveWebRtcOffer (*socket, request.body);
    }
    else if (path == "/stream" || path == "/stream.mp3")
    {
        serveListener (std::move (socket));
        // The socket has been moved away, so the closeConnection at the end must not be reached:
        // it would dereference a null pointer.
        return;
    }
    else if (path == "/discover")
    {
        sendAll (*socket, withBody ("application/json", discoveryBody()));
    }
    else if (path == "/position")
    {
        sendAll (*socket, withBody ("application/json", positionBody()));
    }
    else if (const auto page = ListenRoutes::replyFor (path); ! page.isEmpty())
    {
        sendAll (*socket, page.getData(), page.getSize());
    }
    else if (path.isEmpty() || path == "/" || path == "/index.html")
    {
        const auto body = statusPageBody();
        sendAll (*socket, HttpReply ("200 OK")
                              .header ("Content-Type", "text/html; charset=utf-8")
                              .contentLength ((int64_t) body.getNumBytesAsUTF8())
                              .closes()
                              .text() + body);
    }
    else
    {
        sendAll (*socket, notFoundReply());
    }

    closeConnection (*socket);
}

void HttpServer::serveListener (std::unique_ptr<juce::StreamingSocket> socket)
{
    // No length is announced, because the stream goes on until one side closes. The whole head
    // must be out before the socket joins the listeners, since from then on the next batch of
    // audio may be written to it from another thread.
    const bool headerSent = sendAll (*socket, HttpReply ("200 OK")
                                                  .header ("Content-Type", "audio/mpeg")
                                                  .noCache()
                                                  .closes()
                                                  .header ("icy-name", "VORNA")
                                                  .header ("icy-br", juce::String (bitrate.load()))
                                                  .anyOrigin()
                                                  .text());

    if (headerSent)
        listeners.add (std::move (socket));
    else
        socket->close();
}

void HttpServer::serveWebRtcOffer (juce::StreamingSocket& socket, const juce::String& offer)
{
    std::string answer;

    if (webRtc != nullptr && offer.isNotEmpty())
    {
        try
        {
            answer = webRtc->handleOffer (offer.toStdString(), [this] { return threadShouldExit(); });
        }
        catch (const std::exception&)
        {
            answer.clear();
        }
    }

    // An empty answer stands for every way to fail: no engine, an empty offer, an exception, or an
    // engine that returned nothing.
    if (answer.empty())
        sendAll (socket, serviceUnavailableReply());
    else
        sendAll (socket, withBody ("application/sdp", juce::String::fromUTF8 (answer.data(), (int) answer.size())));
}

void HttpServer::closeConnection (juce::StreamingSocket& socket)
{
    const int handle = socket.getRawSocketHandle();

    if (handle >= 0 && socket.isConnected())
    {
        ::shutdown (handle, SHUT_WR);

        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) kLingerMs;
        char sink[4096];

        // What arrives is thrown away. The loop ends when the peer closes too, on an error, after
        // kLingerMs or when the server stops.
        while (receiveWithin (handle, sink, (int) sizeof (sink), deadline) > 0)
        {
        }
    }

    socket.close();
}

//==============================================================================
bool HttpServer::sendAll (juce::StreamingSocket& socket, const juce::String& text)
{
    return sendAll (socket, text.toRawUTF8(), text.getNumBytesAsUTF8());
}

bool HttpServer::sendAll (juce::StreamingSocket& socket, const void* bytes, size_t size)
{
    auto* data = static_cast<const char*> (bytes);
    // The limit is for the whole reply and not for each write, so a peer that reads slowly cannot
    // hold the worker by taking a little at a time.
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) replyWriteTimeoutMs;

    while (size > 0)
    {
        if (! socket.isConnected() || threadShouldExit())
            return false;

        const int left = SocketIo::msUntil (deadline);

        if (left <= 0)
            return false;

        // The size is passed as an int, hence the clamp; a larger rest goes out in later rounds. A
        // result of 0 changes nothing, and the loop tries again until the deadline.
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
juce::String HttpServer::discoveryBody()
{
    // Only promise WebRTC when the engine has every element it needs.
    const bool webrtcWorks = webRtc == nullptr || webRtc->isAvailable ([this] { return threadShouldExit(); });

    return juce::String ("{\"service\":\"ovm-sparrow\",\"version\":\"0.2.0\",\"webrtc\":")
         + (webrtcWorks ? "true" : "false") + ",\"protocol\":2,"
           "\"stream\":\"/stream\",\"format\":{\"sampleRate\":" + number (sampleRate.load())
         + ",\"channels\":" + number (channels.load())
         + ",\"bitrate\":" + number (bitrate.load()) + "}}";
}

juce::String HttpServer::positionBody() const
{
    const bool isPlaying = transport.isPlaying();
    const double seconds = transport.getSeconds();
    return juce::String ("{\"playing\":") + (isPlaying ? "true" : "false")
         + ",\"position\":" + fixed3 (seconds) + "}";
}

juce::String HttpServer::statusPageBody() const
{
    const int rate = sampleRate.load();
    const int numChannels = channels.load();
    const int kbps = bitrate.load();
    const int listenerCount = listeners.count();

    return juce::String ("<!doctype html><html><head><meta charset=utf-8>"
                         "<title>VORNA</title>"
                         "<style>body{font:16px/1.5 -apple-system,system-ui,sans-serif;"
                         "max-width:36rem;margin:3rem auto;padding:0 1rem;color:#222}"
                         "code{background:#f3f3f3;padding:.1rem .35rem}</style>"
                         "</head><body><h1>VORNA</h1>"
                         "<p>Format: <strong>")
         + number (rate) + " Hz / " + number (numChannels) + "ch / " + number (kbps)
         + " kbps MP3</strong></p>"
           "<p>Listeners: <strong>" + number (listenerCount) + "</strong></p>"
           "<p>Open <a href=\"/stream\">/stream</a> in VLC to test.</p>"
           "</body></html>";
}

//==============================================================================
bool HttpServer::start (int newPort, Format format, const juce::String& address)
{
    // Ends an earlier run first, so that its threads are gone before the listener is replaced, and
    // its port is free if the same one is asked for again.
    stop();
    setFormat (format);

    listener = std::make_unique<juce::StreamingSocket>();

    if (! listener->createListener (newPort, address))
    {
        listener->close();
        listener.reset();
        return false;
    }

    // Asks the socket and not the argument: with port 0 the system has picked the number.
    port.store (listener->getBoundPort());
    startThread();
    return true;
}

void HttpServer::setFormat (Format format) noexcept
{
    // Three separate stores: a reply built at the same moment may pair a new rate with an old
    // bitrate.
    sampleRate.store (format.sampleRate);
    channels.store (format.channels);
    bitrate.store (format.bitrateKbps);
}

void HttpServer::setTransport (bool isPlaying, double seconds) noexcept
{
    transport.publish (isPlaying, seconds);
}

void HttpServer::stop()
{
    // The exit request comes before the wake-ups, so that a server thread woken from accept or
    // from a wait sees it and leaves its loop instead of waiting again.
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

    // Only now can no worker add another listener, so none is left open behind this call. The
    // listener object also had to outlive the server thread, whose loop uses it.
    listeners.closeAll();
    listener.reset();
    port.store (0);
}

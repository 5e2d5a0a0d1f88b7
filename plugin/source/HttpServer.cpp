/*
 * Accepts TCP connections on one thread and gives each its own worker, which reads a single
 * request, picks a reply by method and path, and closes the socket. A stream request is the
 * exception: after its header the socket moves into the shared client list, guarded by
 * clientsLock, and stays open. Socket waits run against deadlines and are cut into short slices
 * that check the accept thread's exit flag, so one stop request reaches the workers too. Stopping
 * relies on that order: signal, wake the accept, let the accept thread join its workers, and only
 * then clear the clients and the listener.
 */
#include "HttpServer.h"
#include "WebRtcStreamer.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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

// The unsigned subtraction wraps, and the cast turns it into a signed distance, so the result
// stays right when the millisecond counter rolls over: deadline 5 with the counter at 4294967291
// gives 10. A deadline already passed gives a negative number, which callers test with left <= 0.
int msUntil (juce::uint32 deadline) noexcept
{
    return (int) (deadline - juce::Time::getMillisecondCounter());
}

/** Waits up to timeoutMs for the socket; 1 ready, 0 not yet, -1 failed. */
int waitFor (int handle, short events, int timeoutMs) noexcept
{
    if (handle < 0)
        return -1;

    pollfd p { handle, events, 0 };
    const int r = ::poll (&p, 1, std::max (0, timeoutMs));

    // An interrupted poll counts as "not yet", so the caller's loop works out its remaining time
    // again instead of giving the connection up.
    if (r < 0)
        return errno == EINTR ? 0 : -1;

    if (r == 0)
        return 0;

    // The requested event is tested before the error bits: a peer that sent data and then hung up
    // can report both, and its last bytes should still be read.
    if ((p.revents & events) != 0)
        return 1;

    return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 ? -1 : 0;
}

juce::String number (int value)
{
    return juce::String (value);
}

juce::String fixed3 (double value)
{
    // Locale-independent, rounded to nearest, like "%.3f" in the C locale.
    char text[64];
    // 12.3456 comes out as 12.346. In fixed notation a huge value such as 1e70 needs more than the
    // 64 characters here; to_chars then reports an error and the fallback text is used.
    const auto r = std::to_chars (text, text + sizeof (text), value, std::chars_format::fixed, 3);
    return r.ec == std::errc() ? juce::String (text, (size_t) (r.ptr - text)) : juce::String ("0.000");
}

int contentLengthValue (const juce::String& text)
{
    // atoi's reading, clamped instead of overflowing.
    const auto utf8 = text.toStdString();
    // Parsing stops at the first character that is not a digit, so "12abc" gives 12 and text
    // without digits gives 0, which readRequest treats as no body. Where long has 64 bits,
    // 99999999999 parses whole and the clamp brings it to 2147483647.
    const long value = std::strtol (utf8.c_str(), nullptr, 10);
    return (int) juce::jlimit ((long) INT_MIN, (long) INT_MAX, value);
}

void setOption (int handle, int level, int name, int value) noexcept
{
    ::setsockopt (handle, level, name, &value, sizeof (value));
}

const char* const kCorsReply = "HTTP/1.1 204 No Content\r\n"
                               "Access-Control-Allow-Origin: *\r\n"
                               "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
                               "Access-Control-Allow-Headers: Content-Type\r\n"
                               "Content-Length: 0\r\n"
                               "Connection: close\r\n"
                               "\r\n";

// The length of 10 counts the bytes of "Not Found\n", which serveConnection sends separately;
// change the two together.
const char* const kNotFoundHeader = "HTTP/1.1 404 Not Found\r\n"
                                    "Content-Type: text/plain\r\n"
                                    "Content-Length: 10\r\n"
                                    "Connection: close\r\n"
                                    "\r\n";

const char* const kServiceUnavailableReply = "HTTP/1.1 503 Service Unavailable\r\n"
                                             "Access-Control-Allow-Origin: *\r\n"
                                             "Content-Length: 0\r\n"
                                             "Connection: close\r\n"
                                             "\r\n";

// Builds the header only; the caller sends the same body right after it. The length is counted in
// UTF-8 bytes, as sendAll counts them, because a character count would fall short for non-ASCII
// text.
juce::String jsonHeader (const juce::String& body)
{
    return "HTTP/1.1 200 OK\r\n"
           "Content-Type: application/json\r\n"
           "Content-Length: " + number ((int) body.getNumBytesAsUTF8()) + "\r\n"
           "Cache-Control: no-cache, no-store\r\n"
           "Connection: close\r\n"
           "Access-Control-Allow-Origin: *\r\n"
           "\r\n";
}
} // namespace

//==============================================================================
struct HttpServer::Connection
{
    std::thread thread;
    // Set by the worker as its last step, so that the accept thread can join it without a
    // noticeable wait.
    std::atomic<bool> finished { false };
};

HttpServer::HttpServer() : juce::Thread ("VelmarStreamHTTP") {}

// The threads use this object's members, so they must have ended before any member is destroyed.
HttpServer::~HttpServer()
{
    stop();
}

//==============================================================================
void HttpServer::run()
{
    while (! threadShouldExit() && listener != nullptr)
    {
        // Finished workers are joined on each pass, before the limit is checked, so that their
        // slots count as free again.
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

            // A failed accept may fail again at once; the pause keeps this loop from spinning, and
            // the notify in stop cuts it short.
            wait (50);
            continue;
        }

        if (threadShouldExit())
            break;

        auto connection = std::make_unique<Connection>();
        // The flag lives in the heap-allocated Connection, so its address stays valid when the
        // owning pointer moves into the list below.
        auto* finished = &connection->finished;

        try
        {
            // The worker gets a bare pointer and takes ownership as its first act. Until the
            // std::thread constructor returns, the accept thread's unique_ptr still owns the
            // socket, which covers the case where no thread can be made.
            connection->thread = std::thread ([this, finished, s = socket.get()]
            {
                // An exception leaving a std::thread function calls std::terminate and would end
                // the host process. The socket is still closed during unwinding, because
                // serveConnection's argument owns it.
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

        // The worker may already have finished and deleted the socket by now. That does no harm,
        // since release only forgets the pointer and never touches what it points to.
        socket.release(); // the worker owns it now
        connections.push_back (std::move (connection));
    }

    // Joining the workers here means that once this thread has ended, no worker is left either;
    // stop depends on that when it clears the client list.
    reapConnections (true);
}

// With waitForAll false, only workers that have set their flag are joined, so the accept loop is
// not held up. With true, it blocks until each one ends, which is quick only because the exit
// request is already set by then.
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
    for (;;)
    {
        // The deadline is an absolute time, so a caller can pass the same one to many calls and
        // they all draw on a single budget.
        const int left = msUntil (deadline);

        if (left <= 0 || threadShouldExit())
            return -1;

        const int ready = waitFor (handle, POLLIN, std::min (left, kPollSliceMs));

        if (ready < 0)
            return -1;

        if (ready == 0)
            continue;

        const auto n = ::recv (handle, dest, (size_t) size, MSG_DONTWAIT);

        // Readiness from poll is only a hint, and the read can still find nothing. Looping again
        // checks the deadline and the exit request before the next wait.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;

        // Zero means the peer closed its sending side in good order; -1 covers errors, a passed
        // deadline and a stop request.
        return n < 0 ? -1 : (int) n;
    }
}

// Reads one byte at a time so that nothing after the line feed is taken from the socket: the body
// must still be there for readRequest. The failed flag goes both ways: once set, later calls
// return an empty line at once, which is what ends the header loop after a lost connection.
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

    // A carriage return is dropped only as part of a real line ending, not when the line was cut
    // off by the size limit or a failure.
    if (endedWithLineFeed && count > 0 && bytes[count - 1] == '\r')
        --count;

    // One character per byte; a zero byte ends the text.
    juce::String line;
    // Bytes from 0x80 up become characters that take two bytes in UTF-8, hence twice the count,
    // plus the terminator.
    line.preallocateBytes ((size_t) count * 2 + 1);

    for (int i = 0; i < count && bytes[i] != 0; ++i)
        line += (juce::juce_wchar) (unsigned char) bytes[i];

    return line;
}

HttpServer::Request HttpServer::readRequest (juce::StreamingSocket& socket, int deadlineMs)
{
    // One deadline covers the request line, the headers and the body together, so a peer that
    // sends slowly cannot extend its time with each byte.
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) std::max (0, deadlineMs);
    bool failed = false;
    Request request;

    const auto requestLine = readLine (socket, deadline, failed);

    for (;;)
    {
        const auto header = readLine (socket, deadline, failed);

        // Empty means either the blank line that ends the headers or a failed read; both end the
        // loop.
        if (header.isEmpty())
            break;

        // The 15 characters compared are exactly "content-length:", in any letter case. If the
        // header is repeated, the last one counts.
        if (header.substring (0, 15).equalsIgnoreCase ("content-length:"))
            request.contentLength = contentLengthValue (header.fromFirstOccurrenceOf (":", false, false).trim());
    }

    juce::StringArray tokens;
    tokens.addTokens (requestLine, " ", "");
    // StringArray returns an empty string for a missing index, so a request line of just "GET"
    // leaves the path empty, and serveConnection answers it like "/".
    request.method = tokens[0];
    request.path = tokens[1];

    // Only a WebRTC offer has its body read. For other requests any body stays in the socket, and
    // closeConnection drains it before closing.
    if (request.method == "OPTIONS" || request.path != "/webrtc/offer" || request.contentLength <= 0)
        return request;

    const int wanted = std::min (request.contentLength, maxBodyBytes);
    std::vector<char> body ((size_t) wanted, 0);
    int received = 0;
    const int handle = socket.getRawSocketHandle();

    while (! failed && received < wanted)
    {
        const int n = receiveWithin (handle, body.data() + received, wanted - received, deadline);

        if (n <= 0)
            break;

        received += n;
    }

    // The text ends at the first zero byte or at the last byte received, whichever comes first. A
    // body cut short by a failure is passed on as far as it came.
    request.body = juce::String::fromUTF8 (body.data(), (int) strnlen (body.data(), (size_t) received));
    return request;
}

//==============================================================================
void HttpServer::serveConnection (std::unique_ptr<juce::StreamingSocket> socket)
{
    const auto request = readRequest (*socket);
    const auto& path = request.path;

    // Tested before the paths, so that a browser's CORS preflight for /webrtc/offer gets its
    // permission reply and is not taken for an offer.
    if (request.method == "OPTIONS")
    {
        sendAll (*socket, kCorsReply);
    }
    else if (path == "/webrtc/offer")
    {
        serveWebRtcOffer (*socket, request.body);
        return;
    }
    else if (path == "/stream" || path == "/stream.mp3")
    {
        // The socket has moved away, so this branch must return: closeConnection below would
        // dereference a null pointer and would also end the stream.
        registerListener (std::move (socket));
        return;
    }
    else if (path == "/discover")
    {
        const auto body = discoveryBody();
        sendAll (*socket, jsonHeader (body));
        sendAll (*socket, body);
    }
    else if (path == "/position")
    {
        const auto body = positionBody();
        sendAll (*socket, jsonHeader (body));
        sendAll (*socket, body);
    }
    else if (path.isEmpty() || path == "/" || path == "/index.html")
    {
        const auto body = statusPageBody();
        sendAll (*socket, "HTTP/1.1 200 OK\r\n"
                          "Content-Type: text/html; charset=utf-8\r\n"
                          "Content-Length: " + number ((int) body.getNumBytesAsUTF8()) + "\r\n"
                          "Connection: close\r\n"
                          "\r\n");
        sendAll (*socket, body);
    }
    else
    {
        sendAll (*socket, kNotFoundHeader);
        sendAll (*socket, "Not Found\n");
    }

    closeConnection (*socket);
}

void HttpServer::registerListener (std::unique_ptr<juce::StreamingSocket> socket)
{
    // There is no Content-Length, because the body has no known end; the closing of the connection
    // marks it.
    const bool headerSent = sendAll (*socket, "HTTP/1.1 200 OK\r\n"
                                              "Content-Type: audio/mpeg\r\n"
                                              "Cache-Control: no-cache, no-store\r\n"
                                              "Connection: close\r\n"
                                              "icy-name: VORNA\r\n"
                                              "icy-br: " + number (bitrate.load()) + "\r\n"
                                              "Access-Control-Allow-Origin: *\r\n"
                                              "\r\n");

    if (! headerSent)
    {
        socket->close();
        return;
    }

    const int handle = socket->getRawSocketHandle();
    setOption (handle, SOL_SOCKET, SO_SNDBUF, listenerSendBufferBytes);
    // Makes the kernel drop the connection when sent audio stays unacknowledged for this long.
    setOption (handle, IPPROTO_TCP, TCP_USER_TIMEOUT, listenerUserTimeoutMs);
    // Keep-alive finds a vanished phone also while no audio flows.
    setOption (handle, SOL_SOCKET, SO_KEEPALIVE, 1);
    // Probes start after 5 s of silence and repeat every 2 s, up to 3 times, so an idle dead peer
    // is found after roughly 5 + 3 × 2 = 11 s. On Linux the user timeout set above takes
    // precedence over the probe count.
    setOption (handle, IPPROTO_TCP, TCP_KEEPIDLE, 5);
    setOption (handle, IPPROTO_TCP, TCP_KEEPINTVL, 2);
    setOption (handle, IPPROTO_TCP, TCP_KEEPCNT, 3);

    std::lock_guard<std::mutex> lock (clientsLock);
    clients.push_back ({ std::move (socket), 0 });
    // The count is mirrored in an atomic so that the status page can read it without taking
    // clientsLock.
    clientCount.store ((int) clients.size());
}

void HttpServer::serveWebRtcOffer (juce::StreamingSocket& socket, const juce::String& offer)
{
    juce::String answer;

    // The pointer is loaded once, so the null check and the call use the same engine. No engine,
    // an empty offer, a standard exception and an empty answer all end in the 503 reply.
    if (auto* streamer = webrtc.load(); streamer != nullptr && offer.isNotEmpty())
    {
        try
        {
            // The callback lets the engine give up a negotiation when the server is stopping; stop
            // waits for this worker without a time limit.
            const auto text = streamer->handleOffer (offer.toStdString(), [this] { return threadShouldExit(); });
            answer = juce::String::fromUTF8 (text.data(), (int) text.size());
        }
        catch (const std::exception&)
        {
            answer = {};
        }
    }

    if (answer.isNotEmpty())
    {
        sendAll (socket, "HTTP/1.1 200 OK\r\n"
                         "Content-Type: application/sdp\r\n"
                         "Content-Length: " + number ((int) answer.getNumBytesAsUTF8()) + "\r\n"
                         "Cache-Control: no-cache, no-store\r\n"
                         "Connection: close\r\n"
                         "Access-Control-Allow-Origin: *\r\n"
                         "\r\n");
        sendAll (socket, answer);
    }
    else
    {
        sendAll (socket, kServiceUnavailableReply);
    }

    closeConnection (socket);
}

void HttpServer::closeConnection (juce::StreamingSocket& socket)
{
    const int handle = socket.getRawSocketHandle();

    if (handle >= 0 && socket.isConnected())
    {
        ::shutdown (handle, SHUT_WR);

        // The limit covers the whole drain, not each read. It ends sooner when the peer closes its
        // side, on an error, or on a stop request.
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) kLingerMs;
        char sink[4096];

        while (receiveWithin (handle, sink, (int) sizeof (sink), deadline) > 0)
        {
        }
    }

    socket.close();
}

//==============================================================================
bool HttpServer::sendAll (juce::StreamingSocket& socket, const juce::String& text)
{
    return sendBytes (socket, text.toRawUTF8(), text.getNumBytesAsUTF8());
}

bool HttpServer::sendBytes (juce::StreamingSocket& socket, const char* data, size_t size)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) replyWriteTimeoutMs;

    while (size > 0)
    {
        if (! socket.isConnected() || threadShouldExit())
            return false;

        const int left = msUntil (deadline);

        if (left <= 0)
            return false;

        // A result of 0 only means that the slice passed with a full send buffer; the loop then
        // checks the connection, the exit request and the overall deadline again. A partial write
        // moves the pointer on, and the rest follows.
        const int written = writeWithin (socket, data, (int) std::min (size, (size_t) INT_MAX),
                                         std::min (left, kPollSliceMs));

        if (written < 0)
            return false;

        data += written;
        size -= (size_t) written;
    }

    return true;
}

// Returns how many bytes the kernel took, which may be fewer than size, or even 0, once the time
// is up. A failure returns -1 even if part of the data had already gone, so the caller cannot
// resume after it. A timeout of 0 still makes one attempt, since the deadline is checked only
// after a send that would block.
int HttpServer::writeWithin (juce::StreamingSocket& socket, const void* data, int size, int timeoutMs)
{
    const int handle = socket.getRawSocketHandle();

    if (handle < 0 || ! socket.isConnected())
        return -1;

    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) std::max (0, timeoutMs);
    auto* p = static_cast<const char*> (data);
    int written = 0;

    while (written < size)
    {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // whose default action ends the whole host process. With it, the call fails with EPIPE.
        const auto n = ::send (handle, p + written, (size_t) (size - written), MSG_DONTWAIT | MSG_NOSIGNAL);

        if (n > 0)
        {
            written += (int) n;
            continue;
        }

        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return -1;

        const int left = msUntil (deadline);

        if (left <= 0)
            break;

        if (waitFor (handle, POLLOUT, left) < 0)
            return -1;
    }

    return written;
}

//==============================================================================
juce::String HttpServer::discoveryBody()
{
    // Only promise WebRTC when the engine has every element it needs.
    auto* engine = webrtc.load();
    const bool webrtcWorks = engine == nullptr || engine->isAvailable ([this] { return threadShouldExit(); });

    // Only numbers and true or false are spliced into the text, so nothing here needs JSON
    // escaping.
    return juce::String ("{\"service\":\"ovm-sparrow\",\"version\":\"0.2.0\",\"webrtc\":")
         + (webrtcWorks ? "true" : "false") + ",\"protocol\":2,"
           "\"stream\":\"/stream\",\"format\":{\"sampleRate\":" + number (sampleRate.load())
         + ",\"channels\":" + number (channels.load())
         + ",\"bitrate\":" + number (bitrate.load()) + "}}";
}

juce::String HttpServer::positionBody() const
{
    const bool isPlaying = playing.load();
    const double seconds = position.load();
    // For a playing transport at 12.3456 seconds this gives {"playing":true,"position":12.346}.
    return juce::String ("{\"playing\":") + (isPlaying ? "true" : "false")
         + ",\"position\":" + fixed3 (seconds) + "}";
}

juce::String HttpServer::statusPageBody() const
{
    const int rate = sampleRate.load();
    const int numChannels = channels.load();
    const int kbps = bitrate.load();
    // Counts the sockets in the client list, that is the MP3 stream listeners; WebRTC phones are
    // not included.
    const int listeners = clientCount.load();

    return juce::String ("<!doctype html><html><head><meta charset=utf-8>"
                         "<title>VORNA</title>"
                         "<style>body{font:16px/1.5 -apple-system,system-ui,sans-serif;"
                         "max-width:36rem;margin:3rem auto;padding:0 1rem;color:#222}"
                         "code{background:#f3f3f3;padding:.1rem .35rem}</style>"
                         "</head><body><h1>VORNA</h1>"
                         "<p>Format: <strong>")
         + number (rate) + " Hz / " + number (numChannels) + "ch / " + number (kbps)
         + " kbps MP3</strong></p>"
           "<p>Listeners: <strong>" + number (listeners) + "</strong></p>"
           "<p>Open <a href=\"/stream\">/stream</a> in VLC to test.</p>"
           "</body></html>";
}

//==============================================================================
void HttpServer::stop()
{
    // The exit flag comes first, so that whatever is woken next already sees it; notify then ends
    // a wait in the accept loop. A second call is harmless: the listener is null by then and there
    // is no thread left to wait for.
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

    {
        // The accept thread has joined its workers by now, so no new listener can be added after
        // this list is emptied. The lock is still needed against other users of the list.
        std::lock_guard<std::mutex> lock (clientsLock);

        for (auto& c : clients)
            if (c.socket != nullptr)
                c.socket->close();

        while (! clients.empty())
            clients.pop_back();

        clientCount.store (0);
    }

    // Released only after the thread has ended, because run keeps using the listener until then.
    listener.reset();
    port.store (0);
}

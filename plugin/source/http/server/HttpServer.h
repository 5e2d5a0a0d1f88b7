#pragma once

#include "http/guards/Admission.h"
#include "http/guards/KeyGuard.h"
#include "http/guards/NoteQuota.h"
#include "http/notes/NoteBook.h"
#include "http/guards/OriginGuard.h"
#include "http/routes/HttpRoutes.h"
#include "http/routes/InfoRoutes.h"
#include "http/routes/WhepEndpoint.h"
#include "http/server/EventLoop.h"
#include "http/server/HttpRequest.h"
#include "http/server/WorkerPool.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>

class Listeners;
class WebRtcStreamer;

/** The built-in HTTP/1.1 server: one request per connection, each routed by
    its route table (the stream, WebRTC signalling, the player page, and what
    the server tells about the stream).

    The thread is the event loop: it accepts, refuses at once what the
    admission refuses, and reads every pending request without a thread for
    any of them, so that peers that send slowly or nothing cost a descriptor
    each and hold up nobody. A complete request goes to one of a few workers,
    which runs its route (a WebRTC offer waits there for its candidates) and
    hands the connection back for the loop to close. Every read and write of a
    request is bounded by a deadline, and every wait gives up within a poll
    slice once the server stops.
*/
class HttpServer : public juce::Thread, private EventLoop::Owner
{
public:
    /** What /discover and the status page announce of the stream. */
    using Format = InfoRoutes::Format;

    /** webRtc may be null: offers then get the 503. lossless may be null: the
        server then has no lossless lane (/stream.flac is not found). */
    HttpServer (Listeners& listeners, WebRtcStreamer* webRtc, Listeners* lossless = nullptr);
    ~HttpServer() override;

    /** Listens on the port (0: any free one) of every local address, or of the
        one given, and starts the thread; false, with nothing left open, when
        the port cannot be had. */
    bool start (int port, Format format, const juce::String& address = {});

    /** Stops the thread, closes the listening socket and every listener. */
    void stop();

    void setFormat (Format format) noexcept { info.setFormat (format); }

    /** The host's transport as last seen (audio thread; atomic stores only). */
    void setTransport (bool playing, double seconds) noexcept { info.setTransport (playing, seconds); }

    /** What /position reports; the audio thread publishes into it directly. */
    PlayheadState& getTransport() noexcept { return info.getTransport(); }

    /** Turns private mode on with this key (as KeyGuard::set takes it), or off. Every listener the new
        setting would refuse (all of them, when the mode is turned on or the key
        changes) is dropped before this returns, so the speakers come back at
        the audio thread's next look at the count. */
    void setPrivateAccess (bool privateMode, const juce::String& keyHex);

    bool isPrivate() const noexcept { return keys.isPrivate(); }

    /** The notes listeners sent from the page (POST /notes). */
    NoteBook& getNotes() noexcept { return notes; }

    /** The port being served, or 0. */
    int getPort() const noexcept { return port.load(); }

    /** Requests this server dropped because serving them failed: a handler
        threw, or no worker could be made to serve them. */
    int getFailureCount() const noexcept { return failures.load(); }

    /** Offers held back on the event loop until their address's wait was
        over, because it went on offering while it was told to wait. */
    int64_t getOffersHeldBack() const noexcept { return admission.offersHeldBack(); }

    /** Reads the request's head and, when the route it goes to takes one, as
        much of its body as that route allows, waiting for it on this thread.
        Whatever has not arrived when the deadline passes counts as a failed
        read, so the request is routed with what was read. (The server's own
        loop reads the same way without waiting.) */
    std::unique_ptr<HttpRequest> readRequest (juce::StreamingSocket& socket, int deadlineMs = requestDeadlineMs);

    void run() override;

    static constexpr int requestDeadlineMs = 3000;
    static constexpr int replyWriteTimeoutMs = 2000;

    // Workers run the routes of complete requests. An offer holds one for up
    // to 3 s while its candidates are gathered, and an address may have four
    // offers pending (Admission), so one address never takes them all.
    static constexpr int workerCount = 8;

    // Complete requests that may wait for a worker beyond those being served;
    // one more is refused with the busy reply. Silent peers all reach their
    // deadline together, and a hundred of them must still be answered.
    static constexpr int maxConnections = 128;

private:
    friend struct TestSeams;
    class Exchange;

    std::unique_ptr<HttpRequest> makeRequest (int socketHandle, int deadlineMs);

    // EventLoop::Owner, on the loop's thread.
    void acceptsBegin() override { admission.beginAccepts(); }
    std::unique_ptr<Connection> admit (std::unique_ptr<juce::StreamingSocket> socket) override;
    void dispatch (std::unique_ptr<Connection> connection) override;

    /** On a worker: the route, then the connection back to the loop. */
    void serve (std::unique_ptr<Connection> connection);
    void countFailure() noexcept;
    void closeEveryLane (AccessGeneration admitFrom = 0);

    /** Writes the whole reply; true only if every byte went out. Gives up on a
        dead connection, after replyWriteTimeoutMs, or when the server stops. */
    bool sendAll (juce::StreamingSocket& socket, const void* data, size_t size);

    Listeners& listeners;
    Listeners* const flacListeners;
    WebRtcStreamer* const webRtc;
    KeyGuard keys;
    OriginGuard origins { keys };
    InfoRoutes info;
    WhepEndpoint whep;
    NoteBook notes;
    NoteQuota noteQuota;
    HttpRoutes routes;
    Admission admission;

    std::unique_ptr<juce::StreamingSocket> listener;
    std::atomic<int> port { 0 };
    std::atomic<int> failures { 0 };
    std::atomic<int> held { 0 }; // connections, from their accept until they are closed or taken

    std::unique_ptr<EventLoop> loop;
    WorkerPool pool; // last: its workers use everything above

    JUCE_DECLARE_NON_COPYABLE (HttpServer)
};

#include "HostBridge.h"
#include "AudioStreamer.h"
#include "core/QuotedField.h"
#include "http/notes/Note.h"

#include <cstring>
#include <mutex>

namespace
{
// The plug-in's one process global: the engine the host's functions read. The
// lock is held for the whole of each reading, so an engine cannot go while one
// is in progress.
std::mutex engineLock;
AudioStreamer* registered = nullptr; // guarded by engineLock

template <typename Fn>
void withEngine (Fn&& fn)
{
    const std::lock_guard<std::mutex> l (engineLock);
    fn (registered);
}

/** Copies text into dest as a C string, cut to fit; its length. */
int copyOut (const juce::String& text, char* dest, int capacity)
{
    const auto n = (int) std::min<size_t> ((size_t) capacity - 1, std::strlen (text.toRawUTF8()));
    std::memcpy (dest, text.toRawUTF8(), (size_t) n);
    dest[n] = 0;
    return n;
}
} // namespace

HostBridge::HostBridge (AudioStreamer& e) noexcept : engine (e)
{
    const std::lock_guard<std::mutex> l (engineLock);
    registered = &engine;
}

HostBridge::~HostBridge()
{
    const std::lock_guard<std::mutex> l (engineLock);

    if (registered == &engine)
        registered = nullptr;
}

//==============================================================================
#define VORNA_EXPORT extern "C" __attribute__ ((visibility ("default")))

// One engine's status fields, as read makes them, cut to fit; 0 while no
// engine is made.
template <typename Read>
static int statusFieldsOut (char* dest, int capacity, Read read)
{
    if (dest == nullptr || capacity <= 0)
        return 0;

    juce::String fields;
    bool found = false;

    withEngine ([&] (AudioStreamer* e)
    {
        if (e != nullptr)
        {
            fields = read (*e);
            found = true;
        }
    });

    return found ? copyOut (fields, dest, capacity) : 0;
}

// The relay's status fields (IcecastRelay::Status::toStatusFields).
VORNA_EXPORT int vorna_relay_status (char* dest, int capacity)
{
    return statusFieldsOut (dest, capacity, [] (AudioStreamer& e) { return e.getRelay().getStatus().toStatusFields(); });
}

// The WHIP client's status fields (WhipStatus::toStatusFields: whip_state=...
// whip="...").
VORNA_EXPORT int vorna_whip_status (char* dest, int capacity)
{
    return statusFieldsOut (dest, capacity, [] (AudioStreamer& e) { return e.getWhip().getStatus().toStatusFields(); });
}

// Packets resent on a phone's request and requests withheld, since the engine
// was made; 0 only when given nowhere to write them.
VORNA_EXPORT int vorna_webrtc_retransmissions (unsigned long long* resent, unsigned long long* refused)
{
    if (resent == nullptr || refused == nullptr)
        return 0;

    WebRtcStreamer::Retransmissions counts;

    withEngine ([&] (AudioStreamer* e)
    {
        if (e != nullptr)
            counts = e->getWebRtc().getRetransmissions();
    });

    *resent = counts.resent;
    *refused = counts.refused;
    return 1;
}

// Requests the engine's HTTP server dropped because serving them failed.
VORNA_EXPORT int vorna_http_failures()
{
    int failures = 0;

    withEngine ([&] (AudioStreamer* e)
    {
        if (e != nullptr)
            failures = e->getHttpServer().getFailureCount();
    });

    return failures;
}

// The key's length (0 while private mode is off, or when out cannot hold it
// and its terminator), or -1 while no engine is made.
VORNA_EXPORT int vorna_private_key (char* out, int size)
{
    int length = -1;

    withEngine ([&] (AudioStreamer* e)
    {
        if (e == nullptr)
            return;

        const auto hex = e->getPrivateListening().keyForCode();
        length = 0;

        if (out != nullptr && size > (int) hex.getNumBytesAsUTF8())
        {
            std::memcpy (out, hex.toRawUTF8(), hex.getNumBytesAsUTF8() + 1);
            length = (int) hex.getNumBytesAsUTF8();
        }
    });

    return length;
}

// As the listen screen's switch does; 1 when done.
VORNA_EXPORT int vorna_private_set (int on)
{
    int done = 0;

    withEngine ([&] (AudioStreamer* e)
    {
        if (e != nullptr)
        {
            e->getPrivateListening().setPrivate (on != 0);
            done = 1;
        }
    });

    return done;
}

// A new key, in private mode only; 1 when done.
VORNA_EXPORT int vorna_private_new_key()
{
    int done = 0;

    withEngine ([&] (AudioStreamer* e)
    {
        if (e != nullptr && e->getPrivateListening().isPrivate())
        {
            e->getPrivateListening().newKey();
            done = 1;
        }
    });

    return done;
}

// 1 while port 3000 is served, 0 while it is not, -1 while no engine is made.
// reason: why it is not served, cut to fit; empty while it is, and while the
// engine is only starting.
VORNA_EXPORT int vorna_service_state (char* reason, int capacity)
{
    int state = -1;
    juce::String why;

    withEngine ([&] (AudioStreamer* e)
    {
        if (e != nullptr)
        {
            state = e->getServiceState().isReady() ? 1 : 0;
            why = e->getServiceState().getReason();
        }
    });

    if (reason != nullptr && capacity > 0)
        copyOut (why, reason, capacity);

    return state;
}

// The first note kept with a number above `after`, as one line (its number,
// position in seconds and as m:ss.s, whether the DAW played, the name and the
// text, those two each one quoted field as QuotedField writes it: a phone
// chose them), cut to fit; its number in *number. -1 when there is none (or
// no engine), so a reader asks again with the last number it printed.
VORNA_EXPORT int vorna_note_next (unsigned long long after, unsigned long long* number, char* dest, int capacity)
{
    if (number == nullptr || dest == nullptr || capacity <= 0)
        return -1;

    Note note;
    bool found = false;

    withEngine ([&] (AudioStreamer* e)
    {
        if (e != nullptr)
            found = e->getHttpServer().getNotes().next (after, note);
    });

    if (! found)
        return -1;

    *number = note.number;
    return copyOut ("note " + juce::String (note.number) + " at " + Note::formatPosition (note.positionSeconds)
                        + " position=" + juce::String (note.positionSeconds, 3)
                        + (note.playing ? " playing" : " stopped")
                        + " name=" + juce::String::fromUTF8 (QuotedField::quote (note.name.toStdString()).c_str())
                        + " text=" + juce::String::fromUTF8 (QuotedField::quote (note.text.toStdString()).c_str()),
                    dest, capacity);
}

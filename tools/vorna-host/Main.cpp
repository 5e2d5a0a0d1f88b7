// vorna-host: a headless VST3 host for running and testing the plug-in.
//
//   vorna-host [--plugin PATH] [--rate HZ] [--block FRAMES] [--channels 1|2]
//              [--tone HZ] [--right-tone HZ] [--gain G] [--file AUDIO] [--stopped] [--seconds N] [--editor]
//              [--clicks] [--status-every] [--status-ms MS] [--busy-thread]
//
// --right-tone gives the right channel a tone of its own (a stereo check).
//
// --file plays an audio file in a loop (WAV, AIFF, FLAC, Ogg Vorbis or MP3); a
// relative path is taken from the working directory.
//
// --clicks plays a click about once a second (1 ms of 3 kHz at the start of a
// block) and silence between, and prints "click at_ns=N" at the next status
// period after each: CLOCK_MONOTONIC when its block was handed to the
// plug-in, for measuring how late a listener hears it.
//
// It prints a status line when what it reports changes (see StatusLine.h), so
// that the URLs and the phone's code stay on the screen. --status-every prints
// it once a second, and --status-ms every MS milliseconds: tests that time how
// soon the output comes back need a finer clock than a second.
//
// Before the URLs it says whether private listening is on; in private mode
// every URL it prints carries the key (?key= for the players, the fragment for
// the phone's page).
//
// --editor opens the plug-in's window on the X display (DISPLAY) and prints
// "editor window 0x..." with its X window id once it is on screen.
//
// The status line goes on with the Icecast relay's state (relay_... fields, then
// relay="..." as the plug-in's second screen shows it), the WebRTC packets
// resent on request and the requests withheld (webrtc_resent=,
// webrtc_refused=), and http_failures=N: requests the plug-in's HTTP
// server dropped because serving them failed; then, unless --busy-thread
// adds its own first, the WHIP client's state last (whip_state=
// off|connecting|on_air|retrying|failed, whip="..." as the relay line shows it).
//
// --busy-thread starts one thread of ordinary priority that does nothing but
// count, as a DAW's GUI thread would use a core, and adds its count at the end
// of the status line (busy_loops=N): how much CPU the host's own threads still
// get while the plug-in's threads are busy. Its name is "busy".
//
// While it runs, lines on standard input control it:
//   play | stop | prepare RATE [BLOCK] | quit
//   private on | private off | newkey
// The last two act as the listen screen's switches do, and print the private
// mode's line, the URLs and the phone's code again.

#include "HeadlessHost.h"
#include "HttpFailureReader.h"
#include "NoteReader.h"
#include "PluginBinary.h"
#include "PrivateControl.h"
#include "RelayStatusReader.h"
#include "WhipStatusReader.h"
#include "ServiceWatch.h"
#include "StatusLine.h"

#include "editor/QrCode.h"
#include "http/guards/Admission.h"
#include "http/guards/ServiceBudget.h"
#include "webrtc/WebRtcStreamer.h"
#include "net/LanAddress.h"

#include <X11/Xlib.h>

#include <pthread.h>

#include <csignal>
#include <iostream>
#include <sstream>
#include <thread>

namespace
{
std::atomic<bool> quitRequested { false };

void onSignal (int)
{
    quitRequested = true;
}

juce::String defaultPluginPath()
{
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory)
        .getChildFile (".vst3/VORNA.vst3")
        .getFullPathName();
}

void printUsage()
{
    std::cout << "usage: vorna-host [--plugin PATH] [--rate HZ] [--block FRAMES] [--channels 1|2]\n"
                 "                  [--tone HZ] [--right-tone HZ] [--gain G] [--file AUDIO] [--stopped] [--clicks]\n"
                 "                  [--seconds N] [--editor] [--status-every] [--status-ms MS] [--busy-thread]\n";
}

/** JUCE sets WM_PROTOCOLS and friends on its windows but only looks those atoms
    up, expecting a window manager to have created them. On an X server without
    one (Xvfb) the lookup gives None and the first window fails with BadAtom, so
    create them first, on a connection kept open so that the server does not
    reset and forget them. */
void createWindowManagerAtoms()
{
    static Display* const display = XOpenDisplay (nullptr);

    if (display == nullptr)
        return;

    for (auto* name : { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "WM_CHANGE_STATE", "WM_STATE",
                        "_NET_WM_PING", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_STATE",
                        "_NET_WM_STATE_HIDDEN" })
        XInternAtom (display, name, False);

    XSync (display, False);
}

/** A top-level window holding the hosted plug-in's editor, without decorations of
    its own, so the window is exactly the editor. */
class EditorWindow : public juce::DocumentWindow
{
public:
    static std::unique_ptr<EditorWindow> open (juce::AudioProcessor& plugin)
    {
        auto* editor = plugin.createEditorIfNeeded();

        if (editor == nullptr)
            return nullptr;

        auto window = std::make_unique<EditorWindow>();
        window->setContentOwned (editor, true);
        window->setTopLeftPosition (40, 40);
        window->setVisible (true);
        return window;
    }

    EditorWindow() : juce::DocumentWindow ("VORNA", juce::Colours::black, 0)
    {
        setUsingNativeTitleBar (true);
    }

    void closeButtonPressed() override { quitRequested = true; }
};

/** The plug-in's resend counts, read by name from the bundle's binary that the
    VST3 host loaded; "unknown" for a binary without them. */
juce::String retransmissionFields (const PluginBinary& binary)
{
    const auto function = binary.find<int (unsigned long long*, unsigned long long*)> ("vorna_webrtc_retransmissions");
    unsigned long long resent = 0, refused = 0;

    if (function == nullptr || function (&resent, &refused) == 0)
        return "webrtc_resent=unknown webrtc_refused=unknown";

    return "webrtc_resent=" + juce::String (resent) + " webrtc_refused=" + juce::String (refused);
}

// The status page's bytes are fixed for the players that read it, so the
// service's limits are told here and in README.
void printLimits()
{
    std::cout << "Limits: " << Admission::maxListeners << " /stream listeners, "
              << WebRtcStreamer::maxPeers << " WebRTC peers; per address "
              << Admission::maxWorkersPerAddress << " connections, "
              << Admission::maxPendingOffersPerAddress << " pending offers, "
              << Admission::maxListenersPerAddress << " listeners, "
              << Admission::maxPeersPerAddress << " WebRTC peers, "
              << OfferRate::offersPerSecond << " offers a second; "
              << "at most 1/4 of the descriptor limit, never the last "
              << ServiceBudget::reserveDescriptors << " free" << std::endl;
}

/** The phone's URL and its code; in private mode the code and the URL carry
    the key in their fragment, which a browser never sends to the server. */
// The same page and codes as the plug-in window's listen screen, the best
// address first; on a computer on several networks, one for each. In private
// mode each carries the key in its fragment, which never reaches a server.
void printPhoneCode (const juce::String& key)
{
    const auto found = LanAddress::findAll();

    if (found.isEmpty())
    {
        std::cout << "Listen on your phone: NO NETWORK" << std::endl;
        return;
    }

    for (int n = 0; n < found.size(); ++n)
    {
        const auto url = LanAddress::listenUrl (found[n], 3000) + (key.isEmpty() ? juce::String() : "#key=" + key);
        const auto counter = n == 0 ? juce::String() : " (" + juce::String (n + 1) + "/" + juce::String (found.size()) + ")";
        std::cout << "Listen on your phone" << counter << ": " << url << std::endl;

        for (const auto& line : QrCode::encode (url).toHalfBlocks (QrCode::standardQuietZone))
            std::cout << line << std::endl;
    }
}

/** Each note a listener left since the last call, a line each, as it comes. */
void printNewNotes (NoteReader& notes)
{
    for (const auto& line : notes.readNew())
        std::cout << line << std::endl;
}

// Private mode outlives the run (vorna.conf), so it is said before any URL:
// without the key the players below would get 401.
void printPrivacy (const juce::String& key)
{
    std::cout << (key.isEmpty() ? "Private listening: off (anyone on the network can listen)"
                                : "Private listening: on (the key is in every URL below)")
              << std::endl;
}

/** The private mode, every URL a player can open (with the key as ?key= in
    private mode, the form a player without headers can send), and the phone's
    page and code. */
void printListenHints (const juce::String& key)
{
    printPrivacy (key);

    const auto query = key.isEmpty() ? juce::String() : "?key=" + key;
    juce::Array<juce::IPAddress> addresses;
    juce::IPAddress::findAllAddresses (addresses, false);

    std::cout << "Listen with:  ffplay http://127.0.0.1:3000/stream" << query << std::endl;
    std::cout << "Lossless:     http://127.0.0.1:3000/stream.flac" << query << " (16-bit FLAC)" << std::endl;

    for (auto& a : addresses)
        if (a != juce::IPAddress::local())
            std::cout << "  from the LAN: http://" << a.toString() << ":3000/stream" << query << std::endl;

    // The same page and code as the plug-in window's listen screen.
    printPhoneCode (key);
}
} // namespace

int main (int argc, char* argv[])
{
    HeadlessHost::Options options;
    options.pluginPath = defaultPluginPath();
    double seconds = 0.0;
    bool showEditor = false;
    double statusMs = 1000.0;
    bool statusEvery = false;
    bool busyThread = false;

    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg (argv[i]);
        auto value = [&]() -> juce::String { return i + 1 < argc ? juce::String (argv[++i]) : juce::String(); };

        if (arg == "--plugin")        options.pluginPath = value();
        else if (arg == "--rate")     options.sampleRate = value().getDoubleValue();
        else if (arg == "--block")    options.blockSize = value().getIntValue();
        else if (arg == "--channels") options.channels = value().getIntValue() == 1 ? 1 : 2;
        else if (arg == "--tone")     options.toneHz = value().getDoubleValue();
        else if (arg == "--right-tone") options.rightToneHz = value().getDoubleValue();
        else if (arg == "--gain")     options.toneGain = value().getFloatValue();
        else if (arg == "--file")     options.inputFile = juce::File::getCurrentWorkingDirectory().getChildFile (value());
        else if (arg == "--stopped")  options.startPlaying = false;
        else if (arg == "--clicks")   options.clicks = true;
        else if (arg == "--seconds")  seconds = value().getDoubleValue();
        else if (arg == "--editor")   showEditor = true;
        else if (arg == "--status-every") statusEvery = true;
        else if (arg == "--status-ms") { statusMs = juce::jlimit (5.0, 60000.0, value().getDoubleValue()); statusEvery = true; }
        else if (arg == "--busy-thread") busyThread = true;
        else { printUsage(); return arg == "--help" ? 0 : 2; }
    }

    std::signal (SIGINT, onSignal);
    std::signal (SIGTERM, onSignal);

    // Before JUCE connects to the display and looks the atoms up.
    if (showEditor)
        createWindowManagerAtoms();

    juce::ScopedJuceInitialiser_GUI juce;
    int exitCode = 0;

    {
        HeadlessHost host (options);

        if (auto error = host.load(); error.isNotEmpty())
        {
            std::cerr << "vorna-host: " << error << std::endl;
            return 1;
        }

        std::cout << "Streaming a " << (options.inputFile == juce::File() ? juce::String (options.toneHz) + " Hz tone"
                                                                          : options.inputFile.getFileName())
                  << " at " << options.sampleRate << " Hz, " << options.blockSize << " frames, "
                  << (options.channels == 1 ? "mono" : "stereo") << ". Ctrl-C stops." << std::endl;
        // Every reader below looks its functions up in this one opening.
        const PluginBinary binary (options.pluginPath);
        const PrivateControl privacy (binary);
        privacy.waitForEngine (2000);
        // Where to listen is printed once port 3000 is served (the main loop
        // polls it); until then the host says why it is not.
        ServiceWatch service (binary);
        printLimits();

        host.start();
        const RelayStatusReader relayStatus (binary);
        const WhipStatusReader whipStatus (binary);
        const HttpFailureReader httpFailures (binary);
        NoteReader notes (binary);

        std::unique_ptr<EditorWindow> editorWindow;

        if (showEditor)
        {
            editorWindow = EditorWindow::open (*host.getPlugin());

            if (editorWindow == nullptr)
            {
                std::cerr << "vorna-host: the plug-in has no editor" << std::endl;
                return 1;
            }

            std::cout << "editor window 0x" << juce::String::toHexString ((juce::pointer_sized_int) editorWindow->getWindowHandle())
                      << " " << editorWindow->getContentComponent()->getWidth() << "x"
                      << editorWindow->getContentComponent()->getHeight() << std::endl;
        }

        std::thread commands ([&host, &privacy, &service]
        {
            std::string line;

            while (! quitRequested && std::getline (std::cin, line))
            {
                auto tokens = juce::StringArray::fromTokens (juce::String (line), false);

                if (tokens[0] == "play")          host.setPlaying (true);
                else if (tokens[0] == "stop")     host.setPlaying (false);
                else if (tokens[0] == "prepare")  host.requestPrepare (tokens[1].getDoubleValue(),
                                                                       tokens.size() > 2 ? tokens[2].getIntValue() : 512);
                else if (tokens[0] == "quit")     quitRequested = true;
                else if (tokens[0] == "private" && (tokens[1] == "on" || tokens[1] == "off"))
                {
                    if (privacy.setPrivate (tokens[1] == "on"))
                    {
                        // The mode is said at once; the URLs only once they can work.
                        if (service.isReady())
                            printListenHints (privacy.key());
                        else
                            printPrivacy (privacy.key());
                    }
                }
                else if (tokens[0] == "newkey")
                {
                    if (privacy.newKey())
                    {
                        // The mode is said at once; the URLs only once they can work.
                        if (service.isReady())
                            printListenHints (privacy.key());
                        else
                            printPrivacy (privacy.key());
                    }
                }
            }
        });
        commands.detach();

        std::atomic<bool> busyShouldStop { false };
        std::atomic<uint64_t> busyLoops { 0 };
        std::thread busy;

        if (busyThread)
        {
            busy = std::thread ([&busyShouldStop, &busyLoops]
            {
                ::pthread_setname_np (::pthread_self(), "busy");

                while (! busyShouldStop.load (std::memory_order_relaxed))
                    busyLoops.fetch_add (1, std::memory_order_relaxed);
            });
        }

        StatusLine statusLine (statusEvery);
        const auto started = juce::Time::getMillisecondCounterHiRes();
        auto nextStatus = started + statusMs;
        int64_t lastClickNs = 0;

        while (! quitRequested)
        {
            const auto untilStatus = nextStatus - juce::Time::getMillisecondCounterHiRes();
            juce::MessageManager::getInstance()->runDispatchLoopUntil (juce::jlimit (1, 50, (int) untilStatus));
            const auto now = juce::Time::getMillisecondCounterHiRes();
            printNewNotes (notes);

            if (service.poll (std::cout))
                printListenHints (privacy.key());

            if (now >= nextStatus)
            {
                nextStatus += statusMs;
                const auto s = host.getStatus();
                std::ostringstream fields;
                fields << "blocks=" << s.blocks
                          << " level=" << juce::String (s.outputRmsDb, 1) << "dBFS"
                          << " peak=" << juce::String (s.outputPeak, 4)
                          << " rate=" << s.sampleRate
                          << " playing=" << (s.playing ? 1 : 0)
                          << " " << relayStatus.read()
                          << " " << retransmissionFields (binary)
                          << " " << httpFailures.read()
                          << (busyThread ? " busy_loops=" + juce::String (busyLoops.load()) : juce::String())
                          << " " << whipStatus.read();
                statusLine.offer (juce::String (fields.str()));

                if (s.lastClickNs != lastClickNs)
                {
                    lastClickNs = s.lastClickNs;
                    std::cout << "click at_ns=" << lastClickNs << std::endl;
                }
            }

            if (seconds > 0.0 && now - started >= seconds * 1000.0)
                quitRequested = true;
        }

        busyShouldStop = true;

        if (busy.joinable())
            busy.join();

        editorWindow.reset();
        host.stop();
        std::cout << "stopped" << std::endl;
    }

    return exitCode;
}

// Port 3000 already taken by another program: the status screen reads NOT READY,
// the engine says who holds the port, and it takes the port by itself once it
// is free (a later prepareToPlay too). In-process, with the editor constructed
// on the processor as the host would.

#include "PluginEditor.h"
#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace
{
bool eventually (const std::function<bool()>& condition, int timeoutMs = 3000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

    while (std::chrono::steady_clock::now() < end)
    {
        if (condition())
            return true;

        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }

    return condition();
}

juce::String get (const char* path)
{
    juce::StreamingSocket s;

    if (! s.connect ("127.0.0.1", 3000, 1000))
        return {};

    const juce::String request = juce::String ("GET ") + path + " HTTP/1.1\r\n\r\n";
    s.write (request.toRawUTF8(), (int) request.getNumBytesAsUTF8());

    juce::MemoryBlock reply;
    char buffer[4096];

    while (s.waitUntilReady (true, 3000) == 1)
    {
        const int n = s.read (buffer, sizeof (buffer), false);

        if (n <= 0)
            break;

        reply.append (buffer, (size_t) n);
    }

    return reply.toString();
}
} // namespace

TEST (PortTaken, ScreenReadsNotReadyAndALaterPrepareRecoversOnceThePortIsFree)
{
    juce::ScopedJuceInitialiser_GUI gui;

    auto squatter = std::make_unique<juce::StreamingSocket>();
    ASSERT_TRUE (squatter->createListener (3000)) << "port 3000 must be free when the test starts";

    VelmarStreamProcessor processor;
    processor.prepareToPlay (48000.0, 512);

    // The streaming thread cannot open the port; it says why and keeps asking.
    ASSERT_TRUE (eventually ([&] { return processor.getStreamer().getServiceState().getReason().isNotEmpty(); }));
    EXPECT_FALSE (processor.getStreamer().isListening());
    EXPECT_EQ (processor.getStreamer().getHttpServer().getPort(), 0);

    VelmarStreamEditor editor (processor);
    editor.timerCallback();
    EXPECT_EQ (editor.getStatusText(), "NOT READY");

    // Still taken: the same format again does not get the port either.
    processor.prepareToPlay (48000.0, 512);
    juce::Thread::sleep (200);
    EXPECT_FALSE (processor.getStreamer().isListening());
    editor.timerCallback();
    EXPECT_EQ (editor.getStatusText(), "NOT READY");

    squatter->close();
    squatter.reset();

    // Freed: a prepareToPlay with the unchanged format, or the engine's own
    // retry, serves the port.
    processor.prepareToPlay (48000.0, 512);
    ASSERT_TRUE (eventually ([&] { return processor.getStreamer().isListening(); }, 10000));
    editor.timerCallback();
    EXPECT_NE (editor.getStatusText(), "NOT READY");
    EXPECT_TRUE (get ("/discover").startsWith ("HTTP/1.1 200 OK"));

    processor.releaseResources();
}

// The engine's reason names this process (the port's holder here), the status
// screen keeps its words, the listen screen shows the reason in place of a
// code that could not work; once the port is freed the engine takes it within
// a few of its retries, with no prepareToPlay.
TEST (PortTaken, TheEngineSaysWhoHoldsThePortAndTakesItOnceFreedByItself)
{
    juce::ScopedJuceInitialiser_GUI gui;

    auto squatter = std::make_unique<juce::StreamingSocket>();
    ASSERT_TRUE (squatter->createListener (3000)) << "port 3000 must be free when the test starts";

    VelmarStreamProcessor processor;
    processor.prepareToPlay (48000.0, 512);
    const auto& service = processor.getStreamer().getServiceState();

    const auto comm = juce::File ("/proc/self/comm").loadFileAsString().trim();
    const auto expected = "port 3000 is in use by " + (comm.isNotEmpty() ? comm : juce::String ("another program"))
                        + " (pid " + juce::String ((int) ::getpid()) + "); trying again every 3 s";
    ASSERT_TRUE (eventually ([&] { return service.getReason() == expected; }, 5000)) << service.getReason();
    EXPECT_FALSE (service.isReady());

    VelmarStreamEditor editor (processor);
    editor.timerCallback();
    EXPECT_EQ (editor.getStatusText(), "NOT READY");
    EXPECT_EQ (editor.getDetailText(), "CLOSE & REOPEN YOUR DAW IF THIS PERSISTS");

    editor.toggleScreen();
    const auto& screen = editor.getListenScreen();
    EXPECT_EQ (screen.getServiceProblem(), expected);
    EXPECT_TRUE (screen.codeBounds ({ 0, 0, 640, 300 }).isEmpty()) << "no code of an address that cannot be reached";
    bool shown = false;

    for (const auto& line : screen.lines())
        shown = shown || line.text == expected.toUpperCase();

    EXPECT_TRUE (shown) << "the listen screen shows the reason";

    squatter->close();
    squatter.reset();

    ASSERT_TRUE (eventually ([&] { return processor.getStreamer().isListening(); }, 10000))
        << "the freed port is taken by the engine's own retry";
    EXPECT_TRUE (service.isReady());
    EXPECT_TRUE (service.getReason().isEmpty());
    EXPECT_TRUE (get ("/discover").startsWith ("HTTP/1.1 200 OK"));

    editor.timerCallback();
    EXPECT_NE (editor.getStatusText(), "NOT READY");
    EXPECT_TRUE (screen.getServiceProblem().isEmpty());

    processor.releaseResources();
}

// Port 3000 already taken by another program: the status screen reads NOT READY,
// and a later prepareToPlay recovers once the port is free. In-process, with the
// editor constructed on the processor as the host would.

#include "PluginEditor.h"
#include "PluginProcessor.h"

#include <gtest/gtest.h>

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

    // The streaming thread cannot open the port and ends by itself.
    ASSERT_TRUE (eventually ([&] { return ! processor.getStreamer().isThreadRunning(); }));
    EXPECT_FALSE (processor.getStreamer().isListening());
    EXPECT_EQ (processor.getStreamer().getHttpServer().getPort(), 0);

    VelmarStreamEditor editor (processor);
    editor.timerCallback();
    EXPECT_EQ (editor.getStatusText(), "NOT READY");

    // Still taken: the same format again does not get the port either.
    processor.prepareToPlay (48000.0, 512);
    ASSERT_TRUE (eventually ([&] { return ! processor.getStreamer().isThreadRunning(); }));
    editor.timerCallback();
    EXPECT_EQ (editor.getStatusText(), "NOT READY");

    squatter->close();
    squatter.reset();

    // Freed: a prepareToPlay with the unchanged format restarts the stopped engine.
    processor.prepareToPlay (48000.0, 512);
    ASSERT_TRUE (eventually ([&] { return processor.getStreamer().isListening(); }));
    editor.timerCallback();
    EXPECT_NE (editor.getStatusText(), "NOT READY");
    EXPECT_TRUE (get ("/discover").startsWith ("HTTP/1.1 200 OK"));

    processor.releaseResources();
}

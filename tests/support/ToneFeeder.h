/*
 * Feeds a WebRtcStreamer from a thread of its own that lives as long as the object: the
 * constructor starts it, the destructor sets the stop flag and joins. The streamer is only
 * referenced, so it must outlive the feeder.
 */
#pragma once

#include "encoders/OpusStreamEncoder.h"
#include "webrtc/WebRtcStreamer.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

/** Plays a 440 Hz tone into the engine the way the streaming thread does: an
    Opus packet every 10 ms while somebody is connected. */
struct ToneFeeder
{
    explicit ToneFeeder (WebRtcStreamer& s) : streamer (s)
    {
        encoder.init (48000, 2, 256);
        thread = std::thread ([this] { run(); });
    }

    ~ToneFeeder()
    {
        stop = true;
        thread.join();
    }

    void run()
    {
        std::vector<int16_t> block (480 * 2);
        auto next = std::chrono::steady_clock::now();
        long frame = 0;

        while (! stop)
        {
            /* The frame number runs on from block to block, so the sine has no jump in phase where
               two packets meet. */
            for (int i = 0; i < 480; ++i, ++frame)
                block[(size_t) i * 2] = block[(size_t) i * 2 + 1] = (int16_t) (16000.0 * std::sin (2.0 * M_PI * 440.0 * (double) frame / 48000.0));

            if (streamer.wantsOpus())
                encoder.encode (block.data(), 480, [this] (const unsigned char* d, int n) { streamer.sendOpusPacket (d, n); ++sent; });

            /* Each deadline is counted from the last one, so time spent encoding does not add up
               to drift. */
            next += std::chrono::milliseconds (10);
            std::this_thread::sleep_until (next);
        }
    }

    WebRtcStreamer& streamer;
    OpusStreamEncoder encoder;
    std::atomic<bool> stop { false };
    std::atomic<int> sent { 0 };
    std::thread thread;
};

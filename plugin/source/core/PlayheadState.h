#pragma once

#include <atomic>

/** The host's transport as the audio thread last saw it, read by /position.

    The audio thread stores into it on every block, so it is nothing but two
    atomics: no lock, no allocation. The two values are stored one after the
    other, so a reader may pair a new flag with the previous position for one
    block; /position is polled far more coarsely than that.
*/
class PlayheadState
{
public:
    void publish (bool isPlaying, double seconds) noexcept
    {
        position.store (seconds);
        playing.store (isPlaying);
    }

    bool isPlaying() const noexcept { return playing.load(); }
    double getSeconds() const noexcept { return position.load(); }

private:
    std::atomic<double> position { 0.0 };
    std::atomic<bool> playing { false };
};

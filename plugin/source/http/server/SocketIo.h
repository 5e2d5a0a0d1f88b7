#pragma once

#include <juce_core/juce_core.h>

/** Bounded waits and writes on connected sockets: nothing here ever blocks
    longer than it is told to. */
struct SocketIo
{
    /** Waits up to timeoutMs for the events (POLLIN, POLLOUT) on a socket
        handle: 1 ready, 0 not yet, -1 failed. */
    static int waitFor (int handle, short events, int timeoutMs) noexcept;

    /** Writes as much of data as the socket takes within timeoutMs. Returns the
        bytes written (0 if there was no room at all), or -1 if the connection
        failed. */
    static int writeWithin (juce::StreamingSocket& socket, const void* data, int size, int timeoutMs);

    /** Milliseconds from now until a deadline on the millisecond counter. */
    static int msUntil (juce::uint32 deadline) noexcept;
};

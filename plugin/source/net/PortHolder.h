#pragma once

#include <juce_core/juce_core.h>

/** Who holds a TCP port that this process could not open. The kernel lists
    every socket of this network namespace with its port and its inode in
    /proc/net/tcp and tcp6; a process's descriptors name the inodes of their
    sockets in /proc/PID/fd, which only the process's own user (or root) may
    read. */
class PortHolder
{
public:
    /** "python3 (pid 1234)" for a program that listens on port; "another
        program" when a socket listens there but its process cannot be seen;
        empty when nothing listens there (the port failed some other way). */
    static juce::String describe (int port);

    /** The inodes of the sockets listening on port, from a /proc/net/tcp table's text. */
    static juce::StringArray listeningInodes (const juce::String& table, int port);
};

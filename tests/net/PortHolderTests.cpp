// Who holds a port, from the kernel's socket tables: a table's text as
// /proc/net/tcp and tcp6 give it, and a real listener of this process.

#include "net/PortHolder.h"

#include <gtest/gtest.h>

#include <unistd.h>

TEST (PortHolder, FindsOnlyListeningSocketsOnThePortInEitherTable)
{
    // A listener on 3000 (0x0BB8) over IPv4, one over IPv6, a connection from
    // port 3000 (not listening), a listener on 30000 (0x7530) and on 0x3000.
    const juce::String table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000:0BB8 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 41001 1 0 100 0 0 10 0\n"
        "   1: 0100007F:0BB8 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 41002 1 0 20 4 30 10 -1\n"
        "   2: 00000000:7530 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 41003 1 0 100 0 0 10 0\n"
        "   3: 00000000:3000 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 41004 1 0 100 0 0 10 0\n"
        "   0: 00000000000000000000000000000000:0BB8 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 00:00000000 00000000  1000        0 41005 1 0 100 0 0 10 0\n";

    EXPECT_EQ (PortHolder::listeningInodes (table, 3000), juce::StringArray ({ "41001", "41005" }));
    EXPECT_TRUE (PortHolder::listeningInodes (table, 3001).isEmpty());
    EXPECT_TRUE (PortHolder::listeningInodes ({}, 3000).isEmpty());
}

TEST (PortHolder, NamesThisProcessForItsOwnListenerAndNothingForAFreePort)
{
    juce::StreamingSocket listener;
    ASSERT_TRUE (listener.createListener (0, "127.0.0.1"));
    const int port = listener.getBoundPort();

    const auto comm = juce::File ("/proc/self/comm").loadFileAsString().trim();
    EXPECT_EQ (PortHolder::describe (port), comm + " (pid " + juce::String ((int) ::getpid()) + ")");

    listener.close();
    EXPECT_TRUE (PortHolder::describe (port).isEmpty());
}

// The headless host's functions, called as the host calls them (by their C
// names), with two engines in one process: they act on the engine made last,
// never on an older one, and once it has gone they answer "no engine" rather
// than read what is left of it.

#include "AudioStreamer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

extern "C"
{
int vorna_relay_status (char* dest, int capacity);
int vorna_webrtc_retransmissions (unsigned long long* resent, unsigned long long* refused);
int vorna_http_failures();
int vorna_private_key (char* out, int size);
int vorna_private_set (int on);
int vorna_private_new_key();
}

namespace
{
/** Points XDG_CONFIG_HOME at a scratch folder for as long as it lives: the
    private switch writes vorna.conf, never the real home's. */
struct ScratchConfigHome
{
    juce::File dir = juce::File::createTempFile ("vorna-bridge");
    juce::String saved = juce::SystemStats::getEnvironmentVariable ("XDG_CONFIG_HOME", "\x01");

    ScratchConfigHome()
    {
        dir.createDirectory();
        ::setenv ("XDG_CONFIG_HOME", dir.getFullPathName().toRawUTF8(), 1);
    }

    ~ScratchConfigHome()
    {
        if (saved != "\x01")
            ::setenv ("XDG_CONFIG_HOME", saved.toRawUTF8(), 1);
        else
            ::unsetenv ("XDG_CONFIG_HOME");

        dir.deleteRecursively();
    }
};

juce::String bridgeKey()
{
    char text[64] = {};
    return vorna_private_key (text, (int) sizeof text) > 0 ? juce::String (text) : juce::String();
}
} // namespace

TEST (HostBridge, ActsOnTheEngineMadeLastAndSaysNoneOnceItHasGone)
{
    ScratchConfigHome home;
    char text[1024] = {};
    unsigned long long resent = 7, refused = 7;

    ASSERT_EQ (vorna_private_key (text, (int) sizeof text), -1) << "no engine yet";

    AudioStreamer older;
    auto newer = std::make_unique<AudioStreamer>();

    ASSERT_EQ (vorna_private_set (1), 1);
    EXPECT_TRUE (newer->getPrivateListening().isPrivate());
    EXPECT_FALSE (older.getPrivateListening().isPrivate()) << "the older engine is not the one the host drives";
    EXPECT_EQ (bridgeKey(), newer->getPrivateListening().keyForCode());
    EXPECT_EQ (bridgeKey().length(), 32);

    const auto first = bridgeKey();
    ASSERT_EQ (vorna_private_new_key(), 1);
    EXPECT_NE (bridgeKey(), first);
    EXPECT_EQ (bridgeKey(), newer->getPrivateListening().keyForCode());

    EXPECT_GT (vorna_relay_status (text, (int) sizeof text), 0);
    EXPECT_EQ (juce::String (text), newer->getRelay().getStatus().toStatusFields());
    EXPECT_EQ (vorna_webrtc_retransmissions (&resent, &refused), 1);
    EXPECT_EQ (resent, 0u);
    EXPECT_EQ (refused, 0u);
    EXPECT_EQ (vorna_http_failures(), 0);

    newer.reset();

    EXPECT_EQ (vorna_private_key (text, (int) sizeof text), -1) << "the engine the host drove has gone";
    EXPECT_EQ (vorna_private_set (0), 0);
    EXPECT_EQ (vorna_private_new_key(), 0);
    EXPECT_FALSE (older.getPrivateListening().isPrivate());
    EXPECT_EQ (vorna_relay_status (text, (int) sizeof text), 0);
    EXPECT_EQ (vorna_webrtc_retransmissions (&resent, &refused), 1);
    EXPECT_EQ (resent, 0u);
    EXPECT_EQ (vorna_http_failures(), 0);
}

// relay.conf's WHIP keys: what they accept and refuse, how a fault is named
// (never quoting a value), and that the Icecast relay reads the same file.

#include "relay/RelayConfig.h"
#include "whip/WhipConfig.h"

#include <gtest/gtest.h>

namespace
{
// Made distinctive so that finding it in an error message can only mean that the message quoted a
// value.
constexpr const char* kToken = "tok-3f9c2a77e1";

WhipConfig parseText (const std::string& text)
{
    return WhipConfig::parse (text.data(), text.size());
}
} // namespace

TEST (WhipConfig, ReadsItsKeysBesideTheRelaysOrAlone)
{
    const std::string token = std::string ("whip_token = ") + kToken + "\n";

    // The target is the host with the port only if the URL writes one: sfu.example gets no :443
    // added, and an IPv6 host keeps its brackets. The URL itself is kept as written, capitals
    // included.
    const struct { std::string text; const char* url; const char* target; bool relay; } cases[] = {
        { "whip_url = https://sfu.example:8443/whip/room1\n" + token, "https://sfu.example:8443/whip/room1", "sfu.example:8443", false },
        { "whip_url = HTTPS://sfu.example/whip\n", "HTTPS://sfu.example/whip", "sfu.example", false },
        { "whip_url = https://[::1]:9/w?room=1\n" + token, "https://[::1]:9/w?room=1", "[::1]:9", false },
        { "url = icecast://127.0.0.1:8000/a.mp3\npassword = pw\nwhip_url = https://10.0.0.2/whip\n" + token,
          "https://10.0.0.2/whip", "10.0.0.2", true },
    };

    for (const auto& c : cases)
    {
        const auto whip = parseText (c.text);
        ASSERT_TRUE (whip.isEnabled()) << c.text << " -> " << whip.getError();
        EXPECT_EQ (whip.getUrl(), c.url);
        EXPECT_EQ (whip.getTarget(), c.target);

        // The relay reads the same file: the WHIP keys are no unknown keys to
        // it, and a file of WHIP keys alone asks for no relay.
        const auto relay = RelayConfig::parse (c.text.data(), c.text.size());
        EXPECT_FALSE (relay.hasError()) << c.text << " -> " << relay.getError();
        EXPECT_EQ (relay.isEnabled(), c.relay) << c.text;
    }

    EXPECT_EQ (parseText ("whip_url = https://a.example/w\n" + token).getToken(), kToken);
}

// Each text has a single fault, and the message is compared in full. A URL with a password in it
// uses the token as that password, so the check for quoted values covers the URL too.
TEST (WhipConfig, RefusesBrokenKeysNamingTheFaultButNeverAValue)
{
    const std::string token = std::string ("whip_token = ") + kToken + "\n";

    // The first two rows show that any WHIP key without whip_url is an error. The port rows sit
    // just outside 1 to 65535, at 0 and 65536, plus a colon with no number after it.
    const struct { std::string text; const char* error; } cases[] = {
        { token, "whip_url is missing" },
        { "whip_ca = /etc/ssl/certs/ca-certificates.crt\n", "whip_url is missing" },
        { "whip_url = http://sfu.example/whip\n" + token, "whip_url must start with https://" },
        { "whip_url = wss://sfu.example/whip\n", "whip_url must start with https://" },
        { std::string ("whip_url = https://user:") + kToken + "@sfu.example/whip\n", "whip_url must not hold a user or password: use whip_token" },
        { "whip_url = https:///whip\n", "whip_url has no host" },
        { "whip_url = https://sfu.example:0/whip\n", "whip_url has a bad port" },
        { "whip_url = https://sfu.example:65536/whip\n", "whip_url has a bad port" },
        { "whip_url = https://sfu.example:/whip\n", "whip_url has a bad port" },
        { "whip_url = https://sfu.example/a b\n", "whip_url has a character that is not allowed" },
        { "whip_url = https://sfu.example/whip\nwhip_token = a b\n", "whip_token must be printable ASCII without spaces" },
        { "whip_url = https://sfu.example/whip\nwhip_ca = /nonexistent/ca.pem\n", "whip_ca cannot be read" },
    };

    for (const auto& c : cases)
    {
        const auto whip = parseText (c.text);
        EXPECT_FALSE (whip.isEnabled()) << c.text;
        EXPECT_EQ (whip.getError(), c.error) << c.text;
        EXPECT_FALSE (whip.getError().contains (kToken));
    }

    // No WHIP key at all: no WHIP and no error, whatever the relay makes of it.
    for (const char* text : { "", "url = icecast://h/m\npassword = p\n", "# nothing\n" })
    {
        // Being off and being faulty are different results: both leave isEnabled() false, but only
        // a fault sets an error. A file that holds just relay keys must count as off.
        const auto whip = parseText (text);
        EXPECT_FALSE (whip.isEnabled());
        EXPECT_FALSE (whip.hasError());
    }
}

TEST (WhipConfig, TakesACaFileGivenByPath)
{
    // createTempFile only picks an unused name, so the folder has to be created before files can
    // go into it.
    auto dir = juce::File::createTempFile ("whip-conf");
    dir.createDirectory();
    const auto ca = dir.getChildFile ("ca.pem");
    // A lone header line is no usable certificate, yet the config accepts it: loading checks that
    // the file can be read, not what it holds.
    ca.replaceWithText ("-----BEGIN CERTIFICATE-----\n");
    const auto text = "whip_url = https://sfu.example/whip\nwhip_ca = " + ca.getFullPathName().toStdString() + "\n";
    const auto conf = dir.getChildFile ("relay.conf");
    conf.replaceWithText (text);

    const auto whip = WhipConfig::load (conf);
    EXPECT_TRUE (whip.isEnabled()) << whip.getError();
    EXPECT_EQ (whip.getCaFile(), ca.getFullPathName());
    // A missing relay.conf leaves WHIP disabled.
    EXPECT_FALSE (WhipConfig::load (dir.getChildFile ("none.conf")).isEnabled());
    dir.deleteRecursively();
}

// relay.conf: what it accepts, what it refuses and how it names the fault,
// never quoting a value from the file.

#include "relay/RelayConfig.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace
{
// The # is there on purpose: a parser that took it for the start of a comment would cut the
// password short.
constexpr const char* kSecret = "pa55-hunter2#x";
// The trailing = signs matter: a line holding just this text splits at the first = and looks like
// a key with a value, so the part before it could end up in an error message as the key's name.
constexpr const char* kPlainSecret = "c2VjcmV0==";

// Passes the length explicitly, so a text with a NUL byte inside reaches the parser whole.
RelayConfig parseText (const std::string& text)
{
    return RelayConfig::parse (text.data(), text.size());
}

// createTempFile only picks an unused name, so the directory has to be created here. The caller
// removes it with deleteRecursively at the end of its test.
juce::File scratchDir()
{
    auto dir = juce::File::createTempFile ("relay-conf");
    dir.createDirectory();
    return dir;
}
} // namespace

TEST (RelayConfig, AcceptsTheDocumentedForms)
{
    struct Case
    {
        std::string text;
        bool tls;
        const char* host;
        int port;
        const char* mount;
        const char* user;
    };

    const std::string pw = std::string ("password = ") + kSecret + "\n";

    // Each row ends with the same password line, so one expected password serves all of them. The
    // rows also fix that the scheme may be in capitals, that an IPv6 host is returned without its
    // brackets, that a CRLF line ending is accepted, and that 1 and 65535 are both valid ports.
    const Case cases[] = {
        { "url = icecast://192.168.1.20:8000/vorna.mp3\nuser = source\n" + pw, false, "192.168.1.20", 8000, "/vorna.mp3", "source" },
        // user defaults to source; comments, blank lines and spacing are free
        { "# relay\n\n  url=icecast://radio.example.org:8010/live\n\t" + pw, false, "radio.example.org", 8010, "/live", "source" },
        { "url = icecast+tls://radio.example.org:443/a/b.mp3\nuser = dj\n" + pw, true, "radio.example.org", 443, "/a/b.mp3", "dj" },
        { "url = ICECAST://[::1]:18000/x\n" + pw, false, "::1", 18000, "/x", "source" },
        // no port: Icecast's own default
        { "url = icecast://10.0.0.1/x.mp3\r\n" + pw, false, "10.0.0.1", 8000, "/x.mp3", "source" },
        { "url = icecast://h:1/m\n" + pw, false, "h", 1, "/m", "source" },
        { "url = icecast://h:65535/m\n" + pw, false, "h", 65535, "/m", "source" },
    };

    for (const auto& c : cases)
    {
        const auto config = parseText (c.text);
        // Asserted, not expected: without an enabled config the field checks below would mean
        // nothing. The parser's own error is printed to show why a row was refused.
        ASSERT_TRUE (config.isEnabled()) << c.text << " -> " << config.getError();
        EXPECT_FALSE (config.hasError());
        EXPECT_EQ (config.usesTls(), c.tls) << c.text;
        EXPECT_EQ (config.getHost(), c.host) << c.text;
        EXPECT_EQ (config.getPort(), c.port) << c.text;
        EXPECT_EQ (config.getMount(), c.mount) << c.text;
        EXPECT_EQ (config.getUser(), c.user) << c.text;
        EXPECT_EQ (config.getPassword(), kSecret) << "a # inside a value belongs to it";
    }
}

TEST (RelayConfig, RefusesBrokenFilesNamingTheFaultButNeverAValue)
{
    const std::string pw = std::string ("password = ") + kSecret + "\n";
    const std::string url = "url = icecast://127.0.0.1:8000/vorna.mp3\n";

    // Each text breaks one rule, with the start of the message it must give. The 20-digit port
    // must be reported as out of range and not wrap round to some valid number. The string with
    // the NUL has an explicit length of 10, since a plain literal would end at its first byte, and
    // "\x01" "b" is split because b would otherwise be read as another hex digit.
    const struct { std::string text; const char* error; } cases[] = {
        { "", "url is missing" },
        { "# only a comment\n", "url is missing" },
        { pw, "url is missing" },
        { url, "password is missing" },
        { url + "user = source\n", "password is missing" },
        { url + "password =\n", "password is empty (line 2)" },
        { url + pw + "pasword = x\n", "unknown key on line 3" },
        { url + "Password = x\n", "unknown key on line 2" },
        { url + std::string (kSecret) + " = x\n", "unknown key on line 2" },
        // a password on a line of its own, as base64 often ends: it parses as a key
        { url + std::string (kPlainSecret) + "\n" + pw, "unknown key on line 2" },
        { url + "user = dj\n" + kPlainSecret + "\n", "unknown key on line 3" },
        { url + kSecret + "\n", "line 2 is not 'key = value'" },
        { url + url + pw, "url is given twice (line 2)" },
        { url + "user = a:b\n" + pw, "user must not contain ':'" },
        { "url = http://127.0.0.1:8000/a\n" + pw, "url must start with icecast:// or icecast+tls://" },
        { "url = 127.0.0.1:8000/a\n" + pw, "url must start with icecast://" },
        { "url = icecast://127.0.0.1:8000\n" + pw, "url has no mount" },
        { "url = icecast://127.0.0.1:8000/\n" + pw, "url has no mount" },
        { "url = icecast:///a.mp3\n" + pw, "url has no host" },
        { "url = icecast://:8000/a.mp3\n" + pw, "url has no host" },
        { "url = icecast://bad_host!:8000/a.mp3\n" + pw, "url has a bad host name" },
        { "url = icecast://h:/a\n" + pw, "url has an empty port" },
        { "url = icecast://h:0/a\n" + pw, "url port is out of range" },
        { "url = icecast://h:65536/a\n" + pw, "url port is out of range" },
        { "url = icecast://h:99999999999999999999/a\n" + pw, "url port is out of range" },
        { "url = icecast://h:-1/a\n" + pw, "url port is not a number" },
        { "url = icecast://h:80x/a\n" + pw, "url port is not a number" },
        { "url = icecast://[::1/a\n" + pw, "url has an unclosed [" },
        { "url = icecast://[zz]:80/a\n" + pw, "url has a bad IPv6 address" },
        { std::string ("url = icecast://source:") + kSecret + "@h:8000/a\n" + pw, "url must not hold a user or password" },
        { "url = icecast://h:8000/a b\n" + pw, "url mount has a character" },
        { "url = icecast://h:8000/a?x=1\n" + pw, "url mount has a character" },
        { "url = icecast://h:8000/" + std::string (300, 'm') + "\n" + pw, "url mount is too long" },
        { url + "password = a\x01" "b\n", "control character on line 2" },
        { url + pw + std::string ("\0\x01\x02garbage", 10), "relay.conf is not a text file" },
        { url + pw + "\xff\xfe\xfd\n", "relay.conf is not a text file" },
        { url + pw + std::string (RelayConfig::maxFileBytes, '#'), "relay.conf is too large" },
    };

    for (const auto& c : cases)
    {
        const auto config = parseText (c.text);
        EXPECT_FALSE (config.isEnabled()) << c.text;
        // Compares the start of the message only, so the parser may add details after it, such as
        // the permitted range of a port.
        EXPECT_TRUE (config.getError().startsWith (c.error)) << "expected '" << c.error << "', got '" << config.getError() << "'";
        EXPECT_FALSE (config.getError().contains (kSecret)) << config.getError();
        // Fragments are searched for as well as the whole password, since a message that quotes
        // half a line would pass the check above. The next check leaves out the trailing = signs,
        // which splitting the line into key and value would strip.
        EXPECT_FALSE (config.getError().contains ("hunter2")) << config.getError();
        EXPECT_FALSE (config.getError().contains ("c2VjcmV0")) << config.getError();
    }
}

TEST (RelayConfig, NoFileMeansNoRelayAndNoError)
{
    const auto dir = scratchDir();
    // Neither the file nor its vorna directory exists. A missing file leaves the relay disabled
    // without an error, which callers can tell from a broken file by hasError.
    const auto config = RelayConfig::load (dir.getChildFile ("vorna/relay.conf"));
    EXPECT_FALSE (config.isEnabled());
    EXPECT_FALSE (config.hasError());
    EXPECT_TRUE (config.getWarning().isEmpty());
    dir.deleteRecursively();
}

TEST (RelayConfig, WarnsWhenOthersCanReadTheFile)
{
    const auto dir = scratchDir();
    const auto file = dir.getChildFile ("relay.conf");
    ASSERT_TRUE (file.replaceWithText (juce::String ("url = icecast://h:8000/m\npassword = ") + kSecret + "\n"));

    // The modes are octal. Access for the owner alone gives no warning, while a single bit for the
    // group or for others is enough, even the group's write bit in 0620.
    const struct { mode_t mode; bool warns; } cases[] = { { 0600, false }, { 0400, false }, { 0640, true }, { 0604, true }, { 0620, true } };

    for (const auto& c : cases)
    {
        // Sets the mode outright for each row, because the mode the file was created with depends
        // on the process's umask.
        ASSERT_EQ (::chmod (file.getFullPathName().toRawUTF8(), c.mode), 0);
        const auto config = RelayConfig::load (file);
        // The permissions give a warning and not an error: the relay stays enabled in every row.
        EXPECT_TRUE (config.isEnabled()) << std::oct << c.mode;
        EXPECT_EQ (config.getWarning().contains ("readable by others"), c.warns) << std::oct << c.mode;
        EXPECT_FALSE (config.getWarning().contains (kSecret));
    }

    dir.deleteRecursively();
}

TEST (RelayConfig, RefusesHugeFilesAndWhatIsNotAFile)
{
    const auto dir = scratchDir();
    const auto big = dir.getChildFile ("relay.conf");
    juce::String text ("url = icecast://h:8000/m\npassword = x\n");
    // 26 bytes repeated 100000 times make about 2.6 MB. The two lines at the front are a valid
    // config, so a loader that read just the beginning and parsed that would wrongly accept the
    // file.
    text << juce::String::repeatedString ("# padding padding padding\n", 100000);
    ASSERT_TRUE (big.replaceWithText (text));
    EXPECT_TRUE (RelayConfig::load (big).getError().startsWith ("relay.conf is too large"));

    // A directory exists but cannot be read as a config, so it is an error, unlike a path where
    // nothing exists.
    EXPECT_EQ (RelayConfig::load (dir).getError(), "relay.conf is not a regular file");
    dir.deleteRecursively();
}

TEST (RelayConfig, LivesUnderXdgConfigHomeWhenItIsSet)
{
    // The default "\x01" stands for "not set", which keeps an unset variable apart from one set to
    // an empty string. The environment belongs to the whole process, so later tests would see a
    // value left behind here.
    const auto saved = juce::SystemStats::getEnvironmentVariable ("XDG_CONFIG_HOME", "\x01");

    ::setenv ("XDG_CONFIG_HOME", "/tmp/xdg-test", 1);
    EXPECT_EQ (RelayConfig::defaultFile().getFullPathName(), "/tmp/xdg-test/vorna/relay.conf");

    ::setenv ("XDG_CONFIG_HOME", "relative/dir", 1);
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    // A relative path in the variable is ignored, and the result is the same as when the variable
    // is not set.
    EXPECT_EQ (RelayConfig::defaultFile(), home.getChildFile (".config/vorna/relay.conf"));

    ::unsetenv ("XDG_CONFIG_HOME");
    EXPECT_EQ (RelayConfig::defaultFile(), home.getChildFile (".config/vorna/relay.conf"));

    // The variable is unset at this point, so there is nothing to do if it was unset at the start.
    if (saved != "\x01")
        ::setenv ("XDG_CONFIG_HOME", saved.toRawUTF8(), 1);
}

// vorna.conf and the key: what the file accepts and refuses (the relay file's
// rules), how it is written (owner only, whole), the warning for a key others
// can read, the engine's start from it, and the key's own rules: 128 random
// bits, exactly 32 lowercase hex digits, compared without an early exit.

#include "private/PrivateListening.h"
#include "config/KeyValueFile.h"
#include "core/SameBytes.h"
#include "private/AccessKey.h"
#include "private/PrivateSettings.h"
#include "http/server/HttpServer.h"
#include "fanout/Listeners.h"

#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>

namespace
{
const std::string kKey = "0123456789abcdef0123456789abcdef";

PrivateSettings parseText (const std::string& text)
{
    return PrivateSettings::parse (text.data(), text.size());
}

juce::File scratchDir()
{
    auto dir = juce::File::createTempFile ("vorna-conf");
    dir.createDirectory();
    return dir;
}

mode_t modeOf (const juce::File& f)
{
    struct stat st {};
    ::stat (f.getFullPathName().toRawUTF8(), &st);
    return st.st_mode & 07777;
}

/** Points XDG_CONFIG_HOME at a scratch folder for as long as it lives, so that
    nothing here reads or writes the real home. */
struct ScratchConfigHome
{
    juce::File dir = scratchDir();
    juce::String saved = juce::SystemStats::getEnvironmentVariable ("XDG_CONFIG_HOME", "\x01");

    ScratchConfigHome() { ::setenv ("XDG_CONFIG_HOME", dir.getFullPathName().toRawUTF8(), 1); }

    ~ScratchConfigHome()
    {
        if (saved != "\x01")
            ::setenv ("XDG_CONFIG_HOME", saved.toRawUTF8(), 1);
        else
            ::unsetenv ("XDG_CONFIG_HOME");

        dir.deleteRecursively();
    }

    juce::File file() const { return dir.getChildFile ("vorna/vorna.conf"); }
};
} // namespace

TEST (PrivateSettings, AcceptsTheDocumentedForms)
{
    struct Case
    {
        std::string text;
        bool isPrivate;
        bool hasKey;
    };

    const Case cases[] = {
        { "", false, false },
        { "# nothing yet\n", false, false },
        { "private = on\n", true, false },
        { "private=off\nkey = " + kKey + "\n", false, true },
        { "  private = on\r\n\tkey=" + kKey + "\r\n", true, true },
        { "key = " + kKey + "\n# private = off\nprivate = on\n", true, true },
    };

    for (const auto& c : cases)
    {
        const auto s = parseText (c.text);
        ASSERT_FALSE (s.hasError()) << c.text << " -> " << s.getError();
        EXPECT_EQ (s.isPrivate(), c.isPrivate) << c.text;
        EXPECT_EQ (s.getKey().isSet(), c.hasKey) << c.text;

        if (c.hasKey)
            EXPECT_EQ (s.getKey().toHex(), juce::String (kKey));
    }
}

TEST (PrivateSettings, RefusesWhatTheRelayFileRefusesAndNeverQuotesAValue)
{
    const std::string on = "private = on\n";

    const struct { std::string text; const char* error; } cases[] = {
        { on + "privat = on\n", "unknown key on line 2" },
        { on + "Private = on\n", "unknown key on line 2" },
        { on + kKey + " = x\n", "unknown key on line 2" },
        { on + kKey + "\n", "line 2 is not 'key = value'" },
        { on + on, "private is given twice (line 2)" },
        { "private =\n", "private is empty (line 1)" },
        { "key =\n", "key is empty (line 1)" },
        { "private = yes\n", "private must be on or off (line 1)" },
        { "private = ON\n", "private must be on or off (line 1)" },
        { "key = " + kKey.substr (1) + "\n", "key must be 32 lowercase hex digits (line 1)" },
        { "key = " + kKey + "0\n", "key must be 32 lowercase hex digits (line 1)" },
        { "key = 0123456789ABCDEF0123456789ABCDEF\n", "key must be 32 lowercase hex digits (line 1)" },
        { "key = " + kKey + "\nkey = " + kKey + "\n", "key is given twice (line 2)" },
        { on + "key = 01\x01" "23\n", "control character on line 2" },
        { on + std::string ("\0\x01\x02garbage", 10), "vorna.conf is not a text file" },
        { on + "\xff\xfe\xfd\n", "vorna.conf is not a text file" },
        { on + std::string (KeyValueFile::maxFileBytes, '#'), "vorna.conf is too large" },
    };

    for (const auto& c : cases)
    {
        const auto s = parseText (c.text);
        ASSERT_TRUE (s.hasError()) << c.text;
        EXPECT_TRUE (s.getError().startsWith (c.error)) << "expected '" << c.error << "', got '" << s.getError() << "'";
        EXPECT_FALSE (s.getError().contains ("0123456789")) << s.getError();
        EXPECT_FALSE (s.isPrivate()) << "a refused file says nothing";
    }
}

TEST (PrivateSettings, IsWrittenForItsOwnerAloneAndReadBack)
{
    const auto dir = scratchDir();
    const auto file = dir.getChildFile ("new/vorna/vorna.conf");

    PrivateSettings s;
    s.setPrivate (true);
    s.setKey (AccessKey::fromHex (juce::String (kKey)));
    ASSERT_EQ (s.save (file), juce::String());

    EXPECT_EQ (modeOf (file), 0600u);
    EXPECT_EQ (modeOf (file.getParentDirectory()), 0700u) << "a folder made for the key is private too";

    const auto read = PrivateSettings::load (file);
    ASSERT_FALSE (read.hasError()) << read.getError();
    EXPECT_TRUE (read.isPrivate());
    EXPECT_EQ (read.getKey().toHex(), juce::String (kKey));
    EXPECT_TRUE (read.getWarning().isEmpty());

    // Written again over a file others could read: the new file is the owner's.
    ASSERT_EQ (::chmod (file.getFullPathName().toRawUTF8(), 0644), 0);
    s.setPrivate (false);
    ASSERT_EQ (s.save (file), juce::String());
    EXPECT_EQ (modeOf (file), 0600u);
    EXPECT_FALSE (PrivateSettings::load (file).isPrivate());
    EXPECT_EQ (PrivateSettings::load (file).getKey().toHex(), juce::String (kKey)) << "off keeps the key";
    EXPECT_EQ (file.getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*"), 1)
        << "nothing left beside it";
    dir.deleteRecursively();
}

TEST (PrivateSettings, WarnsWhenOthersCanReadTheKey)
{
    const auto dir = scratchDir();
    const auto file = dir.getChildFile ("vorna.conf");
    const struct { const char* text; mode_t mode; bool warns; } cases[] = {
        { "private = on\nkey = 0123456789abcdef0123456789abcdef\n", 0600, false },
        { "private = on\nkey = 0123456789abcdef0123456789abcdef\n", 0400, false },
        { "private = on\nkey = 0123456789abcdef0123456789abcdef\n", 0644, true },
        { "private = off\nkey = 0123456789abcdef0123456789abcdef\n", 0604, true },
        { "private = off\n", 0644, false }, // no key, nothing to protect
    };

    for (const auto& c : cases)
    {
        ASSERT_TRUE (file.replaceWithText (c.text));
        ASSERT_EQ (::chmod (file.getFullPathName().toRawUTF8(), c.mode), 0);
        const auto s = PrivateSettings::load (file);
        EXPECT_FALSE (s.hasError());
        EXPECT_EQ (s.getWarning().contains ("readable by others"), c.warns) << std::oct << c.mode;
        EXPECT_FALSE (s.getWarning().contains ("0123456789"));
    }

    EXPECT_EQ (PrivateSettings::load (dir).getError(), "vorna.conf is not a regular file");
    dir.deleteRecursively();
}

TEST (PrivateSettings, LivesBesideTheRelayFileUnderXdgConfigHome)
{
    ScratchConfigHome home;
    EXPECT_EQ (PrivateSettings::defaultFile(), home.file());
}

TEST (PrivateListening, StartsAsTheFileSaysAndKeepsTheKeyItMakes)
{
    ScratchConfigHome home;
    Listeners listeners;

    {
        HttpServer server (listeners, nullptr);
        PrivateListening privacy (server, PrivateSettings::defaultFile());
        EXPECT_FALSE (privacy.isPrivate()) << "no file: open, as always";
        EXPECT_FALSE (server.isPrivate());
        EXPECT_FALSE (home.file().exists()) << "nothing is written until asked";
    }

    ASSERT_TRUE (home.file().getParentDirectory().createDirectory());
    ASSERT_TRUE (home.file().replaceWithText ("private = on\n"));
    juce::String first;

    {
        HttpServer server (listeners, nullptr);
        PrivateListening privacy (server, PrivateSettings::defaultFile());
        EXPECT_TRUE (server.isPrivate());
        first = privacy.keyForCode();
        EXPECT_EQ (first.length(), 32);
        EXPECT_EQ (PrivateSettings::load (home.file()).getKey().toHex(), first) << "the key is kept for the next start";
        EXPECT_EQ (modeOf (home.file()), 0600u);
        EXPECT_TRUE (privacy.getProblem().isEmpty());
    }

    {
        HttpServer server (listeners, nullptr);
        PrivateListening privacy (server, PrivateSettings::defaultFile());
        EXPECT_EQ (privacy.keyForCode(), first) << "phones that scanned once keep working after a restart";

        privacy.newKey();
        EXPECT_NE (privacy.keyForCode(), first);
        EXPECT_EQ (PrivateSettings::load (home.file()).getKey().toHex(), privacy.keyForCode());

        privacy.setPrivate (false);
        EXPECT_FALSE (server.isPrivate());
        EXPECT_TRUE (privacy.keyForCode().isEmpty());
        EXPECT_FALSE (PrivateSettings::load (home.file()).isPrivate());
    }
}

TEST (PrivateListening, ABrokenFileKeepsTheServicePrivateAndSaysWhy)
{
    ScratchConfigHome home;
    ASSERT_TRUE (home.file().getParentDirectory().createDirectory());
    ASSERT_TRUE (home.file().replaceWithText ("private = on\nkey = secret-but-mistyped\n"));
    const auto before = home.file().loadFileAsString();

    Listeners listeners;
    HttpServer server (listeners, nullptr);
    PrivateListening privacy (server, PrivateSettings::defaultFile());
    EXPECT_TRUE (server.isPrivate()) << "a broken file never opens the stream to everyone";
    EXPECT_EQ (privacy.getProblem(), "key must be 32 lowercase hex digits (line 2)");
    EXPECT_EQ (home.file().loadFileAsString(), before) << "left as it was";
    EXPECT_FALSE (privacy.getProblem().contains ("secret"));
}

//==============================================================================
TEST (AccessKey, IsExactly32LowercaseHexDigits)
{
    EXPECT_EQ (AccessKey::fromHex (juce::String (kKey)).toHex(), juce::String (kKey));

    for (const auto* bad : { "", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
                             "0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef0123456789abcdeg",
                             " 123456789abcdef0123456789abcdef", "%30123456789abcdef0123456789abcd" })
        EXPECT_FALSE (AccessKey::fromHex (juce::String (bad)).isSet()) << bad;

    // A zero byte inside is not the end of the text.
    const std::string withZero = "0123456789abcdef" + std::string (1, '\0') + "123456789abcdef";
    EXPECT_FALSE (AccessKey::fromHex (withZero.data(), withZero.size()).isSet());
}

TEST (AccessKey, RandomKeysDifferAndOnlyTheSameKeyMatches)
{
    std::set<juce::String> seen;

    for (int i = 0; i < 64; ++i)
    {
        const auto k = AccessKey::random();
        ASSERT_TRUE (k.isSet());
        EXPECT_TRUE (seen.insert (k.toHex()).second);
        EXPECT_TRUE (k.matches (AccessKey::fromHex (k.toHex())));
    }

    const auto a = AccessKey::fromHex (juce::String (kKey));
    EXPECT_FALSE (a.matches (AccessKey())) << "an unset key matches nothing";
    EXPECT_FALSE (AccessKey().matches (AccessKey()));

    for (size_t i = 0; i < AccessKey::hexDigits; ++i)
    {
        auto other = kKey;
        other[i] = other[i] == '0' ? '1' : '0';
        EXPECT_FALSE (a.matches (AccessKey::fromHex (other.data(), other.size()))) << i;
    }
}

TEST (AccessKey, TheComparisonReadsEveryByteWhereverTheFirstDifferenceIs)
{
    // Stands in for a key and counts the bytes read of it: an early exit at the
    // first difference would read fewer when it comes early.
    struct Probe
    {
        std::array<uint8_t, AccessKey::bytes> bytes {};
        mutable int reads = 0;
        uint8_t operator[] (size_t i) const { ++reads; return bytes[i]; }
    };

    for (int firstDifference = -1; firstDifference < (int) AccessKey::bytes; ++firstDifference)
    {
        Probe a, b;

        for (size_t i = 0; i < AccessKey::bytes; ++i)
            a.bytes[i] = b.bytes[i] = (uint8_t) (i * 37);

        if (firstDifference >= 0)
            b.bytes[(size_t) firstDifference] ^= 0x80;

        EXPECT_EQ (sameBytes (a, b, AccessKey::bytes), firstDifference < 0);
        EXPECT_EQ (a.reads, (int) AccessKey::bytes) << "first difference at " << firstDifference;
        EXPECT_EQ (b.reads, (int) AccessKey::bytes) << "first difference at " << firstDifference;
    }
}

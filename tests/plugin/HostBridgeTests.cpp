// The headless host's functions, called as the host calls them (by their C
// names), with two engines in one process: they act on the engine made last,
// never on an older one, and once it has gone they answer "no engine" rather
// than read what is left of it. A note's line keeps the name and the text a
// phone sent each in one quoted field, whatever they hold.

#include "AudioStreamer.h"
#include "http/notes/NoteBook.h"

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
int vorna_note_next (unsigned long long after, unsigned long long* number, char* dest, int capacity);
}

namespace
{
/** Points XDG_CONFIG_HOME (or another such variable) at a scratch folder for
    as long as it lives: the private switch writes vorna.conf, and a note the
    notes file, never into the real home. */
struct ScratchConfigHome
{
    const char* const variable;
    juce::File dir = juce::File::createTempFile ("vorna-bridge");
    juce::String saved;

    explicit ScratchConfigHome (const char* name = "XDG_CONFIG_HOME") : variable (name)
    {
        saved = juce::SystemStats::getEnvironmentVariable (variable, "\x01");
        dir.createDirectory();
        ::setenv (variable, dir.getFullPathName().toRawUTF8(), 1);
    }

    ~ScratchConfigHome()
    {
        if (saved != "\x01")
            ::setenv (variable, saved.toRawUTF8(), 1);
        else
            ::unsetenv (variable);

        dir.deleteRecursively();
    }
};

/** The quoted field at p (a JSON string), read past its closing quote; false
    when there is none there. */
bool readField (juce::String::CharPointerType& p, juce::String& value)
{
    juce::var parsed;

    if (*p != '"' || juce::JSON::parseQuotedString (p, parsed).failed())
        return false;

    value = parsed.toString();
    return true;
}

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

// A name and a text are whatever a phone sent (the route takes out control
// characters, but a quote, a backslash or an escape's look-alike stay), and
// whoever reads the host's output splits its line on the quotes: each must
// come out as one field that reads back as it went in, on one line, with no
// byte a terminal would act on.
TEST (HostBridge, ANotesNameAndTextAreEachOneQuotedFieldWhateverThePhoneSent)
{
    ScratchConfigHome data ("XDG_DATA_HOME");
    AudioStreamer engine;
    auto& book = engine.getHttpServer().getNotes();

    const juce::String hostile[] = {
        "Ann \"the ear\" B",
        "\"",
        "\"\"",
        "\\",
        "ends in a backslash \\",
        "back\\\" text=\"forged",
        "\\\"",
        "\\n not a line end",
        "\"quoted already\"",
        "line\nend",
        "cr\rlf\n",
        "tab\there",
        juce::String::fromUTF8 ("\x1b[2J\x1b]0;title\x07"),
        juce::String::fromUTF8 ("del\x7f"),
        juce::String::charToString (0x9b) + "2J",                 // the one-byte CSI of C1
        "sep" + juce::String::charToString (0x2028) + "arator" + juce::String::charToString (0x2029),
        juce::String::fromUTF8 ("caf\xc3\xa9 \xf0\x9f\x8e\xa7 \xe2\x80\x94"),
        "",
    };

    unsigned long long after = 0;

    // A row that fails says so and the next one is still tried.
    auto printsAsItCame = [&] (const juce::String& name)
    {
        Note note;
        note.positionSeconds = 61.25;
        note.playing = true;
        note.name = name;
        note.text = "said: " + name + " (" + name + ")";
        book.add (note);

        char line[2048] = {};
        unsigned long long number = 0;
        ASSERT_GE (vorna_note_next (after, &number, line, (int) sizeof line), 0) << name;
        after = number;

        const auto printed = juce::String::fromUTF8 (line);
        SCOPED_TRACE (printed);

        for (auto c = printed.getCharPointer(); ! c.isEmpty(); ++c)
        {
            const auto code = *c;
            EXPECT_FALSE (code < 0x20 || (code >= 0x7f && code < 0xa0) || code == 0x2028 || code == 0x2029)
                << "character " << (int) code << " printed as it is";
        }

        const juce::String head ("note " + juce::String (number) + " at 1:01.3 position=61.250 playing name=");
        ASSERT_TRUE (printed.startsWith (head));

        auto p = printed.getCharPointer();
        p += head.length();
        juce::String readName, readText;
        ASSERT_TRUE (readField (p, readName)) << "the name is a quoted field";
        EXPECT_EQ (readName, name);

        const juce::String between (" text=");
        ASSERT_TRUE (juce::String (p).startsWith (between)) << "the name's field ends where it should";
        p += between.length();
        ASSERT_TRUE (readField (p, readText)) << "the text is a quoted field";
        EXPECT_EQ (readText, note.text);
        EXPECT_TRUE (p.isEmpty()) << "nothing after the text's field: " << juce::String (p);
    };

    for (const auto& name : hostile)
        printsAsItCame (name);
}

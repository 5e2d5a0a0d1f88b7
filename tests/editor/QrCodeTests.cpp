// The QR code symbol, read back by a real decoder (zbarimg): the modules as the
// window draws them, and the half blocks the headless host prints, each decode
// to exactly the text, for an address, a private address with its key, text
// beyond ASCII, and a text long enough to need a large symbol.

#include "editor/QrCode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace
{
using Dark = std::function<bool (int x, int y)>;

/** The bytes zbarimg reads in a picture of side×side modules (8 pixels each)
    in which dark (x, y) is a dark module; "" when it finds no code. -Sbinary:
    the bytes as they are, without zbar's guess at their character set. */
std::string decode (int side, const Dark& dark)
{
    constexpr int scale = 8;
    const int px = side * scale;
    std::vector<unsigned char> grey ((size_t) px * (size_t) px);

    for (int y = 0; y < px; ++y)
        for (int x = 0; x < px; ++x)
            grey[(size_t) y * (size_t) px + (size_t) x] = dark (x / scale, y / scale) ? 0 : 255;

    const auto file = juce::File::createTempFile (".pgm");
    {
        juce::FileOutputStream out (file);
        EXPECT_TRUE (out.openedOk());
        out << "P5\n" << px << " " << px << "\n255\n";
        out.write (grey.data(), grey.size());
    }

    std::string text;
    const auto command = "zbarimg --quiet --raw -Sbinary '" + file.getFullPathName().toStdString() + "' 2>/dev/null";

    if (auto* pipe = ::popen (command.c_str(), "r"))
    {
        char buffer[4096];

        while (const auto n = std::fread (buffer, 1, sizeof (buffer), pipe))
            text.append (buffer, n);

        const int status = ::pclose (pipe);

        if (! WIFEXITED (status) || WEXITSTATUS (status) != 0)
            text.clear();
    }

    file.deleteFile();

    while (! text.empty() && text.back() == '\n') // what zbarimg ends a code with
        text.pop_back();

    return text;
}

/** The modules as the half blocks show them: a printed character is light
    (the terminal's background is the dark). */
Dark fromHalfBlocks (const juce::StringArray& lines)
{
    return [lines] (int x, int y)
    {
        if (y / 2 >= lines.size() || x >= lines[y / 2].length())
            return false;

        const auto c = lines[y / 2][x];
        const bool topLit = c == 0x2588 || c == 0x2580;
        const bool bottomLit = c == 0x2588 || c == 0x2584;
        return ! (y % 2 == 0 ? topLit : bottomLit);
    };
}

const struct
{
    const char* name;
    juce::String text;
    int size; // -1: whatever libqrencode picks, checked only as a valid version
} kCases[] = {
    { "a LAN address", "http://192.168.178.23:3000/listen", 29 }, // version 3 at level M
    { "a private address", "http://192.168.178.23:3000/listen?key=00112233445566778899aabbccddeeff", -1 },
    { "text beyond ASCII", juce::String::fromUTF8 ("Caf\xc3\xa9 \xe2\x99\xaa M\xc3\xbcnchen"), -1 },
    { "a long text", juce::String::repeatedString ("0123456789abcdef", 20), -1 },
};
} // namespace

TEST (QrCode, TheModulesDecodeToTheText)
{
    for (const auto& c : kCases)
    {
        const auto code = QrCode::encode (c.text);
        ASSERT_FALSE (code.isEmpty()) << c.name;
        const int size = code.getSize();
        EXPECT_EQ ((size - 17) % 4, 0) << c.name << ": a QR symbol is 17 + 4 × version modules wide";
        EXPECT_GE (size, 21) << c.name;

        if (c.size > 0)
            EXPECT_EQ (size, c.size) << c.name;

        const int q = QrCode::standardQuietZone;
        EXPECT_EQ (code.sizeWithQuietZone (q), size + 2 * q);
        EXPECT_EQ (decode (code.sizeWithQuietZone (q), [&] (int x, int y) { return code.isDark (x - q, y - q); }),
                   c.text.toStdString())
            << c.name;
    }

    // Outside the symbol is the quiet zone: light.
    const auto code = QrCode::encode (kCases[0].text);
    EXPECT_TRUE (code.isDark (0, 0)) << "a finder pattern's corner";
    for (const auto& [x, y] : { std::pair { -1, 0 }, { 0, -1 }, { code.getSize(), 0 }, { 0, code.getSize() } })
        EXPECT_FALSE (code.isDark (x, y)) << x << "," << y;
}

TEST (QrCode, TheHalfBlocksDecodeToTheText)
{
    for (const auto& c : kCases)
    {
        const auto code = QrCode::encode (c.text);
        const int q = QrCode::standardQuietZone;
        const int side = code.sizeWithQuietZone (q);
        const auto lines = code.toHalfBlocks (q);

        ASSERT_EQ (lines.size(), (side + 1) / 2) << c.name << ": two rows of modules a line";
        for (const auto& line : lines)
            ASSERT_EQ (line.length(), side) << c.name;

        EXPECT_EQ (decode (side, fromHalfBlocks (lines)), c.text.toStdString()) << c.name;
    }
}

TEST (QrCode, NothingToEncodeGivesAnEmptyCode)
{
    const auto code = QrCode::encode ({});
    EXPECT_TRUE (code.isEmpty());
    EXPECT_EQ (code.getSize(), 0);
    EXPECT_FALSE (code.isDark (0, 0));
    EXPECT_TRUE (code.toHalfBlocks (QrCode::standardQuietZone).isEmpty());

    // Beyond the largest symbol's capacity at level M (2331 bytes).
    EXPECT_TRUE (QrCode::encode (juce::String::repeatedString ("x", 4000)).isEmpty());
}

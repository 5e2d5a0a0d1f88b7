// The font travels inside the plug-in as generated resource data. Its names, sizes
// and lookup rules are what other code (and the licence) rely on.

#include <BinaryData.h>

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{
// The lookup's hash of a name: h * 31 + c over its bytes as signed chars, wrapping.
uint32_t nameHash (const char* s)
{
    uint32_t h = 0;

    for (; *s != 0; ++s)
        h = h * 31u + (uint32_t) (int32_t) (signed char) *s;

    return h;
}

std::string bytesOf (const char* data, int size)
{
    return std::string (data, (size_t) size);
}
} // namespace

TEST (BinaryData, CarriesExactlyTheFontFile)
{
    juce::MemoryBlock file;
    ASSERT_TRUE (juce::File (VORNA_FONT_FILE).loadFileAsData (file));

    EXPECT_EQ (BinaryData::VT323Regular_ttfSize, 149688);
    ASSERT_EQ (file.getSize(), (size_t) 149688);
    EXPECT_EQ (std::memcmp (BinaryData::VT323Regular_ttf, file.getData(), file.getSize()), 0);

    const auto* b = reinterpret_cast<const unsigned char*> (BinaryData::VT323Regular_ttf);
    EXPECT_EQ (b[0], 0x00);
    EXPECT_EQ (b[1], 0x01);
    EXPECT_EQ (b[2], 0x00);
    EXPECT_EQ (b[3], 0x00);
}

TEST (BinaryData, FontNameTableCarriesTheOpenFontLicence)
{
    // The name table stores its strings as UTF-16BE.
    std::string utf16;

    for (char c : std::string ("SIL Open Font License"))
    {
        utf16 += '\0';
        utf16 += c;
    }

    const auto data = bytesOf (BinaryData::VT323Regular_ttf, BinaryData::VT323Regular_ttfSize);
    EXPECT_NE (data.find (utf16), std::string::npos);
    EXPECT_TRUE (juce::File (VORNA_FONT_FILE).getSiblingFile ("VT323-OFL.txt").loadFileAsString()
                     .contains ("SIL OPEN FONT LICENSE Version 1.1"));
}

TEST (BinaryData, ListsOneNamedResource)
{
    EXPECT_EQ (BinaryData::namedResourceListSize, 1);
    EXPECT_STREQ (BinaryData::namedResourceList[0], "VT323Regular_ttf");
    EXPECT_STREQ (BinaryData::originalFilenames[0], "VT323-Regular.ttf");
    EXPECT_EQ (nameHash ("VT323Regular_ttf"), 0x90F152ADu);
}

TEST (BinaryData, GetNamedResourceMatchesByHash)
{
    struct Case
    {
        const char* name;
        bool found;
    };

    const Case cases[] = {
        { "VT323Regular_ttf", true },
        { "vt323regular_ttf", false },
        { "VT323Regular_ttf ", false },
        { "VT323-Regular.ttf", false },
        { "", false },
        { nullptr, false },
        // Different names with the same hash: +1 on one byte, -31 on the next.
        { "VT323Regular_tuG", true },
        // ... and one whose last byte only matches when bytes count as signed.
        { "VT323Regular_tx\xEA", true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name == nullptr ? "(null)" : c.name);

        if (c.name != nullptr && c.found)
            ASSERT_EQ (nameHash (c.name), 0x90F152ADu);

        int size = -1;
        const char* data = BinaryData::getNamedResource (c.name, size);

        if (c.found)
        {
            EXPECT_EQ (data, BinaryData::VT323Regular_ttf);
            EXPECT_EQ (size, 149688);
        }
        else
        {
            EXPECT_EQ (data, nullptr);
            EXPECT_EQ (size, 0);
        }
    }
}

TEST (BinaryData, OriginalFilenameNeedsTheExactName)
{
    EXPECT_STREQ (BinaryData::getNamedResourceOriginalFilename ("VT323Regular_ttf"), "VT323-Regular.ttf");

    // A hash twin finds the data but not the file name.
    EXPECT_EQ (BinaryData::getNamedResourceOriginalFilename ("VT323Regular_tuG"), nullptr);
    EXPECT_EQ (BinaryData::getNamedResourceOriginalFilename ("vt323regular_ttf"), nullptr);
    EXPECT_EQ (BinaryData::getNamedResourceOriginalFilename (""), nullptr);
}

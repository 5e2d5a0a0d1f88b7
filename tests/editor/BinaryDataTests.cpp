// The pixel font travels inside the plug-in: the window draws with it and the
// phone's page fetches it from /vt323.ttf. Both must be the font file in the
// repository, whose licence allows embedding it.

#include "../support/PixelSupport.h"
#include "editor/RetroText.h"
#include "http/routes/ListenRoutes.h"

#include <gtest/gtest.h>

#include <string>

using namespace pixel_support;

namespace
{
std::string fontFile()
{
    juce::MemoryBlock file;
    EXPECT_TRUE (juce::File (VORNA_FONT_FILE).loadFileAsData (file)) << VORNA_FONT_FILE;
    return file.getSize() == 0 ? std::string() : std::string ((const char*) file.getData(), file.getSize());
}

/** The body of a whole reply, after the blank line that ends its header. */
std::string bodyOf (const juce::MemoryBlock& reply, std::string* head = nullptr)
{
    const std::string all ((const char*) reply.getData(), reply.getSize());
    const auto end = all.find ("\r\n\r\n");

    if (end == std::string::npos)
        return {};

    if (head != nullptr)
        *head = all.substr (0, end + 2);

    return all.substr (end + 4);
}

juce::String outlineOf (juce::Typeface& tf, juce::juce_wchar c)
{
    juce::Array<int> glyphs;
    juce::Array<float> offsets;
    tf.getGlyphPositions (juce::String::charToString (c), glyphs, offsets);

    juce::Path outline;

    if (glyphs.size() != 1 || ! tf.getOutlineForGlyph (glyphs[0], outline))
        return {};

    return outline.toString();
}
} // namespace

TEST (EmbeddedFont, ThePageIsServedTheFontFile)
{
    const auto file = fontFile();
    ASSERT_GT (file.size(), 100000u);

    std::string head;
    const auto body = bodyOf (ListenRoutes::replyFor ("/vt323.ttf"), &head);
    EXPECT_TRUE (body == file) << "served " << body.size() << " bytes, the file has " << file.size();
    EXPECT_NE (head.find ("Content-Length: " + std::to_string (file.size()) + "\r\n"), std::string::npos) << head;
}

TEST (EmbeddedFont, TheWindowDrawsWithTheFontFile)
{
    Gui gui;
    const auto file = fontFile();
    auto fromFile = juce::Typeface::createSystemTypefaceFor (file.data(), file.size());
    auto drawn = RetroText::vgaTypeface();
    ASSERT_NE (fromFile, nullptr);
    ASSERT_NE (drawn, nullptr);

    EXPECT_EQ (drawn->getName(), fromFile->getName());
    EXPECT_EQ (drawn->getStyle(), fromFile->getStyle());

    // Same glyphs, down to their outlines, for everything the screens write.
    const juce::String used ("VORNA.EXEv1.0C:\\>STATUSLISTENPHONEWI-FI'0123456789,&()/:");

    for (auto p = used.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto expected = outlineOf (*fromFile, *p);
        ASSERT_TRUE (expected.isNotEmpty()) << "the file has no glyph for '" << juce::String::charToString (*p) << "'";
        EXPECT_EQ (outlineOf (*drawn, *p), expected) << juce::String::charToString (*p);
    }
}

TEST (EmbeddedFont, CarriesTheOpenFontLicence)
{
    // The font's name table stores its strings as UTF-16BE.
    std::string utf16;

    for (char c : std::string ("SIL Open Font License"))
    {
        utf16 += '\0';
        utf16 += c;
    }

    EXPECT_NE (bodyOf (ListenRoutes::replyFor ("/vt323.ttf")).find (utf16), std::string::npos);
    EXPECT_TRUE (juce::File (VORNA_FONT_FILE).getSiblingFile ("VT323-OFL.txt").loadFileAsString()
                     .contains ("SIL OPEN FONT LICENSE Version 1.1"));
}

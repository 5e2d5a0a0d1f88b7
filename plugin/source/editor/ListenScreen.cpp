#include "ListenScreen.h"
#include "RetroText.h"
#include "net/LanAddress.h"

namespace
{
constexpr int kSideMargin = 18;    // as on the status screen
constexpr int kCodeGap = 12;       // between the code and the text column
constexpr int kBodyPadding = 6;    // at least this much above and below the code
constexpr int kTextTop = 10;       // the prompt level with the status screen's
constexpr int kNoNetworkSide = 132;

// A line too wide for the column is split before its path, so that a long
// address stays whole on its row and the URL still reads as one.
juce::StringArray rowsFor (const juce::String& text, const juce::Font& font, int width)
{
    if (font.getStringWidthFloat (text) <= (float) width)
        return { text };

    const int slash = text.indexOf (text.indexOf ("://") + 3, "/");
    return slash > 0 ? juce::StringArray { text.substring (0, slash), text.substring (slash) } : juce::StringArray { text };
}
} // namespace

void ListenScreen::setAddresses (const juce::StringArray& addresses, int port)
{
    juce::StringArray found;

    for (const auto& a : addresses)
        if (a.isNotEmpty())
            found.add (LanAddress::listenUrl (a, port));

    if (found == urls)
        return;

    // A network joined or left elsewhere must not turn the code away from the
    // one a phone is being pointed at.
    urls = found;
    show (juce::jmax (0, urls.indexOf (url)));
}

void ListenScreen::setAddress (const juce::String& address, int port)
{
    setAddresses (address.isEmpty() ? juce::StringArray() : juce::StringArray (address), port);
}

void ListenScreen::showNext()
{
    if (! urls.isEmpty())
        show ((shown + 1) % urls.size());
}

void ListenScreen::showFirst()
{
    show (0);
}

void ListenScreen::show (int index)
{
    shown = index;
    const auto newUrl = urls[index];

    if (newUrl == url)
        return;

    url = newUrl;
    makeCode();
}

juce::String ListenScreen::codeTextFor (const juce::String& pageUrl, const juce::String& keyHex)
{
    return keyHex.isEmpty() ? pageUrl : pageUrl + "#key=" + keyHex;
}

void ListenScreen::makeCode()
{
    const auto text = url.isEmpty() ? juce::String() : codeTextFor (url, privateMode ? key : juce::String());

    if (text == codeText && (text.isEmpty() || ! code.isEmpty()))
        return;

    codeText = text;
    code = codeText.isEmpty() ? QrCode() : QrCode::encode (codeText);
}

void ListenScreen::setPrivate (bool on, const juce::String& keyHex, int listeners, const juce::String& warning)
{
    privateMode = on;
    key = on ? keyHex : juce::String();
    listenerCount = listeners;
    privateWarning = warning.toUpperCase();
    makeCode();
}

juce::Rectangle<int> ListenScreen::privateSwitchArea (juce::Rectangle<int> footer)
{
    // Between the footer's two words, sized for the longer text, so that the
    // target does not move when it is clicked.
    const int width = juce::roundToInt (RetroText::vgaFont (footerFontHeight).getStringWidthFloat ("PRIVATE: OFF")) + 8;
    return footer.withSizeKeepingCentre (width, footer.getHeight());
}

juce::Rectangle<int> ListenScreen::newKeyArea (juce::Rectangle<int> footer) const
{
    if (! privateMode)
        return {};

    const int width = juce::roundToInt (RetroText::vgaFont (footerFontHeight).getStringWidthFloat (newKeyText)) + 8;
    return footer.removeFromRight (width);
}

void ListenScreen::setServiceProblem (const juce::String& reason)
{
    serviceProblem = reason;
}

void ListenScreen::setRelay (const RelayStatus& status)
{
    relayLine = status.line;
    relayColour = colourFor (status.standing);
    relayWarning = status.warning.toUpperCase();
    whipLine = status.whipLine;
    whipColour = colourFor (status.whipStanding);
}

juce::Colour ListenScreen::colourFor (RelayStatus::Standing s) noexcept
{
    switch (s)
    {
        case RelayStatus::Standing::onAir:    return RetroText::kGreen;
        case RelayStatus::Standing::working:  return RetroText::kYellow;
        case RelayStatus::Standing::failed:   return RetroText::kRed;
        case RelayStatus::Standing::off:      break;
    }

    return RetroText::kDim;
}

juce::StringArray ListenScreen::wrap (const juce::String& text, const juce::Font& font, int width, int maxRows)
{
    const auto fits = [&] (const juce::String& row) { return font.getStringWidthFloat (row) <= (float) width; };
    juce::StringArray rows;
    auto rest = text.trim();

    while (rest.isNotEmpty() && rows.size() < maxRows)
    {
        // The longest head of rest that fits, ending at a space when one does.
        int cut = rest.length();

        while (cut > 1 && ! fits (rest.substring (0, cut)))
            --cut;

        if (cut < rest.length())
        {
            const int space = rest.substring (0, cut + 1).lastIndexOfChar (' ');

            if (space > 0)
                cut = space;
        }

        rows.add (rest.substring (0, cut).trimEnd());
        rest = rest.substring (cut).trimStart();
    }

    if (rest.isNotEmpty() && ! rows.isEmpty())
    {
        auto& last = rows.getReference (rows.size() - 1);

        while (last.isNotEmpty() && ! fits (last + "..."))
            last = last.dropLastCharacters (1);

        last = last.trimEnd() + "...";
    }

    return rows;
}

int ListenScreen::moduleSizeFor (int modules, int room) noexcept
{
    return modules > 0 ? juce::jmax (1, room / modules) : 0;
}

juce::Rectangle<int> ListenScreen::codeBounds (juce::Rectangle<int> body) const
{
    if (code.isEmpty() || serviceProblem.isNotEmpty())
        return {};

    const int modules = code.sizeWithQuietZone (QrCode::standardQuietZone);
    const int side = modules * moduleSizeFor (modules, body.getHeight() - 2 * kBodyPadding);
    return { body.getX() + kSideMargin, body.getCentreY() - side / 2, side, side };
}

juce::Rectangle<int> ListenScreen::textColumn (juce::Rectangle<int> body) const
{
    const auto codeArea = code.isEmpty() || serviceProblem.isNotEmpty() ? juce::Rectangle<int> (body.getX() + kSideMargin, body.getY(), kNoNetworkSide, 0)
                                         : codeBounds (body);
    const int left = codeArea.getRight() + kCodeGap;
    return { left, body.getY() + kTextTop, juce::jmax (0, body.getRight() - kSideMargin - left),
             juce::jmax (0, body.getHeight() - kTextTop) };
}

std::vector<ListenScreen::Line> ListenScreen::lines() const
{
    std::vector<Line> out;
    out.push_back ({ "C:\\VORNA> LISTEN", RetroText::kDim, 16.0f, 0 });
    out.push_back ({ "LISTEN ON", RetroText::kGreen, 24.0f, 4 });
    out.push_back ({ urls.size() > 1 ? "YOUR PHONE (" + juce::String (shown + 1) + "/" + juce::String (urls.size()) + ")"
                                     : juce::String ("YOUR PHONE"),
                     RetroText::kGreen, 24.0f, 0 });

    if (serviceProblem.isNotEmpty())
    {
        out.push_back ({ "NOT READY", RetroText::kRed, 16.0f, 6 });
        out.push_back ({ serviceProblem.toUpperCase(), RetroText::kDim, 14.0f, 0, true });
    }
    else if (url.isEmpty())
    {
        out.push_back ({ "NO NETWORK", RetroText::kRed, 16.0f, 6 });
        out.push_back ({ "JOIN THE PHONE'S WI-FI", RetroText::kDim, 16.0f, 0 });
    }
    else
    {
        out.push_back ({ "SCAN THE CODE OR OPEN", RetroText::kDim, 16.0f, 6 });
        out.push_back ({ url, RetroText::kText, 16.0f, 0 });
    }

    if (privateMode)
        out.push_back ({ "PRIVATE, " + juce::String (listenerCount) + " LISTENING",
                         RetroText::kYellow, 16.0f, 2 });

    if (privateWarning.isNotEmpty())
        out.push_back ({ "WARNING: " + privateWarning, RetroText::kYellow, 14.0f, 0, true });

    if (relayLine.isNotEmpty())
        out.push_back ({ relayLine, relayColour, 14.0f, 6, true });

    if (whipLine.isNotEmpty())
        out.push_back ({ whipLine, whipColour, 14.0f, 0, true });

    if (relayWarning.isNotEmpty())
        out.push_back ({ "WARNING: " + relayWarning, RetroText::kYellow, 14.0f, 0, true });

    return out;
}

std::vector<ListenScreen::PlacedRow> ListenScreen::placeRows (const std::vector<Line>& text, juce::Rectangle<int> body) const
{
    std::vector<PlacedRow> placed;
    auto column = textColumn (body);

    for (size_t n = 0; n < text.size(); ++n)
    {
        const auto& line = text[n];
        const auto font = RetroText::vgaFont (line.height);
        const int rowHeight = juce::roundToInt (line.height) + 2;
        column.removeFromTop (line.gapAbove);

        const auto rows = line.wraps ? wrap (line.text, font, column.getWidth(), column.getHeight() / rowHeight)
                                     : rowsFor (line.text, font, column.getWidth());

        for (const auto& part : rows)
            placed.push_back ({ part, n, column.removeFromTop (rowHeight) });
    }

    return placed;
}

juce::RectangleList<int> ListenScreen::cycleArea (juce::Rectangle<int> body) const
{
    if (urls.size() < 2)
        return {};

    juce::RectangleList<int> area (codeBounds (body));
    const auto text = lines();

    for (const auto& row : placeRows (text, body))
        if (text[row.line].text == url)
            area.add (row.area);

    return area;
}

void ListenScreen::paint (juce::Graphics& g, juce::Rectangle<int> body) const
{
    const auto text = lines();

    for (const auto& row : placeRows (text, body))
    {
        const auto& line = text[row.line];
        RetroText::drawGlowText (g, row.text, RetroText::vgaFont (line.height), line.colour, row.area,
                                 juce::Justification::centredLeft, 5, 0.5f);
    }

    if (code.isEmpty() || serviceProblem.isNotEmpty())
    {
        // Where the code would be: a dark square with the reason, in the status screen's red.
        const juce::Rectangle<int> box (body.getX() + kSideMargin, body.getCentreY() - kNoNetworkSide / 2,
                                        kNoNetworkSide, kNoNetworkSide);
        g.setColour (RetroText::kRule);
        g.drawRect (box, 2);
        RetroText::drawGlowText (g, serviceProblem.isNotEmpty() ? "NOT READY" : "NO NETWORK", RetroText::vgaFont (22.0f), RetroText::kRed, box, juce::Justification::centred, 8, 0.6f);
        return;
    }

    const auto area = codeBounds (body);
    const int modules = code.sizeWithQuietZone (QrCode::standardQuietZone);
    const int m = area.getWidth() / modules;

    // A faint halo like the header bar's, then the code on whole pixels: a
    // camera needs hard module edges, so nothing is blurred or scaled.
    juce::DropShadow (kPaper.withAlpha ((juce::uint8) 0x40), 8, {}).drawForRectangle (g, area);
    g.setColour (kPaper);
    g.fillRect (area);
    g.setColour (RetroText::kBg);

    for (int y = 0; y < code.getSize(); ++y)
        for (int x = 0; x < code.getSize(); ++x)
            if (code.isDark (x, y))
                g.fillRect (area.getX() + (x + QrCode::standardQuietZone) * m,
                            area.getY() + (y + QrCode::standardQuietZone) * m, m, m);
}

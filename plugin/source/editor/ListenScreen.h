#pragma once

#include "QrCode.h"
#include "RelayStatus.h"

#include <juce_graphics/juce_graphics.h>

#include <vector>

/** The window's "listen on your phone" screen: a QR code of the player page's
    address for a phone's camera, and beside it the address as text and where
    the Icecast relay stands.

    It holds only what the editor's timer gave it on the message thread, and
    makes the code again only when the address shown changes. A computer on
    several networks has an address on each; the screen shows one at a time
    and a click on the code or the URL turns to the next. The editor draws the
    header, the footer and the scan lines around it, as on the status screen. */
class ListenScreen
{
public:
    /** One line of the text column beside the code. */
    struct Line
    {
        juce::String text;
        juce::Colour colour;
        float height = 16.0f;
        int gapAbove = 0;
        bool wraps = false; // at spaces, over as many rows as are left
    };

    /** The addresses found on this tick, best first; none when there is no
        network. The one shown stays shown while it is still among them. */
    void setAddresses (const juce::StringArray& addresses, int port);

    /** A single address, or none when it is empty. */
    void setAddress (const juce::String& address, int port);

    /** Turns to the next address, after the last to the first again. */
    void showNext();

    /** Turns back to the best address. */
    void showFirst();

    int getAddressCount() const noexcept { return urls.size(); }

    /** Which of them is shown, from 0. */
    int getShownIndex() const noexcept { return shown; }

    /** Where a click turns to the next address: the code and the URL's rows.
        Empty with fewer than two addresses. */
    juce::RectangleList<int> cycleArea (juce::Rectangle<int> body) const;

    /** Private mode as it stands: the key the code carries (the text shows
        only the address), how many are listening, and what is wrong with the
        settings file (empty for nothing). Off, the screen is as without it. */
    void setPrivate (bool on, const juce::String& keyHex, int listeners, const juce::String& warning);
    bool isPrivate() const noexcept { return privateMode; }

    /** The address the code carries: the page's URL, with the key in its
        fragment in private mode (a fragment never reaches a server or a log). */
    static juce::String codeTextFor (const juce::String& url, const juce::String& keyHex);

    /** The footer's click targets on this screen: the private switch, and a
        new key (empty unless private). footer: the footer's text area. */
    static juce::Rectangle<int> privateSwitchArea (juce::Rectangle<int> footer);
    juce::Rectangle<int> newKeyArea (juce::Rectangle<int> footer) const;
    juce::String privateSwitchText() const { return privateMode ? "PRIVATE: ON" : "PRIVATE: OFF"; }
    static constexpr const char* newKeyText = "NEW KEY";
    static constexpr float footerFontHeight = 15.0f;

    /** Why port 3000 is not served (empty while it is, or while it is only
        starting). While there is one the screen shows it in place of the code
        and the address, which could not be reached. */
    void setServiceProblem (const juce::String& reason);
    const juce::String& getServiceProblem() const noexcept { return serviceProblem; }

    /** The relay's line as it describes itself, its warning (empty for none),
        and the WHIP client's line under it (none while WHIP is off). */
    void setRelay (const RelayStatus&);

    /** The colour of the relay's line for how it stands. */
    static juce::Colour colourFor (RelayStatus::Standing) noexcept;

    /** Breaks text at spaces into rows no wider than width in the font; a word
        wider than a row is cut. At most maxRows: a longer text ends its last row
        with "...". */
    static juce::StringArray wrap (const juce::String& text, const juce::Font& font, int width, int maxRows);

    /** The page's URL, empty when there is no network. */
    const juce::String& getUrl() const noexcept { return url; }
    const QrCode& getCode() const noexcept { return code; }
    const juce::String& getCodeText() const noexcept { return codeText; }

    /** The text column, top to bottom. Below the URL there is room for one
        more 16 px line, even when the longest URL takes two rows. */
    std::vector<Line> lines() const;

    /** Where the code, quiet zone included, goes in the body; empty with no code. */
    juce::Rectangle<int> codeBounds (juce::Rectangle<int> body) const;

    /** Pixels per module: the largest whole number that fits modules into room. */
    static int moduleSizeFor (int modules, int room) noexcept;

    /** Paints the body: the area between the header bar and the footer. */
    void paint (juce::Graphics& g, juce::Rectangle<int> body) const;

    /** The code's light colour; the dark modules are the screen's background. */
    static inline const juce::Colour kPaper { 0xFFB8B8B8 };

private:
    /** One row of text as painted: a line, or one of the rows it breaks into. */
    struct PlacedRow
    {
        juce::String text;
        size_t line = 0; // its index in lines()
        juce::Rectangle<int> area;
    };

    juce::Rectangle<int> textColumn (juce::Rectangle<int> body) const;
    std::vector<PlacedRow> placeRows (const std::vector<Line>&, juce::Rectangle<int> body) const;
    void show (int index);

    juce::StringArray urls;
    int shown = 0;
    void makeCode();

    juce::String url;
    juce::String codeText;
    QrCode code;
    bool privateMode = false;
    juce::String key;
    int listenerCount = 0;
    juce::String privateWarning;
    juce::String relayLine;
    juce::Colour relayColour;
    juce::String relayWarning;
    juce::String whipLine;
    juce::Colour whipColour;
    juce::String serviceProblem;
};

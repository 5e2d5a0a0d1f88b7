// The window's listen screen, rendered off screen: a real decoder (zbarimg)
// reads its QR code back, the code sits on whole pixels inside its quiet zone,
// a click turns the window back to a status screen that is pixel for pixel
// the one it was, and on a computer with several addresses a click on the code
// or the URL turns to the next one.

#include "../support/PixelSupport.h"
#include "../TestSeams.h"
#include "PluginEditor.h"
#include "PluginProcessor.h"
#include "net/LanAddress.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace pixel_support;
using Ed = VelmarStreamEditor;

namespace
{
constexpr int kW = 380, kH = 220;
const juce::Rectangle<int> kBody (0, 26, kW, kH - 52);

/** What zbarimg reads in a picture: the decoded texts, one per line, and
    whether it found any code at all. */
struct Decoded
{
    juce::String text;
    bool found = false;
};

Decoded decode (const juce::Image& image)
{
    const auto file = juce::File::createTempFile (".png");
    {
        juce::FileOutputStream out (file);
        EXPECT_TRUE (out.openedOk());
        juce::PNGImageFormat().writeImageToStream (image, out);
    }

    Decoded d;
    const auto command = "zbarimg --quiet --raw '" + file.getFullPathName().toStdString() + "' 2>/dev/null";

    if (auto* pipe = ::popen (command.c_str(), "r"))
    {
        char buffer[4096];
        std::string out;

        while (const auto n = std::fread (buffer, 1, sizeof (buffer), pipe))
            out.append (buffer, n);

        const int status = ::pclose (pipe);
        d.found = WIFEXITED (status) && WEXITSTATUS (status) == 0;
        d.text = juce::String::fromUTF8 (out.data(), (int) out.size()).trimEnd();
    }

    file.deleteFile();
    return d;
}

juce::Image render (const ListenScreen& screen)
{
    auto image = blank (kW, kH);
    juce::Graphics g (image);
    g.fillAll (RetroText::kBg);
    screen.paint (g, kBody);
    return image;
}

juce::MouseEvent clickOn (juce::Component& c, juce::Point<float> at = { 100.0f, 100.0f })
{
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), at, {}, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                             &c, &c, now, at, now, 1, false);
}

bool samePixels (const juce::Image& a, const juce::Image& b)
{
    if (a.getBounds() != b.getBounds())
        return false;

    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                return false;

    return true;
}
} // namespace

TEST (ListenScreen, AScannerReadsExactlyTheUrl)
{
    Gui gui;

    // From the shortest address to the longest, whose URL needs a bigger code
    // and a wrapped line of text.
    for (const auto* address : { "10.0.0.2", "10.77.0.1", "192.168.1.23", "192.168.100.200", "172.31.255.254" })
    {
        ListenScreen screen;
        screen.setAddress (address, 3000);
        const auto url = juce::String ("http://") + address + ":3000/listen";
        ASSERT_EQ (screen.getUrl(), url);

        const auto decoded = decode (render (screen));
        EXPECT_TRUE (decoded.found) << address;
        EXPECT_EQ (decoded.text, url) << address;
    }
}

TEST (ListenScreen, TheCodeIsOnWholePixelsInsideAFourModuleQuietZone)
{
    Gui gui;

    for (const auto* address : { "10.77.0.1", "192.168.100.200" })
    {
        ListenScreen screen;
        screen.setAddress (address, 3000);
        const auto image = render (screen);
        const auto& code = screen.getCode();
        const auto area = screen.codeBounds (kBody);
        const int modules = code.getSize() + 8;

        ASSERT_FALSE (code.isEmpty());
        ASSERT_EQ (area.getWidth(), area.getHeight());
        ASSERT_EQ (area.getWidth() % modules, 0) << "a whole number of pixels per module";
        const int m = area.getWidth() / modules;
        EXPECT_GE (m, 3) << "modules big enough for a phone camera";
        EXPECT_TRUE (kBody.contains (area));

        // Every module is one solid colour: dark on light, the quiet zone light.
        for (int my = 0; my < modules; ++my)
        {
            for (int mx = 0; mx < modules; ++mx)
            {
                const bool dark = code.isDark (mx - 4, my - 4);
                const auto expected = dark ? RetroText::kBg : ListenScreen::kPaper;

                for (int y = 0; y < m; ++y)
                    for (int x = 0; x < m; ++x)
                        ASSERT_EQ (image.getPixelAt (area.getX() + mx * m + x, area.getY() + my * m + y), expected)
                            << address << " module " << mx << "," << my;
            }
        }
    }
}

TEST (ListenScreen, WithoutANetworkItSaysSoInsteadOfACode)
{
    Gui gui;
    ListenScreen screen;
    screen.setAddress ("192.168.1.23", 3000);
    screen.setAddress ({}, 3000); // the network went away while the screen was up

    EXPECT_TRUE (screen.getUrl().isEmpty());
    EXPECT_TRUE (screen.getCode().isEmpty());
    EXPECT_TRUE (screen.codeBounds (kBody).isEmpty());

    const auto image = render (screen);
    EXPECT_FALSE (decode (image).found);

    // "NO NETWORK" in red where the code would be, and again in the text column.
    EXPECT_GT (pixelsOf (image, RetroText::kRed, { 0, kBody.getY(), 170, kBody.getHeight() }).size(), 60u);
    EXPECT_GT (pixelsOf (image, RetroText::kRed, { 170, kBody.getY(), kW - 170, kBody.getHeight() }).size(), 30u);
    EXPECT_TRUE (pixelsOf (image, ListenScreen::kPaper, image.getBounds()).empty());
}

TEST (ListenScreen, TheTextColumnLeavesRoomForOneMoreLine)
{
    Gui gui;

    // The longest address wraps its URL onto two rows; below the URL's last
    // row there is still room for another 16 px line before the footer.
    ListenScreen screen;
    screen.setAddress ("192.168.100.200", 3000);
    const auto image = render (screen);
    const int left = screen.codeBounds (kBody).getRight() + 1;
    const auto urlInk = pixelsOf (image, RetroText::kText, { left, kBody.getY(), kW - left, kBody.getHeight() });
    ASSERT_GT (urlInk.size(), 50u);
    int lowest = 0;

    for (const auto& p : urlInk)
        lowest = juce::jmax (lowest, p.second);

    EXPECT_GE (kBody.getBottom() - lowest, 20);
}

/** The rows of the text column where any of colour's pixels are: the top and
    bottom rows and the rightmost column of its ink right of the code. */
juce::Rectangle<int> inkOf (const juce::Image& image, juce::Colour colour, const ListenScreen& screen, juce::Rectangle<int> body)
{
    const int left = screen.codeBounds (body).getRight() + 1;
    juce::Rectangle<int> ink;

    for (const auto& p : pixelsOf (image, colour, { left, body.getY(), kW - left, body.getHeight() }))
        ink = ink.isEmpty() ? juce::Rectangle<int> (p.first, p.second, 1, 1)
                            : ink.getUnion ({ p.first, p.second, 1, 1 });

    return ink;
}

TEST (ListenScreen, SeveralAddressesAreShownOneAtATimeWithACounterInTheHeading)
{
    Gui gui;

    // The longest addresses make the biggest code and the narrowest column.
    const juce::StringArray addresses { "192.168.100.200", "172.31.255.254", "10.0.0.2" };
    ListenScreen screen;
    screen.setAddresses (addresses, 3000);
    ASSERT_EQ (screen.getAddressCount(), 3);

    for (int turn = 0; turn < 4; ++turn)
    {
        const int n = turn % 3;
        const auto url = LanAddress::listenUrl (addresses[n], 3000);
        const auto image = render (screen);
        const auto decoded = decode (image);
        EXPECT_EQ (screen.getShownIndex(), n);
        EXPECT_EQ (screen.getUrl(), url);
        EXPECT_TRUE (decoded.found) << url;
        EXPECT_EQ (decoded.text, url) << "the code follows the address shown";
        EXPECT_EQ (screen.lines()[2].text, "YOUR PHONE (" + juce::String (n + 1) + "/3)");

        // The counter fits the column: the heading's ink stops short of the
        // screen's right margin and stays on its two rows above the prompt.
        const auto heading = inkOf (image, RetroText::kGreen, screen, kBody);
        EXPECT_LE (heading.getRight(), kW - 18) << "the counter runs off the screen";
        EXPECT_LT (heading.getBottom(), kBody.getY() + 10 + 18 + 4 + 2 * 26);
        screen.showNext();
    }

    // Back to the first; a single address has no counter.
    screen.showFirst();
    EXPECT_EQ (screen.getUrl(), LanAddress::listenUrl (addresses[0], 3000));
    screen.setAddresses ({ "10.0.0.2" }, 3000);
    EXPECT_EQ (screen.lines()[2].text, "YOUR PHONE");
    EXPECT_TRUE (screen.cycleArea (kBody).isEmpty()) << "nothing to turn to";
}

TEST (ListenScreen, ANewListingKeepsTheAddressShownWhileItIsStillThere)
{
    ListenScreen screen;
    screen.setAddresses ({ "10.0.0.5", "192.168.1.23" }, 3000);
    screen.showNext();
    ASSERT_EQ (screen.getUrl(), "http://192.168.1.23:3000/listen");

    const struct { const char* name; juce::StringArray addresses; int index; const char* url; } steps[] = {
        { "a network joined before it",     { "10.0.0.5", "10.1.0.9", "192.168.1.23" }, 2, "http://192.168.1.23:3000/listen" },
        { "the same listing again",         { "10.0.0.5", "10.1.0.9", "192.168.1.23" }, 2, "http://192.168.1.23:3000/listen" },
        { "the shown one left",             { "10.0.0.5", "10.1.0.9" }, 0, "http://10.0.0.5:3000/listen" },
        { "every network left",             {}, 0, "" },
        { "one came back",                  { "10.1.0.9" }, 0, "http://10.1.0.9:3000/listen" },
    };

    for (const auto& step : steps)
    {
        screen.setAddresses (step.addresses, 3000);
        EXPECT_EQ (screen.getShownIndex(), step.index) << step.name;
        EXPECT_EQ (screen.getUrl(), step.url) << step.name;
        EXPECT_EQ (screen.getCode().isEmpty(), juce::String (step.url).isEmpty()) << step.name;
    }
}

TEST (ListenScreen, OneAddressPaintsAsItAlwaysHas)
{
    Gui gui;

    // With one address the heading is the plain one: the same picture as the
    // screen given that address alone, and no ink where a counter would be.
    for (const auto* address : { "10.77.0.1", "192.168.100.200" })
    {
        ListenScreen one, listed;
        one.setAddress (address, 3000);
        listed.setAddresses ({ address }, 3000);
        EXPECT_TRUE (samePixels (render (one), render (listed))) << address;

        ListenScreen two;
        two.setAddresses ({ address, "10.9.9.9" }, 3000);
        EXPECT_GT (inkOf (render (two), RetroText::kGreen, two, kBody).getRight(),
                   inkOf (render (one), RetroText::kGreen, one, kBody).getRight() + 30) << "the counter";
    }
}

//==============================================================================
struct ListenWindow : ::testing::Test
{
    Gui gui;
    VelmarStreamProcessor processor;
    std::unique_ptr<Ed> editor;

    void SetUp() override { editor = std::make_unique<Ed> (processor); }
    void TearDown() override { editor.reset(); }

    juce::Image picture() { return editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f); }
};

TEST_F (ListenWindow, AClickShowsTheCodeOfThisComputersAddressAndAnotherClickTheStatusAgain)
{
    editor->timerCallback();
    const auto statusBefore = picture();
    EXPECT_FALSE (editor->isShowingListenScreen()) << "the status screen is the default";

    editor->mouseUp (clickOn (*editor));
    ASSERT_TRUE (editor->isShowingListenScreen());
    EXPECT_EQ (editor->getWidth(), kW);
    EXPECT_EQ (editor->getHeight(), kH);

    const auto address = LanAddress::find();
    const auto shot = picture();
    const auto decoded = decode (shot);

    if (address.isNotEmpty())
    {
        EXPECT_TRUE (decoded.found);
        EXPECT_EQ (decoded.text, LanAddress::listenUrl (address, 3000));
        EXPECT_EQ (editor->getListenScreen().getUrl(), decoded.text);
    }
    else
    {
        EXPECT_FALSE (decoded.found);
        EXPECT_GT (pixelsOf (shot, RetroText::kRed, shot.getBounds()).size(), 60u) << "NO NETWORK";
    }

    // The window's frame stays: the header bar and its titles, the scan lines
    // beside the code.
    EXPECT_EQ (shot.getPixelAt (190, 0), RetroText::kText);
    EXPECT_EQ (shot.getPixelAt (379, 25), RetroText::kText);
    EXPECT_NE (shot.getPixelAt (379, 170), shot.getPixelAt (379, 171)) << "scan lines";

    // Ticks keep the screen as it is.
    editor->timerCallback();
    EXPECT_TRUE (editor->isShowingListenScreen());

    editor->mouseUp (clickOn (*editor));
    EXPECT_FALSE (editor->isShowingListenScreen());

    // Back on the status screen: the very picture a window that was never
    // turned shows after the same ticks.
    Ed fresh (processor);
    fresh.timerCallback();
    fresh.timerCallback();
    const auto statusAfter = picture();
    EXPECT_TRUE (samePixels (statusAfter, fresh.createComponentSnapshot (fresh.getLocalBounds(), true, 1.0f)));
    EXPECT_FALSE (decode (statusAfter).found);
    EXPECT_FALSE (decode (statusBefore).found);
}

TEST_F (ListenWindow, ADragIsNotAClick)
{
    const auto now = juce::Time::getCurrentTime();
    const juce::MouseEvent drag (juce::Desktop::getInstance().getMainMouseSource(), { 200.0f, 100.0f }, {}, 0.0f,
                                 0.0f, 0.0f, 0.0f, 0.0f, editor.get(), editor.get(), now, { 100.0f, 100.0f }, now, 1, true);
    editor->mouseUp (drag);
    EXPECT_FALSE (editor->isShowingListenScreen());
}

namespace
{
juce::StringArray twoNetworks() { return { "10.77.0.1", "192.168.1.23" }; }
} // namespace

TEST_F (ListenWindow, ClicksOnTheCodeOrTheUrlTurnToTheNextAddressAndElsewhereBackToTheStatus)
{
    TestSeams::setAddressSource (*editor, &twoNetworks);
    editor->timerCallback();
    const auto body = kBody;
    const auto first = LanAddress::listenUrl ("10.77.0.1", 3000);
    const auto second = LanAddress::listenUrl ("192.168.1.23", 3000);

    editor->mouseUp (clickOn (*editor));
    ASSERT_TRUE (editor->isShowingListenScreen());
    EXPECT_EQ (decode (picture()).text, first);
    EXPECT_EQ (editor->getListenScreen().lines()[2].text, "YOUR PHONE (1/2)");

    // On the code: the next address, its code and its counter.
    const auto code = editor->getListenScreen().codeBounds (body).getCentre().toFloat();
    editor->mouseUp (clickOn (*editor, code));
    EXPECT_TRUE (editor->isShowingListenScreen());
    EXPECT_EQ (decode (picture()).text, second);
    EXPECT_EQ (editor->getListenScreen().lines()[2].text, "YOUR PHONE (2/2)");

    // A tick looks the addresses up again and stays on the one shown.
    editor->timerCallback();
    EXPECT_EQ (decode (picture()).text, second);

    // On the URL's text (where its ink is): round to the first again.
    const auto shot = picture();
    const int left = editor->getListenScreen().codeBounds (body).getRight() + 1;
    const auto urlInk = pixelsOf (shot, RetroText::kText, { left, body.getY(), kW - left, body.getHeight() });
    ASSERT_FALSE (urlInk.empty());
    const juce::Point<float> onUrl ((float) urlInk.begin()->first, (float) urlInk.begin()->second);
    editor->mouseUp (clickOn (*editor, onUrl));
    EXPECT_TRUE (editor->isShowingListenScreen());
    EXPECT_EQ (decode (picture()).text, first);

    // On the heading: the status screen, and the next time the best address first.
    editor->mouseUp (clickOn (*editor, code));
    editor->mouseUp (clickOn (*editor, { (float) left + 20.0f, (float) body.getY() + 40.0f }));
    EXPECT_FALSE (editor->isShowingListenScreen());
    editor->mouseUp (clickOn (*editor));
    EXPECT_EQ (editor->getListenScreen().getShownIndex(), 0);
    EXPECT_EQ (decode (picture()).text, first);
}

//==============================================================================
// Private mode on the listen screen.

namespace
{
const juce::String kKeyHex ("0123456789abcdef0123456789abcdef");
}

TEST (ListenScreen, APrivateCodeCarriesTheKeyWhereTheTextDoesNot)
{
    Gui gui;
    ListenScreen screen;
    screen.setAddress ("192.168.1.20", 3000);
    screen.setPrivate (true, kKeyHex, 2, {});

    const auto decoded = decode (render (screen));
    ASSERT_TRUE (decoded.found);
    EXPECT_EQ (decoded.text, "http://192.168.1.20:3000/listen#key=" + kKeyHex);
    EXPECT_EQ (screen.getUrl(), "http://192.168.1.20:3000/listen");

    bool saysPrivate = false;

    for (const auto& line : screen.lines())
    {
        EXPECT_FALSE (line.text.containsIgnoreCase (kKeyHex.substring (0, 8))) << line.text;
        saysPrivate = saysPrivate || line.text == "PRIVATE, 2 LISTENING";
    }

    EXPECT_TRUE (saysPrivate);
}

TEST (ListenScreen, OffItIsPixelForPixelTheScreenWithoutIt)
{
    Gui gui;
    ListenScreen plain, switchedOff;
    plain.setAddress ("192.168.1.20", 3000);
    switchedOff.setAddress ("192.168.1.20", 3000);
    switchedOff.setPrivate (true, kKeyHex, 1, {});
    switchedOff.setPrivate (false, kKeyHex, 3, {});
    EXPECT_TRUE (samePixels (render (plain), render (switchedOff)));
}

TEST (ListenScreen, WarnsOfAKeyOthersCanRead)
{
    Gui gui;
    ListenScreen screen;
    screen.setAddress ("192.168.1.20", 3000);
    screen.setPrivate (true, kKeyHex, 0, "vorna.conf is readable by others: chmod 600 vorna.conf");
    bool warned = false;

    for (const auto& line : screen.lines())
        warned = warned || line.text == "WARNING: VORNA.CONF IS READABLE BY OTHERS: CHMOD 600 VORNA.CONF";

    EXPECT_TRUE (warned);
    EXPECT_GT (pixelsOf (render (screen), RetroText::kYellow, kBody).size(), 100u);
}

/** A window whose engine reads and writes its settings in a scratch folder. */
struct PrivateWindow : ::testing::Test
{
    juce::File home = juce::File::createTempFile ("xdg");
    juce::String saved = juce::SystemStats::getEnvironmentVariable ("XDG_CONFIG_HOME", "\x01");
    Gui gui;
    std::unique_ptr<VelmarStreamProcessor> processor;
    std::unique_ptr<Ed> editor;

    void SetUp() override
    {
        home.createDirectory();
        ::setenv ("XDG_CONFIG_HOME", home.getFullPathName().toRawUTF8(), 1);
        processor = std::make_unique<VelmarStreamProcessor>();
        editor = std::make_unique<Ed> (*processor);
    }

    void TearDown() override
    {
        editor.reset();
        processor.reset();

        if (saved != "\x01")
            ::setenv ("XDG_CONFIG_HOME", saved.toRawUTF8(), 1);
        else
            ::unsetenv ("XDG_CONFIG_HOME");

        home.deleteRecursively();
    }

    void clickAt (juce::Point<int> p)
    {
        const auto now = juce::Time::getCurrentTime();
        const auto at = p.toFloat();
        editor->mouseUp (juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), at, {}, 0.0f, 0.0f, 0.0f,
                                           0.0f, 0.0f, editor.get(), editor.get(), now, at, now, 1, false));
    }

    juce::Image picture() { return editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f); }
};

TEST_F (PrivateWindow, TheFooterSwitchesTurnPrivateModeOnAndMakeANewKey)
{
    auto& privacy = processor->getStreamer().getPrivateListening();
    const auto conf = home.getChildFile ("vorna/vorna.conf");
    editor->toggleScreen();
    ASSERT_TRUE (editor->isShowingListenScreen());
    ASSERT_FALSE (privacy.isPrivate());

    const auto privateSwitch = ListenScreen::privateSwitchArea (editor->footerText()).getCentre();
    clickAt (privateSwitch);
    EXPECT_TRUE (editor->isShowingListenScreen()) << "a switch is not a click to turn the screen";
    ASSERT_TRUE (privacy.isPrivate());
    const auto key = privacy.keyForCode();
    EXPECT_EQ (key.length(), 32);
    EXPECT_TRUE (conf.loadFileAsString().contains ("private = on"));
    EXPECT_TRUE (conf.loadFileAsString().contains (key)) << "kept for the next start";
    EXPECT_TRUE (editor->getListenScreen().getCodeText().endsWith ("#key=" + key) || editor->getListenScreen().getUrl().isEmpty());

    const auto newKey = editor->getListenScreen().newKeyArea (editor->footerText());
    ASSERT_FALSE (newKey.isEmpty());
    clickAt (newKey.getCentre());
    EXPECT_TRUE (editor->isShowingListenScreen());
    EXPECT_NE (privacy.keyForCode(), key);
    EXPECT_TRUE (conf.loadFileAsString().contains (privacy.keyForCode()));

    clickAt (privateSwitch);
    EXPECT_FALSE (privacy.isPrivate());
    EXPECT_TRUE (editor->getListenScreen().newKeyArea (editor->footerText()).isEmpty()) << "no new key while off";

    clickAt ({ 100, 100 });
    EXPECT_FALSE (editor->isShowingListenScreen()) << "anywhere else still turns the screen";
}

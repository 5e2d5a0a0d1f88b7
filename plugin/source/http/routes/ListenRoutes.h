#pragma once

#include "http/routes/HttpRoutes.h"

/** The phone's player page (/listen) and the pixel font it is drawn in
    (/vt323.ttf), both from the plug-in's embedded resources.

    The page names the computer in its lock-screen metadata; that name is the
    only thing put into it at serve time, escaped for HTML. */
class ListenRoutes
{
public:
    static void addTo (HttpRoutes& routes);

    /** The whole reply, header and body, for /listen or /vt323.ttf; an empty
        block for any other path (queries included, as on every other route). */
    static juce::MemoryBlock replyFor (const juce::String& path);

    /** The page's body as served on a computer of the given name. */
    static juce::String pageFor (const juce::String& computerName);

    /** Text safe inside an HTML attribute value or element. */
    static juce::String escapeHtml (const juce::String& text);

    static constexpr const char* pagePath = "/listen";
    static constexpr const char* fontPath = "/vt323.ttf";

    /** What the page source holds where the computer's name goes. */
    static constexpr const char* computerNamePlaceholder = "{{COMPUTER_NAME}}";
};

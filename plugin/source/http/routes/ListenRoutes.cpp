/*
 * Builds the replies for the player page and its font whole in memory, from resources compiled
 * into the binary, and sends each with one call. A single handler without state serves both paths:
 * replyFor() chooses by path, and pageFor() puts the escaped computer name into the page.
 */
#include "http/routes/ListenRoutes.h"
#include "http/server/HttpReply.h"

#include <BinaryData.h>
#include <PageData.h>

namespace
{
juce::MemoryBlock replyOf (const juce::String& head, const void* body, size_t size)
{
    // A memory block and not a string, because the font is binary and may hold zero bytes.
    juce::MemoryBlock reply (head.toRawUTF8(), head.getNumBytesAsUTF8());
    reply.append (body, size);
    return reply;
}
} // namespace

void ListenRoutes::addTo (HttpRoutes& routes)
{
    for (const auto* path : { pagePath, fontPath })
        routes.add ({ {}, path, HttpRoutes::Paths::exact, 0, {}, [] (HttpRoutes::Exchange& exchange)
        {
            // The route matches these two paths exactly, so the empty block for an unknown path
            // does not arise here.
            exchange.send (replyFor (exchange.getRequest().getPath()));
        } });
}

juce::String ListenRoutes::escapeHtml (const juce::String& text)
{
    juce::String out;
    out.preallocateBytes (text.getNumBytesAsUTF8() + 16);

    // One pass over the source, so the ampersand of an entity already written is not escaped
    // again: "A & B" becomes "A &amp; B".
    for (auto c : text)
    {
        switch (c)
        {
            case '&':  out << "&amp;"; break;
            case '<':  out << "&lt;"; break;
            case '>':  out << "&gt;"; break;
            case '"':  out << "&quot;"; break;
            case '\'': out << "&#39;"; break;
            default:   out << juce::String::charToString (c); break;
        }
    }

    return out;
}

juce::String ListenRoutes::pageFor (const juce::String& computerName)
{
    const auto source = juce::String::fromUTF8 (PageData::listen_html, PageData::listen_htmlSize);
    // The name is escaped before it goes in; escaping the result would destroy the page's own
    // tags.
    return source.replace (computerNamePlaceholder, escapeHtml (computerName));
}

juce::MemoryBlock ListenRoutes::replyFor (const juce::String& path)
{
    if (path == pagePath)
    {
        // The computer may be renamed while the plug-in runs, so the name is
        // read per request; the page is small and requested once per visit.
        const auto body = pageFor (juce::SystemStats::getComputerName());
        // no-cache lets a browser store the page but makes it ask again before using it, so a new
        // computer name shows on the next visit.
        const auto head = HttpReply ("200 OK")
                              .header ("Content-Type", "text/html; charset=utf-8")
                              .contentLength ((int64_t) body.getNumBytesAsUTF8())
                              .header ("Cache-Control", "no-cache")
                              .closes()
                              .text();
        return replyOf (head, body.toRawUTF8(), body.getNumBytesAsUTF8());
    }

    if (path == fontPath)
    {
        // The font never changes within a version: a phone fetches it once.
        const auto head = HttpReply ("200 OK")
                              .header ("Content-Type", "font/ttf")
                              .contentLength (BinaryData::VT323Regular_ttfSize)
                              .header ("Cache-Control", "public, max-age=86400")
                              .closes()
                              .text();
        return replyOf (head, BinaryData::VT323Regular_ttf, (size_t) BinaryData::VT323Regular_ttfSize);
    }

    return {};
}

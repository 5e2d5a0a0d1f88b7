/*
 * Takes a note posted by a listener and either adds it to the note book or refuses it with a
 * reason. The handler checks the announced length, then the content with parse(), then the
 * sender's quota, and the first failure sends its reply and ends the request. parse() tests the
 * raw bytes before the JSON parser sees them and cleans the strings afterwards, since JSON escapes
 * can bring control characters back in.
 */
#include "http/routes/NotesRoute.h"
#include "http/guards/NoteQuota.h"
#include "http/notes/NoteBook.h"
#include "http/server/HttpReply.h"

#include <cmath>

namespace
{
juce::String textReply (const char* status, const juce::String& body)
{
    return HttpReply (status)
               .header ("Content-Type", "text/plain; charset=utf-8")
               .contentLength ((int64_t) body.getNumBytesAsUTF8())
               .noCache()
               .closes()
               .anyOrigin()
               .text()
         + body;
}

// A position beyond this is no DAW's timeline (over a year).
constexpr double kLatestPosition = 4.0e7;
} // namespace

void NotesRoute::addTo (HttpRoutes& routes, NoteBook& book, NoteQuota& quota)
{
    routes.add ({ { "POST" }, path, HttpRoutes::Paths::exact, maxBodyBytes, HttpRoutes::Oversized::unread,
                  [&book, &quota] (HttpRoutes::Exchange& exchange)
    {
        const auto& request = exchange.getRequest();

        // An oversized body is left unread by this route, so this test must come before parse(),
        // which would find nothing and answer "no body".
        if (request.getContentLength() > maxBodyBytes)
        {
            exchange.send (oversizedReply());
            return;
        }

        Note note;
        juce::String reason;

        if (! parse (request.getBodyBytes(), note, reason))
        {
            exchange.send (refusalReply (reason));
            return;
        }

        // Counted only once the note is sound: a page's mistakes do not use up
        // its listener's quota.
        if (const int wait = quota.take (exchange.getRemoteAddress(), juce::Time::getMillisecondCounter()); wait > 0)
        {
            exchange.send (tooManyReply (wait));
            return;
        }

        // Stamped by this computer's clock, not the phone's; the date also picks the files the
        // note is written to.
        note.arrived = juce::Time::getCurrentTime();
        exchange.send (book.add (std::move (note)) ? sentReply() : unsavedReply());
    } });
}

bool NotesRoute::parse (const std::string& body, Note& note, juce::String& reason)
{
    if (body.empty())
    {
        reason = "no body";
        return false;
    }

    // A zero byte is valid UTF-8, so it needs its own search.
    if (! isValidUtf8 (body) || body.find ('\0') != std::string::npos)
    {
        reason = "not UTF-8 text";
        return false;
    }

    juce::var parsed;

    // An array such as [1] parses without error but is no object, and is refused as well.
    if (juce::JSON::parse (juce::String::fromUTF8 (body.data(), (int) body.size()), parsed).failed()
        || parsed.getDynamicObject() == nullptr)
    {
        reason = "not a JSON object";
        return false;
    }

    const auto position = parsed["position"];
    const auto playing = parsed["playing"];
    const auto name = parsed["name"];
    const auto text = parsed["text"];

    // The type is tested before the conversion, because a var holding the string "12" would
    // convert to a number without complaint.
    if (! (position.isInt() || position.isInt64() || position.isDouble()))
    {
        reason = "position is not a number";
        return false;
    }

    const double seconds = (double) position;

    // NaN compares false with both bounds, so it has to be caught by isfinite.
    if (! std::isfinite (seconds) || seconds < 0.0 || seconds > kLatestPosition)
    {
        reason = "position is out of range";
        return false;
    }

    if (! playing.isBool())
    {
        reason = "playing is not true or false";
        return false;
    }

    // A missing name is void and is let through; it ends up as an empty string.
    if (! name.isString() && ! name.isVoid())
    {
        reason = "name is not a string";
        return false;
    }

    if (! text.isString())
    {
        reason = "text is not a string";
        return false;
    }

    // Tested for emptiness only after cleaning, so a text of nothing but spaces or control
    // characters is refused too.
    note.text = cleaned (text.toString(), maxTextChars).trim();

    if (note.text.isEmpty())
    {
        reason = "text is empty";
        return false;
    }

    note.name = cleaned (name.toString(), maxNameChars).trim();
    note.positionSeconds = seconds;
    note.playing = (bool) playing;
    return true;
}

bool NotesRoute::isValidUtf8 (const std::string& bytes) noexcept
{
    const auto* p = reinterpret_cast<const unsigned char*> (bytes.data());
    const auto* end = p + bytes.size();

    while (p < end)
    {
        const unsigned c = *p++;

        if (c < 0x80)
            continue;

        int more = 0;
        uint32_t code = 0, least = 0;

        // The lead byte tells how many bytes follow, gives the first bits of the code, and sets
        // the smallest code that needs this length. For e2 82 ac, two follow and the code grows
        // from 0x2 to 0x82 to 0x20ac.
        if ((c & 0xe0) == 0xc0)      { more = 1; code = c & 0x1f; least = 0x80; }
        else if ((c & 0xf0) == 0xe0) { more = 2; code = c & 0x0f; least = 0x800; }
        else if ((c & 0xf8) == 0xf0) { more = 3; code = c & 0x07; least = 0x10000; }
        else return false;

        // A sequence cut off by the end of the body is refused before anything past the end is
        // read.
        if (end - p < more)
            return false;

        for (int i = 0; i < more; ++i)
        {
            if ((p[i] & 0xc0) != 0x80)
                return false;

            code = (code << 6) | (p[i] & 0x3f);
        }

        p += more;

        // Refuses longer forms than needed (c0 af gives 0x2f, below 0x80), codes beyond Unicode's
        // last, and UTF-16 halves.
        if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return false;
    }

    return true;
}

juce::String NotesRoute::cleaned (const juce::String& text, int maxChars)
{
    juce::String out;
    int count = 0;

    // The maximum counts characters kept, not bytes, and dropped ones use up none of it.
    for (auto p = text.getCharPointer(); ! p.isEmpty() && count < maxChars;)
    {
        auto c = p.getAndAdvance();

        // JSON writes a character beyond the first 65536 (an emoji) as \u
        // escapes of its two UTF-16 halves, which the parser hands over one by
        // one: a pair is the one character; a half alone is nothing.
        if (c >= 0xd800 && c <= 0xdbff)
        {
            // Looks ahead on a copy: if no low half follows, p stays put and the next character is
            // read in its own right. At the end of the text low is 0, which fails the test too.
            auto next = p;
            const auto low = next.getAndAdvance();

            if (low < 0xdc00 || low > 0xdfff)
                continue;

            // For the halves d83d and de00 this is 0x10000 + 0xf400 + 0x200 = 0x1f600.
            c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
            p = next;
        }

        // Line ends and tabs too: a note is one line in its file and the window.
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || (c >= 0xd800 && c <= 0xdfff))
            continue;

        out += juce::String::charToString (c);
        ++count;
    }

    return out;
}

juce::String NotesRoute::sentReply()
{
    return textReply ("200 OK", "sent\n");
}

juce::String NotesRoute::refusalReply (const juce::String& reason)
{
    return textReply ("400 Bad Request", reason + "\n");
}

juce::String NotesRoute::oversizedReply()
{
    return textReply ("413 Payload Too Large", "note too long\n");
}

juce::String NotesRoute::tooManyReply (int retryAfterSeconds)
{
    // The wait is given twice: in words for a person, and in Retry-After, which takes whole
    // seconds, for a program.
    const juce::String body ("too many notes, wait " + juce::String (retryAfterSeconds) + " s\n");
    return HttpReply ("429 Too Many Requests")
               .header ("Content-Type", "text/plain; charset=utf-8")
               .header ("Retry-After", juce::String (retryAfterSeconds))
               .contentLength ((int64_t) body.getNumBytesAsUTF8())
               .noCache()
               .closes()
               .anyOrigin()
               .text()
         + body;
}

juce::String NotesRoute::unsavedReply()
{
    return textReply ("500 Internal Server Error", "note not saved\n");
}

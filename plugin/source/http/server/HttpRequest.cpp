#include "http/server/HttpRequest.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>

namespace
{
int contentLengthValue (const juce::String& text)
{
    // atoi's reading, clamped instead of overflowing.
    const auto utf8 = text.toStdString();
    const long value = std::strtol (utf8.c_str(), nullptr, 10);
    return (int) juce::jlimit ((long) INT_MIN, (long) INT_MAX, value);
}

/** One character per byte; a zero byte ends the text. */
juce::String textOf (const std::string& bytes)
{
    juce::String text;
    text.preallocateBytes (bytes.size() * 2 + 1);

    for (size_t i = 0; i < bytes.size() && bytes[i] != 0; ++i)
        text += (juce::juce_wchar) (unsigned char) bytes[i];

    return text;
}
} // namespace

HttpRequest::HttpRequest (int socketHandle, Limits l, BodyRule rule)
    : handle (socketHandle),
      limits (l),
      bodyRule (std::move (rule)),
      deadline (juce::Time::getMillisecondCounter() + (juce::uint32) std::max (0, l.deadlineMs))
{
}

bool HttpRequest::readAvailable()
{
    while (stage != Stage::complete)
    {
        // The head reads in blocks, and only once the buffer is used up; the
        // body reads no further than its own end, so nothing of what may follow
        // it is taken from the connection.
        char* dest = buffer.data();
        int size = (int) buffer.size();

        if (stage == Stage::body)
        {
            dest = bodyBytes.data() + bodyReceived;
            size = (int) bodyBytes.size() - bodyReceived;
        }

        const auto n = ::recv (handle, dest, (size_t) size, MSG_DONTWAIT);

        if (n < 0 && errno == EINTR)
            continue;

        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return false;

        if (n <= 0) // closed by the peer, or failed
        {
            giveUp();
            break;
        }

        if (stage == Stage::head)
        {
            bufferStart = 0;
            bufferEnd = (int) n;
            takeHeadBytes();
        }
        else
        {
            bodyReceived += (int) n;

            if (bodyReceived == (int) bodyBytes.size())
                endBody();
        }
    }

    return true;
}

void HttpRequest::giveUp()
{
    if (stage == Stage::head)
    {
        // The line being read counts as read so far; the head ends with it.
        failed = true;
        endLine (false);

        if (stage == Stage::head)
            endHead();
    }
    else if (stage == Stage::body)
    {
        endBody(); // a short body is no failure of the head
    }
}

void HttpRequest::takeHeadBytes()
{
    while (stage == Stage::head && bufferStart < bufferEnd)
    {
        const char* from = buffer.data() + bufferStart;
        const int usable = std::min (bufferEnd - bufferStart, limits.lineBytes - (int) line.size());
        const auto* lineFeed = static_cast<const char*> (std::memchr (from, '\n', (size_t) usable));
        const int taken = lineFeed != nullptr ? (int) (lineFeed - from) : usable;

        line.append (from, (size_t) taken);
        bufferStart += taken;
        lineRawBytes += taken;

        if (lineFeed != nullptr)
        {
            ++bufferStart;
            ++lineRawBytes;
            endLine (true);
        }
        else if ((int) line.size() >= limits.lineBytes)
        {
            endLine (false);
        }
    }
}

void HttpRequest::endLine (bool endedWithLineFeed)
{
    if (endedWithLineFeed && ! line.empty() && line.back() == '\r')
        line.pop_back();

    const auto text = textOf (line);
    const int rawBytes = lineRawBytes;
    line.clear();
    lineRawBytes = 0;

    if (! haveRequestLine)
    {
        requestLine = text;
        haveRequestLine = true;
        return;
    }

    if (text.isEmpty())
    {
        endHead();
        return;
    }

    // A peer that sends headers without end is cut off here rather than at
    // the deadline, and the headers over the bound are not looked at.
    headerBytes += rawBytes;

    if (++headerLines > limits.headerLines || headerBytes > limits.headerBytes)
    {
        failed = true;
        endHead();
        return;
    }

    if (text.substring (0, 15).equalsIgnoreCase ("content-length:"))
        contentLength = contentLengthValue (text.fromFirstOccurrenceOf (":", false, false).trim());
    else if (text.substring (0, 13).equalsIgnoreCase ("content-type:"))
        contentType = text.fromFirstOccurrenceOf (":", false, false).trim();
    else if (text.substring (0, 14).equalsIgnoreCase ("authorization:"))
    {
        authorization = text.fromFirstOccurrenceOf (":", false, false).trim();
        ++authorizationCount;
    }
    else
        takeProvenance (text, provenance);
}

void HttpRequest::takeProvenance (const juce::String& text, Provenance& p)
{
    // The first of each counts; a browser never sends two.
    const auto take = [&text] (const char* name, juce::String& value, bool& given)
    {
        const int length = (int) std::strlen (name);

        if (given || ! text.substring (0, length).equalsIgnoreCase (name))
            return false;

        value = text.substring (length).trim();
        given = true;
        return true;
    };

    take ("host:", p.host, p.hasHost) || take ("origin:", p.origin, p.hasOrigin)
        || take ("referer:", p.referer, p.hasReferer) || take ("sec-fetch-site:", p.fetchSite, p.hasFetchSite);
}

void HttpRequest::endHead()
{
    juce::StringArray tokens;
    tokens.addTokens (requestLine, " ", "");
    method = tokens[0];
    path = tokens[1];
    stage = Stage::body;

    // No body is read after a failed head, and never more than Content-Length.
    const int maxBytes = bodyRule != nullptr ? bodyRule (*this) : 0;

    if (failed || contentLength <= 0 || maxBytes <= 0)
    {
        stage = Stage::complete;
        return;
    }

    bodyBytes.assign ((size_t) std::min (contentLength, maxBytes), 0);

    // What came in with the header block is the body's beginning.
    bodyReceived = std::min (bufferEnd - bufferStart, (int) bodyBytes.size());
    std::memcpy (bodyBytes.data(), buffer.data() + bufferStart, (size_t) bodyReceived);
    bufferStart += bodyReceived;

    if (bodyReceived == (int) bodyBytes.size())
        endBody();
}

void HttpRequest::endBody()
{
    // The body is text up to its first zero byte.
    body = juce::String::fromUTF8 (bodyBytes.data(), (int) strnlen (bodyBytes.data(), (size_t) bodyReceived));
    stage = Stage::complete;
}

void HttpRequest::splitQuery()
{
    const int mark = path.indexOfChar ('?');

    if (mark < 0)
        return;

    query = path.substring (mark + 1);
    path = path.substring (0, mark);
    queryGiven = true;
}

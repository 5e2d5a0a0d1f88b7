#include "http/server/HttpRequest.h"
#include "http/server/SocketIo.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

namespace
{
// Waits are cut into slices, so that a stop request is seen within one slice.
constexpr int kPollSliceMs = 50;

int contentLengthValue (const juce::String& text)
{
    // atoi's reading, clamped instead of overflowing.
    const auto utf8 = text.toStdString();
    const long value = std::strtol (utf8.c_str(), nullptr, 10);
    return (int) juce::jlimit ((long) INT_MIN, (long) INT_MAX, value);
}
} // namespace

HttpRequest::HttpRequest (int socketHandle, Limits l, std::function<bool()> stop)
    : handle (socketHandle),
      limits (l),
      shouldStop (std::move (stop)),
      deadline (juce::Time::getMillisecondCounter() + (juce::uint32) std::max (0, l.deadlineMs))
{
}

int HttpRequest::receive (void* dest, int size)
{
    for (;;)
    {
        const int left = SocketIo::msUntil (deadline);

        if (left <= 0 || (shouldStop != nullptr && shouldStop()))
            return -1;

        const int ready = SocketIo::waitFor (handle, POLLIN, std::min (left, kPollSliceMs));

        if (ready < 0)
            return -1;

        if (ready == 0)
            continue;

        const auto n = ::recv (handle, dest, (size_t) size, MSG_DONTWAIT);

        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;

        return n < 0 ? -1 : (int) n;
    }
}

juce::String HttpRequest::readLine (int& rawBytes)
{
    std::string bytes;
    bool endedWithLineFeed = false;
    rawBytes = 0;

    while (! failed && (int) bytes.size() < limits.lineBytes)
    {
        if (bufferStart == bufferEnd)
        {
            const int n = receive (buffer.data(), (int) buffer.size());

            if (n <= 0)
            {
                failed = true;
                break;
            }

            bufferStart = 0;
            bufferEnd = n;
        }

        const char* from = buffer.data() + bufferStart;
        const int usable = std::min (bufferEnd - bufferStart, limits.lineBytes - (int) bytes.size());
        const auto* lineFeed = static_cast<const char*> (std::memchr (from, '\n', (size_t) usable));
        const int taken = lineFeed != nullptr ? (int) (lineFeed - from) : usable;

        bytes.append (from, (size_t) taken);
        bufferStart += taken;
        rawBytes += taken;

        if (lineFeed != nullptr)
        {
            ++bufferStart;
            ++rawBytes;
            endedWithLineFeed = true;
            break;
        }
    }

    if (endedWithLineFeed && ! bytes.empty() && bytes.back() == '\r')
        bytes.pop_back();

    // One character per byte; a zero byte ends the text.
    juce::String line;
    line.preallocateBytes (bytes.size() * 2 + 1);

    for (size_t i = 0; i < bytes.size() && bytes[i] != 0; ++i)
        line += (juce::juce_wchar) (unsigned char) bytes[i];

    return line;
}

bool HttpRequest::readHead()
{
    int rawBytes = 0;
    const auto requestLine = readLine (rawBytes);
    int headerLines = 0, headerBytes = 0;

    for (;;)
    {
        const auto header = readLine (rawBytes);

        if (header.isEmpty())
            break;

        // A peer that sends headers without end is cut off here rather than at
        // the deadline, and the headers over the bound are not looked at.
        headerBytes += rawBytes;

        if (++headerLines > limits.headerLines || headerBytes > limits.headerBytes)
        {
            failed = true;
            break;
        }

        if (header.substring (0, 15).equalsIgnoreCase ("content-length:"))
            contentLength = contentLengthValue (header.fromFirstOccurrenceOf (":", false, false).trim());
        else if (header.substring (0, 13).equalsIgnoreCase ("content-type:"))
            contentType = header.fromFirstOccurrenceOf (":", false, false).trim();
        else if (header.substring (0, 14).equalsIgnoreCase ("authorization:"))
        {
            authorization = header.fromFirstOccurrenceOf (":", false, false).trim();
            ++authorizationCount;
        }
    }

    juce::StringArray tokens;
    tokens.addTokens (requestLine, " ", "");
    method = tokens[0];
    path = tokens[1];
    return ! failed;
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

void HttpRequest::readBody (int maxBytes)
{
    if (failed || contentLength <= 0 || maxBytes <= 0)
        return;

    const int wanted = std::min (contentLength, maxBytes);
    std::vector<char> bytes ((size_t) wanted, 0);

    // What came in with the header block is the body's beginning.
    int received = std::min (bufferEnd - bufferStart, wanted);
    std::memcpy (bytes.data(), buffer.data() + bufferStart, (size_t) received);
    bufferStart += received;

    while (received < wanted)
    {
        const int n = receive (bytes.data() + received, wanted - received);

        if (n <= 0)
            break;

        received += n;
    }

    body = juce::String::fromUTF8 (bytes.data(), (int) strnlen (bytes.data(), (size_t) received));
}

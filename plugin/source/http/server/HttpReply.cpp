/*
 * Builds a reply's head in one growing string, which chained calls extend line by line until
 * text() closes it.
 */
#include "http/server/HttpReply.h"

HttpReply::HttpReply (const char* status) : lines (juce::String ("HTTP/1.1 ") + status + "\r\n") {}

HttpReply& HttpReply::header (const char* name, const juce::String& value)
{
    lines << name << ": " << value << "\r\n";
    return *this;
}

HttpReply& HttpReply::contentLength (int64_t bytes) { return header ("Content-Length", juce::String (bytes)); }
HttpReply& HttpReply::noCache() { return header ("Cache-Control", "no-cache, no-store"); }
HttpReply& HttpReply::closes() { return header ("Connection", "close"); }
HttpReply& HttpReply::anyOrigin() { return header ("Access-Control-Allow-Origin", "*"); }

juce::String HttpReply::text() const
{
    // The blank line goes onto a copy, so lines stays open for more headers; a body is appended to
    // the result.
    return lines + "\r\n";
}

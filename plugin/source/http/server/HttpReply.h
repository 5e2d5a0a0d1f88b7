#pragma once

#include <juce_core/juce_core.h>

/** The status line and header lines of one reply, in the order they are added,
    ended by the blank line. */
class HttpReply
{
public:
    explicit HttpReply (const char* status);

    HttpReply& header (const char* name, const juce::String& value);
    HttpReply& contentLength (int64_t bytes);

    HttpReply& noCache();   // Cache-Control: no-cache, no-store
    HttpReply& closes();    // Connection: close
    HttpReply& anyOrigin(); // Access-Control-Allow-Origin: *

    juce::String text() const;

private:
    juce::String lines;
};

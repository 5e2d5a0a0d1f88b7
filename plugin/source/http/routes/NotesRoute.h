#pragma once

#include "http/routes/HttpRoutes.h"
#include "http/notes/Note.h"

#include <string>

class NoteBook;
class NoteQuota;

/** POST /notes: a listener's remark from the page, stamped with the position
    of the DAW's timeline the listener was hearing. The body is one JSON object:

        {"position": 83.4, "playing": true, "name": "Ann", "text": "bass booms"}

    position: seconds, a finite number, 0 or more; playing: true or false;
    name: a string (may be empty); text: a string, not empty. Both strings are
    UTF-8; control characters are taken out, then they are cut to their
    lengths in characters. A body that is not that is refused with 400 and
    the reason; one over maxBodyBytes with 413, unread; a note over the
    address's quota with 429 and Retry-After. An accepted note is on disk
    before its 200 goes out. */
class NotesRoute
{
public:
    static void addTo (HttpRoutes& routes, NoteBook& book, NoteQuota& quota);

    static constexpr const char* path = "/notes";
    static constexpr int maxBodyBytes = 4096;
    static constexpr int maxTextChars = 280;
    static constexpr int maxNameChars = 40;

    /** The body read as a note; false with the reason it is refused. */
    static bool parse (const std::string& body, Note& note, juce::String& reason);

    /** True when the bytes are well-formed UTF-8 (no overlong forms, no
        surrogates, nothing above U+10FFFF). */
    static bool isValidUtf8 (const std::string& bytes) noexcept;

    /** The text without its control characters (C0, DEL, C1), cut to at
        most this many characters. */
    static juce::String cleaned (const juce::String& text, int maxChars);

    static juce::String sentReply();
    static juce::String refusalReply (const juce::String& reason); // 400
    static juce::String oversizedReply();                          // 413
    static juce::String tooManyReply (int retryAfterSeconds);      // 429
    static juce::String unsavedReply();                            // 500
};

/*
 * Turns the text of vorna.conf into a private-mode flag and a key, and writes the two back. A file
 * and a block of bytes both pass through the key=value parser and end in one function that checks
 * the values, so the same rules hold for each. A fault comes back as error text inside the
 * returned object. Saving fills a new file beside the old one, then renames it into place.
 */
#include "PrivateSettings.h"
#include "config/KeyValueFile.h"

#include <fcntl.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
const juce::StringArray kKeys { "private", "key" };
constexpr const char* kName = "vorna.conf";
} // namespace

juce::File PrivateSettings::defaultFile()
{
    return KeyValueFile::inConfigFolder (kName);
}

// Everything but the error stays at its default, so callers must ask hasError() before relying on
// isPrivate(): `private = on` with a malformed key gives off, no key and an error.
PrivateSettings PrivateSettings::failed (const juce::String& why)
{
    PrivateSettings s;
    s.error = why;
    return s;
}

PrivateSettings PrivateSettings::load (const juce::File& file)
{
    const auto read = KeyValueFile::load (file, kName, kKeys);

    if (! read.isPresent())
        return {};

    auto settings = from (read);

    // As ssh does for its keys: a key that others can read lets them listen.
    if (settings.key.isSet() && read.isOpenToOthers())
        settings.warning = juce::String (kName) + " is readable by others: chmod 600 " + file.getFileName();

    return settings;
}

PrivateSettings PrivateSettings::parse (const void* data, size_t size)
{
    return from (KeyValueFile::parse (data, size, kName, kKeys));
}

PrivateSettings PrivateSettings::from (const KeyValueFile& read)
{
    if (read.hasError())
        return failed (read.getError());

    PrivateSettings s;

    if (const auto* mode = read.find ("private"))
    {
        if (mode->value == "on")
            s.privateMode = true;
        else if (mode->value != "off")
            return failed ("private must be on or off (line " + juce::String (mode->line) + ")");
    }

    if (const auto* hex = read.find ("key"))
    {
        s.key = AccessKey::fromHex (hex->value);

        if (! s.key.isSet())
            return failed ("key must be 32 lowercase hex digits (line " + juce::String (hex->line) + ")");
    }

    return s;
}

juce::String PrivateSettings::text() const
{
    juce::String t ("# VORNA: private listening. Only phones that scanned the code may listen.\n");
    t << "private = " << (privateMode ? "on" : "off") << "\n";

    if (key.isSet())
        t << "key = " << key.toHex() << "\n";

    return t;
}

juce::String PrivateSettings::save (const juce::File& file) const
{
    const auto folder = file.getParentDirectory();

    if (! folder.isDirectory())
    {
        // Made by hand rather than with createDirectory, whose folders are open
        // to everyone the umask allows.
        juce::Array<juce::File> missing;

        // Outermost folder first, since mkdir makes one level at a time: with neither .config nor
        // vorna there, the list is .config, then vorna.
        for (auto f = folder; ! f.isDirectory() && f != f.getParentDirectory(); f = f.getParentDirectory())
            missing.insert (0, f);

        for (const auto& f : missing)
            if (::mkdir (f.getFullPathName().toRawUTF8(), 0700) != 0 && errno != EEXIST)
                return juce::String (kName) + " cannot be written (" + juce::String (std::strerror (errno)) + ")";
    }

    // In the same folder, because rename replaces a file in one step only within a file system. A
    // leftover of an interrupted save goes first, as O_EXCL refuses an existing name.
    const auto temp = folder.getChildFile ("." + file.getFileName() + ".new");
    const auto tempPath = temp.getFullPathName();
    ::unlink (tempPath.toRawUTF8());

    const int fd = ::open (tempPath.toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);

    if (fd < 0)
        return juce::String (kName) + " cannot be written (" + juce::String (std::strerror (errno)) + ")";

    const auto content = text();
    const char* data = content.toRawUTF8();
    size_t left = content.getNumBytesAsUTF8();
    // The umask can only take bits from the mode given to open; this sets exactly 0600 before the
    // key is written.
    bool ok = ::fchmod (fd, 0600) == 0;

    while (ok && left > 0)
    {
        const auto n = ::write (fd, data, left);

        if (n < 0 && errno == EINTR)
            continue;

        // A short write advances by n and loops for the rest; zero counts as failure, so the loop
        // cannot spin.
        ok = n > 0;
        data += n > 0 ? n : 0;
        left -= n > 0 ? (size_t) n : 0;
    }

    ok = ok && ::fsync (fd) == 0;
    // Kept before close, which may overwrite errno.
    const int writeErrno = errno;
    ::close (fd);

    if (! ok || ::rename (tempPath.toRawUTF8(), file.getFullPathName().toRawUTF8()) != 0)
    {
        // If ok still holds, the rename failed and errno is its own; read before unlink can change
        // it.
        const int why = ok ? errno : writeErrno;
        ::unlink (tempPath.toRawUTF8());
        return juce::String (kName) + " cannot be written (" + juce::String (std::strerror (why)) + ")";
    }

    return {};
}

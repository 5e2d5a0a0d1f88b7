#include "PortHolder.h"

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

namespace
{
/** The whole of a /proc file: they give their size as 0, so they are read to their end. */
juce::String readProcFile (const juce::String& path)
{
    std::ifstream in (path.toStdString());
    std::stringstream text;
    text << in.rdbuf();
    return juce::String (text.str());
}

constexpr const char* kListenState = "0A"; // TCP_LISTEN in the table's "st" column

/** The process with a descriptor on one of the sockets, or 0 when none can be read. */
int processHolding (const juce::StringArray& inodes, juce::String& name)
{
    juce::StringArray links;

    for (const auto& inode : inodes)
        links.add ("socket:[" + inode + "]");

    DIR* proc = ::opendir ("/proc");

    if (proc == nullptr)
        return 0;

    int found = 0;

    while (found == 0)
    {
        const auto* entry = ::readdir (proc);

        if (entry == nullptr)
            break;

        const juce::String pid (entry->d_name);

        if (! pid.containsOnly ("0123456789"))
            continue;

        const auto fdPath = "/proc/" + pid + "/fd";
        DIR* fds = ::opendir (fdPath.toRawUTF8());

        if (fds == nullptr)
            continue; // another user's process

        while (const auto* fd = ::readdir (fds))
        {
            char target[PATH_MAX];
            const auto n = ::readlink ((fdPath + "/" + fd->d_name).toRawUTF8(), target, sizeof (target) - 1);

            if (n > 0 && links.contains (juce::String (target, (size_t) n)))
            {
                found = pid.getIntValue();
                break;
            }
        }

        ::closedir (fds);
    }

    ::closedir (proc);

    if (found != 0)
        name = readProcFile ("/proc/" + juce::String (found) + "/comm").trim();

    return found;
}
} // namespace

juce::StringArray PortHolder::listeningInodes (const juce::String& table, int port)
{
    const auto portHex = juce::String::toHexString (port).toUpperCase().paddedLeft ('0', 4);
    juce::StringArray inodes;

    for (const auto& line : juce::StringArray::fromLines (table))
    {
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
        auto fields = juce::StringArray::fromTokens (line, " ", {});
        fields.removeEmptyStrings(); // the columns are padded with runs of spaces

        if (fields.size() < 10 || fields[3] != kListenState)
            continue;

        if (fields[1].fromLastOccurrenceOf (":", false, false).toUpperCase() == portHex)
            inodes.addIfNotAlreadyThere (fields[9]);
    }

    return inodes;
}

juce::String PortHolder::describe (int port)
{
    juce::StringArray inodes;

    for (const auto* table : { "/proc/net/tcp", "/proc/net/tcp6" })
        inodes.addArray (listeningInodes (readProcFile (table), port));

    inodes.removeEmptyStrings();

    if (inodes.isEmpty())
        return {};

    juce::String name;
    const int pid = processHolding (inodes, name);

    if (pid == 0)
        return "another program";

    return (name.isNotEmpty() ? name : juce::String ("a program")) + " (pid " + juce::String (pid) + ")";
}

#include "PrivateListening.h"
#include "http/server/HttpServer.h"

#include <cstring>

std::mutex PrivateListening::currentLock;
PrivateListening* PrivateListening::current = nullptr;

PrivateListening::PrivateListening (HttpServer& s, juce::File f) : server (s), file (std::move (f))
{
    settings = PrivateSettings::load (file);

    if (settings.hasError())
    {
        problem = settings.getError();
        settings = {};
        settings.setPrivate (true);
        settings.setKey (AccessKey::random());
    }
    else if (settings.isPrivate() && ! settings.getKey().isSet())
    {
        // The first start in private mode: the key is made and kept, so that
        // the phones that scan it keep working after the DAW restarts.
        settings.setKey (AccessKey::random());
        problem = settings.save (file);
    }

    server.setPrivateAccess (settings.isPrivate(), settings.getKey());

    const std::lock_guard<std::mutex> l (currentLock);
    current = this;
}

PrivateListening::~PrivateListening()
{
    const std::lock_guard<std::mutex> l (currentLock);

    if (current == this)
        current = nullptr;
}

bool PrivateListening::isPrivate() const
{
    const std::lock_guard<std::mutex> l (lock);
    return settings.isPrivate();
}

juce::String PrivateListening::keyForCode() const
{
    const std::lock_guard<std::mutex> l (lock);
    return settings.isPrivate() ? settings.getKey().toHex() : juce::String();
}

void PrivateListening::setPrivate (bool on)
{
    const std::lock_guard<std::mutex> l (lock);

    if (on == settings.isPrivate() && problem.isEmpty())
        return;

    settings.setPrivate (on);

    if (on && ! settings.getKey().isSet())
        settings.setKey (AccessKey::random());

    applyAndSave();
}

void PrivateListening::newKey()
{
    const std::lock_guard<std::mutex> l (lock);
    settings.setKey (AccessKey::random());
    applyAndSave();
}

void PrivateListening::applyAndSave()
{
    // Applied first: a key that cannot be saved still guards this session.
    server.setPrivateAccess (settings.isPrivate(), settings.getKey());
    problem = settings.save (file);

    // Read back, so that the warning says how the file really is now.
    if (problem.isEmpty())
        if (auto read = PrivateSettings::load (file); ! read.hasError())
            settings = read;
}

juce::String PrivateListening::getProblem() const
{
    const std::lock_guard<std::mutex> l (lock);
    return problem;
}

juce::String PrivateListening::getWarning() const
{
    const std::lock_guard<std::mutex> l (lock);
    return settings.getWarning();
}

//==============================================================================
// The headless host prints the code's URL and rotates the key through these,
// by name, from the loaded plug-in binary: a VST3 host has no other way into a
// plug-in's objects.
// vorna_private_key: the key's length (0 while private mode is off), or -1
// while no engine has been made yet.
extern "C" __attribute__ ((visibility ("default"))) int vorna_private_key (char* out, int size)
{
    int length = -1;

    PrivateListening::withCurrent ([&] (PrivateListening* p)
    {
        if (p == nullptr)
            return;

        const auto hex = p->keyForCode();
        length = 0;

        if (out != nullptr && size > (int) hex.getNumBytesAsUTF8())
        {
            std::memcpy (out, hex.toRawUTF8(), hex.getNumBytesAsUTF8() + 1);
            length = (int) hex.getNumBytesAsUTF8();
        }
    });

    return length;
}

extern "C" __attribute__ ((visibility ("default"))) int vorna_private_set (int on)
{
    int done = 0;

    PrivateListening::withCurrent ([&] (PrivateListening* p)
    {
        if (p != nullptr)
        {
            p->setPrivate (on != 0);
            done = 1;
        }
    });

    return done;
}

extern "C" __attribute__ ((visibility ("default"))) int vorna_private_new_key()
{
    int done = 0;

    PrivateListening::withCurrent ([&] (PrivateListening* p)
    {
        if (p != nullptr && p->isPrivate())
        {
            p->newKey();
            done = 1;
        }
    });

    return done;
}

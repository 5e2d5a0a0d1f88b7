#include "PrivateListening.h"
#include "http/server/HttpServer.h"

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

    applyToServer();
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
    applyToServer();
    problem = settings.save (file);

    // Read back, so that the warning says how the file really is now.
    if (problem.isEmpty())
        if (auto read = PrivateSettings::load (file); ! read.hasError())
            settings = read;
}

void PrivateListening::applyToServer()
{
    // The server knows the key as it travels; a key never made is none, which
    // nothing matches.
    const auto& key = settings.getKey();
    server.setPrivateAccess (settings.isPrivate(), key.isSet() ? key.toHex() : juce::String());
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


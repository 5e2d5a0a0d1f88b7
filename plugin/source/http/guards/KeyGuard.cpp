#include "http/guards/KeyGuard.h"
#include "http/server/HttpReply.h"
#include "http/routes/WhepEndpoint.h"
#include "core/SameBytes.h"

namespace
{
struct Guarded
{
    const char* path;
    HttpRoutes::Paths paths;
};

// Everything that lets a request listen (and so mute the speakers), or follow
// the session, or leave a note in it: private mode refuses these without
// the key. One line a route.
constexpr Guarded kGuarded[] = {
    { "/stream",          HttpRoutes::Paths::exact },
    { "/stream.mp3",      HttpRoutes::Paths::exact },
    { "/stream.flac",     HttpRoutes::Paths::exact },
    { "/webrtc/offer",    HttpRoutes::Paths::exact },
    { WhepEndpoint::path, HttpRoutes::Paths::subtree },
    { "/position",        HttpRoutes::Paths::exact },
    { "/notes",           HttpRoutes::Paths::exact },
};

// The status page stays open, but lists its listeners only to the key.
constexpr const char* kStatusPaths[] = { "/", "/index.html" };

bool isGuardedPath (const juce::String& path)
{
    for (const auto& g : kGuarded)
    {
        const juce::String p (g.path);

        if (path == p || (g.paths == HttpRoutes::Paths::subtree && path.startsWith (p + "/")))
            return true;
    }

    for (const auto* p : kStatusPaths)
        if (path == p)
            return true;

    return false;
}

/** The exchange as a route behind the check sees it: it carries the
    generation the request was checked under, so that whatever it makes (a
    listener, a peer) joins only if no switch has revoked that since. */
class CheckedExchange : public HttpRoutes::Exchange
{
public:
    CheckedExchange (HttpRoutes::Exchange& e, AccessGeneration g) : outer (e), generation (g) {}

    const HttpRequest& getRequest() const override { return outer.getRequest(); }
    bool send (const void* data, size_t size) override { return outer.send (data, size); }
    std::unique_ptr<juce::StreamingSocket> takeConnection() override { return outer.takeConnection(); }
    bool shouldStop() const override { return outer.shouldStop(); }
    std::string getRemoteAddress() const override { return outer.getRemoteAddress(); }
    void made (const std::string& key) override { outer.made (key); }
    AccessGeneration checkedAt() const override { return generation; }

private:
    HttpRoutes::Exchange& outer;
    const AccessGeneration generation;
};

juce::String withBody (HttpReply reply, const char* contentType, const char* exposed = nullptr)
{
    const juce::String body ("A key is needed to listen.\n");
    reply.header ("Content-Type", contentType)
        .contentLength ((int64_t) body.getNumBytesAsUTF8())
        .closes()
        .anyOrigin();

    // A player on a page of another origin may read the header only if named.
    if (exposed != nullptr)
        reply.header ("Access-Control-Expose-Headers", exposed);

    return reply.text() + body;
}
} // namespace

bool KeyGuard::set (bool on, const juce::String& keyHex)
{
    Digits newKey {};
    bool wellFormed = keyHex.getNumBytesAsUTF8() == keyDigits;

    for (size_t i = 0; wellFormed && i < keyDigits; ++i)
    {
        const char c = keyHex.toRawUTF8()[i];
        wellFormed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        newKey[i] = c;
    }

    if (! wellFormed)
        newKey = {};

    // The key, the mode and the generation move together, and a check reads
    // them together: a request checked under the old key or mode always
    // carries the old generation, which the caller's drop then revokes.
    const std::lock_guard<std::mutex> l (lock);
    const bool keyChanged = newKey[0] == 0 || newKey != key;
    key = newKey;

    // Without a key (the kernel gave no random bytes) nothing matches: the
    // mode stays closed rather than open.
    const bool wasPrivate = privateMode.exchange (on);

    if (on != wasPrivate || keyChanged)
        ++generation;

    return on && (! wasPrivate || keyChanged);
}

AccessGeneration KeyGuard::currentGeneration() const
{
    const std::lock_guard<std::mutex> l (lock);
    return generation;
}

void KeyGuard::addGuardsTo (HttpRoutes& routes)
{
    for (const auto& g : kGuarded)
    {
        const bool whep = juce::String (g.path) == WhepEndpoint::path;
        routes.guard ({}, g.path, [this, whep] (HttpRoutes::Handler route) { return guard (std::move (route), whep); });
    }
}

void KeyGuard::prepare (HttpRequest& request) const
{
    if (! isPrivate())
        return;

    const auto& target = request.getPath();
    const int mark = target.indexOfChar ('?');

    if (mark >= 0 && isGuardedPath (target.substring (0, mark)))
        request.splitQuery();
}

bool KeyGuard::matches (const Digits& expected, const juce::String& presented) noexcept
{
    // Exactly the key's digits: an upper-case or escaped digit is not the key.
    return expected[0] != 0 && presented.getNumBytesAsUTF8() == keyDigits
        && sameBytes (expected, presented.toRawUTF8(), keyDigits);
}

KeyGuard::Check KeyGuard::snapshot() const
{
    const std::lock_guard<std::mutex> l (lock);
    return { privateMode.load(), key, generation };
}

bool KeyGuard::admits (const HttpRequest& request) const
{
    return carriesKey (snapshot().key, request);
}

bool KeyGuard::carriesKey (const Digits& expected, const HttpRequest& request)
{
    int presented = 0;

    if (request.getAuthorizationCount() > 1)
        return false;

    if (request.getAuthorizationCount() == 1)
    {
        // The scheme's name is case-insensitive; the token is exactly the key.
        const auto& value = request.getAuthorization();

        if (! value.substring (0, 7).equalsIgnoreCase ("Bearer "))
            return false;

        if (! matches (expected, value.substring (7)))
            return false;

        ++presented;
    }

    if (request.hasQuery())
    {
        int given = 0;
        juce::String fromQuery;

        for (const auto& parameter : juce::StringArray::fromTokens (request.getQuery(), "&", ""))
        {
            if (parameter.upToFirstOccurrenceOf ("=", false, false) != "key")
                continue;

            // The key has no character that needs escaping, so an escaped one
            // is not the key; nor is a second one, whichever would be read.
            if (++given > 1)
                return false;

            fromQuery = parameter.fromFirstOccurrenceOf ("=", false, false);
        }

        if (given == 1)
        {
            if (! matches (expected, fromQuery))
                return false;

            ++presented;
        }
    }

    return presented > 0;
}

HttpRoutes::Handler KeyGuard::guard (HttpRoutes::Handler route, bool whep)
{
    return [this, whep, route = std::move (route)] (HttpRoutes::Exchange& exchange)
    {
        const auto& request = exchange.getRequest();
        const auto check = snapshot();
        CheckedExchange checked (exchange, check.generation);

        if (! check.privateMode)
        {
            route (checked);
            return;
        }

        // A browser's preflight never carries credentials: it is answered, and
        // says that the real request may carry them.
        if (whep && request.getMethod() == "OPTIONS")
        {
            exchange.send (WhepEndpoint::optionsReply (true));
            return;
        }

        if (! carriesKey (check.key, request))
        {
            exchange.send (whep ? whepRefusalReply() : refusalReply());
            return;
        }

        route (checked);
    };
}

juce::String KeyGuard::refusalReply()
{
    return withBody (HttpReply ("401 Unauthorized"), "text/plain");
}

juce::String KeyGuard::whepRefusalReply()
{
    return withBody (std::move (HttpReply ("401 Unauthorized").header ("WWW-Authenticate", "Bearer")),
                     "text/plain; charset=utf-8", "WWW-Authenticate");
}

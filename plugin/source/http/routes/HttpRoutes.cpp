/*
 * Keeps the route table and searches it from the front, so an earlier route hides a later one that
 * takes the same request.
 */
#include "http/routes/HttpRoutes.h"

bool HttpRoutes::Route::takes (const juce::String& method, const juce::String& requestPath) const
{
    if (! methods.isEmpty() && ! methods.contains (method))
        return false;

    switch (paths)
    {
        case Paths::exact:   return requestPath == path;
        // The added slash keeps "/a" from taking "/ab".
        case Paths::subtree: return requestPath == path || requestPath.startsWith (path + "/");
        case Paths::every:   return true;
    }

    return false;
}

int HttpRoutes::Route::bodyBytesFor (int contentLength) const noexcept
{
    if (maxBodyBytes <= 0 || contentLength <= 0)
        return 0;

    if (contentLength <= maxBodyBytes)
        return contentLength;

    // For a maximum of 100 and 250 announced, cut reads 100 and unread reads 0.
    return oversized == Oversized::cut ? maxBodyBytes : 0;
}

void HttpRoutes::add (Route route)
{
    routes.push_back (std::move (route));
}

void HttpRoutes::guard (const juce::String& method, const juce::String& path, const Guard& wrap)
{
    // The guard put on last runs first. A route with no methods listed is matched only by an empty
    // method.
    for (auto& route : routes)
        if (route.path == path && (method.isEmpty() || route.methods.contains (method)))
            route.handler = wrap (std::move (route.handler));
}

const HttpRoutes::Route* HttpRoutes::find (const juce::String& method, const juce::String& path) const
{
    for (const auto& route : routes)
        if (route.takes (method, path))
            return &route;

    return nullptr;
}

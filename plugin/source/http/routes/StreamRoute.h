#pragma once

#include "http/routes/HttpRoutes.h"

class Listeners;

/** The endless MP3 stream (/stream, and /stream.mp3 for players that go by the
    name's ending): the reply's header is written here, and the connection then
    belongs to the MP3 listeners, which write every frame from then on. */
struct StreamRoute
{
    /** bitrateKbps is asked per request: it names the stream in the header. */
    static void addTo (HttpRoutes& routes, Listeners& listeners, std::function<int()> bitrateKbps);
};

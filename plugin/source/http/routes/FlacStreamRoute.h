#pragma once

#include "http/routes/HttpRoutes.h"

class Listeners;

/** The endless lossless stream (/stream.flac): the reply's head and the FLAC
    stream header are written here, and the connection then belongs to the
    FLAC listeners, which write every frame from then on. */
struct FlacStreamRoute
{
    static constexpr const char* path = "/stream.flac";

    static void addTo (HttpRoutes& routes, Listeners& listeners);
};

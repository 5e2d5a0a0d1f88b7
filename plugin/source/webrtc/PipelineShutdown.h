#pragma once

#include <vector>

typedef struct _GstElement GstElement;

/** The end of peers' pipelines: a DTLS goodbye to every phone still
    connected, then the pipelines stopped and released. */
class PipelineShutdown
{
public:
    /** Says goodbye to every connected phone of these pipelines, then stops and
        releases the reference handed over with each. Blocks while their threads end,
        so it never runs on a caller's thread nor in a pipeline's callbacks. */
    static void stopAll (const std::vector<GstElement*>& pipelines);

    PipelineShutdown() = delete;
};

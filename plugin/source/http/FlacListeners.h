#pragma once

#include "http/Mp3Listeners.h"

#include <cstdint>
#include <vector>

/** Everybody listening to /stream.flac. The fan-out is MP3's, rule for rule
    (bounded writes, the stall count, dropping a listener that took part of a
    batch): each batch holds whole FLAC frames only, so a listener joins, and
    stays, on a frame boundary.

    What differs is the start: a FLAC player must read the stream's header
    before any frame, so the route writes it between the reply's head and the
    hand-over. The streaming thread sets it before the server starts; the
    workers only read it. */
class FlacListeners : public Mp3Listeners
{
public:
    FlacListeners() = default;

    /** Only while the server is stopped. */
    void setStreamHeader (std::vector<uint8_t> bytes) { header = std::move (bytes); }

    const std::vector<uint8_t>& streamHeader() const noexcept { return header; }

private:
    std::vector<uint8_t> header;

    JUCE_DECLARE_NON_COPYABLE (FlacListeners)
};

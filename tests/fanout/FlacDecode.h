/*
 * Runs libFLAC's stream decoder over a byte string and gathers the samples, the format and the
 * facts of each frame into one result. The decoder pulls bytes through a read callback and reports
 * back through the write, metadata and error callbacks, which share one State passed as the client
 * pointer. That State lives on the stack, which works because decoding finishes before the
 * function returns.
 */
#pragma once

// Decodes a FLAC stream held in memory with libFLAC's own decoder, as a player
// would read it from the connection.

#include <FLAC/stream_decoder.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace lossless_test
{
struct Decoded
{
    // True when the decoder started and ran to the end without a fatal error; damaged data it
    // skipped shows only in errors, so check both.
    bool ok = false;
    int sampleRate = 0;
    int channels = 0;
    uint64_t totalSamples = 0;
    std::vector<int16_t> samples; // interleaved
    // UINT64_MAX means no frame was decoded, since 0 is a real start.
    uint64_t firstFrameSample = UINT64_MAX;
    int errors = 0;
    std::vector<uint64_t> frameStarts; // each frame's first sample number, in order
    std::vector<uint32_t> frameRates;  // each frame's own sample rate
};

inline Decoded decodeFlac (const std::string& bytes)
{
    struct State
    {
        const std::string* in;
        size_t at = 0;
        Decoded out;
    } state { &bytes };

    auto* d = FLAC__stream_decoder_new();

    const auto read = [] (const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* n, void* c) -> FLAC__StreamDecoderReadStatus
    {
        auto& s = *static_cast<State*> (c);
        const size_t left = s.in->size() - s.at;

        // Ends the decoder's run once every byte has been handed out.
        if (left == 0)
        {
            *n = 0;
            return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
        }

        *n = std::min (*n, left);
        std::memcpy (buffer, s.in->data() + s.at, *n);
        s.at += *n;
        return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    };

    const auto write = [] (const FLAC__StreamDecoder*, const FLAC__Frame* frame, const FLAC__int32* const buffer[], void* c)
    {
        auto& s = *static_cast<State*> (c);

        if (s.out.firstFrameSample == UINT64_MAX)
            s.out.firstFrameSample = frame->header.number.sample_number;

        // libFLAC gives a sample number even where the stream stores frame numbers: with fixed
        // blocks of 1152, frame 3 reports 3456.
        s.out.frameStarts.push_back (frame->header.number.sample_number);
        s.out.frameRates.push_back (frame->header.sample_rate);

        // The decoder keeps one array per channel, so the channel loop is the inner one: stereo
        // comes out as left 0, right 0, left 1, right 1.
        for (uint32_t i = 0; i < frame->header.blocksize; ++i)
            for (uint32_t ch = 0; ch < frame->header.channels; ++ch)
                s.out.samples.push_back ((int16_t) buffer[ch][i]);

        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    };

    const auto metadata = [] (const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* c)
    {
        auto& s = *static_cast<State*> (c);

        if (m->type == FLAC__METADATA_TYPE_STREAMINFO)
        {
            s.out.sampleRate = (int) m->data.stream_info.sample_rate;
            s.out.channels = (int) m->data.stream_info.channels;
            s.out.totalSamples = m->data.stream_info.total_samples;
        }
    };

    const auto error = [] (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* c)
    {
        ++static_cast<State*> (c)->out.errors;
    };

    FLAC__stream_decoder_set_md5_checking (d, false);
    // The four nulls are the optional seek, tell, length and end-of-file callbacks, as the bytes
    // are only read forward.
    const bool started = FLAC__stream_decoder_init_stream (d, read, nullptr, nullptr, nullptr, nullptr, write, metadata, error, &state)
                      == FLAC__STREAM_DECODER_INIT_STATUS_OK;
    state.out.ok = started && FLAC__stream_decoder_process_until_end_of_stream (d);
    FLAC__stream_decoder_finish (d);
    FLAC__stream_decoder_delete (d);
    return state.out;
}
} // namespace lossless_test

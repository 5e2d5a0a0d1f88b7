#include "FlacStreamEncoder.h"

#include <FLAC/stream_encoder.h>

#include <algorithm>

namespace
{
FLAC__StreamEncoderWriteStatus writeCallback (const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                              uint32_t samples, uint32_t, void* clientData)
{
    FlacStreamEncoder::onWrite (buffer, bytes, samples, clientData);
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}
} // namespace

FlacStreamEncoder::~FlacStreamEncoder()
{
    close();
}

bool FlacStreamEncoder::init (int rate, int numChannels)
{
    close();

    if (rate <= 0 || numChannels < 1 || numChannels > 2)
        return false;

    sampleRate = rate;
    channels = numChannels;
    wide.assign ((size_t) (sliceFrames * channels), 0);
    header.clear();

    if (! start (&header))
    {
        close();
        return false;
    }

    return true;
}

bool FlacStreamEncoder::start (std::vector<uint8_t>* headerOut)
{
    encoder = FLAC__stream_encoder_new();

    if (encoder == nullptr)
        return false;

    FLAC__stream_encoder_set_channels (encoder, (uint32_t) channels);
    FLAC__stream_encoder_set_bits_per_sample (encoder, 16);
    FLAC__stream_encoder_set_sample_rate (encoder, (uint32_t) sampleRate);
    FLAC__stream_encoder_set_compression_level (encoder, compressionLevel);
    // Unknown: the stream has no end, and players then read to the end of the
    // connection instead of stopping at a length.
    FLAC__stream_encoder_set_total_samples_estimate (encoder, 0);
    FLAC__stream_encoder_set_verify (encoder, false);

    // The header leaves libFLAC during init, before any frame.
    metadata = headerOut;
    output = nullptr;
    const auto status = FLAC__stream_encoder_init_stream (encoder, writeCallback, nullptr, nullptr, nullptr, this);
    metadata = nullptr;

    return status == FLAC__STREAM_ENCODER_INIT_STATUS_OK;
}

void FlacStreamEncoder::stop()
{
    if (encoder == nullptr)
        return;

    // Finishing writes the unfinished frame; nobody is to get it.
    output = nullptr;
    metadata = nullptr;
    FLAC__stream_encoder_finish (encoder);
    FLAC__stream_encoder_delete (encoder);
    encoder = nullptr;
}

bool FlacStreamEncoder::restart()
{
    if (sampleRate <= 0)
        return false;

    stop();
    return start (nullptr);
}

void FlacStreamEncoder::close()
{
    stop();
    header.clear();
    sampleRate = 0;
    channels = 0;
}

int FlacStreamEncoder::encode (const int16_t* samples, int numFrames, std::vector<uint8_t>& out, std::vector<size_t>* frameEnds)
{
    if (encoder == nullptr || numFrames <= 0)
        return 0;

    output = &out;
    outputSamples = 0;
    outputEnds = frameEnds;

    for (int done = 0; done < numFrames;)
    {
        const int n = std::min (sliceFrames, numFrames - done);
        std::copy (samples + (size_t) done * (size_t) channels, samples + (size_t) (done + n) * (size_t) channels, wide.begin());
        FLAC__stream_encoder_process_interleaved (encoder, wide.data(), (uint32_t) n);
        done += n;
    }

    output = nullptr;
    outputEnds = nullptr;
    return outputSamples;
}

void FlacStreamEncoder::onWrite (const uint8_t* buffer, size_t bytes, unsigned samples, void* self)
{
    auto& e = *static_cast<FlacStreamEncoder*> (self);
    auto* dest = samples > 0 ? e.output : e.metadata;

    if (samples > 0)
        e.framesEncoded.fetch_add (1, std::memory_order_relaxed);

    if (samples > 0 && dest != nullptr)
        e.outputSamples += (int) samples;

    if (dest != nullptr)
        dest->insert (dest->end(), buffer, buffer + bytes);

    if (samples > 0 && dest != nullptr && e.outputEnds != nullptr)
        e.outputEnds->push_back (dest->size());
}


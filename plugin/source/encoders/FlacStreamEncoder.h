#pragma once

#include <FLAC/stream_encoder.h>

#include <atomic>
#include <cstdint>
#include <vector>

/** The lossless lane's encoder, over libFLAC: takes interleaved 16-bit
    samples and appends the bytes of every finished FLAC frame.

    The stream header (the "fLaC" marker, STREAMINFO and the comment block) is
    made once by init and is the same for every listener: its total length is
    left unknown, since the stream never ends, and a player joining at any
    frame reads it first and then frames from there on. */
class FlacStreamEncoder
{
public:
    FlacStreamEncoder() = default;
    ~FlacStreamEncoder();

    bool init (int sampleRate, int channels);

    /** Appends every frame finished by these samples; a frame is never split
        between two calls. Returns the samples per channel those frames hold.
        With frameEnds, also appends where in out each of those frames ends. */
    int encode (const int16_t* samples, int numFrames, std::vector<uint8_t>& out, std::vector<size_t>* frameEnds = nullptr);

    /** Forgets the samples of an unfinished frame and starts the frames over
        from number 0, as a stream that begins now. For a first listener after
        a pause: the samples waiting from before it would come out joined to
        the new ones with a gap inside one frame. */
    bool restart();

    void close();

    /** The stream's header, as a player must read it before any frame. */
    const std::vector<uint8_t>& streamHeader() const noexcept { return header; }

    /** Frames this encoder has made, the dropped ones included: the work it
        did. Any thread may read it. */
    int64_t getFramesEncoded() const noexcept { return framesEncoded.load(); }

    /** Levels 0-2 use 1152-sample blocks (24 ms at 48 kHz, so the framing
        adds little delay) and fixed predictors, without the searches that
        make the higher levels slower. On the benchmark's music, level 1 came
        out 7 % smaller than the default level 5 (whose 4096-sample blocks fit
        it worse) and 10 % larger than level 8, at a quarter of level 8's CPU
        time. */
    static constexpr unsigned compressionLevel = 1;

    /** Where libFLAC's write callback lands: a header block, or a whole frame
        (samples > 0). */
    static void onWrite (const uint8_t* buffer, size_t bytes, unsigned samples, void* self);

    FlacStreamEncoder (const FlacStreamEncoder&) = delete;
    FlacStreamEncoder& operator= (const FlacStreamEncoder&) = delete;

private:
    friend struct TestSeams;

    bool start (std::vector<uint8_t>* headerOut);
    void stop();

    FLAC__StreamEncoder* encoder = nullptr;
    int sampleRate = 0;
    int channels = 0;
    std::vector<uint8_t> header;
    std::vector<int32_t> wide;             // one slice of input, as libFLAC takes it
    std::vector<uint8_t>* output = nullptr; // where frames go during encode; null: dropped
    std::vector<uint8_t>* metadata = nullptr; // where the header goes during start
    int outputSamples = 0;                    // in the frames appended to output
    std::vector<size_t>* outputEnds = nullptr; // where each of them ends, when asked

    static constexpr int sliceFrames = 4096;
    std::atomic<int64_t> framesEncoded { 0 };
};

#include "OpusStreamEncoder.h"

OpusStreamEncoder::~OpusStreamEncoder()
{
    close();
}

bool OpusStreamEncoder::init (int, int, int)
{
    close();
    return false;
}

void OpusStreamEncoder::encode (const int16_t*, int, const PacketSink&)
{
}

void OpusStreamEncoder::close()
{
    encoder = nullptr;
    for (auto& v : pendingInput) v.clear();
    for (auto& v : resampled) v.clear();
    pending48k.clear();
}

#include "WebRtcStreamer.h"

#include <atomic>
#include <mutex>
#include <vector>

struct WebRtcStreamer::Impl
{
    struct Peer
    {
    };

    std::mutex mutex;
    std::vector<std::shared_ptr<Peer>> peers;
    std::atomic<int32_t> connectedPeerCount { 0 };
    uint32_t nextSsrc = 42;
};

WebRtcStreamer::WebRtcStreamer() : impl (std::make_unique<Impl>()) {}

WebRtcStreamer::~WebRtcStreamer()
{
    close();
}

std::string WebRtcStreamer::handleOffer (const std::string&)
{
    return {};
}

void WebRtcStreamer::sendOpusPacket (const uint8_t*, int)
{
}

int WebRtcStreamer::getConnectedPeerCount() const noexcept
{
    return impl->connectedPeerCount.load();
}

void WebRtcStreamer::close()
{
    std::lock_guard<std::mutex> lock (impl->mutex);
    impl->peers.clear();
    impl->connectedPeerCount.exchange (0);
}

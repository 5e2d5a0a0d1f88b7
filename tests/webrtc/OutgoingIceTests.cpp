#include "../support/TestNetwork.h"
#include "webrtc/WebRtcStreamer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

namespace
{
uint32_t crc32Of (const uint8_t* data, size_t size)
{
    uint32_t crc = 0xffffffffu;

    for (size_t i = 0; i < size; ++i)
    {
        crc ^= data[i];

        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }

    return ~crc;
}

/** A STUN server (RFC 5389) in the test network that tells every client it
    is seen from 10.77.0.99, an address no interface has: a candidate on it
    can only have been learnt from this server. */
struct StunResponder
{
    StunResponder()
    {
        fd = socket (AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        inet_pton (AF_INET, kTestNetworkAddress, &a.sin_addr);
        bind (fd, (sockaddr*) &a, sizeof (a));
        socklen_t len = sizeof (a);
        getsockname (fd, (sockaddr*) &a, &len);
        port = ntohs (a.sin_port);
        thread = std::thread ([this] { run(); });
    }

    ~StunResponder()
    {
        stop = true;
        thread.join();
        close (fd);
    }

    void run()
    {
        while (! stop)
        {
            pollfd p { fd, POLLIN, 0 };

            if (poll (&p, 1, 50) <= 0)
                continue;

            std::array<uint8_t, 1500> in {};
            sockaddr_in from {};
            socklen_t len = sizeof (from);
            const auto n = recvfrom (fd, in.data(), in.size(), 0, (sockaddr*) &from, &len);

            // A binding request: RFC 5389's with its magic cookie, or the
            // older RFC 3489 form that libnice sends to STUN servers.
            if (n < 20 || in[0] != 0x00 || in[1] != 0x01)
                continue;

            ++requests;
            const bool cookie = in[4] == 0x21 && in[5] == 0x12 && in[6] == 0xa4 && in[7] == 0x42;
            const uint16_t fromPort = ntohs (from.sin_port);
            const uint8_t seen[4] = { 10, 77, 0, 99 };
            const uint8_t mask[4] = { 0x21, 0x12, 0xa4, 0x42 };

            uint8_t out[20 + 12 + 8] = { 0x01, 0x01, 0, cookie ? (uint8_t) 20 : (uint8_t) 12 };
            std::memcpy (out + 4, in.data() + 4, 16); // the cookie and the transaction id
            uint8_t* attribute = out + 20;
            attribute[0] = 0x00;
            attribute[1] = cookie ? 0x20 : 0x01; // XOR-MAPPED-ADDRESS, or MAPPED-ADDRESS
            attribute[3] = 8;
            attribute[5] = 1;
            const uint16_t port = cookie ? (uint16_t) (fromPort ^ 0x2112) : fromPort;
            attribute[6] = (uint8_t) (port >> 8);
            attribute[7] = (uint8_t) port;

            for (int i = 0; i < 4; ++i)
                attribute[8 + i] = cookie ? (uint8_t) (seen[i] ^ mask[i]) : seen[i];

            size_t size = 32;

            if (cookie)
            {
                const auto fingerprint = crc32Of (out, 32) ^ 0x5354554eu;
                const uint8_t tail[8] = { 0x80, 0x28, 0, 4, (uint8_t) (fingerprint >> 24), (uint8_t) (fingerprint >> 16),
                                          (uint8_t) (fingerprint >> 8), (uint8_t) fingerprint };
                std::memcpy (out + 32, tail, 8);
                size = 40;
            }

            sendto (fd, out, size, 0, (sockaddr*) &from, len);
        }
    }

    int fd = -1;
    int port = 0;
    std::atomic<bool> stop { false };
    std::atomic<int> requests { 0 };
    std::thread thread;
};
} // namespace

// The server's STUN entry reaches webrtcbin before it gathers: the offer
// carries the address the STUN server saw, within the gathering's bound.
TEST (OutgoingPeer, TheOfferCarriesTheAddressTheStunServerSaw)
{
    ASSERT_TRUE (inTestNetwork());
    StunResponder stun;
    WebRtcStreamer streamer;

    const auto offer = streamer.openOutgoing ({
        { "stun:" + std::string (kTestNetworkAddress) + ":" + std::to_string (stun.port), "", "" },
    });

    ASSERT_FALSE (offer.empty()) << streamer.getOutgoingFailure();
    EXPECT_GT (stun.requests.load(), 0);
    EXPECT_NE (offer.find (" 10.77.0.99 "), std::string::npos) << offer;
    EXPECT_NE (offer.find ("typ srflx"), std::string::npos) << offer;
    EXPECT_EQ (offer.find ("secret"), std::string::npos);
    streamer.closeOutgoing();
}

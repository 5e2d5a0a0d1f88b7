/*
 * Checks the first packet of a compound, then overwrites its sender info or makes room for one.
 * The checks come before the first write, so a false result leaves the vector untouched. Fields
 * are read and written big-endian, whatever the host's byte order.
 */
#include "webrtc/SenderReport.h"

namespace
{
constexpr uint8_t kSenderReport = 200;
constexpr uint8_t kReceiverReport = 201;
constexpr size_t kHeaderSize = 8; // first word, then the sender's SSRC
constexpr size_t kReportBlockSize = 24;

uint32_t read32 (const uint8_t* p) noexcept
{
    return ((uint32_t) p[0] << 24) | ((uint32_t) p[1] << 16) | ((uint32_t) p[2] << 8) | p[3];
}

void write32 (uint8_t* p, uint32_t v) noexcept
{
    p[0] = (uint8_t) (v >> 24);
    p[1] = (uint8_t) (v >> 16);
    p[2] = (uint8_t) (v >> 8);
    p[3] = (uint8_t) v;
}

void writeInfo (uint8_t* p, const SenderReport::SenderInfo& info) noexcept
{
    write32 (p, (uint32_t) (info.ntp >> 32));
    write32 (p + 4, (uint32_t) info.ntp);
    write32 (p + 8, info.rtpTimestamp);
    write32 (p + 12, info.packets);
    write32 (p + 16, info.octets);
}
} // namespace

bool SenderReport::rewrite (std::vector<uint8_t>& compound, uint32_t ssrc, const SenderInfo& info)
{
    if (compound.size() < kHeaderSize)
        return false;

    const auto first = compound[0];
    const auto type = compound[1];
    const size_t blocks = first & 0x1f;
    // The length field counts 32-bit words less one: a receiver report with one block says 7,
    // which is 8 * 4 = 32 bytes, 8 of header and 24 of block.
    const size_t length = 4 * ((size_t) ((compound[2] << 8) | compound[3]) + 1);

    if ((first >> 6) != 2 || (type != kSenderReport && type != kReceiverReport) || length > compound.size()
        || read32 (compound.data() + 4) != ssrc)
        return false;

    const size_t infoSize = type == kSenderReport ? senderInfoSize : 0;

    // The report blocks must fit in the packet's own length; padding (which
    // only the last packet of a compound may carry) makes the rest unknown.
    if ((first & 0x20) != 0 || kHeaderSize + infoSize + blocks * kReportBlockSize > length)
        return false;

    if (type == kSenderReport)
    {
        writeInfo (compound.data() + kHeaderSize, info);
        return true;
    }

    // That same report grows by five words: 32 / 4 - 1 + 5 = 12, or 52 bytes. The result must
    // still fit the 16-bit length field.
    const size_t words = length / 4 - 1 + senderInfoSize / 4;

    if (words > 0xffff)
        return false;

    compound.insert (compound.begin() + (std::ptrdiff_t) kHeaderSize, senderInfoSize, 0);
    // The first byte stays, since version and block count are the same in both types.
    compound[1] = kSenderReport;
    compound[2] = (uint8_t) (words >> 8);
    compound[3] = (uint8_t) words;
    writeInfo (compound.data() + kHeaderSize, info);
    return true;
}

uint64_t SenderReport::ntpFromUnixNs (int64_t unixNs) noexcept
{
    // 70 years and 17 leap days lie between the NTP era's start and 1970.
    constexpr uint64_t kEraOffsetSeconds = 2208988800ull;
    const auto ns = unixNs > 0 ? (uint64_t) unixNs : 0;
    const uint64_t seconds = ns / 1000000000ull + kEraOffsetSeconds;
    // The remainder is below 2^30, so the shift stays within 64 bits; half a second gives 2^31.
    const uint64_t fraction = ((ns % 1000000000ull) << 32) / 1000000000ull;
    return (seconds << 32) | fraction;
}

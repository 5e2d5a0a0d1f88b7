// The mid rule: the answer's media id taken from any offer text. Checked against
// a plain reading of the rule, written independently of the product's.

#include "webrtc/SdpAnswer.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
std::string expectedMid (const std::string& offer)
{
    const auto audio = offer.find ("m=audio");

    if (audio == std::string::npos)
        return "0";

    size_t nextSection = std::string::npos;

    for (size_t i = audio; i + 2 < offer.size(); ++i)
        if (offer[i] == '\n' && offer[i + 1] == 'm' && offer[i + 2] == '=')
        {
            nextSection = i;
            break;
        }

    const auto mid = offer.find ("a=mid:", audio);

    if (mid == std::string::npos || mid > nextSection)
        return "0";

    std::string value;

    for (size_t i = mid + 6; i < offer.size() && offer[i] != '\r' && offer[i] != '\n'; ++i)
        value.push_back (offer[i]);

    return value;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const std::string offer (reinterpret_cast<const char*> (data), size);
    const auto mid = SdpAnswer::midFor (offer);

    if (mid != expectedMid (offer) || mid.find_first_of ("\r\n") != std::string::npos)
    {
        std::fprintf (stderr, "mid rule: got \"%s\", expected \"%s\"\n", mid.c_str(), expectedMid (offer).c_str());
        std::abort();
    }

    return 0;
}

/*
 * Fills a buffer from getrandom and turns it into hex; a failed read ends in an exception rather
 * than a partial string.
 */
#include "RandomHex.h"

#include <cerrno>
#include <stdexcept>
#include <sys/random.h>
#include <vector>

bool fillRandom (unsigned char* out, std::size_t size) noexcept
{
    std::size_t got = 0;

    while (got < size)
    {
        // A call may deliver fewer bytes than asked, so each one starts after those already
        // written and asks only for the rest.
        const auto n = ::getrandom (out + got, size - got, 0);

        if (n < 0 && errno == EINTR)
            continue;

        if (n <= 0)
            return false;

        got += static_cast<std::size_t> (n);
    }

    return true;
}

std::string randomHex (std::size_t bytes)
{
    std::vector<unsigned char> b (bytes);

    if (! fillRandom (b.data(), b.size()))
        throw std::runtime_error ("no random source");

    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve (bytes * 2);

    for (const auto c : b)
    {
        hex.push_back (digits[c >> 4]);
        hex.push_back (digits[c & 0x0f]);
    }

    return hex;
}

#include "http/guards/AddressShares.h"

AddressShares::AddressShares (int s, HeldBy h) : share (s), heldBy (std::move (h)) {}

bool AddressShares::tryTake (const std::string& address)
{
    std::lock_guard<std::mutex> l (lock);
    auto& count = admitting[address];

    if (heldBy (address) + count >= share)
    {
        if (count == 0)
            admitting.erase (address);

        return false;
    }

    ++count;
    return true;
}

void AddressShares::giveBack (const std::string& address)
{
    std::lock_guard<std::mutex> l (lock);
    const auto it = admitting.find (address);

    if (it != admitting.end() && --it->second <= 0)
        admitting.erase (it);
}

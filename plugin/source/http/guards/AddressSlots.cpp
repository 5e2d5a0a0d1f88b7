#include "http/guards/AddressSlots.h"

#include <algorithm>

AddressSlots::AddressSlots (int max, StillHeld held) : maxPerAddress (max), stillHeld (std::move (held)) {}

int AddressSlots::countLocked (const std::string& address)
{
    const auto it = holders.find (address);

    if (it == holders.end())
        return 0;

    auto& holder = it->second;

    if (stillHeld)
        holder.kept.erase (std::remove_if (holder.kept.begin(), holder.kept.end(),
                                           [this] (const std::string& key) { return ! stillHeld (key); }),
                           holder.kept.end());
    else
        holder.kept.clear();

    const int n = holder.taken + (int) holder.kept.size();

    // Every address that ever connected would otherwise stay in the map.
    if (n == 0)
        holders.erase (it);

    return n;
}

bool AddressSlots::tryTake (const std::string& address)
{
    std::lock_guard<std::mutex> l (lock);

    if (countLocked (address) >= maxPerAddress)
        return false;

    ++holders[address].taken;
    return true;
}

void AddressSlots::giveBack (const std::string& address)
{
    std::lock_guard<std::mutex> l (lock);
    const auto it = holders.find (address);

    if (it == holders.end() || it->second.taken <= 0)
        return;

    --it->second.taken;
    countLocked (address);
}

void AddressSlots::keep (const std::string& address, const std::string& key)
{
    std::lock_guard<std::mutex> l (lock);
    auto& holder = holders[address];

    if (holder.taken > 0)
        --holder.taken;

    holder.kept.push_back (key);
}

int AddressSlots::count (const std::string& address)
{
    std::lock_guard<std::mutex> l (lock);
    return countLocked (address);
}

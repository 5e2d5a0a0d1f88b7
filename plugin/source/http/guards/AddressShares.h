#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

/** At most a fixed share of something that lives on (listeners) per remote
    address, checked and counted in one step: what an address holds now is
    asked under the lock that counts its admissions in progress, so that
    requests from one address admitted at the same moment cannot together pass
    its share. */
class AddressShares
{
public:
    using HeldBy = std::function<int (const std::string& address)>;

    AddressShares (int share, HeldBy heldBy);

    /** Room for one more from this address; give it back with giveBack() once
        the admission has ended (what it made is then counted by heldBy). */
    bool tryTake (const std::string& address);
    void giveBack (const std::string& address);

private:
    const int share;
    const HeldBy heldBy;
    std::mutex lock;
    std::map<std::string, int> admitting; // guarded by lock
};

#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

/** At most a few slots per remote address, so that one peer (a misbehaving
    client, a page reloading in a loop) cannot take what every other phone
    needs.

    A slot is taken by tryTake() and given back by giveBack(); or, once the
    work it guarded has made something that lives on (an answered offer whose
    peer has not connected yet), handed to that thing's key with keep(). A
    kept slot is free again as soon as stillHeld(key) says no: it is asked on
    the next tryTake() for that address. */
class AddressSlots
{
public:
    using StillHeld = std::function<bool (const std::string& key)>;

    explicit AddressSlots (int maxPerAddress, StillHeld stillHeld = {});

    bool tryTake (const std::string& address);
    void giveBack (const std::string& address);

    /** Turns a taken slot into one held by key. */
    void keep (const std::string& address, const std::string& key);

    /** The slots the address holds now, kept ones included. */
    int count (const std::string& address);

private:
    struct Holder
    {
        int taken = 0;
        std::vector<std::string> kept;
    };

    /** Caller holds lock. */
    int countLocked (const std::string& address);

    const int maxPerAddress;
    const StillHeld stillHeld;
    std::mutex lock;
    std::map<std::string, Holder> holders;
};

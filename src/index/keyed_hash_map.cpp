/*
 * Keeps ids and positions in one table whose size is a power of two, so a mask turns a hash into a
 * home slot. Lookup, insertion and removal all go through probe(), which stops at the id or at the
 * first vacant slot. Insertion grows the table before it passes three quarters full, and removal
 * closes the gap it makes, so an id is never cut off from its home slot.
 */
#include "index/keyed_hash_map.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

namespace tessaly {

namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

}  // namespace

std::uint64_t siphash13_u64(std::uint64_t k0, std::uint64_t k1, std::uint64_t m) {
    std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
    std::uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
    std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
    std::uint64_t v3 = 0x7465646279746573ULL ^ k1;
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
    const std::uint64_t last = std::uint64_t{8} << 56;  // message length 8, no tail bytes
    v3 ^= last;
    sip_round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    sip_round(v0, v1, v2, v3);
    sip_round(v0, v1, v2, v3);
    sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

void os_random_keys(std::uint64_t& k0, std::uint64_t& k1) {
    // getentropy exists on Linux (glibc 2.25, musl) and macOS alike and never returns short.
    std::uint64_t keys[2];
    if (getentropy(keys, sizeof keys) != 0) {
        throw std::runtime_error(std::string("getentropy failed: ") + std::strerror(errno));
    }
    k0 = keys[0];
    k1 = keys[1];
}

namespace {

// Linear probing stays fast while at most three quarters of the slots are taken.
std::size_t slots_for(std::size_t entries) {
    // Past this the sum below could wrap around to a table too small for the entries.
    if (entries > (std::size_t{1} << 60)) throw std::bad_alloc();
    std::size_t wanted = entries + entries / 3 + 1;
    std::size_t slots = 8;
    while (slots < wanted) {
        // The largest result is 2^59 slots; at 16 bytes each, one more doubling would make 2^64
        // bytes, which wraps.
        if (slots > (std::size_t{1} << 58)) throw std::bad_alloc();
        slots *= 2;
    }
    return slots;
}

}  // namespace

IdPositionMap::IdPositionMap() {
    os_random_keys(k0_, k1_);
    slots_.assign(8, Slot{0, VACANT});
    mask_ = 7;
}

// Ends because some slots are vacant at every load the map allows. An erased slot keeps its old
// id, so the position decides whether it is taken.
std::size_t IdPositionMap::probe(std::uint64_t id) const {
    std::size_t i = home(id);
    while (slots_[i].position != VACANT && slots_[i].id != id) i = (i + 1) & mask_;
    return i;
}

// Allocates the new array before changing anything, so a failed allocation leaves the map intact.
// slot_count must be a power of two, and mask_ must be set before probe() runs.
void IdPositionMap::rehash(std::size_t slot_count) {
    std::vector<Slot> old(slot_count, Slot{0, VACANT});
    old.swap(slots_);
    mask_ = slot_count - 1;
    for (const Slot& slot : old) {
        if (slot.position != VACANT) slots_[probe(slot.id)] = slot;
    }
}

void IdPositionMap::reserve(std::size_t count) {
    const std::size_t wanted = slots_for(count);
    if (wanted > slots_.size()) rehash(wanted);
}

std::optional<std::uint64_t> IdPositionMap::find(std::uint64_t id) const {
    if (size_ == 0) return std::nullopt;
    const Slot& slot = slots_[probe(id)];
    if (slot.position == VACANT) return std::nullopt;
    return slot.position;
}

// A position of all ones would read back as an empty slot, so it must not be passed in.
bool IdPositionMap::try_insert(std::uint64_t id, std::uint64_t position) {
    std::size_t i = probe(id);
    if (slots_[i].position != VACANT) return false;
    // With 8 slots the limit is 6, so a seventh id moves the table to 16. That makes i stale,
    // hence the second probe.
    if (size_ + 1 > slots_.size() - slots_.size() / 4) {
        rehash(slots_for(size_ + 1));
        i = probe(id);
    }
    slots_[i] = Slot{id, position};
    ++size_;
    return true;
}

void IdPositionMap::insert_or_assign(std::uint64_t id, std::uint64_t position) {
    if (!try_insert(id, position)) slots_[probe(id)].position = position;
}

std::optional<std::uint64_t> IdPositionMap::erase(std::uint64_t id) {
    if (size_ == 0) return std::nullopt;
    std::size_t hole = probe(id);
    if (slots_[hole].position == VACANT) return std::nullopt;
    const std::uint64_t position = slots_[hole].position;
    // Backward-shift deletion: pull later members of the probe run into the hole, so lookups
    // never need tombstones.
    std::size_t next = (hole + 1) & mask_;
    while (slots_[next].position != VACANT) {
        const std::size_t want = home(slots_[next].id);
        // An entry may move only if the hole is not before its home slot, or lookups would miss
        // it. With 8 slots, hole 6 and next 0, home 5 gives 3 >= 2 and moves; home 7 gives 1 and
        // stays.
        const bool movable = ((next - want) & mask_) >= ((next - hole) & mask_);
        if (movable) {
            slots_[hole] = slots_[next];
            hole = next;
        }
        next = (next + 1) & mask_;
    }
    slots_[hole].position = VACANT;
    --size_;
    return position;
}

}  // namespace tessaly

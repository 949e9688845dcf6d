// Hash map from caller ids to positions. Ids come from callers, so the hash is keyed with random
// keys from the operating system when a map is created: nobody can choose ids that collide.
// Open addressing with linear probing keeps one flat array of (id, position) pairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tessaly {

// SipHash-1-3 of one 64-bit word under a 128-bit key.
std::uint64_t siphash13_u64(std::uint64_t k0, std::uint64_t k1, std::uint64_t value);

// Two 64-bit keys from the operating system's random source.
void os_random_keys(std::uint64_t& k0, std::uint64_t& k1);

class IdPositionMap {
  public:
    IdPositionMap();

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Makes room for `count` entries in all, so that inserting up to that many never rehashes.
    void reserve(std::size_t count);

    std::optional<std::uint64_t> find(std::uint64_t id) const;
    bool contains(std::uint64_t id) const { return find(id).has_value(); }

    // Inserts id -> position unless the id is present; returns whether it was inserted.
    bool try_insert(std::uint64_t id, std::uint64_t position);
    // Inserts or replaces.
    void insert_or_assign(std::uint64_t id, std::uint64_t position);
    // Removes the id; returns its position if it was present.
    std::optional<std::uint64_t> erase(std::uint64_t id);

  private:
    struct Slot {
        std::uint64_t id;
        std::uint64_t position;  // VACANT marks an empty slot
    };
    static constexpr std::uint64_t VACANT = ~std::uint64_t{0};

    std::size_t home(std::uint64_t id) const { return siphash13_u64(k0_, k1_, id) & mask_; }
    // The slot holding `id`, or the empty slot where it would go.
    std::size_t probe(std::uint64_t id) const;
    void rehash(std::size_t slot_count);

    std::uint64_t k0_ = 0;
    std::uint64_t k1_ = 0;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

}  // namespace tessaly

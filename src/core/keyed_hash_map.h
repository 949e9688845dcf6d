// Hash map from caller ids to positions. Ids come from callers, so the hash is keyed with random
// keys from the operating system when a map is created: nobody can choose ids that collide.
#pragma once

#include <cstdint>
#include <unordered_map>

namespace tessaly {

// SipHash-1-3 of one 64-bit word under a 128-bit key.
std::uint64_t siphash13_u64(std::uint64_t k0, std::uint64_t k1, std::uint64_t value);

// Two 64-bit keys from the operating system's random source.
void os_random_keys(std::uint64_t& k0, std::uint64_t& k1);

class KeyedIdHash {
  public:
    KeyedIdHash() { os_random_keys(k0_, k1_); }
    std::size_t operator()(std::uint64_t id) const { return siphash13_u64(k0_, k1_, id); }

  private:
    std::uint64_t k0_ = 0;
    std::uint64_t k1_ = 0;
};

using IdPositionMap = std::unordered_map<std::uint64_t, std::uint64_t, KeyedIdHash>;

}  // namespace tessaly

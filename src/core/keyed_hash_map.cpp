/*
 * Hashes a 64-bit id under a 128-bit key and draws such keys from the kernel. KeyedIdHash calls
 * os_random_keys once, in its default constructor, and siphash13_u64 for each id it hashes. The
 * same id therefore hashes differently under different keys, and iteration order can change from
 * one map to the next.
 */
#include "core/keyed_hash_map.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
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
    std::uint64_t keys[2];
    auto* out = reinterpret_cast<unsigned char*>(keys);
    std::size_t got = 0;
    while (got < sizeof keys) {
        // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the
        // loop requests the remainder until all 16 bytes are there.
        ssize_t r = getrandom(out + got, sizeof keys - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("getrandom failed: ") + std::strerror(errno));
        }
        got += static_cast<std::size_t>(r);
    }
    // Assigned only once both words are complete, so a throw above leaves the caller's keys as
    // they were.
    k0 = keys[0];
    k1 = keys[1];
}

}  // namespace tessaly

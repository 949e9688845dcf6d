/*
 * Computes XXH64 with seed 0 over bytes that may arrive in pieces of any size. Full 32-byte
 * stripes are mixed into four running lanes, while a shorter remainder waits in a buffer for the
 * next call. The digest folds the lanes together, adds the total length, mixes in the buffered
 * tail and scrambles the result. The one-shot function runs through the same class, so both routes
 * agree.
 */
#include "support/checksum.h"

#include <algorithm>
#include <cstddef>

namespace tessaly {

namespace {

constexpr std::uint64_t P1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t P2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t P3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t P4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t P5 = 0x27D4EB2F165667C5ULL;

// r must lie in 1 to 63, since a shift by 64 is undefined.
inline std::uint64_t rotl(std::uint64_t x, int r) {
    return (x << r) | (x >> (64 - r));
}

// Little-endian loads whatever the host, through memcpy so that no alignment is assumed.
inline std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t value = 0;
    // Widening before the shift matters: a byte would promote to int, too narrow for shifts of 32
    // or more.
    for (int i = 0; i < 8; ++i) value |= std::uint64_t{p[i]} << (8 * i);
    return value;
}

inline std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= std::uint32_t{p[i]} << (8 * i);
    return value;
}

inline std::uint64_t round(std::uint64_t acc, std::uint64_t input) {
    return rotl(acc + input * P2, 31) * P1;
}

inline std::uint64_t merge_round(std::uint64_t acc, std::uint64_t value) {
    return (acc ^ round(0, value)) * P1 + P4;
}

void consume_stripe(std::array<std::uint64_t, 4>& lanes, const std::uint8_t* p) {
    for (int i = 0; i < 4; ++i) lanes[i] = round(lanes[i], load64(p + 8 * i));
}

}  // namespace

std::uint64_t xxh64(const std::uint8_t* data, std::size_t len) {
    Xxh64 state;
    state.update(data, len);
    return state.digest();
}

// The standard starting lanes for seed 0; the last one wraps modulo 2^64.
Xxh64::Xxh64() : lanes_{P1 + P2, P2, 0, 0 - P1} {}

// On return fewer than 32 bytes are pending. With 20 pending and 50 new bytes, 12 complete the
// buffered stripe, 32 are consumed directly and 6 are kept.
void Xxh64::update(const std::uint8_t* data, std::size_t len) {
    // An empty span may have no storage (a null pointer), to which no offset may be added.
    if (len == 0) return;
    total_ += len;
    if (pending_len_ + len < STRIPE) {
        std::copy(data, data + len, pending_.begin() + pending_len_);
        pending_len_ += len;
        return;
    }
    const std::uint8_t* p = data;
    const std::uint8_t* const end = data + len;
    if (pending_len_ != 0) {
        const std::size_t fill = STRIPE - pending_len_;
        std::copy(p, p + fill, pending_.begin() + pending_len_);
        consume_stripe(lanes_, pending_.data());
        p += fill;
        pending_len_ = 0;
    }
    for (; end - p >= static_cast<std::ptrdiff_t>(STRIPE); p += STRIPE) consume_stripe(lanes_, p);
    std::copy(p, end, pending_.begin());
    pending_len_ = static_cast<std::size_t>(end - p);
}

// Works on copies and leaves the state unchanged, so more data can be added afterwards.
std::uint64_t Xxh64::digest() const {
    std::uint64_t h;
    // Below 32 bytes no stripe has reached the lanes, so they hold only their starting values and
    // P5 is used instead.
    if (total_ >= STRIPE) {
        const auto& [v1, v2, v3, v4] = lanes_;
        h = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
        h = merge_round(h, v1);
        h = merge_round(h, v2);
        h = merge_round(h, v3);
        h = merge_round(h, v4);
    } else {
        h = P5;
    }
    h += total_;
    const std::uint8_t* p = pending_.data();
    const std::uint8_t* const end = p + pending_len_;
    // The tail goes in steps of 8, 4 and 1 bytes: 15 bytes make one word, one half word and three
    // single bytes.
    for (; p + 8 <= end; p += 8) h = rotl(h ^ round(0, load64(p)), 27) * P1 + P4;
    if (p + 4 <= end) {
        h = rotl(h ^ (std::uint64_t{load32(p)} * P1), 23) * P2 + P3;
        p += 4;
    }
    for (; p < end; ++p) h = rotl(h ^ (std::uint64_t{*p} * P5), 11) * P1;
    // Final shifts and multiplications spread every input bit's influence across the whole result.
    h ^= h >> 33;
    h *= P2;
    h ^= h >> 29;
    h *= P3;
    h ^= h >> 32;
    return h;
}

}  // namespace tessaly

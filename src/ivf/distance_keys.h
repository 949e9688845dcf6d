// Distances as the keys the inverted-file searches rank, bound and stop by: key = -distance, so
// that both metrics compare alike, larger being better.
#pragma once

#include <vector>

namespace tessaly {

// A list's distances as keys: negation is exact, so the caller gets the list's distances back.
inline void distances_to_keys(std::vector<float>& scores) {
    for (float& score : scores) score = -score;
}

// The keys of a distance search as distances, a zero as +0, as the lists report them.
inline float key_to_distance(float key) {
    const float distance = -key;
    return distance == 0.0f ? 0.0f : distance;
}

}  // namespace tessaly

#include "quantizer/codebook_cache.h"

#include <map>
#include <mutex>
#include <utility>

#include "support/fork_safety.h"

namespace tessaly {

namespace {

std::mutex mutex;
std::map<std::pair<std::uint64_t, std::uint64_t>, std::shared_ptr<const Codebook>> built;
// A child of fork() must never see the map half changed. Registered when the library loads, not
// on first use: a first use under way in another thread at a fork would leave the child waiting.
[[maybe_unused]] const bool held_across_fork = (hold_across_fork(mutex), true);

}  // namespace

std::shared_ptr<const Codebook> shared_codebook(std::uint64_t dim, std::uint64_t bits) {
    const auto key = std::make_pair(dim, bits);
    {
        std::lock_guard lock(mutex);
        auto found = built.find(key);
        if (found != built.end()) return found->second;
    }
    // Built outside the lock: two first users may both build, and get identical values.
    auto codebook = std::make_shared<const Codebook>(build_codebook(dim, bits));
    std::lock_guard lock(mutex);
    return built.try_emplace(key, std::move(codebook)).first->second;
}

}  // namespace tessaly

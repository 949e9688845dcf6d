// A batch's queries in groups, each group on one thread: the thread walks the index run by run, and
// each run of code blocks, read from memory once, serves every query of the group from cache.
#pragma once

#include <cstddef>

#include "index/result_sinks.h"
#include "index/scan_setup.h"

namespace tessaly {

// Queries that one work item of a batch carries through the index together.
inline constexpr std::size_t QUERY_GROUP = QUERY_LANES;

// Queries first .. first + count - 1 (at most QUERY_GROUP) on the calling thread. A top-k search
// filters runs in two phases where that pays (two_phase_pays); a range search scores everything.
// Defined for the two sinks, BestK and WithinRange.
template <typename Sink>
void scan_query_group(const ScanSetup& setup, std::size_t first, std::size_t count,
                      const Sink& sink);

}  // namespace tessaly

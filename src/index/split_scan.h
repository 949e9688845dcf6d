// One query spread over every thread, for batches with fewer queries than threads: the threads
// score pieces of the index in rounds, and the calling thread offers the scores in position order.
#pragma once

#include <cstddef>

#include "index/result_sinks.h"
#include "index/scan_setup.h"
#include "support/worker_pool.h"

namespace tessaly {

// Query q, in two phases when the bound serves a top-k search, otherwise exactly. Defined for the
// two sinks, BestK and WithinRange.
template <typename Sink>
void scan_query_split(const ScanSetup& setup, std::size_t q, WorkerPool& workers, const Sink& sink);

}  // namespace tessaly

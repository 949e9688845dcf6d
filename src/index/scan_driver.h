// The driver of every scan: queries rotated once, the index as the work items read it, and the
// batch handed out to the threads, by query groups or, with fewer queries than threads, one query
// over every thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "index/index_core.h"
#include "index/scan_setup.h"
#include "support/worker_pool.h"

namespace tessaly {

// Rotated queries and what the scan reads of the index.
struct PreparedScan {
    std::uint64_t nq;
    std::vector<float> rows;   // empty when nothing is stored: nothing is scored then
    std::vector<float> terms;  // each query's term (ScanSetup::query_terms), when it has one
    ScanSetup setup;
};

// The queries as every scan scores them: nq rows of rotation.padded_dim floats, each query
// through the Walsh stage (with signs) and the block rotation, scaled only by the rotation, never
// normalised.
std::vector<float> prepare_queries(const float* queries, std::uint64_t nq, std::uint64_t dim,
                                   const BlockRotation& rotation, const WalshSigns& signs);

// The steps every scan starts with, in the order that decides which fault a bad call reports:
// the dimension, the query count, then the caches. For a distance search the queries are centred
// on the index's mean before they are rotated, and each gets the term -|q - m|^2.
PreparedScan prepare_scan(const IndexCore& index, const float* queries, std::size_t len,
                          const AllowedPositions* allowed, Metric metric = Metric::InnerProduct);

// Every query through the sink: with fewer queries than threads each query is spread over all
// threads, otherwise groups of queries are. Defined for the two sinks, BestK and WithinRange.
template <typename Sink>
void scan_queries(const ScanSetup& setup, std::uint64_t nq, WorkerPool& workers, const Sink& sink);

}  // namespace tessaly

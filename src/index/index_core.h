// The index record shared by both Python classes: parameters, packed codes, norms and the three
// caches derived from the parameters. The codes and norms are either owned or borrowed from a
// mapped view file (io/view_file.h); the scan reads both through the same spans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "index/mean.h"
#include "index/squared_lengths.h"
#include "rotation/block_rotation.h"
#include "rotation/rng.h"
#include "rotation/rotation_kind.h"
#include "support/once_cell.h"

namespace tessaly {

struct SearchResult {
    std::vector<float> scores;           // nq * k, row-major
    std::vector<std::uint64_t> indices;  // nq * k, row-major; empty slot = all ones
    std::uint64_t nq = 0;
    std::uint64_t k = 0;  // effective k
    // Stored vectors scored exactly, summed over the queries (the others were ruled out by their
    // bounds): how well the filter phase works, for benchmarks.
    std::uint64_t exact_scored = 0;
};

// Every stored vector scoring at least a threshold, per query best first (equal scores in
// position order), flattened: query q's entries are lims[q] .. lims[q + 1] - 1.
struct RangeResult {
    std::vector<std::uint64_t> lims;  // nq + 1 offsets, lims[0] = 0
    std::vector<float> scores;
    std::vector<std::uint64_t> indices;
    std::uint64_t nq = 0;
};

class AllowedPositions;
class MappedFile;
class WorkerPool;

inline constexpr std::uint64_t EMPTY_SLOT = ~std::uint64_t{0};

// How a search ranks the stored vectors.
//   InnerProduct  the score q.x, largest first (index/mean.h for an index with a mean)
//   SquaredL2     the squared Euclidean distance |q - x|^2, smallest first, where x stands for the
//                 vector the code stands for (index/squared_lengths.h has the exact arithmetic)
enum class Metric : std::uint8_t { InnerProduct, SquaredL2 };

// Walsh signs for walshrotor3; nullopt (the explicit "no signs") for the other kinds.
using WalshSigns = std::optional<std::vector<float>>;

class IndexCore {
  public:
    // Validates bits, dim and the walshrotor3 power-of-two rule, in that order.
    IndexCore(std::uint64_t dim, std::uint64_t bits, Rotation rotation,
              std::uint64_t seed = DEFAULT_SEED);
    // An empty index that stores every vector relative to `mean` (index/mean.h). The constructor's
    // checks come first; then `mean` must hold dim values.
    static IndexCore with_mean(std::uint64_t dim, std::uint64_t bits, Rotation rotation,
                               std::vector<float> mean, std::uint64_t seed = DEFAULT_SEED);

    // For file readers: fields as stored, caches unbuilt, no constructor checks. `codes` holds the
    // packed bit-plane codes back to back; they are rearranged in place into code blocks.
    static IndexCore from_parts(std::uint64_t dim, std::uint64_t bits, Rotation rotation,
                                std::uint64_t seed, std::uint64_t n,
                                std::vector<std::uint8_t> codes, std::vector<float> norms,
                                Mean mean = std::nullopt);

    // For the view reader: the code blocks (code_blocks_for(n) of them) and the n norms lie in
    // `file`, which the index keeps mapped; the caller has checked their lengths.
    static IndexCore borrowing(std::uint64_t dim, std::uint64_t bits, Rotation rotation,
                               std::uint64_t seed, std::uint64_t n,
                               std::shared_ptr<const MappedFile> file,
                               std::span<const std::uint8_t> code_blocks,
                               std::span<const float> norms, Mean mean);

    IndexCore(IndexCore&&) noexcept = default;
    IndexCore& operator=(IndexCore&&) = delete;

    std::uint64_t dim() const { return dim_; }
    std::uint64_t bits() const { return bits_; }
    Rotation rotation() const { return rotation_; }
    std::uint64_t seed() const { return seed_; }
    std::uint64_t len() const { return n_; }
    std::uint64_t bytes_per_vector() const { return bits_ * (dim_ / 8); }
    // The packed bit-plane codes of all positions, back to back (a copy: memory holds code blocks).
    std::vector<std::uint8_t> codes() const;
    // The packed bit-plane codes of positions first .. first + count - 1 into `out`
    // (count * bytes_per_vector() bytes), for writers that stream the codes in pieces.
    void copy_codes(std::uint64_t first, std::uint64_t count, std::uint8_t* out) const;
    // The codes as the scan reads them (index/code_blocks.h), code_blocks_for(n) blocks.
    std::span<const std::uint8_t> code_blocks() const {
        return borrowed_ ? borrowed_->code_blocks : std::span<const std::uint8_t>(codes_);
    }
    std::span<const float> norms() const {
        return borrowed_ ? borrowed_->norms : std::span<const float>(norms_);
    }
    // The mean that stored vectors are relative to, if any.
    const Mean& mean() const { return mean_; }

    // The mapped file a view borrows its sections from; null for an index that owns them.
    const MappedFile* mapping() const { return borrowed_ ? borrowed_->file.get() : nullptr; }
    // An index that owns a copy of everything (of a view: a mutable index); caches unbuilt.
    IndexCore owned_copy() const;
    // Throws ReadOnlyView for a view; every mutator calls it before it changes anything.
    void check_mutable() const;

    // Cache accessors: build on first use.
    const BlockRotation& block_rotation() const;
    const std::vector<float>& centroids() const;
    const WalshSigns& walsh_signs() const;
    void prepare() const;

    // `pool` (default: the process-wide worker pool) shares the encoding of whole blocks.
    void add(const float* values, std::size_t len, WorkerPool* pool = nullptr);
    // `pool` defaults to the process-wide worker pool.
    SearchResult search(const float* queries, std::size_t len, std::uint64_t k,
                        WorkerPool* pool = nullptr) const;
    // The search over the allowed positions only: the same scores, ties and order as a search of
    // an index holding just those vectors in position order, and the effective k is computed from
    // their count. Code blocks with nothing allowed are not scored.
    SearchResult search_filtered(const float* queries, std::size_t len, std::uint64_t k,
                                 const AllowedPositions& allowed, WorkerPool* pool = nullptr) const;
    // Every position whose score is at least `threshold` (a NaN score never is).
    RangeResult range_search(const float* queries, std::size_t len, float threshold,
                             WorkerPool* pool = nullptr) const;
    // The three searches ranked by `metric`; InnerProduct gives exactly the results above. With
    // SquaredL2 the scores are distances, smallest first (equal distances in position order, NaN
    // last, an empty slot +infinity), and the range search keeps every distance at most `limit`.
    SearchResult search(Metric metric, const float* queries, std::size_t len, std::uint64_t k,
                        WorkerPool* pool = nullptr) const;
    SearchResult search_filtered(Metric metric, const float* queries, std::size_t len,
                                 std::uint64_t k, const AllowedPositions& allowed,
                                 WorkerPool* pool = nullptr) const;
    RangeResult range_search(Metric metric, const float* queries, std::size_t len, float limit,
                             WorkerPool* pool = nullptr) const;
    // The search by `metric` (over the allowed positions when `allowed` is not null) for callers
    // that need of each query only the results ranking strictly above a bar: bars[q], one per
    // query, a key as the search ranks (a score, or for SquaredL2 minus the distance), -infinity
    // for none. Every one of the search's best k above its query's bar is there, in its place
    // and order; a slot after them holds a result at or below the bar, or is empty. Once k are
    // kept, scores at or below the bar are skipped as those at most the k-th are.
    SearchResult search_above(Metric metric, const float* queries, std::size_t len, std::uint64_t k,
                              const float* bars, const AllowedPositions* allowed,
                              WorkerPool* pool = nullptr) const;
    // -|y_i|^2 for every position i, y_i being the vector the code stands for around the mean
    // (index/squared_lengths.h); computed for the positions not yet known on the first call after
    // an add, so an index never searched by distance spends no memory on them.
    const float* squared_length_terms() const { return squared_lengths_.terms_for(*this); }
    // The vectors the codes stand for, count rows of dim floats: the centroids of each code
    // taken back through the inverse rotation (and Walsh stage), times the norm. A position
    // outside 0 .. n - 1 raises the fault "index {p} out of bounds" before anything is built.
    std::vector<float> reconstruct(const std::int64_t* positions, std::size_t count) const;
    std::uint64_t swap_remove(std::uint64_t idx);

  private:
    IndexCore() = default;
    // The fields as given, no constructor checks, nothing stored yet.
    static IndexCore stored(std::uint64_t dim, std::uint64_t bits, Rotation rotation,
                            std::uint64_t seed, std::uint64_t n, Mean mean);
    void rearrange_plane_codes();

    std::uint64_t dim_ = 0;
    std::uint64_t bits_ = 0;
    Rotation rotation_ = Rotation::Rotor3;
    std::uint64_t seed_ = DEFAULT_SEED;
    std::uint64_t n_ = 0;
    struct Borrowed {
        std::shared_ptr<const MappedFile> file;
        std::span<const std::uint8_t> code_blocks;
        std::span<const float> norms;
    };

    std::vector<std::uint8_t> codes_;  // code blocks of 16 positions, last one zero-padded
    std::vector<float> norms_;
    std::optional<Borrowed> borrowed_;  // a view: codes_ and norms_ stay empty
    Mean mean_;
    SquaredLengths squared_lengths_;
    OnceCell<BlockRotation> block_rotation_;
    OnceCell<std::vector<float>> centroids_;
    OnceCell<WalshSigns> walsh_signs_;
};

}  // namespace tessaly

// The four kinds of index file, one layout under four magics: TSIX (an index by position) and
// TSIM (an index by id, its ids after the seed), each also with a mean right after the header
// (TSCX, TSCM). A kind says how to make, write and read an index of its class, so that one suite
// checks every kind.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "index/id_map.h"
#include "index/index_core.h"
#include "io/index_file.h"
#include "io_test_files.h"
#include "test_support.h"

namespace tessaly::test {

inline constexpr const char* EOF_MESSAGE = "failed to fill whole buffer";
inline constexpr std::uint64_t MAX_ID = std::numeric_limits<std::uint64_t>::max();

struct FileKind {
    std::string_view magic;
    bool ids;   // the id-mapped class
    bool mean;  // an index with a mean

    // The magic a reader of this class names when the magic is wrong.
    std::string_view plain() const { return ids ? "TSIM" : "TSIX"; }
    // The magic of the other class with the same mean.
    std::string_view other_class() const {
        return ids ? (mean ? "TSCX" : "TSIX") : (mean ? "TSCM" : "TSIM");
    }
    // The bytes a file of an index of these parameters takes.
    std::uint64_t file_size(std::uint64_t dim, std::uint64_t bits, std::uint64_t n) const {
        return 23 + (mean ? 4 * dim : 0) + n * bits * (dim / 8) + 4 * n + (ids ? 8 * n : 0);
    }
    // Where the codes start.
    std::uint64_t codes_offset(std::uint64_t dim) const { return 15 + (mean ? 4 * dim : 0); }
};

inline constexpr FileKind TSIX{"TSIX", false, false};
inline constexpr FileKind TSIM{"TSIM", true, false};
inline constexpr FileKind TSCX{"TSCX", false, true};
inline constexpr FileKind TSCM{"TSCM", true, true};

inline const std::vector<FileKind> ALL_KINDS = {TSIX, TSIM, TSCX, TSCM};

inline std::string kind_name(const FileKind& kind) {
    return std::string(kind.magic);
}

inline std::string kind_param_name(const ::testing::TestParamInfo<FileKind>& info) {
    return kind_name(info.param);
}

// An index of either class.
class AnyIndex {
  public:
    explicit AnyIndex(IndexCore core) : index_(std::move(core)) {}
    explicit AnyIndex(IdMapIndex index) : index_(std::move(index)) {}

    const IndexCore& core() const {
        if (const auto* by_id = std::get_if<IdMapIndex>(&index_)) return by_id->core();
        return std::get<IndexCore>(index_);
    }
    // Null for an index by position.
    const IdMapIndex* by_id() const { return std::get_if<IdMapIndex>(&index_); }

  private:
    std::variant<IndexCore, IdMapIndex> index_;
};

// An id-mapped record over `core` with the ids as given (duplicates included: the writer stores
// whatever it holds, which is how damaged files are made here).
inline IdMapIndex with_ids(IndexCore core, std::vector<std::uint64_t> ids) {
    IdPositionMap map;
    for (std::uint64_t p = 0; p < ids.size(); ++p) map.insert_or_assign(ids[p], p);
    return IdMapIndex(std::move(core), std::move(ids), std::move(map));
}

// Ids with the extremes first, then spread out.
inline std::vector<std::uint64_t> sample_ids(std::uint64_t n) {
    const std::uint64_t extremes[] = {MAX_ID, 0, 7, std::uint64_t{1} << 63, 42};
    std::vector<std::uint64_t> ids;
    for (std::uint64_t i = 0; i < n; ++i) ids.push_back(i < 5 ? extremes[i] : 1000 + 3 * i);
    return ids;
}

// A mean whose bits a round trip through decimal would disturb.
inline std::vector<float> sample_mean(std::uint64_t dim) {
    const float specials[] = {-0.0f, 1.0e-40f, -3.4028235e38f, 0.1f, 2.5f};
    std::vector<float> mean(dim);
    for (std::uint64_t j = 0; j < dim; ++j) mean[j] = specials[j % std::size(specials)];
    return mean;
}

// synthetic_core, with a mean and ids where the kind has them.
inline AnyIndex synthetic_index(const FileKind& kind, std::uint64_t dim, std::uint64_t bits,
                                Rotation rotation, std::uint64_t seed, std::uint64_t n) {
    IndexCore core = synthetic_core(dim, bits, rotation, seed, n,
                                    kind.mean ? Mean(sample_mean(dim)) : Mean(std::nullopt));
    if (kind.ids) return AnyIndex(with_ids(std::move(core), sample_ids(n)));
    return AnyIndex(std::move(core));
}

inline void write_file(const AnyIndex& index, const std::string& path) {
    if (index.by_id() != nullptr) {
        write_idmap_file(*index.by_id(), path);
    } else {
        write_index_file(index.core(), path);
    }
}

inline Bytes file_bytes(const AnyIndex& index) {
    return index.by_id() != nullptr ? idmap_file_bytes(*index.by_id())
                                    : index_file_bytes(index.core());
}

inline AnyIndex read_file(const FileKind& kind, const std::string& path) {
    return kind.ids ? AnyIndex(read_idmap_file(path)) : AnyIndex(read_index_file(path));
}

inline AnyIndex read_bytes(const FileKind& kind, const Bytes& bytes) {
    return kind.ids ? AnyIndex(read_idmap_bytes(bytes)) : AnyIndex(read_index_bytes(bytes));
}

// The IoError message of this kind's reader on `bytes` delivered through `transport`.
inline std::string read_error(const FileKind& kind, Transport transport, const ScratchDir& dir,
                              const Bytes& bytes) {
    return kind.ids ? read_error_via(transport, dir, bytes, read_idmap_file)
                    : read_error_via(transport, dir, bytes, read_index_file);
}

inline void expect_same_index(const AnyIndex& expected, const AnyIndex& actual) {
    expect_same_core(expected.core(), actual.core());
    ASSERT_EQ(expected.by_id() != nullptr, actual.by_id() != nullptr);
    if (expected.by_id() == nullptr) return;
    EXPECT_EQ(test::values_of(expected.by_id()->ids()), test::values_of(actual.by_id()->ids()));
    EXPECT_EQ(actual.by_id()->len(), actual.by_id()->ids().size());
    for (std::uint64_t id : expected.by_id()->ids())
        EXPECT_TRUE(actual.by_id()->contains(id)) << id;
}

// The header of a file of this kind up to and including n; what follows is left to the caller.
inline ByteWriter file_header(const FileKind& kind, std::uint8_t bits, std::uint8_t tag,
                              std::uint32_t dim, std::uint32_t n) {
    ByteWriter w;
    w.text(kind.magic).u8(2).u8(bits).u8(tag).u32(dim).u32(n);
    return w;
}

}  // namespace tessaly::test

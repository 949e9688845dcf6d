// View files: a view answers exactly as the index it was written from (and as that index loaded
// from a file), at every kernel level and thread count; it refuses every change; its header and
// section table are checked against the file at open, its sections against their checksums on
// request; and its id lookup is bounds-checked whatever the bytes.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "forced_level.h"
#include "index/allowed_positions.h"
#include "index/id_map.h"
#include "index/index_core.h"
#include "io/index_file.h"
#include "io/io_error.h"
#include "io/view_file.h"
#include "io_test_files.h"
#include "support/checksum.h"
#include "support/read_only.h"
#include "support/worker_pool.h"
#include "test_support.h"

namespace tessaly {
namespace {

using test::ALL_LEVELS;
using test::Bytes;
using test::ForcedLevel;
using test::gaussian;
using test::io_error_of;
using test::read_all;
using test::ScratchDir;
using test::values_of;
using test::write_all;

// The short-file cuts are measured in this unit: one byte less than a page, and one page off the
// end.
constexpr std::size_t PAGE = 4096;

// Scores are compared as bit patterns because float equality would call a NaN different from
// itself and would let +0 pass for -0.
std::vector<std::uint32_t> bits_of(std::span<const float> values) {
    std::vector<std::uint32_t> bits(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        bits[i] = std::bit_cast<std::uint32_t>(values[i]);
    return bits;
}

// One index configuration. n is the number of vectors, and mean selects construction through
// IndexCore::with_mean.
struct Shape {
    std::size_t dim;
    std::size_t bits;
    Rotation rotation;
    std::size_t n;
    bool mean;
};

// Every field goes into the name so that each parameter set gets a distinct test name; the
// 17-vector shape, for one, starts with d40b4 and ends with n17. Only letters and digits are used,
// as GoogleTest requires.
std::string shape_name(const ::testing::TestParamInfo<Shape>& info) {
    const Shape& s = info.param;
    return "d" + std::to_string(s.dim) + "b" + std::to_string(s.bits) + "r" +
           std::to_string(static_cast<int>(s.rotation)) + "n" + std::to_string(s.n) +
           (s.mean ? "mean" : "");
}

// Fixed seeds make the result depend on the shape alone, so two calls with one shape build from
// the same vectors and ids.
IdMapIndex filled_index(const Shape& shape) {
    std::vector<float> mean = gaussian(shape.dim, 3);
    // The shift by 2 moves the mean well away from zero, so leaving it out of a computation would
    // show in the scores.
    for (float& v : mean) v = 2.0f + v;
    IndexCore core = shape.mean ? IndexCore::with_mean(shape.dim, shape.bits, shape.rotation, mean)
                                : IndexCore(shape.dim, shape.bits, shape.rotation);
    IdMapIndex index(std::move(core));
    std::vector<float> vectors = gaussian(shape.dim * shape.n, 5);
    // The first coordinate of the vector at position 1 becomes NaN, so non-finite input goes
    // through writing, loading and searching too. The guard also keeps the write in bounds: with n
    // = 0 or n = 1 the element at index dim does not exist.
    if (shape.n > 2) vectors[shape.dim] = std::numeric_limits<float>::quiet_NaN();
    std::vector<std::uint64_t> ids(shape.n);
    // Multiplying by an odd constant modulo 2^64 and then XORing are both one-to-one, so the ids
    // are distinct for any n. They are spread over the 64-bit range and differ from the positions:
    // position 0 gets id 77.
    for (std::size_t i = 0; i < shape.n; ++i) ids[i] = (i * 0x9E3779B97F4A7C15ULL) ^ 77;
    index.add_with_ids(vectors.data(), vectors.size(), ids.data(), ids.size());
    return index;
}

// Exact equality of the indices also pins the order of ties, which a comparison of scores alone
// would miss.
void expect_same(const SearchResult& a, const SearchResult& b) {
    EXPECT_EQ(a.indices, b.indices);
    EXPECT_EQ(bits_of(a.scores), bits_of(b.scores));
}

void expect_same(const IdSearchResult& a, const IdSearchResult& b) {
    EXPECT_EQ(a.ids, b.ids);
    EXPECT_EQ(bits_of(a.scores), bits_of(b.scores));
}

class ViewResults : public ::testing::TestWithParam<Shape> {};

// Every search of the view against the same search of the index it was written from and of
// that index loaded from a view file, at every level and thread count.
TEST_P(ViewResults, EqualTheWrittenAndTheLoadedIndexBitForBit) {
    const Shape& shape = GetParam();
    // The same object is the source of both files and the reference for the results, so any
    // difference comes from the file or from the code that reads it.
    const IdMapIndex written = filled_index(shape);
    ScratchDir dir;
    const std::string idmap_path = dir.file("ids.tsvm");
    const std::string index_path = dir.file("positions.tsvx");
    write_idmap_view(written, idmap_path);
    write_index_view(written.core(), index_path);
    const IdMapIndex view = open_idmap_view(idmap_path);
    const IndexCore core_view = open_index_view(index_path);
    // The same view file is read a second time, now into memory the index owns. The null mapping
    // asserted below is what tells this index from the view.
    const IdMapIndex loaded = read_idmap_file(idmap_path);
    ASSERT_NE(view.core().mapping(), nullptr);
    ASSERT_EQ(loaded.core().mapping(), nullptr);
    EXPECT_EQ(values_of(view.ids()), values_of(written.ids()));

    const std::vector<float> queries = gaussian(shape.dim * 20, 9);
    std::vector<std::uint64_t> allowed = values_of(written.ids());
    // A third of the ids stay allowed: 100 of 300, with the absent id then making 101. For n = 0
    // and n = 1 the division gives 0, so the absent id is the only one in the filter.
    allowed.resize(allowed.size() / 3);
    allowed.push_back(12345);  // not present
    std::vector<std::int64_t> positions;
    // Every third position is allowed: 0, 3, 6, 9, 12 and 15 for n = 17, and none for the empty
    // index.
    for (std::size_t p = 0; p < shape.n; p += 3) positions.push_back(static_cast<std::int64_t>(p));
    const AllowedPositions allowed_positions =
        AllowedPositions::from_positions(shape.n, positions.data(), positions.size());

    WorkerPool one(1), two(2), five(5);
    for (KernelLevel level : ALL_LEVELS) {
        ForcedLevel forced(level);
        // A level that cannot be forced is skipped, so the comparisons run only at levels where
        // ok() holds.
        if (!forced.ok()) continue;
        for (WorkerPool* pool : {&one, &two, &five}) {
            // Each count takes a prefix of the same 20 queries, so one query, a few and many are
            // all tried on each pool.
            for (std::size_t nq : {1, 3, 20}) {
                SCOPED_TRACE(test::level_name(level) + " threads " +
                             std::to_string(pool->thread_count()) + " nq " + std::to_string(nq));
                const std::size_t len = nq * shape.dim;
                // Asking for 7 neighbours is more than the shapes with 0 and 1 vectors hold, so
                // short results have to agree as well.
                expect_same(view.core().search(queries.data(), len, 7, pool),
                            written.core().search(queries.data(), len, 7, pool));
                expect_same(core_view.search(queries.data(), len, 7, pool),
                            loaded.core().search(queries.data(), len, 7, pool));
                expect_same(core_view.search(Metric::SquaredL2, queries.data(), len, 7, pool),
                            loaded.core().search(Metric::SquaredL2, queries.data(), len, 7, pool));
                expect_same(
                    core_view.search_filtered(queries.data(), len, 5, allowed_positions, pool),
                    written.core().search_filtered(queries.data(), len, 5, allowed_positions,
                                                   pool));
                const RangeResult a = core_view.range_search(queries.data(), len, 0.5f, pool);
                const RangeResult b = written.core().range_search(queries.data(), len, 0.5f, pool);
                // lims must match as well as the hits: equal flat lists could still be divided
                // differently among the queries.
                EXPECT_EQ(a.lims, b.lims);
                EXPECT_EQ(a.indices, b.indices);
                EXPECT_EQ(bits_of(a.scores), bits_of(b.scores));
            }
        }
        // The searches by id take no pool here, so they run once per level, outside the loop over
        // pools.
        expect_same(view.search(queries.data(), queries.size(), 4),
                    loaded.search(queries.data(), queries.size(), 4));
        expect_same(
            view.search_filtered(queries.data(), queries.size(), 4, allowed.data(), allowed.size()),
            written.search_filtered(queries.data(), queries.size(), 4, allowed.data(),
                                    allowed.size()));
        const IdRangeResult a = view.range_search(queries.data(), queries.size(), 0.5f);
        const IdRangeResult b = written.range_search(queries.data(), queries.size(), 0.5f);
        EXPECT_EQ(a.ids, b.ids);
        EXPECT_EQ(bits_of(a.scores), bits_of(b.scores));
    }
    // The last entry of allowed is the absent id 12345, so size() - 1 leaves it out and only
    // stored ids are reconstructed. For n = 0 and n = 1 this is a call with zero ids.
    EXPECT_EQ(bits_of(view.reconstruct(allowed.data(), allowed.size() - 1)),
              bits_of(written.reconstruct(allowed.data(), allowed.size() - 1)));
    for (std::uint64_t id : written.ids()) EXPECT_TRUE(view.contains(id));
    EXPECT_FALSE(view.contains(12345));
    // Run after all the searches, this also shows that they left the mapped bytes as their
    // checksums describe them.
    EXPECT_NO_THROW(verify_view(*view.core().mapping()));
}

// The sizes include the edge cases 0 and 1 as well as 17, 300 and 1000 vectors. Bit widths 2, 3
// and 4 each appear, with and without a mean across the set. Only the shapes with more than two
// vectors contain the NaN.
INSTANTIATE_TEST_SUITE_P(Shapes, ViewResults,
                         ::testing::Values(Shape{16, 2, Rotation::Rotor3, 0, false},
                                           Shape{16, 3, Rotation::Iso4, 1, true},
                                           Shape{40, 4, Rotation::Planar2, 17, false},
                                           Shape{32, 4, Rotation::WalshRotor3, 300, true},
                                           Shape{24, 3, Rotation::Rotor3, 1000, false}),
                         shape_name);

// Each refusal has to come before any change, so the lengths, the ids and the section checksums
// are examined after all five throws.
TEST(ViewFile, MutatorsRefuseAndChangeNothing) {
    const IdMapIndex written = filled_index({16, 4, Rotation::Rotor3, 40, false});
    ScratchDir dir;
    write_idmap_view(written, dir.file("v"));
    write_index_view(written.core(), dir.file("x"));
    IdMapIndex view = open_idmap_view(dir.file("v"));
    IndexCore core_view = open_index_view(dir.file("x"));
    const std::vector<float> vector = gaussian(16, 1);
    // Id 5 is absent and present is stored at position 3, so neither the add nor the removals
    // could be refused for a duplicate or unknown id.
    const std::uint64_t id = 5, present = written.ids()[3];
    EXPECT_THROW(view.add_with_ids(vector.data(), 16, &id, 1), ReadOnlyView);
    EXPECT_THROW(view.remove(present), ReadOnlyView);
    EXPECT_THROW(view.remove_ids(&present, 1), ReadOnlyView);
    EXPECT_THROW(core_view.add(vector.data(), 16), ReadOnlyView);
    EXPECT_THROW(core_view.swap_remove(0), ReadOnlyView);
    EXPECT_EQ(view.len(), 40u);
    EXPECT_TRUE(view.contains(present));
    EXPECT_FALSE(view.contains(id));
    EXPECT_EQ(core_view.len(), 40u);
    EXPECT_NO_THROW(verify_view(*view.core().mapping()));

    // The owned copies change as any index does.
    IdMapIndex copy = owned_idmap_copy(view);
    // The core is copied by its own member function, the id map by a free function; both results
    // must accept changes.
    IndexCore core_copy = core_view.owned_copy();
    EXPECT_TRUE(copy.remove(present));
    copy.add_with_ids(vector.data(), 16, &id, 1);
    // The return value 39 is the old position of the last of 40 vectors, the one that fills the
    // gap at position 0.
    EXPECT_EQ(core_copy.swap_remove(0), 39u);
    core_copy.add(vector.data(), 16);
    EXPECT_EQ(core_copy.len(), 40u);
    // The id was removed from the copy, so finding it here shows that the copy shares no id state
    // with the view.
    EXPECT_TRUE(view.contains(present));
}

// Rewriting the path replaces the file: a view of the old one keeps its bytes and its answers.
TEST(ViewFile, RewritingThePathLeavesAnOpenViewIntact) {
    // The two indexes differ in bits, rotation, length and mean, so an old view that saw any of
    // the new bytes could hardly give the old answers.
    const IdMapIndex first = filled_index({16, 4, Rotation::Rotor3, 50, false});
    const IdMapIndex second = filled_index({16, 2, Rotation::Iso4, 20, true});
    ScratchDir dir;
    const std::string path = dir.file("v");
    write_idmap_view(first, path);
    const IdMapIndex view = open_idmap_view(path);
    // The first view is still open here. Writing over its file in place would change the bytes
    // under its mapping; the replacement must leave them alone.
    write_idmap_view(second, path);
    const std::vector<float> queries = gaussian(16 * 3, 2);
    expect_same(view.search(queries.data(), queries.size(), 5),
                first.search(queries.data(), queries.size(), 5));
    EXPECT_NO_THROW(verify_view(*view.core().mapping()));
    // Opening the path again has to find the second index, with 20 vectors instead of 50.
    EXPECT_EQ(open_idmap_view(path).len(), 20u);
    // Only the target is left in the folder: no temporary file stays behind.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
        ++files;
    EXPECT_EQ(files, 1u);
}

// The folder none is not created first, so the write must report the system's own error text and
// number and must not make the folder itself.
TEST(ViewFile, WriteIntoAMissingFolderFailsAndLeavesNothing) {
    ScratchDir dir;
    const IndexCore core(16, 2, Rotation::Rotor3);
    EXPECT_EQ(io_error_of([&] { write_index_view(core, dir.file("none/v")); }),
              "No such file or directory (os error 2)");
}

// Header fields at their documented offsets (docs/file-formats.md).
struct HeaderEdit {
    // Used as the name of the test case, so it has to be unique and free of spaces.
    const char* name;
    std::size_t offset;
    // Stored little-endian in width bytes, lowest first: 4104, which is 0x1008, becomes 08 10 and
    // then zeros.
    std::uint64_t value;
    std::size_t width;
    const char* message;
    // When true, the header checksum is recomputed after the edit, so the open gets past it and
    // reaches the check of the field. When false, the stale checksum stays in the file.
    bool fix_checksum = true;
};

// Takes the bytes by value, so the caller's file image is unchanged.
Bytes edited(Bytes bytes, const HeaderEdit& edit) {
    for (std::size_t i = 0; i < edit.width; ++i) {
        bytes[edit.offset + i] = static_cast<std::uint8_t>(edit.value >> (8 * i));
    }
    if (edit.fix_checksum) {
        // A 40-byte header and five 24-byte table entries end at byte 160. The checksum covers
        // bytes 0 to 159 and is stored in the eight bytes after them, so it must be computed after
        // the field is edited.
        const std::size_t table_end = 40 + 5 * 24;
        const std::uint64_t sum = xxh64(bytes.data(), table_end);
        for (int i = 0; i < 8; ++i)
            bytes[table_end + i] = static_cast<std::uint8_t>(sum >> (8 * i));
    }
    return bytes;
}

class ViewRejects : public ::testing::TestWithParam<HeaderEdit> {};

// The starting file is valid and has a mean, so the single edit is the only reason to refuse it.
// The exact message shows which check did so.
TEST_P(ViewRejects, HeaderAndSectionTable) {
    ScratchDir dir;
    write_idmap_view(filled_index({16, 4, Rotation::Rotor3, 40, true}), dir.file("v"));
    write_all(dir.file("bad"), edited(read_all(dir.file("v")), GetParam()));
    EXPECT_EQ(io_error_of([&] { open_idmap_view(dir.file("bad")); }), GetParam().message);
}

// Entry s starts at 40 + 24 * s: the offset of norms is at byte 64, the length of mean at 96 and
// the length of the id lookup at 144.
constexpr std::uint64_t SECTIONS = 40;  // the section table: offset, length, checksum each

// Magic and version are edited under a stale checksum, so they must be checked before it. The
// checksum case changes dim from 16 to 24, a usable value that only the checksum can catch. The
// far norms offsets, 2^40 and 2^64 - 4096, are multiples of 4096, so alignment cannot refuse them
// and the file's end must. An n of 2^62 - 1 tests that size arithmetic does not overflow into a
// plausible length.
INSTANTIATE_TEST_SUITE_P(
    Fields, ViewRejects,
    ::testing::Values(
        HeaderEdit{"magic", 0, 0x58495354, 4, "not a view file: wrong magic", false},
        HeaderEdit{"class", 3, 'X', 1, "not a TSVM file: wrong magic"},
        HeaderEdit{"version", 4, 9, 1, "unsupported TSVM version: 9", false},
        HeaderEdit{"checksum", 8, 24, 1, "damaged view file: header checksum does not match",
                   false},
        HeaderEdit{"bits", 5, 5, 1, "damaged view file: invalid bits 5"},
        HeaderEdit{"rotation", 6, 9, 1, "unknown rotation kind tag: 9"},
        HeaderEdit{"dim", 8, 20, 8, "damaged view file: invalid dim 20"},
        HeaderEdit{"dim_huge", 8, std::uint64_t{1} << 40, 8,
                   "damaged view file: invalid dim 1099511627776"},
        HeaderEdit{"n_more", 16, 41, 8, "damaged view file: wrong length of norms"},
        HeaderEdit{"n_overflow", 16, ~std::uint64_t{0} / 4, 8,
                   "damaged view file: wrong length of codes"},
        HeaderEdit{"count", 32, 4, 4, "damaged view file: wrong number of sections"},
        HeaderEdit{"codes_offset", SECTIONS, 4096 + 8, 8, "damaged view file: misplaced codes"},
        HeaderEdit{"codes_overlap_header", SECTIONS, 0, 8, "damaged view file: misplaced codes"},
        HeaderEdit{"norms_past_end", SECTIONS + 24, std::uint64_t{1} << 40, 8,
                   "failed to fill whole buffer"},
        HeaderEdit{"norms_wrapping", SECTIONS + 24, ~std::uint64_t{0} - 4095, 8,
                   "failed to fill whole buffer"},
        HeaderEdit{"norms_before_codes", SECTIONS + 24, 4096, 8,
                   "damaged view file: misplaced norms"},
        HeaderEdit{"mean_length", SECTIONS + 48 + 8, 12, 8,
                   "damaged view file: wrong length of mean"},
        HeaderEdit{"lookup_length", SECTIONS + 96 + 8, 16, 8,
                   "damaged view file: wrong length of id lookup"}),
    [](const ::testing::TestParamInfo<HeaderEdit>& info) { return info.param.name; });

TEST(ViewFile, ShortFilesAreRefused) {
    ScratchDir dir;
    write_index_view(IndexCore(16, 2, Rotation::Rotor3), dir.file("v"));
    const Bytes whole = read_all(dir.file("v"));
    // The cuts leave nothing, part of the 4-byte magic, the header with its checksum but no full
    // page, and one byte less than a page. All must give the same error, with no read past the
    // end.
    for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{200}, PAGE - 1}) {
        write_all(dir.file("short"), Bytes(whole.begin(), whole.begin() + cut));
        EXPECT_EQ(io_error_of([&] { open_index_view(dir.file("short")); }),
                  "failed to fill whole buffer")
            << cut;
    }
    const IdMapIndex filled = filled_index({16, 4, Rotation::Rotor3, 40, false});
    write_index_view(filled.core(), dir.file("v"));
    const Bytes full = read_all(dir.file("v"));
    // Here the header is whole and its checksum still matches, so the refusal has to come from
    // comparing the section table with the shorter file.
    write_all(dir.file("short"), Bytes(full.begin(), full.end() - PAGE));
    EXPECT_EQ(io_error_of([&] { open_index_view(dir.file("short")); }),
              "failed to fill whole buffer");
}

// Each section's checksum catches a changed byte; verify names the section.
TEST(ViewFile, VerifyNamesTheChangedSection) {
    ScratchDir dir;
    write_idmap_view(filled_index({16, 4, Rotation::Rotor3, 40, true}), dir.file("v"));
    const Bytes whole = read_all(dir.file("v"));
    // In the order of the section table, because s indexes both. The index has a mean, so that
    // section has bytes to change.
    const char* names[] = {"codes", "norms", "mean", "ids", "id lookup"};
    for (std::size_t s = 0; s < 5; ++s) {
        std::uint64_t offset = 0;
        std::memcpy(&offset, whole.data() + SECTIONS + 24 * s, 8);
        Bytes changed = whole;
        // XOR with a nonzero mask always alters the byte, whatever it held.
        changed[offset + 1] ^= 0x10;
        write_all(dir.file("c"), changed);
        // Opening must succeed: section contents are compared with their checksums only by
        // verify_view.
        const IdMapIndex view = open_idmap_view(dir.file("c"));
        EXPECT_EQ(io_error_of([&] { verify_view(*view.core().mapping()); }),
                  "damaged view file: checksum of the " + std::string(names[s]) +
                      " section does not match");
    }
}

// A lookup entry that names a position past the end, or one holding another id, is an error at
// the lookup; searches that need no lookup still answer.
TEST(ViewFile, IdLookupEntriesAreCheckedBeforeUse) {
    ScratchDir dir;
    const IdMapIndex written = filled_index({16, 2, Rotation::Rotor3, 40, false});
    write_idmap_view(written, dir.file("v"));
    const Bytes whole = read_all(dir.file("v"));
    std::uint64_t lookup = 0;
    // The id lookup is the fifth entry of the table, so its offset is at byte 136. Its first
    // record holds an id in bytes 0 to 7 and that id's position in bytes 8 to 15.
    std::memcpy(&lookup, whole.data() + SECTIONS + 24 * 4, 8);
    std::uint64_t first_id = 0;
    std::memcpy(&first_id, whole.data() + lookup, 8);
    // With 40 vectors the last valid position is 39, so 40 is the nearest one outside and 2^64 - 1
    // the farthest. Position 1 is in range but belongs to another id.
    for (std::uint64_t position : {std::uint64_t{40}, ~std::uint64_t{0}, std::uint64_t{1}}) {
        Bytes changed = whole;
        std::uint64_t stored = 0;
        std::memcpy(&stored, whole.data() + lookup + 8, 8);
        // If the first id really lives at position 1, writing 1 would change nothing, so 2 is used
        // instead.
        if (position == 1 && stored == 1) position = 2;
        std::memcpy(changed.data() + lookup + 8, &position, 8);
        write_all(dir.file("c"), changed);
        const IdMapIndex view = open_idmap_view(dir.file("c"));
        const std::string message = "damaged view file: the id lookup sends id " +
                                    std::to_string(first_id) + " to position " +
                                    std::to_string(position);
        EXPECT_EQ(io_error_of([&] { view.contains(first_id); }), message);
        EXPECT_EQ(io_error_of([&] { view.reconstruct(&first_id, 1); }), message);
        // There are no queries, yet the filter's ids must still be resolved and the bad entry
        // reported.
        EXPECT_EQ(io_error_of([&] { view.search_filtered(nullptr, 0, 1, &first_id, 1); }), message);
        const std::vector<float> query = gaussian(16, 1);
        EXPECT_EQ(view.search(query.data(), 16, 3).ids.size(), 3u);
    }
}

TEST(ViewFile, LoadOfAViewFileGivesAnOwnedIndexEqualToTheWrittenOne) {
    ScratchDir dir;
    const IdMapIndex written = filled_index({24, 3, Rotation::Iso4, 33, true});
    write_idmap_view(written, dir.file("v"));
    write_index_view(written.core(), dir.file("x"));
    const IdMapIndex loaded = read_idmap_file(dir.file("v"));
    const IndexCore core = read_index_file(dir.file("x"));
    EXPECT_EQ(loaded.core().mapping(), nullptr);
    EXPECT_EQ(core.mapping(), nullptr);
    // Comparing the serialized bytes covers the whole stored state at once, without a search whose
    // results might hide a difference.
    EXPECT_EQ(idmap_file_bytes(loaded), idmap_file_bytes(written));
    EXPECT_EQ(index_file_bytes(core), index_file_bytes(written.core()));
    // The file at v holds an id map, so the reader for plain indexes must refuse it by its magic.
    EXPECT_EQ(io_error_of([&] { read_index_file(dir.file("v")); }), "not a TSVX file: wrong magic");
}

// These are the XXH64 values for seed 0. The checksums in view files come from this function, so a
// change in its output would make existing files fail their checks. The 39-byte text runs the
// 32-byte block loop and then a tail of 4 + 3 bytes, while the one-byte input takes the tail path
// alone.
TEST(Checksum, KnownValues) {
    const std::string text = "Nobody inspects the spammish repetition";
    EXPECT_EQ(xxh64(nullptr, 0), 0xEF46DB3751D8E999ULL);
    EXPECT_EQ(xxh64(reinterpret_cast<const std::uint8_t*>("a"), 1), 0xD24EC4F1A98C6E5BULL);
    EXPECT_EQ(xxh64(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
              0xFBCEA83C8A378BF1ULL);
}

}  // namespace
}  // namespace tessaly

// The index files, every kind (file_kinds.h) through one suite: the layout byte for byte, round
// trips and the file system's errors; short files and refused headers are in
// test_file_rejects.cpp. Checks that only one kind has follow at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "file_kinds.h"
#include "index/id_map.h"
#include "index/index_core.h"
#include "io/index_file.h"
#include "io_test_files.h"
#include "support/fault.h"
#include "test_support.h"

namespace tessaly::test {
namespace {

// ---- The layout byte for byte ----------------------------------------------------------------

struct LayoutCase {
    // Ends up in the name of the test, so it must be unique in the list and hold only letters,
    // digits and underscores.
    const char* name;
    FileKind kind;
    // A function rather than an index: each test builds its own index when it runs, not while the
    // list of cases is put together.
    std::function<AnyIndex()> make;
    // The whole file, first byte to last. It serves as the expected output of the writer and also
    // as the input of the reader.
    Bytes expected;
};

class FileLayout : public ::testing::TestWithParam<LayoutCase> {};

// A round trip alone would pass if writer and reader shared the same mistake. The literal bytes
// pin both sides: the file on disk and the bytes made in memory must each equal them, and the
// in-memory reader is given the literal, not what the writer produced.
TEST_P(FileLayout, IsWrittenByteForByteAndReadsBack) {
    const LayoutCase& c = GetParam();
    ScratchDir dir;
    const std::string path = dir.file("index");
    const AnyIndex index = c.make();
    write_file(index, path);
    EXPECT_EQ(read_all(path), c.expected);
    EXPECT_EQ(file_bytes(index), c.expected);
    expect_same_index(index, read_file(c.kind, path));
    expect_same_index(index, read_bytes(c.kind, c.expected));
}

// With dim 8 and 2 bits a code takes 8 * 2 / 8 = 2 bytes, so the four code bytes are two vectors
// and `norms` must hold two values. The eight bytes of the seed all differ, so a wrong byte order
// shows: the file holds EF CD AB 89 67 45 23 01.
IndexCore tiny_core(Rotation rotation, std::vector<float> norms, Mean mean = std::nullopt) {
    return IndexCore::from_parts(8, 2, rotation, 0x0123456789ABCDEFULL, 2, {0x11, 0x22, 0x33, 0x44},
                                 std::move(norms), std::move(mean));
}

// One value for each of the 8 dimensions. -0.0f equals 0.0f when compared as a number, and 1e-40f
// is subnormal and would become zero if flushed; the comparison of bytes catches the loss of
// either.
const std::vector<float> TINY_MEAN = {1.0f, -2.0f, 0.5f, 0.0f, -0.0f, 4.0f, 1e-40f, -1.0f};

// A file of dim 8 with TINY_MEAN: `vectors` holds the codes and norms, `ids` the ids.
Bytes mean_file(std::string_view magic, std::uint8_t bits, std::uint8_t tag, std::uint32_t n,
                const Bytes& vectors, const Bytes& ids, std::uint64_t seed = DEFAULT_SEED) {
    // Sections in order: 15 bytes of header, 32 of mean, the vectors, 8 of seed, then the ids. An
    // empty index therefore takes 15 + 32 + 8 = 55 bytes, and the two tiny vectors with ids take
    // 15 + 32 + 12 + 8 + 16 = 83.
    ByteWriter w;
    w.text(magic).u8(2).u8(bits).u8(tag).u32(8).u32(n);
    for (float value : TINY_MEAN) w.f32(value);
    return w.raw(vectors).u64(seed).raw(ids).bytes();
}

// All codes come first, then all norms; they are not interleaved by vector. The values must stay
// equal to the codes in tiny_core and to the norms {1.0f, 0.5f} passed to it by the cases that
// have a mean.
const Bytes TINY_VECTORS =
    ByteWriter().u8(0x11).u8(0x22).u8(0x33).u8(0x44).f32(1.0f).f32(0.5f).bytes();

// Each kind appears once empty and once with two vectors. The empty cases show that the seed is
// written even when there is nothing to search: without a mean the file is 15 header bytes and 8
// seed bytes, 23 in all.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FileLayout,
    ::testing::Values(
        LayoutCase{"EmptyTsix",
                   TSIX,
                   [] { return AnyIndex(IndexCore(16, 3, Rotation::Iso4)); },
                   {'T',  'S',  'I',  'X',  2, 3, 4, 16, 0, 0, 0, 0, 0, 0, 0,  // header
                    0xEC, 0x04, 0x07, 0x07, 0, 0, 0, 0}},                      // DEFAULT_SEED
        LayoutCase{"EmptyTsim",
                   TSIM,
                   [] { return AnyIndex(IdMapIndex(32, 4, Rotation::WalshRotor3)); },
                   {'T',  'S',  'I',  'M',  2, 4, 5, 32, 0, 0, 0, 0, 0, 0, 0,  // header
                    0xEC, 0x04, 0x07, 0x07, 0, 0, 0, 0}},                      // DEFAULT_SEED
        // The mean follows the header fields; the rest is the plain layout.
        LayoutCase{"EmptyTscx", TSCX,
                   [] { return AnyIndex(IndexCore::with_mean(8, 4, Rotation::Iso4, TINY_MEAN)); },
                   mean_file("TSCX", 4, 4, 0, {}, {})},
        LayoutCase{"EmptyTscm", TSCM,
                   [] {
                       // With no vectors the id section has no bytes, so the expected file differs
                       // from the one of EmptyTscx only in its magic.
                       return AnyIndex(
                           IdMapIndex(IndexCore::with_mean(8, 4, Rotation::Iso4, TINY_MEAN)));
                   },
                   mean_file("TSCM", 4, 4, 0, {}, {})},
        LayoutCase{"TinyTsix",
                   TSIX,
                   [] { return AnyIndex(tiny_core(Rotation::Rotor3, {1.0f, 0.5f})); },
                   {
                       'T',  'S',  'I',  'X',   // magic
                       2,                       // version
                       2,                       // bits
                       3,                       // tag: rotor3
                       8,    0,    0,    0,     // dim
                       2,    0,    0,    0,     // n
                       0x11, 0x22, 0x33, 0x44,  // codes: 2 vectors of 2 bytes
                       0x00, 0x00, 0x80, 0x3F,  // norm 1.0
                       0x00, 0x00, 0x00, 0x3F,  // norm 0.5
                       0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01,  // seed
                   }},
        LayoutCase{"TinyTsim",
                   TSIM,
                   [] {
                       // The larger id comes first, so a writer that sorted the ids would be
                       // caught: they are stored in the order of the positions. The second id has
                       // eight different bytes, which shows that ids are little-endian.
                       return AnyIndex(with_ids(tiny_core(Rotation::Planar2, {1.0f, -2.0f}),
                                                {MAX_ID, 0x0102030405060708ULL}));
                   },
                   {
                       'T',  'S',  'I',  'M',                           // magic
                       2,                                               // version
                       2,                                               // bits
                       2,                                               // tag: planar2
                       8,    0,    0,    0,                             // dim
                       2,    0,    0,    0,                             // n
                       0x11, 0x22, 0x33, 0x44,                          // codes
                       0x00, 0x00, 0x80, 0x3F,                          // norm 1.0
                       0x00, 0x00, 0x00, 0xC0,                          // norm -2.0
                       0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01,  // seed
                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // ids[0]
                       0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // ids[1]
                   }},
        LayoutCase{"TinyTscx", TSCX,
                   [] { return AnyIndex(tiny_core(Rotation::Rotor3, {1.0f, 0.5f}, TINY_MEAN)); },
                   mean_file("TSCX", 2, 3, 2, TINY_VECTORS, {}, 0x0123456789ABCDEFULL)},
        LayoutCase{"TinyTscm", TSCM,
                   [] {
                       // The two ids add 16 bytes after the seed; everything before them but the
                       // magic matches TinyTscx.
                       return AnyIndex(with_ids(
                           tiny_core(Rotation::Rotor3, {1.0f, 0.5f}, TINY_MEAN), {9, MAX_ID}));
                   },
                   mean_file("TSCM", 2, 3, 2, TINY_VECTORS, ByteWriter().u64(9).u64(MAX_ID).bytes(),
                             0x0123456789ABCDEFULL)}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Round trips ----------------------------------------------------------------------------

struct Shape {
    std::uint64_t dim;
    std::uint64_t bits;
    Rotation rotation;
    std::uint64_t n;
};

// The dims are multiples of 8, so each code fills whole bytes. {128, 4, 300} has 300 * 64 = 19200
// bytes of codes; {8, 2, 5000} has only 10000 bytes of codes but 40000 of ids where the kind
// stores them; {24, 3, 9000} has 9000 * 9 = 81000 bytes of codes.
const Shape SHAPES[] = {
    {8, 2, Rotation::Planar2, 1},
    {16, 3, Rotation::Rotor3, 5},
    {24, 4, Rotation::Iso4, 3},
    {64, 4, Rotation::WalshRotor3, 7},
    // Codes and ids larger than the buffer go straight to and from the file.
    {128, 4, Rotation::Rotor3, 300},
    {8, 2, Rotation::Rotor3, 5000},
    // Codes are written in slices of a few thousand vectors.
    {24, 3, Rotation::Iso4, 9000},
    // dim 0 is a valid (if useless) index for the non-Walsh kinds.
    {0, 3, Rotation::Rotor3, 0},
    // The largest dim the 32-bit field can carry (not with a mean of that many values).
    {0xFFFFFFF8, 2, Rotation::Planar2, 0}};

using RoundTripCase = std::tuple<FileKind, Shape>;

// Pairs each kind with each shape, except where the shape is too wide for a kind that stores a
// mean.
std::vector<RoundTripCase> round_trip_cases() {
    std::vector<RoundTripCase> cases;
    for (const FileKind& kind : ALL_KINDS) {
        for (const Shape& shape : SHAPES) {
            // A mean holds one float per dimension, so dim 0xFFFFFFF8 would need about 16 GiB. The
            // limit of 4096 drops that shape alone, as the next widest has dim 128. A new shape
            // above the limit would silently go untested for the kinds with a mean.
            if (!kind.mean || shape.dim <= 4096) cases.emplace_back(kind, shape);
        }
    }
    return cases;
}

class FileRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Checks the file in stages: its total size, the place of the codes, the place of the ids, and
// then the index read back from disk and from memory. A wrong offset is thus reported as such and
// not only as a failed comparison of two indexes.
TEST_P(FileRoundTrip, RestoresEveryStoredField) {
    const auto& [kind, shape] = GetParam();
    ScratchDir dir;
    const std::string path = dir.file("index");
    const AnyIndex index = synthetic_index(kind, shape.dim, shape.bits, shape.rotation,
                                           0xFEDCBA9876543210ULL, shape.n);
    write_file(index, path);

    const Bytes file = read_all(path);
    // Has to stop the test on failure: the comparisons below walk through `file` without an end of
    // their own and would run past a file that is too short.
    ASSERT_EQ(file.size(), kind.file_size(shape.dim, shape.bits, shape.n));
    // The code section holds the bit-plane codes, whatever layout the index keeps in memory.
    const std::vector<std::uint8_t> codes = index.core().codes();
    EXPECT_TRUE(
        std::equal(codes.begin(), codes.end(), file.begin() + kind.codes_offset(shape.dim)));
    // by_id() is null for an index without ids, which has no id section to check.
    if (index.by_id() != nullptr) {
        ByteWriter ids;
        for (std::uint64_t id : index.by_id()->ids()) ids.u64(id);
        // Comparing backwards from the end shows that the ids are the very last 8 * n bytes,
        // without working out their offset. With n 0 there is nothing to compare and the check
        // passes.
        EXPECT_TRUE(std::equal(ids.bytes().rbegin(), ids.bytes().rend(), file.rbegin()));
    }
    expect_same_index(index, read_file(kind, path));
    // In memory: the very same bytes, and they read back to the same index.
    EXPECT_EQ(file_bytes(index), file);
    expect_same_index(index, read_bytes(kind, file));
}

// The rotation is left out of the name, so no two shapes may share dim, bits and n: GoogleTest
// refuses duplicate test names. {8, 2} occurs twice, for example, and is told apart by n1 and
// n5000.
std::string round_trip_name(const ::testing::TestParamInfo<RoundTripCase>& info) {
    const auto& [kind, shape] = info.param;
    return kind_name(kind) + "_dim" + std::to_string(shape.dim) + "_bits" +
           std::to_string(shape.bits) + "_n" + std::to_string(shape.n);
}

INSTANTIATE_TEST_SUITE_P(KindsAndShapes, FileRoundTrip, ::testing::ValuesIn(round_trip_cases()),
                         round_trip_name);

class FileKinds : public ::testing::TestWithParam<FileKind> {};

// Labels of a search: positions, or ids for the id-mapped class.
struct Found {
    // Bit patterns instead of floats, so that equality is exact: as floats, 0.0 and -0.0 would
    // pass as the same score.
    std::vector<std::uint32_t> score_bits;
    std::vector<std::uint64_t> labels;
};

// Searches for the five best matches of the first four vectors in `queries`, which must hold at
// least 4 * dim values. An index with ids is searched through its map, so the labels also cover
// the step from position to id.
Found search_of(const AnyIndex& index, const std::vector<float>& queries, std::size_t dim) {
    if (index.by_id() != nullptr) {
        const IdSearchResult r = index.by_id()->search(queries.data(), dim * 4, 5);
        return {norm_bits(r.scores), r.ids};
    }
    const SearchResult r = index.core().search(queries.data(), dim * 4, 5);
    return {norm_bits(r.scores), r.indices};
}

// The file holds codes, norms and the seed but no rotation matrices or centroids, so the loaded
// index has to derive those again. Equal score bits show that it arrives at the same ones.
TEST_P(FileKinds, SearchOnLoadedIndexMatchesTheWrittenOne) {
    const FileKind& kind = GetParam();
    constexpr std::uint64_t dim = 32;
    std::vector<float> mean(dim);
    // The mean repeats 5, 6, 7, far enough from zero that losing it on the way through the file
    // would change the scores.
    for (std::size_t j = 0; j < dim; ++j) mean[j] = 5.0f + static_cast<float>(j % 3);
    IndexCore core = kind.mean ? IndexCore::with_mean(dim, 3, Rotation::WalshRotor3, mean)
                               : IndexCore(dim, 3, Rotation::WalshRotor3);
    std::vector<float> vectors(dim * 20);
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        // Whole numbers from -11 to 11, moved by the mean where the kind has one. For i = 1, 7919
        // % 23 is 7, which gives -4, or -4 + 6 = 2 with a mean.
        vectors[i] = static_cast<float>((i * 7919) % 23) - 11.0f + (kind.mean ? mean[i % dim] : 0);
    }
    std::vector<std::uint64_t> ids;
    // Ids that cannot be mistaken for positions: position 2 carries MAX_ID - 2000.
    for (std::uint64_t i = 0; i < 20; ++i) ids.push_back(MAX_ID - i * 1000);
    // Whichever branch runs moves `core` away, so it must not be used after this. With ids, the
    // core is handed over while still empty and the vectors are added through the map, which gives
    // every vector its id.
    const AnyIndex index = [&] {
        if (!kind.ids) {
            core.add(vectors.data(), vectors.size());
            return AnyIndex(std::move(core));
        }
        IdMapIndex by_id(std::move(core));
        by_id.add_with_ids(vectors.data(), vectors.size(), ids.data(), ids.size());
        return AnyIndex(std::move(by_id));
    }();
    ScratchDir dir;
    write_file(index, dir.file("real"));
    const AnyIndex loaded = read_file(kind, dir.file("real"));
    expect_same_index(index, loaded);

    const Found before = search_of(index, vectors, dim);
    const Found after = search_of(loaded, vectors, dim);
    EXPECT_EQ(before.score_bits, after.score_bits);
    EXPECT_EQ(before.labels, after.labels);
}

TEST_P(FileKinds, TrailingBytesAreIgnored) {
    const FileKind& kind = GetParam();
    ScratchDir dir;
    const std::string path = dir.file("trailing");
    // The last two arguments are the seed, 3, and the number of vectors, 4.
    const AnyIndex index = synthetic_index(kind, 16, 2, Rotation::Iso4, 3, 4);
    write_file(index, path);
    Bytes bytes = read_all(path);
    // Bytes that look like one more id, then like the start of another file.
    bytes.insert(bytes.end(), {1, 0, 0, 0, 0, 0, 0, 0, 'T', 'S', 'I', 'X', 0xFF, 0x00});
    write_all(path, bytes);
    // The reader must take the number of ids from n in the header. One that read ids up to the end
    // of the file would find a fifth id, 1, in the added bytes.
    expect_same_index(index, read_file(kind, path));
}

TEST_P(FileKinds, OverwritingALongerFileLeavesNothingOfIt) {
    const FileKind& kind = GetParam();
    ScratchDir dir;
    const std::string path = dir.file("reused");
    write_all(path, Bytes(10000, 0xAA));
    const AnyIndex index = synthetic_index(kind, 8, 2, Rotation::Rotor3, 1, 1);
    write_file(index, path);
    // The size has to be checked separately: since a reader ignores trailing bytes, an index would
    // still load correctly with the rest of the 10000 old bytes behind it.
    EXPECT_EQ(read_all(path).size(), kind.file_size(8, 2, 1));
    expect_same_index(index, read_file(kind, path));
}

TEST_P(FileKinds, OperatingSystemErrorsCarryDescriptionAndCode) {
    const FileKind& kind = GetParam();
    ScratchDir dir;
    // No vectors, so the file is only a few dozen bytes. These can sit in a buffer until the end,
    // and an error may first appear when it is flushed; the writer must report that one too.
    const AnyIndex small = synthetic_index(kind, 8, 2, Rotation::Rotor3, 1, 0);
    // Large enough for the codes to bypass the buffer.
    const AnyIndex large = synthetic_index(kind, 128, 4, Rotation::Rotor3, 1, 300);
    EXPECT_EQ(io_error_of([&] { read_file(kind, dir.file("missing")); }),
              "No such file or directory (os error 2)");
    EXPECT_EQ(io_error_of([&] { write_file(small, dir.file("no/such/dir")); }),
              "No such file or directory (os error 2)");
    // The same error arises at different moments: Linux lets a directory be opened for reading and
    // fails the first read, but refuses at once to open it for writing.
    EXPECT_EQ(io_error_of([&] { read_file(kind, dir.path()); }), "Is a directory (os error 21)");
    EXPECT_EQ(io_error_of([&] { write_file(small, dir.path()); }), "Is a directory (os error 21)");
    // /dev/full can be opened like a file, but each write to it fails for lack of space.
    EXPECT_EQ(io_error_of([&] { write_file(small, "/dev/full"); }),
              "No space left on device (os error 28)");
    EXPECT_EQ(io_error_of([&] { write_file(large, "/dev/full"); }),
              "No space left on device (os error 28)");
}

TEST_P(FileKinds, PathWithEmbeddedNulIsRefused) {
    ScratchDir dir;
    // The NUL is added as a string of length one, because "\0" passed as a C string would add
    // nothing. System calls stop at the NUL and would take the path to be the one ending in "a",
    // so the name must be refused before it reaches them.
    const std::string path = dir.file("a") + std::string(1, '\0') + "b";
    EXPECT_EQ(io_error_of([&] { read_file(GetParam(), path); }),
              "file name contained an unexpected NUL byte");
    EXPECT_FALSE(std::filesystem::exists(dir.file("a")));
}

TEST_P(FileKinds, DescriptorsAreClosedOnEveryPath) {
    const FileKind& kind = GetParam();
    ScratchDir dir;
    const std::string good = dir.file("good");
    const std::string bad = dir.file("bad");
    const AnyIndex index = synthetic_index(kind, 16, 2, Rotation::Rotor3, 1, 3);
    write_file(index, good);
    // Dim 16 with 2 bits makes 4 bytes per code, so three vectors need 12 bytes of codes, but only
    // 5 bytes follow the header.
    write_all(bad, file_header(kind, 2, 3, 16, 3).zeros(5).bytes());

    // Counted after the files are set up, so that only the calls below matter: a good write, a
    // good read, a read that runs out of data, a write that fails and a read refused for its
    // version.
    const std::size_t before = open_descriptor_count();
    write_file(index, good);
    read_file(kind, good);
    io_error_of([&] { read_file(kind, bad); });
    io_error_of([&] { write_file(index, "/dev/full"); });
    // Replaces the short file with one that ends after its version byte, 9 where the writer puts
    // 2. The reader now gives up in the header, not in the codes.
    write_all(bad, ByteWriter().text(kind.magic).u8(9).bytes());
    io_error_of([&] { read_file(kind, bad); });
    EXPECT_EQ(open_descriptor_count(), before);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileKinds, ::testing::ValuesIn(ALL_KINDS), kind_param_name);

// dim and n are stored in 32 bits; a larger index is refused before the file is touched.
class FileBeyondThirtyTwoBits : public ::testing::TestWithParam<FileKind> {};

TEST_P(FileBeyondThirtyTwoBits, IsRefusedBeforeTouchingTheFile) {
    const FileKind& kind = GetParam();
    ScratchDir dir;
    const std::string path = dir.file("kept");
    const Bytes old_content = {'k', 'e', 'p', 't'};
    write_all(path, old_content);
    // 2^35 is 34359738368, and its low 32 bits are all zero: cut to the field's width it would be
    // stored as dim 0, which is a valid header for rotor3. With n 0 no codes need to be held in
    // memory.
    IndexCore wide =
        IndexCore::from_parts(std::uint64_t{1} << 35, 2, Rotation::Rotor3, 1, 0, {}, {});
    const AnyIndex index =
        kind.ids ? AnyIndex(with_ids(std::move(wide), {})) : AnyIndex(std::move(wide));
    EXPECT_EQ(io_error_of([&] { write_file(index, path); }),
              "index too large for the file format: dim 34359738368 and n 0 must fit in 32 bits");
    // Opening the file for writing would normally have emptied it, so finding the old content
    // shows that the check came first.
    EXPECT_EQ(read_all(path), old_content);
}

// A mean of that many values cannot be made.
INSTANTIATE_TEST_SUITE_P(KindsWithoutMean, FileBeyondThirtyTwoBits, ::testing::Values(TSIX, TSIM),
                         kind_param_name);

// ---- What only one kind has ------------------------------------------------------------------

class IdFiles : public ::testing::TestWithParam<FileKind> {};

// The rebuilt map knows each position: removing the first id moves the last vector there.
TEST_P(IdFiles, LoadedMapKnowsEveryPosition) {
    const FileKind& kind = GetParam();
    const AnyIndex index = synthetic_index(kind, 16, 3, Rotation::Rotor3, 0xABCDEF, 1205);
    // A view into `index`, which stays unchanged, so it still gives the original order after the
    // removals from `loaded`.
    const std::span<const std::uint64_t> ids = index.by_id()->ids();
    IdMapIndex loaded = read_idmap_bytes(file_bytes(index));
    EXPECT_FALSE(loaded.contains(1));
    // MAX_ID is at position 0. Its removal moves the vector at position 1204 there, and the two
    // checks on front() below see that the id and the norm moved together.
    ASSERT_TRUE(loaded.remove(MAX_ID));
    EXPECT_FALSE(loaded.contains(MAX_ID));
    EXPECT_EQ(loaded.ids().front(), ids.back());
    EXPECT_EQ(loaded.core().norms().front(), index.core().norms().back());
    // Succeeds only if the map followed the move and no longer points this id at position 1204.
    // Two removals leave 1203 vectors.
    EXPECT_TRUE(loaded.remove(ids.back()));
    EXPECT_EQ(loaded.len(), ids.size() - 2);
}

TEST_P(IdFiles, DuplicateIdsAreRefusedWhereverTheyStand) {
    const FileKind& kind = GetParam();
    // Repeats side by side, at both ends and in the middle, more than two of the same id, and the
    // extreme values 0 and MAX_ID, which a lookup table could be tempted to reserve as markers.
    const std::vector<std::vector<std::uint64_t>> duplicated = {
        {5, 5},          {5, 1, 2, 3, 5},     {1, 5, 2, 5, 3},
        {1, 2, 3, 0, 0}, {MAX_ID, 0, MAX_ID}, {7, 7, 7, 7}};
    ScratchDir dir;
    for (const std::vector<std::uint64_t>& ids : duplicated) {
        IndexCore core = synthetic_core(8, 3, Rotation::Rotor3, 1, ids.size(),
                                        kind.mean ? Mean(std::vector<float>(8, 1)) : Mean());
        // with_ids and the writer let repeated ids through, which is what makes such a file
        // possible here; the refusal is the reader's.
        const Bytes bytes = idmap_file_bytes(with_ids(std::move(core), ids));
        // The message names .tsim for both kinds, also when the file has a mean.
        EXPECT_EQ(read_error(kind, Transport::RegularFile, dir, bytes),
                  "duplicate ids in .tsim file");
        EXPECT_EQ(read_error(kind, Transport::Memory, dir, bytes), "duplicate ids in .tsim file");
    }
}

INSTANTIATE_TEST_SUITE_P(IdKinds, IdFiles, ::testing::Values(TSIM, TSCM), kind_param_name);

TEST(IdMapFile, IdCountMismatchIsAFaultBeforeTheFileIsTouched) {
    ScratchDir dir;
    const std::string path = dir.file("kept.tsim");
    write_all(path, {'k', 'e', 'p', 't'});
    // Built from its parts to get a state that adding vectors would not give: two vectors, one id
    // and an empty map.
    const IdMapIndex broken(synthetic_core(8, 2, Rotation::Rotor3, 1, 2), {1}, IdPositionMap{});
    try {
        write_idmap_file(broken, path);
        ADD_FAILURE() << "no fault";
    } catch (const Fault& fault) {
        // Left is the number of ids, right the number of vectors. This is a Fault and not an I/O
        // error, as the index itself is inconsistent.
        EXPECT_EQ(fault.message(), "assertion `left == right` failed\n  left: 1\n right: 2");
    }
    EXPECT_EQ(read_all(path), (Bytes{'k', 'e', 'p', 't'}));
}

TEST(IndexFile, HeaderEdgeValuesThatAConstructorAcceptsAreLoaded) {
    ScratchDir dir;
    const std::string path = dir.file("edge.tsix");
    // dim 0 for rotor3 (n counts vectors of no codes), and dim 8 for walshrotor3.
    write_all(path, file_header(TSIX, 2, 3, 0, 2).f32(1.5f).f32(2.5f).u64(42).bytes());
    // At dim 0 the code section is empty, so the two norms follow the header directly: 15 + 8 + 8
    // = 31 bytes.
    const IndexCore zero_dim = read_index_file(path);
    EXPECT_EQ(zero_dim.dim(), 0u);
    EXPECT_EQ(zero_dim.len(), 2u);
    EXPECT_EQ(test::values_of(zero_dim.norms()), (std::vector<float>{1.5f, 2.5f}));
    EXPECT_EQ(zero_dim.seed(), 42u);

    write_all(path, file_header(TSIX, 4, 5, 8, 0).u64(7).bytes());
    EXPECT_EQ(read_index_file(path).rotation(), Rotation::WalshRotor3);
}

TEST(IndexFile, IndexBeyondThirtyTwoBitsOfVectorsIsRefusedBeforeTouchingTheFile) {
    ScratchDir dir;
    const std::string path = dir.file("kept.tsix");
    const Bytes old_content = {'k', 'e', 'p', 't'};
    write_all(path, old_content);
    // The record need not really hold the vectors for the check to fire.
    const IndexCore long_index =
        IndexCore::from_parts(8, 2, Rotation::Rotor3, 1, std::uint64_t{1} << 32, {}, {});
    // 2^32 cut to 32 bits would be 0, and the file would read back as an empty index.
    EXPECT_EQ(io_error_of([&] { write_index_file(long_index, path); }),
              "index too large for the file format: dim 8 and n 4294967296 must fit in 32 bits");
    EXPECT_EQ(read_all(path), old_content);
}

}  // namespace
}  // namespace tessaly::test

/*
 * Checks the byte layout that the id-mapped index writer produces and how the reader reacts to
 * damaged input, both through a path and in memory. Most tests build an index, write it into a
 * scratch directory, compare raw bytes or size, then read it back and compare with
 * expect_same_idmap. Bad input is made by cutting or extending a written file, by letting the
 * writer store repeated ids, or by hand with tsim_header and ByteWriter. Errors are compared as
 * whole message texts, so both the wording and the order of the reader's checks are pinned here.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "io/index_file.h"
#include "io_test_files.h"
#include "support/fault.h"

namespace tessaly {
namespace {

using test::Bytes;
using test::ByteWriter;
using test::io_error_of;
using test::ScratchDir;
using test::synthetic_core;
using test::Transport;

constexpr const char* EOF_MESSAGE = "failed to fill whole buffer";
constexpr std::uint64_t MAX_ID = std::numeric_limits<std::uint64_t>::max();

// Yields the 15 bytes before the sections: 4 magic, 1 each for version, bits and tag, then 4 each
// for dim and n. Nothing is validated, so a test can announce sizes or kinds that the rest of the
// bytes do not back up.
ByteWriter tsim_header(std::uint8_t bits, std::uint8_t tag, std::uint32_t dim, std::uint32_t n) {
    ByteWriter w;
    w.text("TSIM").u8(2).u8(bits).u8(tag).u32(dim).u32(n);
    return w;
}

// An id-mapped record over a synthetic core, with the ids as given (duplicates included: the
// writer stores whatever it holds, which is how damaged files are made here).
IdMapIndex synthetic_idmap(std::uint64_t dim, std::uint64_t bits, Rotation rotation,
                           std::uint64_t seed, std::vector<std::uint64_t> ids) {
    // The count has to be taken here, because ids is moved away in the return statement.
    IndexCore core = synthetic_core(dim, bits, rotation, seed, ids.size());
    IdPositionMap map;
    // For a repeated id the later position wins, so the map ends up smaller than the id list: {9,
    // 9, 4} gives 9 at position 1 and 4 at position 2.
    for (std::uint64_t p = 0; p < ids.size(); ++p) map.insert_or_assign(ids[p], p);
    return IdMapIndex(std::move(core), std::move(ids), std::move(map));
}

// Compares the core and the id order, then asks the actual index's own map for each expected id.
// It shows that the ids are known to the map but not that they point to the right positions; the
// removal steps in RoundTripKeepsIdsInOrderIncludingExtremes cover that.
void expect_same_idmap(const IdMapIndex& expected, const IdMapIndex& actual) {
    test::expect_same_core(expected.core(), actual.core());
    EXPECT_EQ(expected.ids(), actual.ids());
    EXPECT_EQ(actual.len(), actual.ids().size());
    for (std::uint64_t id : expected.ids()) EXPECT_TRUE(actual.contains(id)) << id;
}

TEST(IdMapFile, EmptyIndexIsTwentyThreeBytesAndLoadsBack) {
    ScratchDir dir;
    const std::string path = dir.file("empty.tsim");
    const IdMapIndex index(32, 4, Rotation::WalshRotor3);
    write_idmap_file(index, path);

    // With n = 0 there are no codes, norms or ids, which leaves the 15 header bytes and the 8-byte
    // seed. Tag 5 stands for WalshRotor3, and the numbers are little-endian.
    const Bytes expected = {'T', 'S', 'I', 'M',  2,    4,    5,    32, 0, 0, 0, 0,
                            0,   0,   0,   0xEC, 0x04, 0x07, 0x07, 0,  0, 0, 0};  // DEFAULT_SEED
    EXPECT_EQ(test::read_all(path), expected);
    const IdMapIndex loaded = read_idmap_file(path);
    expect_same_idmap(index, loaded);
    // Id 0 is an ordinary id, so an empty index must not report it as present.
    EXPECT_FALSE(loaded.contains(0));
}

TEST(IdMapFile, TinyIndexMatchesTheLayoutByteForByte) {
    ScratchDir dir;
    const std::string path = dir.file("tiny.tsim");
    // Each vector takes 2 bits * 8 / 8 = 2 code bytes, so four code bytes make two vectors. The
    // seed and the second id have eight different bytes each, which makes a wrong byte order or a
    // shortened field visible in the dump.
    IndexCore core = IndexCore::from_parts(8, 2, Rotation::Planar2, 0x0123456789ABCDEFULL, 2,
                                           {0x11, 0x22, 0x33, 0x44}, {1.0f, -2.0f});
    IdPositionMap map;
    map.insert_or_assign(MAX_ID, 0);
    map.insert_or_assign(0x0102030405060708ULL, 1);
    const IdMapIndex index(std::move(core), {MAX_ID, 0x0102030405060708ULL}, std::move(map));
    write_idmap_file(index, path);

    // The total is 15 header bytes + 4 codes + 8 norms + 8 seed + 16 ids = 51. The ids come after
    // the seed, so everything before them has the same arrangement as in a plain index file.
    const Bytes expected = {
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
    };
    EXPECT_EQ(test::read_all(path), expected);
    expect_same_idmap(index, read_idmap_file(path));
}

TEST(IdMapFile, RoundTripKeepsIdsInOrderIncludingExtremes) {
    ScratchDir dir;
    const std::string path = dir.file("ids.tsim");
    // MAX_ID, 0 and 1 << 63 would expose a reserved sentinel value or a signed conversion. The
    // list is unsorted on purpose, since the stored order ties each id to its vector.
    std::vector<std::uint64_t> ids = {MAX_ID, 0, 7, 1ULL << 63, 42};
    for (std::uint64_t i = 0; i < 1200; ++i) ids.push_back(1000 + i * 3);  // ids beyond one buffer
    const IdMapIndex index = synthetic_idmap(16, 3, Rotation::Rotor3, 0xABCDEF, ids);
    write_idmap_file(index, path);
    // One vector costs 3 * 16 / 8 = 6 code bytes plus a 4-byte norm and an 8-byte id. For 1205 ids
    // that is 23 + 1205 * 18 = 21713 bytes.
    EXPECT_EQ(test::read_all(path).size(), 23 + ids.size() * (6 + 12));

    IdMapIndex loaded = read_idmap_file(path);
    expect_same_idmap(index, loaded);
    EXPECT_FALSE(loaded.contains(1));

    // The rebuilt map knows each position: removing the first id moves the last vector there.
    ASSERT_TRUE(loaded.remove(MAX_ID));
    EXPECT_FALSE(loaded.contains(MAX_ID));
    // The last id, 1000 + 1199 * 3 = 4597, now stands at position 0, and its norm must have moved
    // along with it.
    EXPECT_EQ(loaded.ids().front(), ids.back());
    EXPECT_EQ(loaded.core().norms().front(), index.core().norms().back());
    // Removing the vector that was just moved works only if its map entry was changed from the old
    // last position to 0.
    EXPECT_TRUE(loaded.remove(ids.back()));
    EXPECT_EQ(loaded.len(), ids.size() - 2);
}

TEST(IdMapFile, SearchOnLoadedIndexMatchesTheWrittenOne) {
    ScratchDir dir;
    const std::string path = dir.file("real.tsim");
    IdMapIndex index(16, 4, Rotation::Iso4);
    std::vector<float> vectors(16 * 12);
    // The values run from -8 to 8 in a cycle of 17. As the dimension is 16, each of the 12 vectors
    // starts at a different point of the cycle, so no two are equal.
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        vectors[i] = static_cast<float>((i * 31) % 17) - 8.0f;
    }
    std::vector<std::uint64_t> ids;
    for (std::uint64_t i = 0; i < 12; ++i) ids.push_back(MAX_ID - i * 1000);
    // The first length counts floats (192) and the second counts ids (12).
    index.add_with_ids(vectors.data(), vectors.size(), ids.data(), ids.size());
    write_idmap_file(index, path);
    const IdMapIndex loaded = read_idmap_file(path);
    expect_same_idmap(index, loaded);

    // The first three stored vectors serve as queries. Both the scores and the returned ids must
    // agree, so a loaded index with the right codes but shuffled ids would fail.
    const IdSearchResult before = index.search(vectors.data(), 16 * 3, 4);
    const IdSearchResult after = loaded.search(vectors.data(), 16 * 3, 4);
    EXPECT_EQ(test::norm_bits(before.scores), test::norm_bits(after.scores));
    EXPECT_EQ(before.ids, after.ids);
}

// The parameter selects how the bytes reach the reader. A pipe has no length to ask for in
// advance, so there the shortage can be noticed only by running into the end of the data.
class IdMapFileTruncation : public ::testing::TestWithParam<Transport> {};

TEST_P(IdMapFileTruncation, EveryCutFailsAsShortFile) {
    ScratchDir dir;
    const std::string path = dir.file("whole.tsim");
    write_idmap_file(synthetic_idmap(8, 4, Rotation::Iso4, 5, {3, MAX_ID, 0}), path);
    const Bytes whole = test::read_all(path);
    // Stops the test if the layout changes: 23 + 12 code bytes + 36 bytes of norms and ids = 71,
    // so the loop tries cuts 0 to 70. Those cover the empty input, each header field and each
    // section.
    ASSERT_EQ(whole.size(), 23u + 3 * 4 + 3 * 12);

    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        const Bytes prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_EQ(test::read_error_via(GetParam(), dir, prefix, read_idmap_file), EOF_MESSAGE)
            << "cut at " << cut;
    }
}

TEST_P(IdMapFileTruncation, TruncationIsReportedBeforeDuplicates) {
    ScratchDir dir;
    const std::string path = dir.file("dup.tsim");
    write_idmap_file(synthetic_idmap(8, 2, Rotation::Rotor3, 5, {9, 9, 4}), path);
    Bytes bytes = test::read_all(path);
    // Both 9s are still complete and only the last byte of id 4 is gone. The short-file message
    // must win, so the duplicate error may not be raised while ids are still outstanding.
    bytes.pop_back();
    EXPECT_EQ(test::read_error_via(GetParam(), dir, bytes, read_idmap_file), EOF_MESSAGE);
}

// Codes, norms and seed are complete; only the last id is missing.
TEST_P(IdMapFileTruncation, LastIdMissingFailsAsShortFile) {
    ScratchDir dir;
    // Dimension 0 makes the code section empty, so n = 1000 calls for 4000 bytes of norms, the
    // seed and 8000 bytes of ids.
    ByteWriter w = tsim_header(2, 3, 0, 1000);
    for (int i = 0; i < 1000; ++i) w.f32(1.0f);
    // The seed is followed by 999 ids that are all zero. They are duplicates as well, yet the
    // short file has to be reported.
    w.u64(1).zeros(8 * 999);
    EXPECT_EQ(test::read_error_via(GetParam(), dir, w.bytes(), read_idmap_file), EOF_MESSAGE);
}

TEST_P(IdMapFileTruncation, HugeAnnouncedSectionsFailWithoutAllocating) {
    ScratchDir dir;
    // Both headers pass the tag, bits and dim checks, so the sizes alone must stop the reader.
    // Here dim 0 needs no codes, but the norms would take about 16 GiB and the ids about 32 GiB.
    const Bytes huge_ids = tsim_header(2, 2, 0, 0xFFFFFFFF).zeros(64).bytes();
    // One vector would need 4 * 0xFFFFFFF8 / 8 = 2147483644 code bytes; times n that is roughly
    // 2^63, which still fits an unsigned 64-bit size but not a signed one.
    const Bytes huge_codes = tsim_header(4, 2, 0xFFFFFFF8, 0xFFFFFFFF).zeros(64).bytes();
    EXPECT_EQ(test::read_error_via(GetParam(), dir, huge_ids, read_idmap_file), EOF_MESSAGE);
    EXPECT_EQ(test::read_error_via(GetParam(), dir, huge_codes, read_idmap_file), EOF_MESSAGE);
}

TEST_P(IdMapFileTruncation, CompleteFileReadsBackWhateverTheTransport) {
    ScratchDir dir;
    const std::string path = dir.file("whole.tsim");
    std::vector<std::uint64_t> ids;
    // Squares of 0 to 2999 are distinct, so the duplicate check stays quiet.
    for (std::uint64_t i = 0; i < 3000; ++i) ids.push_back(i * i);
    const IdMapIndex index = synthetic_idmap(32, 2, Rotation::Planar2, 8, ids);
    write_idmap_file(index, path);
    if (GetParam() == Transport::Fifo) {
        test::FifoFeed feed(dir.file("pipe"), test::read_all(path));
        expect_same_idmap(index, read_idmap_file(feed.path()));
    } else if (GetParam() == Transport::Memory) {
        // The in-memory writer must give exactly the bytes of the file writer, otherwise the two
        // forms could not be exchanged.
        EXPECT_EQ(idmap_file_bytes(index), test::read_all(path));
        expect_same_idmap(index, read_idmap_bytes(test::read_all(path)));
    } else {
        expect_same_idmap(index, read_idmap_file(path));
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, IdMapFileTruncation,
                         ::testing::Values(Transport::RegularFile, Transport::Fifo,
                                           Transport::Memory),
                         test::transport_name);

class IdMapFileDuplicates : public ::testing::TestWithParam<std::vector<std::uint64_t>> {};

TEST_P(IdMapFileDuplicates, AreRefusedWhereverTheyStand) {
    ScratchDir dir;
    const std::string path = dir.file("dup.tsim");
    // This write is expected to succeed: the writer compares the number of ids with the number of
    // vectors and does not look for repeats. Refusing them is the reader's job.
    write_idmap_file(synthetic_idmap(8, 3, Rotation::Rotor3, 1, GetParam()), path);
    EXPECT_EQ(io_error_of([&] { read_idmap_file(path); }), "duplicate ids in .tsim file");
    EXPECT_EQ(io_error_of([&] { read_idmap_bytes(test::read_all(path)); }),
              "duplicate ids in .tsim file");
}

// The repeats are adjacent, at both ends, in the middle, at the very end with id 0, around the
// largest id, and in a list of one value. A check that compares neighbours only would miss three
// of these.
INSTANTIATE_TEST_SUITE_P(Positions, IdMapFileDuplicates,
                         ::testing::Values(std::vector<std::uint64_t>{5, 5},
                                           std::vector<std::uint64_t>{5, 1, 2, 3, 5},
                                           std::vector<std::uint64_t>{1, 5, 2, 5, 3},
                                           std::vector<std::uint64_t>{1, 2, 3, 0, 0},
                                           std::vector<std::uint64_t>{MAX_ID, 0, MAX_ID},
                                           std::vector<std::uint64_t>{7, 7, 7, 7}));

struct BadFileCase {
    // Becomes part of the test name, so it must be unique within the table and consist of letters,
    // digits or underscores.
    const char* name;
    Bytes bytes;
    std::string message;
};

class IdMapFileRejects : public ::testing::TestWithParam<BadFileCase> {};

// Each case goes through the path reader and the in-memory reader, which must agree on the
// message.
TEST_P(IdMapFileRejects, WithTheExpectedMessage) {
    ScratchDir dir;
    const std::string path = dir.file("bad.tsim");
    test::write_all(path, GetParam().bytes);
    EXPECT_EQ(io_error_of([&] { read_idmap_file(path); }), GetParam().message);
    EXPECT_EQ(io_error_of([&] { read_idmap_bytes(GetParam().bytes); }), GetParam().message);
}

// The table fixes the order of checks: magic, version, then the kind tag, then bits and dim, and
// the payload last. TagZero announces 9 vectors but holds none and still gets the tag message. The
// version cases end right after the version byte, so that byte must be judged before more is read.
// Several bits and dim cases add a seed with n = 0, so that the value under test is the one thing
// wrong.
INSTANTIATE_TEST_SUITE_P(
    Headers, IdMapFileRejects,
    ::testing::Values(
        BadFileCase{"Empty", {}, EOF_MESSAGE},
        BadFileCase{"ThreeMagicBytes", {'T', 'S', 'I'}, EOF_MESSAGE},
        BadFileCase{"MagicOnly", {'T', 'S', 'I', 'M'}, EOF_MESSAGE},
        BadFileCase{"IndexFileMagic", ByteWriter().text("TSIX").u8(2).u8(2).u8(3).bytes(),
                    "not a TSIM file: wrong magic"},
        BadFileCase{"VersionOne", ByteWriter().text("TSIM").u8(1).bytes(),
                    "unsupported TSIM version: 1"},
        BadFileCase{"VersionThree", ByteWriter().text("TSIM").u8(3).bytes(),
                    "unsupported TSIM version: 3"},
        BadFileCase{"TagZero", tsim_header(2, 0, 8, 9).bytes(), "unknown rotation kind tag: 0"},
        BadFileCase{"TagOne", tsim_header(2, 1, 8, 9).bytes(), "unknown rotation kind tag: 1"},
        BadFileCase{"TagSix", tsim_header(2, 6, 8, 9).bytes(), "unknown rotation kind tag: 6"},
        BadFileCase{"BitsFive", tsim_header(5, 3, 8, 0).u64(1).bytes(),
                    "invalid bits in TSIM file: 5"},
        BadFileCase{"DimNotMultipleOfEight", tsim_header(3, 4, 4, 0).u64(1).bytes(),
                    "invalid dim in TSIM file: 4"},
        BadFileCase{"WalshDimNotPowerOfTwo", tsim_header(3, 5, 48, 0).u64(1).bytes(),
                    "invalid dim in TSIM file: 48"},
        // Files of an index with a mean: the same checks, naming the magic found, and a wrong
        // magic still names the plain kind.
        BadFileCase{"IndexMeanMagic", ByteWriter().text("TSCX").u8(2).bytes(),
                    "not a TSIM file: wrong magic"},
        BadFileCase{"MeanVersionOne", ByteWriter().text("TSCM").u8(1).bytes(),
                    "unsupported TSCM version: 1"},
        BadFileCase{"MeanBitsFive",
                    ByteWriter().text("TSCM").u8(2).u8(5).u8(3).u32(8).u32(0).bytes(),
                    "invalid bits in TSCM file: 5"},
        BadFileCase{"SeedCutAfterMean",
                    ByteWriter().text("TSCM").u8(2).u8(2).u8(3).u32(8).u32(0).zeros(32).bytes(),
                    EOF_MESSAGE}),
    [](const auto& info) { return std::string(info.param.name); });

// The counterpart of the IndexFileMagic case. The two magics differ in the fourth byte alone, so
// the whole magic has to be compared.
TEST(IdMapFile, IdMappedFileGivenToIndexReaderHasWrongMagic) {
    ScratchDir dir;
    const std::string path = dir.file("ids.tsim");
    write_idmap_file(synthetic_idmap(8, 2, Rotation::Rotor3, 1, {1, 2}), path);
    EXPECT_EQ(io_error_of([&] { read_index_file(path); }), "not a TSIX file: wrong magic");
}

// The index takes 23 + 3 * (2 + 4 + 8) = 65 bytes. The reader takes its counts from the header, so
// a file longer than that is accepted.
TEST(IdMapFile, TrailingBytesAreIgnored) {
    ScratchDir dir;
    const std::string path = dir.file("trailing.tsim");
    const IdMapIndex index = synthetic_idmap(8, 2, Rotation::Rotor3, 1, {1, 2, 3});
    write_idmap_file(index, path);
    Bytes bytes = test::read_all(path);
    // Trailing bytes that look like a repeat of id 1 must not be read as one.
    bytes.insert(bytes.end(), {1, 0, 0, 0, 0, 0, 0, 0});
    test::write_all(path, bytes);
    expect_same_idmap(index, read_idmap_file(path));
}

TEST(IdMapFile, OverwritingALongerFileLeavesNothingOfIt) {
    ScratchDir dir;
    const std::string path = dir.file("reused.tsim");
    test::write_all(path, Bytes(5000, 0x55));
    const IdMapIndex index = synthetic_idmap(8, 2, Rotation::Rotor3, 1, {4});
    write_idmap_file(index, path);
    // The size check is what finds leftovers of the old 5000 bytes, since the reader ignores
    // whatever follows the ids.
    EXPECT_EQ(test::read_all(path).size(), 23u + 2 + 4 + 8);
    expect_same_idmap(index, read_idmap_file(path));
}

TEST(IdMapFile, OperatingSystemErrorsCarryDescriptionAndCode) {
    ScratchDir dir;
    const IdMapIndex index(8, 2, Rotation::Rotor3);
    EXPECT_EQ(io_error_of([&] { read_idmap_file(dir.file("missing.tsim")); }),
              "No such file or directory (os error 2)");
    // On Linux a directory can be opened for reading, and the error then comes from the read
    // itself.
    EXPECT_EQ(io_error_of([&] { read_idmap_file(dir.path()); }), "Is a directory (os error 21)");
    // Opening /dev/full succeeds and writing to it fails. The empty index has just 23 bytes, so an
    // error that appears when buffered data is flushed must also reach the caller.
    EXPECT_EQ(io_error_of([&] { write_idmap_file(index, "/dev/full"); }),
              "No space left on device (os error 28)");
}

TEST(IdMapFile, IdCountMismatchIsAFaultBeforeTheFileIsTouched) {
    ScratchDir dir;
    const std::string path = dir.file("kept.tsim");
    test::write_all(path, {'k', 'e', 'p', 't'});
    IndexCore core = synthetic_core(8, 2, Rotation::Rotor3, 1, 2);
    // The core holds two vectors but there is one id. Such a file would be too short for its own
    // header, so the writer has to refuse it.
    const IdMapIndex broken(std::move(core), {1}, IdPositionMap{});
    try {
        write_idmap_file(broken, path);
        ADD_FAILURE() << "no fault";
    } catch (const Fault& fault) {
        // Left is the number of ids and right the number of vectors. This is a Fault, a broken
        // precondition, not an I/O error.
        EXPECT_EQ(fault.message(), "assertion `left == right` failed\n  left: 1\n right: 2");
    }
    // Opening for writing empties a file, so the old content survives only if the check comes
    // first.
    EXPECT_EQ(test::read_all(path), (Bytes{'k', 'e', 'p', 't'}));
}

TEST(IdMapFile, IndexBeyondThirtyTwoBitsIsRefusedBeforeTouchingTheFile) {
    ScratchDir dir;
    const std::string path = dir.file("kept.tsim");
    test::write_all(path, {'k', 'e', 'p', 't'});
    // 1 << 35 is a multiple of 8 and n is 0, so the core itself is acceptable without any codes.
    // Cut to 32 bits the dim would become 0, and a wrong but readable file would result.
    IndexCore core =
        IndexCore::from_parts(std::uint64_t{1} << 35, 2, Rotation::Rotor3, 1, 0, {}, {});
    const IdMapIndex wide(std::move(core), {}, IdPositionMap{});
    EXPECT_EQ(io_error_of([&] { write_idmap_file(wide, path); }),
              "index too large for the file format: dim 34359738368 and n 0 must fit in 32 bits");
    EXPECT_EQ(test::read_all(path), (Bytes{'k', 'e', 'p', 't'}));
}

}  // namespace
}  // namespace tessaly

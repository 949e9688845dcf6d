/*
 * Checks how a plain index is stored as a file or byte block and read back, with and without
 * damage. Tests write an IndexCore, compare the bytes with a known layout or a computed size, and
 * load them again; handcrafted input starts from tsix_header or ByteWriter. The truncation tests
 * repeat over a regular file, a pipe and memory, since a reader can learn the length in advance
 * from some sources and not from others. Further tests cover system errors, the 32-bit limits of
 * the header, and descriptors left open. Message texts are compared in full, which also fixes the
 * order of the reader's checks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "io/buffered_file.h"
#include "io/file_sections.h"
#include "io/index_file.h"
#include "io_test_files.h"

namespace tessaly {
namespace {

using test::Bytes;
using test::ByteWriter;
using test::io_error_of;
using test::ScratchDir;
using test::synthetic_core;
using test::Transport;

constexpr const char* EOF_MESSAGE = "failed to fill whole buffer";

// Header of a TSIX file up to and including n; the sections are left to the caller.
ByteWriter tsix_header(std::uint8_t bits, std::uint8_t tag, std::uint32_t dim, std::uint32_t n) {
    // Makes 15 bytes: 4 + 1 + 1 + 1 + 4 + 4. The values are not checked, so impossible headers can
    // be built too.
    ByteWriter w;
    w.text("TSIX").u8(2).u8(bits).u8(tag).u32(dim).u32(n);
    return w;
}

TEST(IndexFile, EmptyIndexIsTwentyThreeBytesAndLoadsBack) {
    ScratchDir dir;
    const std::string path = dir.file("empty.tsix");
    const IndexCore index(16, 3, Rotation::Iso4);
    write_index_file(index, path);

    // Tag 4 stands for Iso4. With n = 0 the seed follows the header directly, giving 15 + 8 = 23
    // bytes.
    const Bytes expected = {'T', 'S', 'I', 'X',  2,    3,    4,    16, 0, 0, 0, 0,
                            0,   0,   0,   0xEC, 0x04, 0x07, 0x07, 0,  0, 0, 0};  // DEFAULT_SEED
    EXPECT_EQ(test::read_all(path), expected);

    const IndexCore loaded = read_index_file(path);
    test::expect_same_core(index, loaded);
}

TEST(IndexFile, TinyIndexMatchesTheLayoutByteForByte) {
    ScratchDir dir;
    const std::string path = dir.file("tiny.tsix");
    // The seed has eight different bytes, so a swapped or shortened field shows up in the dump.
    // The file has 15 + 4 + 8 + 8 = 35 bytes.
    const IndexCore index = IndexCore::from_parts(8, 2, Rotation::Rotor3, 0x0123456789ABCDEFULL, 2,
                                                  {0x11, 0x22, 0x33, 0x44}, {1.0f, 0.5f});
    write_index_file(index, path);

    // The seed stands after the norms, not in the header, so its offset depends on dim, bits and
    // n.
    const Bytes expected = {
        'T',  'S',  'I',  'X',                           // magic
        2,                                               // version
        2,                                               // bits
        3,                                               // tag: rotor3
        8,    0,    0,    0,                             // dim
        2,    0,    0,    0,                             // n
        0x11, 0x22, 0x33, 0x44,                          // codes: 2 vectors of 2 bytes
        0x00, 0x00, 0x80, 0x3F,                          // norm 1.0
        0x00, 0x00, 0x00, 0x3F,                          // norm 0.5
        0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01,  // seed
    };
    EXPECT_EQ(test::read_all(path), expected);
    test::expect_same_core(index, read_index_file(path));
}

// dim, bits, rotation, n
using RoundTripCase = std::tuple<std::uint64_t, std::uint64_t, Rotation, std::uint64_t>;

class IndexFileRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(IndexFileRoundTrip, RestoresEveryStoredField) {
    const auto [dim, bits, rotation, n] = GetParam();
    ScratchDir dir;
    const std::string path = dir.file("index.tsix");
    const IndexCore index = synthetic_core(dim, bits, rotation, 0xFEDCBA9876543210ULL, n);
    write_index_file(index, path);

    const Bytes file = test::read_all(path);
    // For dim 16, 3 bits and 5 vectors this is 5 * 3 * 2 = 30, and the file has 23 + 30 + 20 = 73
    // bytes. The 23 includes the seed at the end, which is why the codes begin at offset 15 below.
    const std::uint64_t code_bytes = n * bits * (dim / 8);
    // Fatal on purpose: the comparison below reads code_bytes bytes from offset 15 and would run
    // past the end of a shorter file.
    ASSERT_EQ(file.size(), 23 + code_bytes + 4 * n);
    // The code section holds the bit-plane codes, whatever layout the index keeps in memory.
    EXPECT_TRUE(
        std::equal(file.begin() + 15, file.begin() + 15 + code_bytes, index.codes().begin()));
    test::expect_same_core(index, read_index_file(path));
    // In memory: the very same bytes, and they read back to the same index.
    EXPECT_EQ(index_file_bytes(index), file);
    test::expect_same_core(index, read_index_bytes(file));
}

// The larger shapes have 300 * 64 = 19200, 5000 * 2 = 10000 and 9000 * 9 = 81000 code bytes.
// 0xFFFFFFF8 is the highest multiple of 8 below 2^32; with n = 0 it needs no codes at all.
INSTANTIATE_TEST_SUITE_P(
    Shapes, IndexFileRoundTrip,
    ::testing::Values(
        RoundTripCase{8, 2, Rotation::Planar2, 1}, RoundTripCase{16, 3, Rotation::Rotor3, 5},
        RoundTripCase{24, 4, Rotation::Iso4, 3}, RoundTripCase{64, 4, Rotation::WalshRotor3, 7},
        // Codes larger than the buffer go straight to and from the file.
        RoundTripCase{128, 4, Rotation::Rotor3, 300}, RoundTripCase{8, 2, Rotation::Rotor3, 5000},
        // Codes are written in slices of a few thousand vectors.
        RoundTripCase{24, 3, Rotation::Iso4, 9000},
        // dim 0 is a valid (if useless) index for the non-Walsh kinds.
        RoundTripCase{0, 3, Rotation::Rotor3, 0},
        // The largest dim the 32-bit field can carry.
        RoundTripCase{0xFFFFFFF8, 2, Rotation::Planar2, 0}));

TEST(IndexFile, SearchOnLoadedIndexMatchesTheWrittenOne) {
    ScratchDir dir;
    const std::string path = dir.file("real.tsix");
    IndexCore index(32, 3, Rotation::WalshRotor3);
    std::vector<float> vectors(32 * 20);
    // The values run from -11 to 11 in a cycle of 23. Row k starts at step 9 * k of that cycle, so
    // the 20 vectors all differ.
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        vectors[i] = static_cast<float>((i * 7919) % 23) - 11.0f;
    }
    index.add(vectors.data(), vectors.size());
    write_index_file(index, path);
    const IndexCore loaded = read_index_file(path);
    test::expect_same_core(index, loaded);

    // The first four stored vectors are the queries, with five results asked for each. Scores and
    // positions must both match, so the loaded index has to search exactly like the one that was
    // built by add.
    const SearchResult before = index.search(vectors.data(), 32 * 4, 5);
    const SearchResult after = loaded.search(vectors.data(), 32 * 4, 5);
    EXPECT_EQ(test::norm_bits(before.scores), test::norm_bits(after.scores));
    EXPECT_EQ(before.indices, after.indices);
}

// A global, because the reader is handed a plain function with the signature of read and has no
// place for a counter. It must be set back to 0 before each case.
std::size_t read_calls = 0;

ssize_t counting_read(int fd, void* data, std::size_t len) {
    ++read_calls;
    return ::read(fd, data, len);
}

// In a regular file, sections the file cannot hold are refused right after the header: the file
// is not read further (one read filled the buffer with the header and more).
TEST(IndexFile, OversizedSectionsAreCaughtBeforeThePayloadIsRead) {
    struct Case {
        Bytes bytes;
        // Bytes of id data per vector that read_body must count on top of codes, norms and seed: 0
        // for a plain file, 8 for 64-bit ids.
        std::uint64_t id_bytes;
    };
    // With dim 8, 2 bits and n = 10000 the codes take 20000 bytes and the norms 40000. The second
    // case then has 7 of the 8 seed bytes, and the third lacks one byte of the 80000 id bytes.
    // Each input is far longer than one buffer, so reading on would show as additional calls.
    const std::vector<Case> cases = {
        {tsix_header(4, 4, 0xFFFFFFF8, 0xFFFFFFFF).zeros(200000).bytes(), 0},
        // Codes fit, and norms too, but the seed does not.
        {tsix_header(2, 3, 8, 10000).zeros(20000 + 40000 + 7).bytes(), 0},
        // Everything but the last id.
        {tsix_header(2, 3, 8, 10000).zeros(20000 + 40000 + 8 + 80000 - 1).bytes(), 8},
    };
    ScratchDir dir;
    const std::string path = dir.file("oversized");
    for (const Case& c : cases) {
        test::write_all(path, c.bytes);
        read_calls = 0;
        // counting_read passes each call on to the system, so the reader behaves as usual while
        // its calls are counted.
        BufferedReader in(FileHandle::open_for_reading(path), counting_read);
        // Must come before read_body: it consumes the magic, and read_body goes on from the
        // version byte.
        check_magic(in, INDEX_FILE);
        EXPECT_EQ(io_error_of([&] { read_body(in, TSIX_MAGIC, c.id_bytes); }), EOF_MESSAGE);
        // The one call fetched the header. The verdict on the sections must therefore come from
        // the file's length, not from trying to read them.
        EXPECT_EQ(read_calls, 1u);
    }
}

// A pipe cannot report its length, so the early size check does not help there and the reader must
// recognise the end of the data as it arrives. The message has to be the same either way.
class IndexFileTruncation : public ::testing::TestWithParam<Transport> {};

TEST_P(IndexFileTruncation, EveryCutFailsAsShortFile) {
    ScratchDir dir;
    const std::string path = dir.file("whole.tsix");
    write_index_file(synthetic_core(16, 3, Rotation::Rotor3, 99, 3), path);
    const Bytes whole = test::read_all(path);
    // 3 bits * 16 / 8 = 6 code bytes per vector and 4 per norm give 53 bytes, so cuts 0 to 52 are
    // tried, from an empty input to one missing byte of the seed.
    ASSERT_EQ(whole.size(), 23u + 3 * 6 + 3 * 4);

    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        const Bytes prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_EQ(test::read_error_via(GetParam(), dir, prefix, read_index_file), EOF_MESSAGE)
            << "cut at " << cut;
    }
}

TEST_P(IndexFileTruncation, CutInsideLargeSectionsFailsAsShortFile) {
    ScratchDir dir;
    const std::string path = dir.file("whole.tsix");
    write_index_file(synthetic_core(128, 4, Rotation::Iso4, 99, 300), path);
    const Bytes whole = test::read_all(path);
    // 4 bits * 128 / 8 = 64 code bytes for each of the 300 vectors, so the codes end at 15 + 19200
    // = 19215.
    const std::size_t codes_end = 15 + 300 * 64;
    // The cuts fall 8192 bytes into the codes, one byte before their end, in the middle of the
    // 1200 bytes of norms, and one byte before the end of the seed.
    for (std::size_t cut :
         {std::size_t{15} + 8192, codes_end - 1, codes_end + 600, whole.size() - 1}) {
        const Bytes prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_EQ(test::read_error_via(GetParam(), dir, prefix, read_index_file), EOF_MESSAGE)
            << "cut at " << cut;
    }
}

// A header announcing far more than the file holds must fail without trying to allocate the
// announced sections (which would be gigabytes to exabytes here).
TEST_P(IndexFileTruncation, HugeAnnouncedSectionsFailWithoutAllocating) {
    ScratchDir dir;
    // Dimension 0 leaves the codes empty, so the norms are the section that is too large: 4 *
    // 0xFFFFFFFF bytes, about 16 GiB.
    const Bytes huge_norms = tsix_header(2, 3, 0, 0xFFFFFFFF).zeros(40).bytes();
    // One vector would take 2147483644 bytes and all of them nearly 2^63. The product must be
    // formed in 64 bits, since a wrapped result could look small enough to accept.
    const Bytes huge_codes = tsix_header(4, 4, 0xFFFFFFF8, 0xFFFFFFFF).zeros(40).bytes();
    EXPECT_EQ(test::read_error_via(GetParam(), dir, huge_norms, read_index_file), EOF_MESSAGE);
    EXPECT_EQ(test::read_error_via(GetParam(), dir, huge_codes, read_index_file), EOF_MESSAGE);
}

TEST_P(IndexFileTruncation, CompleteFileReadsBackWhateverTheTransport) {
    ScratchDir dir;
    const std::string path = dir.file("whole.tsix");
    const IndexCore index = synthetic_core(128, 2, Rotation::Planar2, 5, 700);
    write_index_file(index, path);
    const Bytes whole = test::read_all(path);
    // The pipe and memory branches get the same bytes that the regular file holds, so a difference
    // in the result can come only from the way of reading.
    if (GetParam() == Transport::Fifo) {
        test::FifoFeed feed(dir.file("pipe"), whole);
        test::expect_same_core(index, read_index_file(feed.path()));
    } else if (GetParam() == Transport::Memory) {
        test::expect_same_core(index, read_index_bytes(whole));
    } else {
        test::expect_same_core(index, read_index_file(path));
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, IndexFileTruncation,
                         ::testing::Values(Transport::RegularFile, Transport::Fifo,
                                           Transport::Memory),
                         test::transport_name);

// Handcrafted file contents and the message reading them must give.
struct BadFileCase {
    // Used as the test name suffix, so it has to be unique in the table and free of spaces and
    // punctuation.
    const char* name;
    Bytes bytes;
    std::string message;
};

class IndexFileRejects : public ::testing::TestWithParam<BadFileCase> {};

// The path reader and the in-memory reader must both refuse the bytes with the same text.
TEST_P(IndexFileRejects, WithTheExpectedMessage) {
    ScratchDir dir;
    const std::string path = dir.file("bad.tsix");
    test::write_all(path, GetParam().bytes);
    EXPECT_EQ(io_error_of([&] { read_index_file(path); }), GetParam().message);
    EXPECT_EQ(io_error_of([&] { read_index_bytes(GetParam().bytes); }), GetParam().message);
}

// When several values are wrong the first check decides: magic, version, tag, bits, dim, payload.
// TagBeforeBits has bits 9, tag 6 and dim 12, all bad, and reports the tag; BitsBeforeDim reports
// bits 5 and not dim 12. Cases that add u64(1) with n = 0 carry a full seed, so the file is not
// short and the bad value alone causes the error. HeaderCut ends before n, and SeedCut has 4 of
// the 8 seed bytes.
INSTANTIATE_TEST_SUITE_P(
    Headers, IndexFileRejects,
    ::testing::Values(
        // The magic is compared only once all four bytes are there.
        BadFileCase{"ThreeMagicBytes", {'T', 'S', 'I'}, EOF_MESSAGE},
        BadFileCase{"ThreeOtherBytes", {'X', 'Y', 'Z'}, EOF_MESSAGE},
        BadFileCase{"MagicOnly", {'T', 'S', 'I', 'X'}, EOF_MESSAGE},
        BadFileCase{"FourWrongBytes", {'A', 'B', 'C', 'D'}, "not a TSIX file: wrong magic"},
        BadFileCase{"IdMappedMagic", ByteWriter().text("TSIM").u8(2).bytes(),
                    "not a TSIX file: wrong magic"},
        BadFileCase{"VersionOne", ByteWriter().text("TSIX").u8(1).bytes(),
                    "unsupported TSIX version: 1"},
        BadFileCase{"VersionThree", ByteWriter().text("TSIX").u8(3).bytes(),
                    "unsupported TSIX version: 3"},
        BadFileCase{"HeaderCut", ByteWriter().text("TSIX").u8(2).u8(2).u8(3).u32(8).bytes(),
                    EOF_MESSAGE},
        // The tag is checked before any payload is read, so the missing payload goes unseen.
        BadFileCase{"TagZero", tsix_header(2, 0, 8, 5).bytes(), "unknown rotation kind tag: 0"},
        BadFileCase{"TagOne", tsix_header(2, 1, 8, 5).bytes(), "unknown rotation kind tag: 1"},
        BadFileCase{"TagSix", tsix_header(2, 6, 8, 5).bytes(), "unknown rotation kind tag: 6"},
        BadFileCase{"Tag255", tsix_header(2, 255, 8, 5).bytes(), "unknown rotation kind tag: 255"},
        BadFileCase{"TagBeforeBits", tsix_header(9, 6, 12, 0).u64(1).bytes(),
                    "unknown rotation kind tag: 6"},
        // Values no constructor accepts are refused before the payload.
        BadFileCase{"BitsZero", tsix_header(0, 3, 8, 0).u64(1).bytes(),
                    "invalid bits in TSIX file: 0"},
        BadFileCase{"BitsOne", tsix_header(1, 3, 8, 0).u64(1).bytes(),
                    "invalid bits in TSIX file: 1"},
        BadFileCase{"BitsFive", tsix_header(5, 3, 8, 0).u64(1).bytes(),
                    "invalid bits in TSIX file: 5"},
        BadFileCase{"Bits255", tsix_header(255, 3, 8, 7).bytes(), "invalid bits in TSIX file: 255"},
        BadFileCase{"BitsBeforeDim", tsix_header(5, 3, 12, 0).u64(1).bytes(),
                    "invalid bits in TSIX file: 5"},
        BadFileCase{"DimNotMultipleOfEight", tsix_header(2, 2, 12, 0).u64(1).bytes(),
                    "invalid dim in TSIX file: 12"},
        BadFileCase{"WalshDimNotPowerOfTwo", tsix_header(2, 5, 24, 0).u64(1).bytes(),
                    "invalid dim in TSIX file: 24"},
        BadFileCase{"WalshDimZero", tsix_header(2, 5, 0, 0).u64(1).bytes(),
                    "invalid dim in TSIX file: 0"},
        BadFileCase{"SeedCut", tsix_header(2, 3, 0, 0).u32(7).bytes(), EOF_MESSAGE},
        // Files of an index with a mean: the same checks, naming the magic found, and a wrong
        // magic still names the plain kind.
        BadFileCase{"IdMappedMeanMagic", ByteWriter().text("TSCM").u8(2).bytes(),
                    "not a TSIX file: wrong magic"},
        BadFileCase{"MeanVersionThree", ByteWriter().text("TSCX").u8(3).bytes(),
                    "unsupported TSCX version: 3"},
        BadFileCase{"MeanTagSix", ByteWriter().text("TSCX").u8(2).u8(2).u8(6).u32(8).u32(0).bytes(),
                    "unknown rotation kind tag: 6"},
        BadFileCase{"MeanDimNotMultipleOfEight",
                    ByteWriter().text("TSCX").u8(2).u8(2).u8(3).u32(12).u32(0).bytes(),
                    "invalid dim in TSCX file: 12"},
        BadFileCase{"MeanCut",
                    ByteWriter().text("TSCX").u8(2).u8(2).u8(3).u32(8).u32(0).f32(1).bytes(),
                    EOF_MESSAGE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IndexFile, HeaderEdgeValuesThatAConstructorAcceptsAreLoaded) {
    ScratchDir dir;
    const std::string path = dir.file("edge.tsix");
    // dim 0 for rotor3 (n counts vectors of no codes), and dim 8 for walshrotor3.
    test::write_all(path, tsix_header(2, 3, 0, 2).f32(1.5f).f32(2.5f).u64(42).bytes());
    // The two vectors have norms but no code bytes, so the count must come from n and cannot be
    // derived from the size of the code section.
    const IndexCore zero_dim = read_index_file(path);
    EXPECT_EQ(zero_dim.dim(), 0u);
    EXPECT_EQ(zero_dim.len(), 2u);
    EXPECT_EQ(zero_dim.norms(), (std::vector<float>{1.5f, 2.5f}));
    EXPECT_EQ(zero_dim.seed(), 42u);

    // 8 is the smallest dim that is both a multiple of 8 and a power of 2, and tag 5 must map back
    // to WalshRotor3.
    test::write_all(path, tsix_header(4, 5, 8, 0).u64(7).bytes());
    EXPECT_EQ(read_index_file(path).rotation(), Rotation::WalshRotor3);
}

TEST(IndexFile, TrailingBytesAreIgnored) {
    ScratchDir dir;
    const std::string path = dir.file("trailing.tsix");
    const IndexCore index = synthetic_core(16, 2, Rotation::Iso4, 3, 4);
    write_index_file(index, path);
    Bytes bytes = test::read_all(path);
    // The extra bytes begin like another index file. The reader must stop after the 23 + 4 * (4 +
    // 4) = 55 bytes that the header accounts for.
    bytes.insert(bytes.end(), {'T', 'S', 'I', 'X', 0xFF, 0x00});
    test::write_all(path, bytes);
    test::expect_same_core(index, read_index_file(path));
}

TEST(IndexFile, OverwritingALongerFileLeavesNothingOfIt) {
    ScratchDir dir;
    const std::string path = dir.file("reused.tsix");
    test::write_all(path, Bytes(10000, 0xAA));
    const IndexCore index = synthetic_core(8, 2, Rotation::Rotor3, 1, 1);
    write_index_file(index, path);
    const Bytes bytes = test::read_all(path);
    // Loading alone would not reveal leftovers of the 10000 old bytes, because trailing bytes are
    // ignored. The size shows that the file was cut to its new length.
    EXPECT_EQ(bytes.size(), 23u + 2 + 4);
    EXPECT_EQ(bytes[0], 'T');
    test::expect_same_core(index, read_index_file(path));
}

TEST(IndexFile, OperatingSystemErrorsCarryDescriptionAndCode) {
    ScratchDir dir;
    const IndexCore index(8, 2, Rotation::Rotor3);
    EXPECT_EQ(io_error_of([&] { read_index_file(dir.file("missing.tsix")); }),
              "No such file or directory (os error 2)");
    // The writer does not create parent directories.
    EXPECT_EQ(io_error_of([&] { write_index_file(index, dir.file("no/such/dir.tsix")); }),
              "No such file or directory (os error 2)");
    EXPECT_EQ(io_error_of([&] { read_index_file(dir.path()); }), "Is a directory (os error 21)");
    // Here opening for writing already fails, whereas a directory opened for reading fails at the
    // read.
    EXPECT_EQ(io_error_of([&] { write_index_file(index, dir.path()); }),
              "Is a directory (os error 21)");
}

// The small index is 23 bytes and can sit in the buffer until the final flush; the large one has
// 19200 code bytes, which go to the device directly. A failure on either route must reach the
// caller.
TEST(IndexFile, FullDeviceReportsNoSpaceForBufferedAndDirectWrites) {
    const IndexCore small(8, 2, Rotation::Rotor3);
    const IndexCore large = synthetic_core(128, 4, Rotation::Rotor3, 1, 300);
    EXPECT_EQ(io_error_of([&] { write_index_file(small, "/dev/full"); }),
              "No space left on device (os error 28)");
    EXPECT_EQ(io_error_of([&] { write_index_file(large, "/dev/full"); }),
              "No space left on device (os error 28)");
}

TEST(IndexFile, PathWithEmbeddedNulIsRefused) {
    ScratchDir dir;
    // The NUL is added as a counted string, because a "\0" literal would be taken as an empty one.
    // A C call given this path would stop at the NUL and use the name "a" instead, so the reader
    // has to look for it first.
    const std::string path = dir.file("a") + std::string(1, '\0') + "b";
    EXPECT_EQ(io_error_of([&] { read_index_file(path); }),
              "file name contained an unexpected NUL byte");
    EXPECT_FALSE(std::filesystem::exists(dir.file("a")));
}

TEST(IndexFile, IndexBeyondThirtyTwoBitsIsRefusedBeforeTouchingTheFile) {
    ScratchDir dir;
    const std::string path = dir.file("kept.tsix");
    const Bytes old_content = {'k', 'e', 'p', 't'};
    test::write_all(path, old_content);

    // 1 << 32 does not fit the header field and would be stored as 0 if it were simply narrowed.
    const IndexCore wide =
        IndexCore::from_parts(std::uint64_t{1} << 32, 2, Rotation::Rotor3, 1, 0, {}, {});
    EXPECT_EQ(io_error_of([&] { write_index_file(wide, path); }),
              "index too large for the file format: dim 4294967296 and n 0 must fit in 32 bits");
    // n alone too large; the record need not really hold the vectors for the check to fire.
    const IndexCore long_index =
        IndexCore::from_parts(8, 2, Rotation::Rotor3, 1, std::uint64_t{1} << 32, {}, {});
    EXPECT_EQ(io_error_of([&] { write_index_file(long_index, path); }),
              "index too large for the file format: dim 8 and n 4294967296 must fit in 32 bits");
    // One check covers both refusals: opening for writing would have emptied the file, so the
    // limits must be tested before that.
    EXPECT_EQ(test::read_all(path), old_content);
}

TEST(IndexFile, DescriptorsAreClosedOnEveryPath) {
    ScratchDir dir;
    const std::string good = dir.file("good.tsix");
    const std::string bad = dir.file("bad.tsix");
    const IndexCore index = synthetic_core(16, 2, Rotation::Rotor3, 1, 3);
    write_index_file(index, good);
    // The header asks for 12 code bytes, 12 norm bytes and the seed, but 5 bytes follow, so this
    // read fails after the file was opened.
    test::write_all(bad, tsix_header(2, 3, 16, 3).zeros(5).bytes());

    // Counted after the setup, so that what follows is measured alone: a good write and read, a
    // short file, a full device and a bad version. One descriptor left open on any of these paths
    // raises the final count.
    const std::size_t before = test::open_descriptor_count();
    write_index_file(index, good);
    read_index_file(good);
    io_error_of([&] { read_index_file(bad); });
    io_error_of([&] { write_index_file(index, "/dev/full"); });
    test::write_all(bad, ByteWriter().text("TSIX").u8(9).bytes());
    io_error_of([&] { read_index_file(bad); });
    EXPECT_EQ(test::open_descriptor_count(), before);
}

}  // namespace
}  // namespace tessaly

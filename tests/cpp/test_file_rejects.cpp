// Files that the readers refuse, every kind (file_kinds.h) through one suite: short files over
// every transport, and headers with the message each gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "file_kinds.h"
#include "index/id_map.h"
#include "index/index_core.h"
#include "io/buffered_file.h"
#include "io/file_sections.h"
#include "io/index_file.h"
#include "io_test_files.h"

namespace tessaly::test {
namespace {

// ---- Short files, over every transport -------------------------------------------------------

using TransportCase = std::tuple<FileKind, Transport>;

std::string transport_case_name(const ::testing::TestParamInfo<TransportCase>& info) {
    const auto& [kind, transport] = info.param;
    return kind_name(kind) + "_" +
           transport_name(::testing::TestParamInfo<Transport>(transport, 0));
}

class FileTruncation : public ::testing::TestWithParam<TransportCase> {};

TEST_P(FileTruncation, EveryCutFailsAsShortFile) {
    const auto& [kind, transport] = GetParam();
    ScratchDir dir;
    const Bytes whole = file_bytes(synthetic_index(kind, 16, 3, Rotation::Rotor3, 99, 3));
    ASSERT_EQ(whole.size(), kind.file_size(16, 3, 3));
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        const Bytes prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_EQ(read_error(kind, transport, dir, prefix), EOF_MESSAGE) << "cut at " << cut;
    }
}

TEST_P(FileTruncation, CutInsideLargeSectionsFailsAsShortFile) {
    const auto& [kind, transport] = GetParam();
    ScratchDir dir;
    const Bytes whole = file_bytes(synthetic_index(kind, 128, 4, Rotation::Iso4, 99, 300));
    const std::size_t codes_start = kind.codes_offset(128);
    const std::size_t codes_end = codes_start + 300 * 64;
    for (std::size_t cut : {codes_start + 8192, codes_end - 1, codes_end + 600, whole.size() - 1}) {
        const Bytes prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_EQ(read_error(kind, transport, dir, prefix), EOF_MESSAGE) << "cut at " << cut;
    }
}

// A header announcing far more than the file holds must fail without trying to allocate the
// announced sections (which would be gigabytes to exabytes here).
TEST_P(FileTruncation, HugeAnnouncedSectionsFailWithoutAllocating) {
    const auto& [kind, transport] = GetParam();
    ScratchDir dir;
    // Norms (and ids) of four billion vectors of no codes; then codes and a mean as well.
    std::vector<Bytes> huge = {file_header(kind, 2, 3, 0, 0xFFFFFFFF).zeros(64).bytes(),
                               file_header(kind, 4, 4, 0xFFFFFFF8, 0xFFFFFFFF).zeros(64).bytes()};
    // A mean of four billion values before an empty index.
    if (kind.mean) huge.push_back(file_header(kind, 2, 2, 0xFFFFFFF8, 0).zeros(40).bytes());
    for (const Bytes& bytes : huge) {
        EXPECT_EQ(read_error(kind, transport, dir, bytes), EOF_MESSAGE);
    }
}

TEST_P(FileTruncation, CompleteFileReadsBackWhateverTheTransport) {
    const auto& [kind, transport] = GetParam();
    ScratchDir dir;
    const AnyIndex index = synthetic_index(kind, 128, 2, Rotation::Planar2, 5, 3000);
    const Bytes whole = file_bytes(index);
    if (transport == Transport::Fifo) {
        FifoFeed feed(dir.file("pipe"), whole);
        expect_same_index(index, read_file(kind, feed.path()));
    } else if (transport == Transport::Memory) {
        expect_same_index(index, read_bytes(kind, whole));
    } else {
        write_all(dir.file("whole"), whole);
        expect_same_index(index, read_file(kind, dir.file("whole")));
    }
}

const auto TRANSPORTS =
    ::testing::Values(Transport::RegularFile, Transport::Fifo, Transport::Memory);

INSTANTIATE_TEST_SUITE_P(KindsAndTransports, FileTruncation,
                         ::testing::Combine(::testing::ValuesIn(ALL_KINDS), TRANSPORTS),
                         transport_case_name);

class IdFileTruncation : public ::testing::TestWithParam<TransportCase> {};

TEST_P(IdFileTruncation, TruncationIsReportedBeforeDuplicates) {
    const auto& [kind, transport] = GetParam();
    ScratchDir dir;
    IndexCore core = synthetic_core(8, 2, Rotation::Rotor3, 5, 3,
                                    kind.mean ? Mean(std::vector<float>(8, 1)) : Mean());
    Bytes bytes = idmap_file_bytes(with_ids(std::move(core), {9, 9, 4}));
    bytes.pop_back();
    EXPECT_EQ(read_error(kind, transport, dir, bytes), EOF_MESSAGE);
}

// Codes (none), norms and seed are complete; only the last id is missing.
TEST_P(IdFileTruncation, LastIdMissingFailsAsShortFile) {
    const auto& [kind, transport] = GetParam();
    ScratchDir dir;
    ByteWriter w = file_header(kind, 2, 3, 0, 1000);
    for (int i = 0; i < 1000; ++i) w.f32(1.0f);
    w.u64(1).zeros(8 * 999);
    EXPECT_EQ(read_error(kind, transport, dir, w.bytes()), EOF_MESSAGE);
}

INSTANTIATE_TEST_SUITE_P(IdKindsAndTransports, IdFileTruncation,
                         ::testing::Combine(::testing::Values(TSIM, TSCM), TRANSPORTS),
                         transport_case_name);

// ---- Refused headers -------------------------------------------------------------------------

// Bytes made for a kind and the message its reader must give; in `message`, {magic} stands for
// the kind's magic and {plain} for the magic its reader names when the magic is wrong.
struct BadHeaderCase {
    const char* name;
    std::function<Bytes(const FileKind&)> bytes;
    std::string message;
};

std::string message_for(std::string message, const FileKind& kind) {
    for (const auto& [field, value] :
         {std::pair<std::string, std::string_view>{"{magic}", kind.magic},
          {"{plain}", kind.plain()}}) {
        const std::size_t at = message.find(field);
        if (at != std::string::npos) message.replace(at, field.size(), value);
    }
    return message;
}

Bytes header_then_seed(const FileKind& kind, std::uint8_t bits, std::uint8_t tag,
                       std::uint32_t dim) {
    return file_header(kind, bits, tag, dim, 0).u64(1).bytes();
}

BadHeaderCase bad_tag(const char* name, std::uint8_t tag) {
    return {name, [tag](const FileKind& k) { return file_header(k, 2, tag, 8, 5).bytes(); },
            "unknown rotation kind tag: " + std::to_string(tag)};
}

BadHeaderCase bad_bits(const char* name, std::uint8_t bits) {
    return {name, [bits](const FileKind& k) { return header_then_seed(k, bits, 3, 8); },
            "invalid bits in {magic} file: " + std::to_string(bits)};
}

const BadHeaderCase BAD_HEADERS[] = {
    {"Empty", [](const FileKind&) { return Bytes{}; }, EOF_MESSAGE},
    // The magic is compared only once all four bytes are there.
    {"ThreeMagicBytes",
     [](const FileKind& k) { return ByteWriter().text(k.magic.substr(0, 3)).bytes(); },
     EOF_MESSAGE},
    {"ThreeOtherBytes", [](const FileKind&) { return Bytes{'X', 'Y', 'Z'}; }, EOF_MESSAGE},
    {"MagicOnly", [](const FileKind& k) { return ByteWriter().text(k.magic).bytes(); },
     EOF_MESSAGE},
    {"FourWrongBytes", [](const FileKind&) { return Bytes{'A', 'B', 'C', 'D'}; },
     "not a {plain} file: wrong magic"},
    // A file of the other class, with or without a mean, names this reader's plain kind.
    {"OtherClassMagic",
     [](const FileKind& k) { return ByteWriter().text(k.other_class()).u8(2).u8(2).u8(3).bytes(); },
     "not a {plain} file: wrong magic"},
    {"VersionOne", [](const FileKind& k) { return ByteWriter().text(k.magic).u8(1).bytes(); },
     "unsupported {magic} version: 1"},
    {"VersionThree", [](const FileKind& k) { return ByteWriter().text(k.magic).u8(3).bytes(); },
     "unsupported {magic} version: 3"},
    {"HeaderCut",
     [](const FileKind& k) { return ByteWriter().text(k.magic).u8(2).u8(2).u8(3).u32(8).bytes(); },
     EOF_MESSAGE},
    // The tag is checked before any payload is read, so the missing payload goes unseen.
    bad_tag("TagZero", 0),
    bad_tag("TagOne", 1),
    bad_tag("TagSix", 6),
    bad_tag("Tag255", 255),
    {"TagBeforeBits", [](const FileKind& k) { return header_then_seed(k, 9, 6, 12); },
     "unknown rotation kind tag: 6"},
    // Values no constructor accepts are refused before the payload.
    bad_bits("BitsZero", 0),
    bad_bits("BitsOne", 1),
    bad_bits("BitsFive", 5),
    bad_bits("Bits255", 255),
    {"BitsBeforeDim", [](const FileKind& k) { return header_then_seed(k, 5, 3, 12); },
     "invalid bits in {magic} file: 5"},
    {"DimNotMultipleOfEight", [](const FileKind& k) { return header_then_seed(k, 2, 2, 12); },
     "invalid dim in {magic} file: 12"},
    {"WalshDimNotPowerOfTwo", [](const FileKind& k) { return header_then_seed(k, 2, 5, 24); },
     "invalid dim in {magic} file: 24"},
    {"WalshDimZero", [](const FileKind& k) { return header_then_seed(k, 2, 5, 0); },
     "invalid dim in {magic} file: 0"},
    // dim 0: no mean, no codes; the seed is cut.
    {"SeedCut", [](const FileKind& k) { return file_header(k, 2, 3, 0, 0).u32(7).bytes(); },
     EOF_MESSAGE},
    // dim 8, no vectors: the mean, where the kind has one, or else the seed is cut.
    {"CutAfterHeader", [](const FileKind& k) { return file_header(k, 2, 3, 8, 0).f32(1).bytes(); },
     EOF_MESSAGE},
};

using BadHeaderParam = std::tuple<FileKind, BadHeaderCase>;

class FileRejects : public ::testing::TestWithParam<BadHeaderParam> {};

TEST_P(FileRejects, WithTheExpectedMessage) {
    const auto& [kind, c] = GetParam();
    ScratchDir dir;
    const Bytes bytes = c.bytes(kind);
    const std::string message = message_for(c.message, kind);
    EXPECT_EQ(read_error(kind, Transport::RegularFile, dir, bytes), message);
    EXPECT_EQ(read_error(kind, Transport::Memory, dir, bytes), message);
}

std::string bad_header_name(const ::testing::TestParamInfo<BadHeaderParam>& info) {
    const auto& [kind, c] = info.param;
    return kind_name(kind) + "_" + c.name;
}

INSTANTIATE_TEST_SUITE_P(Headers, FileRejects,
                         ::testing::Combine(::testing::ValuesIn(ALL_KINDS),
                                            ::testing::ValuesIn(BAD_HEADERS)),
                         bad_header_name);

// ---- Only the reader of one kind ------------------------------------------------------------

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
        std::uint64_t id_bytes;
    };
    const std::vector<Case> cases = {
        {file_header(TSIX, 4, 4, 0xFFFFFFF8, 0xFFFFFFFF).zeros(200000).bytes(), 0},
        // Codes fit, and norms too, but the seed does not.
        {file_header(TSIX, 2, 3, 8, 10000).zeros(20000 + 40000 + 7).bytes(), 0},
        // Everything but the last id.
        {file_header(TSIX, 2, 3, 8, 10000).zeros(20000 + 40000 + 8 + 80000 - 1).bytes(), 8},
    };
    ScratchDir dir;
    const std::string path = dir.file("oversized");
    for (const Case& c : cases) {
        write_all(path, c.bytes);
        read_calls = 0;
        BufferedReader in(FileHandle::open_for_reading(path), counting_read);
        check_magic(in, INDEX_FILE);
        EXPECT_EQ(io_error_of([&] { read_body(in, TSIX_MAGIC, c.id_bytes); }), EOF_MESSAGE);
        EXPECT_EQ(read_calls, 1u);
    }
}

}  // namespace
}  // namespace tessaly::test

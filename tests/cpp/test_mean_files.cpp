// Files of indexes with a mean: the layout of the plain files under the magics "TSCX" and "TSCM",
// with the mean right after the header fields, and every reader check of the plain files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// The tests build small indexes that carry a mean, write them with write_index_file or
// write_idmap_file, and check either the raw bytes or the index that the matching reader gives
// back. Bad input comes from cutting such files short, repeating an id or composing a header by
// hand. Expected bytes are put together with ByteWriter and not with the writer under test, so a
// writer and reader that agree on a wrong layout are still caught. Input that ends early must give
// exactly the message below.
constexpr const char* EOF_MESSAGE = "failed to fill whole buffer";

// The length of the mean sets the dimension, codes are 3 bits wide, and ids[p] names the vector at
// position p. Repeated ids are let through, which DuplicateIdsAreRefused needs to get its file
// written.
IdMapIndex idmap_with_mean(std::vector<float> mean, std::vector<std::uint64_t> ids) {
    // Read before the mean is moved: function arguments have no fixed order of evaluation, so
    // calling mean.size() inside the next call could see an emptied vector.
    const std::uint64_t dim = mean.size();
    IndexCore core = synthetic_core(dim, 3, Rotation::Rotor3, 77, ids.size(), std::move(mean));
    IdPositionMap map;
    // Must finish before ids is moved into the index. With ids {9, 4} the entries are 9 at
    // position 0 and 4 at position 1.
    for (std::uint64_t p = 0; p < ids.size(); ++p) map.insert_or_assign(ids[p], p);
    return IdMapIndex(std::move(core), std::move(ids), std::move(map));
}

TEST(MeanFiles, TinyIndexMatchesTheLayoutByteForByte) {
    ScratchDir dir;
    const std::string path = dir.file("tiny.tscx");
    // Negative zero and the subnormal 1e-40 reveal a lost sign or a flush to zero, because the
    // file is compared by its bytes.
    const std::vector<float> mean = {1.0f, -2.0f, 0.5f, 0.0f, -0.0f, 4.0f, 1e-40f, -1.0f};
    // Eight dimensions at 2 bits take 2 bytes per vector, hence four code bytes and two floats for
    // two vectors.
    const IndexCore index = IndexCore::from_parts(8, 2, Rotation::Rotor3, 0x0123456789ABCDEFULL, 2,
                                                  {0x11, 0x22, 0x33, 0x44}, {1.0f, 0.5f}, mean);
    write_index_file(index, path);
    ByteWriter expected;
    // The header takes 4 + 3 + 4 + 4 = 15 bytes, ending with the dimension 8 and the vector count
    // 2.
    expected.text("TSCX").u8(2).u8(2).u8(3).u32(8).u32(2);
    for (float value : mean) expected.f32(value);
    expected.u8(0x11).u8(0x22).u8(0x33).u8(0x44).f32(1.0f).f32(0.5f).u64(0x0123456789ABCDEFULL);
    EXPECT_EQ(test::read_all(path), expected.bytes());
    test::expect_same_core(index, read_index_file(path));
}

TEST(MeanFiles, IdMappedLayoutCarriesTheMeanAfterTheHeader) {
    ScratchDir dir;
    const std::string path = dir.file("tiny.tscm");
    const IdMapIndex index = idmap_with_mean(std::vector<float>(16, 2.5f), {9, 4});
    write_idmap_file(index, path);
    const Bytes file = test::read_all(path);
    // The fixed 23 bytes are the 15-byte header and one u64. A vector adds 16 * 3 / 8 = 6 code
    // bytes plus a 4-byte float and an 8-byte id, for 123 bytes in total. This is an ASSERT
    // because the slices below would run past the end of a shorter file.
    ASSERT_EQ(file.size(), 23u + 4 * 16 + 2 * 6 + 2 * 12);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), (Bytes{'T', 'S', 'C', 'M'}));
    ByteWriter mean;
    for (int j = 0; j < 16; ++j) mean.f32(2.5f);
    EXPECT_EQ(Bytes(file.begin() + 15, file.begin() + 15 + 64), mean.bytes());
    const IdMapIndex loaded = read_idmap_file(path);
    test::expect_same_core(index.core(), loaded.core());
    EXPECT_EQ(loaded.ids(), index.ids());
}

TEST(MeanFiles, DuplicateIdsAreRefused) {
    ScratchDir dir;
    // Writing stays outside io_error_of, so the refusal has to come from the reader.
    write_idmap_file(idmap_with_mean(std::vector<float>(8, 1.0f), {5, 2, 5}), dir.file("dup"));
    EXPECT_EQ(io_error_of([&] { read_idmap_file(dir.file("dup")); }),
              "duplicate ids in .tsim file");
}

TEST(MeanFiles, EmptyIndexesLoadBackWithTheirMean) {
    ScratchDir dir;
    const IndexCore positional =
        IndexCore::with_mean(8, 4, Rotation::Iso4, std::vector<float>(8, 1));
    write_index_file(positional, dir.file("a"));
    // Without vectors, the fixed 23 bytes and the 8 * 4 bytes of the mean remain.
    EXPECT_EQ(test::read_all(dir.file("a")).size(), 23u + 32);
    test::expect_same_core(positional, read_index_file(dir.file("a")));
    const IdMapIndex ids(IndexCore::with_mean(16, 2, Rotation::Rotor3, std::vector<float>(16, 3)));
    write_idmap_file(ids, dir.file("b"));
    test::expect_same_core(ids.core(), read_idmap_file(dir.file("b")).core());
}

TEST(MeanFiles, SearchOnLoadedIndexMatchesTheWrittenOne) {
    ScratchDir dir;
    const std::string path = dir.file("real.tscx");
    std::vector<float> mean(32);
    for (std::size_t j = 0; j < mean.size(); ++j) mean[j] = 5.0f + static_cast<float>(j % 3);
    IndexCore index = IndexCore::with_mean(32, 3, Rotation::WalshRotor3, mean);
    std::vector<float> vectors(32 * 20);
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        // Spreads the values from -11 to 11 around the mean of their coordinate. For i = 33 the
        // remainder is 1, giving 1 - 11 + mean[1] = -4.
        vectors[i] = static_cast<float>((i * 7919) % 23) - 11.0f + mean[i % 32];
    }
    index.add(vectors.data(), vectors.size());
    write_index_file(index, path);
    const IndexCore loaded = read_index_file(path);
    test::expect_same_core(index, loaded);
    const SearchResult before = index.search(vectors.data(), 32 * 4, 5);
    const SearchResult after = loaded.search(vectors.data(), 32 * 4, 5);
    EXPECT_EQ(test::norm_bits(before.scores), test::norm_bits(after.scores));
    EXPECT_EQ(before.indices, after.indices);
}

// Runs its tests over a regular file and over a FIFO, which has no size to ask for in advance.
class MeanFileTruncation : public ::testing::TestWithParam<Transport> {};

// Cuts anywhere, including inside the mean, fail as a short file for both kinds.
TEST_P(MeanFileTruncation, EveryCutFailsAsShortFile) {
    ScratchDir dir;
    write_index_file(synthetic_core(16, 3, Rotation::Rotor3, 99, 3, std::vector<float>(16, 1.5f)),
                     dir.file("whole.tscx"));
    write_idmap_file(idmap_with_mean(std::vector<float>(8, -1.0f), {3, 1}), dir.file("whole.tscm"));
    for (const char* name : {"whole.tscx", "whole.tscm"}) {
        const Bytes whole = test::read_all(dir.file(name));
        // Starts at the empty file and stops one byte short of the whole, which would load.
        for (std::size_t cut = 0; cut < whole.size(); ++cut) {
            const Bytes prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
            const std::string message =
                name == std::string("whole.tscx")
                    ? test::read_error_via(GetParam(), dir, prefix, read_index_file)
                    : test::read_error_via(GetParam(), dir, prefix, read_idmap_file);
            EXPECT_EQ(message, EOF_MESSAGE) << name << " cut at " << cut;
        }
    }
}

// A header announcing a mean of four billion values must fail without allocating it.
TEST_P(MeanFileTruncation, HugeAnnouncedMeanFailsWithoutAllocating) {
    ScratchDir dir;
    const Bytes huge =
        ByteWriter().text("TSCX").u8(2).u8(2).u8(2).u32(0xFFFFFFF8).u32(0).zeros(40).bytes();
    EXPECT_EQ(test::read_error_via(GetParam(), dir, huge, read_index_file), EOF_MESSAGE);
}

INSTANTIATE_TEST_SUITE_P(Transports, MeanFileTruncation,
                         ::testing::Values(Transport::RegularFile, Transport::Fifo),
                         test::transport_name);

}  // namespace
}  // namespace tessaly

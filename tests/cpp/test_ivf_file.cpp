// The inverted-file index file: what is written loads back into an index that answers bit for bit
// as the one written and keeps doing so as both change; every damaged, cut or hostile file is
// refused with a clear IoError before anything it announces is allocated.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "io/io_error.h"
#include "io/ivf_file.h"
#include "io_test_files.h"
#include "support/checksum.h"
#include "test_support.h"

namespace tessaly {
namespace {

using test::Bytes;
using test::gaussian;
using test::io_error_of;
using test::ScratchDir;
using test::Transport;

constexpr std::size_t DIM = 16;
constexpr std::size_t LISTS = 5;
// The header fills bytes 0 to 32, with the trained flag in its last byte, so the centroids start
// at 33. They are LISTS * DIM floats of 4 bytes, which puts the list table at 33 + 320 = 353. The
// tests below patch bytes at these offsets, so a change of the layout must be followed here.
constexpr std::size_t CENTROIDS_AT = 33;
constexpr std::size_t TABLE_AT = CENTROIDS_AT + 4 * LISTS * DIM;

// Row i lies near centre i % LISTS: the centre is scaled by 4 and the noise by 0.5, so the
// clusters stand well apart. The centres use the fixed seed 70 whatever `seed` is, so data, later
// additions and queries made by separate calls share the same clusters.
std::vector<float> clustered(std::size_t n, std::uint32_t seed) {
    const std::vector<float> centres = gaussian(LISTS * DIM, 70);
    std::vector<float> data = gaussian(n * DIM, seed);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < DIM; ++j) {
            data[i * DIM + j] = 4.0f * centres[(i % LISTS) * DIM + j] + 0.5f * data[i * DIM + j];
        }
    }
    return data;
}

// Gives 4, 7, 10 and so on from the second entry; the first is replaced by 2^64 - 2. Needs n of at
// least 1.
std::vector<std::uint64_t> ids_for(std::size_t n) {
    std::vector<std::uint64_t> ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = 3 * i + 1;
    ids[0] = ~std::uint64_t{0} - 1;  // the largest ids are ids too
    return ids;
}

// A trained index that has lost some vectors, so that its residual bounds are more than what its
// lists hold now: a file must keep them, not recompute them.
IvfIndex sample_index(Metric metric, Rotation rotation = Rotation::WalshRotor3) {
    IvfIndex index(DIM, LISTS, 3, rotation, 42, metric);
    const std::vector<float> data = clustered(60, 71);
    index.train(data.data(), data.size(), KMeansOptions{});
    const std::vector<std::uint64_t> ids = ids_for(60);
    index.add(data.data(), data.size(), ids.data(), ids.size());
    // These are 2^64 - 2, 22 and 25, from rows 0, 7 and 8 and so from three different clusters. 57
    // of the 60 vectors remain.
    const std::uint64_t gone[] = {ids[0], ids[7], ids[8]};
    index.remove(gone, 3);
    return index;
}

void expect_same_answers(const IvfIndex& expected, const IvfIndex& actual) {
    const std::vector<float> queries = clustered(7, 72);
    // The filter takes the first 30 ids without asking whether they are stored. For sample_index
    // three of them have been removed, and an index of 20 vectors lacks the last ten, so both
    // sides must also agree on absent ids.
    std::vector<std::uint64_t> allowed = ids_for(60);
    allowed.resize(30);
    for (const ProbeRule probes : {ProbeRule{1, false}, ProbeRule{2, false}, ProbeRule{0, true}}) {
        const std::vector<std::uint64_t>* const filters[] = {nullptr, &allowed};
        for (const std::vector<std::uint64_t>* filter : filters) {
            const IvfSearchResult a =
                expected.search(queries.data(), queries.size(), 6, probes, filter);
            const IvfSearchResult b =
                actual.search(queries.data(), queries.size(), 6, probes, filter);
            // Equal sizes are asserted first because the memcmp below takes its length from `a`
            // alone. Comparing bytes is stricter than comparing floats: 0.0 and -0.0 count as
            // different.
            ASSERT_EQ(a.scores.size(), b.scores.size());
            EXPECT_EQ(
                0, std::memcmp(a.scores.data(), b.scores.data(), a.scores.size() * sizeof(float)));
            EXPECT_EQ(a.ids, b.ids);
            EXPECT_EQ(a.lists_visited, b.lists_visited);
        }
    }
}

// The file bytes with their checksum recomputed, as a hostile writer would leave them.
Bytes restamped(Bytes bytes) {
    // The last 8 bytes hold the checksum, lowest byte first, and are left out of the sum. Changes
    // must therefore be made before this call, and the buffer needs at least 8 bytes.
    const std::uint64_t sum = xxh64(bytes.data(), bytes.size() - 8);
    for (int i = 0; i < 8; ++i)
        bytes[bytes.size() - 8 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
    return bytes;
}

// Overwrites 8 bytes in place, lowest byte first, and never grows the buffer: at + 8 must not pass
// its end.
void put_u64(Bytes& bytes, std::size_t at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void put_u32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

class IvfFileTransports : public ::testing::TestWithParam<Transport> {
  protected:
    // Sends the same bytes through the reader the parameter picks, so each test below holds for
    // memory, a regular file and a pipe alike. Repeated calls within a test reuse the same file
    // names in dir_.
    IvfIndex load(const Bytes& bytes) {
        switch (GetParam()) {
            case Transport::Memory:
                return read_ivf_bytes(bytes);
            case Transport::RegularFile:
                test::write_all(dir_.file("index.tsif"), bytes);
                return read_ivf_file(dir_.file("index.tsif"));
            case Transport::Fifo: {
                // The feed is a local, so it lives until read_ivf_file has returned its index.
                const test::FifoFeed feed(dir_.file("pipe"), bytes);
                return read_ivf_file(feed.path());
            }
        }
        throw std::logic_error("unknown transport");
    }

    ScratchDir dir_;
};

TEST_P(IvfFileTransports, LoadedIndexAnswersAndChangesAsTheWrittenOne) {
    for (const Metric metric : {Metric::InnerProduct, Metric::SquaredL2}) {
        IvfIndex written = sample_index(metric);
        const Bytes bytes = ivf_file_bytes(written);
        IvfIndex loaded = load(bytes);
        EXPECT_EQ(loaded.metric(), metric);
        EXPECT_EQ(loaded.seed(), 42u);
        EXPECT_EQ(loaded.len(), written.len());
        // Writing the loaded index again must give the same bytes, which also covers stored state
        // that the searches might not reveal.
        EXPECT_EQ(ivf_file_bytes(loaded), bytes);
        for (std::uint64_t l = 0; l < LISTS; ++l) {
            // Compared as bits, since the bound after the removals may be larger than the
            // remaining vectors call for; one recomputed on loading could differ.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(loaded.residual_bound(l)),
                      std::bit_cast<std::uint64_t>(written.residual_bound(l)));
        }
        expect_same_answers(written, loaded);

        // Both take the same changes the same way.
        const std::vector<float> more = clustered(9, 73);
        std::vector<std::uint64_t> ids(9);
        for (std::size_t i = 0; i < 9; ++i) ids[i] = 1000 + i;
        for (IvfIndex* index : {&written, &loaded}) {
            index->add(more.data(), more.size(), ids.data(), ids.size());
            // Id 4 came through the file and 1003 was added just above, so the removal touches
            // both a loaded vector and a new one. Each index goes from 57 to 57 + 9 - 2 = 64
            // vectors.
            const std::uint64_t gone[] = {4, 1003};
            index->remove(gone, 2);
        }
        expect_same_answers(written, loaded);
        EXPECT_EQ(ivf_file_bytes(loaded), ivf_file_bytes(written));
    }
}

TEST_P(IvfFileTransports, UntrainedAndEmptyIndexesRoundTrip) {
    IvfIndex untrained(DIM, LISTS, 2, Rotation::Iso4, 9, Metric::SquaredL2);
    const IvfIndex loaded = load(ivf_file_bytes(untrained));
    EXPECT_FALSE(loaded.is_trained());
    EXPECT_EQ(loaded.metric(), Metric::SquaredL2);
    EXPECT_EQ(loaded.rotation(), Rotation::Iso4);
    EXPECT_EQ(ivf_file_bytes(loaded), ivf_file_bytes(untrained));

    const std::vector<float> data = clustered(20, 74);
    // From here on `untrained` is trained but still holds no vectors, which is the second state to
    // round-trip. The loaded copy must then place the same 20 vectors just as the original does.
    untrained.train(data.data(), data.size(), KMeansOptions{});
    IvfIndex empty = load(ivf_file_bytes(untrained));
    EXPECT_TRUE(empty.is_trained());
    EXPECT_EQ(empty.centroids(), untrained.centroids());
    const std::vector<std::uint64_t> ids = ids_for(20);
    empty.add(data.data(), data.size(), ids.data(), ids.size());
    untrained.add(data.data(), data.size(), ids.data(), ids.size());
    expect_same_answers(untrained, empty);
}

TEST_P(IvfFileTransports, CutFilesFailAsShort) {
    const Bytes bytes = ivf_file_bytes(sample_index(Metric::InnerProduct));
    // Every cut for bytes in memory; for files, a cut in each part of the layout.
    std::vector<std::size_t> cuts = {0,
                                     3,
                                     20,
                                     CENTROIDS_AT,
                                     TABLE_AT + 7,
                                     TABLE_AT + 16 * LISTS + 5,
                                     bytes.size() - 9,
                                     bytes.size() - 1};
    if (GetParam() == Transport::Memory) {
        cuts.clear();
        for (std::size_t cut = 0; cut < bytes.size(); ++cut) cuts.push_back(cut);
    }
    for (const std::size_t cut : cuts) {
        const Bytes cut_bytes(bytes.begin(), bytes.begin() + cut);
        // The cut bytes are not restamped: the missing bytes must be reported as such, not as a
        // checksum mismatch.
        EXPECT_EQ(io_error_of([&] { load(cut_bytes); }), "failed to fill whole buffer") << cut;
    }
}

// Sizes far beyond the file are refused before anything of that size is allocated.
TEST_P(IvfFileTransports, HugeAnnouncedSizesFailAsShort) {
    for (const std::size_t at : {std::size_t{8}, std::size_t{12}, std::size_t{24}}) {
        Bytes bytes = ivf_file_bytes(sample_index(Metric::InnerProduct));
        if (at == 24) {
            // 2^61 entries of 8 bytes would be 2^64 bytes, which wraps to 0 in 64 bits, so a size
            // check that multiplies carelessly would see a tiny file.
            put_u64(bytes, at, std::uint64_t{1} << 61);
        } else {
            // Both values get past the header's range checks, so the length has to refuse them:
            // 2^31 is a power of two, and 2^24 is one less than the list count the TooManyLists
            // case has refused as invalid.
            put_u32(bytes, at, at == 8 ? 1u << 31 : 1u << 24);
        }
        // Restamped so that a wrong checksum cannot be the reason for the refusal.
        EXPECT_EQ(io_error_of([&] { load(restamped(bytes)); }), "failed to fill whole buffer")
            << at;
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, IvfFileTransports,
                         ::testing::Values(Transport::RegularFile, Transport::Fifo,
                                           Transport::Memory),
                         test::transport_name);

TEST(IvfFile, WritesToAPathAndReadsItBack) {
    const ScratchDir dir;
    const IvfIndex index = sample_index(Metric::SquaredL2, Rotation::Rotor3);
    write_ivf_file(index, dir.file("a.tsif"));
    EXPECT_EQ(test::read_all(dir.file("a.tsif")), ivf_file_bytes(index));
    expect_same_answers(index, read_ivf_file(dir.file("a.tsif")));
    EXPECT_EQ(io_error_of([&] { read_ivf_file(dir.file("missing")); }),
              "No such file or directory (os error 2)");
}

// Any change to a byte is refused, by the header's checks or by the checksum.
TEST(IvfFile, EveryChangedByteIsRefused) {
    const Bytes bytes = ivf_file_bytes(sample_index(Metric::SquaredL2));
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        Bytes changed = bytes;
        // Flips one bit per byte, moving through the bit positions with the offset: bit 0 at byte
        // 0, bit 3 at byte 11. The string "<no IoError>" is what io_error_of gives when nothing
        // was thrown.
        changed[at] ^= static_cast<std::uint8_t>(1u << (at % 8));
        EXPECT_NE(io_error_of([&] { read_ivf_bytes(changed); }), "<no IoError>") << at;
    }
    Bytes changed = bytes;
    // The loop above accepts whichever message comes. This change leaves the header, centroids and
    // table alone, so it pins the checksum's own message.
    changed[TABLE_AT + 16 * LISTS + 3] ^= 0x40;  // a code
    EXPECT_EQ(io_error_of([&] { read_ivf_bytes(changed); }),
              "damaged TSIF file: checksum does not match");
}

// `change` edits the bytes of a valid file and may ask the index they came from where things lie.
// `name` becomes part of the test's name, so it must be unique and hold only letters and digits.
// An empty `message` is filled in by hostile_cases().
struct HostileCase {
    const char* name;
    std::function<void(Bytes&, const IvfIndex&)> change;
    std::string message;
};

// Files whose checksum matches what they hold, but whose content no writer makes.
class IvfFileHostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(IvfFileHostile, IsRefusedWithItsMessage) {
    const IvfIndex index = sample_index(Metric::InnerProduct);
    Bytes bytes = ivf_file_bytes(index);
    GetParam().change(bytes, index);
    // The checksum is recomputed after the change, so the refusal has to come from the check on
    // the content.
    EXPECT_EQ(io_error_of([&] { read_ivf_bytes(restamped(bytes)); }), GetParam().message);
}

// The first list that holds vectors, and where its ids start in the file.
std::uint64_t first_full_list(const IvfIndex& index) {
    // Needs an index with at least one vector, since nothing else ends the loop.
    std::uint64_t l = 0;
    while (index.list(l).len() == 0) ++l;
    return l;
}

std::size_t ids_at(const IvfIndex& index, std::uint64_t list) {
    // The lists' data follow the table of 16 bytes per list, at 353 + 80 = 433. With 3 bits a code
    // takes 3 * 16 / 8 = 6 bytes, and each vector takes 18: its code, 4 more bytes and an 8-byte
    // id. A list stores its ids last, so if list 0 held 12 vectors its ids would start at 433 + 12
    // * 10 = 553 and list 1 at 433 + 216 = 649.
    std::size_t at = TABLE_AT + 16 * LISTS;
    const std::size_t width = index.bits() * DIM / 8;
    for (std::uint64_t l = 0; l < list; ++l) at += index.list(l).len() * (width + 12);
    return at + index.list(list).len() * (width + 4);
}

// Each entry breaks a valid file in one respect. The header cases show its layout: version at byte
// 4, bits at 5, rotation tag at 6, metric tag at 7, dim at 8 and list count at 12, the last two 4
// bytes wide. Of the two refused dims, 12 is no multiple of 8, while 24 is one but not a power of
// two.
const HostileCase HOSTILE_CASES[] = {
    {"Magic", [](Bytes& b, const IvfIndex&) { b[3] = 'X'; }, "not a TSIF file: wrong magic"},
    {"Version", [](Bytes& b, const IvfIndex&) { b[4] = 3; }, "unsupported TSIF version: 3"},
    {"Bits", [](Bytes& b, const IvfIndex&) { b[5] = 5; }, "invalid bits in TSIF file: 5"},
    {"RotationTag", [](Bytes& b, const IvfIndex&) { b[6] = 9; }, "unknown rotation kind tag: 9"},
    {"MetricTag", [](Bytes& b, const IvfIndex&) { b[7] = 2; }, "unknown metric tag: 2"},
    {"Dim", [](Bytes& b, const IvfIndex&) { put_u32(b, 8, 12); }, "invalid dim in TSIF file: 12"},
    {"WalshDim", [](Bytes& b, const IvfIndex&) { put_u32(b, 8, 24); },
     "invalid dim in TSIF file: 24"},
    {"NoLists", [](Bytes& b, const IvfIndex&) { put_u32(b, 12, 0); },
     "invalid lists in TSIF file: 0"},
    {"TooManyLists", [](Bytes& b, const IvfIndex&) { put_u32(b, 12, (1u << 24) + 1); },
     "invalid lists in TSIF file: 16777217"},
    {"TrainedFlag", [](Bytes& b, const IvfIndex&) { b[32] = 2; },
     "invalid trained flag in TSIF file: 2"},
    {"VectorsUntrained",
     [](Bytes& b, const IvfIndex&) {
         b[32] = 0;
         // Drops everything between header and checksum, leaving 33 + 8 = 41 bytes. The header
         // still announces vectors, and that contradiction is what must be refused.
         b.erase(b.begin() + CENTROIDS_AT, b.end() - 8);
     },
     "damaged TSIF file: vectors in an untrained index"},
    {"ListSizes",
     [](Bytes& b, const IvfIndex& index) {
         const std::uint64_t l = first_full_list(index);
         // A list that holds vectors is needed, as 0 - 1 would wrap. The lengths then add up to 56
         // instead of 57.
         put_u64(b, TABLE_AT + 16 * l, index.list(l).len() - 1);
     },
     "damaged TSIF file: list sizes do not add up to n"},
    {"ListSizesWrapAround",
     [](Bytes& b, const IvfIndex& index) {
         // The two extra halves add up to 2^64, which is 0 in 64-bit arithmetic, so a plain sum of
         // the lengths would still equal n. The reader has to notice the overflow itself.
         put_u64(b, TABLE_AT, index.list(0).len() + (std::uint64_t{1} << 63));
         put_u64(b, TABLE_AT + 16, index.list(1).len() + (std::uint64_t{1} << 63));
     },
     "damaged TSIF file: list sizes do not add up to n"},
    {"Centroid",
     [](Bytes& b, const IvfIndex&) {
         // Float 17 is coordinate 1 of the second centroid, as each has 16.
         put_u32(b, CENTROIDS_AT + 4 * 17, std::bit_cast<std::uint32_t>(INFINITY));
     },
     "damaged TSIF file: centroids not finite"},
    {"ResidualBound",
     [](Bytes& b, const IvfIndex& index) {
         const std::uint64_t l = first_full_list(index);
         // 0.5 is a valid bound in itself, so only a comparison with the list's vectors can refuse
         // it. The noise alone puts a row about 0.5 * sqrt(16) = 2 from its centre.
         put_u64(b, TABLE_AT + 16 * l + 8, std::bit_cast<std::uint64_t>(0.5));
     },
     ""},  // message filled in below: it names the list
    // NaN passes every comparison with the vectors' reach; an add would then set R to the new
    // vector's reach alone, and the file written after it would not load.
    {"ResidualBoundNaN",
     [](Bytes& b, const IvfIndex&) { put_u64(b, TABLE_AT + 8, 0xfffff8ac04417400u); },
     "damaged TSIF file: residual bound of list 0 negative or not a number"},
    {"ResidualBoundNegative",
     [](Bytes& b, const IvfIndex&) {
         put_u64(b, TABLE_AT + 8, std::bit_cast<std::uint64_t>(-1.0));
     },
     "damaged TSIF file: residual bound of list 0 negative or not a number"},
    {"DuplicateIds",
     [](Bytes& b, const IvfIndex& index) {
         const std::uint64_t l = first_full_list(index);
         const std::size_t at = ids_at(index, l);
         // Copies the list's first id over its second, so the list must hold at least two vectors.
         std::copy(b.begin() + at, b.begin() + at + 8, b.begin() + at + 8);
     },
     "damaged TSIF file: duplicate ids"},
};

std::vector<HostileCase> hostile_cases() {
    std::vector<HostileCase> cases(std::begin(HOSTILE_CASES), std::end(HOSTILE_CASES));
    // Built just as the test builds its own index, so the list number put into the message is the
    // one the test's change picks.
    const IvfIndex index = sample_index(Metric::InnerProduct);
    for (HostileCase& one : cases) {
        if (one.message.empty()) {
            one.message = "damaged TSIF file: residual bound of list " +
                          std::to_string(first_full_list(index)) + " below its vectors";
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, IvfFileHostile, ::testing::ValuesIn(hostile_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Checksum, PiecesGiveTheDigestOfTheWhole) {
    Bytes bytes(300);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    // XXH64 works on blocks of 32 bytes, so pieces of 31, 32 and 33 end just before, on and just
    // after a block's edge, and the smaller ones make the state gather a block over several
    // updates.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{31},
                                    std::size_t{32}, std::size_t{33}, std::size_t{100}}) {
        for (const std::size_t len :
             {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{300}}) {
            Xxh64 state;
            for (std::size_t at = 0; at < len; at += piece) {
                // The last piece may be shorter: 300 bytes in pieces of 33 end with one of 3. With
                // a length of 0 no update runs, and a fresh state must give the digest of empty
                // input.
                state.update(bytes.data() + at, std::min(piece, len - at));
            }
            EXPECT_EQ(state.digest(), xxh64(bytes.data(), len)) << piece << " " << len;
        }
    }
}

}  // namespace
}  // namespace tessaly

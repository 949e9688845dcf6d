// The inverted-file view file: a view answers bit for bit as the index written, reads nothing per
// vector when it opens, refuses every change, and every damaged header, section table or list
// table is refused with a clear IoError before anything it announces is used.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "io/io_error.h"
#include "io/ivf_file.h"
#include "io/ivf_view_file.h"
#include "io/view_layout.h"
#include "io_test_files.h"
#include "support/read_only.h"
#include "test_support.h"

namespace tessaly {
namespace {

using test::Bytes;
using test::gaussian;
using test::io_error_of;
using test::read_all;
using test::ScratchDir;
using test::write_all;

// Writes indexes as view files, opens them again and compares their answers with the index
// written, then edits the bytes and checks what is refused and at which step. uneven() supplies
// most of the indexes; section_offset() finds the bytes to damage through the file's own section
// table, and edited() changes a header field and can recompute the header checksum so that the
// check of that field is reached. Opening, verify_ivf_view() and owned_ivf_copy() notice different
// kinds of damage, and the tests pin down which does what.
constexpr std::uint64_t DIM = 24;
constexpr std::uint64_t LISTS = 7;
// The header's fields and section table (docs/file-formats.md).
constexpr std::size_t TABLE_AT = 48;
constexpr std::size_t SECTION_COUNT = 7;
// 48 + 24 * 7 = 216, which is also where the header checksum is stored, as edited() shows.
constexpr std::size_t TABLE_END = TABLE_AT + 24 * SECTION_COUNT;
// The values are positions in the section table, so their order is part of the format; CODES,
// number 2, has its entry at 48 + 2 * 24 = 96.
enum Section : std::size_t { CENTROIDS, LIST_TABLE, CODES, NORMS, IDS, LOOKUP, REFINEMENT };

// An index whose lists are of uneven sizes, none a multiple of 16, one of them empty.
IvfIndex uneven(Metric metric, std::uint64_t bits = 3, std::uint64_t refine_bits = 0) {
    IvfIndex index(DIM, LISTS, bits, Rotation::Rotor3, DEFAULT_SEED, metric);
    if (refine_bits != 0) index.set_refine_bits(refine_bits);
    const std::vector<float> centres = gaussian(LISTS * DIM, 21);
    std::vector<float> data = gaussian(300 * DIM, 22);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Taking the remainder by LISTS - 1 leaves the last group out: the 300 vectors fall 50 to
        // each of six groups, and none is drawn around the seventh centre.
        data[i] = 5.0f * centres[(i / DIM % (LISTS - 1)) * DIM + i % DIM] + 0.4f * data[i];
    }
    // The last centre lies far from every vector, so its list stays empty.
    std::vector<float> placed = centres;
    for (std::size_t j = 0; j < LISTS * DIM; ++j) placed[j] *= 5.0f;
    for (std::size_t j = 0; j < DIM; ++j) placed[(LISTS - 1) * DIM + j] = 1000.0f;
    // Centroids are set, not trained, so that the far one stays where it was put.
    index.set_centroids(placed);
    std::vector<std::uint64_t> ids(300);
    // Ids fall from 90000 to 86711 as vectors are added, so the order by id is the reverse of the
    // order of adding.
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = 90000 - 11 * i;
    index.add(data.data(), data.size(), ids.data(), ids.size());
    // These are vectors 0 and 7, from groups 0 and 1, which leaves 298 stored and 49 in each of
    // those two groups.
    const std::uint64_t gone[] = {90000, 90000 - 11 * 7};
    index.remove(gone, 2);
    return index;
}

// Also compares lists_visited, so a view that finds the same results by visiting more or fewer
// lists fails. The size is asserted before memcmp reads both arrays.
void expect_same(const IvfSearchResult& a, const IvfSearchResult& b) {
    ASSERT_EQ(a.scores.size(), b.scores.size());
    EXPECT_EQ(std::memcmp(a.scores.data(), b.scores.data(), a.scores.size() * sizeof(float)), 0);
    EXPECT_EQ(a.ids, b.ids);
    EXPECT_EQ(a.lists_visited, b.lists_visited);
}

void expect_same(const IvfRangeResult& a, const IvfRangeResult& b) {
    EXPECT_EQ(a.lims, b.lims);
    ASSERT_EQ(a.scores.size(), b.scores.size());
    EXPECT_EQ(std::memcmp(a.scores.data(), b.scores.data(), a.scores.size() * sizeof(float)), 0);
    EXPECT_EQ(a.ids, b.ids);
}

// memcpy is used because an offset into a byte vector has no promised alignment. It takes the
// machine's byte order, which matches the file on little-endian machines.
std::uint64_t field(const Bytes& bytes, std::size_t offset) {
    std::uint64_t value = 0;
    std::memcpy(&value, bytes.data() + offset, 8);
    return value;
}

std::uint64_t section_offset(const Bytes& bytes, Section s) {
    // The offset comes first in an entry and the length 8 bytes later.
    return field(bytes, TABLE_AT + 24 * s);
}

// The bytes of the view file of uneven(metric), written in `dir` as "v".
Bytes written_view(const ScratchDir& dir, Metric metric) {
    write_ivf_view(uneven(metric), dir.file("v"));
    return read_all(dir.file("v"));
}

class IvfViewResults : public ::testing::TestWithParam<Metric> {};

TEST_P(IvfViewResults, EqualTheWrittenIndexBitForBit) {
    ScratchDir dir;
    const IvfIndex written = uneven(GetParam());
    // Makes sure an empty list is really among those compared below.
    ASSERT_EQ(written.list(LISTS - 1).len(), 0u);
    write_ivf_view(written, dir.file("v"), "a note");
    const IvfIndex view = open_ivf_view(dir.file("v"));
    // Asserted, since the mapping is dereferenced for the note below. A null mapping marks an
    // index that owns its data.
    ASSERT_NE(view.mapping(), nullptr);
    EXPECT_EQ(written.mapping(), nullptr);
    EXPECT_EQ(ivf_view_note(*view.mapping()), "a note");
    EXPECT_EQ(view.len(), written.len());
    EXPECT_EQ(view.centroids(), written.centroids());
    const std::vector<float> queries = gaussian(6 * DIM, 23);
    std::vector<std::uint64_t> allowed;
    for (std::uint64_t l = 0; l < LISTS; ++l) {
        EXPECT_EQ(view.list(l).len(), written.list(l).len());
        EXPECT_EQ(view.residual_bound(l), written.residual_bound(l));
        ASSERT_EQ(view.list_ids(l).size(), written.list_ids(l).size());
        for (std::size_t p = 0; p < view.list_ids(l).size(); ++p) {
            EXPECT_EQ(view.list_ids(l)[p], written.list_ids(l)[p]);
            // Position 0 and every third one after it, so the filter reaches each list that is not
            // empty.
            if (p % 3 == 0) allowed.push_back(written.list_ids(l)[p]);
        }
    }
    allowed.push_back(5);  // not stored
    for (const std::vector<std::uint64_t>* filter :
         {static_cast<decltype(&allowed)>(nullptr), &allowed}) {
        for (const ProbeRule rule :
             {ProbeRule{1, false}, ProbeRule{3, false}, ProbeRule{0, true}}) {
            expect_same(view.search(queries.data(), queries.size(), 9, rule, filter),
                        written.search(queries.data(), queries.size(), 9, rule, filter));
            const float threshold = GetParam() == Metric::SquaredL2 ? 900.0f : 40.0f;
            expect_same(
                view.range_search(queries.data(), queries.size(), threshold, rule, filter),
                written.range_search(queries.data(), queries.size(), threshold, rule, filter));
        }
    }
    const std::uint64_t some[] = {90000 - 11, 90000 - 11 * 299};
    EXPECT_EQ(view.reconstruct(some, 2), written.reconstruct(some, 2));
    EXPECT_TRUE(view.contains(some[1]));
    EXPECT_FALSE(view.contains(90000));  // removed before writing
    // Loading the view file gives an ordinary index that writes the same TSIF bytes.
    const IvfIndex loaded = read_ivf_file(dir.file("v"));
    EXPECT_EQ(loaded.mapping(), nullptr);
    EXPECT_EQ(ivf_file_bytes(loaded), ivf_file_bytes(written));
    // A view, a loaded index and an owned copy must all write the bytes the first index writes, so
    // nothing of the view's layout may leak into a TSIF file.
    EXPECT_EQ(ivf_file_bytes(view), ivf_file_bytes(written));
    EXPECT_EQ(ivf_file_bytes(owned_ivf_copy(view)), ivf_file_bytes(written));
    // A view written again is the same file.
    write_ivf_view(view, dir.file("again"), "a note");
    EXPECT_EQ(read_all(dir.file("again")), read_all(dir.file("v")));
}

INSTANTIATE_TEST_SUITE_P(Metrics, IvfViewResults,
                         ::testing::Values(Metric::InnerProduct, Metric::SquaredL2),
                         [](const auto& info) {
                             return info.param == Metric::SquaredL2 ? std::string("l2")
                                                                    : std::string("ip");
                         });

TEST(IvfViewFile, MutatorsRefuseAndChangeNothing) {
    ScratchDir dir;
    write_ivf_view(uneven(Metric::InnerProduct), dir.file("v"));
    IvfIndex view = open_ivf_view(dir.file("v"));
    const std::vector<float> data = gaussian(3 * DIM, 24);
    const std::uint64_t ids[] = {1, 2, 3};
    // A stored id, so that remove() has something to do and the refusal is about the view.
    const std::uint64_t stored = 90000 - 11;
    const std::uint64_t before = view.len();
    EXPECT_THROW(view.add(data.data(), data.size(), ids, 3), ReadOnlyView);
    EXPECT_THROW(view.remove(&stored, 1), ReadOnlyView);
    EXPECT_THROW(view.train(data.data(), data.size(), KMeansOptions{}), ReadOnlyView);
    // Centroids equal to the present ones are refused as well: the call counts, not whether it
    // would change anything.
    EXPECT_THROW(view.set_centroids(view.centroids()), ReadOnlyView);
    EXPECT_EQ(view.len(), before);
    EXPECT_TRUE(view.contains(stored));
    // An untrained index makes a view too, and it refuses training.
    write_ivf_view(IvfIndex(DIM, LISTS, 2, Rotation::Rotor3), dir.file("u"));
    IvfIndex untrained = open_ivf_view(dir.file("u"));
    EXPECT_FALSE(untrained.is_trained());
    EXPECT_NE(untrained.mapping(), nullptr);
    EXPECT_THROW(untrained.train(data.data(), data.size(), KMeansOptions{}), ReadOnlyView);
    EXPECT_FALSE(owned_ivf_copy(untrained).is_trained());
}

// Opening reads nothing per vector: damage to the norms, ids or lookup opens, verify finds it,
// and a copy or a load (which check everything) refuse it.
TEST(IvfViewFile, OpeningReadsNoVectorAndVerifyNamesTheChangedSection) {
    ScratchDir dir;
    const Bytes whole = written_view(dir, Metric::SquaredL2);
    const char* names[] = {"centroids", "list table", "codes", "norms", "ids", "id lookup"};
    // Stops before REFINEMENT because this index has no second codes. `names` follows the order of
    // Section, so the two must change together.
    for (std::size_t s = CENTROIDS; s < REFINEMENT; ++s) {
        Bytes changed = whole;
        changed[section_offset(whole, static_cast<Section>(s)) + 2] ^= 0x40;
        write_all(dir.file("c"), changed);
        if (s <= LIST_TABLE) continue;  // read at open: may be refused there
        const IvfIndex view = open_ivf_view(dir.file("c"));
        EXPECT_EQ(io_error_of([&] { verify_ivf_view(*view.mapping()); }),
                  "damaged TSIV file: checksum of the " + std::string(names[s]) +
                      " section does not match");
    }
    // Ids repeated: the view opens, its copy is refused.
    Bytes repeated = whole;
    const std::uint64_t ids = section_offset(whole, IDS);
    // The first id overwrites the second, each 8 bytes, so two positions hold the same id.
    std::memcpy(repeated.data() + ids + 8, repeated.data() + ids, 8);
    write_all(dir.file("r"), repeated);
    const IvfIndex view = open_ivf_view(dir.file("r"));
    EXPECT_EQ(io_error_of([&] { owned_ivf_copy(view); }), "damaged TSIV file: duplicate ids");
    EXPECT_EQ(io_error_of([&] { read_ivf_file(dir.file("r")); }),
              "damaged TSIV file: duplicate ids");
    // A norm beyond its list's bound: the exact rule's trust, checked by a copy.
    Bytes longer = whole;
    const float huge = 1e6f;
    // Raises the norm at position 0 far above what the residual bound of its list allows. A bound
    // that is too low could make the exact rule pass over a list it needs.
    std::memcpy(longer.data() + section_offset(whole, NORMS), &huge, 4);
    write_all(dir.file("n"), longer);
    EXPECT_NE(io_error_of([&] { read_ivf_file(dir.file("n")); }).find("below its vectors"),
              std::string::npos);
}

// A lookup entry naming a place past the end or holding another id is an error at the lookup.
TEST(IvfViewFile, IdLookupEntriesAreCheckedBeforeUse) {
    ScratchDir dir;
    const Bytes whole = written_view(dir, Metric::InnerProduct);
    const std::uint64_t lookup = section_offset(whole, LOOKUP);
    const std::uint64_t first_id = field(whole, lookup);
    // With 298 vectors the places run from 0 to 297, so 298 is the first one past the end; the
    // other value is the largest a 64-bit field can hold, where adding to it would wrap.
    for (const std::uint64_t place : {std::uint64_t{298}, ~std::uint64_t{0}}) {
        Bytes changed = whole;
        // A lookup entry is 16 bytes, the id and then its position; this replaces the position in
        // the first entry.
        std::memcpy(changed.data() + lookup + 8, &place, 8);
        write_all(dir.file("c"), changed);
        const IvfIndex view = open_ivf_view(dir.file("c"));
        const std::string message = "damaged view file: the id lookup sends id " +
                                    std::to_string(first_id) + " to position " +
                                    std::to_string(place);
        EXPECT_EQ(io_error_of([&] { view.contains(first_id); }), message);
        const std::vector<std::uint64_t> allowed = {first_id};
        const std::vector<float> query = gaussian(DIM, 25);
        // A filtered search turns allowed ids into positions through the lookup, so it meets the
        // same entry.
        EXPECT_EQ(io_error_of([&] {
                      view.search(query.data(), DIM, 1, {1, false}, &allowed);
                  }),
                  message);
        // Without a filter the damaged entry does not matter and the view still answers.
        EXPECT_EQ(view.search(query.data(), DIM, 3, {0, true}).ids.size(), 3u);
    }
    // Entries that each hold up but miss an id: the view cannot tell, its copy refuses it.
    Bytes missing = whole;
    // The first entry is copied over the second. Both now name a real id at its right position, so
    // checking entries one by one finds nothing wrong, while the second id has no entry left.
    std::memcpy(missing.data() + lookup + 16, missing.data() + lookup, 16);
    write_all(dir.file("m"), missing);
    const IvfIndex view = open_ivf_view(dir.file("m"));
    const std::uint64_t second_id = field(whole, lookup + 16);
    EXPECT_FALSE(view.contains(second_id));
    EXPECT_EQ(io_error_of([&] { owned_ivf_copy(view); }),
              "damaged TSIV file: the id lookup misses id " + std::to_string(second_id));
}

// Header fields and table entries at their documented offsets, the checksum fixed unless asked.
struct IvfHeaderEdit {
    // Becomes the suffix of the test's name in the suite below, so it must be unique there and
    // made of letters, digits and underscores.
    const char* name;
    std::size_t offset;
    std::uint64_t value;
    // How many low bytes of `value` are written; the other bytes of the field stay as they are.
    std::size_t width;
    const char* message;
    // Left on, the edit gets as far as the check of the field itself. It is off where the
    // checksum, or a check made before it, is expected to answer.
    bool fix_checksum = true;
    bool grow = false;  // a page of zeros appended first, for a section to lie in
};

Bytes edited(Bytes bytes, const IvfHeaderEdit& edit) {
    if (edit.grow) bytes.resize(bytes.size() + VIEW_PAGE, 0);
    for (std::size_t i = 0; i < edit.width; ++i) {
        // Lowest byte first: 5000 over four bytes gives 0x88, 0x13, 0, 0.
        bytes[edit.offset + i] = static_cast<std::uint8_t>(edit.value >> (8 * i));
    }
    if (edit.fix_checksum) {
        // The note is read back from the bytes just edited, since the digest covers it too. An
        // edit of the note's length must therefore turn fix_checksum off, or the wrong length
        // would be used here.
        const std::string note(reinterpret_cast<const char*>(bytes.data()) + VIEW_NOTE_OFFSET + 4,
                               load_u32(bytes.data() + VIEW_NOTE_OFFSET));
        store_u64(bytes.data() + TABLE_END, view_header_digest(bytes.data(), TABLE_END, note));
    }
    return bytes;
}

class IvfViewRejects : public ::testing::TestWithParam<IvfHeaderEdit> {};

TEST_P(IvfViewRejects, HeaderSectionAndListTables) {
    ScratchDir dir;
    write_ivf_view(uneven(Metric::InnerProduct, 4), dir.file("v"), "n");
    write_all(dir.file("bad"), edited(read_all(dir.file("v")), GetParam()));
    // Opening and loading must give the same message, so both paths judge a header alike.
    EXPECT_EQ(io_error_of([&] { open_ivf_view(dir.file("bad")); }), GetParam().message);
    EXPECT_EQ(io_error_of([&] { read_ivf_file(dir.file("bad")); }), GetParam().message);
}

constexpr std::size_t ENTRY = 24;
// What uneven() leaves stored: 300 added less 2 removed.
constexpr std::uint64_t N = 298;

// Several values are chosen to get past other checks. The checksum case turns dim from 24 into 32,
// a valid value, so the digest has to object. 3 * 4096 + 64 is a multiple of 64 but not of 4096
// and counts as misplaced, while 2^40 is a multiple of both and fails for lying past the end. The
// refinement case grows the file, so that its 16 bytes can lie inside it and the length is what
// gets refused.
INSTANTIATE_TEST_SUITE_P(
    Fields, IvfViewRejects,
    ::testing::Values(
        IvfHeaderEdit{"version", 4, 2, 1, "unsupported TSIV version: 2", false},
        IvfHeaderEdit{"checksum", 8, 32, 1, "damaged TSIV file: header checksum does not match",
                      false},
        IvfHeaderEdit{"note_length", VIEW_NOTE_OFFSET, 5000, 4, "damaged TSIV file: note too long",
                      false},
        IvfHeaderEdit{"bits", 5, 1, 1, "damaged TSIV file: invalid bits 1"},
        IvfHeaderEdit{"rotation", 6, 1, 1, "unknown rotation kind tag: 1"},
        IvfHeaderEdit{"metric", 7, 2, 1, "unknown metric tag: 2"},
        IvfHeaderEdit{"dim", 8, 12, 8, "damaged TSIV file: invalid dim 12"},
        IvfHeaderEdit{"dim_huge", 8, std::uint64_t{1} << 35, 8,
                      "damaged TSIV file: invalid dim 34359738368"},
        IvfHeaderEdit{"lists_none", 16, 0, 8, "damaged TSIV file: invalid lists 0"},
        IvfHeaderEdit{"lists_more", 16, LISTS + 1, 8,
                      "damaged TSIV file: wrong length of centroids"},
        IvfHeaderEdit{"n_more", 24, N + 1, 8, "damaged TSIV file: wrong length of norms"},
        IvfHeaderEdit{"n_overflow", 24, ~std::uint64_t{0} / 8, 8,
                      "damaged TSIV file: wrong length of norms"},
        IvfHeaderEdit{"count", 40, 6, 4, "damaged TSIV file: wrong number of sections"},
        IvfHeaderEdit{"trained", 44, 2, 1, "damaged TSIV file: invalid trained flag 2"},
        IvfHeaderEdit{"untrained_with_vectors", 44, 0, 1,
                      "damaged TSIV file: vectors in an untrained index"},
        IvfHeaderEdit{"centroids_in_header", TABLE_AT, 0, 8,
                      "damaged TSIV file: misplaced centroids"},
        IvfHeaderEdit{"codes_unaligned", TABLE_AT + CODES* ENTRY, 3 * 4096 + 64, 8,
                      "damaged TSIV file: misplaced codes"},
        IvfHeaderEdit{"codes_shorter", TABLE_AT + CODES* ENTRY + 8, 64, 8,
                      "damaged TSIV file: wrong length of codes"},
        IvfHeaderEdit{"ids_past_end", TABLE_AT + IDS* ENTRY, std::uint64_t{1} << 40, 8,
                      "failed to fill whole buffer"},
        IvfHeaderEdit{"ids_wrapping", TABLE_AT + IDS* ENTRY, ~std::uint64_t{0} - 4095, 8,
                      "failed to fill whole buffer"},
        IvfHeaderEdit{"lookup_length", TABLE_AT + LOOKUP* ENTRY + 8, 16, 8,
                      "damaged TSIV file: wrong length of id lookup"},
        IvfHeaderEdit{"refine_bits", 45, 1, 1, "damaged TSIV file: invalid refine bits 1"},
        IvfHeaderEdit{"refinement", TABLE_AT + REFINEMENT* ENTRY + 8, 16, 8,
                      "damaged TSIV file: wrong length of refinement", true, true}),
    [](const ::testing::TestParamInfo<IvfHeaderEdit>& info) { return info.param.name; });

// The list table is read at open: sizes that do not add up, a list too long for a slot, sizes
// whose codes do not fill their section.
TEST(IvfViewFile, ListTablesThatDoNotFitAreRefused) {
    ScratchDir dir;
    const Bytes whole = written_view(dir, Metric::InnerProduct);
    const std::uint64_t table = section_offset(whole, LIST_TABLE);
    // A list table entry is 16 bytes, the size of the list and then its residual bound as a
    // double, so the second size is at 16 and its bound at 24.
    const std::uint64_t first = field(whole, table);
    const std::uint64_t second = field(whole, table + 16);
    struct Case {
        std::uint64_t first, second;
        const char* message;
    };
    // Moving 16 from one list to the other keeps the sum at 298, so the length of the codes has to
    // reveal it. The size 2^64 - 1 must be refused before the sizes are summed: added to the
    // others it would wrap round to a small number.
    for (const Case& c :
         {Case{first + 1, second, "damaged TSIV file: list sizes do not add up to n"},
          Case{first + 16, second - 16, "damaged TSIV file: wrong length of codes"},
          Case{std::uint64_t{1} << 40, second, "damaged TSIV file: list 0 too long"},
          Case{first + second, 0, "damaged TSIV file: wrong length of codes"},
          Case{~std::uint64_t{0}, second, "damaged TSIV file: list 0 too long"}}) {
        Bytes changed = whole;
        std::memcpy(changed.data() + table, &c.first, 8);
        std::memcpy(changed.data() + table + 16, &c.second, 8);
        write_all(dir.file("c"), changed);
        EXPECT_EQ(io_error_of([&] { open_ivf_view(dir.file("c")); }), c.message) << c.first;
    }
    // A test for bound < 0 alone would let NaN through, since that comparison is false for NaN.
    for (const double bound : {-1.0, std::numeric_limits<double>::quiet_NaN()}) {
        Bytes changed = whole;
        std::memcpy(changed.data() + table + 16 + 8, &bound, 8);
        write_all(dir.file("c"), changed);
        EXPECT_EQ(io_error_of([&] { open_ivf_view(dir.file("c")); }),
                  "damaged TSIV file: residual bound of list 1 negative or not a number");
    }
    Bytes not_finite = whole;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // One bad component, the second of the first centroid, must be enough.
    std::memcpy(not_finite.data() + section_offset(whole, CENTROIDS) + 4, &nan, 4);
    write_all(dir.file("c"), not_finite);
    EXPECT_EQ(io_error_of([&] { open_ivf_view(dir.file("c")); }),
              "damaged TSIV file: centroids not finite");
}

TEST(IvfViewFile, ShortFilesAndOtherMagicsAreRefused) {
    ScratchDir dir;
    const Bytes whole = written_view(dir, Metric::InnerProduct);
    // 0 and 3 end before the version byte, 100 inside the section table, and VIEW_PAGE - 1 just
    // short of the first page; the last cut takes a page off the end, so that the file stops
    // before its sections do.
    for (const std::size_t cut :
         {std::size_t{0}, std::size_t{3}, std::size_t{100}, std::size_t{VIEW_PAGE - 1},
          static_cast<std::size_t>(whole.size() - VIEW_PAGE)}) {
        write_all(dir.file("short"), Bytes(whole.begin(), whole.begin() + cut));
        EXPECT_EQ(io_error_of([&] { open_ivf_view(dir.file("short")); }),
                  "failed to fill whole buffer")
            << cut;
    }
    write_ivf_file(uneven(Metric::InnerProduct), dir.file("tsif"));
    EXPECT_EQ(io_error_of([&] { open_ivf_view(dir.file("tsif")); }),
              "not a TSIV file: wrong magic");
}

// Second codes travel in the refinement section: a view rescores, reconstructs and writes as the
// index written; a refinement section that does not fit its lists is refused.
TEST(IvfViewFile, RefinedIndexesKeepTheirSecondCodes) {
    ScratchDir dir;
    for (const Metric metric : {Metric::InnerProduct, Metric::SquaredL2}) {
        const IvfIndex written = uneven(metric, 2, 3);
        write_ivf_view(written, dir.file("r"));
        const IvfIndex view = open_ivf_view(dir.file("r"));
        EXPECT_EQ(view.refine_bits(), 3u);
        const std::vector<float> queries = gaussian(5 * DIM, 26);
        for (const ProbeRule rule : {ProbeRule{2, false}, ProbeRule{0, true}}) {
            // A default RescoreSource scores against the second codes, which the view takes from
            // its refinement section.
            const IvfRescoredResult a =
                view.search_rescored(queries.data(), queries.size(), 6, rule, 3, RescoreSource{});
            const IvfRescoredResult b = written.search_rescored(queries.data(), queries.size(), 6,
                                                                rule, 3, RescoreSource{});
            expect_same(a.result, b.result);
        }
        const std::uint64_t some[] = {90000 - 11 * 3, 90000 - 11 * 200};
        EXPECT_EQ(view.reconstruct(some, 2), written.reconstruct(some, 2));
        EXPECT_EQ(ivf_file_bytes(view), ivf_file_bytes(written));
        EXPECT_EQ(ivf_file_bytes(owned_ivf_copy(view)), ivf_file_bytes(written));
        EXPECT_EQ(ivf_file_bytes(read_ivf_file(dir.file("r"))), ivf_file_bytes(written));
    }
    // The file left by the last round of the loop, the SquaredL2 one.
    const Bytes whole = read_all(dir.file("r"));
    // The length field of the refinement entry: 48 + 6 * 24 + 8 = 200.
    const std::size_t entry = TABLE_AT + REFINEMENT * ENTRY + 8;
    const std::uint64_t length = field(whole, entry);
    // A length of zero is wrong as well, since the header still announces refine bits.
    for (const std::uint64_t wrong : {length - 4, length + 64, std::uint64_t{0}}) {
        // The extra page gives length + 64 room inside the file, so the complaint is about the
        // length and not about the end of the file. The empty name and message are not used by
        // edited().
        write_all(dir.file("bad"), edited(whole, {"", entry, wrong, 8, "", true, true}));
        EXPECT_EQ(io_error_of([&] { open_ivf_view(dir.file("bad")); }),
                  "damaged TSIV file: wrong length of refinement")
            << wrong;
    }
}

}  // namespace
}  // namespace tessaly

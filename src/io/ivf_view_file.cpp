/*
 * Stores an inverted-file index as one header page followed by its sections, and opens such a file
 * by mapping it, so that lists use their codes and norms in place. Opening runs parse_header, then
 * read_list_table, then builds borrowing IndexCore lists for adopt_view; that last step slices by
 * offsets and sizes which the first two have already checked. Writing gathers spans over the
 * index's memory and a few local vectors, places them, and then builds the header, which records
 * the places. The verification, checksum and note functions start again from parse_header, and
 * owned_ivf_copy makes an index that no longer needs the file.
 */
#include "io/ivf_view_file.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "index/code_blocks.h"
#include "index/id_lookup_table.h"
#include "io/io_error.h"
#include "io/view_layout.h"
#include "rotation/rotation_kind.h"
#include "support/checked_math.h"
#include "support/checksum.h"

namespace tessaly {

namespace {

constexpr std::string_view TSIV_MAGIC = "TSIV";
constexpr std::uint8_t TSIV_VERSION = 1;
// Byte 4 is the version, 5 the bits, 6 the rotation tag, 7 the metric tag; u64 values follow at 8
// (dim), 16 (lists), 24 (n) and 32 (seed), then the u32 section count at 40, the trained flag at
// 44 and the refine bits at 45. header_page and parse_header both spell these offsets out, so they
// must change together.
constexpr std::size_t FIELDS_BYTES = 48;  // magic .. reserved, before the section table
// An untrained file has no list table whose length would bound the count, yet opening it still
// allocates lists + 1 starts; this cap limits that allocation.
constexpr std::uint64_t MAX_LISTS = std::uint64_t{1} << 24;
// A list's position must fit in the 40 bits of a slot (ivf/ivf_index.h).
constexpr std::uint64_t MAX_LIST_SIZE = (std::uint64_t{1} << 40) - 1;
constexpr std::uint64_t LIST_ENTRY_BYTES = 16;  // size, residual bound
// Each list's code blocks start at a multiple of this inside the codes section, so that every
// list's first block is as aligned as a whole index's.
constexpr std::uint64_t LIST_ALIGN = 64;
const std::string DAMAGED = "damaged TSIV file: ";

// The refinement section holds the second codes of an index with refinement: each list's code
// blocks as the codes section holds the first ones, then every norm, list by list.
enum Section : std::size_t { CENTROIDS, LIST_TABLE, CODES, NORMS, IDS, LOOKUP, REFINEMENT };
// Must equal the number of enumerators in Section and of entries in SECTION_NAMES. It is also
// stored in the header, where another count is refused.
constexpr std::size_t SECTION_COUNT = 7;
// Indexed by Section, so the order must follow the enum, or an error would name the wrong section.
const std::vector<std::string> SECTION_NAMES = {"centroids", "list table", "codes",     "norms",
                                                "ids",       "id lookup",  "refinement"};
// The header checksum is stored here, directly after the fields and the section table it covers.
constexpr std::size_t TABLE_END = FIELDS_BYTES + SECTION_COUNT * SECTION_ENTRY_BYTES;

[[noreturn]] void damaged(const std::string& what) {
    throw IoError(DAMAGED + what);
}

// Subtracting one flips the lowest set bit and the zeros below it, so the AND is 0 for 8 & 7 but 8
// for 12 & 11. Zero would pass that test as well and is excluded first.
bool is_power_of_two(std::uint64_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// The tags are spelled out here and in parse_header instead of being the enum's own values, so
// reordering Metric does not change the format.
std::uint8_t metric_tag(Metric metric) {
    return metric == Metric::SquaredL2 ? 1 : 0;
}

// The file stores only the size and the bound; the rest are running sums over the lists before.
// For sizes 3, 0 and 5, `first` is 0, 3 and 3: an empty list shares its start with the next one.
struct ListPlace {
    std::uint64_t size = 0;
    double residual_bound = 0.0;
    std::uint64_t codes_offset = 0;   // into the codes section
    std::uint64_t refine_offset = 0;  // into the refinement section
    std::uint64_t first = 0;          // its first vector among all, list by list
};

struct IvfViewHeader {
    std::uint64_t bits = 0;
    Rotation rotation = Rotation::Rotor3;
    Metric metric = Metric::InnerProduct;
    std::uint64_t dim = 0;
    std::uint64_t lists = 0;
    std::uint64_t n = 0;
    std::uint64_t seed = 0;
    std::uint64_t refine_bits = 0;
    bool trained = false;
    std::vector<SectionEntry> sections;
    std::uint64_t checksum = 0;
    std::string note;
};

// The codes section's bytes for a list of `size` vectors: whole code blocks, rounded up to
// LIST_ALIGN; nullopt where that does not fit in 64 bits.
std::optional<std::uint64_t> list_code_bytes(std::uint64_t size, std::uint64_t dim,
                                             std::uint64_t bits) {
    // With bits at most 4 and dim below 2^32, as parse_header requires, the second factor stays
    // below 2^31 * CODE_BLOCK; the block count comes from the file's list size, so the product
    // with it is checked.
    const std::optional<std::uint64_t> bytes =
        checked_mul(code_blocks_for(size), CODE_BLOCK * bits * (dim / 8));
    const std::optional<std::uint64_t> padded =
        bytes ? checked_add(*bytes, LIST_ALIGN - 1) : std::nullopt;
    if (!padded) return std::nullopt;
    // Rounds up by integer division: 100 bytes give 163 / 64 = 2, so 128, while 128 give 191 / 64
    // = 2 and stay 128. The writer's padding must come to the same total.
    return *padded / LIST_ALIGN * LIST_ALIGN;
}

// The header page's fields, its checksum and the places of the sections; nothing past the header
// is read.
IvfViewHeader parse_header(std::span<const std::uint8_t> file) {
    check_little_endian();
    if (file.size() < 4) throw_unexpected_eof();
    // Compared before a full page is demanded, so a short file of another kind is reported as not
    // being TSIV rather than as cut off.
    if (std::memcmp(file.data(), TSIV_MAGIC.data(), 4) != 0) {
        throw IoError("not a TSIV file: wrong magic");
    }
    if (file.size() < VIEW_PAGE) throw_unexpected_eof();
    const std::uint8_t* bytes = file.data();
    // Comes before the checksum, so that a file of another version is reported by its version and
    // not as damaged.
    if (bytes[4] != TSIV_VERSION) {
        throw IoError("unsupported TSIV version: " + std::to_string(bytes[4]));
    }
    IvfViewHeader header;
    header.checksum = load_u64(bytes + TABLE_END);
    // The note is read before the checksum is compared because the digest covers it too.
    header.note = read_view_note(bytes, DAMAGED);
    if (view_header_digest(bytes, TABLE_END, header.note) != header.checksum) {
        damaged("header checksum does not match");
    }
    if (load_u32(bytes + 40) != SECTION_COUNT) damaged("wrong number of sections");

    header.bits = bytes[5];
    // The stored tag is the rotation's code plus 2. The cast back to eight bits turns a tag of 0
    // or 1 into 254 or 255 instead of a negative number.
    const std::optional<Rotation> rotation =
        rotation_from_code(static_cast<std::uint8_t>(bytes[6] - 2));
    if (!rotation) throw IoError("unknown rotation kind tag: " + std::to_string(bytes[6]));
    header.rotation = *rotation;
    if (bytes[7] > 1) throw IoError("unknown metric tag: " + std::to_string(bytes[7]));
    header.metric = bytes[7] == 1 ? Metric::SquaredL2 : Metric::InnerProduct;
    header.dim = load_u64(bytes + 8);
    header.lists = load_u64(bytes + 16);
    header.n = load_u64(bytes + 24);
    header.seed = load_u64(bytes + 32);
    if (bytes[44] > 1) damaged("invalid trained flag " + std::to_string(bytes[44]));
    header.trained = bytes[44] == 1;
    header.refine_bits = bytes[45];
    // 0 means no refinement; otherwise the second codes take 2 to 4 bits, the same range as the
    // first codes.
    if (header.refine_bits == 1 || header.refine_bits > 4) {
        damaged("invalid refine bits " + std::to_string(header.refine_bits));
    }
    if (header.bits < 2 || header.bits > 4) damaged("invalid bits " + std::to_string(header.bits));
    // dim / 8 must be exact for the code sizes. A dim of 0 is accepted only for an untrained
    // index, and not with WalshRotor3, since 0 is no power of two.
    if (header.dim % 8 != 0 || header.dim > std::numeric_limits<std::uint32_t>::max() ||
        (header.trained && header.dim == 0) ||
        (header.rotation == Rotation::WalshRotor3 && !is_power_of_two(header.dim))) {
        damaged("invalid dim " + std::to_string(header.dim));
    }
    if (header.lists == 0 || header.lists > MAX_LISTS) {
        damaged("invalid lists " + std::to_string(header.lists));
    }
    // With n at 0, the lengths expected below for norms, ids and lookup are 0 for an untrained
    // index.
    if (!header.trained && header.n != 0) damaged("vectors in an untrained index");

    header.sections = read_section_table(bytes, FIELDS_BYTES, SECTION_COUNT);
    check_section_places(header.sections, file.size(), SECTION_NAMES, DAMAGED);
    // Every length but that of the codes follows from the header; the codes' from the list table.
    const std::uint64_t trained = header.trained ? 1 : 0;
    const std::optional<std::uint64_t> centroid_count = checked_mul(header.lists, header.dim);
    // In the order of Section. The factor `trained` makes the centroids and the list table empty
    // before training; afterwards 100 lists of dim 64 need 100 * 64 * 4 = 25600 bytes of centroids
    // and 1600 of list table. A nullopt is a product that overflowed, or the codes' slot, which
    // the loop skips.
    const std::vector<std::optional<std::uint64_t>> lengths = {
        centroid_count ? checked_mul(*centroid_count, trained * sizeof(float)) : std::nullopt,
        trained * header.lists * LIST_ENTRY_BYTES,
        std::nullopt,
        checked_mul(header.n, sizeof(float)),
        checked_mul(header.n, sizeof(std::uint64_t)),
        checked_mul(header.n, sizeof(IdPosition)),
        std::uint64_t{0},
    };
    for (std::size_t s = 0; s < SECTION_COUNT; ++s) {
        // These lengths depend on how the vectors are spread over the lists, so for a trained
        // index read_list_table settles them. Without training or refine bits, the refinement
        // section must be empty.
        if (s == CODES || (s == REFINEMENT && header.trained && header.refine_bits != 0)) continue;
        if (!lengths[s] || header.sections[s].length != *lengths[s]) {
            damaged("wrong length of " + SECTION_NAMES[s]);
        }
    }
    return header;
}

// Each list's size, bound and places, from the list table; the sizes must add up to n, the codes
// fill their section exactly, and so do the second codes and their n norms.
std::vector<ListPlace> read_list_table(std::span<const std::uint8_t> file,
                                       const IvfViewHeader& header) {
    // The list table's length was already matched to this count, so the loop's reads stay inside
    // that section.
    std::vector<ListPlace> places(header.lists);
    const std::uint8_t* table = file.data() + header.sections[LIST_TABLE].offset;
    std::uint64_t first = 0;
    std::uint64_t codes = 0;
    std::uint64_t refine_codes = 0;
    for (std::uint64_t l = 0; l < header.lists; ++l) {
        ListPlace& place = places[l];
        place.size = load_u64(table + l * LIST_ENTRY_BYTES);
        place.residual_bound = std::bit_cast<double>(load_u64(table + l * LIST_ENTRY_BYTES + 8));
        if (place.size > MAX_LIST_SIZE) damaged("list " + std::to_string(l) + " too long");
        // The exact rule trusts R; a NaN would compare as reaching nothing, as in TSIF.
        if (!(place.residual_bound >= 0.0)) {
            damaged("residual bound of list " + std::to_string(l) + " negative or not a number");
        }
        place.first = first;
        place.codes_offset = codes;
        const std::optional<std::uint64_t> end = checked_add(first, place.size);
        // Refusing at the first excess keeps `first` within n, so the slices of norms taken later
        // by `first` and `size` stay inside their section.
        if (!end || *end > header.n) damaged("list sizes do not add up to n");
        first = *end;
        const std::optional<std::uint64_t> bytes =
            list_code_bytes(place.size, header.dim, header.bits);
        const std::optional<std::uint64_t> after =
            bytes ? checked_add(codes, *bytes) : std::nullopt;
        // Checked for each list, not just at the end, so that every stored offset and the blocks
        // behind it lie inside the codes section.
        if (!after || *after > header.sections[CODES].length) damaged("wrong length of codes");
        codes = *after;
        if (header.refine_bits == 0) continue;
        place.refine_offset = refine_codes;
        const std::optional<std::uint64_t> refine_bytes =
            list_code_bytes(place.size, header.dim, header.refine_bits);
        const std::optional<std::uint64_t> refine_after =
            refine_bytes ? checked_add(refine_codes, *refine_bytes) : std::nullopt;
        if (!refine_after || *refine_after > header.sections[REFINEMENT].length) {
            damaged("wrong length of refinement");
        }
        // Stays at or below the section's length, so the subtraction after the loop cannot wrap
        // around.
        refine_codes = *refine_after;
    }
    // The loop only refuses sums above n; a sum that falls short is caught here.
    if (first != header.n) damaged("list sizes do not add up to n");
    if (codes != header.sections[CODES].length) damaged("wrong length of codes");
    // The norms follow the second codes; n * 4 cannot overflow, the norms section holds as many.
    if (header.refine_bits != 0 &&
        header.sections[REFINEMENT].length - refine_codes != header.n * sizeof(float)) {
        damaged("wrong length of refinement");
    }
    return places;
}

template <typename Value>
std::span<const Value> section_values(std::span<const std::uint8_t> file,
                                      const SectionEntry& section) {
    // A view into the mapping, not a copy: it is valid only while the MappedFile lives, and the
    // section's offset must be aligned for Value, as a page boundary is.
    return {reinterpret_cast<const Value*>(file.data() + section.offset),
            section.length / sizeof(Value)};
}

// --- Writing ---------------------------------------------------------------------------------

std::vector<std::uint8_t> header_page(const IvfIndex& index,
                                      const std::vector<SectionEntry>& sections,
                                      std::string_view note) {
    std::vector<std::uint8_t> page(VIEW_PAGE, 0);
    write_view_note(page.data(), note);
    std::memcpy(page.data(), TSIV_MAGIC.data(), 4);
    page[4] = TSIV_VERSION;
    page[5] = static_cast<std::uint8_t>(index.bits());
    // The enum's numeric value goes into the file, so the values of Rotation are part of the
    // format.
    page[6] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(index.rotation()) + 2);
    page[7] = metric_tag(index.metric());
    store_u64(page.data() + 8, index.dim());
    store_u64(page.data() + 16, index.list_count());
    store_u64(page.data() + 24, index.len());
    store_u64(page.data() + 32, index.seed());
    // Writes eight bytes: a count of 7 puts 7 in byte 40 and zeros in 41 to 47. The two flags
    // after it share those bytes and must therefore be stored later.
    store_u64(page.data() + 40, sections.size());  // u32 count, then the trained flag
    page[44] = index.is_trained() ? 1 : 0;
    page[45] = static_cast<std::uint8_t>(index.refine_bits());
    write_section_table(page.data(), FIELDS_BYTES, sections);
    // Must come last, since the digest covers the fields and the section table stored above.
    store_u64(page.data() + TABLE_END, view_header_digest(page.data(), TABLE_END, note));
    return page;
}

}  // namespace

void write_ivf_view(const IvfIndex& index, const std::string& path, std::string_view note) {
    check_little_endian();
    // parse_header refuses such a dim, so the writer stops before any file is created.
    if (index.dim() > std::numeric_limits<std::uint32_t>::max()) {
        throw IoError("index too large for the file format: dim " + std::to_string(index.dim()) +
                      " must fit in 32 bits");
    }
    static constexpr std::array<std::uint8_t, LIST_ALIGN> ZEROS{};
    // Holds spans, not data. What they point to (the index, `table`, `ids`, `lookup`) must stay
    // alive and unmoved until write_paged_file returns, which is why those vectors are declared
    // out here. An untrained index leaves all seven sections empty but still listed.
    std::vector<SectionPieces> sections(SECTION_COUNT);
    std::vector<std::uint8_t> table;
    std::vector<std::uint64_t> ids;
    std::vector<IdPosition> lookup;
    if (index.is_trained()) {
        sections[CENTROIDS].push_back(as_bytes(std::span<const float>(index.centroids())));
        table.resize(mul_or_bad_alloc(index.list_count(), LIST_ENTRY_BYTES));
        ids.reserve(index.len());
        for (std::uint64_t l = 0; l < index.list_count(); ++l) {
            const IndexCore& list = index.list(l);
            store_u64(table.data() + l * LIST_ENTRY_BYTES, list.len());
            store_u64(table.data() + l * LIST_ENTRY_BYTES + 8,
                      std::bit_cast<std::uint64_t>(index.residual_bound(l)));
            const std::span<const std::uint8_t> blocks = list.code_blocks();
            sections[CODES].push_back(blocks);
            // 100 bytes need 64 - 36 = 28 more. The outer remainder turns 64 into 0 for a size
            // that is already a multiple, which also keeps the padding within ZEROS.
            const std::uint64_t padding = (LIST_ALIGN - blocks.size() % LIST_ALIGN) % LIST_ALIGN;
            sections[CODES].push_back(std::span<const std::uint8_t>(ZEROS.data(), padding));
            sections[NORMS].push_back(as_bytes(list.norms()));
            ids.insert(ids.end(), index.list_ids(l).begin(), index.list_ids(l).end());
            if (index.refine_bits() == 0) continue;
            const std::span<const std::uint8_t> refine = index.refine_list(l).code_blocks();
            sections[REFINEMENT].push_back(refine);
            const std::uint64_t refine_padding =
                (LIST_ALIGN - refine.size() % LIST_ALIGN) % LIST_ALIGN;
            sections[REFINEMENT].push_back(
                std::span<const std::uint8_t>(ZEROS.data(), refine_padding));
        }
        // A separate loop because the norms must follow the second codes of all lists;
        // read_list_table and open_ivf_view find them by counting back from the section's end.
        for (std::uint64_t l = 0; index.refine_bits() != 0 && l < index.list_count(); ++l) {
            sections[REFINEMENT].push_back(as_bytes(index.refine_list(l).norms()));
        }
        sections[LIST_TABLE].push_back(table);
        // Built once the loop has gathered the ids of all lists, from the same list-by-list order
        // in which the ids section stores them. The spans below are taken only now, when the
        // vectors no longer grow.
        lookup = sorted_id_table(ids);
        sections[IDS].push_back(as_bytes(std::span<const std::uint64_t>(ids)));
        sections[LOOKUP].push_back(as_bytes(std::span<const IdPosition>(lookup)));
    }
    const std::vector<SectionEntry> places = place_sections(sections);
    write_paged_file(path, header_page(index, places, note), places, sections);
}

IvfIndex open_ivf_view(const std::string& path) {
    return open_ivf_view(FileHandle::open_for_reading(path), path);
}

IvfIndex open_ivf_view(FileHandle handle, const std::string& path) {
    // Shared ownership: the borrowed ids and each borrowing list receive this pointer, so the
    // mapping outlives this function.
    std::shared_ptr<const MappedFile> file = MappedFile::map(std::move(handle), path);
    const std::span<const std::uint8_t> bytes = file->bytes();
    const IvfViewHeader header = parse_header(bytes);
    IvfIndex index(header.dim, header.lists, header.bits, header.rotation, header.seed,
                   header.metric);
    if (header.refine_bits != 0) index.set_refine_bits(header.refine_bits);
    IvfBorrowedIds borrowed;
    // List l covers starts[l] up to starts[l + 1], hence one entry more than there are lists.
    // Sizes 3, 0 and 5 give 0, 3, 3, 8; an untrained index keeps all zeros.
    borrowed.starts.assign(header.lists + 1, 0);
    borrowed.file = file;
    if (!header.trained) {
        index.adopt_view({}, {}, {}, {}, std::move(borrowed));
        return index;
    }
    const std::vector<ListPlace> places = read_list_table(bytes, header);
    const std::span<const float> centroids =
        section_values<float>(bytes, header.sections[CENTROIDS]);
    // A NaN coordinate makes any distance computed from it NaN, which cannot be ordered against
    // those of other lists.
    for (const float value : centroids) {
        if (!std::isfinite(value)) damaged("centroids not finite");
    }
    const std::span<const std::uint8_t> codes =
        bytes.subspan(header.sections[CODES].offset, header.sections[CODES].length);
    const std::span<const float> norms = section_values<float>(bytes, header.sections[NORMS]);
    const std::span<const std::uint8_t> refinement =
        bytes.subspan(header.sections[REFINEMENT].offset, header.sections[REFINEMENT].length);
    // The norms are the last n floats: with 1280 bytes of codes and n = 10 the section has 1320
    // bytes and they start at 1280. The codes end at a multiple of LIST_ALIGN, so the floats are
    // aligned. Without refinement the last factor is 0, nothing is subtracted, and the result goes
    // unused.
    const std::uint64_t refine_norms_at =
        header.sections[REFINEMENT].length - header.n * sizeof(float) * (header.refine_bits != 0);
    std::vector<IndexCore> lists;
    lists.reserve(header.lists);
    std::vector<IndexCore> refine_lists;
    std::vector<double> bounds(header.lists);
    for (std::uint64_t l = 0; l < header.lists; ++l) {
        const ListPlace& place = places[l];
        // The list table was checked against the codes' length: no product overflows.
        const std::uint64_t code_bytes =
            code_blocks_for(place.size) * CODE_BLOCK * header.bits * (header.dim / 8);
        // Codes and norms are borrowed from the mapping, while the list gets its own copy of its
        // centroid, the l-th run of dim values. The code span leaves out the padding, which
        // belongs to no block.
        lists.push_back(IndexCore::borrowing(
            header.dim, header.bits, header.rotation, header.seed, place.size, file,
            codes.subspan(place.codes_offset, code_bytes), norms.subspan(place.first, place.size),
            std::vector<float>(centroids.begin() + l * header.dim,
                               centroids.begin() + (l + 1) * header.dim)));
        bounds[l] = place.residual_bound;
        if (header.refine_bits != 0) {
            const std::uint64_t refine_bytes =
                code_blocks_for(place.size) * CODE_BLOCK * header.refine_bits * (header.dim / 8);
            const auto* refine_norms =
                reinterpret_cast<const float*>(refinement.data() + refine_norms_at);
            // The second codes use a seed derived from the index's own and carry no centroid.
            // Their norms are found by `first`, just like the first codes' norms.
            refine_lists.push_back(IndexCore::borrowing(
                header.dim, header.refine_bits, header.rotation, refine_seed(header.seed),
                place.size, file, refinement.subspan(place.refine_offset, refine_bytes),
                std::span<const float>(refine_norms + place.first, place.size), std::nullopt));
        }
        borrowed.starts[l + 1] = place.first + place.size;
    }
    // Opening only slices these two sections. Their bytes are compared with the stored checksums
    // by verify_ivf_view, and the lookup with the ids by owned_ivf_copy.
    borrowed.ids = section_values<std::uint64_t>(bytes, header.sections[IDS]);
    borrowed.lookup = section_values<IdPosition>(bytes, header.sections[LOOKUP]);
    index.adopt_view(std::vector<float>(centroids.begin(), centroids.end()), std::move(lists),
                     std::move(refine_lists), std::move(bounds), std::move(borrowed));
    return index;
}

bool starts_as_ivf_view(const FileHandle& file) {
    return file_starts_with(file, TSIV_MAGIC);
}

// Reads each section in full, so the cost grows with the file, unlike opening. An empty section is
// hashed too and must match its stored checksum.
void verify_ivf_view(const MappedFile& file) {
    const IvfViewHeader header = parse_header(file.bytes());
    for (std::size_t s = 0; s < SECTION_COUNT; ++s) {
        const SectionEntry& section = header.sections[s];
        if (xxh64(file.bytes().data() + section.offset, section.length) != section.checksum) {
            damaged("checksum of the " + SECTION_NAMES[s] + " section does not match");
        }
    }
}

// Parses the header again, so a mapping whose header no longer matches its checksum throws here.
// The digest covers the section table, which holds each section's checksum, and so changes with
// the sections' content.
std::uint64_t ivf_view_header_checksum(const MappedFile& file) {
    return parse_header(file.bytes()).checksum;
}

std::string ivf_view_note(const MappedFile& file) {
    return parse_header(file.bytes()).note;
}

// Takes a view or an index that already owns its data. The parts are copied list by list into
// IvfStoredList and handed to restore, which reports a problem as text, empty on success; the
// result refers to no mapping.
IvfIndex owned_ivf_copy(const IvfIndex& index) {
    IvfIndex copy(index.dim(), index.list_count(), index.bits(), index.rotation(), index.seed(),
                  index.metric());
    if (index.refine_bits() != 0) copy.set_refine_bits(index.refine_bits());
    // An untrained index has no lists to copy; its parameters, refine bits included, are already
    // set.
    if (!index.is_trained()) return copy;
    std::vector<IvfStoredList> lists(index.list_count());
    for (std::uint64_t l = 0; l < index.list_count(); ++l) {
        const IndexCore& list = index.list(l);
        // copy_codes reads borrowed code blocks as well as owned ones.
        lists[l].codes.resize(mul_or_bad_alloc(list.len(), list.bytes_per_vector()));
        // Fills len * bytes_per_vector bytes, with no filler for a partly used last block and no
        // LIST_ALIGN padding, unlike the codes section.
        list.copy_codes(0, list.len(), lists[l].codes.data());
        lists[l].norms.assign(list.norms().begin(), list.norms().end());
        lists[l].ids.assign(index.list_ids(l).begin(), index.list_ids(l).end());
        lists[l].residual_bound = index.residual_bound(l);
        if (index.refine_bits() == 0) continue;
        const IndexCore& refine = index.refine_list(l);
        lists[l].refine_codes.resize(mul_or_bad_alloc(refine.len(), refine.bytes_per_vector()));
        refine.copy_codes(0, refine.len(), lists[l].refine_codes.data());
        lists[l].refine_norms.assign(refine.norms().begin(), refine.norms().end());
    }
    const std::string problem = copy.restore(index.centroids(), std::move(lists));
    if (!problem.empty()) damaged(problem);
    // A view finds ids through its file's lookup: one that misses a stored id would make the
    // view answer otherwise than its copy. The ids are distinct (restore checked), so finding
    // each of them makes the lookup the one their table is.
    for (std::uint64_t l = 0; index.mapping() != nullptr && l < index.list_count(); ++l) {
        // One lookup for each stored id, so this pass grows with n. An index without a mapping
        // skips it through the outer loop's condition.
        for (const std::uint64_t id : index.list_ids(l)) {
            if (!index.contains(id)) damaged("the id lookup misses id " + std::to_string(id));
        }
    }
    return copy;
}

}  // namespace tessaly

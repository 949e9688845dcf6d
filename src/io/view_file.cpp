/*
 * Saves an index, with or without ids, as a page-aligned file, and opens such a file by mapping it
 * so that codes and norms are used where they lie. Writing gathers byte spans of the index, has
 * them placed and checksummed, builds the header page and hands everything to write_paged_file.
 * Opening maps the file and runs parse_header, which ties each section's length to dim, bits and
 * n, and its place to the file size; the typed spans taken afterwards rely on those checks.
 * Section contents are compared with their checksums only in verify_view.
 */
#include "io/view_file.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "index/code_blocks.h"
#include "index/id_lookup_table.h"
#include "io/buffered_file.h"
#include "io/io_error.h"
#include "io/view_layout.h"
#include "rotation/rotation_kind.h"
#include "support/checked_math.h"
#include "support/checksum.h"
#include "support/fault.h"

namespace tessaly {

namespace {

constexpr std::string_view TSVX_MAGIC = "TSVX";
constexpr std::string_view TSVM_MAGIC = "TSVM";
constexpr std::uint8_t VIEW_VERSION = 1;

constexpr std::size_t FIELDS_BYTES = 40;  // magic .. reserved, before the section table
const std::string DAMAGED = "damaged view file: ";

// The values index the section table, so their order is the order in the file and must agree with
// core_sections, expected_lengths and SECTION_NAMES. A TSVX table ends after MEAN: IDS and LOOKUP
// may index only a TSVM header.
enum Section : std::size_t { CODES, NORMS, MEAN, IDS, LOOKUP };
constexpr const char* SECTION_NAMES[] = {"codes", "norms", "mean", "ids", "id lookup"};

std::size_t section_count(std::string_view magic) {
    return magic == TSVM_MAGIC ? 5 : 3;
}

// Holds no pointer into the mapping: magic refers to one of the constants above and the note is a
// copy, so a header may outlive the file it was parsed from.
struct ViewHeader {
    std::string_view magic;
    std::uint64_t bits = 0;
    Rotation rotation = Rotation::Rotor3;
    std::uint64_t dim = 0;
    std::uint64_t n = 0;
    std::uint64_t seed = 0;
    std::vector<SectionEntry> sections;
    std::uint64_t checksum = 0;
    std::string note;
};

// Subtracting 1 flips the lowest set bit and the zeros under it, so the xor exceeds value - 1 only
// if that bit is also the highest: 8 ^ 7 = 15 > 7, but 12 ^ 11 = 7 < 11. For 0 the subtraction
// wraps and both sides are equal, so 0 is refused.
bool is_power_of_two(std::uint64_t value) {
    return (value ^ (value - 1)) > value - 1;
}

[[noreturn]] void damaged(const std::string& what) {
    throw IoError(DAMAGED + what);
}

// The length each section must have; nullopt where it does not fit in 64 bits. The mean may
// also be absent (length 0).
std::vector<std::optional<std::uint64_t>> expected_lengths(std::string_view magic,
                                                           std::uint64_t dim, std::uint64_t bits,
                                                           std::uint64_t n, bool has_mean) {
    // Bytes of one block of CODE_BLOCK vectors at bits * dim / 8 bytes each. The division is exact
    // because parse_header has already refused a dim that is not a multiple of 8.
    const std::optional<std::uint64_t> block_bytes = checked_mul(CODE_BLOCK * bits, dim / 8);
    std::vector<std::optional<std::uint64_t>> lengths = {
        block_bytes ? checked_mul(code_blocks_for(n), *block_bytes) : std::nullopt,
        checked_mul(n, sizeof(float)),
        has_mean ? checked_mul(dim, sizeof(float)) : std::optional<std::uint64_t>(0),
    };
    // The pushes follow the order of IDS and LOOKUP; parse_header compares the lengths by index.
    if (magic == TSVM_MAGIC) {
        lengths.push_back(checked_mul(n, sizeof(std::uint64_t)));
        lengths.push_back(checked_mul(n, sizeof(IdPosition)));
    }
    return lengths;
}

// Everything open checks, from the bytes of the whole file; nothing past the header is read. A
// file of the other class is refused by name when `wanted` is given.
ViewHeader parse_header(std::span<const std::uint8_t> file, std::string_view wanted = {}) {
    check_little_endian();
    // The magic is judged before the full page is asked for, so a short file of some other kind is
    // reported as not a view file rather than as cut off.
    if (file.size() < 4) throw_unexpected_eof();
    const std::string_view found(reinterpret_cast<const char*>(file.data()), 4);
    if (found != TSVX_MAGIC && found != TSVM_MAGIC) throw IoError("not a view file: wrong magic");
    ViewHeader header;
    // found points into the file's bytes; the constant is stored instead so that the header does
    // not depend on them.
    header.magic = found == TSVX_MAGIC ? TSVX_MAGIC : TSVM_MAGIC;
    if (!wanted.empty() && header.magic != wanted) {
        throw IoError("not a " + std::string(wanted) + " file: wrong magic");
    }
    const std::size_t count = section_count(header.magic);
    // The end of the table is also where the header checksum lies: 40 + 3 * 24 = 112 for TSVX, 40
    // + 5 * 24 = 160 for TSVM.
    const std::size_t table_end = FIELDS_BYTES + count * SECTION_ENTRY_BYTES;
    // Every fixed offset read below, the note included, lies inside this one page.
    if (file.size() < VIEW_PAGE) throw_unexpected_eof();
    const std::uint8_t* bytes = file.data();
    // Checked ahead of the checksum, so that a file of another version is named as such and not as
    // damaged.
    if (bytes[4] != VIEW_VERSION) {
        throw IoError("unsupported " + std::string(header.magic) +
                      " version: " + std::to_string(bytes[4]));
    }
    header.checksum = load_u64(bytes + table_end);
    // The digest covers the note, so the note must be read first; its length is therefore bounded
    // by read_view_note before the checksum has vouched for it.
    header.note = read_view_note(bytes, DAMAGED);
    if (view_header_digest(bytes, table_end, header.note) != header.checksum) {
        damaged("header checksum does not match");
    }
    // The count follows from the magic; the stored one only has to agree, and is not used to size
    // the table.
    if (load_u32(bytes + 32) != count) damaged("wrong number of sections");

    header.bits = bytes[5];
    // The tag is the rotation's code plus 2, as header_page writes it. A tag of 0 or 1 wraps to
    // 254 or 255 here.
    const std::optional<Rotation> rotation =
        rotation_from_code(static_cast<std::uint8_t>(bytes[6] - 2));
    if (!rotation) throw IoError("unknown rotation kind tag: " + std::to_string(bytes[6]));
    header.rotation = *rotation;
    header.dim = load_u64(bytes + 8);
    header.n = load_u64(bytes + 16);
    header.seed = load_u64(bytes + 24);
    if (header.bits < 2 || header.bits > 4) damaged("invalid bits " + std::to_string(header.bits));
    // The dim must fit in 32 bits, the same limit write_view applies, and WalshRotor3 also needs a
    // power of two: 96 passes for another rotation but not for that one.
    if (header.dim % 8 != 0 || header.dim > std::numeric_limits<std::uint32_t>::max() ||
        (header.rotation == Rotation::WalshRotor3 && !is_power_of_two(header.dim))) {
        damaged("invalid dim " + std::to_string(header.dim));
    }

    header.sections = read_section_table(bytes, FIELDS_BYTES, count);
    // The mean is optional and has no flag: a zero length means absent, and any other length must
    // be exactly dim floats.
    const bool has_mean = header.sections[MEAN].length != 0;
    const auto lengths =
        expected_lengths(header.magic, header.dim, header.bits, header.n, has_mean);
    for (std::size_t s = 0; s < count; ++s) {
        // A product that overflowed 64 bits has no valid length, so it is refused like a mismatch.
        if (!lengths[s] || header.sections[s].length != *lengths[s]) {
            damaged("wrong length of " + std::string(SECTION_NAMES[s]));
        }
    }
    check_section_places(header.sections, file.size(),
                         std::vector<std::string>(SECTION_NAMES, SECTION_NAMES + count), DAMAGED);
    return header;
}

// subspan does not check its arguments; the section must come from a header that parse_header
// accepted for this same file.
std::span<const std::uint8_t> section_bytes(std::span<const std::uint8_t> file,
                                            const SectionEntry& section) {
    return file.subspan(section.offset, section.length);
}

// The cast needs aligned data, which the page-aligned offset within the mapping gives. The
// division leaves no remainder, since parse_header has matched the length to a whole number of
// values.
template <typename Value>
std::span<const Value> section_values(std::span<const std::uint8_t> file,
                                      const SectionEntry& section) {
    return {reinterpret_cast<const Value*>(file.data() + section.offset),
            section.length / sizeof(Value)};
}

struct OpenedView {
    std::shared_ptr<const MappedFile> file;
    ViewHeader header;
};

// The header is parsed before the mapping is moved into the result; if parsing throws, the local
// shared pointer releases its hold on the mapping.
OpenedView open_view(FileHandle handle, const std::string& path, std::string_view magic) {
    std::shared_ptr<const MappedFile> file = MappedFile::map(std::move(handle), path);
    ViewHeader header = parse_header(file->bytes(), magic);
    return {std::move(file), std::move(header)};
}

IndexCore borrowing_core(const OpenedView& view) {
    const ViewHeader& header = view.header;
    const std::span<const std::uint8_t> bytes = view.file->bytes();
    // The mean alone is copied out of the mapping; codes and norms are passed as spans into it. An
    // absent mean leaves this default value.
    Mean mean;
    if (header.sections[MEAN].length != 0) {
        const std::span<const float> values = section_values<float>(bytes, header.sections[MEAN]);
        mean = std::vector<float>(values.begin(), values.end());
    }
    // The shared mapping goes along with the spans because they point into it and are valid only
    // while it stays mapped.
    return IndexCore::borrowing(header.dim, header.bits, header.rotation, header.seed, header.n,
                                view.file, section_bytes(bytes, header.sections[CODES]),
                                section_values<float>(bytes, header.sections[NORMS]),
                                std::move(mean));
}

// --- Writing ---------------------------------------------------------------------------------

std::vector<std::uint8_t> header_page(std::string_view magic, const IndexCore& index,
                                      const std::vector<SectionEntry>& sections,
                                      std::string_view note) {
    std::vector<std::uint8_t> page(VIEW_PAGE, 0);
    // Throws on a note that is too long, before any file is touched.
    write_view_note(page.data(), note);
    std::memcpy(page.data(), magic.data(), 4);
    page[4] = VIEW_VERSION;
    page[5] = static_cast<std::uint8_t>(index.bits());
    page[6] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(index.rotation()) + 2);
    store_u64(page.data() + 8, index.dim());
    store_u64(page.data() + 16, index.len());
    store_u64(page.data() + 24, index.seed());
    store_u64(page.data() + 32, sections.size());  // u32 count, then four zero bytes
    write_section_table(page.data(), FIELDS_BYTES, sections);
    const std::size_t table_end = FIELDS_BYTES + sections.size() * SECTION_ENTRY_BYTES;
    // Must come last: the digest runs over the finished fields and table, and any later change to
    // them would make parse_header refuse the file.
    store_u64(page.data() + table_end, view_header_digest(page.data(), table_end, note));
    return page;
}

void write_view(const std::string& path, std::string_view magic, const IndexCore& index,
                const std::vector<std::span<const std::uint8_t>>& contents, std::string_view note) {
    check_little_endian();
    // parse_header refuses a larger dim, so such a file could be written but never opened.
    if (index.dim() > std::numeric_limits<std::uint32_t>::max()) {
        throw IoError("index too large for the file format: dim " + std::to_string(index.dim()) +
                      " must fit in 32 bits");
    }
    // Each section is a single piece here. The pieces only borrow the index's memory, which must
    // stay unchanged from the checksumming in place_sections until the bytes are written.
    std::vector<SectionPieces> pieces;
    for (const auto& content : contents) pieces.push_back({content});
    const std::vector<SectionEntry> sections = place_sections(pieces);
    write_paged_file(path, header_page(magic, index, sections, note), sections, pieces);
}

// Codes, norms and mean in the order of Section. An absent mean becomes an empty span, which keeps
// its place in the table with length 0.
std::vector<std::span<const std::uint8_t>> core_sections(const IndexCore& index) {
    const std::span<const float> no_mean;
    return {index.code_blocks(), as_bytes(index.norms()),
            as_bytes(index.mean() ? std::span<const float>(*index.mean()) : no_mean)};
}

}  // namespace

void write_index_view(const IndexCore& index, const std::string& path, std::string_view note) {
    write_view(path, TSVX_MAGIC, index, core_sections(index), note);
}

void write_idmap_view(const IdMapIndex& index, const std::string& path, std::string_view note) {
    check_equal(index.ids().size(), index.core().len());
    // Held in a local because sections only points at it; it has to live until write_view returns.
    const std::vector<IdPosition> lookup = sorted_id_table(index.ids());
    std::vector<std::span<const std::uint8_t>> sections = core_sections(index.core());
    sections.push_back(as_bytes(index.ids()));
    sections.push_back(as_bytes(std::span<const IdPosition>(lookup)));
    write_view(path, TSVM_MAGIC, index.core(), sections, note);
}

IndexCore open_index_view(const std::string& path) {
    return open_index_view(FileHandle::open_for_reading(path), path);
}

IdMapIndex open_idmap_view(const std::string& path) {
    return open_idmap_view(FileHandle::open_for_reading(path), path);
}

IndexCore open_index_view(FileHandle file, const std::string& path) {
    return borrowing_core(open_view(std::move(file), path, TSVX_MAGIC));
}

IdMapIndex open_idmap_view(FileHandle file, const std::string& path) {
    // The view is kept in a local since the id and lookup spans are taken from its mapping after
    // the core has been built.
    const OpenedView view = open_view(std::move(file), path, TSVM_MAGIC);
    const std::span<const std::uint8_t> bytes = view.file->bytes();
    return IdMapIndex(borrowing_core(view),
                      section_values<std::uint64_t>(bytes, view.header.sections[IDS]),
                      section_values<IdPosition>(bytes, view.header.sections[LOOKUP]));
}

bool starts_as_view(const FileHandle& file) {
    return file_starts_with(file, TSVX_MAGIC) || file_starts_with(file, TSVM_MAGIC);
}

void verify_view(const MappedFile& file) {
    // Parsing again checks the header's own checksum first, so the section checksums compared
    // below are the ones that were written.
    const ViewHeader header = parse_header(file.bytes());
    for (std::size_t s = 0; s < header.sections.size(); ++s) {
        const std::span<const std::uint8_t> bytes = section_bytes(file.bytes(), header.sections[s]);
        if (xxh64(bytes.data(), bytes.size()) != header.sections[s].checksum) {
            damaged("checksum of the " + std::string(SECTION_NAMES[s]) + " section does not match");
        }
    }
}

std::uint64_t view_header_checksum(const MappedFile& file) {
    return parse_header(file.bytes()).checksum;
}

std::string view_note(const MappedFile& file) {
    return parse_header(file.bytes()).note;
}

IdMapIndex owned_idmap_copy(const IdMapIndex& index) {
    const std::span<const std::uint64_t> ids = index.ids();
    IdPositionMap id_to_pos;
    id_to_pos.reserve(ids.size());
    for (std::uint64_t position = 0; position < ids.size(); ++position) {
        // A repeated id overwrites its earlier entry, which leaves the map smaller than the list:
        // ids 7, 9, 7 give two entries for three positions, and the check after the loop refuses
        // them.
        id_to_pos.insert_or_assign(ids[position], position);
    }
    if (id_to_pos.size() < ids.size()) damaged("duplicate ids");
    return IdMapIndex(index.core().owned_copy(), std::vector<std::uint64_t>(ids.begin(), ids.end()),
                      std::move(id_to_pos));
}

}  // namespace tessaly

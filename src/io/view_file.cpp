/*
 * Writes indexes as page-aligned files whose sections can be used straight from a memory mapping,
 * and opens, checks and copies such files. For writing, spans over the index's data are gathered,
 * then write_view places and hashes them and sends them out behind a one-page header. Opening maps
 * the file, parse_header checks the header page and the place of each section, and borrowing_core
 * builds an index over the mapping. Section contents are compared with their checksums only in
 * verify_view. The order of sections is a shared rule: the enum, the expected lengths and the
 * writers must agree on it.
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
#include "io/replacing_file.h"
#include "rotation/rotation_kind.h"
#include "support/checked_math.h"
#include "support/checksum.h"
#include "support/fault.h"

namespace tessaly {

namespace {

constexpr std::string_view TSVX_MAGIC = "TSVX";
constexpr std::string_view TSVM_MAGIC = "TSVM";
constexpr std::uint8_t VIEW_VERSION = 1;

// Sections start at multiples of this, the smallest page of the platforms served, so that each
// starts a page of the mapping (and SIMD loads of the code blocks are aligned).
constexpr std::uint64_t PAGE = 4096;
// Magic, version, bits, rotation tag and a zero byte fill the first 8 bytes; dim, n and seed
// follow at 8, 16 and 24; the section count and four zero bytes end at 40.
constexpr std::size_t FIELDS_BYTES = 40;  // magic .. reserved, before the section table
// The caller's note: a u32 length, then its bytes, in the second half of the header page.
constexpr std::size_t NOTE_OFFSET = 2048;
// 4096 - 2048 - 4 = 2044 bytes, so that a note ends within the header page.
constexpr std::size_t NOTE_MAX = PAGE - NOTE_OFFSET - 4;
constexpr std::size_t ENTRY_BYTES = 24;  // offset, length, checksum

// The values index the section table, SECTION_NAMES and expected_lengths, so their order is part
// of the file format. IDS and LOOKUP come last because a TSVX file stops after MEAN.
enum Section : std::size_t { CODES, NORMS, MEAN, IDS, LOOKUP };
constexpr const char* SECTION_NAMES[] = {"codes", "norms", "mean", "ids", "id lookup"};

std::size_t section_count(std::string_view magic) {
    return magic == TSVM_MAGIC ? 5 : 3;
}

// The offset counts from the start of the file. Length and checksum cover the content alone,
// without the zeros that pad it to the next page.
struct SectionEntry {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t checksum = 0;
};

// Holds no pointer into the file: the magic refers to one of the constants and the note is a copy,
// so a header stays valid after the mapping is gone.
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

// XXH64 of the fields and the section table followed by the note's bytes.
std::uint64_t header_checksum(const std::uint8_t* page, std::size_t table_end,
                              std::string_view note) {
    // Table and note are not adjacent in the page, so they are joined in a buffer first. The
    // stored checksum begins at table_end and is thus left out of its own input.
    std::vector<std::uint8_t> covered(page, page + table_end);
    covered.insert(covered.end(), note.begin(), note.end());
    return xxh64(covered.data(), covered.size());
}

void check_little_endian() {
    // Sections are used as they lie in the file, and the file is little-endian.
    if constexpr (std::endian::native != std::endian::little) {
        throw IoError("view files need a little-endian machine");
    }
}

// Building the value from single bytes needs no alignment: bytes 1, 2 and six zeros give 1 + 2 *
// 256 = 513.
std::uint64_t load_u64(const std::uint8_t* bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
    return value;
}

std::uint32_t load_u32(const std::uint8_t* bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= std::uint32_t{bytes[i]} << (8 * i);
    return value;
}

void store_u64(std::uint8_t* bytes, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

bool is_power_of_two(std::uint64_t value) {
    // The XOR sets the lowest set bit and all bits below it, which exceeds value - 1 only when no
    // higher bit is set: for 8 it is 15 > 7, for 12 it is 7 against 11. Zero wraps to all ones on
    // both sides and fails.
    return (value ^ (value - 1)) > value - 1;
}

[[noreturn]] void damaged(const std::string& what) {
    throw IoError("damaged view file: " + what);
}

// The length each section must have; nullopt where it does not fit in 64 bits. The mean may
// also be absent (length 0).
std::vector<std::optional<std::uint64_t>> expected_lengths(std::string_view magic,
                                                           std::uint64_t dim, std::uint64_t bits,
                                                           std::uint64_t n, bool has_mean) {
    // Codes are stored in whole blocks, so their length follows the number of blocks, not n
    // directly. At dim 128 and 4 bits a block takes CODE_BLOCK * 64 bytes.
    const std::optional<std::uint64_t> block_bytes = checked_mul(CODE_BLOCK * bits, dim / 8);
    std::vector<std::optional<std::uint64_t>> lengths = {
        block_bytes ? checked_mul(code_blocks_for(n), *block_bytes) : std::nullopt,
        checked_mul(n, sizeof(float)),
        has_mean ? checked_mul(dim, sizeof(float)) : std::optional<std::uint64_t>(0),
    };
    // Pushed in the order of IDS and LOOKUP, since parse_header compares lengths by index.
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
    // Four bytes are enough to recognise a foreign file, so one shorter than a page is still
    // reported for its magic and not as truncated.
    if (file.size() < 4) throw_unexpected_eof();
    const std::string_view found(reinterpret_cast<const char*>(file.data()), 4);
    if (found != TSVX_MAGIC && found != TSVM_MAGIC) throw IoError("not a view file: wrong magic");
    ViewHeader header;
    header.magic = found == TSVX_MAGIC ? TSVX_MAGIC : TSVM_MAGIC;
    if (!wanted.empty() && header.magic != wanted) {
        throw IoError("not a " + std::string(wanted) + " file: wrong magic");
    }
    const std::size_t count = section_count(header.magic);
    const std::size_t table_end = FIELDS_BYTES + count * ENTRY_BYTES;
    // With a full page present, the fixed offsets below need no further bounds checks. The table
    // ends at 112 or 160 and its checksum 8 bytes later, well before the note at 2048.
    if (file.size() < PAGE) throw_unexpected_eof();
    const std::uint8_t* bytes = file.data();
    // Judged before the checksum, because another version may keep its checksum elsewhere.
    if (bytes[4] != VIEW_VERSION) {
        throw IoError("unsupported " + std::string(header.magic) +
                      " version: " + std::to_string(bytes[4]));
    }
    header.checksum = load_u64(bytes + table_end);
    const std::uint32_t note_length = load_u32(bytes + NOTE_OFFSET);
    // Must precede the copy: the length is a full u32 and could otherwise reach far beyond the
    // header page.
    if (note_length > NOTE_MAX) damaged("note too long");
    header.note.assign(reinterpret_cast<const char*>(bytes + NOTE_OFFSET + 4), note_length);
    // Compared before the fields are interpreted, so a changed byte is reported as a bad checksum
    // and not as an odd value. The ranges are still checked below, since a matching checksum says
    // nothing about them.
    if (header_checksum(bytes, table_end, header.note) != header.checksum) {
        damaged("header checksum does not match");
    }
    // The count follows from the magic, and the stored one only has to confirm it.
    if (load_u32(bytes + 32) != count) damaged("wrong number of sections");

    header.bits = bytes[5];
    // The tag is the rotation's code plus 2; tags 0 and 1 wrap to 254 and 255.
    const std::optional<Rotation> rotation =
        rotation_from_code(static_cast<std::uint8_t>(bytes[6] - 2));
    if (!rotation) throw IoError("unknown rotation kind tag: " + std::to_string(bytes[6]));
    header.rotation = *rotation;
    header.dim = load_u64(bytes + 8);
    header.n = load_u64(bytes + 16);
    header.seed = load_u64(bytes + 24);
    if (header.bits < 2 || header.bits > 4) damaged("invalid bits " + std::to_string(header.bits));
    // dim is stored in 64 bits here but held to the 32-bit limit that write_view applies.
    if (header.dim % 8 != 0 || header.dim > std::numeric_limits<std::uint32_t>::max() ||
        (header.rotation == Rotation::WalshRotor3 && !is_power_of_two(header.dim))) {
        damaged("invalid dim " + std::to_string(header.dim));
    }

    for (std::size_t s = 0; s < count; ++s) {
        const std::uint8_t* entry = bytes + FIELDS_BYTES + s * ENTRY_BYTES;
        header.sections.push_back({load_u64(entry), load_u64(entry + 8), load_u64(entry + 16)});
    }
    // Presence is read from the length itself, so at dim 128 a mean section must be either 0 or
    // 512 bytes long.
    const bool has_mean = header.sections[MEAN].length != 0;
    const auto lengths =
        expected_lengths(header.magic, header.dim, header.bits, header.n, has_mean);
    // Starting at PAGE keeps sections out of the header, and moving it along keeps them in order
    // without overlap. Gaps are allowed, and an empty section still needs an aligned offset.
    std::uint64_t previous_end = PAGE;
    for (std::size_t s = 0; s < count; ++s) {
        const SectionEntry& section = header.sections[s];
        const std::string name = SECTION_NAMES[s];
        if (!lengths[s] || section.length != *lengths[s]) damaged("wrong length of " + name);
        // The offset can be any 64-bit value, so the sum may overflow; below, that is treated like
        // an end past the file, as a truncated file.
        const std::optional<std::uint64_t> end = checked_add(section.offset, section.length);
        if (section.offset % PAGE != 0 || section.offset < previous_end) {
            damaged("misplaced " + name);
        }
        if (!end || *end > file.size()) throw_unexpected_eof();
        previous_end = *end;
    }
    return header;
}

std::span<const std::uint8_t> section_bytes(std::span<const std::uint8_t> file,
                                            const SectionEntry& section) {
    // subspan does not check its range, so the entry must come from a header that parse_header
    // accepted for this same file.
    return file.subspan(section.offset, section.length);
}

// The cast needs aligned data, which holds because the mapping starts on a page and the offset is
// a multiple of PAGE. The length is a multiple of the value's size by expected_lengths.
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

OpenedView open_view(FileHandle handle, const std::string& path, std::string_view magic) {
    std::shared_ptr<const MappedFile> file = MappedFile::map(std::move(handle), path);
    // If the header is refused, the exception releases the only pointer to the mapping, which
    // unmaps the file.
    ViewHeader header = parse_header(file->bytes(), magic);
    return {std::move(file), std::move(header)};
}

// Codes and norms are spans into the mapping, not copies. They are valid only while the file stays
// mapped, so the shared pointer is handed over along with them.
IndexCore borrowing_core(const OpenedView& view) {
    const ViewHeader& header = view.header;
    const std::span<const std::uint8_t> bytes = view.file->bytes();
    Mean mean;
    if (header.sections[MEAN].length != 0) {
        const std::span<const float> values = section_values<float>(bytes, header.sections[MEAN]);
        // The mean is copied, as Mean holds a vector of its own.
        mean = std::vector<float>(values.begin(), values.end());
    }
    return IndexCore::borrowing(header.dim, header.bits, header.rotation, header.seed, header.n,
                                view.file, section_bytes(bytes, header.sections[CODES]),
                                section_values<float>(bytes, header.sections[NORMS]),
                                std::move(mean));
}

// --- Writing ---------------------------------------------------------------------------------

std::uint64_t round_up_to_page(std::uint64_t bytes) {
    // Dividing first avoids the overflow that adding PAGE - 1 could cause. 9096 bytes make 3
    // pages, 12288; 8192 stays as it is.
    const std::uint64_t pages = bytes / PAGE + (bytes % PAGE != 0 ? 1 : 0);
    return mul_or_bad_alloc(pages, PAGE);
}

// Reinterprets without copying, so the values must outlive the span. Their bytes are in file order
// only on a little-endian machine, which write_view checks first.
template <typename Value>
std::span<const std::uint8_t> as_bytes(std::span<const Value> values) {
    return {reinterpret_cast<const std::uint8_t*>(values.data()), values.size_bytes()};
}

void write_zeros(BufferedWriter& out, std::uint64_t count) {
    static constexpr std::array<std::uint8_t, PAGE> ZEROS{};
    // Goes in steps of at most one page of shared zeros; a count of 0 writes nothing.
    while (count > 0) {
        const std::uint64_t step = std::min<std::uint64_t>(count, ZEROS.size());
        out.write_bytes(ZEROS.data(), step);
        count -= step;
    }
}

std::vector<std::uint8_t> header_page(std::string_view magic, const IndexCore& index,
                                      const std::vector<SectionEntry>& sections,
                                      std::string_view note) {
    if (note.size() > NOTE_MAX) {
        throw IoError("view file note too long: " + std::to_string(note.size()) +
                      " bytes, at most " + std::to_string(NOTE_MAX));
    }
    // Starting from zeros fixes the value of each byte not set below, so equal input gives an
    // equal page.
    std::vector<std::uint8_t> page(PAGE, 0);
    std::memcpy(page.data(), magic.data(), 4);
    page[4] = VIEW_VERSION;
    page[5] = static_cast<std::uint8_t>(index.bits());
    page[6] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(index.rotation()) + 2);
    store_u64(page.data() + 8, index.dim());
    store_u64(page.data() + 16, index.len());
    store_u64(page.data() + 24, index.seed());
    store_u64(page.data() + 32, sections.size());  // u32 count, then four zero bytes
    for (std::size_t s = 0; s < sections.size(); ++s) {
        std::uint8_t* entry = page.data() + FIELDS_BYTES + s * ENTRY_BYTES;
        store_u64(entry, sections[s].offset);
        store_u64(entry + 8, sections[s].length);
        store_u64(entry + 16, sections[s].checksum);
    }
    const std::size_t table_end = FIELDS_BYTES + sections.size() * ENTRY_BYTES;
    for (int i = 0; i < 4; ++i)
        page[NOTE_OFFSET + i] = static_cast<std::uint8_t>(note.size() >> (8 * i));
    // An empty note may have no storage at all, and memcpy must not be given a null pointer.
    if (!note.empty()) std::memcpy(page.data() + NOTE_OFFSET + 4, note.data(), note.size());
    // Comes last, because it hashes the fields and table filled in above. It is stored at
    // table_end, just outside the range it covers.
    store_u64(page.data() + table_end, header_checksum(page.data(), table_end, note));
    return page;
}

void write_view(const std::string& path, std::string_view magic, const IndexCore& index,
                const std::vector<std::span<const std::uint8_t>>& contents, std::string_view note) {
    check_little_endian();
    if (index.dim() > std::numeric_limits<std::uint32_t>::max()) {
        throw IoError("index too large for the file format: dim " + std::to_string(index.dim()) +
                      " must fit in 32 bits");
    }
    std::vector<SectionEntry> sections;
    std::uint64_t offset = PAGE;
    // Places and hashes the sections before anything is written, as the header needs the results.
    // Codes of 5000 bytes start at 4096 and end at 9096, so the norms start at 12288.
    for (const auto& content : contents) {
        sections.push_back({offset, content.size(), xxh64(content.data(), content.size())});
        offset = round_up_to_page(add_or_bad_alloc(offset, content.size()));
    }
    // A note that is too long is refused here, before write_by_replacing creates a file.
    const std::vector<std::uint8_t> header = header_page(magic, index, sections, note);
    write_by_replacing(path, [&](BufferedWriter& out) {
        out.write_bytes(header.data(), header.size());
        std::uint64_t written = PAGE;
        for (std::size_t s = 0; s < contents.size(); ++s) {
            // Fills the gap up to the section's offset: 12288 - 9096 = 3192 zeros in the example
            // above, none before the first section.
            write_zeros(out, sections[s].offset - written);
            out.write_bytes(contents[s].data(), contents[s].size());
            written = sections[s].offset + contents[s].size();
        }
        // Pads the last section too, so the file is a whole number of pages; with no content at
        // all it is the header page alone.
        write_zeros(out, offset - written);
    });
}

// Returned in the order CODES, NORMS, MEAN. The spans borrow from the index, which must stay alive
// and unchanged until they are written.
std::vector<std::span<const std::uint8_t>> core_sections(const IndexCore& index) {
    // An empty span gives a section of length 0, which the reader takes as no mean.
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
    // The section list holds only a span over this table, so the table must live until write_view
    // returns.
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
    const OpenedView view = open_view(std::move(file), path, TSVM_MAGIC);
    const std::span<const std::uint8_t> bytes = view.file->bytes();
    // The ids and the lookup table also point into the mapping. The local view goes away on
    // return, while the core has been given the shared pointer to the file.
    return IdMapIndex(borrowing_core(view),
                      section_values<std::uint64_t>(bytes, view.header.sections[IDS]),
                      section_values<IdPosition>(bytes, view.header.sections[LOOKUP]));
}

bool starts_as_view(const FileHandle& file) {
    char magic[4];
    ssize_t got;
    do {
        // pread leaves the file position alone, so the same handle can then be read from its first
        // byte. On a pipe it fails, and the answer is false.
        got = ::pread(file.fd(), magic, sizeof magic, 0);
    } while (got < 0 && errno == EINTR);
    // A failed or short read gives an empty string, which matches neither magic, and the bytes
    // left unset are not looked at.
    const std::string_view found(magic, got == sizeof magic ? sizeof magic : 0);
    return found == TSVX_MAGIC || found == TSVM_MAGIC;
}

// Reads the whole file, unlike opening. parse_header runs first, so the section bounds and the
// stored checksums are already checked when the contents are hashed.
void verify_view(const MappedFile& file) {
    const ViewHeader header = parse_header(file.bytes());
    for (std::size_t s = 0; s < header.sections.size(); ++s) {
        const std::span<const std::uint8_t> bytes = section_bytes(file.bytes(), header.sections[s]);
        if (xxh64(bytes.data(), bytes.size()) != header.sections[s].checksum) {
            damaged("checksum of the " + std::string(SECTION_NAMES[s]) + " section does not match");
        }
    }
}

// This value covers the section checksums, so it depends on the contents as they were written, yet
// getting it reads only the header page.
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
        id_to_pos.insert_or_assign(ids[position], position);
    }
    // The map is rebuilt from the ids, not from the stored lookup table. Ids 5, 5 leave one entry
    // for two positions and are refused, which opening the view does not do.
    if (id_to_pos.size() < ids.size()) damaged("duplicate ids");
    return IdMapIndex(index.core().owned_copy(), std::vector<std::uint64_t>(ids.begin(), ids.end()),
                      std::move(id_to_pos));
}

}  // namespace tessaly

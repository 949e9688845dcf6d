/*
 * Builds and checks the page structure that view files have in common, without knowing what the
 * sections mean. A writer calls place_sections to get offsets and checksums, stores them in its
 * header page, and passes that page with the same places and pieces to write_paged_file. A reader
 * goes the other way with read_section_table and check_section_places. Header integers are moved
 * byte by byte, lowest byte first.
 */
#include "io/view_layout.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>

#include "io/buffered_file.h"
#include "io/io_error.h"
#include "io/replacing_file.h"
#include "support/checked_math.h"
#include "support/checksum.h"

namespace tessaly {

namespace {

// Dividing first avoids the overflow that adding 4095 could cause: 4097 gives 1 + 1 pages, so
// 8192, while 0 and 4096 stay as they are.
std::uint64_t round_up_to_page(std::uint64_t bytes) {
    const std::uint64_t pages = bytes / VIEW_PAGE + (bytes % VIEW_PAGE != 0 ? 1 : 0);
    return mul_or_bad_alloc(pages, VIEW_PAGE);
}

void write_zeros(BufferedWriter& out, std::uint64_t count) {
    // One shared page of zeros serves any count, written in steps of at most 4096 bytes; a count
    // of 0 writes nothing.
    static constexpr std::array<std::uint8_t, VIEW_PAGE> ZEROS{};
    while (count > 0) {
        const std::uint64_t step = std::min<std::uint64_t>(count, ZEROS.size());
        out.write_bytes(ZEROS.data(), step);
        count -= step;
    }
}

}  // namespace

void check_little_endian() {
    if constexpr (std::endian::native != std::endian::little) {
        throw IoError("view files need a little-endian machine");
    }
}

std::uint64_t load_u64(const std::uint8_t* bytes) {
    std::uint64_t value = 0;
    // Each byte is widened before the shift, since a plain uint8_t would be promoted to int, which
    // is too narrow for shifts up to 56. Reading bytewise also puts no alignment demand on the
    // pointer.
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

std::uint64_t view_header_digest(const std::uint8_t* page, std::size_t table_end,
                                 std::string_view note) {
    Xxh64 digest;
    // The range stops at table_end because the checksum itself is stored there and cannot cover
    // itself.
    digest.update(page, table_end);
    digest.update(reinterpret_cast<const std::uint8_t*>(note.data()), note.size());
    return digest.digest();
}

std::vector<SectionEntry> read_section_table(const std::uint8_t* page, std::size_t table,
                                             std::size_t count) {
    std::vector<SectionEntry> sections;
    for (std::size_t s = 0; s < count; ++s) {
        const std::uint8_t* entry = page + table + s * SECTION_ENTRY_BYTES;
        sections.push_back({load_u64(entry), load_u64(entry + 8), load_u64(entry + 16)});
    }
    return sections;
}

void write_section_table(std::uint8_t* page, std::size_t table,
                         const std::vector<SectionEntry>& sections) {
    for (std::size_t s = 0; s < sections.size(); ++s) {
        std::uint8_t* entry = page + table + s * SECTION_ENTRY_BYTES;
        store_u64(entry, sections[s].offset);
        store_u64(entry + 8, sections[s].length);
        store_u64(entry + 16, sections[s].checksum);
    }
}

std::string read_view_note(const std::uint8_t* page, const std::string& damaged) {
    const std::uint32_t length = load_u32(page + VIEW_NOTE_OFFSET);
    // Without this bound a damaged length would make the copy below run past the header page.
    if (length > VIEW_NOTE_MAX) throw IoError(damaged + "note too long");
    return std::string(reinterpret_cast<const char*>(page + VIEW_NOTE_OFFSET + 4), length);
}

void write_view_note(std::uint8_t* page, std::string_view note) {
    if (note.size() > VIEW_NOTE_MAX) {
        throw IoError("view file note too long: " + std::to_string(note.size()) +
                      " bytes, at most " + std::to_string(VIEW_NOTE_MAX));
    }
    for (int i = 0; i < 4; ++i)
        page[VIEW_NOTE_OFFSET + i] = static_cast<std::uint8_t>(note.size() >> (8 * i));
    // An empty note may have no storage at all, and memcpy must not be given a null pointer.
    if (!note.empty()) std::memcpy(page + VIEW_NOTE_OFFSET + 4, note.data(), note.size());
}

void check_section_places(const std::vector<SectionEntry>& sections, std::uint64_t file_size,
                          const std::vector<std::string>& names, const std::string& damaged) {
    // Starting at the end of page 0 keeps the first section out of the header.
    std::uint64_t previous_end = VIEW_PAGE;
    for (std::size_t s = 0; s < sections.size(); ++s) {
        const SectionEntry& section = sections[s];
        // Empty when the sum does not fit in 64 bits, which is then treated like a section
        // reaching past the end of the file.
        const std::optional<std::uint64_t> end = checked_add(section.offset, section.length);
        // The previous end need not be aligned: after a section at 4096 of 100 bytes it is 4196,
        // so a next offset of 4096 is refused and 8192 accepted. An empty section may share its
        // offset with the one after it.
        if (section.offset % VIEW_PAGE != 0 || section.offset < previous_end) {
            throw IoError(damaged + "misplaced " + names[s]);
        }
        if (!end || *end > file_size) throw_unexpected_eof();
        previous_end = *end;
    }
}

bool file_starts_with(const FileHandle& file, std::string_view magic) {
    char found[4];
    ssize_t got;
    do {
        // pread fails on a pipe, and that -1 falls through to the comparison below as false; only
        // an interrupted call is repeated. A file shorter than 4 bytes gives a short count and is
        // false too.
        got = ::pread(file.fd(), found, sizeof found, 0);
    } while (got < 0 && errno == EINTR);
    return got == sizeof found && std::string_view(found, sizeof found) == magic;
}

std::vector<SectionEntry> place_sections(const std::vector<SectionPieces>& sections) {
    std::vector<SectionEntry> places;
    std::uint64_t offset = VIEW_PAGE;
    for (const SectionPieces& pieces : sections) {
        // One digest runs over all pieces of a section, so the checksum does not depend on how the
        // section is cut into pieces.
        Xxh64 digest;
        std::uint64_t length = 0;
        for (const auto& piece : pieces) {
            digest.update(piece.data(), piece.size());
            length = add_or_bad_alloc(length, piece.size());
        }
        places.push_back({offset, length, digest.digest()});
        // An empty section takes no page: lengths 100, 0 and 100 get the offsets 4096, 8192 and
        // 8192.
        offset = round_up_to_page(add_or_bad_alloc(offset, length));
    }
    return places;
}

void write_paged_file(const std::string& path, const std::vector<std::uint8_t>& header,
                      const std::vector<SectionEntry>& places,
                      const std::vector<SectionPieces>& sections) {
    write_by_replacing(path, [&](BufferedWriter& out) {
        out.write_bytes(header.data(), header.size());
        // Counts on a header of exactly one page and on places computed from these same sections;
        // otherwise the unsigned gap below would be wrong or wrap. After 100 bytes at 4096,
        // written is 4196 and the gap to 8192 is 3996 zeros.
        std::uint64_t written = VIEW_PAGE;
        for (std::size_t s = 0; s < sections.size(); ++s) {
            write_zeros(out, places[s].offset - written);
            for (const auto& piece : sections[s]) out.write_bytes(piece.data(), piece.size());
            written = places[s].offset + places[s].length;
        }
        write_zeros(out, round_up_to_page(written) - written);
    });
}

}  // namespace tessaly

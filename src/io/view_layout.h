// The layout that every view file shares: little-endian, 4096-byte pages, page 0 the header with
// a table of sections (offset, length, XXH64 checksum) and a caller's note in its second half,
// each section at a page boundary after the one before. The files' own fields are in their
// readers (io/view_file.h, io/ivf_view_file.h); the layout is in docs/file-formats.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly {

class FileHandle;

// The smallest page of the platforms served: each section starts a page of the mapping.
inline constexpr std::uint64_t VIEW_PAGE = 4096;
// The note: a u32 length, then its bytes, in the second half of the header page.
inline constexpr std::size_t VIEW_NOTE_OFFSET = 2048;
inline constexpr std::size_t VIEW_NOTE_MAX = VIEW_PAGE - VIEW_NOTE_OFFSET - 4;
inline constexpr std::size_t SECTION_ENTRY_BYTES = 24;  // offset, length, checksum

struct SectionEntry {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t checksum = 0;
};

// A section as its writer holds it: pieces that lie back to back in the file.
using SectionPieces = std::vector<std::span<const std::uint8_t>>;

template <typename Value>
std::span<const std::uint8_t> as_bytes(std::span<const Value> values) {
    return {reinterpret_cast<const std::uint8_t*>(values.data()), values.size_bytes()};
}

// Sections are used as they lie in the file, and the file is little-endian: IoError elsewhere.
void check_little_endian();

std::uint64_t load_u64(const std::uint8_t* bytes);
std::uint32_t load_u32(const std::uint8_t* bytes);
void store_u64(std::uint8_t* bytes, std::uint64_t value);

// XXH64 of the header's first `table_end` bytes followed by the note's bytes.
std::uint64_t view_header_digest(const std::uint8_t* page, std::size_t table_end,
                                 std::string_view note);

// `count` entries of the table at `table` bytes into the header page.
std::vector<SectionEntry> read_section_table(const std::uint8_t* page, std::size_t table,
                                             std::size_t count);
void write_section_table(std::uint8_t* page, std::size_t table,
                         const std::vector<SectionEntry>& sections);

// The note of a header page; `damaged` names the file kind in the IoError of a bad length.
std::string read_view_note(const std::uint8_t* page, const std::string& damaged);
// Into the header page; IoError for a note longer than VIEW_NOTE_MAX.
void write_view_note(std::uint8_t* page, std::string_view note);

// Each section at a page boundary after the one before (the first after the header page) and
// inside a file of `file_size` bytes; IoError "{damaged}misplaced {name}", or the short file's.
void check_section_places(const std::vector<SectionEntry>& sections, std::uint64_t file_size,
                          const std::vector<std::string>& names, const std::string& damaged);

// Whether the open file starts with `magic` (4 bytes). Reads at offset 0 without moving the
// file's position; false for what cannot be read so (a pipe).
bool file_starts_with(const FileHandle& file, std::string_view magic);

// Where the sections go, each at the next page boundary after the header page, and their
// checksums.
std::vector<SectionEntry> place_sections(const std::vector<SectionPieces>& sections);

// The header page, then each section at its offset with zeros between, and zeros to the end of
// the last page, through a new file renamed over `path` (io/replacing_file.h).
void write_paged_file(const std::string& path, const std::vector<std::uint8_t>& header,
                      const std::vector<SectionEntry>& places,
                      const std::vector<SectionPieces>& sections);

}  // namespace tessaly

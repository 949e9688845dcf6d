// The inverted-file view file ("TSIV"): an inverted-file index laid out as a view holds it in
// memory, each section at a page boundary (io/view_layout.h), so that a view maps the file and
// searches its lists in place. The layout is in docs/file-formats.md. Failures throw IoError.
#pragma once

#include <string>
#include <string_view>

#include "io/buffered_file.h"
#include "io/mapped_file.h"
#include "ivf/ivf_index.h"

namespace tessaly {

// Writes through a new file renamed over `path` (io/replacing_file.h); `note` as for the other
// view files (at most 2044 bytes, covered by the header checksum).
void write_ivf_view(const IvfIndex& index, const std::string& path, std::string_view note = {});

// Maps the file and checks its header, its section table and its list table against the file's
// length; the centroids (lists * dim values) are copied and checked finite, nothing per vector is
// read, so opening costs the same for any number of vectors. The index is read-only.
IvfIndex open_ivf_view(const std::string& path);
IvfIndex open_ivf_view(FileHandle file, const std::string& path);

// Whether the open file starts with the magic "TSIV". Reads at offset 0 without moving the file's
// position; false for what cannot be read so (a pipe).
bool starts_as_ivf_view(const FileHandle& file);

// The view's file, re-checked: its header as at open, and every section against its checksum.
void verify_ivf_view(const MappedFile& file);
// The checksum of the header a view was opened with, which names the file's content.
std::uint64_t ivf_view_header_checksum(const MappedFile& file);
// The note the view's file was written with (empty if none).
std::string ivf_view_note(const MappedFile& file);

// An index that owns a copy of everything, checked as the TSIF reader checks a file (IoError for
// what makes the stored parts no index: repeated ids, a vector beyond its list's bound), and for a
// view, that its id lookup finds every stored id.
IvfIndex owned_ivf_copy(const IvfIndex& index);

}  // namespace tessaly

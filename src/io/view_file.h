// The view files ("TSVX" for an index, "TSVM" for an id-mapped index): the sections laid out as
// the index holds them in memory, each at a page boundary, so that a view maps the file and
// searches it in place. The layout is in docs/file-formats.md. Failures throw IoError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "index/id_map.h"
#include "index/index_core.h"
#include "io/mapped_file.h"

namespace tessaly {

// Writes to a new file in the target's folder, forces it to the device, then renames it over
// `path`: a reader that has the old file open or mapped keeps a complete file, and a failure
// leaves `path` as it was.
// `note` (at most 2044 bytes, covered by the header checksum) is kept for the caller: the Python
// package records there what it keeps beside the index.
void write_index_view(const IndexCore& index, const std::string& path, std::string_view note = {});
void write_idmap_view(const IdMapIndex& index, const std::string& path, std::string_view note = {});

// Maps the file and checks its header and section table against the file's length; nothing else
// is read (but the mean, dim values), so opening costs the same at every size.
IndexCore open_index_view(const std::string& path);
IdMapIndex open_idmap_view(const std::string& path);
// The same for a file already open for reading at `path`.
IndexCore open_index_view(FileHandle file, const std::string& path);
IdMapIndex open_idmap_view(FileHandle file, const std::string& path);

// Whether the open file starts with the magic of a view file of either class. Reads at offset 0
// without moving the file's position; false for what cannot be read so (a pipe).
bool starts_as_view(const FileHandle& file);

// The view's file, re-checked: its header as at open, and every section against its checksum.
void verify_view(const MappedFile& file);

// The checksum of the header that a view was opened with, which names the file's content.
std::uint64_t view_header_checksum(const MappedFile& file);

// The note the view's file was written with (empty if none).
std::string view_note(const MappedFile& file);

// An id-mapped index that owns a copy of everything; IoError if a view's ids repeat.
IdMapIndex owned_idmap_copy(const IdMapIndex& index);

}  // namespace tessaly

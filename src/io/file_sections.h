// The pieces both index files share: magic and version, and the body of parameters, packed codes
// and norms. The 8-byte seed follows the body and is written and read by the callers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "index/index_core.h"
#include "io/buffered_file.h"
#include "rotation/rotation_kind.h"

namespace tessaly {

inline constexpr std::string_view TSIX_MAGIC = "TSIX";
inline constexpr std::string_view TSIM_MAGIC = "TSIM";
inline constexpr std::uint8_t FILE_FORMAT_VERSION = 2;

// An index with a mean is written in the same layout under a magic of its own, with the mean
// (dim float32 values) right after the header fields: a reader that knows only the plain magics
// refuses such a file instead of misreading its codes.
inline constexpr std::string_view TSCX_MAGIC = "TSCX";
inline constexpr std::string_view TSCM_MAGIC = "TSCM";

// The two magics of one class's files; `plain` names the file kind in messages.
struct FileKind {
    std::string_view plain;
    std::string_view with_mean;

    std::string_view magic_for(const IndexCore& index) const {
        return index.mean() ? with_mean : plain;
    }
};

inline constexpr FileKind INDEX_FILE{TSIX_MAGIC, TSCX_MAGIC};
inline constexpr FileKind IDMAP_FILE{TSIM_MAGIC, TSCM_MAGIC};

struct IndexBody {
    std::vector<std::uint8_t> codes;
    std::vector<float> norms;
    std::uint64_t dim = 0;
    std::uint64_t bits = 0;
    std::uint64_t n = 0;
    Rotation rotation = Rotation::Rotor3;
    Mean mean;
};

// dim and n are stored in 32 bits; a larger index is refused before any file is touched.
void check_fits_file_format(const IndexCore& index);

// The bytes a file of this index takes, with extra_per_vector more bytes per vector: to size
// an in-memory file before writing it.
std::uint64_t file_size_hint(const IndexCore& index, std::uint64_t extra_per_vector);

// The four magic bytes, then the version byte.
void write_magic(BufferedWriter& out, std::string_view magic);
// Reads all four magic bytes before comparing them with both magics of `kind`, then the version.
// A wrong magic names the plain kind; a wrong version names the magic found. Returns the magic
// found.
std::string_view check_magic(BufferedReader& in, const FileKind& kind);

// bits, rotation tag, dim, n, the mean if the index has one, the code buffer, then each norm.
void write_body(BufferedWriter& out, const IndexCore& index);

// Reads what write_body wrote into a file whose magic was `magic` (a mean follows the header when
// it is one of the magics with a mean). Header values that no index could have are refused, and
// before anything large is allocated the announced sections, together with the seed and
// trailing_bytes_per_vector more bytes for every vector (the ids of TSIM), must fit in what is
// left of the file.
IndexBody read_body(BufferedReader& in, std::string_view magic,
                    std::uint64_t trailing_bytes_per_vector);

// Reads count little-endian u64 values (the ids of TSIM), with the same care about sizes.
std::vector<std::uint64_t> read_u64_array(BufferedReader& in, std::uint64_t count);

// The packed bit-plane codes of every position, as the body holds them.
void write_plane_codes(BufferedWriter& out, const IndexCore& index);

// True when the file is known to hold at least `bytes` more bytes, false when its size cannot be
// known. A size that overflowed (nullopt), or that the file is known not to hold, fails the way a
// short file does when it runs out, so a truncated file reports the same whether caught here or
// later.
bool fits_in_file(const BufferedReader& in, std::optional<std::uint64_t> bytes);

// A section of `len` bytes or `count` float32 values, allocated at once when the file is known to
// hold it and in steps as the data arrives otherwise. `capacity` is what the caller will grow the
// section to afterwards; reserving it up front spares a second copy of the section then.
std::vector<std::uint8_t> read_byte_section(BufferedReader& in, std::uint64_t len,
                                            std::uint64_t capacity);
std::vector<float> read_f32_section(BufferedReader& in, std::uint64_t count);

}  // namespace tessaly

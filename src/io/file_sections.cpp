/*
 * Writes an index as a sequence of sections and reads it back, checking announced sizes before
 * memory is set aside for them. A reader calls check_magic first and passes the magic it returns
 * to read_body, which uses it to decide whether a mean is present. read_body validates the header,
 * compares the total size with what remains in the file, and then reads mean, codes and norms in
 * the order write_body wrote them. Where the size is unknown, as with a pipe, sections grow with
 * the data that arrives.
 */
#include "io/file_sections.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>

#include "index/code_blocks.h"
#include "io/io_error.h"
#include "support/checked_math.h"

namespace tessaly {

namespace {

// Section sizes computed in 64 bits are used directly as buffer sizes.
static_assert(sizeof(std::size_t) >= sizeof(std::uint64_t));

// Counted in the size calculations below, though neither write_body nor read_body transfers these
// bytes.
constexpr std::uint64_t SEED_BYTES = 8;

// When the file size cannot be known, sections grow by this much at a time, so that a header
// announcing more than the stream holds costs no more memory than the data that did arrive.
constexpr std::size_t UNSIZED_CHUNK_BYTES = 64 * 1024;

using MaybeSize = std::optional<std::uint64_t>;

// An overflow anywhere in a chain of mul and add yields nullopt, which fits_in_file treats as a
// section longer than the file.
MaybeSize mul(MaybeSize a, std::uint64_t b) {
    return a ? checked_mul(*a, b) : std::nullopt;
}
MaybeSize add(MaybeSize a, MaybeSize b) {
    return a && b ? checked_add(*a, *b) : std::nullopt;
}

bool is_power_of_two(std::uint64_t value) {
    // Only for a power of two does subtracting 1 change the top bit: 8 ^ 7 = 15 exceeds 7, while 6
    // ^ 5 = 3 does not exceed 5. For 0 the subtraction wraps to the maximum, both sides are equal
    // and the result is false.
    return (value ^ (value - 1)) > value - 1;
}

std::uint32_t decode_u32(const std::uint8_t* bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= std::uint32_t{bytes[i]} << (8 * i);
    return value;
}

template <typename Value, typename ReadOne>
std::vector<Value> read_value_section(BufferedReader& in, std::uint64_t count, ReadOne read_one) {
    std::vector<Value> out;
    const bool sized = fits_in_file(in, checked_mul(count, sizeof(Value)));
    // With an unknown size the first reservation stops at 64 KiB, which is 16384 floats or 8192
    // 64-bit values; push_back grows it as values arrive.
    out.reserve(sized ? count
                      : std::min<std::uint64_t>(count, UNSIZED_CHUNK_BYTES / sizeof(Value)));
    for (std::uint64_t i = 0; i < count; ++i) out.push_back(read_one(in));
    return out;
}

}  // namespace

// False means that the size is unknown, not that the bytes are too many: that case throws, as does
// an overflowed size.
bool fits_in_file(const BufferedReader& in, MaybeSize bytes) {
    if (!bytes) throw_unexpected_eof();
    const std::optional<std::uint64_t> remaining = in.remaining_bytes();
    if (!remaining) return false;
    if (*bytes > *remaining) throw_unexpected_eof();
    return true;
}

std::vector<std::uint8_t> read_byte_section(BufferedReader& in, std::uint64_t len,
                                            std::uint64_t capacity) {
    std::vector<std::uint8_t> out;
    if (fits_in_file(in, len)) {
        // Room for capacity is reserved at once, so the caller can later grow the vector that far
        // without a reallocation. The growing path below ignores capacity.
        out.reserve(std::max(len, capacity));
        out.resize(len);
        in.read_exact(out.data(), out.size());
        return out;
    }
    while (out.size() < len) {
        const std::size_t old_size = out.size();
        // A length of 150000 is read in steps of 65536, 65536 and 18928 bytes, each filled before
        // more memory is requested.
        const std::size_t step = std::min<std::uint64_t>(len - old_size, UNSIZED_CHUNK_BYTES);
        out.resize(old_size + step);
        in.read_exact(out.data() + old_size, step);
    }
    return out;
}

std::vector<float> read_f32_section(BufferedReader& in, std::uint64_t count) {
    return read_value_section<float>(in, count, [](BufferedReader& r) { return r.read_f32(); });
}

// write_body casts both values to 32 bits, so this has to pass before it runs.
void check_fits_file_format(const IndexCore& index) {
    constexpr std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
    if (index.dim() > limit || index.len() > limit) {
        throw IoError("index too large for the file format: dim " + std::to_string(index.dim()) +
                      " and n " + std::to_string(index.len()) + " must fit in 32 bits");
    }
}

std::uint64_t file_size_hint(const IndexCore& index, std::uint64_t extra_per_vector) {
    constexpr std::uint64_t HEADER_BYTES = 15;
    // The 4 is the float norm kept for each vector. With 32 code bytes, no extra, no mean and 100
    // vectors, the hint is 15 + 8 + 100 * 36 = 3623 bytes.
    const std::uint64_t per_vector = index.bytes_per_vector() + 4 + extra_per_vector;
    const std::uint64_t mean_bytes = index.mean() ? 4 * index.mean()->size() : 0;
    return add_or_bad_alloc(HEADER_BYTES + SEED_BYTES + mean_bytes,
                            mul_or_bad_alloc(index.len(), per_vector));
}

void write_magic(BufferedWriter& out, std::string_view magic) {
    out.write_bytes(magic.data(), magic.size());
    out.write_u8(FILE_FORMAT_VERSION);
}

std::string_view check_magic(BufferedReader& in, const FileKind& kind) {
    char found[4];
    in.read_exact(found, sizeof found);
    const std::string_view text(found, sizeof found);
    if (text != kind.plain && text != kind.with_mean) {
        throw IoError("not a " + std::string(kind.plain) + " file: wrong magic");
    }
    // Returns the view held by kind, because text points into the local array found.
    const std::string_view magic = text == kind.plain ? kind.plain : kind.with_mean;
    const std::uint8_t version = in.read_u8();
    if (version != FILE_FORMAT_VERSION) {
        throw IoError("unsupported " + std::string(magic) + " version: " + std::to_string(version));
    }
    return magic;
}

void write_body(BufferedWriter& out, const IndexCore& index) {
    out.write_u8(static_cast<std::uint8_t>(index.bits()));
    // The tag is the rotation's code plus 2; read_body subtracts the same 2, so the two must
    // change together.
    out.write_u8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(index.rotation()) + 2));
    out.write_u32(static_cast<std::uint32_t>(index.dim()));
    out.write_u32(static_cast<std::uint32_t>(index.len()));
    if (index.mean()) {
        for (float value : *index.mean()) out.write_f32(value);
    }
    write_plane_codes(out, index);
    for (float norm : index.norms()) out.write_f32(norm);
}

void write_plane_codes(BufferedWriter& out, const IndexCore& index) {
    // The index keeps its codes in scan blocks; they go back to bit planes a slice at a time, so
    // writing needs no second copy of the whole code section.
    constexpr std::uint64_t CODES_PER_SLICE = 4096;
    const std::uint64_t width = index.bytes_per_vector();
    const std::uint64_t n = index.len();
    std::vector<std::uint8_t> slice(mul_or_bad_alloc(std::min(n, CODES_PER_SLICE), width));
    // 10000 codes go out as slices of 4096, 4096 and 1808. A width of 0 has no code bytes and
    // skips the loop.
    for (std::uint64_t first = 0; first < n && width != 0; first += CODES_PER_SLICE) {
        const std::uint64_t count = std::min(n - first, CODES_PER_SLICE);
        index.copy_codes(first, count, slice.data());
        out.write_bytes(slice.data(), count * width);
    }
}

IndexBody read_body(BufferedReader& in, std::string_view magic,
                    std::uint64_t trailing_bytes_per_vector) {
    const bool has_mean = magic == TSCX_MAGIC || magic == TSCM_MAGIC;
    std::uint8_t header[10];
    in.read_exact(header, sizeof header);
    const std::uint8_t bits = header[0];
    const std::uint8_t tag = header[1];
    const std::uint32_t dim = decode_u32(header + 2);
    const std::uint32_t n = decode_u32(header + 6);

    // The subtraction wraps within a byte, so a tag of 0 is looked up as 254; the error reports
    // the tag as stored.
    const std::optional<Rotation> rotation = rotation_from_code(static_cast<std::uint8_t>(tag - 2));
    if (!rotation) throw IoError("unknown rotation kind tag: " + std::to_string(tag));

    // The writer only ever stores what the constructor accepts; anything else is damage, and
    // refusing it here keeps every later operation on the loaded index within its assumptions.
    if (bits < 2 || bits > 4) {
        throw IoError("invalid bits in " + std::string(magic) + " file: " + std::to_string(bits));
    }
    // A dim of 0 passes the first test and is refused only for WalshRotor3, as 0 is not a power of
    // two.
    if (dim % 8 != 0 || (*rotation == Rotation::WalshRotor3 && !is_power_of_two(dim))) {
        throw IoError("invalid dim in " + std::string(magic) + " file: " + std::to_string(dim));
    }

    // Each bit of a code takes one plane of dim / 8 bytes, exact after the check above. For n =
    // 1000, 4 bits and dim 128 that is 1000 * 4 * 16 = 64000 bytes.
    const MaybeSize code_bytes = mul(mul(std::uint64_t{n}, bits), dim / 8);
    const MaybeSize per_vector_tail = checked_add(4, trailing_bytes_per_vector);
    // The tail is the norms, the caller's trailing bytes and the seed. With 8 trailing bytes per
    // vector and n = 1000 it takes 12 * 1000 + 8 = 12008 bytes.
    const MaybeSize tail_bytes = add(mul(per_vector_tail, n), SEED_BYTES);
    const MaybeSize mean_bytes = has_mean ? 4 * std::uint64_t{dim} : 0;
    // Checks all sections together, so a truncated regular file fails before any section is read.
    // It also throws on overflow, which is why code_bytes can be dereferenced below.
    fits_in_file(in, add(add(mean_bytes, code_bytes), tail_bytes));

    IndexBody body;
    body.dim = dim;
    body.bits = bits;
    body.n = n;
    body.rotation = *rotation;
    if (has_mean) {
        body.mean = read_f32_section(in, dim);
    }
    // The index keeps codes in whole blocks of 16 positions: at most 15 codes' worth more.
    body.codes =
        read_byte_section(in, *code_bytes, code_bytes_for_blocks(code_blocks_for(n), dim, bits));
    body.norms = read_f32_section(in, n);
    return body;
}

std::vector<std::uint64_t> read_u64_array(BufferedReader& in, std::uint64_t count) {
    return read_value_section<std::uint64_t>(in, count,
                                             [](BufferedReader& r) { return r.read_u64(); });
}

}  // namespace tessaly

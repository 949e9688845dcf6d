/*
 * Writes an IvfIndex as one checksummed byte layout and rebuilds an index from it, either on disk
 * or in memory. The writing half and the reading half must agree field by field: header,
 * centroids, a table with one entry per list, the lists themselves, then the second codes if there
 * are any, and the checksum last. Reading has two stages: the bytes are first parsed, bounded and
 * checksummed into plain vectors, and only then is an index constructed and handed those vectors.
 * An untrained index is just a header and a checksum.
 */
#include "io/ivf_file.h"

#include <bit>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "io/buffered_file.h"
#include "io/file_sections.h"
#include "io/io_error.h"
#include "io/ivf_view_file.h"
#include "io/replacing_file.h"
#include "support/checked_math.h"
#include "support/checksum.h"

namespace tessaly {

namespace {

constexpr std::string_view TSIF_MAGIC = "TSIF";
// Version 2 is version 1 with a second code of every vector: one more header byte, its bits, and
// one more section after the lists. An index without refinement is written as version 1.
constexpr std::uint8_t TSIF_VERSION = 1;
// The version follows from the content: refine bits of 0 give version 1, anything else version 2,
// so the reader takes the extra header byte only for version 2.
constexpr std::uint8_t TSIF_REFINED_VERSION = 2;
// 4 magic + 1 version + 1 bits + 1 rotation + 1 metric + 4 dim + 4 lists + 8 seed + 8 n + 1
// trained = 33. A change to the header must change this sum too.
constexpr std::uint64_t HEADER_BYTES = 33;      // magic .. trained flag, in version 1
constexpr std::uint64_t LIST_ENTRY_BYTES = 16;  // size, residual bound
constexpr std::uint64_t CHECKSUM_BYTES = 8;
constexpr std::uint64_t NORM_AND_ID_BYTES = 4 + 8;
// Besides refusing absurd headers, this bound keeps the unchecked products of the list count
// small: 16 bytes * 2^24 entries is 2^28.
constexpr std::uint64_t MAX_LISTS = std::uint64_t{1} << 24;

// Must stay the inverse of the mapping in read_header, which takes 1 as SquaredL2, 0 as
// InnerProduct and refuses the rest.
std::uint8_t metric_tag(Metric metric) {
    return metric == Metric::SquaredL2 ? 1 : 0;
}

// The header fields, checked against what a constructor accepts.
struct IvfHeader {
    std::uint64_t bits = 0;
    Rotation rotation = Rotation::Rotor3;
    Metric metric = Metric::InnerProduct;
    // A multiple of 8, so that one bit plane of a vector fills whole bytes; 0 is accepted only
    // while untrained and without WalshRotor3.
    std::uint64_t dim = 0;
    std::uint64_t lists = 0;
    std::uint64_t seed = 0;
    // The sum of all list sizes, and 0 in an untrained index.
    std::uint64_t n = 0;
    bool trained = false;
    std::uint64_t refine_bits = 0;  // 0: version 1, no second code
};

[[noreturn]] void damaged(const std::string& what) {
    throw IoError("damaged TSIF file: " + what);
}

[[noreturn]] void invalid(const std::string& field, std::uint64_t value) {
    throw IoError("invalid " + field + " in TSIF file: " + std::to_string(value));
}

// Clearing the lowest set bit leaves 0 only for a power of two: 64 & 63 is 0, while 96 & 95 is 64.
// Zero would pass that test as well, so it is excluded first.
bool is_power_of_two(std::uint64_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// Reads the fields strictly in file order and checks most of them afterwards. On return the ranges
// hold that the size arithmetic of read_stored_ivf relies on.
IvfHeader read_header(BufferedReader& in) {
    char magic[4];
    in.read_exact(magic, sizeof magic);
    if (std::string_view(magic, sizeof magic) != TSIF_MAGIC) {
        throw IoError("not a TSIF file: wrong magic");
    }
    const std::uint8_t version = in.read_u8();
    if (version != TSIF_VERSION && version != TSIF_REFINED_VERSION) {
        throw IoError("unsupported TSIF version: " + std::to_string(version));
    }
    IvfHeader header;
    header.bits = in.read_u8();
    const std::uint8_t tag = in.read_u8();
    const std::uint8_t metric = in.read_u8();
    header.dim = in.read_u32();
    header.lists = in.read_u32();
    header.seed = in.read_u64();
    header.n = in.read_u64();
    const std::uint8_t trained = in.read_u8();
    if (version == TSIF_REFINED_VERSION) {
        header.refine_bits = in.read_u8();
        if (header.refine_bits < 2 || header.refine_bits > 4) {
            invalid("refine bits", header.refine_bits);
        }
    }

    // The file holds the rotation's code plus 2, as write_ivf stores it. The cast back to 8 bits
    // makes tags 0 and 1 wrap to 254 and 255 instead of going negative.
    const std::optional<Rotation> rotation = rotation_from_code(static_cast<std::uint8_t>(tag - 2));
    if (!rotation) throw IoError("unknown rotation kind tag: " + std::to_string(tag));
    header.rotation = *rotation;
    if (metric > 1) throw IoError("unknown metric tag: " + std::to_string(metric));
    header.metric = metric == 1 ? Metric::SquaredL2 : Metric::InnerProduct;
    // The writer only ever stores what the constructor accepts; anything else is damage.
    if (header.bits < 2 || header.bits > 4) invalid("bits", header.bits);
    if (header.dim % 8 != 0 ||
        (header.rotation == Rotation::WalshRotor3 && !is_power_of_two(header.dim))) {
        invalid("dim", header.dim);
    }
    if (header.lists == 0 || header.lists > MAX_LISTS) invalid("lists", header.lists);
    if (trained > 1) invalid("trained flag", trained);
    header.trained = trained == 1;
    // Lists are coded with the codebook of dim coordinates, which needs some.
    if (header.trained && header.dim == 0) invalid("dim", header.dim);
    // No section follows the header of an untrained index, so a count here would announce vectors
    // the file has no place for.
    if (!header.trained && header.n != 0) damaged("vectors in an untrained index");
    return header;
}

// Plain parsed content, with lists in index order; centroids and lists stay empty when the header
// says untrained.
struct StoredIvf {
    IvfHeader header;
    std::vector<float> centroids;
    std::vector<IvfStoredList> lists;
};

// Everything the file holds, in file order, the checksum checked; nothing of an index is built.
StoredIvf read_stored_ivf(BufferedReader& in) {
    Xxh64 digest;
    in.digest_into(&digest);
    StoredIvf stored;
    stored.header = read_header(in);
    const IvfHeader& header = stored.header;
    if (header.trained) {
        // Bytes of one vector's packed codes: with dim 128 and 4 bits, 4 * 16 = 64. Dim fits in 32
        // bits and bits is at most 4, so neither width can overflow.
        const std::uint64_t width = header.bits * (header.dim / 8);
        const std::uint64_t refine_width = header.refine_bits * (header.dim / 8);
        // Before anything large is allocated: the sections the header announces, and the
        // checksum, must fit in what is left of the file.
        const std::optional<std::uint64_t> centroid_count = checked_mul(header.lists, header.dim);
        // Continuing that example, 64 + 12 = 76 bytes per vector; 2 refine bits add 32 bytes of
        // codes and a 4-byte norm, giving 112.
        std::optional<std::uint64_t> per_vector = checked_add(width, NORM_AND_ID_BYTES);
        if (per_vector && header.refine_bits != 0) {
            per_vector = checked_add(*per_vector, refine_width + sizeof(float));
        }
        // An overflow at any step leaves nullopt, which each later step passes on, so one call at
        // the end covers them all.
        std::optional<std::uint64_t> announced =
            centroid_count ? checked_mul(*centroid_count, sizeof(float)) : std::nullopt;
        announced =
            announced ? checked_add(*announced, LIST_ENTRY_BYTES * header.lists) : std::nullopt;
        const std::optional<std::uint64_t> vector_bytes =
            per_vector ? checked_mul(header.n, *per_vector) : std::nullopt;
        announced =
            announced && vector_bytes ? checked_add(*announced, *vector_bytes) : std::nullopt;
        announced = announced ? checked_add(*announced, CHECKSUM_BYTES) : std::nullopt;
        // Throws if the total overflowed or exceeds what is left. The result is not needed: when
        // the size is unknown, the section readers grow their buffers as data arrives.
        fits_in_file(in, announced);

        stored.centroids = read_f32_section(in, *centroid_count);
        // Two values per list, size at 2 * l and residual bound at 2 * l + 1. The whole table
        // precedes the lists because the sizes are needed to cut up what follows.
        const std::vector<std::uint64_t> table = read_u64_array(in, 2 * header.lists);
        std::uint64_t total = 0;
        for (std::uint64_t l = 0; l < header.lists; ++l) {
            // Compared with n at every step, so no single size can exceed n by the time it is used
            // as a length. With n = 10, sizes 6 and 5 fail at the second list.
            const std::optional<std::uint64_t> sum = checked_add(total, table[2 * l]);
            if (!sum || *sum > header.n) damaged("list sizes do not add up to n");
            total = *sum;
        }
        if (total != header.n) damaged("list sizes do not add up to n");
        stored.lists.resize(header.lists);
        for (std::uint64_t l = 0; l < header.lists; ++l) {
            const std::uint64_t count = table[2 * l];
            IvfStoredList& list = stored.lists[l];
            // The bound travels as the bit pattern of a double, which keeps its exact value
            // through a table of integers.
            list.residual_bound = std::bit_cast<double>(table[2 * l + 1]);
            // The sizes add up to n, whose sections were checked above: no product overflows.
            list.codes = read_byte_section(in, count * width, count * width);
            list.norms = read_f32_section(in, count);
            list.ids = read_u64_array(in, count);
        }
        // A second pass over the lists, since the refined codes come after the last list and not
        // beside each list's first codes. Without refinement it runs zero times.
        for (std::uint64_t l = 0; header.refine_bits != 0 && l < header.lists; ++l) {
            const std::uint64_t count = table[2 * l];
            IvfStoredList& list = stored.lists[l];
            list.refine_codes = read_byte_section(in, count * refine_width, count * refine_width);
            list.refine_norms = read_f32_section(in, count);
        }
    }
    // The stored checksum does not cover itself, so the digest is detached before those 8 bytes
    // are read. This also keeps the reader from holding a pointer to a local that is about to go.
    in.digest_into(nullptr);
    const std::uint64_t expected = digest.digest();
    const std::uint64_t found = in.read_u64();
    // Whatever follows the checksum is not ours to read.
    in.close();
    if (found != expected) damaged("checksum does not match");
    return stored;
}

// Expects content whose checksum has already matched. Whatever restore() still objects to comes
// back as text and is reported as damage; an empty text means success.
IvfIndex assemble_ivf(StoredIvf stored) {
    const IvfHeader& header = stored.header;
    IvfIndex index(header.dim, header.lists, header.bits, header.rotation, header.seed,
                   header.metric);
    // Comes before restore(), so the index already has its refine bits when it receives lists that
    // carry second codes.
    if (header.refine_bits != 0) index.set_refine_bits(header.refine_bits);
    if (header.trained) {
        const std::string problem =
            index.restore(std::move(stored.centroids), std::move(stored.lists));
        if (!problem.empty()) damaged(problem);
    }
    return index;
}

// write_ivf narrows dim to 32 bits without looking, so both writing entry points call this first.
void check_fits_ivf_format(const IvfIndex& index) {
    if (index.dim() > std::numeric_limits<std::uint32_t>::max()) {
        throw IoError("index too large for the file format: dim " + std::to_string(index.dim()) +
                      " must fit in 32 bits");
    }
}

// Every write here has its counterpart in read_header or read_stored_ivf at the same place; moving
// one means moving the other and choosing a new version.
void write_ivf(BufferedWriter& out, const IvfIndex& index) {
    Xxh64 digest;
    out.digest_into(&digest);
    out.write_bytes(TSIF_MAGIC.data(), TSIF_MAGIC.size());
    const bool refined = index.refine_bits() != 0;
    out.write_u8(refined ? TSIF_REFINED_VERSION : TSIF_VERSION);
    out.write_u8(static_cast<std::uint8_t>(index.bits()));
    out.write_u8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(index.rotation()) + 2));
    out.write_u8(metric_tag(index.metric()));
    out.write_u32(static_cast<std::uint32_t>(index.dim()));
    out.write_u32(static_cast<std::uint32_t>(index.list_count()));
    out.write_u64(index.seed());
    out.write_u64(index.len());
    out.write_u8(index.is_trained() ? 1 : 0);
    if (refined) out.write_u8(static_cast<std::uint8_t>(index.refine_bits()));
    if (index.is_trained()) {
        for (const float value : index.centroids()) out.write_f32(value);
        for (std::uint64_t l = 0; l < index.list_count(); ++l) {
            out.write_u64(index.list(l).len());
            out.write_u64(std::bit_cast<std::uint64_t>(index.residual_bound(l)));
        }
        for (std::uint64_t l = 0; l < index.list_count(); ++l) {
            write_plane_codes(out, index.list(l));
            for (const float norm : index.list(l).norms()) out.write_f32(norm);
            for (const std::uint64_t id : index.list_ids(l)) out.write_u64(id);
        }
        for (std::uint64_t l = 0; refined && l < index.list_count(); ++l) {
            write_plane_codes(out, index.refine_list(l));
            for (const float norm : index.refine_list(l).norms()) out.write_f32(norm);
        }
    }
    // Detached first so that the checksum's own bytes stay out of the sum, as on the reading side.
    out.digest_into(nullptr);
    out.write_u64(digest.digest());
}

// The length write_ivf will produce. With one list, dim 8, 4 bits, no refinement and 2 vectors: 33
// + 8, then 32 for centroids, 16 for the table and 2 * (4 + 12) for vectors, 121 in all.
std::uint64_t ivf_file_size(const IvfIndex& index) {
    const bool refined = index.refine_bits() != 0;
    std::uint64_t size = HEADER_BYTES + CHECKSUM_BYTES + (refined ? 1 : 0);
    if (index.is_trained()) {
        std::uint64_t width = index.bits() * (index.dim() / 8);
        if (refined) width += index.refine_bits() * (index.dim() / 8) + sizeof(float);
        size = add_or_bad_alloc(size, mul_or_bad_alloc(index.centroids().size(), sizeof(float)));
        size = add_or_bad_alloc(size, mul_or_bad_alloc(index.list_count(), LIST_ENTRY_BYTES));
        size = add_or_bad_alloc(size, mul_or_bad_alloc(index.len(), width + NORM_AND_ID_BYTES));
    }
    return size;
}

}  // namespace

// The size check runs before the replacement starts, so an index that is refused leaves the path
// alone.
void write_ivf_file(const IvfIndex& index, const std::string& path) {
    check_fits_ivf_format(index);
    write_by_replacing(path, [&](BufferedWriter& out) { write_ivf(out, index); });
}

// The look at the file's start has to leave the read position at the beginning, because
// read_header expects the magic as the next four bytes.
IvfIndex read_ivf_file(const std::string& path) {
    FileHandle file = FileHandle::open_for_reading(path);
    // A view file reads too, into an index that owns what it holds.
    if (starts_as_ivf_view(file)) return owned_ivf_copy(open_ivf_view(std::move(file), path));
    BufferedReader in(std::move(file));
    return assemble_ivf(read_stored_ivf(in));
}

std::vector<std::uint8_t> ivf_file_bytes(const IvfIndex& index) {
    check_fits_ivf_format(index);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(ivf_file_size(index));
    BufferedWriter out(bytes);
    write_ivf(out, index);
    // Needed before returning: bytes still in the writer's buffer reach the vector only here and
    // would otherwise be dropped.
    out.finish();
    return bytes;
}

// Takes the TSIF layout only, without the look for a view file that read_ivf_file makes. Bytes
// after the checksum are ignored here too.
IvfIndex read_ivf_bytes(std::span<const std::uint8_t> bytes) {
    BufferedReader in(bytes);
    return assemble_ivf(read_stored_ivf(in));
}

}  // namespace tessaly

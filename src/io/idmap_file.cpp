/*
 * Moves an id-mapped index between memory and a file or byte buffer, as the shared body, the seed
 * and one 8-byte id per vector. Reading has two stages: read_stored_idmap takes in the bytes and
 * closes the input, then assemble_idmap rebuilds the id-to-position map and the index. A path that
 * holds a view file goes through the view code and is copied instead.
 */
#include <utility>

#include "io/buffered_file.h"
#include "io/file_sections.h"
#include "io/index_file.h"
#include "io/io_error.h"
#include "io/replacing_file.h"
#include "io/view_file.h"
#include "support/fault.h"

namespace tessaly {

namespace {

constexpr std::uint64_t ID_BYTES = 8;

struct StoredIdMap {
    IndexBody body;
    std::uint64_t seed = 0;
    std::vector<std::uint64_t> ids;
};

// Everything the file holds, in file order.
StoredIdMap read_stored_idmap(BufferedReader& in) {
    const std::string_view magic = check_magic(in, IDMAP_FILE);
    StoredIdMap stored;
    // With ID_BYTES the size check in read_body includes the ids still to come, 8000 bytes for
    // 1000 vectors.
    stored.body = read_body(in, magic, ID_BYTES);
    stored.seed = in.read_u64();
    stored.ids = read_u64_array(in, stored.body.n);
    in.close();
    return stored;
}

void write_idmap(BufferedWriter& out, const IdMapIndex& index) {
    const IndexCore& core = index.core();
    write_magic(out, IDMAP_FILE.magic_for(core));
    write_body(out, core);
    out.write_u64(core.seed());
    // Ids go out in position order; that order is the only record of which vector an id belongs
    // to.
    for (std::uint64_t id : index.ids()) out.write_u64(id);
}

// The map is not stored: rebuild it, and let a repeated id show itself as a missing entry. Runs
// after the input is closed, so a file that is both short and repeats an id reports the former.
IdMapIndex assemble_idmap(StoredIdMap stored) {
    IndexBody& body = stored.body;
    IdPositionMap id_to_pos;
    id_to_pos.reserve(body.n);
    for (std::uint64_t position = 0; position < body.n; ++position) {
        id_to_pos.insert_or_assign(stored.ids[position], position);
    }
    // Ids 7, 9, 7 leave two entries for n = 3, because the second 7 overwrites the first.
    if (id_to_pos.size() < body.n) throw IoError("duplicate ids in .tsim file");

    IndexCore core =
        IndexCore::from_parts(body.dim, body.bits, body.rotation, stored.seed, body.n,
                              std::move(body.codes), std::move(body.norms), std::move(body.mean));
    return IdMapIndex(std::move(core), std::move(stored.ids), std::move(id_to_pos));
}

}  // namespace

void write_idmap_file(const IdMapIndex& index, const std::string& path) {
    // The writer loops over ids() but the reader takes n of them from the body, so the counts must
    // agree.
    check_equal(index.ids().size(), index.core().len());
    check_fits_file_format(index.core());
    write_by_replacing(path, [&](BufferedWriter& out) { write_idmap(out, index); });
}

IdMapIndex read_idmap_file(const std::string& path) {
    FileHandle file = FileHandle::open_for_reading(path);
    if (starts_as_view(file)) return owned_idmap_copy(open_idmap_view(std::move(file), path));
    BufferedReader in(std::move(file));
    return assemble_idmap(read_stored_idmap(in));
}

std::vector<std::uint8_t> idmap_file_bytes(const IdMapIndex& index) {
    check_equal(index.ids().size(), index.core().len());
    check_fits_file_format(index.core());
    std::vector<std::uint8_t> bytes;
    bytes.reserve(file_size_hint(index.core(), ID_BYTES));
    BufferedWriter out(bytes);
    write_idmap(out, index);
    out.finish();
    return bytes;
}

IdMapIndex read_idmap_bytes(std::span<const std::uint8_t> bytes) {
    BufferedReader in(bytes);
    return assemble_idmap(read_stored_idmap(in));
}

}  // namespace tessaly

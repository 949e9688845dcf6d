#include <utility>

#include "core/fault.h"
#include "io/buffered_file.h"
#include "io/index_body.h"
#include "io/index_file.h"
#include "io/io_error.h"

namespace tessaly {

namespace {

constexpr std::uint64_t ID_BYTES = 8;

struct StoredIdMap {
    IndexBody body;
    std::uint64_t seed = 0;
    std::vector<std::uint64_t> ids;
};

// Everything the file holds, in file order; the file is closed when this returns or throws.
StoredIdMap read_stored_idmap(const std::string& path) {
    BufferedReader in(FileHandle::open_for_reading(path));
    check_magic(in, TSIM_MAGIC);
    StoredIdMap stored;
    stored.body = read_body(in, TSIM_MAGIC, ID_BYTES);
    stored.seed = in.read_u64();
    stored.ids = read_u64_array(in, stored.body.n);
    return stored;
}

}  // namespace

void write_idmap_file(const IdMapIndex& index, const std::string& path) {
    const IndexCore& core = index.core();
    check_equal(index.ids().size(), core.len());
    check_fits_file_format(core);
    BufferedWriter out(FileHandle::create(path));
    write_magic(out, TSIM_MAGIC);
    write_body(out, core);
    out.write_u64(core.seed());
    for (std::uint64_t id : index.ids()) out.write_u64(id);
    out.finish();
}

IdMapIndex read_idmap_file(const std::string& path) {
    StoredIdMap stored = read_stored_idmap(path);
    IndexBody& body = stored.body;

    // The map is not stored: rebuild it, and let a repeated id show itself as a missing entry.
    IdPositionMap id_to_pos;
    id_to_pos.reserve(body.n);
    for (std::uint64_t position = 0; position < body.n; ++position) {
        id_to_pos.insert_or_assign(stored.ids[position], position);
    }
    if (id_to_pos.size() < body.n) throw IoError("duplicate ids in .tsim file");

    IndexCore core = IndexCore::from_parts(body.dim, body.bits, body.rotation, stored.seed, body.n,
                                           std::move(body.codes), std::move(body.norms));
    return IdMapIndex(std::move(core), std::move(stored.ids), std::move(id_to_pos));
}

}  // namespace tessaly

#include "io/index_file.h"

#include <utility>

#include "io/buffered_file.h"
#include "io/index_body.h"

namespace tessaly {

void write_index_file(const IndexCore& index, const std::string& path) {
    check_fits_file_format(index);
    BufferedWriter out(FileHandle::create(path));
    write_magic(out, TSIX_MAGIC);
    write_body(out, index);
    out.write_u64(index.seed());
    out.finish();
}

IndexCore read_index_file(const std::string& path) {
    BufferedReader in(FileHandle::open_for_reading(path));
    check_magic(in, TSIX_MAGIC);
    IndexBody body = read_body(in, TSIX_MAGIC, 0);
    const std::uint64_t seed = in.read_u64();
    // Whatever follows the seed is not ours to read.
    in.close();
    return IndexCore::from_parts(body.dim, body.bits, body.rotation, seed, body.n,
                                 std::move(body.codes), std::move(body.norms));
}

}  // namespace tessaly

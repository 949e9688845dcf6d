/*
 * Writes an index as magic, body and seed, and reads it back, with one pair of helpers serving
 * both files and byte buffers. The readers also accept a path that holds a view file, which they
 * open as a view and copy.
 */
#include "io/index_file.h"

#include <utility>

#include "io/buffered_file.h"
#include "io/file_sections.h"
#include "io/replacing_file.h"
#include "io/view_file.h"

namespace tessaly {

namespace {

void write_index(BufferedWriter& out, const IndexCore& index) {
    write_magic(out, INDEX_FILE.magic_for(index));
    write_body(out, index);
    out.write_u64(index.seed());
}

IndexCore read_index(BufferedReader& in) {
    const std::string_view magic = check_magic(in, INDEX_FILE);
    // No per-vector data follows the body here, hence 0; the seed is already counted by read_body.
    IndexBody body = read_body(in, magic, 0);
    const std::uint64_t seed = in.read_u64();
    // Whatever follows the seed is not ours to read.
    in.close();
    return IndexCore::from_parts(body.dim, body.bits, body.rotation, seed, body.n,
                                 std::move(body.codes), std::move(body.norms),
                                 std::move(body.mean));
}

}  // namespace

void write_index_file(const IndexCore& index, const std::string& path) {
    check_fits_file_format(index);
    write_by_replacing(path, [&](BufferedWriter& out) { write_index(out, index); });
}

IndexCore read_index_file(const std::string& path) {
    FileHandle file = FileHandle::open_for_reading(path);
    // The owned copy lets the mapping go, so the result does not depend on the file afterwards.
    if (starts_as_view(file)) return open_index_view(std::move(file), path).owned_copy();
    BufferedReader in(std::move(file));
    return read_index(in);
}

std::vector<std::uint8_t> index_file_bytes(const IndexCore& index) {
    check_fits_file_format(index);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(file_size_hint(index, 0));
    BufferedWriter out(bytes);
    write_index(out, index);
    // write_index leaves finishing to its caller, because write_by_replacing finishes its own
    // writer.
    out.finish();
    return bytes;
}

IndexCore read_index_bytes(std::span<const std::uint8_t> bytes) {
    BufferedReader in(bytes);
    return read_index(in);
}

}  // namespace tessaly

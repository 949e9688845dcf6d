// Shared pieces of the file-reader fuzz targets: an in-memory file the readers can open by path,
// a header-aware mutator, and the checks run on every index that loads.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "index/index_core.h"
#include "io/io_error.h"
#include "support/fault.h"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace tessaly::fuzz {

// Layout shared by both files: magic (4), version (1), bits (1), tag (1), dim (u32), n (u32).
inline constexpr std::size_t HEADER_BYTES = 15;
inline constexpr std::size_t BITS_OFFSET = 5;
inline constexpr std::size_t DIM_OFFSET = 7;
inline constexpr std::size_t N_OFFSET = 11;
inline constexpr std::size_t SEED_BYTES = 8;

// Indexes with a larger dim are loaded and written back but not searched: a query has to hold
// dim values, and building the rotation of a huge dim is work proportional to it, not a bug.
inline constexpr std::uint64_t MAX_SEARCHED_DIM = 512;

// `value` little-endian into the 8 bytes at `bytes`, as the files hold it.
inline void store_u64(std::uint8_t* bytes, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

// A file in memory that the readers open through /proc, so every input costs no disk traffic
// and the reader sees a regular file whose size it can query.
class MemoryFile {
  public:
    explicit MemoryFile(const char* name) : fd_(::memfd_create(name, MFD_CLOEXEC)) {
        if (fd_ < 0) fail("memfd_create");
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    const std::string& path() const { return path_; }

    void assign(const std::uint8_t* data, std::size_t size) {
        if (::ftruncate(fd_, 0) != 0) fail("ftruncate");
        std::size_t done = 0;
        while (done < size) {
            const ssize_t wrote = ::pwrite(fd_, data + done, size - done, off_t(done));
            if (wrote <= 0) fail("pwrite");
            done += std::size_t(wrote);
        }
    }

    std::vector<std::uint8_t> contents() const {
        std::vector<std::uint8_t> out;
        std::uint8_t chunk[65536];
        for (off_t at = 0;;) {
            const ssize_t got = ::pread(fd_, chunk, sizeof chunk, at);
            if (got < 0) fail("pread");
            if (got == 0) return out;
            out.insert(out.end(), chunk, chunk + got);
            at += got;
        }
    }

  private:
    int fd_;
    std::string path_;
};

inline std::uint32_t load_u32(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

inline void store_u32(std::uint8_t* bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[i] = std::uint8_t(value >> (8 * i));
}

// Bytes of the mean that follows the header of a file with a mean ("TSCX", "TSCM"), else 0.
inline std::uint64_t mean_bytes(const std::uint8_t* data) {
    const bool has_mean = std::memcmp(data, "TSC", 3) == 0 && (data[3] == 'X' || data[3] == 'M');
    return has_mean ? 4 * std::uint64_t{load_u32(data + DIM_OFFSET)} : 0;
}

// The length of the file that the header announces: header, mean, codes, norms, seed and
// extra_per_vector bytes per vector; 0 when the header is incomplete or the size does not fit.
inline std::uint64_t announced_size(const std::uint8_t* data, std::size_t size,
                                    std::uint64_t extra_per_vector) {
    if (size < HEADER_BYTES) return 0;
    const std::uint64_t bits = data[BITS_OFFSET];
    const std::uint64_t dim = load_u32(data + DIM_OFFSET);
    const std::uint64_t n = load_u32(data + N_OFFSET);
    const std::uint64_t per_vector = bits * (dim / 8) + 4 + extra_per_vector;  // < 2^42
    if (n != 0 && per_vector > (std::uint64_t{1} << 40) / n) return 0;
    return HEADER_BYTES + mean_bytes(data) + n * per_vector + SEED_BYTES;
}

// Plain byte mutation rarely keeps the section sizes in step with a changed dim, bits or n, so
// most mutants die at the size check. Half of the time the mutant is repaired instead: either
// its n is shrunk to what the bytes can hold, or the file is cut or padded to what the header
// announces, which lets odd but consistent headers reach the loaded-index checks.
inline std::size_t mutate_with_consistent_sizes(std::uint8_t* data, std::size_t size,
                                                std::size_t max_size, unsigned seed,
                                                std::uint64_t extra_per_vector) {
    size = LLVMFuzzerMutate(data, size, max_size);
    if (size < HEADER_BYTES || seed % 2 == 0) return size;

    const std::uint64_t bits = data[BITS_OFFSET];
    const std::uint64_t dim = load_u32(data + DIM_OFFSET);
    const std::uint64_t per_vector = bits * (dim / 8) + 4 + extra_per_vector;
    if ((seed >> 1) % 2 == 0) {
        const std::uint64_t fixed = HEADER_BYTES + mean_bytes(data) + SEED_BYTES;
        const std::uint64_t room = size >= fixed ? size - fixed : 0;
        store_u32(data + N_OFFSET, std::uint32_t(room / per_vector));
        return size;
    }
    const std::uint64_t wanted = announced_size(data, size, extra_per_vector);
    if (wanted == 0 || wanted > max_size) return size;
    if (wanted > size) std::memset(data + size, int(seed >> 2) & 0xFF, wanted - size);
    return std::size_t(wanted);
}

// A small query derived from the input, so that searches see varied values, including the
// special ones the input happens to hold.
inline std::vector<float> query_from(const std::uint8_t* data, std::size_t size,
                                     std::uint64_t dim) {
    std::vector<float> query(dim);
    for (std::uint64_t i = 0; i < dim; ++i) {
        std::uint32_t bits = 0x3F800000u ^ std::uint32_t(i * 0x9E3779B9u);
        if (size >= 4) std::memcpy(&bits, data + (i * 4) % (size - 3), 4);
        std::memcpy(&query[i], &bits, 4);
    }
    return query;
}

// A search result must have the announced shape; with vectors stored every slot holds a distinct
// valid position (a row is filled before anything is dropped), without them every slot is empty.
inline void check_search_result(const SearchResult& result, std::uint64_t nq, std::uint64_t n,
                                std::uint64_t k) {
    const std::uint64_t effective_k = std::max<std::uint64_t>(1, std::min(k, n));
    if (result.nq != nq || result.k != effective_k) fail("search result shape");
    if (result.scores.size() != nq * effective_k || result.indices.size() != nq * effective_k) {
        fail("search result length");
    }
    for (std::uint64_t row = 0; row < nq; ++row) {
        const std::uint64_t* positions = result.indices.data() + row * effective_k;
        for (std::uint64_t col = 0; col < effective_k; ++col) {
            if (n == 0 ? positions[col] != EMPTY_SLOT : positions[col] >= n) {
                fail("search result position");
            }
            for (std::uint64_t before = 0; before < col; ++before) {
                if (n != 0 && positions[before] == positions[col]) fail("repeated position");
            }
        }
    }
}

// After a successful load, writing the index back must reproduce the file up to the end of
// what the reader consumed; trailing bytes are not part of the index.
inline void check_round_trip(const std::vector<std::uint8_t>& written, const std::uint8_t* data,
                             std::size_t size) {
    if (written.size() > size || std::memcmp(written.data(), data, written.size()) != 0) {
        fail("written file differs from the loaded one");
    }
}

// The in-memory reader must agree with the file reader on every input: the same message when
// the file reader refuses it, otherwise an index whose in-memory bytes are the file's bytes.
template <typename Index, typename ReadBytes, typename ToBytes>
void check_memory_reader_agrees(const std::optional<Index>& from_file,
                                const std::string& file_error, const std::uint8_t* data,
                                std::size_t size, ReadBytes read_bytes, ToBytes to_bytes) {
    // `load` also opens view files (TSVX, TSVM, TSIV), which are no byte format: nothing to
    // compare.
    if (size >= 3 && std::memcmp(data, "TSV", 3) == 0) return;
    if (size >= 4 && std::memcmp(data, "TSIV", 4) == 0) return;
    std::optional<Index> from_memory;
    std::string memory_error;
    try {
        from_memory.emplace(read_bytes(std::span<const std::uint8_t>(data, size)));
    } catch (const IoError& error) {
        memory_error = error.what();
    }
    if (from_file.has_value() != from_memory.has_value() || file_error != memory_error) {
        fail("the in-memory reader disagrees with the file reader");
    }
    if (!from_memory) return;
    const std::vector<std::uint8_t> bytes = to_bytes(*from_memory);
    check_round_trip(bytes, data, size);
    if (bytes != to_bytes(*from_file)) fail("bytes of the two loaded indexes differ");
}

}  // namespace tessaly::fuzz

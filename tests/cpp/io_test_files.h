// Helpers for the file-format tests: scratch directories, raw file bytes, handcrafted
// little-endian headers, synthetic index records and a FIFO that streams bytes to a reader.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "index/index_core.h"
#include "io/index_file.h"
#include "io/io_error.h"

namespace tessaly::test {

using Bytes = std::vector<std::uint8_t>;

class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tessaly-io-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

  private:
    std::string path_;
};

inline Bytes read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_all(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Builds file contents field by field, little-endian.
class ByteWriter {
  public:
    ByteWriter& text(std::string_view s) {
        bytes_.insert(bytes_.end(), s.begin(), s.end());
        return *this;
    }
    ByteWriter& u8(std::uint8_t v) {
        bytes_.push_back(v);
        return *this;
    }
    ByteWriter& u32(std::uint32_t v) { return little_endian(v, 4); }
    ByteWriter& u64(std::uint64_t v) { return little_endian(v, 8); }
    ByteWriter& f32(float v) { return u32(std::bit_cast<std::uint32_t>(v)); }
    ByteWriter& raw(const Bytes& b) {
        bytes_.insert(bytes_.end(), b.begin(), b.end());
        return *this;
    }
    ByteWriter& zeros(std::size_t count) {
        bytes_.insert(bytes_.end(), count, 0);
        return *this;
    }
    const Bytes& bytes() const { return bytes_; }

  private:
    ByteWriter& little_endian(std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    Bytes bytes_;
};

// The message of the IoError that f throws, or a marker that none was thrown.
template <typename F>
std::string io_error_of(F&& f) {
    try {
        f();
    } catch (const IoError& error) {
        return error.what();
    }
    return "<no IoError>";
}

// A record with recognisable codes and norms, including norms whose bits a float round trip
// through decimal or host structs could disturb.
inline IndexCore synthetic_core(std::uint64_t dim, std::uint64_t bits, Rotation rotation,
                                std::uint64_t seed, std::uint64_t n, Mean mean = std::nullopt) {
    const std::uint64_t width = bits * (dim / 8);
    Bytes codes(n * width);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        codes[i] = static_cast<std::uint8_t>(i * 37 + 11 + i / 251);
    }
    const float specials[] = {-0.0f, 1.0e-40f, 3.4028235e38f, 0.1f};
    std::vector<float> norms(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        norms[i] = i < std::size(specials) ? specials[i] : 0.5f + 0.25f * static_cast<float>(i);
    }
    return IndexCore::from_parts(dim, bits, rotation, seed, n, std::move(codes), std::move(norms),
                                 std::move(mean));
}

inline std::vector<std::uint32_t> norm_bits(std::span<const float> norms) {
    std::vector<std::uint32_t> out;
    for (float norm : norms) out.push_back(std::bit_cast<std::uint32_t>(norm));
    return out;
}

inline void expect_same_core(const IndexCore& expected, const IndexCore& actual) {
    EXPECT_EQ(expected.dim(), actual.dim());
    EXPECT_EQ(expected.bits(), actual.bits());
    EXPECT_EQ(expected.rotation(), actual.rotation());
    EXPECT_EQ(expected.seed(), actual.seed());
    EXPECT_EQ(expected.len(), actual.len());
    EXPECT_EQ(expected.codes(), actual.codes());
    EXPECT_EQ(norm_bits(expected.norms()), norm_bits(actual.norms()));
    ASSERT_EQ(expected.mean().has_value(), actual.mean().has_value());
    if (expected.mean()) {
        EXPECT_EQ(norm_bits(*expected.mean()), norm_bits(*actual.mean()));
    }
}

// A named pipe whose writer streams `bytes` once a reader opens it: a file whose size the reader
// cannot know in advance.
class FifoFeed {
  public:
    FifoFeed(std::string path, Bytes bytes) : path_(std::move(path)) {
        std::signal(SIGPIPE, SIG_IGN);  // the reader may stop early and close its end
        if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        writer_ = std::thread([path = path_, bytes = std::move(bytes)] {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) return;
            std::size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
    }
    ~FifoFeed() {
        // Release a writer still waiting for a reader, so a failing test cannot hang.
        const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        writer_.join();
        ::unlink(path_.c_str());
    }
    FifoFeed(const FifoFeed&) = delete;
    FifoFeed& operator=(const FifoFeed&) = delete;

    const std::string& path() const { return path_; }

  private:
    std::string path_;
    std::thread writer_;
};

inline std::size_t open_descriptor_count() {
#if defined(__linux__)
    const char* descriptors = "/proc/self/fd";
#else
    const char* descriptors = "/dev/fd";
#endif
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(descriptors)) {
        ++count;
    }
    return count;
}

// How a file's bytes reach the reader: as a regular file, whose size can be checked up front,
// through a pipe, where only running out of data reveals a short file, or as bytes in memory
// given to the in-memory reader of the same format.
enum class Transport { RegularFile, Fifo, Memory };

inline std::string transport_name(const ::testing::TestParamInfo<Transport>& info) {
    switch (info.param) {
        case Transport::RegularFile:
            return "RegularFile";
        case Transport::Fifo:
            return "Fifo";
        case Transport::Memory:
            return "Memory";
    }
    return "";
}

// The in-memory reader of the format that a file reader reads.
inline auto memory_reader(IndexCore (*)(const std::string&)) {
    return &read_index_bytes;
}
inline auto memory_reader(IdMapIndex (*)(const std::string&)) {
    return &read_idmap_bytes;
}

// Runs read(path) on `bytes` delivered through `transport` and returns the IoError message.
template <typename Read>
std::string read_error_via(Transport transport, const ScratchDir& dir, const Bytes& bytes,
                           Read read) {
    const std::string path = dir.file("input");
    if (transport == Transport::Memory) {
        return io_error_of([&] { memory_reader(read)(bytes); });
    }
    if (transport == Transport::RegularFile) {
        write_all(path, bytes);
        const std::string message = io_error_of([&] { read(path); });
        ::unlink(path.c_str());
        return message;
    }
    FifoFeed feed(path, bytes);
    return io_error_of([&] { read(path); });
}

}  // namespace tessaly::test

// Buffered, exact-length file access over POSIX descriptors for the index files. Every failure
// throws IoError with the text users see; descriptors are closed by their owner on every path.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly {

class Xxh64;

inline constexpr std::size_t FILE_BUFFER_SIZE = 8192;

inline constexpr std::string_view UNEXPECTED_EOF_MESSAGE = "failed to fill whole buffer";
inline constexpr std::string_view WRITE_BUFFERED_ZERO_MESSAGE = "failed to write the buffered data";
inline constexpr std::string_view WRITE_WHOLE_ZERO_MESSAGE = "failed to write whole buffer";

// "{description} (os error {code})", e.g. "No such file or directory (os error 2)".
std::string os_error_message(int code);
[[noreturn]] void throw_os_error(int code);
[[noreturn]] void throw_unexpected_eof();

// Owns one open descriptor and closes it when dropped.
class FileHandle {
  public:
    // Creates the file or truncates it to length 0 (mode 0666 before the umask).
    static FileHandle create(const std::string& path);
    // Creates a file that must not exist yet (EEXIST otherwise), mode 0666 before the umask.
    static FileHandle create_exclusive(const std::string& path);
    // Opens an existing file for reading.
    static FileHandle open_for_reading(const std::string& path);

    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(FileHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    FileHandle& operator=(FileHandle&&) = delete;
    ~FileHandle() { close_quietly(); }

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }

    // Closes and reports a failure of close() itself, except EINTR: on Linux the descriptor is
    // released even then, and retrying could close a descriptor another thread has just opened.
    void close();
    void close_quietly() noexcept;

  private:
    int fd_ = -1;
};

// The system calls behind the buffers; replaceable so that tests can produce interrupted, short
// and zero-length transfers that a real file rarely shows.
using WriteSyscall = ssize_t (*)(int fd, const void* data, std::size_t len);
using ReadSyscall = ssize_t (*)(int fd, void* data, std::size_t len);

class BufferedWriter {
  public:
    explicit BufferedWriter(FileHandle file, WriteSyscall write_call = nullptr);
    // Appends to `memory` instead of a file: the same bytes a file would receive.
    explicit BufferedWriter(std::vector<std::uint8_t>& memory);
    BufferedWriter(const BufferedWriter&) = delete;
    BufferedWriter& operator=(const BufferedWriter&) = delete;

    // A piece that fits in the free space is copied; otherwise the buffer is emptied first, and a
    // piece at least as large as the whole buffer then goes straight to the file.
    void write_bytes(const void* data, std::size_t len);
    void write_u8(std::uint8_t value);
    void write_u32(std::uint32_t value);  // little-endian
    void write_u64(std::uint64_t value);  // little-endian
    void write_f32(float value);          // IEEE 754 bits, little-endian

    // Empties the buffer into the file and closes it. Without this call (on an error path) the
    // buffered bytes are dropped and the file is just closed.
    void finish();
    // finish(), with the file's data forced to its device before it is closed (fsync).
    void finish_synced();

    std::size_t buffered() const { return used_; }

    // Every byte written from now on also goes into `digest`; null stops that.
    void digest_into(Xxh64* digest) { digest_ = digest; }

  private:
    void flush_buffer();
    void write_all_direct(const std::uint8_t* data, std::size_t len);
    ssize_t write_once(const std::uint8_t* data, std::size_t len);

    FileHandle file_;
    WriteSyscall write_call_;
    std::vector<std::uint8_t>* memory_ = nullptr;
    Xxh64* digest_ = nullptr;
    std::size_t used_ = 0;
    std::array<std::uint8_t, FILE_BUFFER_SIZE> buffer_;
};

class BufferedReader {
  public:
    explicit BufferedReader(FileHandle file, ReadSyscall read_call = nullptr);
    // Reads `memory` as if it were a file of that content; it must outlive the reader.
    explicit BufferedReader(std::span<const std::uint8_t> memory);
    BufferedReader(const BufferedReader&) = delete;
    BufferedReader& operator=(const BufferedReader&) = delete;

    // Fills exactly len bytes or fails with "failed to fill whole buffer".
    void read_exact(void* out, std::size_t len);
    std::uint8_t read_u8();
    std::uint32_t read_u32();  // little-endian
    std::uint64_t read_u64();  // little-endian
    float read_f32();          // IEEE 754 bits, little-endian

    // Bytes between the logical read position and the end of a regular file (or of the memory
    // read); nullopt when the size cannot be known (a pipe, a device) or the position cannot be
    // queried.
    std::optional<std::uint64_t> remaining_bytes() const;

    void close() { file_.close_quietly(); }

    // Every byte read from now on also goes into `digest`; null stops that.
    void digest_into(Xxh64* digest) { digest_ = digest; }

  private:
    std::size_t read_once(std::uint8_t* out, std::size_t len);

    FileHandle file_;
    ReadSyscall read_call_;
    std::optional<std::span<const std::uint8_t>> memory_;
    Xxh64* digest_ = nullptr;
    std::size_t memory_pos_ = 0;  // bytes of memory_ handed out so far
    std::size_t pos_ = 0;
    std::size_t filled_ = 0;
    std::array<std::uint8_t, FILE_BUFFER_SIZE> buffer_;
};

}  // namespace tessaly

/*
 * Moves bytes between callers and a descriptor or a block of memory through a fixed buffer, hiding
 * short and interrupted transfers. Writes collect in the buffer and reach their target through
 * write_once, reads are served from the buffer and refilled through read_once, and both turn
 * system errors into IoError. Multi-byte values are split into and joined from bytes by shifts, so
 * the file layout does not depend on the host's byte order. A writer has to be ended with finish
 * or finish_synced, as destroying it drops what is still buffered.
 */
#include "io/buffered_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>

#include "io/io_error.h"
#include "support/checksum.h"

namespace tessaly {

namespace {

// strerror_r comes in two flavours: the GNU one returns the text, the POSIX one fills the buffer.
[[maybe_unused]] const char* strerror_text(const char* result, const char*) {
    return result;
}
[[maybe_unused]] const char* strerror_text(int, const char* buffer) {
    return buffer;
}

// A single read or write never asks for more than the system can report back.
constexpr std::size_t MAX_TRANSFER = SSIZE_MAX;

// Retries when a signal interrupts the open; any other failure is thrown, so the handle returned
// holds a valid descriptor.
FileHandle open_path(const std::string& path, int flags, mode_t mode) {
    // The system would silently stop at an embedded NUL and open a different file.
    if (path.find('\0') != std::string::npos) {
        throw IoError("file name contained an unexpected NUL byte");
    }
    int fd;
    do {
        fd = ::open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw_os_error(errno);
    return FileHandle(fd);
}

}  // namespace

std::string os_error_message(int code) {
    char buffer[256] = {};
    // The return type of strerror_r picks the overload at compile time. The GNU text may lie
    // outside the buffer, so the returned pointer is used rather than the buffer itself.
    const char* text = strerror_text(strerror_r(code, buffer, sizeof buffer), buffer);
    return std::string(text) + " (os error " + std::to_string(code) + ")";
}

void throw_os_error(int code) {
    throw IoError(os_error_message(code));
}

void throw_unexpected_eof() {
    throw IoError(std::string(UNEXPECTED_EOF_MESSAGE));
}

FileHandle FileHandle::create(const std::string& path) {
    // O_CLOEXEC keeps the descriptor from leaking into programs started by exec.
    return open_path(path, O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666);
}

FileHandle FileHandle::create_exclusive(const std::string& path) {
    return open_path(path, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
}

FileHandle FileHandle::open_for_reading(const std::string& path) {
    return open_path(path, O_RDONLY | O_CLOEXEC, 0);
}

void FileHandle::close() {
    if (fd_ < 0) return;
    const int fd = fd_;
    // Cleared before the call, so that if close fails and this throws, the destructor does not
    // close the same number again.
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) throw_os_error(errno);
}

void FileHandle::close_quietly() noexcept {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
}

// ---------------------------------------------------------------------------------------------
// Writer

BufferedWriter::BufferedWriter(FileHandle file, WriteSyscall write_call)
    : file_(std::move(file)), write_call_(write_call != nullptr ? write_call : &::write) {}

// There is no descriptor here: -1 makes closing a no-op, and write_once tests memory_ before it
// would use the null call.
BufferedWriter::BufferedWriter(std::vector<std::uint8_t>& memory)
    : file_(-1), write_call_(nullptr), memory_(&memory) {}

// Makes one transfer and returns how much was taken, which may be less than len; the callers loop
// over the rest. Only EINTR is retried here.
ssize_t BufferedWriter::write_once(const std::uint8_t* data, std::size_t len) {
    if (memory_ != nullptr) {
        const std::size_t taken = std::min(len, MAX_TRANSFER);
        memory_->insert(memory_->end(), data, data + taken);
        return static_cast<ssize_t>(taken);
    }
    for (;;) {
        const ssize_t written = write_call_(file_.fd(), data, std::min(len, MAX_TRANSFER));
        if (written >= 0) return written;
        if (errno != EINTR) throw_os_error(errno);
    }
}

void BufferedWriter::flush_buffer() {
    std::size_t done = 0;
    while (done < used_) {
        const ssize_t written = write_once(buffer_.data() + done, used_ - done);
        // A zero-length write makes no progress, so going on would loop forever.
        if (written == 0) throw IoError(std::string(WRITE_BUFFERED_ZERO_MESSAGE));
        done += static_cast<std::size_t>(written);
    }
    used_ = 0;
}

void BufferedWriter::write_all_direct(const std::uint8_t* data, std::size_t len) {
    while (len > 0) {
        const ssize_t written = write_once(data, len);
        if (written == 0) throw IoError(std::string(WRITE_WHOLE_ZERO_MESSAGE));
        data += written;
        len -= static_cast<std::size_t>(written);
    }
}

void BufferedWriter::write_bytes(const void* data, std::size_t len) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // The digest sees the bytes as they are handed in, before buffering, so it does not depend on
    // when they reach the file.
    if (digest_ != nullptr) digest_->update(bytes, len);
    // Flushing first keeps the byte order when a large piece bypasses the buffer. With 8000 bytes
    // buffered, 192 are free: a piece of 300 empties the buffer and is then copied to its start.
    if (len > buffer_.size() - used_) flush_buffer();
    if (len >= buffer_.size()) {
        write_all_direct(bytes, len);
    } else if (len > 0) {
        std::memcpy(buffer_.data() + used_, bytes, len);
        used_ += len;
    }
}

void BufferedWriter::write_u8(std::uint8_t value) {
    write_bytes(&value, 1);
}

void BufferedWriter::write_u32(std::uint32_t value) {
    std::uint8_t bytes[4];
    // Lowest byte first: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    write_bytes(bytes, sizeof bytes);
}

void BufferedWriter::write_u64(std::uint64_t value) {
    std::uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    write_bytes(bytes, sizeof bytes);
}

void BufferedWriter::write_f32(float value) {
    write_u32(std::bit_cast<std::uint32_t>(value));
}

// The flush comes first because it still needs the descriptor. Closing here rather than in the
// destructor lets a failure of close reach the caller.
void BufferedWriter::finish() {
    flush_buffer();
    if (memory_ == nullptr) file_.close();
}

void BufferedWriter::finish_synced() {
    flush_buffer();
    if (memory_ == nullptr) {
        int result;
        do {
            // fsync covers only what the system has already received, hence the flush before it,
            // and it needs the descriptor still open.
            result = ::fsync(file_.fd());
        } while (result != 0 && errno == EINTR);
        if (result != 0) throw_os_error(errno);
        file_.close();
    }
}

// ---------------------------------------------------------------------------------------------
// Reader

BufferedReader::BufferedReader(FileHandle file, ReadSyscall read_call)
    : file_(std::move(file)), read_call_(read_call != nullptr ? read_call : &::read) {}

// memory_ is engaged even for an empty span, so reading one gives end of file instead of a read
// from descriptor -1.
BufferedReader::BufferedReader(std::span<const std::uint8_t> memory)
    : file_(-1), read_call_(nullptr), memory_(memory) {}

// Returns 0 only at the end of the data or for a zero len; a smaller count than asked for is
// normal and left to read_exact.
std::size_t BufferedReader::read_once(std::uint8_t* out, std::size_t len) {
    if (memory_) {
        const std::size_t taken = std::min(len, memory_->size() - memory_pos_);
        if (taken > 0) std::memcpy(out, memory_->data() + memory_pos_, taken);
        memory_pos_ += taken;
        return taken;
    }
    for (;;) {
        const ssize_t got = read_call_(file_.fd(), out, std::min(len, MAX_TRANSFER));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) throw_os_error(errno);
    }
}

// Takes what is buffered first, then refills or reads directly until len is used up. With 100
// bytes buffered and 10000 wanted, 100 are copied and the remaining 9900 are requested straight
// into the destination; if that read returns 8192, the last 1708 come through the buffer.
void BufferedReader::read_exact(void* out, std::size_t len) {
    auto* const first = static_cast<std::uint8_t*>(out);
    const std::size_t total = len;
    std::uint8_t* dest = first;
    while (len > 0) {
        if (pos_ == filled_) {
            // Nothing buffered: a request as large as the buffer bypasses it.
            if (len >= buffer_.size()) {
                const std::size_t got = read_once(dest, len);
                if (got == 0) throw_unexpected_eof();
                dest += got;
                len -= got;
                continue;
            }
            filled_ = read_once(buffer_.data(), buffer_.size());
            pos_ = 0;
            if (filled_ == 0) throw_unexpected_eof();
        }
        const std::size_t take = std::min(len, filled_ - pos_);
        std::memcpy(dest, buffer_.data() + pos_, take);
        pos_ += take;
        dest += take;
        len -= take;
    }
    // Reached only when the whole request succeeded, so a failed read adds nothing to the digest.
    // len has counted down to 0 by now, hence the saved total.
    if (digest_ != nullptr) digest_->update(first, total);
}

std::uint8_t BufferedReader::read_u8() {
    std::uint8_t value;
    read_exact(&value, 1);
    return value;
}

std::uint32_t BufferedReader::read_u32() {
    std::uint8_t bytes[4];
    read_exact(bytes, sizeof bytes);
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= std::uint32_t{bytes[i]} << (8 * i);
    return value;
}

std::uint64_t BufferedReader::read_u64() {
    std::uint8_t bytes[8];
    read_exact(bytes, sizeof bytes);
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
    return value;
}

float BufferedReader::read_f32() {
    return std::bit_cast<float>(read_u32());
}

std::optional<std::uint64_t> BufferedReader::remaining_bytes() const {
    if (memory_) return (memory_->size() - memory_pos_) + (filled_ - pos_);
    struct stat info;
    if (::fstat(file_.fd(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    // Moving by 0 from the current place only queries the offset; it fails on descriptors that
    // cannot seek.
    const off_t offset = ::lseek(file_.fd(), 0, SEEK_CUR);
    if (offset < 0) return std::nullopt;
    // The descriptor is ahead of the caller by the bytes still waiting in the buffer.
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // For a file of 10000 bytes with 15 consumed after one full refill, the offset is 8192 and
    // 8177 bytes wait in the buffer, so the position is 15 and 9985 bytes remain.
    const std::uint64_t position = static_cast<std::uint64_t>(offset) - (filled_ - pos_);
    // A file cut short while open can end before the position; that counts as 0 left instead of
    // wrapping around.
    return size > position ? size - position : 0;
}

}  // namespace tessaly

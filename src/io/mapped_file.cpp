#include "io/mapped_file.h"

#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "io/io_error.h"

namespace tessaly {

namespace {

// The path from the root, as the working folder gives it (links are not resolved). POSIX calls
// rather than the C++ file-system library, whose operations a cross-built module would link
// together with the compiler runtime's own math functions, in place of the C runtime's.
std::string absolute_path(const std::string& path) {
    if (path.empty() || path.front() == '/') return path;
    char folder[PATH_MAX];
    if (::getcwd(folder, sizeof folder) == nullptr) return path;
    return std::string(folder) + "/" + path;
}

}  // namespace

std::shared_ptr<const MappedFile> MappedFile::open(const std::string& path) {
    return map(FileHandle::open_for_reading(path), path);
}

std::shared_ptr<const MappedFile> MappedFile::map(FileHandle file, const std::string& path) {
    struct stat info;
    if (::fstat(file.fd(), &info) != 0) throw_os_error(errno);
    if (!S_ISREG(info.st_mode)) throw IoError("a view needs a regular file: " + path);
    if (info.st_size <= 0) throw_unexpected_eof();
    const auto size = static_cast<std::size_t>(info.st_size);
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, file.fd(), 0);
    if (data == MAP_FAILED) throw_os_error(errno);
    // The mapping keeps the file's pages reachable; the descriptor is no longer needed.
    file.close_quietly();
    try {
        return std::shared_ptr<const MappedFile>(
            new MappedFile(static_cast<const std::uint8_t*>(data), size, absolute_path(path)));
    } catch (...) {
        ::munmap(data, size);
        throw;
    }
}

MappedFile::~MappedFile() {
    ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

}  // namespace tessaly

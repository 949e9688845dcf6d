#include "io/replacing_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "io/io_error.h"

namespace tessaly {

namespace {

// A name next to the target that no other writer uses at the same time.
std::string temporary_name(const std::string& path, unsigned attempt) {
    static std::atomic<std::uint64_t> counter{0};
    std::string name = path;
    for (const std::uint64_t part :
         {static_cast<std::uint64_t>(::getpid()), counter++, std::uint64_t{attempt}}) {
        name += ".";
        name += std::to_string(part);
    }
    return name + ".tmp";
}

FileHandle create_temporary(const std::string& path, std::string& name) {
    for (unsigned attempt = 0;; ++attempt) {
        name = temporary_name(path, attempt);
        try {
            return FileHandle::create_exclusive(name);
        } catch (const IoError&) {
            if (errno != EEXIST || attempt >= 16) throw;
        }
    }
}

// Makes the rename itself durable; a folder that cannot be synced (some file systems refuse)
// still holds a whole file under one name or the other.
void sync_folder_of(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    const char* folder = parent.empty() ? "." : parent.c_str();
    const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool names_a_special_file(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
}

// The file a symbolic link names, when it names an existing one; otherwise `path` itself.
std::string link_target(const std::string& path) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    // POSIX calls rather than the C++ file-system library, for the reason mapped_file.cpp gives.
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return path;
    if (::stat(resolved, &info) != 0 || !S_ISREG(info.st_mode)) return path;
    return resolved;
}

}  // namespace

void write_by_replacing(const std::string& path,
                        const std::function<void(BufferedWriter&)>& write) {
    if (path.find('\0') != std::string::npos) {
        throw IoError("file name contained an unexpected NUL byte");
    }
    const auto write_in_place = [&] {
        BufferedWriter out(FileHandle::create(path));
        write(out);
        out.finish();
    };
    if (names_a_special_file(path)) return write_in_place();
    // A link is replaced where it points, so that it stays a link to the new file.
    const std::string target = link_target(path);
    std::string temporary;
    std::optional<FileHandle> file;
    try {
        file.emplace(create_temporary(target, temporary));
    } catch (const IoError&) {
        // A folder that takes no new file (read-only, or a name with no folder behind it, such as
        // an open descriptor's): the file itself may still be writable, as it always was.
        if (errno != EACCES && errno != EROFS && errno != EPERM && errno != ENOENT) throw;
        return write_in_place();
    }
    try {
        BufferedWriter out(std::move(*file));
        write(out);
        out.finish_synced();
        if (::rename(temporary.c_str(), target.c_str()) != 0) throw_os_error(errno);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    sync_folder_of(target);
}

}  // namespace tessaly

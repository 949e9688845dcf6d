// A whole file mapped read-only into memory, unmapped when the last owner lets go. Mapping costs
// the same whatever the file's size: pages are read from the page cache when first touched, and
// processes that map one file share those pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "io/buffered_file.h"

namespace tessaly {

class MappedFile {
  public:
    // Maps the regular file at `path` (read-only, shared). A file of length 0 is refused, because
    // it cannot be mapped. Failures throw IoError.
    static std::shared_ptr<const MappedFile> open(const std::string& path);
    // The same for a file already open for reading at `path`; the descriptor is closed.
    static std::shared_ptr<const MappedFile> map(FileHandle file, const std::string& path);

    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
    // The path the file was opened at, made absolute then, so that another process (with another
    // working folder) can open it again.
    const std::string& path() const { return path_; }

  private:
    MappedFile(const std::uint8_t* data, std::size_t size, std::string path)
        : data_(data), size_(size), path_(std::move(path)) {}

    const std::uint8_t* data_;
    std::size_t size_;
    std::string path_;
};

}  // namespace tessaly

// Writers replace a file by renaming a synced new one over it; a link stays a link to the new
// file, and a name with no folder that takes new files (an open descriptor's) is written in place.
#include <gtest/gtest.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "index/index_core.h"
#include "io/index_file.h"
#include "io_test_files.h"
#include "test_support.h"

namespace tessaly {
namespace {

using test::gaussian;
using test::read_all;
using test::ScratchDir;
using test::write_all;

IndexCore small_index() {
    IndexCore index(16, 4, Rotation::Rotor3);
    const std::vector<float> data = gaussian(5 * 16, 3);
    index.add(data.data(), data.size());
    return index;
}

TEST(ReplacingFile, ALinkStaysALinkToTheNewFile) {
    ScratchDir dir;
    const std::string file = dir.file("index.tsix");
    const std::string link = dir.file("link.tsix");
    write_all(file, {1, 2, 3});
    std::filesystem::create_symlink(file, link);
    const IndexCore index = small_index();
    write_index_file(index, link);
    write_index_file(index, dir.file("plain.tsix"));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_all(file), read_all(dir.file("plain.tsix")));
    EXPECT_EQ(std::vector<std::filesystem::path>{}, [&] {
        std::vector<std::filesystem::path> left;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            if (entry.path().extension() == ".tmp") left.push_back(entry.path());
        return left;
    }());
}

// memfd_create and /proc/self/fd are Linux's.
#if defined(__linux__)
TEST(ReplacingFile, AnOpenDescriptorsNameIsWrittenInPlace) {
    const int fd = ::memfd_create("tessaly-test", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const IndexCore index = small_index();
    write_index_file(index, path);
    ScratchDir dir;
    write_index_file(index, dir.file("plain.tsix"));
    EXPECT_EQ(read_all(path), read_all(dir.file("plain.tsix")));
    EXPECT_EQ(read_index_file(path).len(), index.len());
    ::close(fd);
}
#endif

}  // namespace
}  // namespace tessaly

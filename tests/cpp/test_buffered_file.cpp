/*
 * Drives BufferedWriter and BufferedReader over real files in a scratch directory while
 * controlling how much each system call transfers. The fixture hands both classes scripted_write
 * and scripted_read, which ask the active Script what to do and then fail, transfer nothing, or
 * pass a capped request to the kernel. Tests set the steps before the I/O that consumes them, then
 * check the sizes requested, the bytes on disk or the error text. The last tests need no script
 * and look at pipes, error messages and file permissions.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "io/buffered_file.h"
#include "io/io_error.h"
#include "io_test_files.h"

namespace tessaly {
namespace {

using test::Bytes;
using test::io_error_of;
using test::ScratchDir;

// A scripted system call. Each call takes the next step: INTERRUPT fails with EINTR, NOTHING
// transfers zero bytes, any other value transfers at most that many bytes; once the script has
// run out every call goes through unchanged. The sizes asked for are recorded.
constexpr long INTERRUPT = -1;
constexpr long NOTHING = 0;

// One queue serves both reads and writes, so steps are consumed in call order whichever direction
// the call goes.
struct Script {
    std::vector<long> steps;
    std::vector<std::size_t> requested;
    std::size_t next = 0;
    // The errno used for a negative step. Setting it to something other than EINTR turns INTERRUPT
    // into a hard failure.
    int error = EINTR;

    long step(std::size_t len) {
        // Recorded before the step is applied, so the list holds what the caller asked for,
        // including calls that then fail or transfer less.
        requested.push_back(len);
        return next < steps.size() ? steps[next++] : static_cast<long>(len);
    }
};

// The scripted calls have the plain read/write signature with no context argument, so they reach
// the script through this pointer. It must be set before either is called.
Script* active_script = nullptr;

ssize_t scripted_write(int fd, const void* data, std::size_t len) {
    const long step = active_script->step(len);
    if (step < 0) {
        errno = active_script->error;
        return -1;
    }
    if (step == NOTHING) return 0;
    // Negative and zero steps have already returned, so the cast to an unsigned size cannot wrap.
    // A step of 4000 against a request of 46 writes at most 46.
    return ::write(fd, data, std::min(len, static_cast<std::size_t>(step)));
}

ssize_t scripted_read(int fd, void* data, std::size_t len) {
    const long step = active_script->step(len);
    if (step < 0) {
        errno = active_script->error;
        return -1;
    }
    if (step == NOTHING) return 0;
    return ::read(fd, data, std::min(len, static_cast<std::size_t>(step)));
}

class BufferedFile : public ::testing::Test {
  protected:
    void SetUp() override { active_script = &script_; }
    void TearDown() override { active_script = nullptr; }

    void restart_script(std::vector<long> steps, int error = EINTR) {
        // Assigning in place keeps active_script valid, and also clears the recorded sizes and the
        // position, so the new steps start from the first.
        script_ = Script{};
        script_.steps = std::move(steps);
        script_.error = error;
    }

    BufferedWriter writer() { return BufferedWriter(FileHandle::create(path_), scripted_write); }
    BufferedReader reader() {
        return BufferedReader(FileHandle::open_for_reading(path_), scripted_read);
    }

    static Bytes pattern(std::size_t len, std::uint8_t salt = 0) {
        Bytes bytes(len);
        // The byte value repeats only every 256 positions, because 7 is odd, so most shifted, lost
        // or repeated pieces show up in a comparison. The salt tells equally long pieces apart.
        for (std::size_t i = 0; i < len; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + salt);
        return bytes;
    }

    ScratchDir dir_;
    // Initialised from dir_, so it must stay declared after it.
    std::string path_ = dir_.file("data");
    Script script_;
};

using Sizes = std::vector<std::size_t>;

TEST_F(BufferedFile, SmallPiecesAreGatheredIntoOneWrite) {
    const Bytes a = pattern(100, 1), b = pattern(100, 2), c = pattern(100, 3);
    BufferedWriter out = writer();
    out.write_bytes(a.data(), a.size());
    out.write_bytes(b.data(), b.size());
    out.write_bytes(c.data(), c.size());
    EXPECT_EQ(script_.requested, Sizes{});
    out.finish();
    // Braces make this a list holding the single value 300, not 300 zero elements.
    EXPECT_EQ(script_.requested, Sizes{300});

    Bytes expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    expected.insert(expected.end(), c.begin(), c.end());
    EXPECT_EQ(test::read_all(path_), expected);
}

TEST_F(BufferedFile, PieceFillingTheFreeSpaceExactlyIsCopied) {
    const Bytes bytes = pattern(FILE_BUFFER_SIZE);
    BufferedWriter out = writer();
    // 8000 + 192 is exactly the buffer size of 8192. A full buffer is not written out until
    // something else needs the space or finish() is called.
    out.write_bytes(bytes.data(), 8000);
    out.write_bytes(bytes.data() + 8000, 192);
    EXPECT_EQ(script_.requested, Sizes{});
    EXPECT_EQ(out.buffered(), FILE_BUFFER_SIZE);
    out.finish();
    EXPECT_EQ(script_.requested, Sizes{FILE_BUFFER_SIZE});
    EXPECT_EQ(test::read_all(path_), bytes);
}

TEST_F(BufferedFile, PieceThatDoesNotFitEmptiesTheBufferFirst) {
    const Bytes bytes = pattern(8500);
    BufferedWriter out = writer();
    out.write_bytes(bytes.data(), 8000);
    out.write_bytes(bytes.data() + 8000, 500);
    // 8000 + 500 exceeds 8192, so the first piece goes out alone. The second is smaller than the
    // buffer and waits there instead of being split.
    EXPECT_EQ(script_.requested, Sizes{8000});
    EXPECT_EQ(out.buffered(), 500u);
    out.finish();
    EXPECT_EQ(script_.requested, (Sizes{8000, 500}));
    EXPECT_EQ(test::read_all(path_), bytes);
}

TEST_F(BufferedFile, PieceAsLargeAsTheBufferGoesStraightToTheFile) {
    const Bytes bytes = pattern(10 + FILE_BUFFER_SIZE + 9000);
    BufferedWriter out = writer();
    out.write_bytes(bytes.data(), FILE_BUFFER_SIZE);  // empty buffer: no copy at all
    EXPECT_EQ(script_.requested, Sizes{FILE_BUFFER_SIZE});
    out.write_bytes(bytes.data() + FILE_BUFFER_SIZE, 10);
    out.write_bytes(bytes.data() + FILE_BUFFER_SIZE + 10, 9000);
    // The 10 buffered bytes must reach the file before the 9000 that bypass the buffer, or the
    // order would be wrong.
    EXPECT_EQ(script_.requested, (Sizes{FILE_BUFFER_SIZE, 10, 9000}));
    EXPECT_EQ(out.buffered(), 0u);
    out.finish();
    // With nothing buffered, finish() makes no further write call.
    EXPECT_EQ(script_.requested.size(), 3u);
    EXPECT_EQ(test::read_all(path_), bytes);
}

TEST_F(BufferedFile, InterruptedAndShortWritesAreContinued) {
    // The 50 buffered bytes go out as 3, 1 and then 46, since the cap of 4000 exceeds what is
    // left. The large piece then meets an interrupt and a 7-byte write, and its other 19993 bytes
    // go through unscripted.
    script_.steps = {INTERRUPT, 3, INTERRUPT, 1, 4000, INTERRUPT, 7};
    const Bytes big = pattern(20000, 9), small = pattern(50, 4);
    BufferedWriter out = writer();
    out.write_bytes(small.data(), small.size());
    out.write_bytes(big.data(), big.size());
    out.write_bytes(small.data(), small.size());
    out.finish();

    Bytes expected = small;
    expected.insert(expected.end(), big.begin(), big.end());
    expected.insert(expected.end(), small.begin(), small.end());
    EXPECT_EQ(test::read_all(path_), expected);
}

TEST_F(BufferedFile, WriteWithoutProgressFailsByWhereItHappened) {
    {
        restart_script({NOTHING});
        BufferedWriter out = writer();
        out.write_u64(1);
        EXPECT_EQ(io_error_of([&] { out.finish(); }), "failed to write the buffered data");
    }
    {
        // The 8193-byte piece goes directly to the file: 100 bytes are accepted, then the call for
        // the remaining 8093 makes no progress.
        restart_script({100, NOTHING});
        const Bytes big = pattern(FILE_BUFFER_SIZE + 1);
        BufferedWriter out = writer();
        EXPECT_EQ(io_error_of([&] { out.write_bytes(big.data(), big.size()); }),
                  "failed to write whole buffer");
    }
    {
        // Emptying the buffer to make room for a direct piece counts as emptying the buffer.
        restart_script({NOTHING});
        const Bytes big = pattern(FILE_BUFFER_SIZE);
        BufferedWriter out = writer();
        out.write_u8(1);
        EXPECT_EQ(io_error_of([&] { out.write_bytes(big.data(), big.size()); }),
                  "failed to write the buffered data");
    }
}

TEST_F(BufferedFile, OtherSystemErrorsAreReportedWithTheirCode) {
    // Only one step is scripted, so a retry would succeed. Getting an error therefore shows that
    // EIO, unlike EINTR, is not retried.
    restart_script({INTERRUPT}, EIO);
    BufferedWriter out = writer();
    out.write_u8(1);
    EXPECT_EQ(io_error_of([&] { out.finish(); }), "Input/output error (os error 5)");

    test::write_all(path_, pattern(10));
    restart_script({INTERRUPT}, EIO);
    BufferedReader in = reader();
    EXPECT_EQ(io_error_of([&] { in.read_u8(); }), "Input/output error (os error 5)");
}

TEST_F(BufferedFile, NumbersAreLittleEndian) {
    BufferedWriter out = writer();
    out.write_u32(0x01020304);
    out.write_u64(0x1122334455667788ULL);
    out.write_f32(-2.0f);
    out.write_u8(0xAB);
    out.finish();
    // -2.0f has the bit pattern 0xC0000000, so its last stored byte is 0xC0.
    const Bytes expected = {0x04, 0x03, 0x02, 0x01, 0x88, 0x77, 0x66, 0x55, 0x44,
                            0x33, 0x22, 0x11, 0x00, 0x00, 0x00, 0xC0, 0xAB};
    EXPECT_EQ(test::read_all(path_), expected);

    BufferedReader in = reader();
    EXPECT_EQ(in.read_u32(), 0x01020304u);
    EXPECT_EQ(in.read_u64(), 0x1122334455667788ULL);
    EXPECT_EQ(in.read_f32(), -2.0f);
    EXPECT_EQ(in.read_u8(), 0xABu);
}

TEST_F(BufferedFile, InterruptedAndShortReadsStillFillExactly) {
    const Bytes bytes = pattern(30000, 5);
    test::write_all(path_, bytes);
    script_.steps = {INTERRUPT, 1, 5, INTERRUPT, 100, 3, INTERRUPT, 9000};
    BufferedReader in = reader();
    Bytes got(bytes.size());
    in.read_exact(got.data(), 3);
    in.read_exact(got.data() + 3, 12000);  // crosses the buffer and the bypass
    in.read_exact(got.data() + 12003, 7);
    // The four reads cover offsets 0, 3, 12003 and 12010 up to the end without gaps, so one
    // comparison catches any byte skipped or delivered twice.
    in.read_exact(got.data() + 12010, bytes.size() - 12010);
    EXPECT_EQ(got, bytes);
}

TEST_F(BufferedFile, ReadingPastTheEndFailsAsShortFile) {
    test::write_all(path_, pattern(10));
    BufferedReader in = reader();
    std::uint8_t out[11];
    EXPECT_EQ(io_error_of([&] { in.read_exact(out, 11); }), "failed to fill whole buffer");

    test::write_all(path_, pattern(FILE_BUFFER_SIZE + 5));
    BufferedReader large = reader();
    // Asks for 16384 bytes from a file of 8197, so the end is met after a good part has already
    // been delivered.
    Bytes big(FILE_BUFFER_SIZE * 2);
    EXPECT_EQ(io_error_of([&] { large.read_exact(big.data(), big.size()); }),
              "failed to fill whole buffer");
}

TEST_F(BufferedFile, RemainingBytesCountsWhatIsStillBuffered) {
    test::write_all(path_, pattern(20000));
    BufferedReader in = reader();
    EXPECT_EQ(in.remaining_bytes(), 20000u);
    Bytes sink(20000);
    in.read_exact(sink.data(), 10);  // the buffer now holds 8182 unread bytes
    // The file offset is already at 8192, leaving 11808 bytes in the file. Adding the 8182 still
    // buffered gives 19990.
    EXPECT_EQ(in.remaining_bytes(), 19990u);
    in.read_exact(sink.data(), 10000);
    EXPECT_EQ(in.remaining_bytes(), 9990u);
    in.read_exact(sink.data(), 9990);
    EXPECT_EQ(in.remaining_bytes(), 0u);
}

TEST_F(BufferedFile, RemainingBytesIsUnknownForAPipe) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    FileHandle write_end(fds[1]);
    BufferedReader in{FileHandle(fds[0])};
    // A pipe has no size to measure, and an empty optional keeps "unknown" distinct from zero
    // bytes left.
    EXPECT_EQ(in.remaining_bytes(), std::nullopt);
}

TEST(BufferedFileErrors, OsErrorMessageHasDescriptionAndCode) {
    EXPECT_EQ(os_error_message(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_message(ENOSPC), "No space left on device (os error 28)");
}

TEST(BufferedFileErrors, CreateUsesTheUsualPermissions) {
    ScratchDir dir;
    const std::string path = dir.file("made");
    // The mask belongs to the whole process, so it is fixed for a predictable result and put back
    // right after the file is created.
    const mode_t old_mask = ::umask(022);
    FileHandle::create(path);
    ::umask(old_mask);
    struct stat info;
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Masking with 0777 drops the file type bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace tessaly

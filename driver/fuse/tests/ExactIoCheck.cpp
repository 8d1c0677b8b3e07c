/*
 * Drives one file through a caller-supplied open function and keeps model in step with every
 * write. The first descriptor covers the initial fill, a series of byte-granular writes each
 * followed by a read that straddles it, a size check, and a shared mapping whose stores are
 * synced. A second descriptor opened with O_DIRECT then writes one page and reads back page zero,
 * which also holds the mapped bytes. Callers are left with model as the file's expected final
 * contents.
 */
#include "driver/fuse/tests/ExactIoCheck.h"

#include "driver/fuse/tests/ExactIo.h"
#include "driver/fuse/tests/FuseTestSupport.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

namespace qbx::fuse::test {

namespace {

constexpr std::size_t Page = 4096;

struct Step {
    std::size_t offset;
    std::size_t length;
};
// Byte-granular, across pages, at the end and past it.
constexpr Step Steps[] = {{0, 1},        {1, 7},     {4093, 6},           {8191, 2},
                          {12287, 4098}, {5, 12000}, {3 * Page + 123, 1}, {20000, 3}};

}  // namespace

void CheckExactIo(const std::function<platform::UniqueFd(int flags)>& open, std::string& model) {
    // The model starts at 12388 bytes, three pages plus 100.
    model = Pattern(3 * Page + 100, 2);
    {
        const platform::UniqueFd fd = open(O_RDWR | O_CREAT);
        ASSERT_TRUE(fd);
        ASSERT_TRUE(PwriteString(fd.Get(), model, 0));
        unsigned seed = 10;
        for (const Step& step : Steps) {
            const std::string bytes = Pattern(step.length, ++seed);
            ASSERT_TRUE(PwriteString(fd.Get(), bytes, static_cast<off_t>(step.offset))) << step.offset;
            Put(model, step.offset, bytes);
            // Each check reads from one byte before the write to two bytes after it. For {0,1}
            // there is no byte before, so it reads 4 bytes from offset 0. For {20000,3} it asks
            // for 6 bytes at 19999 but gets 4, and substr clamps the model to the same 4 bytes.
            const std::size_t from = step.offset != 0 ? step.offset - 1 : 0;
            EXPECT_TRUE(PreadString(fd.Get(), step.length + 3, static_cast<off_t>(from)) ==
                        model.substr(from, step.length + 3))
                << "read at " << from;
        }
        struct stat attributes {};
        ASSERT_EQ(::fstat(fd.Get(), &attributes), 0);
        // By now {20000,3} has grown the file to 20003 bytes, and the gap before it reads as zeros
        // in both the file and the model.
        EXPECT_TRUE(static_cast<std::size_t>(attributes.st_size) == model.size());

        // A shared mapping's stores reach the file.
        void* mapped = ::mmap(nullptr, 2 * Page, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
        ASSERT_NE(mapped, MAP_FAILED);
        // The 10 bytes at 4090 cross the page boundary at 4096, so both mapped pages are dirtied.
        std::memcpy(static_cast<char*>(mapped) + 4090, "mapped!!!!", 10);
        EXPECT_TRUE(std::string(static_cast<const char*>(mapped) + 1, 7) == model.substr(1, 7));
        // The model is updated only after the stores are synced; the O_DIRECT read of page zero
        // below then checks that those stores reached the file.
        ASSERT_EQ(::msync(mapped, 2 * Page, MS_SYNC), 0);
        ::munmap(mapped, 2 * Page);
        Put(model, 4090, "mapped!!!!");
    }
    {
        // O_DIRECT with aligned memory, offset and length.
        const platform::UniqueFd fd = open(O_RDWR | O_DIRECT);
        ASSERT_TRUE(fd);
        void* memory = nullptr;
        ASSERT_EQ(::posix_memalign(&memory, Page, Page), 0);
        const std::unique_ptr<void, decltype(&std::free)> aligned(memory, &std::free);
        const std::string bytes = Pattern(Page, 30);
        std::memcpy(memory, bytes.data(), Page);
        ASSERT_EQ(::pwrite(fd.Get(), memory, Page, static_cast<off_t>(Page)), static_cast<ssize_t>(Page));
        Put(model, Page, bytes);
        std::memset(memory, 0, Page);
        // Page zero covers the first six mapped bytes at 4090 to 4095, while the page written just
        // above is left unchecked here.
        ASSERT_EQ(::pread(fd.Get(), memory, Page, 0), static_cast<ssize_t>(Page));
        EXPECT_TRUE(std::string(static_cast<const char*>(memory), Page) == model.substr(0, Page));
    }
}

}  // namespace qbx::fuse::test

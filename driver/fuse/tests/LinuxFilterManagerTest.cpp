// The filter platform on the engine, seen by a small filter of the test's own: what reaches
// the callbacks for opens, reads, writes and last closes through a real mount, and what the
// host does with the records, buffers and cancellations the filter hands back.

#include "driver/fuse/LinuxFilterManager.h"
#include "driver/fuse/tests/ForwardHooks.h"
#include "driver/fuse/tests/MountedFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qbx::fuse::test {
namespace {

// An empty stream context. Its presence on a file is what makes that file recorded, and freeing it
// triggers the stream-context cleanup that counts recordsCleaned.
struct Record final : flt::Context {};

// Keeps only the low byte of each UTF-16 unit, which is enough for the ASCII paths these tests
// use.
std::string Utf8(const std::u16string& text) {
    std::string narrow;
    for (char16_t c : text) narrow.push_back(static_cast<char>(c));
    return narrow;
}

// Records files whose names end in ".rec" (their writes are stored with every byte inverted and
// inverted back when read), refuses those ending in ".deny" after they are open, and notes what
// it saw.
class TestFilter {
public:
    // The constructor registers the contexts, the volume setup and the operation callbacks, then
    // starts filtering. EXPECT lets a failure be reported without aborting construction.
    explicit TestFilter(LinuxFilterManager& manager) : manager_(manager) {
        flt::Registration registration;
        // Stream records count their cleanups in recordsCleaned. The volume context type is
        // registered with no cleanup.
        registration.Contexts = {{flt::ContextType::Stream, flt::PoolTag("Tsrc"),
                                  [this](flt::Context&, flt::ContextType) { ++recordsCleaned; }},
                                 {flt::ContextType::Volume, flt::PoolTag("Tvol"), {}}};
        // Runs when a volume is attached, through AddVolume in the fixture. It keeps the sector
        // size and the volume's name in narrow form.
        registration.InstanceSetup = [this](const flt::FltObjects& objects, std::uint32_t, flt::DeviceType,
                                            flt::FileSystemType) {
            flt::VolumeProperties properties;
            manager_.GetVolumeProperties(*objects.Volume, properties);
            sectorSize = properties.SectorSize;
            flt::PoolBuffer name;
            std::uint16_t length = 0;
            if (flt::NT_SUCCESS(manager_.GetDosName(*objects.Volume, name, length)))
                manager_.UnicodeToAnsi({reinterpret_cast<const char16_t*>(name.get()), length / 2u}, volumeName);
            return flt::STATUS_SUCCESS;
        };
        // Each entry is a major function, a pre-operation callback and a post-operation callback,
        // and an empty slot means none. Create has only a post, Read counts and inverts, Write
        // swaps buffers and frees them, and Cleanup has only a pre.
        registration.Operations = {
            {flt::IrpMajor::Create,
             {},
             [this](flt::CallbackData& data, const flt::FltObjects& objects, void*, std::uint32_t) {
                 return PostCreate(data, objects);
             }},
            {flt::IrpMajor::Read,
             [this](flt::CallbackData& data, const flt::FltObjects&, void*&) {
                 ++reads;
                 // A read without IRP_NOCACHE would mean it came through a cache. The test expects
                 // none for recorded files.
                 if ((data.Iopb.IrpFlags & flt::IRP_NOCACHE) == 0) ++cachedRequests;
                 return flt::PreopStatus::SuccessWithCallback;
             },
             [](flt::CallbackData& data, const flt::FltObjects&, void*, std::uint32_t) {
                 auto* bytes = static_cast<std::uint8_t*>(data.Iopb.ReadWrite.Buffer);
                 // Only IoStatus.Information bytes are inverted, which is the count actually read
                 // rather than the length asked for. A short read at the end of the file is
                 // therefore handled exactly.
                 for (std::uint64_t i = 0; i < data.IoStatus.Information; ++i) bytes[i] ^= 0xFF;
                 return flt::PostopStatus::FinishedProcessing;
             }},
            {flt::IrpMajor::Write,
             [this](flt::CallbackData& data, const flt::FltObjects&, void*& completion) {
                 return PreWrite(data, completion);
             },
             [this](flt::CallbackData&, const flt::FltObjects&, void* completion, std::uint32_t) {
                 // The completion context is the swap buffer that PreWrite allocated. It is freed
                 // with the same tag once the write is done.
                 manager_.NonPagedPool().FreeAligned(completion, flt::PoolTag("Tswp"));
                 return flt::PostopStatus::FinishedProcessing;
             }},
            {flt::IrpMajor::Cleanup,
             [this](flt::CallbackData&, const flt::FltObjects&, void*&) {
                 ++cleanups;
                 return flt::PreopStatus::SuccessNoCallback;
             },
             {}},
        };
        EXPECT_EQ(manager_.RegisterFilter(registration, filter_), flt::STATUS_SUCCESS);
        EXPECT_EQ(manager_.StartFiltering(*filter_), flt::STATUS_SUCCESS);
    }

    // If the normalized name cannot be had, the open goes through untouched. Otherwise the path is
    // stored relative to the volume, together with the disposition reported in
    // IoStatus.Information.
    flt::PostopStatus PostCreate(flt::CallbackData& data, const flt::FltObjects& objects) {
        flt::FileNameInformationPtr name;
        if (!flt::NT_SUCCESS(manager_.GetFileNameInformation(data, flt::NameOptions::Normalized, name)))
            return flt::PostopStatus::FinishedProcessing;
        const std::string path = Utf8(name->Name);
        {
            std::lock_guard guard(lock_);
            // Cutting the volume's length off the front turns, for example, volume "/m" and name
            // "/m/f" into "/f".
            opens.emplace_back(path.substr(Utf8(name->Volume).size()), data.IoStatus.Information);
        }
        if (path.ends_with(".deny")) {
            // The open is cancelled and its status replaced. The test expects open() to fail with
            // EACCES while the file underneath keeps its bytes.
            manager_.CancelFileOpen(*objects.Instance, *objects.FileObject);
            data.IoStatus = {flt::STATUS_ACCESS_DENIED, 0};
        } else if (path.ends_with(".rec")) {
            flt::ContextRef<Record> record;
            // A record is allocated and set only when the file has none yet. A second open of a
            // file already open finds the first open's record, so two opens free it just once.
            if (!flt::NT_SUCCESS(flt::GetStreamContext(manager_, *objects.Instance, *objects.FileObject, record)) &&
                flt::NT_SUCCESS(flt::AllocateContext(manager_, *filter_, flt::ContextType::Stream, record)))
                manager_.SetStreamContext(*objects.Instance, *objects.FileObject, false, *record, nullptr);
            // The filter's own read of the first bytes does not come back through its callbacks.
            const int before = reads.load();
            std::uint8_t first[4] = {};
            std::uint32_t got = 0;
            manager_.ReadFile(*objects.Instance, *objects.FileObject, 0, sizeof first, first,
                              flt::FLTFL_IO_OPERATION_NON_CACHED, got);
            if (reads.load() != before) ++ownReadsSeen;
        }
        return flt::PostopStatus::FinishedProcessing;
    }

    // The caller's bytes are inverted into a separate pool buffer of the same length, leaving the
    // caller's buffer untouched. The swap is marked dirty so the host writes the new buffer. The
    // buffer is handed on as the completion context so that the post-operation callback can free
    // it.
    flt::PreopStatus PreWrite(flt::CallbackData& data, void*& completion) {
        const std::uint32_t length = data.Iopb.ReadWrite.Length;
        auto* swap = static_cast<std::uint8_t*>(manager_.NonPagedPool().AllocateAligned(length, flt::PoolTag("Tswp")));
        const auto* caller = static_cast<const std::uint8_t*>(data.Iopb.ReadWrite.Buffer);
        for (std::uint32_t i = 0; i < length; ++i) swap[i] = static_cast<std::uint8_t>(caller[i] ^ 0xFF);
        flt::MdlPtr mdl = manager_.AllocateMdl(swap, length);
        manager_.BuildMdlForNonPagedPool(*mdl);
        manager_.SwapWriteBuffer(data, swap, std::move(mdl));
        manager_.SetCallbackDataDirty(data);
        completion = swap;
        return flt::PreopStatus::SuccessWithCallback;
    }

    // Dropping the filter handle takes the filter away. After that, opens on the mount fail with
    // EACCES.
    void Unregister() { filter_.reset(); }

    // These counters are bumped inside the callbacks and read by the test, hence atomic.
    std::atomic<int> reads{0};
    std::atomic<int> cachedRequests{0};
    std::atomic<int> cleanups{0};
    std::atomic<int> recordsCleaned{0};
    std::atomic<int> ownReadsSeen{0};
    std::uint32_t sectorSize = 0;
    std::string volumeName;
    // Pairs of path relative to the volume and disposition. Appends happen under lock_.
    std::vector<std::pair<std::string, std::uint64_t>> opens;

private:
    LinuxFilterManager& manager_;
    flt::FilterPtr filter_;
    std::mutex lock_;
};

class LinuxFilterManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The filter is registered before the mount exists, and the volume is added once the mount
        // is ready. Adding the volume is what runs InstanceSetup.
        QBX_REQUIRE_FUSE();
        filter_ = std::make_unique<TestFilter>(manager_);
        mount_ = std::make_unique<MountedFolder>(forward_);
        ASSERT_TRUE(mount_->Ready());
        forward_.Target = &manager_.AddVolume(mount_->Path());
    }
    // The mount goes first, so no callback can reach the TestFilter after it is destroyed.
    void TearDown() override {
        mount_.reset();
        filter_.reset();
    }
    // Each call makes a fresh open, so every read is a separate open. A failed open or read
    // returns an empty string, and a short read returns the bytes actually read.
    std::string Read(const std::string& name, off_t offset, std::size_t length) {
        const platform::UniqueFd fd(::open(mount_->Mounted(name).c_str(), O_RDONLY | O_CLOEXEC));
        std::string bytes(length, '\0');
        const ssize_t got = fd ? ::pread(fd.Get(), bytes.data(), length, offset) : -1;
        bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
        return bytes;
    }

    LinuxFilterManager manager_{"/nonexistent"};
    ForwardHooks forward_;
    std::unique_ptr<TestFilter> filter_;
    std::unique_ptr<MountedFolder> mount_;
};

// The DOS name of the volume is the mount folder itself. The sector size must be a whole multiple
// of 512.
TEST_F(LinuxFilterManagerTest, TheVolumeIsTheFolderWithItsDevicesSectorSize) {
    EXPECT_EQ(filter_->volumeName, mount_->Path());
    EXPECT_GE(filter_->sectorSize, 512u);
    EXPECT_EQ(filter_->sectorSize % 512, 0u);
}

struct OpenCase {
    const char* name;
    bool exists;
    int flags;
    std::uint64_t disposition;
};

void PrintTo(const OpenCase& open, std::ostream* out) { *out << open.name; }

// O_CREAT on an existing file reports FILE_OPENED. O_TRUNC on an existing file reports
// FILE_OVERWRITTEN, with or without O_CREAT.
const OpenCase OpenCases[] = {
    {"open_existing", true, O_RDONLY, flt::FILE_OPENED},
    {"create_new", false, O_WRONLY | O_CREAT, flt::FILE_CREATED},
    {"create_existing", true, O_WRONLY | O_CREAT, flt::FILE_OPENED},
    {"truncate_existing", true, O_WRONLY | O_TRUNC, flt::FILE_OVERWRITTEN},
    {"create_truncating_existing", true, O_RDWR | O_CREAT | O_TRUNC, flt::FILE_OVERWRITTEN},
};

class Dispositions : public LinuxFilterManagerTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(Dispositions, ReachThePostCreateWithTheNameUnderTheFolder) {
    if (GetParam().exists) WriteFile(mount_->Underlying("f"), "x");
    const platform::UniqueFd fd(::open(mount_->Mounted("f").c_str(), GetParam().flags | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_FALSE(filter_->opens.empty());
    // The last open recorded is the one just made, named relative to the folder.
    EXPECT_EQ(filter_->opens.back(), std::make_pair(std::string("/f"), GetParam().disposition));
}

INSTANTIATE_TEST_SUITE_P(Opens, Dispositions, ::testing::ValuesIn(OpenCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(LinuxFilterManagerTest, ARecordedFileSendsEveryReadAndWriteToTheFilter) {
    WriteFile(mount_->Mounted("a.rec"), "plain text");
    std::string inverted = "plain text";
    for (char& c : inverted) c = static_cast<char>(c ^ 0xFF);
    // The disk holds the inverted bytes, showing that the swap buffer, not the caller's, was
    // written.
    EXPECT_EQ(ReadFile(mount_->Underlying("a.rec")), inverted) << "the swapped buffer reached the disk";
    const int before = filter_->reads.load();
    EXPECT_EQ(Read("a.rec", 0, 10), "plain text");
    EXPECT_EQ(Read("a.rec", 0, 10), "plain text");
    // Two reads through two fresh opens must both reach the filter.
    EXPECT_EQ(filter_->reads.load() - before, 2) << "no read is served from the page cache";
    EXPECT_EQ(filter_->cachedRequests.load(), 0);
    EXPECT_EQ(filter_->ownReadsSeen.load(), 0);
    // A file without a record passes by the read and write callbacks.
    WriteFile(mount_->Mounted("b.txt"), "other");
    EXPECT_EQ(ReadFile(mount_->Underlying("b.txt")), "other");
    EXPECT_EQ(filter_->reads.load() - before, 2);
}

TEST_F(LinuxFilterManagerTest, TheLastCloseIsTheCleanupAndDropsTheRecord) {
    const int cleanups = filter_->cleanups.load();
    {
        // Two opens plus a dup of the first should give two cleanups, one per open, while the
        // shared record is freed once.
        const platform::UniqueFd first(::open(mount_->Mounted("c.rec").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        const platform::UniqueFd second(::open(mount_->Mounted("c.rec").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(first && second);
        const platform::UniqueFd shared(::dup(first.Get()));
    }
    // Releases reach the engine after close() returns.
    for (int i = 0; i < 200 && filter_->recordsCleaned.load() == 0; ++i) ::usleep(5000);
    EXPECT_EQ(filter_->cleanups.load() - cleanups, 2) << "one per open, not per descriptor";
    EXPECT_EQ(filter_->recordsCleaned.load(), 1) << "the second open found the first one's record";
    // No record reference may be left over once the record has been freed.
    EXPECT_EQ(manager_.ContextReferences(), 0);
}

// The kernel never sends the release of a file still open when the folder is cut off; its
// cleanup still comes, before the engine's nodes go, and the filter then leaves cleanly.
TEST_F(LinuxFilterManagerTest, AnOpenCutOffWhenTheFolderIsDetachedIsStillCleanedUp) {
    const int cleanups = filter_->cleanups.load();
    const platform::UniqueFd held(::open(mount_->Mounted("d.rec").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(held);
    // With the file held open, the detach with no wait is expected to report false. The open's
    // cleanup and the freeing of its record must still follow.
    EXPECT_FALSE(mount_->Detach(std::chrono::milliseconds(0)));
    EXPECT_EQ(filter_->cleanups.load() - cleanups, 1);
    EXPECT_EQ(filter_->recordsCleaned.load(), 1);
    EXPECT_EQ(manager_.ContextReferences(), 0);
    // The filter is dropped here, while held is still open. That checks the filter can leave after
    // the forced cleanup.
    filter_.reset();
}

TEST_F(LinuxFilterManagerTest, ACancelledOpenFailsWithAccessDenied) {
    WriteFile(mount_->Underlying("x.deny"), "kept");
    errno = 0;
    EXPECT_FALSE(platform::UniqueFd(::open(mount_->Mounted("x.deny").c_str(), O_RDONLY | O_CLOEXEC)));
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(ReadFile(mount_->Underlying("x.deny")), "kept");
}

TEST_F(LinuxFilterManagerTest, OnceTheFilterIsGoneOpensFailRatherThanPassUnfiltered) {
    WriteFile(mount_->Underlying("d.txt"), "stored");
    // The filter is removed while the mount stays up. A name with no ".rec" or ".deny" ending must
    // then be refused too.
    filter_->Unregister();
    errno = 0;
    EXPECT_FALSE(platform::UniqueFd(::open(mount_->Mounted("d.txt").c_str(), O_RDONLY | O_CLOEXEC)));
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(manager_.ContextReferences(), 0);
}

// Punching a hole and zeroing a range are both refused for a recorded file, the first with
// EOPNOTSUPP. Plain space reservation with mode 0 still succeeds.
TEST_F(LinuxFilterManagerTest, PunchingHolesInARecordedFileIsRefused) {
    const platform::UniqueFd fd(::open(mount_->Mounted("e.rec").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::pwrite(fd.Get(), "header!!", 8, 0), 8);
    EXPECT_EQ(::fallocate(fd.Get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 8), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(::fallocate(fd.Get(), FALLOC_FL_ZERO_RANGE, 0, 8), -1);
    EXPECT_EQ(::fallocate(fd.Get(), 0, 0, 4096), 0) << "reserving space passes";
}

}  // namespace
}  // namespace qbx::fuse::test

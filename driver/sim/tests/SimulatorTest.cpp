// The simulated I/O path as a filter sees it, through a small recording filter.

#include "driver/sim/Simulator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace qbx::sim {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The three flags a cache fault carries on its read; the swap filter treats any of these bits on a
// write as marking paging I/O, which also covers the lazy writer's PAGING_IO|NOCACHE writes.
constexpr std::uint32_t PagingMask = flt::IRP_NOCACHE | flt::IRP_PAGING_IO | flt::IRP_SYNCHRONOUS_PAGING_IO;
// Tag for the fixture's stream contexts and the tests' pool buffers; the leak report names
// allocations by it, as in "pool 'Test': 1; ".
constexpr std::uint32_t TestTag = flt::PoolTag("Test");

// One callback as the filter saw it: the operation, its flags, offset and length, whether an MDL
// was attached, the process current at the time, and, for post callbacks, the status and
// information the file system left.
struct Seen {
    flt::IrpMajor major;
    std::uint32_t irpFlags;
    std::uint32_t flags;
    std::uint64_t offset;
    std::uint32_t length;
    bool mdl;
    flt::Process* process;
    bool post = false;
    flt::NTSTATUS status = 0;
    std::uint64_t information = 0;
};

// Registers and starts a filter whose callbacks record every Create, Read, Write, MdlRead and
// Cleanup and hand off to the test's own pre and post hooks. Tests steer the filter by setting
// those hooks before doing I/O.
class SimulatorTest : public ::testing::Test {
protected:
    using Pre = std::function<flt::PreopStatus(flt::CallbackData&, const flt::FltObjects&)>;
    using Post = std::function<void(flt::CallbackData&, const flt::FltObjects&)>;

    // The ASSERTs stop the test at once if registering or starting fails, so no test body runs
    // against a filter that is not attached.
    void SetUp() override {
        flt::Registration registration;
        // Stream contexts get a cleanup callback that only counts calls, so a test can check that
        // a shared context is cleaned exactly once.
        registration.Contexts = {
            {flt::ContextType::Stream, TestTag, [this](flt::Context&, flt::ContextType) { ++cleanups; }}};
        for (flt::IrpMajor major : {flt::IrpMajor::Create, flt::IrpMajor::Read, flt::IrpMajor::Write,
                                    flt::IrpMajor::MdlRead, flt::IrpMajor::Cleanup}) {
            // The same recording pair is used for all five operations, so the order of entries in
            // seen is the order in which the simulator called the filter.
            registration.Operations.push_back(
                {major,
                 [this](flt::CallbackData& data, const flt::FltObjects& objects, void*&) {
                     Record(data, false);
                     // Without a test hook the pre callback asks for a post callback, so by
                     // default each operation is recorded twice, pre then post.
                     return pre ? pre(data, objects) : flt::PreopStatus::SuccessWithCallback;
                 },
                 [this](flt::CallbackData& data, const flt::FltObjects& objects, void*, std::uint32_t) {
                     Record(data, true);
                     if (post) post(data, objects);
                     return flt::PostopStatus::FinishedProcessing;
                 }});
        }
        // Refusing raw file systems means a raw volume gets no instance and sees no callback at
        // all.
        registration.InstanceSetup = [](const flt::FltObjects&, std::uint32_t, flt::DeviceType,
                                        flt::FileSystemType fileSystem) {
            return fileSystem == flt::FileSystemType::Raw ? flt::STATUS_FLT_DO_NOT_ATTACH : flt::STATUS_SUCCESS;
        };
        ASSERT_EQ(sim.RegisterFilter(registration, filter), flt::STATUS_SUCCESS);
        ASSERT_EQ(sim.StartFiltering(*filter), flt::STATUS_SUCCESS);
    }

    // The filter is released before the leak check so that anything it still held is freed first;
    // a test that leaves a pool buffer or context behind fails here.
    void TearDown() override {
        filter.reset();
        EXPECT_EQ(sim.Leaks(), "");
    }

    // Callbacks can run on threads other than the test's own, as in the unregistering test, so
    // each append is made under seenLock.
    void Record(flt::CallbackData& data, bool isPost) {
        const flt::ReadWriteParameters& rw = data.Iopb.ReadWrite;
        std::lock_guard guard(seenLock);
        seen.push_back({data.Iopb.MajorFunction, data.Iopb.IrpFlags, data.Flags, rw.ByteOffset, rw.Length,
                        rw.MdlAddress != nullptr, sim.CurrentProcess(), isPost, data.IoStatus.Status,
                        data.IoStatus.Information});
    }

    // Only pre callbacks of one operation, in the order they came; a post entry is always skipped.
    std::vector<Seen> Pres(flt::IrpMajor major) {
        std::vector<Seen> found;
        for (const Seen& s : seen)
            if (s.major == major && !s.post) found.push_back(s);
        return found;
    }

    // Opens with the default OpenSpec apart from the create options. The status check does not
    // stop the test, so a failed open hands back whatever handle the result held.
    SimHandle OpenExisting(SimThread& thread, std::string_view path,
                           std::uint32_t options = flt::FILE_NON_DIRECTORY_FILE) {
        OpenSpec spec;
        spec.Options = options;
        OpenResult opened = sim.Open(thread, volume, path, spec);
        EXPECT_EQ(opened.Status, flt::STATUS_SUCCESS);
        return std::move(opened.Handle);
    }

    // Byte i is seed + 7*i, truncated to eight bits; with seed 1 the first two bytes are 1 and 8,
    // and with seed 3 byte 40 is 283 mod 256 = 27.
    static std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed) {
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
        return bytes;
    }

    // Declaration order matters: volume and reader are made from sim, so they follow it, and
    // filter is destroyed before sim because it is declared after it.
    Simulator sim;
    SimVolume& volume = sim.AddVolume({});
    SimThread& reader = sim.AddThread(sim.AddProcess("reader.exe"));
    flt::FilterPtr filter;
    std::mutex seenLock;
    std::vector<Seen> seen;
    Pre pre;
    Post post;
    // Atomic because the context cleanup callback may run on whichever thread drops the last
    // reference.
    std::atomic<int> cleanups{0};
};

TEST_F(SimulatorTest, ACachedReadIsServedByAPagingReadThroughTheFilterInTheReadersProcess) {
    // Reading 100 bytes at 5000 falls entirely inside bytes 4096 to 8191, so the expected fault is
    // a single page at offset 4096.
    const auto content = Pattern(10000, 3);
    sim.PutFile(volume, "\\f.bin", content);
    SimHandle handle = OpenExisting(reader, "\\f.bin");
    std::vector<std::uint8_t> buffer(100);
    ASSERT_EQ(sim.Read(reader, handle, 5000, buffer).Status, flt::STATUS_SUCCESS);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), content.begin() + 5000));
    auto reads = Pres(flt::IrpMajor::Read);
    ASSERT_EQ(reads.size(), 2u);
    // The first read is the caller's own and carries none of the paging bits; the second is the
    // fault the cache raised, in the reader's process and with an MDL.
    EXPECT_EQ(reads[0].irpFlags & PagingMask, 0u);  // the caller's cached read
    EXPECT_EQ(reads[1].irpFlags, PagingMask);       // the cache's fault
    EXPECT_EQ(reads[1].offset, 4096u);
    EXPECT_EQ(reads[1].length, 4096u);
    EXPECT_TRUE(reads[1].mdl);
    EXPECT_EQ(reads[1].process, &reader.Owner);
    // The page is cached now: no second paging read.
    ASSERT_EQ(sim.Read(reader, handle, 4100, buffer).Status, flt::STATUS_SUCCESS);
    // A read at 4100 lies in the same page: only the caller's read is added, giving three pre
    // reads, not four.
    EXPECT_EQ(Pres(flt::IrpMajor::Read).size(), 3u);
}

TEST_F(SimulatorTest, CachedWritesReachTheDiskThroughLazyPagingWritesOfTheSystemProcess) {
    SimStream& stream = sim.PutFile(volume, "\\f.bin", std::vector<std::uint8_t>(8192, 0));
    SimHandle handle = OpenExisting(reader, "\\f.bin");
    const auto data = Pattern(10, 9);
    // A cached write of 10 bytes at offset 4 only dirties the first page; the disk still holds
    // zero there until the lazy writer runs.
    ASSERT_EQ(sim.Write(reader, handle, 4, data).Status, flt::STATUS_SUCCESS);
    EXPECT_EQ(sim.DiskBytes(stream)[4], 0);
    EXPECT_EQ(sim.DirtyPages(stream), 1u);
    sim.RunLazyWriter();
    auto writes = Pres(flt::IrpMajor::Write);
    ASSERT_EQ(writes.size(), 2u);
    // The lazy writer writes the whole page in the system process, without the synchronous-paging
    // bit that a cache fault read carries.
    EXPECT_EQ(writes[1].irpFlags, flt::IRP_PAGING_IO | flt::IRP_NOCACHE);
    EXPECT_EQ(writes[1].process, &sim.SystemProcess());
    EXPECT_EQ(writes[1].length, 4096u);
    const auto disk = sim.DiskBytes(stream);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), disk.begin() + 4));
    EXPECT_EQ(sim.DirtyPages(stream), 0u);
}

TEST_F(SimulatorTest, PagingWritesNeverExtendTheFile) {
    SimStream& stream = sim.PutFile(volume, "\\f.bin", std::vector<std::uint8_t>(1000, 1));
    SimHandle handle = OpenExisting(reader, "\\f.bin");
    // A 4096-byte paging write on a 1000-byte file is expected to report 1024 bytes, the size
    // rounded up to two 512-byte sectors, while the file itself stays at 1000 bytes.
    ASSERT_EQ(sim.Write(reader, handle, 0, std::vector<std::uint8_t>(4096, 2), {IoKind::Paging}).Information, 1024u);
    EXPECT_EQ(sim.DiskBytes(stream).size(), 1000u);
}

TEST_F(SimulatorTest, NonCachedIoIsSectorAlignedAndSeesWhatTheCacheHeld) {
    SimStream& stream = sim.PutFile(volume, "\\f.bin", std::vector<std::uint8_t>(2048, 0));
    SimHandle handle = OpenExisting(reader, "\\f.bin");
    std::vector<std::uint8_t> sector(512);
    // Offset 100 is not a multiple of 512, so the non-cached read is refused outright.
    EXPECT_EQ(sim.Read(reader, handle, 100, sector, {IoKind::NonCached}).Status, flt::STATUS_INVALID_PARAMETER);
    ASSERT_EQ(sim.Write(reader, handle, 600, std::vector<std::uint8_t>{7, 7}).Status, flt::STATUS_SUCCESS);
    // The dirty page is written back before the disk is read around the cache.
    ASSERT_EQ(sim.Read(reader, handle, 512, sector, {IoKind::NonCached}).Status, flt::STATUS_SUCCESS);
    // The two bytes written at 600 land at index 600 - 512 = 88 of the sector read from 512.
    EXPECT_EQ(sector[88], 7);
    ASSERT_EQ(sim.Write(reader, handle, 1024, std::vector<std::uint8_t>(512, 9), {IoKind::NonCached}).Status,
              flt::STATUS_SUCCESS);
    EXPECT_EQ(sim.DiskBytes(stream)[1024], 9);
    // After a non-cached write no page of the stream stays cached, so a later cached read cannot
    // serve stale bytes.
    EXPECT_EQ(sim.CachedPages(stream), 0u);  // purged around the non-cached write
}

TEST_F(SimulatorTest, ReadsAtTheEndOfTheFile) {
    sim.PutFile(volume, "\\f.bin", std::vector<std::uint8_t>(700, 5));
    SimHandle handle = OpenExisting(reader, "\\f.bin");
    std::vector<std::uint8_t> buffer(1024, 0xEE);
    // Non-cached reads must be sector-aligned even at the end: 1024 bytes at 512 on a 700-byte
    // file.
    IoResult result = sim.Read(reader, handle, 512, buffer, {IoKind::NonCached});
    EXPECT_EQ(result.Status, flt::STATUS_SUCCESS);
    // Only 700 - 512 = 188 bytes are file data; the rest of the 512-byte sector is zero-filled,
    // and the buffer beyond that sector is not touched.
    EXPECT_EQ(result.Information, 188u);
    EXPECT_EQ(buffer[187], 5);
    EXPECT_EQ(buffer[188], 0);     // rest of the sector
    EXPECT_EQ(buffer[512], 0xEE);  // beyond it, untouched
    // A read that starts exactly at the end fails with end-of-file, both cached and non-cached at
    // an aligned offset past the end.
    EXPECT_EQ(sim.Read(reader, handle, 700, buffer).Status, flt::STATUS_END_OF_FILE);
    EXPECT_EQ(sim.Read(reader, handle, 1024, buffer, {IoKind::NonCached}).Status, flt::STATUS_END_OF_FILE);
}

TEST_F(SimulatorTest, FilesBeyond4GiBCostOnlyWhatIsWritten) {
    SimStream& stream = sim.PutFile(volume, "\\big.bak", Pattern(512, 1));
    // 3 << 32 bytes is 12 GiB; offsets this large have to pass through the 64-bit ByteOffset
    // unchanged.
    constexpr std::uint64_t at = 3ull << 32;  // 12 GiB
    sim.SetFileSize(stream, at + 8192);
    SimHandle handle = OpenExisting(reader, "\\big.bak");
    const auto data = Pattern(512, 40);
    ASSERT_EQ(sim.Write(reader, handle, at + 512, data, {IoKind::NonCached}).Status, flt::STATUS_SUCCESS);
    std::vector<std::uint8_t> buffer(1024, 0xEE);
    // The first 512 bytes were never written and read back as zero; the next 512 hold the written
    // pattern.
    ASSERT_EQ(sim.Read(reader, handle, at, buffer, {IoKind::NonCached}).Information, 1024u);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin() + 512));
    EXPECT_EQ(Pres(flt::IrpMajor::Read).back().offset, at);
    // The file's first bytes are still Pattern(512, 1), that is 1 and 8, so growing the size and
    // writing far out left the start intact.
    EXPECT_EQ(sim.DiskBytes(stream, 0, 2), (std::vector<std::uint8_t>{1, 8}));
}

class SwapTest : public SimulatorTest, public ::testing::WithParamInterface<bool> {};

// Runs once with the swapped buffer marked dirty and once without.
TEST_P(SwapTest, ASwappedWriteBufferCountsOnlyWhenMarkedDirty) {
    const bool dirty = GetParam();
    SimStream& stream = sim.PutFile(volume, "\\f.bin", std::vector<std::uint8_t>(4096, 0));
    std::vector<std::uint8_t> swap(4096, 0xAA);
    // On a paging write the filter swaps in its own 0xAA buffer with a non-paged MDL. It returns
    // SuccessNoCallback, so there is no post callback to swap the buffer back.
    pre = [&](flt::CallbackData& data, const flt::FltObjects&) {
        if (data.Iopb.MajorFunction == flt::IrpMajor::Write && (data.Iopb.IrpFlags & PagingMask) != 0) {
            flt::MdlPtr mdl = sim.AllocateMdl(swap.data(), data.Iopb.ReadWrite.Length);
            sim.BuildMdlForNonPagedPool(*mdl);
            sim.SwapWriteBuffer(data, swap.data(), std::move(mdl));
            if (dirty) sim.SetCallbackDataDirty(data);
        }
        return flt::PreopStatus::SuccessNoCallback;
    };
    SimHandle handle = OpenExisting(reader, "\\f.bin");
    const std::vector<std::uint8_t> data(4096, 0x11);
    ASSERT_EQ(sim.Write(reader, handle, 0, data, {IoKind::Paging}).Status, flt::STATUS_SUCCESS);
    // The disk gets the swapped bytes only when the data was marked dirty; otherwise the original
    // 0x11 bytes are written, and a violation is reported for the unmarked swap.
    EXPECT_EQ(sim.DiskBytes(stream)[0], dirty ? 0xAA : 0x11);
    // The caller's own buffer is never changed by the swap.
    EXPECT_EQ(data[0], 0x11);
    EXPECT_EQ(sim.Violations().empty(), dirty);
}

INSTANTIATE_TEST_SUITE_P(Dirty, SwapTest, ::testing::Bool());

TEST_F(SimulatorTest, FastIoThatIsDisallowedComesAgainAsAnIrp) {
    sim.PutFile(volume, "\\f.bin", Pattern(4096, 1));
    // Refuses every fast I/O operation and lets all other operations pass without a post callback.
    pre = [](flt::CallbackData& data, const flt::FltObjects&) {
        return (data.Flags & flt::FLTFL_CALLBACK_DATA_FAST_IO_OPERATION) != 0 ? flt::PreopStatus::DisallowFastIo
                                                                              : flt::PreopStatus::SuccessNoCallback;
    };
    SimHandle handle = OpenExisting(reader, "\\f.bin");
    std::vector<std::uint8_t> buffer(64);
    // A fast MDL read that is refused must still succeed, by being issued again as an ordinary
    // read.
    ASSERT_EQ(sim.Read(reader, handle, 0, buffer, {IoKind::FastMdlRead}).Status, flt::STATUS_SUCCESS);
    EXPECT_EQ(buffer[1], Pattern(4096, 1)[1]);
    const auto mdlReads = Pres(flt::IrpMajor::MdlRead);
    ASSERT_EQ(mdlReads.size(), 1u);
    // The refused attempt shows up as an MdlRead flagged as fast I/O, and the retry as a Read
    // flagged as an IRP operation.
    EXPECT_NE(mdlReads[0].flags & flt::FLTFL_CALLBACK_DATA_FAST_IO_OPERATION, 0u);
    const auto reads = Pres(flt::IrpMajor::Read);
    ASSERT_GE(reads.size(), 1u);
    EXPECT_NE(reads[0].flags & flt::FLTFL_CALLBACK_DATA_IRP_OPERATION, 0u);
}

// One open case: whether the file exists beforehand, the disposition asked for, and the status and
// information expected both from Open and in the post-create.
struct DispositionCase {
    const char* name;
    bool exists;
    std::uint32_t disposition;
    flt::NTSTATUS status;
    std::uint64_t information;
};

class DispositionTest : public SimulatorTest, public ::testing::WithParamInterface<DispositionCase> {};

TEST_P(DispositionTest, ThePostCreateSeesWhatTheFileSystemDid) {
    const DispositionCase& c = GetParam();
    if (c.exists) sim.PutFile(volume, "\\f.bin", std::vector<std::uint8_t>(512, 1));
    OpenSpec spec;
    spec.Disposition = c.disposition;
    OpenResult opened = sim.Open(reader, volume, "\\f.bin", spec);
    EXPECT_EQ(opened.Status, c.status);
    EXPECT_EQ(opened.Information, c.information);
    EXPECT_EQ(static_cast<bool>(opened.Handle), flt::NT_SUCCESS(c.status));
    // Only the Create pre and post are expected: the opened handle is not closed inside the test,
    // so no Cleanup is recorded.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[1].post);
    EXPECT_EQ(seen[1].status, c.status);
    EXPECT_EQ(seen[1].information, c.information);
    // Overwriting or superseding the 512-byte file is expected to leave it empty on disk.
    if (flt::NT_SUCCESS(c.status) &&
        (c.information == flt::FILE_OVERWRITTEN || c.information == flt::FILE_SUPERSEDED)) {
        EXPECT_TRUE(sim.DiskBytes(*sim.FindFile(volume, "\\f.bin")).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Opens, DispositionTest,
    ::testing::Values(
        DispositionCase{"open", true, flt::FILE_OPEN, flt::STATUS_SUCCESS, flt::FILE_OPENED},
        DispositionCase{"open_missing", false, flt::FILE_OPEN, flt::STATUS_OBJECT_NAME_NOT_FOUND, 0},
        DispositionCase{"create", false, flt::FILE_CREATE, flt::STATUS_SUCCESS, flt::FILE_CREATED},
        DispositionCase{"create_existing", true, flt::FILE_CREATE, flt::STATUS_OBJECT_NAME_COLLISION, 0},
        DispositionCase{"open_if_new", false, flt::FILE_OPEN_IF, flt::STATUS_SUCCESS, flt::FILE_CREATED},
        DispositionCase{"overwrite", true, flt::FILE_OVERWRITE, flt::STATUS_SUCCESS, flt::FILE_OVERWRITTEN},
        DispositionCase{"overwrite_if_new", false, flt::FILE_OVERWRITE_IF, flt::STATUS_SUCCESS, flt::FILE_CREATED},
        DispositionCase{"supersede", true, flt::FILE_SUPERSEDE, flt::STATUS_SUCCESS, flt::FILE_SUPERSEDED}),
    [](const auto& row) { return std::string(row.param.name); });

// Four opens reach the post-create: one failed, one reparsed, one that names a directory without
// FILE_DIRECTORY_FILE, and one that opens the directory with it.
TEST_F(SimulatorTest, FailedReparsedAndDirectoryOpensReachThePostCreate) {
    sim.PutFile(volume, "\\f.bin", {});
    sim.PutDirectory(volume, "\\dir");
    OpenSpec failing;
    failing.FailWith = flt::STATUS_SHARING_VIOLATION;
    EXPECT_EQ(sim.Open(reader, volume, "\\f.bin", failing).Status, flt::STATUS_SHARING_VIOLATION);
    OpenSpec reparse;
    reparse.Reparse = true;
    EXPECT_EQ(sim.Open(reader, volume, "\\f.bin", reparse).Status, flt::STATUS_REPARSE);
    EXPECT_EQ(sim.Open(reader, volume, "\\dir").Status, flt::STATUS_FILE_IS_A_DIRECTORY);
    SimHandle directory = OpenExisting(reader, "\\dir", flt::FILE_DIRECTORY_FILE);
    // Only the last open yields a handle, and it is still open here, so no Cleanup post adds to
    // the count.
    const auto posts = std::count_if(seen.begin(), seen.end(), [](const Seen& s) { return s.post; });
    EXPECT_EQ(posts, 4);
}

TEST_F(SimulatorTest, ACancelledOpenLeavesNoHandleAndNoCleanup) {
    sim.PutFile(volume, "\\f.bin", {});
    // The post-create cancels the open before failing it, which the simulator accepts without a
    // violation.
    post = [&](flt::CallbackData& data, const flt::FltObjects& objects) {
        if (data.Iopb.MajorFunction != flt::IrpMajor::Create) return;
        sim.CancelFileOpen(*objects.Instance, *objects.FileObject);
        data.IoStatus = {flt::STATUS_ACCESS_DENIED, 0};
    };
    OpenResult opened = sim.Open(reader, volume, "\\f.bin");
    EXPECT_EQ(opened.Status, flt::STATUS_ACCESS_DENIED);
    EXPECT_FALSE(opened.Handle);
    // A cancelled open never produced a handle, so no Cleanup callback follows.
    EXPECT_THAT(Pres(flt::IrpMajor::Cleanup), IsEmpty());
    EXPECT_THAT(sim.Violations(), IsEmpty());
}

TEST_F(SimulatorTest, FailingAnOpenWithoutCancellingItIsCaught) {
    sim.PutFile(volume, "\\f.bin", {});
    // Failing the open without cancelling it first is reported as one violation.
    post = [](flt::CallbackData& data, const flt::FltObjects&) { data.IoStatus = {flt::STATUS_ACCESS_DENIED, 0}; };
    EXPECT_EQ(sim.Open(reader, volume, "\\f.bin").Status, flt::STATUS_ACCESS_DENIED);
    EXPECT_EQ(sim.Violations().size(), 1u);
}

TEST_F(SimulatorTest, OpensFromInsideTheFileSystemHaveATopLevelIrp) {
    sim.PutFile(volume, "\\f.bin", {});
    std::vector<flt::TopLevelIrp> topLevels;
    // Records the top-level IRP seen in each pre callback; the first entry comes from the nested
    // open, the second from the ordinary one.
    pre = [&](flt::CallbackData&, const flt::FltObjects&) {
        topLevels.push_back(sim.GetTopLevelIrp());
        return flt::PreopStatus::SuccessNoCallback;
    };
    OpenSpec nested;
    nested.FromFileSystem = true;
    SimHandle a = std::move(sim.Open(reader, volume, "\\f.bin", nested).Handle);
    SimHandle b = OpenExisting(reader, "\\f.bin");
    ASSERT_GE(topLevels.size(), 2u);
    EXPECT_NE(topLevels[0], flt::NO_TOP_LEVEL_IRP);
    EXPECT_EQ(topLevels[1], flt::NO_TOP_LEVEL_IRP);
}

TEST_F(SimulatorTest, ARawVolumeSeesNoCallback) {
    VolumeSpec raw;
    raw.FileSystem = flt::FileSystemType::Raw;
    SimVolume& rawVolume = sim.AddVolume(raw);
    // The InstanceSetup from SetUp refused this volume, so the open below succeeds while the
    // filter records nothing.
    EXPECT_FALSE(sim.Attached(rawVolume));
    sim.PutFile(rawVolume, "\\f.bin", {});
    EXPECT_EQ(sim.Open(reader, rawVolume, "\\f.bin").Status, flt::STATUS_SUCCESS);
    EXPECT_THAT(seen, IsEmpty());
}

TEST_F(SimulatorTest, UnregisteringWaitsForACallbackInFlight) {
    sim.PutFile(volume, "\\f.bin", std::vector<std::uint8_t>(512, 1));
    SimHandle handle = OpenExisting(reader, "\\f.bin");
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    // Holds the first read inside its pre callback until the test releases it, so the
    // unregistering thread has to wait for a callback in flight.
    pre = [&](flt::CallbackData& data, const flt::FltObjects&) {
        if (data.Iopb.MajorFunction == flt::IrpMajor::Read) {
            entered.set_value();
            released.wait();
        }
        return flt::PreopStatus::SuccessNoCallback;
    };
    std::thread io([&] {
        std::vector<std::uint8_t> buffer(512);
        sim.Read(reader, handle, 0, buffer, {IoKind::NonCached});
    });
    entered.get_future().wait();
    std::atomic<bool> unregistered{false};
    std::thread unload([&] {
        filter.reset();
        unregistered = true;
    });
    // The 50 ms pause only shows that unregistering had not finished within that time while the
    // read was blocked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(unregistered.load());
    release.set_value();
    io.join();
    unload.join();
    // Once the read's callback returns, the filter is released; the TearDown reset then acts on an
    // empty pointer.
    EXPECT_TRUE(unregistered.load());
}

TEST_F(SimulatorTest, LockingAtDispatchLevelIsCaughtAndMappingCanFail) {
    sim.PutFile(volume, "\\f.bin", std::vector<std::uint8_t>(512, 1));
    SimHandle handle = OpenExisting(reader, "\\f.bin");
    flt::NTSTATUS locked = flt::STATUS_SUCCESS;
    // Both results start at values the callback never produces, so each check below also shows
    // that the callback ran.
    void* mapped = reinterpret_cast<void*>(1);
    post = [&](flt::CallbackData& data, const flt::FltObjects&) {
        if (data.Iopb.MajorFunction != flt::IrpMajor::Read) return;
        if (data.Iopb.ReadWrite.MdlAddress != nullptr)
            mapped = sim.MapLockedPages(*data.Iopb.ReadWrite.MdlAddress);
        else
            locked = sim.LockUserBuffer(data);
    };
    std::vector<std::uint8_t> buffer(512);
    // The third field, as the name atDispatch says, runs the read at dispatch level; locking the
    // user buffer there fails with STATUS_UNSUCCESSFUL and is counted as a violation.
    IoSpec atDispatch{IoKind::NonCached, BufferKind::User, true};
    sim.Read(reader, handle, 0, buffer, atDispatch);
    EXPECT_EQ(locked, flt::STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sim.Violations().size(), 1u);
    // With mapping made to fail, an unmapped MDL yields a null address, while an MDL that is
    // already mapped still gives back the caller's buffer.
    sim.Faults.MapFails = true;
    sim.Read(reader, handle, 0, buffer, {IoKind::NonCached, BufferKind::UnmappedMdl});
    EXPECT_EQ(mapped, nullptr);
    sim.Read(reader, handle, 0, buffer, {IoKind::NonCached, BufferKind::MappedMdl});
    EXPECT_EQ(mapped, buffer.data());
}

TEST_F(SimulatorTest, PurgePrimitivesReportWhatStandsInTheirWay) {
    SimStream& stream = sim.PutFile(volume, "\\f.bin", std::vector<std::uint8_t>(4096, 1));
    SimHandle handle = OpenExisting(reader, "\\f.bin");
    std::vector<std::uint8_t> buffer(16);
    // A first cached read sets up the cache, so the stream has a data section and the handle a
    // private cache map.
    sim.Read(reader, handle, 0, buffer);
    auto bound = sim.Bind(reader);
    const flt::FileCacheObjects objects = sim.CacheObjects(*handle.File());
    ASSERT_NE(objects.MainResource, nullptr);
    // While the main resource is held elsewhere, a non-waiting exclusive acquire fails instead of
    // blocking.
    stream.MainResource.HoldElsewhere(true);
    sim.EnterCriticalRegion();
    EXPECT_FALSE(sim.AcquireResourceExclusive(*objects.MainResource, false));
    sim.LeaveCriticalRegion();
    stream.MainResource.HoldElsewhere(false);

    EXPECT_TRUE(sim.HasDataSection(*objects.Sections));
    EXPECT_TRUE(sim.HasPrivateCacheMap(*handle.File()));
    sim.MapImage(stream, true);
    // An image mapping keeps the image section from being flushed, and a mapped view keeps the
    // cache section from being purged.
    EXPECT_FALSE(sim.FlushImageSection(*objects.Sections));
    sim.MapView(stream);
    EXPECT_FALSE(sim.PurgeCacheSection(*objects.Sections));
    sim.UnmapView(stream);
    sim.Write(reader, handle, 0, std::vector<std::uint8_t>{2});
    // Once the view is unmapped the purge succeeds, but it throws away the byte the cached write
    // left dirty, and that loss is the one violation.
    EXPECT_TRUE(sim.PurgeCacheSection(*objects.Sections));
    EXPECT_EQ(sim.Violations().size(), 1u);  // the dirty byte was thrown away
    EXPECT_TRUE(sim.UninitializeCacheMap(*handle.File()));
    EXPECT_FALSE(sim.HasPrivateCacheMap(*handle.File()));
    // Tearing down the private cache map first leaves the section free to be closed, after which
    // the stream has no data section.
    EXPECT_TRUE(sim.ForceSectionClosed(*objects.Sections, true));
    EXPECT_FALSE(sim.HasDataSection(*objects.Sections));
}

TEST_F(SimulatorTest, AFileSystemWithoutCommonHeadersOffersNothingToPurge) {
    VolumeSpec network;
    // Without the common file system structures the cache objects are null, so there is no
    // resource to take and no section to purge.
    network.FileSystemStructures = false;
    SimVolume& other = sim.AddVolume(network);
    sim.PutFile(other, "\\f.bin", {});
    OpenResult opened = sim.Open(reader, other, "\\f.bin");
    const flt::FileCacheObjects objects = sim.CacheObjects(*opened.Handle.File());
    EXPECT_EQ(objects.MainResource, nullptr);
    EXPECT_EQ(objects.Sections, nullptr);
}

TEST_F(SimulatorTest, StreamContextsAreSharedCountedAndCleanedOnce) {
    sim.PutFile(volume, "\\f.bin", {});
    SimHandle first = OpenExisting(reader, "\\f.bin");
    SimHandle second = OpenExisting(reader, "\\f.bin");
    const flt::FltObjects objects = sim.ObjectsOf(first);
    flt::Context* made = nullptr;
    ASSERT_EQ(sim.AllocateContext(
                  *filter, flt::ContextType::Stream, sizeof(flt::Context),
                  [](void* memory) noexcept -> flt::Context* { return ::new (memory) flt::Context(); }, made),
              flt::STATUS_SUCCESS);
    flt::ContextRef<flt::Context> mine(made);
    ASSERT_EQ(sim.SetStreamContext(*objects.Instance, *objects.FileObject, false, *mine, nullptr), flt::STATUS_SUCCESS);
    flt::ContextRef<flt::Context> existing;
    // A second set on the same stream fails and returns the context already there, which is the
    // one just set.
    EXPECT_EQ(sim.SetStreamContext(*objects.Instance, *objects.FileObject, false, *mine, &existing),
              flt::STATUS_FLT_CONTEXT_ALREADY_DEFINED);
    EXPECT_EQ(existing.Get(), mine.Get());
    flt::ContextRef<flt::Context> viaSecond;
    // Opened through the second handle, the same stream yields the same context, so the context
    // belongs to the stream rather than to one file object.
    ASSERT_EQ(sim.GetStreamContext(*objects.Instance, *second.File(), viaSecond), flt::STATUS_SUCCESS);
    EXPECT_EQ(viaSecond.Get(), mine.Get());
    // The test holds three references, mine, existing and viaSecond, out of the four counted here.
    EXPECT_EQ(sim.ContextReferences(), 4);
    existing.Reset();
    viaSecond.Reset();
    mine.Reset();
    first.Close();
    // Dropping every reference and closing one handle is not enough; the context is cleaned only
    // once the last handle to the stream closes.
    EXPECT_EQ(cleanups.load(), 0);
    second.Close();
    EXPECT_EQ(cleanups.load(), 1);
}

TEST_F(SimulatorTest, AccountingShowsWhatALeakyFilterKeeps) {
    flt::PoolBuffer kept = flt::AllocateAligned(sim.NonPagedPool(), 16, TestTag);
    // The report lists live allocations by tag and count; TearDown requires it to be empty again.
    EXPECT_EQ(sim.Leaks(), "pool 'Test': 1; ");
    kept.reset();
    EXPECT_EQ(sim.Leaks(), "");
}

TEST_F(SimulatorTest, AllocationsOfATagFailAsToldAndOthersDoNot) {
    // With these arguments only the second allocation of the tag fails; the third succeeds again,
    // and other tags are never affected.
    sim.Pool().FailAllocations(TestTag, 1, 1);
    flt::PoolBuffer first = flt::AllocateAligned(sim.NonPagedPool(), 8, TestTag);
    flt::PoolBuffer second = flt::AllocateAligned(sim.NonPagedPool(), 8, TestTag);
    flt::PoolBuffer third = flt::AllocateAligned(sim.NonPagedPool(), 8, TestTag);
    flt::PoolBuffer other = flt::AllocateAligned(sim.NonPagedPool(), 8, flt::PoolTag("Othr"));
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_TRUE(third);
    EXPECT_TRUE(other);
}

TEST_F(SimulatorTest, TheAlignedPoolAlignsToTheVolumesSectors) {
    VolumeSpec large;
    large.SectorSize = 4096;
    SimVolume& other = sim.AddVolume(large);
    sim.PutFile(other, "\\f.bin", {});
    OpenResult opened = sim.Open(reader, other, "\\f.bin");
    const flt::FltObjects objects = sim.ObjectsOf(opened.Handle);
    // The aligned pool of an instance aligns to its volume's sector size, here 4096 bytes.
    flt::PoolBuffer buffer = flt::AllocateAligned(sim.AlignedPool(*objects.Instance), 4096, TestTag);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.get()) % 4096, 0u);
}

}  // namespace
}  // namespace qbx::sim

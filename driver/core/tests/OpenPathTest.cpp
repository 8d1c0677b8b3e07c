// The open and close path through the simulated I/O path: who may open the database server's
// files, when a plain file is enciphered in place, and when the cache is purged.

#include "PolicyFixture.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qbx::core::testing {
namespace {

using fileform::STM_PLAIN;

// Every test's file has this many bytes. Whole-file reads pass it as the count, and
// UnexaminedOpenTest compares Disk sizes against it to tell a superseded file, cut to 0 bytes,
// from one left alone.
constexpr std::size_t FileBytes = 16384;

// Adds one plain database image to PolicyFixture. Google Test builds a new fixture for each test,
// so every test starts with its own copy of plain.
class OpenPathTest : public PolicyFixture {
protected:
    // Tests put these bytes on disk and compare results against plain itself or against
    // Protected(plain), the stored form.
    std::vector<std::uint8_t> plain = PlainFile(FileBytes);
};

// The server's open alone rewrites the file on disk. Reads through either path still give the
// plain bytes back.
TEST_F(OpenPathTest, SqlServerEnciphersAPlainDatabaseInPlaceAndReadsItPlain) {
    sim.PutFile(volume, "\\data\\a.mdf", plain);
    sim::SimHandle handle = OpenOk(sqlserver, "\\data\\a.mdf");
    EXPECT_EQ(Disk("\\data\\a.mdf"), Protected(plain));
    // Flags is 0 for a file recorded as enciphered. It is STM_PLAIN for a file the server keeps
    // plain, as the log and failed-encipherment tests show.
    EXPECT_EQ(Flags(handle), 0u);
    // Line fills the %08X with Id(handle), so the log line must name this very file object.
    EXPECT_TRUE(HasLine(Line(
        "QBXFlt PostCreate: GetFileHeader pn=sqlservr.exe FO=%08X stmFlag=80000000 fn=C:\\data\\a.mdf", Id(handle))));
    EXPECT_TRUE(HasLine("QBXFlt PostCreate: DoEncrypt File True fn=C:\\data\\a.mdf"));

    EXPECT_EQ(Read(sqlserver, handle, 0, FileBytes, NonCached()), plain);
    // The default IoSpec goes through the cache, so this second read covers the paging path that
    // the non-cached read above skips.
    EXPECT_EQ(Read(sqlserver, handle, 0, FileBytes), plain) << "through the cache's paging reads";

    // Another process: its open purges the cache, it reads the stored bytes, its close purges again.
    sim::SimHandle theirs = OpenOk(other, "\\data\\a.mdf");
    // The other process's open has already emptied the cache before it reads anything.
    EXPECT_EQ(sim.CachedPages(*sim.FindFile(volume, "\\data\\a.mdf")), 0u);
    EXPECT_EQ(Read(other, theirs, 0, FileBytes, NonCached()), Protected(plain));
    // The other process sees the stored bytes both ways, so any cache it fills holds enciphered
    // pages.
    EXPECT_EQ(Read(other, theirs, 0, FileBytes), Protected(plain));
    theirs.Close();
    EXPECT_TRUE(HasLine("QBXFlt PreCleanup: clear Cache fn=C:\\data\\a.mdf"));
    // After the purge on close, the server's cached read fills the cache anew and gets plain
    // bytes, not the pages the other process cached.
    EXPECT_EQ(Read(sqlserver, handle, 0, FileBytes), plain);
}

// A file that is already protected is recorded as it stands: no DoEncrypt line and no change on
// disk.
TEST_F(OpenPathTest, AProtectedFileIsRecordedAsEnciphered) {
    sim.PutFile(volume, "\\data\\a.ndf", Protected(plain));
    sim::SimHandle handle = OpenOk(sqlserver, "\\data\\a.ndf");
    EXPECT_EQ(Flags(handle), 0u);
    EXPECT_EQ(Disk("\\data\\a.ndf"), Protected(plain));
    EXPECT_FALSE(HasLine("QBXFlt PostCreate: DoEncrypt File True fn=C:\\data\\a.ndf"));
    EXPECT_EQ(Read(sqlserver, handle, 0, FileBytes, NonCached()), plain);
}

// Two names of one file (hard links) opened by the server at once. The test lines the opens up
// the way that enciphers the header twice when the two names are serialised apart: the first
// open's in-place write waits until the second open has read the still plain first sector and
// begins to read the header for its own encipherment, which waits until the first open is done.
// Serialised per stream, the second open waits for the first before reading anything, the first
// write's wait runs out, and the second open finds the record the first one attached.
TEST_F(OpenPathTest, TwoNamesOfOneFileEncipherItsHeaderOnce) {
    sim.PutFile(volume, "\\data\\a.mdf", plain);
    sim.LinkFile(volume, "\\data\\a.mdf", "\\data\\b.mdf");
    // A second thread of the server's own process, so both opens count as the server's.
    sim::SimThread& second = sim.AddThread(sqlserver.Owner);
    std::mutex lock;
    std::condition_variable changed;
    bool firstWriting = false;
    bool firstDone = false;
    int secondReads = 0;
    // Called as each filter I/O begins. The server thread's write waits for the second thread's
    // second read. That read then waits for the first open to finish, which lines up the race the
    // comment above describes.
    sim.Faults.FilterIoBegins = [&](sim::SimThread& thread, bool write) {
        std::unique_lock guard(lock);
        if (&thread == &sqlserver && write) {
            firstWriting = true;
            changed.notify_all();
            // The 500 ms bound lets the write go on when the second read never comes, which is the
            // serialised case. The result of wait_for is ignored.
            changed.wait_for(guard, std::chrono::milliseconds(500), [&] { return secondReads >= 2; });
        } else if (&thread == &second && !write && ++secondReads == 2) {
            changed.notify_all();
            // The 5 s bound keeps the test from hanging if the first open could never finish while
            // this read waits.
            changed.wait_for(guard, std::chrono::seconds(5), [&] { return firstDone; });
        }
    };
    sim::SimHandle first;
    // The first open runs on its own thread so the main thread can start the second open while the
    // first is held inside its write.
    std::thread firstOpen([&] {
        first = OpenOk(sqlserver, "\\data\\a.mdf");
        std::lock_guard guard(lock);
        firstDone = true;
        changed.notify_all();
    });
    {
        std::unique_lock guard(lock);
        // The second open may only start once the first has reached its in-place write. If that
        // never happens, the test stops here.
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(5), [&] { return firstWriting; }));
    }
    sim::SimHandle linked = OpenOk(second, "\\data\\b.mdf");
    firstOpen.join();
    // The hook is cleared before the checks, so the reads below are neither delayed nor counted.
    sim.Faults.FilterIoBegins = nullptr;

    // The disk must match exactly one application of Protected to the plain bytes.
    EXPECT_EQ(Disk("\\data\\a.mdf"), Protected(plain));
    EXPECT_EQ(Read(sqlserver, first, 0, FileBytes, NonCached()), plain);
    EXPECT_EQ(Read(second, linked, 0, FileBytes, NonCached()), plain);
    // Flags 0 on the linked name means the second open found the record the first one attached.
    EXPECT_EQ(Flags(linked), 0u);
}

// One case: the file's path, the signature PlainFile builds it with, and whether the server's open
// should encipher it.
struct PlainKind {
    const char* path;
    fileform::Signature signature;
    bool enciphered;
};

class PlainKindTest : public OpenPathTest, public ::testing::WithParamInterface<PlainKind> {};

// Both outcomes read back plain. Only the disk bytes and the flag tell an enciphered file from one
// kept plain.
TEST_P(PlainKindTest, SqlServerEnciphersEveryPlainKindButLogs) {
    const PlainKind kind = GetParam();
    const auto bytes = PlainFile(FileBytes, kind.signature);
    sim.PutFile(volume, kind.path, bytes);
    sim::SimHandle handle = OpenOk(sqlserver, kind.path);
    EXPECT_EQ(Disk(kind.path), kind.enciphered ? Protected(bytes) : bytes);
    EXPECT_EQ(Flags(handle), kind.enciphered ? 0u : STM_PLAIN);
    EXPECT_EQ(Read(sqlserver, handle, 0, FileBytes, NonCached()), bytes);
}

// Extensions match without regard to case (.MDF, .LDF). A name with no extension is enciphered,
// and only the two log names stay plain.
INSTANTIATE_TEST_SUITE_P(Kinds, PlainKindTest,
                         ::testing::Values(PlainKind{"\\data\\a.MDF", fileform::SigPageA, true},
                                           PlainKind{"\\data\\b.ndf", fileform::SigPageB, true},
                                           PlainKind{"\\backup\\full.bak", fileform::SigTape, true},
                                           PlainKind{"\\data\\noextension", fileform::SigPageA, true},
                                           PlainKind{"\\data\\a_log.LDF", fileform::SigPageA, false},
                                           PlainKind{"\\data\\b_log.ldf", fileform::SigPageB, false}));

TEST_F(OpenPathTest, APlainLogStaysPlainUntilItsFirstHeaderWrite) {
    sim.PutFile(volume, "\\data\\a.ldf", plain);
    sim::SimHandle handle = OpenOk(sqlserver, "\\data\\a.ldf");
    // Reading the log's first 8192 bytes does not encipher it.
    EXPECT_EQ(Read(sqlserver, handle, 0, 8192, NonCached()), std::vector(plain.begin(), plain.begin() + 8192));
    const auto page = PlainFile(4096, fileform::SigPageA, 9);
    // A 4096-byte page written at offset 0, with seed 9 so it differs from plain.
    ASSERT_EQ(Write(sqlserver, handle, 0, page, NonCached()), flt::STATUS_SUCCESS);
    // After this header write the handle reads as recorded enciphered.
    EXPECT_EQ(Flags(handle), 0u);
    // Only the written page is enciphered; the rest of the file stays as it was.
    auto expected = plain;
    const auto enciphered = Protected(page);
    std::copy(enciphered.begin(), enciphered.end(), expected.begin());
    EXPECT_EQ(Disk("\\data\\a.ldf"), expected);
    EXPECT_EQ(Read(sqlserver, handle, 0, 4096, NonCached()), page);
}

TEST_F(OpenPathTest, ANewFileOfSqlServerLandsEnciphered) {
    sim::SimHandle handle = OpenOk(sqlserver, "\\data\\new.mdf", Creating());
    EXPECT_EQ(Flags(handle), 0u);
    const auto page = PlainFile(8192);
    ASSERT_EQ(Write(sqlserver, handle, 0, page), flt::STATUS_SUCCESS);
    ASSERT_EQ(Write(sqlserver, handle, 8192, PlainFile(8192, fileform::SigPageB)), flt::STATUS_SUCCESS);
    // Flushes the cached writes so Disk sees both of them.
    sim.RunLazyWriter();
    // Only the first 8192 bytes land enciphered. The page written at offset 8192 is stored exactly
    // as written.
    auto expected = Protected(page);
    const auto tail = PlainFile(8192, fileform::SigPageB);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(Disk("\\data\\new.mdf"), expected);
    EXPECT_EQ(Read(sqlserver, handle, 0, 8192, NonCached()), page);
}

// A file the other process creates gets no record, so its plain writes reach the disk unchanged.
TEST_F(OpenPathTest, OtherProcessesCreateFilesUnrecorded) {
    sim::SimHandle handle = OpenOk(other, "\\data\\copy.mdf", Creating(flt::FILE_OVERWRITE_IF));
    EXPECT_FALSE(Flags(handle));
    ASSERT_EQ(Write(other, handle, 0, plain, NonCached()), flt::STATUS_SUCCESS);
    EXPECT_EQ(Disk("\\data\\copy.mdf"), plain);
}

TEST_F(OpenPathTest, WithProtectionOffNobodyOpensProtectedFilesButMasterMdb) {
    sim.PutFile(volume, "\\data\\a.mdf", Protected(plain));
    sim.PutFile(volume, "\\data\\plain.mdf", plain);
    sim.PutFile(volume, "\\data\\master.mdb", Protected(plain));
    sim.PutFile(volume, "\\data\\notes.txt", {1, 2, 3});
    // This handle opens before the unplug, so the server has a recorded file while the key goes
    // away.
    sim::SimHandle recorded = OpenOk(sqlserver, "\\data\\a.mdf");
    ASSERT_EQ(Send(wire::ControlOperation::KeyUnplugged), flt::STATUS_SUCCESS);
    // With the key unplugged, both threads are refused both databases, protected or plain, but can
    // open an ordinary text file.
    for (sim::SimThread* thread : {&sqlserver, &other}) {
        EXPECT_EQ(Open(*thread, "\\data\\a.mdf").Status, flt::STATUS_ACCESS_DENIED);
        EXPECT_EQ(Open(*thread, "\\data\\plain.mdf").Status, flt::STATUS_ACCESS_DENIED);
        EXPECT_EQ(Open(*thread, "\\data\\notes.txt").Status, flt::STATUS_SUCCESS);
    }
    EXPECT_TRUE(HasLine("QBXFlt PostCreate: Cancel pn=sqlservr.exe Open fn=C:\\data\\a.mdf"));
    // The server cannot even create a .txt file, while the other process can.
    EXPECT_EQ(Open(sqlserver, "\\data\\new.mdf", Creating()).Status, flt::STATUS_ACCESS_DENIED);
    EXPECT_EQ(Open(sqlserver, "\\data\\new.txt", Creating()).Status, flt::STATUS_ACCESS_DENIED);
    EXPECT_EQ(Open(other, "\\data\\other.txt", Creating()).Status, flt::STATUS_SUCCESS);
    EXPECT_EQ(Disk("\\data\\plain.mdf"), plain) << "a refused open enciphers nothing";

    // master.mdb is the one database the server still opens, recorded as enciphered. The other
    // process opens it too, and the name's case does not matter.
    sim::SimHandle master = OpenOk(sqlserver, "\\data\\master.mdb");
    EXPECT_EQ(Flags(master), 0u);
    EXPECT_EQ(Open(other, "\\data\\MASTER.MDB").Status, flt::STATUS_SUCCESS);
}

// Before any key is plugged (a restarted filter) the server is refused what it cannot tell from a
// protected file, instead of being handed its stored bytes; other processes read those as ever.
class OpenBeforeTheKeyTest : public PolicyFixture {
protected:
    // Runs only Load, not PolicyFixture::SetUp, so the test starts with the filter loaded and no
    // KeyPlugged sent.
    void SetUp() override { ASSERT_EQ(Load(), flt::STATUS_SUCCESS); }
};

TEST_F(OpenBeforeTheKeyTest, TheServerOpensNothingUnrecordedUntilTheKeyIsPlugged) {
    const std::vector<std::uint8_t> plain = PlainFile(FileBytes);
    sim.PutFile(volume, "\\data\\a.mdf", Protected(plain));
    sim.PutFile(volume, "\\data\\notes.txt", {1, 2, 3});
    // Before the key, the server is refused even the text file.
    for (const char* name : {"\\data\\a.mdf", "\\data\\notes.txt"})
        EXPECT_EQ(Open(sqlserver, name).Status, flt::STATUS_ACCESS_DENIED) << name;
    sim::SimHandle theirs = OpenOk(other, "\\data\\a.mdf");
    EXPECT_EQ(Read(other, theirs, 0, FileBytes, NonCached()), Protected(plain));

    // KeyPlugged carries 16 key bytes, as in the model test.
    ASSERT_EQ(Send(wire::ControlOperation::KeyPlugged, 16, TestKey), flt::STATUS_SUCCESS);
    sim::SimHandle handle = OpenOk(sqlserver, "\\data\\a.mdf");
    EXPECT_EQ(Read(sqlserver, handle, 0, FileBytes, NonCached()), plain);
    // Opening an already protected file leaves its disk bytes alone.
    EXPECT_EQ(Disk("\\data\\a.mdf"), Protected(plain));
}

TEST_F(OpenPathTest, ExportToolsCreateNothingWhileExportIsForbidden) {
    sim.PutFile(volume, "\\out\\existing.txt", {1, 2, 3});
    // The tool names match without regard to case. Each name is refused a new file but may still
    // open an existing one.
    for (const char* name : {"bcp.exe", "BCP.EXE", "dtswiz.exe", "mmc.exe", "DTSWizard.exe"}) {
        sim::SimThread& tool = sim.AddThread(sim.AddProcess(name));
        EXPECT_EQ(Open(tool, "\\out\\dump.dat", Creating(flt::FILE_OVERWRITE_IF)).Status, flt::STATUS_ACCESS_DENIED)
            << name;
        EXPECT_EQ(Open(tool, "\\out\\existing.txt").Status, flt::STATUS_SUCCESS) << name;
    }
    // The test expects the name to exist after the refused creates, holding no bytes.
    EXPECT_EQ(sim.FindFile(volume, "\\out\\dump.dat")->FileSize, 0u);
    // CanOutSet lets the tool create files. CanOutClr forbids it again, as the last open shows.
    ASSERT_EQ(Send(wire::ControlOperation::CanOutSet), flt::STATUS_SUCCESS);
    sim::SimThread& bcp = sim.AddThread(sim.AddProcess("bcp.exe"));
    EXPECT_EQ(Open(bcp, "\\out\\dump2.dat", Creating()).Status, flt::STATUS_SUCCESS);
    ASSERT_EQ(Send(wire::ControlOperation::CanOutClr), flt::STATUS_SUCCESS);
    EXPECT_EQ(Open(bcp, "\\out\\dump3.dat", Creating()).Status, flt::STATUS_ACCESS_DENIED);
}

TEST_F(OpenPathTest, OtherProcessesOpenPlainDatabasesOnlyToDeleteThem) {
    sim.PutFile(volume, "\\data\\a.mdf", plain);
    EXPECT_EQ(Open(other, "\\data\\a.mdf").Status, flt::STATUS_ACCESS_DENIED);
    sim::OpenSpec withReadControl = DeleteOnly();
    // One right beyond DELETE is enough to get the open refused.
    withReadControl.OriginalDesiredAccess = flt::DELETE | flt::READ_CONTROL;
    EXPECT_EQ(Open(other, "\\data\\a.mdf", withReadControl).Status, flt::STATUS_ACCESS_DENIED);
    // A delete-only open stands, gets no record and leaves the plain file unchanged.
    sim::SimHandle handle = OpenOk(other, "\\data\\a.mdf", DeleteOnly());
    EXPECT_FALSE(Flags(handle));
    EXPECT_EQ(Disk("\\data\\a.mdf"), plain);
}

TEST_F(OpenPathTest, ACacheThatCannotBePurgedRefusesAllButDeleteOnlyOpens) {
    // A mapped view keeps the data section from being purged.
    sim::SimStream& stream = sim.PutFile(volume, "\\data\\a.mdf", Protected(plain));
    // The view stays mapped for both rounds, so every purge the other process's full open needs
    // would fail.
    sim.MapView(stream);
    // The first round runs before the file is recorded. The server's open at the end of it records
    // the file for the second round.
    for (bool recorded : {false, true}) {
        EXPECT_EQ(Open(other, "\\data\\a.mdf").Status, flt::STATUS_ACCESS_DENIED) << recorded;
        // Delete-only opens stand even though the cache cannot be purged.
        EXPECT_EQ(Open(other, "\\data\\a.mdf", DeleteOnly()).Status, flt::STATUS_SUCCESS) << recorded;
        OpenOk(sqlserver, "\\data\\a.mdf");
    }
    // Once the view is gone the purge can go ahead, so a full open stands.
    sim.UnmapView(stream);
    EXPECT_EQ(Open(other, "\\data\\a.mdf").Status, flt::STATUS_SUCCESS);
    sim.ReleaseSections(stream);
}

TEST_F(OpenPathTest, ResourcesHeldByAnotherThreadLeaveTheCacheAndTheOpenStands) {
    sim::SimStream& stream = sim.PutFile(volume, "\\data\\a.mdf", Protected(plain));
    sim::SimHandle mine = OpenOk(sqlserver, "\\data\\a.mdf");
    // Warms the cache so there are pages a purge would drop.
    ASSERT_EQ(Read(sqlserver, mine, 0, FileBytes), plain);
    // Each round holds one of the two resources elsewhere, and resets it before the next round.
    for (sim::SimResource* held : {&stream.MainResource, &stream.PagingIoResource}) {
        held->HoldElsewhere(true);
        // If the open tried to purge, it would be refused. Its success, with pages still cached,
        // shows the purge was skipped.
        stream.PurgeFails = true;  // would refuse the open if the purge were tried
        sim::SimHandle theirs = OpenOk(other, "\\data\\a.mdf");
        theirs.Close();
        EXPECT_GT(sim.CachedPages(stream), 0u);
        stream.PurgeFails = false;
        held->HoldElsewhere(false);
    }
}

TEST_F(OpenPathTest, OnlyOtherProcessesClosingAnEncipheredFilePurgeItsCache) {
    sim::SimStream& stream = sim.PutFile(volume, "\\data\\a.mdf", Protected(plain));
    sim::SimStream& log = sim.PutFile(volume, "\\data\\a.ldf", plain);
    sim::SimHandle mine = OpenOk(sqlserver, "\\data\\a.mdf");
    sim::SimHandle myLog = OpenOk(sqlserver, "\\data\\a.ldf");
    const auto warm = [&] {
        Read(sqlserver, mine, 0, 4096);
        Read(sqlserver, myLog, 0, 4096);
    };
    warm();
    // A second server handle opened and closed at once. Its close must not purge.
    OpenOk(sqlserver, "\\data\\a.mdf").Close();
    EXPECT_GT(sim.CachedPages(stream), 0u) << "the database server's own close";
    sim::SimHandle theirs = OpenOk(other, "\\data\\a.mdf");
    sim::SimHandle theirLog = OpenOk(other, "\\data\\a.ldf");
    // Warming after the other process's opens refills both caches, so the closes below have
    // something to purge.
    warm();
    theirLog.Close();
    // The log, though closed by the other process, keeps its pages. Only the enciphered database
    // loses them.
    EXPECT_GT(sim.CachedPages(log), 0u) << "a plain log is not purged";
    theirs.Close();
    EXPECT_EQ(sim.CachedPages(stream), 0u);
}

// One case: a name for the generated test, the open to try, and the status it should end with.
struct Unexamined {
    const char* name;
    sim::OpenSpec spec;
    flt::NTSTATUS status;
};

class UnexaminedOpenTest : public OpenPathTest, public ::testing::WithParamInterface<Unexamined> {};

// A plain database opened by an ordinary process is refused when examined.
TEST_P(UnexaminedOpenTest, IsNeitherRefusedNorRecorded) {
    sim.PutFile(volume, "\\data\\a.mdf", plain);
    sim.PutDirectory(volume, "\\data\\dir");
    const Unexamined open = GetParam();
    // The directory case must open the directory, so its spec gets the directory path.
    const char* path = (open.spec.Options & flt::FILE_DIRECTORY_FILE) != 0 ? "\\data\\dir" : "\\data\\a.mdf";
    sim::OpenResult result = Open(other, path, open.spec);
    EXPECT_EQ(result.Status, open.status);
    // A failed or reparse open may leave no handle, so Flags is checked only when one exists.
    if (result.Handle) {
        EXPECT_FALSE(Flags(result.Handle));
    }
    // FILE_SUPERSEDE empties the file, so its size is 0. Every other case leaves all 16384 bytes.
    EXPECT_EQ(Disk("\\data\\a.mdf").size(), open.spec.Disposition == flt::FILE_SUPERSEDE ? 0u : FileBytes);
}

// Starts from a default OpenSpec and applies one change. The lambdas below capture nothing, so
// they convert to this function pointer.
sim::OpenSpec With(void (*change)(sim::OpenSpec&)) {
    sim::OpenSpec spec;
    change(spec);
    return spec;
}

INSTANTIATE_TEST_SUITE_P(
    Opens, UnexaminedOpenTest,
    ::testing::Values(Unexamined{"Failed", With([](sim::OpenSpec& s) { s.FailWith = flt::STATUS_SHARING_VIOLATION; }),
                                 flt::STATUS_SHARING_VIOLATION},
                      Unexamined{"Reparse", With([](sim::OpenSpec& s) { s.Reparse = true; }), flt::STATUS_REPARSE},
                      Unexamined{"FromFileSystem", With([](sim::OpenSpec& s) { s.FromFileSystem = true; }),
                                 flt::STATUS_SUCCESS},
                      Unexamined{"Directory", With([](sim::OpenSpec& s) { s.Options = flt::FILE_DIRECTORY_FILE; }),
                                 flt::STATUS_SUCCESS},
                      Unexamined{"Superseded", With([](sim::OpenSpec& s) { s.Disposition = flt::FILE_SUPERSEDE; }),
                                 flt::STATUS_SUCCESS}),
    [](const auto& param) { return std::string(param.param.name); });

// A process name and whether its open of a plain database should stand.
class ProcessOpenTest : public OpenPathTest, public ::testing::WithParamInterface<std::pair<const char*, bool>> {};

// Whether an ordinary-looking process's open of a plain database stands.
TEST_P(ProcessOpenTest, SystemProcessesAreNotExamined) {
    sim.PutFile(volume, "\\data\\a.mdf", plain);
    const auto [name, stands] = GetParam();
    sim::SimThread& thread = sim.AddThread(sim.AddProcess(name));
    EXPECT_EQ(Open(thread, "\\data\\a.mdf").Status, stands ? flt::STATUS_SUCCESS : flt::STATUS_ACCESS_DENIED);
    EXPECT_EQ(Disk("\\data\\a.mdf"), plain);
}

// The list pins down the matching. Case is ignored, and DeviceDisplay without an extension stands.
// A name one letter short, or with .bak added, is refused.
INSTANTIATE_TEST_SUITE_P(Names, ProcessOpenTest,
                         ::testing::Values(std::pair{"services.exe", true}, std::pair{"SVCHOST.EXE", true},
                                           std::pair{"smss.exe", true}, std::pair{"conhost.exe", true},
                                           std::pair{"DeviceDisplayObjectProvider.exe", true},
                                           std::pair{"DeviceDisplay", true}, std::pair{"DeviceDispla.exe", false},
                                           std::pair{"svchost.exe.bak", false}, std::pair{"notepad.exe", false},
                                           std::pair{"explorer.exe", false}));

TEST_F(OpenPathTest, ExplorerOpensItsSkipNamesUnexamined) {
    // Each of these files holds plain database bytes, which would get an examined open refused.
    for (const char* path :
         {"\\data\\a.lnk", "\\data\\x.TTF", "\\data\\a.mdf:stream", "\\data\\PIPE", "\\Lang\\background.jpg"})
        sim.PutFile(volume, path, plain);
    sim.PutFile(volume, "\\data\\a.MDF", plain);
    sim::SimThread& explorer = sim.AddThread(sim.AddProcess("explorer.exe"));
    for (const char* path :
         {"\\data\\a.lnk", "\\data\\x.TTF", "\\data\\a.mdf:stream", "\\data\\PIPE", "\\Lang\\background.jpg"}) {
        EXPECT_EQ(Open(explorer, path).Status, flt::STATUS_SUCCESS) << path;
        // The same paths are refused to the other process, so the skip belongs to explorer alone.
        EXPECT_EQ(Open(other, path).Status, flt::STATUS_ACCESS_DENIED) << path;
    }
    // An ordinary database name gets no such skip for explorer.
    EXPECT_EQ(Open(explorer, "\\data\\a.MDF").Status, flt::STATUS_ACCESS_DENIED);
}

TEST_F(OpenPathTest, TheExemptProcessIsNotExamined) {
    sim.PutFile(volume, "\\data\\a.mdf", plain);
    sim::SimProcess& tool = sim.AddProcess("backup.exe");
    sim::SimThread& toolThread = sim.AddThread(tool);
    // Before it connects, the tool is refused like any ordinary process.
    EXPECT_EQ(Open(toolThread, "\\data\\a.mdf").Status, flt::STATUS_ACCESS_DENIED);
    sim::SimPortClient exempt;
    ASSERT_EQ(sim.ConnectPort(toolThread, wire::ExemptionPortName, exempt), flt::STATUS_SUCCESS);
    // The open comes from a freshly added thread of the tool, so the exemption covers the process,
    // not just the thread that connected.
    sim::SimHandle handle = OpenOk(sim.AddThread(tool), "\\data\\a.mdf");
    EXPECT_EQ(Read(toolThread, handle, 0, FileBytes, NonCached()), plain);
    exempt.Disconnect();
    // After the disconnect, the tool's opens are examined again.
    EXPECT_EQ(Open(toolThread, "\\data\\a.mdf").Status, flt::STATUS_ACCESS_DENIED);
}

TEST_F(OpenPathTest, AnOpenWhoseNameCannotBeHadStands) {
    sim.PutFile(volume, "\\data\\a.mdf", plain);
    // With both name queries failing, the other process's open of a plain database stands (compare
    // the refusal in OtherProcessesOpenPlainDatabasesOnlyToDeleteThem). The log records the
    // opened-name status.
    sim.Faults.NormalizedName = flt::STATUS_UNSUCCESSFUL;
    sim.Faults.OpenedName = flt::STATUS_OBJECT_NAME_INVALID;
    sim::SimHandle handle = OpenOk(other, "\\data\\a.mdf");
    EXPECT_TRUE(
        HasLine(Line("QBXFlt GetFileName False! Status=%08X FO=%08X", flt::STATUS_OBJECT_NAME_INVALID, Id(handle))));
    // From here only the opened-name query fails.
    sim.Faults.NormalizedName = flt::STATUS_SUCCESS;
    // The opened name serves when the normalized one cannot be had.
    sim::SimHandle mine = OpenOk(sqlserver, "\\data\\a.mdf");
    EXPECT_EQ(Flags(mine), 0u);
    EXPECT_EQ(Disk("\\data\\a.mdf"), Protected(plain));
}

TEST_F(OpenPathTest, FailuresOfTheHeaderStepsLeaveTheFileAsItWas) {
    sim.PutFile(volume, "\\data\\a.mdf", plain);
    // Without standard information, the other process's open stands unrecorded instead of being
    // refused.
    sim.Faults.StandardInformation = flt::STATUS_UNSUCCESSFUL;
    {
        sim::SimHandle handle = OpenOk(other, "\\data\\a.mdf");
        EXPECT_FALSE(Flags(handle));
    }
    sim.Faults.StandardInformation = flt::STATUS_SUCCESS;
    // A failed in-place write leaves the server's open standing with the file plain on disk and
    // flagged STM_PLAIN.
    sim.Faults.FilterWrite = flt::STATUS_NOT_SUPPORTED;
    {
        sim::SimHandle handle = OpenOk(sqlserver, "\\data\\a.mdf");
        EXPECT_EQ(Flags(handle), STM_PLAIN) << "a failed encipherment keeps the file plain";
        EXPECT_EQ(Disk("\\data\\a.mdf"), plain);
        EXPECT_EQ(Read(sqlserver, handle, 0, FileBytes, NonCached()), plain);
    }
    sim.Faults.FilterWrite = flt::STATUS_SUCCESS;
    // Allocations with TagHeader fail until StopFailing, so the header cannot be read.
    sim.Pool().FailAllocations(TagHeader);
    sim::SimHandle again = OpenOk(other, "\\data\\a.mdf");
    EXPECT_FALSE(Flags(again)) << "without a header buffer the file is not recognised";
    sim.Pool().StopFailing(TagHeader);
}

TEST_F(OpenPathTest, ARecordThatCannotBeAttachedLeavesThatOpenUnprotected) {
    sim.PutFile(volume, "\\data\\a.mdf", plain);
    // The file is enciphered on disk, but no record can be attached, so this handle has no flags.
    sim.Faults.SetStreamContext = flt::STATUS_INSUFFICIENT_RESOURCES;
    {
        sim::SimHandle handle = OpenOk(sqlserver, "\\data\\a.mdf");
        EXPECT_FALSE(Flags(handle));
        EXPECT_EQ(Disk("\\data\\a.mdf"), Protected(plain));
    }
    sim.Faults.SetStreamContext = flt::STATUS_SUCCESS;
    // The next open is examined again and finds the file enciphered.
    sim::SimHandle again = OpenOk(sqlserver, "\\data\\a.mdf");
    EXPECT_EQ(Flags(again), 0u);
    EXPECT_EQ(Read(sqlserver, again, 0, FileBytes, NonCached()), plain);
}

class NoImageNameTest : public PolicyFixture {
protected:
    NoImageNameTest() : PolicyFixture(WithoutImageNames()) {}
    static sim::SimOptions WithoutImageNames() {
        sim::SimOptions options;
        options.SystemNameInObject = false;
        return options;
    }
};

TEST_F(NoImageNameTest, SqlServerIsAnOrdinaryProcess) {
    const auto plain = PlainFile(FileBytes);
    sim.PutFile(volume, "\\data\\a.mdf", plain);
    sim.PutFile(volume, "\\data\\b.mdf", Protected(plain));
    EXPECT_EQ(Open(sqlserver, "\\data\\a.mdf").Status, flt::STATUS_ACCESS_DENIED);
    EXPECT_TRUE(HasLine("QBXFlt PostCreate: Cancel pn=??? Open fn=C:\\data\\a.mdf"));
    sim::SimHandle handle = OpenOk(sqlserver, "\\data\\b.mdf");
    // Treated as an ordinary process, the server may open a protected file but reads its stored
    // bytes.
    EXPECT_EQ(Read(sqlserver, handle, 0, FileBytes, NonCached()), Protected(plain));
}

}  // namespace
}  // namespace qbx::core::testing

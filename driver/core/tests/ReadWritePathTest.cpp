// The read and write paths through the simulated I/O path: what is deciphered for the database
// server, what every write leaves on disk, and how faults fail a request instead of letting
// plain bytes reach the disk.

#include "PolicyFixture.h"

namespace qbx::core::testing {
namespace {

using fileform::HEADER_BYTES;
using fileform::STM_PLAIN;

// Ten times HEADER_BYTES (10 × 8192), so the file has a header region and plenty of plain bytes
// past it, enough for the 65536-byte ranges.
constexpr std::size_t FileBytes = 81920;

// Each test starts with \data\a.mdf stored in protected form and opened by the database server's
// thread, so a stream record exists before the first request.
class ReadWritePathTest : public PolicyFixture {
protected:
    void SetUp() override {
        PolicyFixture::SetUp();
        // If the base setup failed fatally, the file is not created.
        if (HasFatalFailure()) return;
        // The disk holds Protected(plain), while the member plain keeps the original, so each read
        // can be compared against either form.
        stream = &sim.PutFile(volume, "\\data\\a.mdf", Protected(plain));
        mine = OpenOk(sqlserver, "\\data\\a.mdf");
        // Lines from the open are dropped, so HasLine and Lines see only what the test itself
        // causes.
        sim.ClearDebugLines();
    }
    void TearDown() override {
        mine = {};
        PolicyFixture::TearDown();
    }
    // Bytes as the simulated disk holds them for the fixture's stream, not as any process reads
    // them.
    std::vector<std::uint8_t> Stored(std::uint64_t offset, std::size_t count) {
        return sim.DiskBytes(*stream, offset, count);
    }
    // A slice of the original content. offset + count must stay within FileBytes, since the
    // iterators are not checked.
    std::vector<std::uint8_t> Plain(std::uint64_t offset, std::size_t count) const {
        return {plain.begin() + static_cast<std::ptrdiff_t>(offset),
                plain.begin() + static_cast<std::ptrdiff_t>(offset + count)};
    }

    std::vector<std::uint8_t> plain = PlainFile(FileBytes);
    sim::SimStream* stream = nullptr;
    sim::SimHandle mine;
};

// One read range for HeaderReadTest, as a byte offset and length.
struct ReadCase {
    std::uint64_t offset;
    std::size_t length;
};

class HeaderReadTest : public ReadWritePathTest, public ::testing::WithParamInterface<ReadCase> {};

// Every database-server path and buffer kind must yield the plain bytes. A process that is not the
// database server reads the stored bytes through its own open.
TEST_P(HeaderReadTest, SqlServerReadsPlainOthersReadStoredBytes) {
    const auto [offset, length] = GetParam();
    for (sim::IoKind kind : {sim::IoKind::NonCached, sim::IoKind::Paging})
        EXPECT_EQ(Read(sqlserver, mine, offset, length, {kind}), Plain(offset, length)) << static_cast<int>(kind);
    for (sim::BufferKind buffer : {sim::BufferKind::System, sim::BufferKind::MappedMdl, sim::BufferKind::UnmappedMdl})
        EXPECT_EQ(Read(sqlserver, mine, offset, length, {sim::IoKind::NonCached, buffer}), Plain(offset, length));
    // A user buffer is locked before the read, since its completion may not lock it.
    EXPECT_EQ(Read(sqlserver, mine, offset, length, {sim::IoKind::NonCached, sim::BufferKind::User, true}),
              Plain(offset, length));
    sim::SimHandle theirs = OpenOk(other, "\\data\\a.mdf");
    EXPECT_EQ(Read(other, theirs, offset, length, NonCached()), Stored(offset, length));
}

// The ranges lie inside the region, end at it, cross it, span the first 64 KiB, cover one 512-byte
// sector, match the region exactly, and lie wholly past it ({8192, 4096}).
INSTANTIATE_TEST_SUITE_P(Ranges, HeaderReadTest,
                         ::testing::Values(ReadCase{4096, 4096}, ReadCase{4096, 8192}, ReadCase{0, 65536},
                                           ReadCase{512, 512}, ReadCase{8192, 4096}, ReadCase{0, 8192}));

// An 8192-byte read at 4096 overlaps the header region by 4096 bytes. PreRead logs BO=00001000
// Len=00002000, and PostRead logs len=00001000, so only the overlap is deciphered.
TEST_F(ReadWritePathTest, TheDecipheredPartStopsAtTheHeaderRegion) {
    const auto read = Read(sqlserver, mine, 4096, 8192, NonCached());
    // Only the deciphered first half is compared here.
    EXPECT_EQ(std::vector(read.begin(), read.begin() + 4096), Plain(4096, 4096));
    EXPECT_TRUE(HasLine(
        Line("QBXFlt PreRead: pn=sqlservr.exe FO=%08X irpFlags=%08X BO=00001000 Len=00002000 fn=C:\\data\\a.mdf",
             Id(mine), flt::IRP_NOCACHE | flt::IRP_SYNCHRONOUS_API)));
    EXPECT_TRUE(HasLine(Line("QBXFlt PostRead: <<< Decrypt >>> FO=%08X len=00001000 fn=C:\\data\\a.mdf", Id(mine))));
}

// Offsets at 4, 8 and 12 GiB share zero low 32 bits with the start of the header region, and 4 GiB
// + 4096 shares those of 4096. Each read must still return 4096 zero bytes untouched.
TEST_F(ReadWritePathTest, ReadsAtEveryFourGibibytesAreNeverTransformed) {
    // The extra 8192 bytes let the read at 12 GiB fit inside the file.
    sim.SetFileSize(*stream, (12ull << 30) + 8192);
    for (std::uint64_t offset : {4ull << 30, 8ull << 30, 12ull << 30, (4ull << 30) + 4096})
        EXPECT_EQ(Read(sqlserver, mine, offset, 4096, NonCached()), std::vector<std::uint8_t>(4096, 0)) << offset;
}

// The first cached read fills the cache with plain pages, which the database server's later fast
// MDL read gets back.
TEST_F(ReadWritePathTest, CachedReadsReturnWhatTheCacheHolds) {
    EXPECT_EQ(Read(sqlserver, mine, 0, 8192), Plain(0, 8192));
    // Pages the database server brought in are plain; fast reads of other processes come again
    // as ordinary reads and get them too, until another process's open purges them.
    EXPECT_EQ(Read(sqlserver, mine, 0, 8192, {sim::IoKind::FastMdlRead}), Plain(0, 8192));
    EXPECT_TRUE(HasLine(Line("QBXFlt PreMdlRead: pn=sqlservr.exe FO=%08X fn=C:\\data\\a.mdf", Id(mine))));
    sim::SimHandle theirs = OpenOk(other, "\\data\\a.mdf");
    // After the other process's open, both of its fast paths, MDL and fast I/O, return the stored
    // bytes.
    EXPECT_EQ(Read(other, theirs, 0, 8192, {sim::IoKind::FastMdlRead}), Stored(0, 8192));
    EXPECT_TRUE(HasLine(Line("QBXFlt PreMdlRead: pn=backup.exe FO=%08X fn=C:\\data\\a.mdf", Id(theirs))));
    EXPECT_EQ(Read(other, theirs, 0, 8192, {sim::IoKind::FastIo}), Stored(0, 8192));
}

// With the key unplugged, every non-empty database-server read fails with STATUS_ACCESS_DENIED and
// yields no bytes, both inside the header region (offset 0) and past it (65536).
TEST_F(ReadWritePathTest, WithProtectionOffEveryReadIsRefusedButEmptyOnes) {
    ASSERT_EQ(Send(wire::ControlOperation::KeyUnplugged), flt::STATUS_SUCCESS);
    for (sim::IoKind kind : {sim::IoKind::Cached, sim::IoKind::NonCached, sim::IoKind::Paging})
        for (std::uint64_t offset : {0ull, 65536ull})
            EXPECT_TRUE(Read(sqlserver, mine, offset, 4096, {kind}, flt::STATUS_ACCESS_DENIED).empty());
    // A zero-length read is the one request still allowed.
    EXPECT_TRUE(Read(sqlserver, mine, 0, 0).empty());
    // Writes are still enciphered, with the key last in force.
    const auto page = PlainFile(4096, fileform::SigPageA, 5);
    ASSERT_EQ(Write(sqlserver, mine, 0, page, NonCached()), flt::STATUS_SUCCESS);
    // The stored page is still Protected(page), the same as with the key present.
    EXPECT_EQ(Stored(0, 4096), Protected(page));
}

// A file put on disk plain gets STM_PLAIN in its record when opened, and its reads come back as
// stored.
TEST_F(ReadWritePathTest, APlainRecordIsNeverDeciphered) {
    sim::SimStream& log = sim.PutFile(volume, "\\data\\a.ldf", plain);
    sim::SimHandle handle = OpenOk(sqlserver, "\\data\\a.ldf");
    ASSERT_EQ(Flags(handle), STM_PLAIN);
    EXPECT_EQ(Read(sqlserver, handle, 0, 8192, NonCached()), Plain(0, 8192));
    // The first enciphered write clears the bit for every holder of the record.
    const auto page = PlainFile(8192, fileform::SigPageB, 3);
    ASSERT_EQ(Write(sqlserver, handle, 0, page, {sim::IoKind::Paging}), flt::STATUS_SUCCESS);
    EXPECT_EQ(Flags(handle), 0u);
    // The disk now holds the protected form, and the same handle deciphers it back to page.
    EXPECT_EQ(sim.DiskBytes(log, 0, 8192), Protected(page));
    EXPECT_EQ(Read(sqlserver, handle, 0, 8192, NonCached()), page);
}

// One write: byte offset, length and request kind.
struct WriteCase {
    std::uint64_t offset;
    std::size_t length;
    sim::IoKind kind;
};

class HeaderWriteTest : public ReadWritePathTest, public ::testing::WithParamInterface<WriteCase> {};

// For both processes, only the bytes below HEADER_BYTES land enciphered, and the rest of the write
// stays plain.
TEST_P(HeaderWriteTest, ThePartInsideTheHeaderRegionLandsEnciphered) {
    const auto [offset, length, kind] = GetParam();
    const auto data = PlainFile(length, fileform::SigPageA, 77);
    for (sim::SimThread* thread : {&sqlserver, &other}) {
        sim::SimHandle handle = OpenOk(*thread, "\\data\\a.mdf");
        ASSERT_EQ(Write(*thread, handle, offset, data, {kind}), flt::STATUS_SUCCESS);
        // This is the part of the write below HEADER_BYTES. {512, 512} gives 512, {4096, 8192}
        // gives 8192 − 4096 = 4096, and {65536, 4096} gives 0.
        const std::size_t inside = offset >= HEADER_BYTES ? 0 : std::min<std::size_t>(length, HEADER_BYTES - offset);
        // Enciphering a part on its own is the same as enciphering whole blocks of the region.
        std::vector<std::uint8_t> expected = data;
        if (inside > 0) {
            const auto enciphered =
                Protected(std::vector(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(inside)));
            // Only the inside part of expected is replaced, and the tail keeps the plain data.
            std::copy(enciphered.begin(), enciphered.end(), expected.begin());
        }
        EXPECT_EQ(Stored(offset, length), expected);
        EXPECT_EQ(Flags(handle), 0u) << "the record stays";
    }
}

// The writes start at zero, lie within the region, cross its end, span 64 KiB, and lie wholly past
// it, at 8192 and at 65536.
INSTANTIATE_TEST_SUITE_P(
    Ranges, HeaderWriteTest,
    ::testing::Values(WriteCase{0, 8192, sim::IoKind::Paging}, WriteCase{512, 512, sim::IoKind::NonCached},
                      WriteCase{4096, 8192, sim::IoKind::NonCached}, WriteCase{0, 65536, sim::IoKind::NonCached},
                      WriteCase{8192, 4096, sim::IoKind::Paging}, WriteCase{65536, 4096, sim::IoKind::NonCached}));

// A cached 100-byte write at offset 0 changes only the cache until RunLazyWriter flushes the page.
TEST_F(ReadWritePathTest, CachedWritesReachTheDiskEncipheredThroughTheLazyWriter) {
    const auto data = PlainFile(100, fileform::SigPageA, 8);
    ASSERT_EQ(Write(sqlserver, mine, 0, data), flt::STATUS_SUCCESS);
    const auto stored = Protected(plain);
    EXPECT_EQ(Stored(0, 4096), std::vector(stored.begin(), stored.begin() + 4096))
        << "a cached write is not on disk before the lazy writer";
    sim.RunLazyWriter();
    // The flushed page is the first 4096 original bytes with the first 100 replaced, enciphered as
    // a whole.
    auto expected = Plain(0, 4096);
    std::copy(data.begin(), data.end(), expected.begin());
    EXPECT_EQ(Stored(0, 4096), Protected(expected));
    // A non-cached read deciphers the flushed page back to expected.
    EXPECT_EQ(Read(sqlserver, mine, 0, 4096, NonCached()), expected);
}

TEST_F(ReadWritePathTest, AHeaderWriteWithoutSignatureDropsTheRecord) {
    auto data = PlainFile(4096, fileform::SigPageA, 4);
    // Byte 5 is changed, so the first 8 bytes match no signature. The write lands as given and the
    // handle's record is deleted.
    data[5] = 0x09;
    ASSERT_EQ(Write(sqlserver, mine, 0, data, NonCached()), flt::STATUS_SUCCESS);
    EXPECT_EQ(Stored(0, 4096), data);
    EXPECT_FALSE(Flags(mine));
    // The expected line is preceded by the first 8 bytes of the written buffer, and it is matched
    // whole.
    EXPECT_TRUE(HasLine(
        Line("01 0F 00 00 08 09 00 00QBXFlt PreWrite: Delete stream handle FO=%08X fn=C:\\data\\a.mdf", Id(mine))));
    const auto later = PlainFile(4096, fileform::SigPageA, 6);
    ASSERT_EQ(Write(sqlserver, mine, 0, later, NonCached()), flt::STATUS_SUCCESS);
    EXPECT_EQ(Stored(0, 4096), later) << "no record, no transformation";
    // Offset 4096 is still inside the header region, yet it comes back as stored, so nothing is
    // deciphered any more.
    EXPECT_EQ(Read(sqlserver, mine, 4096, 4096, NonCached()), Stored(4096, 4096));
}

// Another process's non-cached write at 4096 produces two PreWrite lines: one naming the process
// with its request flags, and one marking encipherment with BO and Len of 00001000.
TEST_F(ReadWritePathTest, WriteLinesCarryTheRequest) {
    const auto data = PlainFile(4096, fileform::SigPageA, 4);
    sim::SimHandle theirs = OpenOk(other, "\\data\\a.mdf");
    ASSERT_EQ(Write(other, theirs, 4096, data, NonCached()), flt::STATUS_SUCCESS);
    const auto lines = Lines();
    EXPECT_THAT(lines,
                ::testing::Contains(::testing::StartsWith("QBXFlt PreWrite: pn=backup.exe irpFlag=00000005 FO=")));
    EXPECT_THAT(lines, ::testing::Contains(::testing::MatchesRegex(
                           "QBXFlt PreWrite: \\*\\*\\*Encrypt\\*\\*\\* IrpFlags=00000005 FO=[0-9A-F]{8} BO=00001000 "
                           "Len=00001000 fn=C:\\\\data\\\\a.mdf")));
}

// One write fault: a test name, a function that arms it on the simulator, and the status the write
// must end with.
struct WriteFault {
    const char* name;
    void (*arm)(sim::Simulator& sim);
    flt::NTSTATUS status;
    bool mdlOnly = false;  // the fault concerns buffers described by an MDL
};

class WriteFaultTest : public ReadWritePathTest, public ::testing::WithParamInterface<WriteFault> {};

// Each fault must fail three kinds of write with its status, and leave the first 8192 disk bytes
// and the handle's flags as they were.
TEST_P(WriteFaultTest, FailsTheWriteAndLeavesTheDiskAsItWas) {
    const WriteFault fault = GetParam();
    const auto before = Stored(0, 8192);
    for (sim::IoSpec spec : {sim::IoSpec{sim::IoKind::NonCached}, sim::IoSpec{sim::IoKind::Paging},
                             sim::IoSpec{sim::IoKind::NonCached, sim::BufferKind::UnmappedMdl}}) {
        // For a fault marked mdlOnly, a non-cached write with a user buffer is skipped.
        if (fault.mdlOnly && spec.Kind == sim::IoKind::NonCached && spec.Buffer == sim::BufferKind::User) continue;
        fault.arm(sim);
        EXPECT_EQ(Write(sqlserver, mine, 0, PlainFile(8192, fileform::SigPageA, 2), spec), fault.status);
        // All fault switches are cleared after each write, whichever one was armed, so the next
        // request starts without a fault.
        sim.Faults.LookasideExhausted = false;
        sim.Faults.MapFails = false;
        sim.Faults.GuardedCopyFault = 0;
        sim.Pool().StopFailing(TagSwapBuffer);
        sim.Pool().StopFailing(sim::TagMdl);
    }
    EXPECT_EQ(Stored(0, 8192), before);
    EXPECT_EQ(Flags(mine), 0u);
}

// Test names come from the name field. Only the guarded copy fault ends with
// STATUS_ACCESS_VIOLATION, and the others with STATUS_INSUFFICIENT_RESOURCES.
INSTANTIATE_TEST_SUITE_P(
    Faults, WriteFaultTest,
    ::testing::Values(WriteFault{"SwapBuffer", [](sim::Simulator& s) { s.Pool().FailAllocations(TagSwapBuffer); },
                                 flt::STATUS_INSUFFICIENT_RESOURCES},
                      WriteFault{"Mdl", [](sim::Simulator& s) { s.Pool().FailAllocations(sim::TagMdl); },
                                 flt::STATUS_INSUFFICIENT_RESOURCES},
                      WriteFault{"CompletionRecord", [](sim::Simulator& s) { s.Faults.LookasideExhausted = true; },
                                 flt::STATUS_INSUFFICIENT_RESOURCES},
                      WriteFault{"Map", [](sim::Simulator& s) { s.Faults.MapFails = true; },
                                 flt::STATUS_INSUFFICIENT_RESOURCES, true},
                      WriteFault{"Copy", [](sim::Simulator& s) { s.Faults.GuardedCopyFault = 1; },
                                 flt::STATUS_ACCESS_VIOLATION}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(ReadWritePathTest, ReadFaultsFailTheReadOrReturnTheStoredBytes) {
    // Without a completion record the read still succeeds, but it returns the stored bytes
    // undeciphered.
    sim.Faults.LookasideExhausted = true;
    EXPECT_EQ(Read(sqlserver, mine, 0, 4096, NonCached()), Stored(0, 4096));
    sim.Faults.LookasideExhausted = false;
    // A failed mapping of an unmapped MDL buffer fails the read with no data.
    sim.Faults.MapFails = true;
    EXPECT_TRUE(Read(sqlserver, mine, 0, 4096, {sim::IoKind::NonCached, sim::BufferKind::UnmappedMdl},
                     flt::STATUS_INSUFFICIENT_RESOURCES)
                    .empty());
    sim.Faults.MapFails = false;
    // A failed user-buffer lock fails a non-cached read the same way.
    sim.Faults.LockUserBuffer = flt::STATUS_INSUFFICIENT_RESOURCES;
    EXPECT_TRUE(Read(sqlserver, mine, 0, 4096, NonCached(), flt::STATUS_INSUFFICIENT_RESOURCES).empty());
    sim.Faults.LockUserBuffer = flt::STATUS_SUCCESS;
    // Once every switch is cleared, the same read deciphers again.
    EXPECT_EQ(Read(sqlserver, mine, 0, 4096, NonCached()), Plain(0, 4096));
}

// With its first byte changed, the file is treated as of no protected kind. Reads return it as
// stored, and a write reaches disk unchanged.
TEST_F(ReadWritePathTest, StreamsWithoutRecordAreNeverTransformed) {
    auto text = plain;
    text[0] = 'T';
    sim.PutFile(volume, "\\data\\notes.txt", text);
    sim::SimHandle handle = OpenOk(sqlserver, "\\data\\notes.txt");
    EXPECT_EQ(Read(sqlserver, handle, 0, 8192, NonCached()), std::vector(text.begin(), text.begin() + 8192));
    const auto data = PlainFile(8192, fileform::SigPageA, 12);
    ASSERT_EQ(Write(sqlserver, handle, 0, data, NonCached()), flt::STATUS_SUCCESS);
    // The stream is looked up again because PutFile's result was not kept.
    EXPECT_EQ(sim.DiskBytes(*sim.FindFile(volume, "\\data\\notes.txt"), 0, 8192), data);
}

}  // namespace
}  // namespace qbx::core::testing

// The header file of an open, over the simulated I/O path.

#include "DriverFixture.h"
#include "driver/core/FltHeaderFile.h"

namespace qbx::core::testing {
namespace {

class FltHeaderFileTest : public DriverFixture {
protected:
    void SetUp() override {
        ASSERT_EQ(Load(), flt::STATUS_SUCCESS);
        // The server opens files only once a key is plugged.
        ASSERT_EQ(Send(wire::ControlOperation::KeyPlugged, 16, std::vector<std::uint8_t>(16, 'K')),
                  flt::STATUS_SUCCESS);
    }

    sim::SimHandle Open(sim::SimVolume& on, std::string_view path) {
        sim::OpenResult opened = sim.Open(sqlserver, on, path);
        EXPECT_EQ(opened.Status, flt::STATUS_SUCCESS);
        return std::move(opened.Handle);
    }

    sim::SimThread& sqlserver = sim.AddThread(sim.AddProcess("sqlservr.exe"));
};

TEST_F(FltHeaderFileTest, SectorSizeComesFromTheVolumeRecord) {
    // A 256-byte sector is reported as 512; 512 and 4096 are reported as they are.
    for (std::uint32_t sector : {256u, 512u, 4096u}) {
        sim::VolumeSpec spec;
        spec.SectorSize = sector;
        sim::SimVolume& other = sim.AddVolume(spec);
        sim.PutFile(other, "\\a.mdf", {});
        sim::SimHandle handle = Open(other, "\\a.mdf");
        // The sector size comes from the record made when the volume was attached.
        FltHeaderFile file(*driver, sim.ObjectsOf(handle));
        std::uint32_t size = 0;
        ASSERT_TRUE(file.SectorSize(size));
        EXPECT_EQ(size, std::max(sector, 512u));
        // Buffers from AllocateAligned start on a multiple of the sector size; on the 4096 volume
        // they are 4096-aligned.
        flt::PoolBuffer buffer = flt::AllocateAligned(file.Pool(), size, TagHeader);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.get()) % size, 0u);
    }
}

TEST_F(FltHeaderFileTest, AVolumeWithoutRecordHasNoSectorSize) {
    // With the properties query failing, the new volume gets no record.
    sim.Faults.VolumeProperties = flt::STATUS_UNSUCCESSFUL;
    sim::SimVolume& bare = sim.AddVolume({});
    sim.PutFile(bare, "\\a.mdf", {});
    sim::SimHandle handle = Open(bare, "\\a.mdf");
    // The objects are built by hand with null as the second member; only the filter, volume and
    // file object are given.
    FltHeaderFile file(*driver, {sim.ObjectsOf(handle).Filter, nullptr, &bare, handle.File()});
    std::uint32_t size = 0;
    EXPECT_FALSE(file.SectorSize(size));
}

TEST_F(FltHeaderFileTest, ReadsAndWritesAtZeroGoToTheDiskAndKeepTheOffset) {
    std::vector<std::uint8_t> content(1024, 3);
    sim::SimStream& stream = sim.PutFile(volume, "\\a.mdf", content);
    sim::SimHandle handle = Open(volume, "\\a.mdf");
    // A cached write not yet on disk: the read around the cache must still see it.
    ASSERT_EQ(sim.Write(sqlserver, handle, 0, std::vector<std::uint8_t>{9}).Status, flt::STATUS_SUCCESS);
    FltHeaderFile file(*driver, sim.ObjectsOf(handle));
    std::vector<std::uint8_t> sector(512);
    std::uint32_t read = 0;
    // The read at offset 0 returns the cached 9 and not the 3 that is on disk.
    ASSERT_EQ(file.ReadAtZero(sector.data(), 512, read), flt::STATUS_SUCCESS);
    EXPECT_EQ(read, 512u);
    EXPECT_EQ(sector[0], 9);
    std::vector<std::uint8_t> header(1024, 0x77);
    std::uint32_t written = 0;
    ASSERT_EQ(file.WriteAtZero(header.data(), 1024, written), flt::STATUS_SUCCESS);
    EXPECT_EQ(written, 1024u);
    // All 1024 bytes reach the disk directly.
    EXPECT_EQ(sim.DiskBytes(stream), header);
    std::vector<std::uint8_t> cached(4);
    ASSERT_EQ(sim.Read(sqlserver, handle, 0, cached).Status, flt::STATUS_SUCCESS);
    EXPECT_EQ(cached[0], 0x77);  // no stale page survives the write
    // Neither call moves the file object's current offset.
    EXPECT_EQ(handle.File()->CurrentByteOffset, 0u);
}

TEST_F(FltHeaderFileTest, InformationAndFailures) {
    sim.PutFile(volume, "\\empty.mdf", {});
    sim.PutFile(volume, "\\odd.mdf", std::vector<std::uint8_t>(8193, 0));
    sim::SimHandle empty = Open(volume, "\\empty.mdf");
    sim::SimHandle odd = Open(volume, "\\odd.mdf");
    FltHeaderFile emptyFile(*driver, sim.ObjectsOf(empty));
    FltHeaderFile oddFile(*driver, sim.ObjectsOf(odd));
    // size and directory start at values that the query must overwrite.
    std::uint64_t size = 1;
    bool directory = true;
    ASSERT_EQ(oddFile.QueryStandardInfo(size, directory), flt::STATUS_SUCCESS);
    EXPECT_EQ(size, 8193u);
    EXPECT_FALSE(directory);
    std::vector<std::uint8_t> sector(512);
    // read starts at 7, so resetting it to 0 at end of file can be seen.
    std::uint32_t read = 7;
    EXPECT_EQ(emptyFile.ReadAtZero(sector.data(), 512, read), flt::STATUS_END_OF_FILE);
    EXPECT_EQ(read, 0u);
    // The injected write failure is passed through unchanged, and so is the query failure below.
    sim.Faults.FilterWrite = flt::STATUS_ACCESS_DENIED;
    std::uint32_t written = 0;
    EXPECT_EQ(oddFile.WriteAtZero(sector.data(), 512, written), flt::STATUS_ACCESS_DENIED);
    sim.Faults.StandardInformation = flt::STATUS_INVALID_PARAMETER;
    EXPECT_EQ(oddFile.QueryStandardInfo(size, directory), flt::STATUS_INVALID_PARAMETER);
    // ProcessName reports the process of the bound thread.
    auto bound = sim.Bind(sqlserver);
    EXPECT_EQ(oddFile.ProcessName(), "sqlservr.exe");
    EXPECT_EQ(oddFile.FileObjectId(), sim.FileObjectId(*odd.File()));
}

}  // namespace
}  // namespace qbx::core::testing

// Random sequences of opens, reads, writes, flushes, closes and control messages by the database
// server and another process, checked after every step against a small reference model: what the
// server reads is what was written, and every page on disk that the cache does not hold dirty is
// the protected form of the model's bytes, its header region the DES-ECB encipherment (OpenSSL)
// of the plain header.

#include "PolicyFixture.h"

#include <array>
#include <random>

namespace qbx::core::testing {
namespace {

using fileform::HEADER_BYTES;

constexpr std::size_t FileBytes = 24576;
constexpr std::size_t Sector = 512;
constexpr int Steps = 400;

struct ModelFile {
    std::string path;
    std::vector<std::uint8_t> logical;  // what the database server must read
    bool protectedOnDisk = false;       // the header region is stored enciphered
    bool recorded = false;              // the stream has a record
    std::vector<sim::SimHandle> server;
    std::vector<sim::SimHandle> other;  // at most one
    sim::SimStream* stream = nullptr;
};

class ModelTest : public PolicyFixture, public ::testing::WithParamInterface<unsigned> {
protected:
    void SetUp() override {
        PolicyFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(SetDebug(0), flt::STATUS_SUCCESS);  // quiet, and the debug switch is exercised
        files[0].path = "\\db\\a.mdf";
        files[0].logical = PlainFile(FileBytes, fileform::SigPageA, 1);
        files[0].stream = &sim.PutFile(volume, files[0].path, files[0].logical);
        files[1].path = "\\db\\b.ndf";
        files[1].logical = PlainFile(FileBytes, fileform::SigTape, 2);
        files[1].protectedOnDisk = true;
        files[1].stream = &sim.PutFile(volume, files[1].path, Protected(files[1].logical));
    }
    void TearDown() override {
        for (ModelFile& file : files) {
            file.server.clear();
            file.other.clear();
            sim.ReleaseSections(*file.stream);
        }
        PolicyFixture::TearDown();
    }

    std::size_t Pick(std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random); }
    bool Chance(int percent) { return static_cast<int>(Pick(100)) < percent; }

    std::vector<std::uint8_t> Stored(const ModelFile& file) const {
        return file.protectedOnDisk ? Protected(file.logical) : file.logical;
    }
    // A range inside the file; sector-aligned for I/O that bypasses the cache.
    std::pair<std::uint64_t, std::size_t> Range(bool aligned) {
        if (aligned) {
            const std::size_t first = Pick(FileBytes / Sector);
            const std::size_t count = 1 + Pick(std::min<std::size_t>(24, FileBytes / Sector - first));
            return {first * Sector, count * Sector};
        }
        const std::size_t offset = Pick(FileBytes - 1);
        return {offset, 1 + Pick(std::min<std::size_t>(12288, FileBytes - offset))};
    }
    std::vector<std::uint8_t> Slice(const std::vector<std::uint8_t>& bytes, std::uint64_t offset,
                                    std::size_t count) const {
        return {bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                bytes.begin() + static_cast<std::ptrdiff_t>(offset + count)};
    }
    // Data for a write: the first 8 bytes of the file keep their signature.
    std::vector<std::uint8_t> Data(const ModelFile& file, std::uint64_t offset, std::size_t count) {
        std::vector<std::uint8_t> data(count);
        for (auto& byte : data) byte = static_cast<std::uint8_t>(Pick(256));
        for (std::uint64_t i = offset; i < 8 && i < offset + count; ++i) data[i - offset] = file.logical[i];
        return data;
    }
    void Apply(ModelFile& file, std::uint64_t offset, const std::vector<std::uint8_t>& data) {
        std::copy(data.begin(), data.end(), file.logical.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    bool DataSection(const ModelFile& file) {
        std::lock_guard guard(file.stream->Lock);
        return file.stream->DataSection;
    }
    void Closed(ModelFile& file) {
        if (file.server.empty() && file.other.empty() && !DataSection(file)) file.recorded = false;
    }

    void Step();
    void Check();

    std::mt19937 random{GetParam()};
    std::array<ModelFile, 2> files;
    bool protectionOn = true;
};

void ModelTest::Step() {
    ModelFile& file = files[Pick(files.size())];
    const bool otherOpen = !file.other.empty();
    switch (Pick(14)) {
        case 0: {  // the server opens
            sim::OpenResult opened = Open(sqlserver, file.path);
            if (!protectionOn) {
                ASSERT_EQ(opened.Status, flt::STATUS_ACCESS_DENIED);
                return;
            }
            ASSERT_EQ(opened.Status, flt::STATUS_SUCCESS);
            file.server.push_back(std::move(opened.Handle));
            file.protectedOnDisk = file.recorded = true;
            return;
        }
        case 1: {  // the other process opens
            if (otherOpen) return;
            sim::OpenResult opened = Open(other, file.path);
            if (!protectionOn || !file.protectedOnDisk) {
                ASSERT_EQ(opened.Status, flt::STATUS_ACCESS_DENIED);
                return;
            }
            ASSERT_EQ(opened.Status, flt::STATUS_SUCCESS);
            file.other.push_back(std::move(opened.Handle));
            return;
        }
        case 2:
        case 3: {  // the server reads, through the cache only while nobody else has the file
            if (file.server.empty()) return;
            const bool cached = !otherOpen && Chance(50);
            const auto [offset, count] = Range(!cached);
            sim::SimHandle& handle = file.server[Pick(file.server.size())];
            const sim::IoSpec spec{cached ? sim::IoKind::Cached : sim::IoKind::NonCached,
                                   static_cast<sim::BufferKind>(Pick(4))};
            if (!protectionOn) {
                EXPECT_TRUE(Read(sqlserver, handle, offset, count, spec, flt::STATUS_ACCESS_DENIED).empty());
                return;
            }
            ASSERT_EQ(Read(sqlserver, handle, offset, count, spec), Slice(file.logical, offset, count))
                << (cached ? "cached " : "non-cached ") << offset << "+" << count;
            return;
        }
        case 4:
        case 5: {  // the server writes; with protection off the cache cannot read pages in
            if (file.server.empty()) return;
            const bool cached = !otherOpen && protectionOn && Chance(50);
            const auto [offset, count] = Range(!cached);
            const auto data = Data(file, offset, count);
            sim::SimHandle& handle = file.server[Pick(file.server.size())];
            ASSERT_EQ(Write(sqlserver, handle, offset, data, {cached ? sim::IoKind::Cached : sim::IoKind::NonCached}),
                      flt::STATUS_SUCCESS);
            Apply(file, offset, data);
            return;
        }
        case 6: {  // the other process reads the stored bytes
            if (!otherOpen) return;
            const bool cached = file.recorded && Chance(50);
            const auto [offset, count] = Range(!cached);
            const sim::IoSpec spec{cached ? sim::IoKind::Cached : sim::IoKind::NonCached};
            if (!protectionOn && file.recorded) {
                EXPECT_TRUE(Read(other, file.other[0], offset, count, spec, flt::STATUS_ACCESS_DENIED).empty());
                return;
            }
            ASSERT_EQ(Read(other, file.other[0], offset, count, spec), Slice(Stored(file), offset, count));
            return;
        }
        case 7: {  // the other process writes around the cache into a recorded file
            if (!otherOpen || !file.recorded) return;
            const auto [offset, count] = Range(true);
            const auto data = Data(file, offset, count);
            ASSERT_EQ(Write(other, file.other[0], offset, data, NonCached()), flt::STATUS_SUCCESS);
            Apply(file, offset, data);
            return;
        }
        case 8:
        case 9: {  // a handle is closed
            if (otherOpen && Chance(50)) {
                file.other.clear();
            } else if (!file.server.empty()) {
                file.server.erase(file.server.begin() + static_cast<std::ptrdiff_t>(Pick(file.server.size())));
            }
            Closed(file);
            return;
        }
        case 10:
            sim.RunLazyWriter();
            return;
        case 11:  // the memory manager lets go of an unused file's section
            if (file.server.empty() && file.other.empty()) {
                sim.ReleaseSections(*file.stream);
                file.recorded = false;
            }
            return;
        case 12: {
            const wire::ControlOperation operation =
                protectionOn ? wire::ControlOperation::KeyUnplugged : wire::ControlOperation::KeyPlugged;
            ASSERT_EQ(operation == wire::ControlOperation::KeyPlugged ? Send(operation, 16, TestKey) : Send(operation),
                      flt::STATUS_SUCCESS);
            protectionOn = !protectionOn;
            return;
        }
        default:
            ASSERT_EQ(Send(Chance(50) ? wire::ControlOperation::CanOutSet : wire::ControlOperation::CanOutClr),
                      flt::STATUS_SUCCESS);
            ASSERT_EQ(SetDebug(Chance(50) ? 0 : DebugLevelAtLoad), flt::STATUS_SUCCESS);
            return;
    }
}

void ModelTest::Check() {
    for (ModelFile& file : files) {
        const auto stored = Stored(file);
        for (std::uint64_t page = 0; page < FileBytes; page += sim::PageBytes) {
            bool dirty = false;
            {
                std::lock_guard guard(file.stream->Lock);
                const auto cached = file.stream->Cache.find(page);
                dirty = cached != file.stream->Cache.end() && cached->second.Dirty;
            }
            if (dirty) continue;
            ASSERT_EQ(sim.DiskBytes(*file.stream, page, sim::PageBytes), Slice(stored, page, sim::PageBytes))
                << file.path << " page at " << page;
        }
    }
    ASSERT_THAT(sim.Violations(), ::testing::IsEmpty());
}

TEST_P(ModelTest, EveryStepKeepsTheModel) {
    for (int step = 0; step < Steps; ++step) {
        SCOPED_TRACE(::testing::Message() << "step " << step);
        Step();
        if (HasFatalFailure()) return;
        Check();
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ModelTest, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u));

}  // namespace
}  // namespace qbx::core::testing

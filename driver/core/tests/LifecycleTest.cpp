// Load, unload, attaching to volumes and finding where process objects keep image names.

#include "DriverFixture.h"

#include <cstring>

namespace qbx::core::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class LifecycleTest : public DriverFixture {};

TEST_F(LifecycleTest, UnloadPrintsItsLinesAndLeavesNothing) {
    ASSERT_EQ(Load(), flt::STATUS_SUCCESS);
    // The lines from loading are cleared so that only the two unload lines remain.
    sim.ClearDebugLines();
    ASSERT_EQ(sim.UnloadFilter(), flt::STATUS_SUCCESS);
    EXPECT_THAT(Lines(), ElementsAre("QBXFlt Enter Unload!", "QBXFlt Leave Unload!"));
    EXPECT_FALSE(sim.FilterRegistered());
    EXPECT_FALSE(sim.PortExists(wire::ControlPortName));
}

// The driver object outlives its unload: nothing of the key may stay in it.
TEST_F(LifecycleTest, UnloadWipesTheKey) {
    ASSERT_EQ(Load(), flt::STATUS_SUCCESS);
    ASSERT_EQ(Send(wire::ControlOperation::KeyPlugged, 16, std::vector<std::uint8_t>(16, 'k')), flt::STATUS_SUCCESS);
    ASSERT_EQ(sim.UnloadFilter(), flt::STATUS_SUCCESS);
    // After unload, the key area reads as a default KeyBytes.
    EXPECT_EQ(driver->Cipher().KeyArea(), DataCipher::KeyBytes{});
    std::vector<std::uint8_t> afterUnload(8192, 0x42);
    std::vector<std::uint8_t> zeroKey = afterUnload;
    // Encrypting with the unloaded driver's cipher matches a default-built DataCipher, so the
    // cipher acts as if no key had ever been plugged.
    driver->Cipher().EncryptBuffer(afterUnload.data(), afterUnload.size());
    DataCipher().EncryptBuffer(zeroKey.data(), zeroKey.size());
    EXPECT_EQ(afterUnload, zeroKey);
}

TEST_F(LifecycleTest, ANewLoadStartsFromTheLoadValues) {
    ASSERT_EQ(Load(), flt::STATUS_SUCCESS);
    ASSERT_EQ(Send(wire::ControlOperation::KeyPlugged, 16, std::vector<std::uint8_t>(16, 'k')), flt::STATUS_SUCCESS);
    // Each switch is moved away from its load value before the unload.
    ASSERT_EQ(Send(wire::ControlOperation::CanOutSet), flt::STATUS_SUCCESS);
    ASSERT_EQ(SetDebug(0), flt::STATUS_SUCCESS);
    ASSERT_EQ(KeyStatus(), 1);
    ASSERT_EQ(sim.UnloadFilter(), flt::STATUS_SUCCESS);
    // The old driver object is destroyed before the same simulator is loaded again.
    driver.reset();
    ASSERT_EQ(Load(), flt::STATUS_SUCCESS);
    // The second load finds the same values that MessagesTest checks before any message.
    EXPECT_EQ(KeyStatus(), 0);
    EXPECT_TRUE(driver->ExportForbidden());
    EXPECT_EQ(driver->Debug().Level(), 0x34Fu);
    EXPECT_EQ(driver->Cipher().KeyArea(), DataCipher::KeyBytes{});
}

TEST_F(LifecycleTest, DriversInOneProcessAreIndependent) {
    sim::Simulator otherSim;
    std::unique_ptr<Driver> other;
    {
        // The second driver is loaded bound to its own simulator's system thread.
        auto bound = otherSim.Bind(otherSim.SystemThread());
        ASSERT_EQ(Driver::DriverEntry(otherSim, other), flt::STATUS_SUCCESS);
    }
    ASSERT_EQ(Load(), flt::STATUS_SUCCESS);
    ASSERT_EQ(Send(wire::ControlOperation::KeyPlugged, 16, std::vector<std::uint8_t>(16, 'k')), flt::STATUS_SUCCESS);
    // Plugging a key into one driver leaves protection off in the other.
    EXPECT_TRUE(driver->ProtectionOn());
    EXPECT_FALSE(other->ProtectionOn());
    other.reset();
    // The second simulator is checked for leaks here, because TearDown checks only the fixture's
    // simulator.
    EXPECT_EQ(otherSim.Leaks(), "");
}

// Each value names one step of DriverEntry that is made to fail.
enum class Failing { Register, Lookaside, ControlPort, ExemptionPort, StartFiltering };

struct EntryFailure {
    const char* name;
    Failing step;
};

class EntryFailureTest : public DriverFixture, public ::testing::WithParamInterface<EntryFailure> {};

TEST_P(EntryFailureTest, UndoesEverythingAndReturnsTheStatus) {
    // Every step fails with the same status, so Load is expected to return it.
    constexpr flt::NTSTATUS failure = flt::STATUS_INSUFFICIENT_RESOURCES;
    switch (GetParam().step) {
        case Failing::Register:
            sim.Faults.RegisterFilter = failure;
            break;
        case Failing::Lookaside:
            sim.Pool().FailAllocations(sim::TagLookasideList);
            break;
        case Failing::ControlPort:
            sim.FailPortCreation(wire::ControlPortName, failure);
            break;
        case Failing::ExemptionPort:
            sim.FailPortCreation(wire::ExemptionPortName, failure);
            break;
        case Failing::StartFiltering:
            sim.Faults.StartFiltering = failure;
            break;
    }
    // Whichever step fails, the driver stays null, no filter is registered, no port exists, the
    // volume is not attached and no line is printed.
    EXPECT_EQ(Load(), failure);
    EXPECT_EQ(driver, nullptr);
    EXPECT_FALSE(sim.FilterRegistered());
    EXPECT_FALSE(sim.PortExists(wire::ControlPortName));
    EXPECT_FALSE(sim.PortExists(wire::ExemptionPortName));
    EXPECT_FALSE(sim.Attached(volume));
    EXPECT_THAT(Lines(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Load, EntryFailureTest,
                         ::testing::Values(EntryFailure{"register", Failing::Register},
                                           EntryFailure{"lookaside", Failing::Lookaside},
                                           EntryFailure{"control_port", Failing::ControlPort},
                                           EntryFailure{"exemption_port", Failing::ExemptionPort},
                                           EntryFailure{"start_filtering", Failing::StartFiltering}),
                         [](const auto& row) { return std::string(row.param.name); });

// Without security descriptors neither port is created, yet the load succeeds and volumes attach.
// KeyStatus gives -1 because its connect fails.
TEST_F(LifecycleTest, WithoutSecurityDescriptorsTheDriverLoadsWithoutPorts) {
    sim.Faults.SecurityDescriptor = flt::STATUS_INSUFFICIENT_RESOURCES;
    ASSERT_EQ(Load(), flt::STATUS_SUCCESS);
    EXPECT_FALSE(sim.PortExists(wire::ControlPortName));
    EXPECT_FALSE(sim.PortExists(wire::ExemptionPortName));
    EXPECT_EQ(KeyStatus(), -1);
    EXPECT_TRUE(sim.Attached(volume));
}

// ---- volumes

struct VolumeCase {
    const char* name;
    sim::VolumeSpec spec;
    // Says whether the volume is expected to get an instance and a record.
    bool attached;
    std::u16string displayName;
    // The expected sector size in the record; it is 0 when the volume is not attached.
    std::uint32_t sectorSize;
};

// By default the volume has the device name \Device\HarddiskVolume7 and the file system device
// name \Ntfs.
sim::VolumeSpec Spec(std::optional<char> letter, flt::FileSystemType fileSystem, flt::DeviceType device,
                     std::uint32_t sector, std::u16string deviceName = u"\\Device\\HarddiskVolume7",
                     std::u16string fileSystemName = u"\\Ntfs") {
    sim::VolumeSpec spec;
    spec.DriveLetter = letter;
    spec.FileSystem = fileSystem;
    spec.DeviceType = device;
    spec.SectorSize = sector;
    spec.DeviceName = std::move(deviceName);
    spec.FileSystemDeviceName = std::move(fileSystemName);
    return spec;
}

class VolumeTest : public DriverFixture, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(VolumeTest, GetsAnInstanceWithItsName) {
    ASSERT_EQ(Load(), flt::STATUS_SUCCESS);
    const VolumeCase& c = GetParam();
    sim::SimVolume& added = sim.AddVolume(c.spec);
    EXPECT_EQ(sim.Attached(added), c.attached);
    flt::ContextRef<VolumeContext> record;
    // A volume that is not attached has no context and reports STATUS_NOT_FOUND.
    const flt::NTSTATUS found = flt::GetVolumeContext(sim, driver->Records().Filter, added, record);
    if (!c.attached) {
        EXPECT_EQ(found, flt::STATUS_NOT_FOUND);
        return;
    }
    ASSERT_EQ(found, flt::STATUS_SUCCESS);
    EXPECT_EQ(record->Name.View(), c.displayName);
    EXPECT_EQ(record->SectorSize, c.sectorSize);
    std::string ansi;
    // The instance-setup line prints the ANSI form of the name.
    sim.UnicodeToAnsi(c.displayName, ansi);
    EXPECT_THAT(Lines(), Contains("QBXFlt InstanceSetup Volume=" + ansi));
}

// A drive letter gives a name such as "D:". Without a letter, the device name followed by a colon
// is used, and network volumes use it even when they have a letter. With no device name, the file
// system device name is used. With no name at all, or on a Raw file system, the volume is not
// attached. A 256-byte sector is recorded as 512.
INSTANTIATE_TEST_SUITE_P(
    Volumes, VolumeTest,
    ::testing::Values(
        VolumeCase{"letter", Spec('D', flt::FileSystemType::Ntfs, flt::DeviceType::Disk, 512), true, u"D:", 512},
        VolumeCase{"small_sectors", Spec('E', flt::FileSystemType::Fat, flt::DeviceType::Disk, 256), true, u"E:", 512},
        VolumeCase{"large_sectors", Spec('F', flt::FileSystemType::Ntfs, flt::DeviceType::Disk, 4096), true, u"F:",
                   4096},
        VolumeCase{"no_letter", Spec(std::nullopt, flt::FileSystemType::Ntfs, flt::DeviceType::Disk, 512), true,
                   u"\\Device\\HarddiskVolume7:", 512},
        VolumeCase{
            "network",
            Spec(std::nullopt, flt::FileSystemType::Network, flt::DeviceType::NetworkFileSystem, 512, u"\\Device\\Mup"),
            true, u"\\Device\\Mup:", 512},
        VolumeCase{"network_with_letter",
                   Spec('Z', flt::FileSystemType::Network, flt::DeviceType::NetworkFileSystem, 512, u"\\Device\\Mup"),
                   true, u"\\Device\\Mup:", 512},
        VolumeCase{"file_system_name_only",
                   Spec(std::nullopt, flt::FileSystemType::Fat, flt::DeviceType::Disk, 512, u"", u"\\FatCdrom"), true,
                   u"\\FatCdrom:", 512},
        VolumeCase{"no_name_at_all", Spec(std::nullopt, flt::FileSystemType::Fat, flt::DeviceType::Disk, 512, u"", u""),
                   false, u"", 0},
        VolumeCase{"raw", Spec('G', flt::FileSystemType::Raw, flt::DeviceType::Disk, 512), false, u"", 0}),
    [](const auto& row) { return std::string(row.param.name); });

// Three failures each leave the volume unattached: the properties query, the name allocation
// (tried on a letterless volume) and the context allocation.
TEST_F(LifecycleTest, AVolumeThatCannotBeDescribedIsNotAttached) {
    ASSERT_EQ(Load(), flt::STATUS_SUCCESS);
    sim.Faults.VolumeProperties = flt::STATUS_UNSUCCESSFUL;
    EXPECT_FALSE(sim.Attached(sim.AddVolume({})));
    sim.Faults.VolumeProperties = flt::STATUS_SUCCESS;
    sim.Pool().FailAllocations(TagVolumeName);
    EXPECT_FALSE(
        sim.Attached(sim.AddVolume(Spec(std::nullopt, flt::FileSystemType::Ntfs, flt::DeviceType::Disk, 512))));
    sim.Pool().StopFailing(TagVolumeName);
    sim.Pool().FailAllocations(TagVolumeContext);
    EXPECT_FALSE(sim.Attached(sim.AddVolume({})));
}

TEST_F(LifecycleTest, DismountingAVolumeFreesItsRecord) {
    ASSERT_EQ(Load(), flt::STATUS_SUCCESS);
    sim::SimVolume& added = sim.AddVolume(Spec(std::nullopt, flt::FileSystemType::Ntfs, flt::DeviceType::Disk, 512));
    // before includes the new volume's record, so dismounting must drop exactly one live context
    // and its name buffer.
    const std::int64_t before = sim.LiveContexts();
    sim.DismountVolume(added);
    EXPECT_EQ(sim.LiveContexts(), before - 1);
    EXPECT_EQ(sim.Pool().Outstanding(TagVolumeName), 0);
}

// ---- image names

struct ImageNameCase {
    const char* name;
    std::uint32_t offset;
    // Says whether the scan is expected to locate the name at that offset.
    bool found;
};

class ImageNameOffsetTest : public DriverFixture, public ::testing::WithParamInterface<ImageNameCase> {
protected:
    // The offset must reach the simulator before it is built, so a static function computes the
    // options for the base constructor.
    ImageNameOffsetTest() : DriverFixture(Options()) {}
    static sim::SimOptions Options() {
        sim::SimOptions options;
        options.ImageNameOffset = GetParam().offset;
        return options;
    }
};

TEST_P(ImageNameOffsetTest, IsFoundWithinTheFirst12288Bytes) {
    ASSERT_EQ(Load(), flt::STATUS_SUCCESS);
    const ImageNameCase& c = GetParam();
    EXPECT_EQ(driver->ImageNameOffset(), c.found ? c.offset : 0u);
    auto bound = sim.Bind(sim.AddThread(sim.AddProcess("sqlservr.exe")));
    char name[ProcessNameBytes];
    driver->GetProcessName(name);
    EXPECT_STREQ(name, c.found ? "sqlservr.exe" : "???");
}

// 0x2FFF is the last start inside the first 0x3000 (12288) bytes, so it is found; 0x3000 lies
// beyond them and is not.
INSTANTIATE_TEST_SUITE_P(Scan, ImageNameOffsetTest,
                         ::testing::Values(ImageNameCase{"usual", 0x174, true},
                                           ImageNameCase{"last_start", 0x2FFF, true},
                                           ImageNameCase{"beyond", 0x3000, false}),
                         [](const auto& row) { return std::string(row.param.name); });

class NamelessSystemTest : public DriverFixture {
protected:
    NamelessSystemTest() : DriverFixture(Options()) {}
    static sim::SimOptions Options() {
        sim::SimOptions options;
        // The system process's object holds no name, so the scan finds nothing and every name
        // falls back.
        options.SystemNameInObject = false;
        return options;
    }
};

TEST_F(NamelessSystemTest, EveryProcessIsNamedQuestionMarks) {
    ASSERT_EQ(Load(), flt::STATUS_SUCCESS);
    EXPECT_EQ(driver->ImageNameOffset(), 0u);
    for (const char* image : {"sqlservr.exe", "services.exe"}) {
        auto bound = sim.Bind(sim.AddThread(sim.AddProcess(image)));
        char name[ProcessNameBytes];
        driver->GetProcessName(name);
        EXPECT_STREQ(name, "???");
    }
}

// The image name has 31 characters, and only its first 15 are kept.
TEST_F(LifecycleTest, ImageNamesAreCutTo15Characters) {
    ASSERT_EQ(Load(), flt::STATUS_SUCCESS);
    auto bound = sim.Bind(sim.AddThread(sim.AddProcess("DeviceDisplayObjectProvider.exe")));
    char name[ProcessNameBytes];
    driver->GetProcessName(name);
    EXPECT_STREQ(name, "DeviceDisplayOb");
}

TEST(ImageNameScanTest, TakesTheFirstMatchAndNeedsAllSixCharacters) {
    std::vector<std::uint8_t> object(0x3100, 0x90);
    // Five of the six characters are not a match.
    std::memcpy(object.data() + 0x2000, "Syste", 5);
    EXPECT_EQ(FindImageNameOffset(object), 0u);
    // There are two whole matches, at 0x2100 and 0x2200, and the first one wins. Cut to 0x2105
    // bytes, the object ends one byte before the match at 0x2100 is complete, so nothing is found.
    std::memcpy(object.data() + 0x2100, "System", 6);
    std::memcpy(object.data() + 0x2200, "System", 6);
    EXPECT_EQ(FindImageNameOffset(object), 0x2100u);
    // An object shorter than the scan is scanned to its end only.
    EXPECT_EQ(FindImageNameOffset(std::span(object).first(0x2105)), 0u);
}

}  // namespace
}  // namespace qbx::core::testing

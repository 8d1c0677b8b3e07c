// Stream records: building, attaching, replacing and letting go of them.

#include "DriverFixture.h"
#include "driver/fileform/FileForm.h"

#include <algorithm>

namespace qbx::core::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class FileRecordsTest : public DriverFixture {
protected:
    void SetUp() override {
        ASSERT_EQ(Load(), flt::STATUS_SUCCESS);
        // The server opens files only once a key is plugged.
        ASSERT_EQ(Send(wire::ControlOperation::KeyPlugged, 16, std::vector<std::uint8_t>(16, 'K')),
                  flt::STATUS_SUCCESS);
        // Every test works on this 8192-byte file of zeros, opened through OpenFile.
        sim.PutFile(volume, "\\data\\a.mdf", std::vector<std::uint8_t>(8192, 0));
        // The lines from loading and KeyPlugged are cleared so that only each test's own lines are
        // compared.
        sim.ClearDebugLines();
    }

    sim::SimHandle OpenFile() {
        sim::OpenResult opened = sim.Open(sqlserver, volume, "\\data\\a.mdf");
        EXPECT_EQ(opened.Status, flt::STATUS_SUCCESS);
        return std::move(opened.Handle);
    }

    void Attach(sim::SimHandle& handle, std::uint32_t flags, std::string_view name) {
        // SetStreamContext runs bound to the sqlserver thread, so the process it sees is that
        // thread's process.
        auto bound = sim.Bind(sqlserver);
        SetStreamContext(driver->Records(), sim.ObjectsOf(handle), flags, name);
    }

    flt::ContextRef<StreamContext> Lookup(sim::SimHandle& handle) {
        const flt::FltObjects objects = sim.ObjectsOf(handle);
        flt::ContextRef<StreamContext> record;
        // record is left empty when the stream has no record; this is how the tests check that
        // nothing was attached.
        flt::GetStreamContext(sim, *objects.Instance, *objects.FileObject, record);
        return record;
    }

    std::size_t Count(const std::string& line) const {
        const auto lines = Lines();
        // Only exact whole lines are counted, not substrings.
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }

    sim::SimThread& sqlserver = sim.AddThread(sim.AddProcess("sqlservr.exe"));
};

TEST_F(FileRecordsTest, ARecordIsSharedByEveryFileObjectOfTheFile) {
    sim::SimHandle first = OpenFile();
    sim::SimHandle second = OpenFile();
    Attach(first, fileform::STM_PLAIN, "C:\\data\\a.mdf");
    // The record is attached through the first handle and found through the second, so the record
    // belongs to the stream and not to one file object.
    flt::ContextRef<StreamContext> record = Lookup(second);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->stmFlags.load(), fileform::STM_PLAIN);
    EXPECT_STREQ(record->FileName, "C:\\data\\a.mdf");
    // The record's resource is no longer held once SetStreamContext has returned.
    EXPECT_FALSE(static_cast<sim::SimResource&>(*record->Resource).Owned());
    char line[80];
    // FO is the file object's id in eight hex digits. The expected line names the first handle,
    // the one the record was attached through.
    std::snprintf(line, sizeof line, "QBXFlt SetStreamContext: FO=%08X stmFlags=80000000",
                  sim.FileObjectId(*first.File()));
    EXPECT_THAT(Lines(), ElementsAre(line));
}

TEST_F(FileRecordsTest, ReplacingReleasesTheOldRecordOnceWhenItsLastHolderLetsGo) {
    sim::SimHandle handle = OpenFile();
    Attach(handle, fileform::STM_PLAIN, "old");
    // held keeps the old record alive after it has been replaced.
    flt::ContextRef<StreamContext> held = Lookup(handle);
    Attach(handle, 0, "new");
    EXPECT_STREQ(Lookup(handle)->FileName, "new");
    // While held still references the old record, replacing it does not clear it.
    EXPECT_EQ(Count("StreamContext Clear! fn=old"), 0u);
    EXPECT_EQ(held->stmFlags.load(), fileform::STM_PLAIN);
    // Dropping the last reference clears the old record exactly once and leaves the new record
    // untouched.
    held.Reset();
    EXPECT_EQ(Count("StreamContext Clear! fn=old"), 1u);
    EXPECT_EQ(Count("StreamContext Clear! fn=new"), 0u);
}

TEST_F(FileRecordsTest, TheRecordGoesWithTheStreamAndItsLinePassesEveryGate) {
    // At level 0 the gated lines are silent, so the Clear line can appear only if it passes every
    // gate.
    ASSERT_EQ(SetDebug(0), flt::STATUS_SUCCESS);
    {
        sim::SimHandle handle = OpenFile();
        Attach(handle, 0, "C:\\data\\a.mdf");
    }
    // No data section was created: the last close tears the stream down.
    EXPECT_THAT(Lines(), ElementsAre("StreamContext Clear! fn=C:\\data\\a.mdf"));
}

TEST_F(FileRecordsTest, ACachedFileKeepsItsRecordUntilTheSectionGoes) {
    sim::SimStream* stream = sim.FindFile(volume, "\\data\\a.mdf");
    // Reads of a file with a record are refused while protection is off.
    const std::vector<std::uint8_t> key(16, 'K');
    ASSERT_EQ(Send(wire::ControlOperation::KeyPlugged, 16, key), flt::STATUS_SUCCESS);
    {
        sim::SimHandle handle = OpenFile();
        Attach(handle, 0, "a");
        std::vector<std::uint8_t> buffer(512);
        // This read goes through the cache, so a data section keeps the stream alive after the
        // handle closes.
        ASSERT_EQ(sim.Read(sqlserver, handle, 0, buffer).Status, flt::STATUS_SUCCESS);
    }
    // The handle is closed, but the section still holds the stream, so the record is not cleared.
    EXPECT_EQ(Count("StreamContext Clear! fn=a"), 0u);
    sim::SimHandle reopened = OpenFile();
    // A new open of the same file finds the record that is still attached.
    EXPECT_TRUE(Lookup(reopened));
    reopened.Close();
    // Releasing the sections tears the stream down, and that clears the record once.
    sim.ReleaseSections(*stream);
    EXPECT_EQ(Count("StreamContext Clear! fn=a"), 1u);
}

TEST_F(FileRecordsTest, NoRecordIsAttachedWithoutItsResource) {
    sim::SimHandle handle = OpenFile();
    // When the resource allocation fails, Attach attaches nothing.
    sim.Pool().FailAllocations(TagResource);
    Attach(handle, 0, "a");
    EXPECT_FALSE(Lookup(handle));
    // A stream that has a record keeps it.
    sim.Pool().StopFailing(TagResource);
    Attach(handle, 0, "kept");
    sim.Pool().FailAllocations(TagResource);
    // The attach of "lost" fails in the same way, and the earlier record "kept" stays in place.
    Attach(handle, fileform::STM_PLAIN, "lost");
    EXPECT_STREQ(Lookup(handle)->FileName, "kept");
}

TEST_F(FileRecordsTest, NoRecordIsAttachedWithoutItsMemory) {
    sim::SimHandle handle = OpenFile();
    sim.Pool().FailAllocations(TagStreamContext);
    Attach(handle, 0, "a");
    EXPECT_FALSE(Lookup(handle));
    // No Clear line appears here, unlike the refused attach below, where a record that was already
    // built has to be freed.
    EXPECT_THAT(Lines(), IsEmpty());
}

TEST_F(FileRecordsTest, ARecordThatCannotBeAttachedIsFreedAndTheOldOneStays) {
    sim::SimHandle handle = OpenFile();
    Attach(handle, 0, "kept");
    // The filter now refuses the attach after the record has been built.
    sim.Faults.SetStreamContext = flt::STATUS_FLT_DELETING_OBJECT;
    Attach(handle, fileform::STM_PLAIN, "refused");
    // The refused record is cleared at once, exactly one time.
    EXPECT_EQ(Count("StreamContext Clear! fn=refused"), 1u);
    sim.Faults.SetStreamContext = flt::STATUS_SUCCESS;
    EXPECT_STREQ(Lookup(handle)->FileName, "kept");
}

TEST_F(FileRecordsTest, NamesAreKeptUpTo511Characters) {
    sim::SimHandle handle = OpenFile();
    const std::string exact(511, 'n');
    Attach(handle, 0, exact);
    EXPECT_EQ(std::string(Lookup(handle)->FileName), exact);
    // A name of 511 characters is kept whole; a name of 600 characters keeps only its first 511.
    Attach(handle, 0, std::string(600, 'm'));
    EXPECT_EQ(std::string(Lookup(handle)->FileName), std::string(511, 'm'));
}

TEST_F(FileRecordsTest, DeletingTheRecordLeavesTheStreamUnprotected) {
    sim::SimHandle handle = OpenFile();
    Attach(handle, 0, "a");
    const flt::FltObjects objects = sim.ObjectsOf(handle);
    EXPECT_EQ(sim.DeleteStreamContext(*objects.Instance, *objects.FileObject), flt::STATUS_SUCCESS);
    EXPECT_FALSE(Lookup(handle));
    // Deleting the record from the stream clears it once, and lookups then find nothing.
    EXPECT_EQ(Count("StreamContext Clear! fn=a"), 1u);
}

TEST_F(FileRecordsTest, UnloadLetsGoOfEveryRecord) {
    sim::SimHandle handle = OpenFile();
    Attach(handle, 0, "a");
    // The filter is unloaded while the handle is still open, and the attached record is still
    // cleared.
    ASSERT_EQ(sim.UnloadFilter(), flt::STATUS_SUCCESS);
    EXPECT_EQ(Count("StreamContext Clear! fn=a"), 1u);
}

TEST_F(FileRecordsTest, CompletionRecordsCarryAStreamReferenceAndRunOut) {
    sim::SimHandle handle = OpenFile();
    Attach(handle, 0, "a");
    {
        // The entry comes from the driver's lookaside list of completion records.
        auto entry = flt::LookasideEntry<CompletionRecord>::Allocate(driver->CompletionRecords());
        ASSERT_TRUE(entry);
        entry->Stream = Lookup(handle);
        // Handed to a post-operation as its completion context, and taken back there.
        void* context = entry.Release();
        // Wrapping the raw pointer again gives ownership back, so the entry returns to the list
        // and drops its stream reference when adopted leaves scope.
        flt::LookasideEntry<CompletionRecord> adopted(driver->CompletionRecords(),
                                                      static_cast<CompletionRecord*>(context));
        EXPECT_STREQ(adopted->Stream->FileName, "a");
    }
    // With the list exhausted, Allocate yields an empty entry.
    sim.Faults.LookasideExhausted = true;
    EXPECT_FALSE(flt::LookasideEntry<CompletionRecord>::Allocate(driver->CompletionRecords()));
    // No completion record stays outstanding, because the adopted one was given back.
    EXPECT_EQ(sim.Pool().Outstanding(TagCompletion), 0);
}

}  // namespace
}  // namespace qbx::core::testing

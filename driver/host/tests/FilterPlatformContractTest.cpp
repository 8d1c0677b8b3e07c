// The filter platform as the driver core relies on it, run against both hosts: the simulator
// and the Linux host on a real mount. Each host is driven the way a program uses it (open,
// read, write, close); a small filter of the test's own checks what reaches it.

#include "driver/fuse/LinuxFilterManager.h"
#include "driver/fuse/tests/ForwardHooks.h"
#include "driver/fuse/tests/MountedFolder.h"
#include "driver/sim/Simulator.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qbx::host::test {
namespace {

// The file tests work in units of this size; a.dat starts as four of them, all 'a'.
constexpr std::size_t Sector = 512;

// ---- the hosts, each behind the same small surface

class SimulatorHost {
public:
    using File = sim::SimHandle;

    // The simulator needs nothing from the machine, so it never skips.
    bool Usable(std::string&) { return true; }
    flt::FilterManager& Manager() { return sim_; }
    void Put(const std::string& name, const std::string& bytes) {
        // Called from SetUp, before any filter is registered.
        sim_.PutFile(volume_, Path(name), std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }
    std::string Stored(const std::string& name) {
        const auto bytes = sim_.DiskBytes(*sim_.FindFile(volume_, Path(name)));
        return {bytes.begin(), bytes.end()};
    }
    // 0, or the error a program would see.
    int Open(const std::string& name, File& file) {
        sim::OpenSpec spec;
        // Asks for write access so that, as with O_RDWR on Linux, the handle can be written too.
        spec.DesiredAccess |= flt::FILE_WRITE_DATA;
        sim::OpenResult opened = sim_.Open(thread_, volume_, Path(name), spec);
        // Statuses become errno values so both hosts report an open the same way to the tests.
        if (opened.Status == flt::STATUS_ACCESS_DENIED) return EACCES;
        if (!flt::NT_SUCCESS(opened.Status)) return EIO;
        file = std::move(opened.Handle);
        return 0;
    }
    std::string Read(File& file, std::uint64_t offset, std::size_t count) {
        std::vector<std::uint8_t> bytes(count);
        const sim::IoResult result = sim_.Read(thread_, file, offset, bytes, {sim::IoKind::NonCached});
        // Information is the count of bytes read: a read of 512 that returns 300 gives a 300-byte
        // string; any failure gives an empty one.
        return flt::NT_SUCCESS(result.Status) ? std::string(bytes.begin(), bytes.begin() + result.Information) : "";
    }
    bool Write(File& file, std::uint64_t offset, const std::string& bytes) {
        const std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
        return flt::NT_SUCCESS(sim_.Write(thread_, file, offset, data, {sim::IoKind::NonCached}).Status);
    }
    void Close(File& file) { file.Close(); }
    flt::NTSTATUS Unload() { return sim_.UnloadFilter(); }
    std::int64_t ContextReferences() { return sim_.ContextReferences(); }
    // The host's own work after a close is done (the simulator's is synchronous).
    void Settle() {}

private:
    // Names are volume paths with a leading backslash, so a.dat becomes \a.dat.
    static std::string Path(const std::string& name) { return "\\" + name; }

    sim::Simulator sim_;
    // Declared after sim_, so the simulator exists when the volume and the thread are added to it.
    sim::SimVolume& volume_ = sim_.AddVolume({});
    sim::SimThread& thread_ = sim_.AddThread(sim_.AddProcess("program.exe"));
};

class LinuxHost {
public:
    using File = platform::UniqueFd;

    bool Usable(std::string& why) {
        // An empty reason means FUSE is available.
        why = fuse::test::FuseUnavailable();
        if (!why.empty()) return false;
        mount_ = std::make_unique<fuse::test::MountedFolder>(forward_);
        if (!mount_->Ready()) {
            why = "the folder could not be mounted";
            return false;
        }
        // The forwarding hooks get as target the volume the manager adds for the mount's path.
        forward_.Target = &manager_.AddVolume(mount_->Path());
        return true;
    }
    ~LinuxHost() { mount_.reset(); }
    flt::FilterManager& Manager() { return manager_; }
    void Put(const std::string& name, const std::string& bytes) {
        fuse::test::WriteFile(mount_->Underlying(name), bytes);
    }
    std::string Stored(const std::string& name) { return fuse::test::ReadFile(mount_->Underlying(name)); }
    int Open(const std::string& name, File& file) {
        // On failure errno is the error the program saw, the same kind of value
        // SimulatorHost::Open returns.
        file = platform::UniqueFd(::open(mount_->Mounted(name).c_str(), O_RDWR | O_CLOEXEC));
        return file ? 0 : errno;
    }
    std::string Read(File& file, std::uint64_t offset, std::size_t count) {
        std::string bytes(count, '\0');
        const ssize_t got = ::pread(file.Get(), bytes.data(), count, static_cast<off_t>(offset));
        // A failed pread gives an empty string, like the simulator's failed read.
        bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
        return bytes;
    }
    bool Write(File& file, std::uint64_t offset, const std::string& bytes) {
        // A short write counts as a failure.
        return ::pwrite(file.Get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Closes the descriptor; the kernel's release of the file comes later, hence Settle.
    void Close(File& file) { file.Reset(); }
    flt::NTSTATUS Unload() { return manager_.UnloadFilter(); }
    std::int64_t ContextReferences() { return manager_.ContextReferences(); }
    // The kernel sends a file's release after close() has returned.
    void Settle() {
        // Waits up to 200 times 5 ms, one second, for the references to drop to zero.
        for (int i = 0; i < 200 && manager_.ContextReferences() != 0; ++i) ::usleep(5000);
    }

private:
    fuse::LinuxFilterManager manager_{"/nonexistent"};
    fuse::test::ForwardHooks forward_;
    std::unique_ptr<fuse::test::MountedFolder> mount_;
};

// ---- the test's filter: one record type per kind, counting what reaches it

struct TestRecord final : flt::Context {};

template <class Host>
class FilterPlatformContract : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // Without FUSE or a mount the Linux tests skip; the file is laid down only for a usable
        // host.
        if (!host.Usable(why)) GTEST_SKIP() << why;
        host.Put("a.dat", std::string(4 * Sector, 'a'));
    }
    void TearDown() override {
        // Drops the test's filter first, so the check sees whether any record reference outlived
        // the filter.
        filter.reset();
        EXPECT_EQ(host.ContextReferences(), 0);
    }

    flt::FilterManager& Manager() { return host.Manager(); }

    // A registration with both record kinds, the volume record set up at attach.
    flt::Registration Registration() {
        flt::Registration registration;
        // Stream records count their cleanups in streamRecordsCleaned; volume records have no
        // cleanup.
        registration.Contexts = {{flt::ContextType::Stream, flt::PoolTag("Tsrc"),
                                  [this](flt::Context&, flt::ContextType) { ++streamRecordsCleaned; }},
                                 {flt::ContextType::Volume, flt::PoolTag("Tvol"), {}}};
        registration.InstanceSetup = [this](const flt::FltObjects& objects, std::uint32_t, flt::DeviceType,
                                            flt::FileSystemType) {
            flt::ContextRef<TestRecord> record;
            // Runs at attach: a volume record is allocated and set, and kept in volumeRecord.
            if (flt::NT_SUCCESS(flt::AllocateContext(Manager(), *filter, flt::ContextType::Volume, record)) &&
                flt::NT_SUCCESS(Manager().SetVolumeContext(*objects.Volume, *record))) {
                volumeRecord = record.Get();
                // A second set of the same record is only recorded; a volume keeps its first
                // record, as one test expects STATUS_FLT_CONTEXT_ALREADY_DEFINED here.
                secondVolumeRecord = Manager().SetVolumeContext(*objects.Volume, *record);
            }
            // Success either way, so the filter attaches even when the record could not be set.
            return flt::STATUS_SUCCESS;
        };
        registration.Unload = [this](std::uint32_t) {
            // The unload callback releases the test's filter, which is how an unload unregisters
            // it.
            filter.reset();
            return flt::STATUS_SUCCESS;
        };
        return registration;
    }
    void Start(const flt::Registration& registration) {
        // An ASSERT in a helper only ends the helper; the calling test goes on.
        ASSERT_EQ(Manager().RegisterFilter(registration, filter), flt::STATUS_SUCCESS);
        ASSERT_EQ(Manager().StartFiltering(*filter), flt::STATUS_SUCCESS);
    }
    // Gives the stream a record unless it has one: reads and writes of it then reach the filter
    // on every host.
    void GiveRecord(const flt::FltObjects& objects) {
        flt::ContextRef<TestRecord> record;
        // A stream that already has a record, from another open of the file, keeps it.
        if (flt::NT_SUCCESS(flt::GetStreamContext(Manager(), *objects.Instance, *objects.FileObject, record))) return;
        ASSERT_EQ(flt::AllocateContext(Manager(), *filter, flt::ContextType::Stream, record), flt::STATUS_SUCCESS);
        // false keeps a record another request set meanwhile instead of replacing it, failing with
        // STATUS_FLT_CONTEXT_ALREADY_DEFINED, as the stream record test shows.
        Manager().SetStreamContext(*objects.Instance, *objects.FileObject, false, *record, nullptr);
    }
    flt::OperationRegistration RecordingCreate() {
        return {flt::IrpMajor::Create,
                {},
                [this](flt::CallbackData&, const flt::FltObjects& objects, void*, std::uint32_t) {
                    // Only a create post-operation: each open gives its stream a record and
                    // nothing else.
                    GiveRecord(objects);
                    return flt::PostopStatus::FinishedProcessing;
                }};
    }

    Host host;
    flt::FilterPtr filter;
    std::atomic<int> streamRecordsCleaned{0};
    TestRecord* volumeRecord = nullptr;
    flt::NTSTATUS secondVolumeRecord = flt::STATUS_SUCCESS;
};

using Hosts = ::testing::Types<SimulatorHost, LinuxHost>;
class HostNames {
public:
    template <class T>
    static std::string GetName(int) {
        // The suffix gtest puts in each test's name, Simulator or Linux.
        return std::is_same_v<T, SimulatorHost> ? "Simulator" : "Linux";
    }
};
TYPED_TEST_SUITE(FilterPlatformContract, Hosts, HostNames);

TYPED_TEST(FilterPlatformContract, OneFilterRegistersAtATimeAndAgainOnceUnregistered) {
    this->Start(this->Registration());
    flt::FilterPtr second;
    // Collides while the first filter is registered and started.
    EXPECT_EQ(this->Manager().RegisterFilter(this->Registration(), second), flt::STATUS_OBJECT_NAME_COLLISION);
    flt::Context* context = nullptr;
    // A type value the registration has no entry for; only Stream and Volume are registered.
    EXPECT_EQ(this->Manager().AllocateContext(
                  *this->filter, static_cast<flt::ContextType>(0x8), sizeof(TestRecord),
                  [](void* memory) noexcept -> flt::Context* { return ::new (memory) TestRecord(); }, context),
              flt::STATUS_INVALID_PARAMETER)
        << "a record type the filter did not register";
    // Releasing the only reference is the unregistration this test relies on before registering
    // again.
    this->filter.reset();
    this->Start(this->Registration());
    EXPECT_NE(this->volumeRecord, nullptr) << "the new filter attached to the volume again";
}

// The post-only rule of Registration.h, a pre-operation that declines its post-operation, and
// the completion context handed from one to the other.
TYPED_TEST(FilterPlatformContract, TheRegistrationPicksTheCallbacksOfEachOperation) {
    std::atomic<int> creates{0}, readPres{0}, readPosts{0}, writePres{0}, writePosts{0}, handedOn{0};
    // Its address is a value no other completion context can equal.
    static int marker = 0;
    flt::Registration registration = this->Registration();
    registration.Operations = {
        {flt::IrpMajor::Create,
         {},
         [&](flt::CallbackData&, const flt::FltObjects& objects, void*, std::uint32_t) {
             ++creates;
             this->GiveRecord(objects);
             return flt::PostopStatus::FinishedProcessing;
         }},
        {flt::IrpMajor::Read,
         [&](flt::CallbackData&, const flt::FltObjects&, void*&) {
             ++readPres;
             // Declines the post-operation, so readPosts stays 0.
             return flt::PreopStatus::SuccessNoCallback;
         },
         [&](flt::CallbackData&, const flt::FltObjects&, void*, std::uint32_t) {
             ++readPosts;
             return flt::PostopStatus::FinishedProcessing;
         }},
        {flt::IrpMajor::Write,
         [&](flt::CallbackData&, const flt::FltObjects&, void*& completion) {
             ++writePres;
             // Handed to the write post-operation as its completion argument.
             completion = &marker;
             return flt::PreopStatus::SuccessWithCallback;
         },
         [&](flt::CallbackData&, const flt::FltObjects&, void* completion, std::uint32_t) {
             ++writePosts;
             if (completion == &marker) ++handedOn;
             return flt::PostopStatus::FinishedProcessing;
         }},
    };
    this->Start(registration);
    typename TypeParam::File file;
    ASSERT_EQ(this->host.Open("a.dat", file), 0);
    EXPECT_EQ(this->host.Read(file, 0, Sector), std::string(Sector, 'a'));
    EXPECT_TRUE(this->host.Write(file, 0, std::string(Sector, 'b')));
    this->host.Close(file);
    // One open runs the create post-operation once though no pre-operation asked for it.
    EXPECT_EQ(creates.load(), 1) << "a post-operation without a pre-operation runs on every request";
    EXPECT_EQ(readPres.load(), 1);
    EXPECT_EQ(readPosts.load(), 0) << "the pre-operation declined it";
    EXPECT_EQ(writePres.load(), 1);
    EXPECT_EQ(writePosts.load(), 1);
    // The write post-operation got the pointer its pre-operation set.
    EXPECT_EQ(handedOn.load(), 1);
}

// Two opens of one file share its stream record; set, replace and delete follow the platform's
// rules, every lookup is a reference of the caller's own, and each record is cleaned up once.
TYPED_TEST(FilterPlatformContract, StreamRecordsAreSharedCountedAndCleanedUpOnce) {
    // Held by the create callback for its whole run, and by the test while it reads seen and
    // steps.
    std::mutex noted;  // the host's threads write what the test reads
    std::vector<flt::Context*> seen;
    std::vector<flt::NTSTATUS> steps;
    flt::Registration registration = this->Registration();
    registration.Operations = {
        {flt::IrpMajor::Create, {}, [&](flt::CallbackData&, const flt::FltObjects& objects, void*, std::uint32_t) {
             std::lock_guard guard(noted);
             flt::FilterManager& manager = this->Manager();
             flt::Instance& instance = *objects.Instance;
             flt::FileObject& file = *objects.FileObject;
             flt::ContextRef<TestRecord> volume;
             steps.push_back(flt::GetVolumeContext(manager, *objects.Filter, *objects.Volume, volume));
             EXPECT_EQ(volume.Get(), this->volumeRecord);
             flt::ContextRef<TestRecord> found;
             // The first open finds no record and gives one; the second finds it and runs the set,
             // replace and delete steps below.
             if (!flt::NT_SUCCESS(flt::GetStreamContext(manager, instance, file, found))) {
                 this->GiveRecord(objects);
                 flt::GetStreamContext(manager, instance, file, found);
                 seen.push_back(found.Get());
                 return flt::PostopStatus::FinishedProcessing;
             }
             seen.push_back(found.Get());
             flt::ContextRef<TestRecord> fresh;
             flt::AllocateContext(manager, *this->filter, flt::ContextType::Stream, fresh);
             flt::ContextRef<flt::Context> old;
             // With false the set fails with STATUS_FLT_CONTEXT_ALREADY_DEFINED and still returns
             // the current record in old.
             steps.push_back(manager.SetStreamContext(instance, file, false, *fresh, &old));
             EXPECT_EQ(old.Get(), found.Get());
             old.Reset();
             // With true the fresh record replaces found, which comes back in old and is cleaned
             // up once its last reference goes.
             steps.push_back(manager.SetStreamContext(instance, file, true, *fresh, &old));
             EXPECT_EQ(old.Get(), found.Get());
             flt::ContextRef<TestRecord> now;
             flt::GetStreamContext(manager, instance, file, now);
             EXPECT_EQ(now.Get(), fresh.Get());
             // Deleting succeeds once; then the lookup and a second delete both give
             // STATUS_NOT_FOUND.
             steps.push_back(manager.DeleteStreamContext(instance, file));
             steps.push_back(flt::GetStreamContext(manager, instance, file, now));
             steps.push_back(manager.DeleteStreamContext(instance, file));
             return flt::PostopStatus::FinishedProcessing;
         }}};
    this->Start(registration);
    EXPECT_EQ(this->secondVolumeRecord, flt::STATUS_FLT_CONTEXT_ALREADY_DEFINED) << "a volume keeps its record";
    typename TypeParam::File first, second;
    ASSERT_EQ(this->host.Open("a.dat", first), 0);
    ASSERT_EQ(this->host.Open("a.dat", second), 0);
    std::unique_lock guard(noted);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], seen[1]) << "the second open found the first one's record";
    // Two volume lookups, one per open, then the five steps of the second open in order.
    EXPECT_EQ(steps, (std::vector<flt::NTSTATUS>{flt::STATUS_SUCCESS, flt::STATUS_SUCCESS,
                                                 flt::STATUS_FLT_CONTEXT_ALREADY_DEFINED, flt::STATUS_SUCCESS,
                                                 flt::STATUS_SUCCESS, flt::STATUS_NOT_FOUND, flt::STATUS_NOT_FOUND}));
    // Checked after both opens returned, when the callback's references have gone.
    EXPECT_EQ(this->streamRecordsCleaned.load(), 2) << "the replaced record and the deleted one";
    guard.unlock();
    this->host.Close(first);
    this->host.Close(second);
    this->host.Settle();
    // Closing adds no cleanup: the stream's record was deleted in the second open.
    EXPECT_EQ(this->streamRecordsCleaned.load(), 2);
}

TYPED_TEST(FilterPlatformContract, TheFiltersOwnReadsAndWritesPassByItsCallbacks) {
    std::atomic<int> reads{0}, writes{0}, seenInside{0};
    std::string readBack;
    flt::Registration registration = this->Registration();
    // The filter writes this into the second sector, bytes 512 to 1023, while the file opens.
    const std::string own(Sector, 'o');
    registration.Operations = {
        {flt::IrpMajor::Create,
         {},
         [&](flt::CallbackData&, const flt::FltObjects& objects, void*, std::uint32_t) {
             this->GiveRecord(objects);
             std::uint32_t done = 0;
             EXPECT_EQ(this->Manager().WriteFile(*objects.Instance, *objects.FileObject, Sector, Sector, own.data(),
                                                 flt::FLTFL_IO_OPERATION_NON_CACHED, done),
                       flt::STATUS_SUCCESS);
             readBack.assign(Sector, '\0');
             EXPECT_EQ(this->Manager().ReadFile(*objects.Instance, *objects.FileObject, Sector, Sector, readBack.data(),
                                                flt::FLTFL_IO_OPERATION_NON_CACHED, done),
                       flt::STATUS_SUCCESS);
             // Stays 0 only while the filter's own WriteFile and ReadFile have not reached its
             // read and write pre-operations.
             seenInside += reads.load() + writes.load();
             return flt::PostopStatus::FinishedProcessing;
         }},
        {flt::IrpMajor::Read,
         [&](flt::CallbackData&, const flt::FltObjects&, void*&) {
             ++reads;
             return flt::PreopStatus::SuccessNoCallback;
         },
         {}},
        {flt::IrpMajor::Write,
         [&](flt::CallbackData&, const flt::FltObjects&, void*&) {
             ++writes;
             return flt::PreopStatus::SuccessNoCallback;
         },
         {}},
    };
    this->Start(registration);
    typename TypeParam::File file;
    ASSERT_EQ(this->host.Open("a.dat", file), 0);
    EXPECT_EQ(seenInside.load(), 0);
    EXPECT_EQ(readBack, own);
    // Reading the same sector through the program returns the filter's bytes and counts one read.
    EXPECT_EQ(this->host.Read(file, Sector, Sector), own) << "a program's read reaches the callbacks";
    EXPECT_EQ(reads.load(), 1);
    this->host.Close(file);
    // Four sectors: the first still 'a', the second the filter's 'o', the last two 'a'.
    EXPECT_EQ(this->host.Stored("a.dat"), std::string(Sector, 'a') + own + std::string(2 * Sector, 'a'));
}

TYPED_TEST(FilterPlatformContract, AnOpenCancelledAfterTheFactFailsWithAccessDenied) {
    flt::Registration registration = this->Registration();
    registration.Operations = {
        {flt::IrpMajor::Create, {}, [&](flt::CallbackData& data, const flt::FltObjects& objects, void*, std::uint32_t) {
             this->GiveRecord(objects);
             // Undoes the open the file system already made; the status set next is what the
             // program sees.
             this->Manager().CancelFileOpen(*objects.Instance, *objects.FileObject);
             data.IoStatus = {flt::STATUS_ACCESS_DENIED, 0};
             return flt::PostopStatus::FinishedProcessing;
         }}};
    this->Start(registration);
    // Taken after start, when the volume record is the only one referenced.
    const std::int64_t references = this->host.ContextReferences();  // the volume's record
    typename TypeParam::File file;
    // The test expects EACCES on both hosts, and the file untouched.
    EXPECT_EQ(this->host.Open("a.dat", file), EACCES);
    EXPECT_EQ(this->host.Stored("a.dat"), std::string(4 * Sector, 'a'));
    EXPECT_EQ(this->host.ContextReferences(), references);
    // One cleanup: the record given at the start of this callback.
    EXPECT_EQ(this->streamRecordsCleaned.load(), 1) << "the stream of the undone open let its record go";
}

// The filter unloads (its unload callback unregisters it) while a read is inside its
// pre-operation: the unregistration returns only after that callback has.
TYPED_TEST(FilterPlatformContract, UnloadingWaitsForTheCallbacksInFlight) {
    std::mutex lock;
    std::condition_variable changed;
    bool inside = false, release = false;
    std::atomic<bool> unloaded{false};
    std::atomic<bool> unloadedWhileInside{false};
    flt::Registration registration = this->Registration();
    registration.Operations = {
        this->RecordingCreate(),
        {flt::IrpMajor::Read,
         [&](flt::CallbackData&, const flt::FltObjects&, void*&) {
             // Tells the test the read is inside, then holds the callback until release.
             std::unique_lock guard(lock);
             inside = true;
             changed.notify_all();
             changed.wait(guard, [&] { return release; });
             // Records whether the unload had already finished while this callback was still
             // running.
             unloadedWhileInside = unloaded.load();
             return flt::PreopStatus::SuccessNoCallback;
         },
         {}},
    };
    this->Start(registration);
    typename TypeParam::File file;
    ASSERT_EQ(this->host.Open("a.dat", file), 0);
    // On its own thread, since the read blocks inside the pre-operation.
    std::thread reader([&] { this->host.Read(file, 0, Sector); });
    {
        std::unique_lock guard(lock);
        // Up to 10 s for the read to reach the filter; the unload starts only after that.
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return inside; }));
    }
    std::thread unloader([&] {
        // Runs the unload callback, which releases the test's filter.
        EXPECT_EQ(this->host.Unload(), flt::STATUS_SUCCESS);
        unloaded = true;
    });
    // Time for an unload that does not wait to finish; one that waits stays blocked meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::lock_guard guard(lock);
        release = true;
        changed.notify_all();
    }
    reader.join();
    unloader.join();
    // False means the unload returned only after the pre-operation did.
    EXPECT_FALSE(unloadedWhileInside.load());
    EXPECT_TRUE(unloaded.load());
    // The unload callback released it.
    EXPECT_FALSE(this->filter);
    this->host.Close(file);
    this->host.Settle();
    // The record given at create was cleaned once, when the filter unregistered, and closing adds
    // none.
    EXPECT_EQ(this->streamRecordsCleaned.load(), 1) << "unregistering dropped the stream's record";
}

}  // namespace
}  // namespace qbx::host::test

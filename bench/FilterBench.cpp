// The filter's cost in the simulated I/O path: the same reads and writes with the filter loaded
// and not loaded, measured in the same run. Prints loaded / not loaded per operation: outside the
// header region and on files without a record the goal is 1.10 or less (one record lookup); in the
// header region the difference is the deciphering or enciphering of up to 8192 bytes. A third
// configuration, a filter whose every callback makes one record lookup and nothing else, shows
// what the simulated filter platform itself costs per request.

#include "wire/ControlMessage.h"
#include "driver/core/Driver.h"
#include "driver/sim/Simulator.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace qbx;

// One MiB per file, so offset 65536 lies past the header region but still inside the file.
constexpr std::size_t FileBytes = 1 << 20;

enum class Filter { Loaded, NotLoaded, OneLookup };

// A filter that looks the stream's record up and lets every request pass.
flt::Registration OneLookupRegistration(flt::FilterManager& manager) {
    // The lookup lambda holds the manager by reference, so the manager must outlive the filter. In
    // this file it is the World's simulator.
    flt::Registration registration;
    const auto lookup = [&manager](flt::CallbackData&, const flt::FltObjects& objects, void*&) {
        flt::ContextRef<flt::Context> record;
        // The record is looked up and then discarded. SuccessNoCallback lets the request continue
        // with no post-operation callback.
        manager.GetStreamContext(*objects.Instance, *objects.FileObject, record);
        return flt::PreopStatus::SuccessNoCallback;
    };
    for (flt::IrpMajor major : {flt::IrpMajor::Create, flt::IrpMajor::Cleanup, flt::IrpMajor::Read,
                                flt::IrpMajor::MdlRead, flt::IrpMajor::Write})
        registration.Operations.push_back({major, lookup, {}});
    // Both callbacks report success, so the filter can be unloaded and attaches to every volume it
    // is offered.
    registration.Unload = [](std::uint32_t) { return flt::STATUS_SUCCESS; };
    registration.InstanceSetup = [](const flt::FltObjects&, std::uint32_t, flt::DeviceType, flt::FileSystemType) {
        return flt::STATUS_SUCCESS;
    };
    return registration;
}

// A simulated system with a protected database open by the server, and a file without a record.
struct World {
    explicit World(Filter filter) {
        std::vector<std::uint8_t> bytes(FileBytes, 0x5A);
        const std::uint8_t signature[8] = {0x01, 0x0F, 0x00, 0x00, 0x08, 0x01, 0x00, 0x00};
        std::copy(std::begin(signature), std::end(signature), bytes.begin());
        sim.PutFile(volume, "\\db\\a.mdf", bytes);
        // Once its first byte is changed, notes.dat no longer starts with the signature bytes; it
        // is the file without a record.
        bytes[0] = 'T';
        sim.PutFile(volume, "\\db\\notes.dat", bytes);
        if (filter == Filter::OneLookup) {
            // The filter is registered and started before the handles are opened below, so those
            // opens already pass through it.
            sim.RegisterFilter(OneLookupRegistration(sim), reference);
            sim.StartFiltering(*reference);
        }
        if (filter == Filter::Loaded) {
            // The binding makes the driver's entry and the port setup run as the system thread; it
            // lasts until the end of this block.
            auto bound = sim.Bind(sim.SystemThread());
            core::Driver::DriverEntry(sim, driver);
            sim::SimPortClient client;
            sim.ConnectPort(sim.AddThread(sim.AddProcess("QBX_S")), wire::ControlPortName, client);
            const std::vector<std::uint8_t> key(16, 'K');
            // The key message is sent first and the debug message after it, each as one encoded
            // control message.
            client.Send(wire::EncodeControlMessage(wire::ControlOperation::KeyPlugged, 16, key));
            const std::uint8_t quiet[4] = {0, 0, 0, 0};
            client.Send(wire::EncodeControlMessage(wire::ControlOperation::SetDebug, 0, quiet));
        }
        // Both handles stay open for the World's whole life, and every benchmark iteration reuses
        // them.
        database = std::move(sim.Open(server, volume, "\\db\\a.mdf").Handle);
        notes = std::move(sim.Open(server, volume, "\\db\\notes.dat").Handle);
    }
    // The handles are closed before the driver and filter are released, so their closing requests
    // still find the filter in place.
    ~World() {
        database.Close();
        notes.Close();
        driver.reset();
        reference.reset();
    }

    // sim is declared first because volume and server are initialised from it, and members are
    // initialised in declaration order before the constructor body runs.
    sim::Simulator sim;
    sim::SimVolume& volume = sim.AddVolume({});
    sim::SimThread& server = sim.AddThread(sim.AddProcess("sqlservr.exe"));
    std::unique_ptr<core::Driver> driver;
    flt::FilterPtr reference;
    sim::SimHandle database;
    sim::SimHandle notes;
};

// All three statics sit on the same path, so the first call builds all three Worlds in order. They
// live until the program exits.
World& TheWorld(Filter filter) {
    static World loaded(Filter::Loaded);
    static World notLoaded(Filter::NotLoaded);
    static World oneLookup(Filter::OneLookup);
    return filter == Filter::Loaded ? loaded : filter == Filter::NotLoaded ? notLoaded : oneLookup;
}

struct Operation {
    bool write;
    bool recorded;
    std::uint64_t offset;
    std::uint32_t length;
    sim::IoKind kind;
};

void Io(benchmark::State& state, Filter filter, Operation operation) {
    World& world = TheWorld(filter);
    sim::SimHandle& handle = operation.recorded ? world.database : world.notes;
    // Each buffer starts with the signature, so a write at offset 0 of a.mdf keeps that signature
    // at the start of the file.
    std::vector<std::uint8_t> buffer(operation.length, 0x33);
    const std::uint8_t signature[8] = {0x01, 0x0F, 0x00, 0x00, 0x08, 0x01, 0x00, 0x00};
    std::copy(std::begin(signature), std::end(signature), buffer.begin());
    for (auto _ : state) {
        const sim::IoResult result =
            operation.write ? world.sim.Write(world.server, handle, operation.offset, buffer, {operation.kind})
                            : world.sim.Read(world.server, handle, operation.offset, buffer, {operation.kind});
        // Any nonzero status marks the benchmark as failed rather than timing the failed request.
        if (result.Status != 0) state.SkipWithError("the request failed");
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(state.iterations() * operation.length);
}

// Fields are written, recorded, offset, length and kind. Offset 0 with 8192 bytes covers the whole
// header region, and 65536 lies outside it. The map is sorted by name, so benchmarks register in
// alphabetical order.
const std::map<std::string, Operation> Operations{
    {"ReadOutsideHeader", {false, true, 65536, 4096, sim::IoKind::NonCached}},
    {"WriteOutsideHeader", {true, true, 65536, 4096, sim::IoKind::NonCached}},
    {"CachedReadHeader", {false, true, 0, 4096, sim::IoKind::Cached}},
    {"ReadWithoutRecord", {false, false, 0, 8192, sim::IoKind::NonCached}},
    {"WriteWithoutRecord", {true, false, 0, 8192, sim::IoKind::NonCached}},
    {"DecipherHeader8192", {false, true, 0, 8192, sim::IoKind::NonCached}},
    {"EncipherHeader8192", {true, true, 0, 8192, sim::IoKind::NonCached}},
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.aggregate_name == "median") medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const {
        for (const auto& [name, operation] : Operations) {
            const auto loaded = medians_.find(name + "/loaded");
            const auto bare = medians_.find(name + "/not_loaded");
            const auto lookup = medians_.find(name + "/one_lookup_filter");
            // An operation is skipped unless all three configurations ran, for example when a
            // benchmark filter leaves some out.
            if (loaded == medians_.end() || bare == medians_.end() || lookup == medians_.end()) continue;
            // A loaded median of 1.1 µs against 1.0 µs not loaded prints 1.10.
            std::printf("ratio %s: filter loaded / not loaded %.2f, loaded / one-lookup filter %.2f\n", name.c_str(),
                        loaded->second / bare->second, loaded->second / lookup->second);
        }
    }

private:
    std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (const auto& [name, operation] : Operations) {
        for (const auto& [filter, suffix] :
             {std::pair{Filter::Loaded, "/loaded"}, std::pair{Filter::NotLoaded, "/not_loaded"},
              std::pair{Filter::OneLookup, "/one_lookup_filter"}}) {
            // Seven operations times three configurations makes 21 benchmarks. Each one copies its
            // filter and operation, and runs 5 repetitions with only the aggregates reported.
            benchmark::RegisterBenchmark((name + suffix).c_str(), Io, filter, operation)
                ->Repetitions(5)
                ->ReportAggregatesOnly();
        }
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
}

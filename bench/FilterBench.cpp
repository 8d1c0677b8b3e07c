// The filter's cost in the simulated I/O path: the same reads and writes with the filter loaded
// and not loaded, measured in the same run. Prints loaded / not loaded per operation: outside the
// header region and on files without a record the goal is 1.10 or less (one record lookup); in the
// header region the difference is the deciphering or enciphering of up to 8192 bytes.

#include "driver/core/ControlMessage.h"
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

constexpr std::size_t FileBytes = 1 << 20;

// A simulated system with a protected database open by the server, and a file without a record.
struct World {
    explicit World(bool loaded) {
        std::vector<std::uint8_t> bytes(FileBytes, 0x5A);
        const std::uint8_t signature[8] = {0x01, 0x0F, 0x00, 0x00, 0x08, 0x01, 0x00, 0x00};
        std::copy(std::begin(signature), std::end(signature), bytes.begin());
        sim.PutFile(volume, "\\db\\a.mdf", bytes);
        bytes[0] = 'T';
        sim.PutFile(volume, "\\db\\notes.dat", bytes);
        if (loaded) {
            auto bound = sim.Bind(sim.SystemThread());
            core::Driver::DriverEntry(sim, driver);
            sim::SimPortClient client;
            sim.ConnectPort(sim.AddThread(sim.AddProcess("QBX_S")), core::ControlPortName, client);
            const std::vector<std::uint8_t> key(16, 'K');
            client.Send(core::EncodeControlMessage(core::ControlOperation::KeyPlugged, 16, key));
            const std::uint8_t quiet[4] = {0, 0, 0, 0};
            client.Send(core::EncodeControlMessage(core::ControlOperation::SetDebug, 0, quiet));
        }
        database = std::move(sim.Open(server, volume, "\\db\\a.mdf").Handle);
        notes = std::move(sim.Open(server, volume, "\\db\\notes.dat").Handle);
    }
    ~World() {
        database.Close();
        notes.Close();
        driver.reset();
    }

    sim::Simulator sim;
    sim::SimVolume& volume = sim.AddVolume({});
    sim::SimThread& server = sim.AddThread(sim.AddProcess("sqlservr.exe"));
    std::unique_ptr<core::Driver> driver;
    sim::SimHandle database;
    sim::SimHandle notes;
};

World& TheWorld(bool loaded) {
    static World withFilter(true);
    static World withoutFilter(false);
    return loaded ? withFilter : withoutFilter;
}

struct Operation {
    bool write;
    bool recorded;
    std::uint64_t offset;
    std::uint32_t length;
    sim::IoKind kind;
};

void Io(benchmark::State& state, bool loaded, Operation operation) {
    World& world = TheWorld(loaded);
    sim::SimHandle& handle = operation.recorded ? world.database : world.notes;
    std::vector<std::uint8_t> buffer(operation.length, 0x33);
    const std::uint8_t signature[8] = {0x01, 0x0F, 0x00, 0x00, 0x08, 0x01, 0x00, 0x00};
    std::copy(std::begin(signature), std::end(signature), buffer.begin());
    for (auto _ : state) {
        const sim::IoResult result =
            operation.write ? world.sim.Write(world.server, handle, operation.offset, buffer, {operation.kind})
                            : world.sim.Read(world.server, handle, operation.offset, buffer, {operation.kind});
        if (result.Status != 0) state.SkipWithError("the request failed");
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(state.iterations() * operation.length);
}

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
            if (loaded == medians_.end() || bare == medians_.end()) continue;
            std::printf("ratio %s (filter loaded / not loaded): %.2f\n", name.c_str(), loaded->second / bare->second);
        }
    }

private:
    std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (const auto& [name, operation] : Operations) {
        for (bool loaded : {true, false}) {
            benchmark::RegisterBenchmark((name + (loaded ? "/loaded" : "/not_loaded")).c_str(), Io, loaded, operation)
                ->Repetitions(5)
                ->ReportAggregatesOnly();
        }
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
}

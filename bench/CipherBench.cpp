// DES-ECB on 8192-byte header buffers and on 8-byte ones: the data cipher's buffer routine, the
// table-driven cipher, each bitsliced form this processor runs, and OpenSSL, measured in the same
// run. Prints a summary at the end: rate, time per buffer, and speed relative to OpenSSL's
// (OpenSSL's time / ours; 10 means ten times as fast). Times are CPU times: the machine may be
// shared, and a thread that waits for a processor is not the cipher's cost.

#include "driver/cipher/BitslicedForms.h"
#include "driver/cipher/DataCipher.h"
#include "driver/cipher/DesBlock.h"
#include "testing/OpenSslReference.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

const qbx::DataCipher::KeyBytes Key{0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
const qbx::des::Key DesKey{0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
constexpr int Sizes[] = {8192, 8};
constexpr const char* Reference = "OpenSSL";

using Transform = std::function<void(std::uint8_t*, int)>;

void Run(benchmark::State& state, const Transform& transform, int size) {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(size), 0x42);
    for (auto _ : state) {
        transform(buffer.data(), size);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * size);
}

void Register(const std::string& name, Transform transform) {
    for (int size : Sizes) {
        benchmark::RegisterBenchmark((name + "/" + std::to_string(size)).c_str(),
                                     [transform, size](benchmark::State& state) { Run(state, transform, size); })
            ->Repetitions(5)
            ->ReportAggregatesOnly();
    }
}

// Collects the median time per buffer of each benchmark for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.aggregate_name == "median")
                medians_.emplace_back(run.run_name.function_name, run.GetAdjustedCPUTime());
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintSummary() const {
        for (int size : Sizes) {
            const std::string suffix = std::string("/").append(std::to_string(size));
            double reference = 0;
            for (const auto& [name, ns] : medians_)
                if (name == Reference + suffix) reference = ns;
            std::printf("\n%d-byte buffers (median of 5 repetitions)\n", size);
            std::printf("%-26s %12s %14s %12s\n", "implementation", "MB/s", "us per buffer", "x OpenSSL");
            for (const auto& [name, ns] : medians_) {
                if (!name.ends_with(suffix)) continue;
                std::printf("%-26s %12.1f %14.3f %12.2f\n", name.substr(0, name.size() - suffix.size()).c_str(),
                            size / ns * 1e3, ns / 1e3, reference / ns);
            }
        }
    }

private:
    std::vector<std::pair<std::string, double>> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    auto cipher = std::make_shared<qbx::DataCipher>();
    cipher->PlugKey(Key);
    const qbx::des::Schedule schedule = qbx::des::EncryptScheduleOf(DesKey);

    Register("EncryptBuffer",
             [cipher](std::uint8_t* b, int n) { cipher->EncryptBuffer(b, static_cast<std::uint64_t>(n)); });
    Register("DecryptBuffer",
             [cipher](std::uint8_t* b, int n) { cipher->DecryptBuffer(b, static_cast<std::uint64_t>(n)); });
    Register("table-driven", [schedule](std::uint8_t* b, int n) {
        qbx::des::TransformBlocks(schedule, b, static_cast<std::uint64_t>(n));
    });
    for (const qbx::des::bitsliced::Form& form : qbx::des::bitsliced::Forms()) {
        if (!form.supported()) {
            std::printf("bitsliced-%s: skipped, this processor lacks its instructions\n",
                        std::string(form.name).c_str());
            continue;
        }
        Register("bitsliced-" + std::string(form.name), [&form, schedule](std::uint8_t* b, int n) {
            qbx::des::bitsliced::TransformBlocks(form, schedule, b, static_cast<std::uint64_t>(n));
        });
    }
    auto openssl = std::make_shared<qbx::testing::OpenSslDesContext>(DesKey, true);
    Register(Reference, [openssl](std::uint8_t* b, int n) { openssl->Transform(b, n); });

    std::printf("chosen form: %s\n", std::string(qbx::des::bitsliced::ChosenForm().name).c_str());
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintSummary();
    benchmark::Shutdown();
}

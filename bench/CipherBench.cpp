// Enciphering and deciphering of 8192-byte header buffers: the filter's data cipher against
// OpenSSL's DES-ECB, measured in the same run. Prints the ratio of their rates at the end
// (ours / OpenSSL; 1.0 or more means ours is at least as fast).

#include "driver/cipher/DataCipher.h"
#include "testing/OpenSslReference.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int HeaderBytes = 8192;
const qbx::DataCipher::KeyBytes Key{0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
const std::array<std::uint8_t, 8> DesKey{0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};

void Ours(benchmark::State& state, bool encrypt) {
    qbx::DataCipher cipher;
    cipher.PlugKey(Key);
    std::vector<std::uint8_t> buffer(HeaderBytes, 0x42);
    for (auto _ : state) {
        if (encrypt) cipher.EncryptBuffer(buffer.data(), buffer.size());
        else cipher.DecryptBuffer(buffer.data(), buffer.size());
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(state.iterations() * HeaderBytes);
}

void Reference(benchmark::State& state, bool encrypt) {
    qbx::testing::OpenSslDesContext context(DesKey, encrypt);
    std::vector<std::uint8_t> buffer(HeaderBytes, 0x42);
    for (auto _ : state) {
        context.Transform(buffer.data(), HeaderBytes);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(state.iterations() * HeaderBytes);
}

BENCHMARK_CAPTURE(Ours, encrypt, true)->Name("EncryptBuffer/8192")->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK_CAPTURE(Reference, encrypt, true)->Name("OpenSSL_DES_ECB_encrypt/8192")->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK_CAPTURE(Ours, decrypt, false)->Name("DecryptBuffer/8192")->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK_CAPTURE(Reference, decrypt, false)->Name("OpenSSL_DES_ECB_decrypt/8192")->Repetitions(5)->ReportAggregatesOnly();

// Collects the median time per iteration of each benchmark to print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.aggregate_name == "median") medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const {
        for (const char* way : {"encrypt", "decrypt"}) {
            const std::string ours = way == std::string("encrypt") ? "EncryptBuffer/8192" : "DecryptBuffer/8192";
            const double reference = medians_.at(std::string("OpenSSL_DES_ECB_") + way + "/8192");
            std::printf("ratio %s (ours / OpenSSL speed): %.2f\n", way, reference / medians_.at(ours));
        }
    }

private:
    std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
}

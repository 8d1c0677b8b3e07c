// Batch encipherment of many files against the floor measured in the same run: the same pool of
// threads opening each file, reading its first 8192 bytes and writing them back unchanged, with
// the same flush, no cipher and no checks. Warm (files in the page cache) and cold (caches dropped
// before each pass, where the machine lets this process do so).
//
//   qbx_bench_file_batch [files (10000)] [threads (4)] [folder (a fresh one under /var/tmp)]

#include "console/FileBatch.h"
#include "driver/fileform/FileForm.h"
#include "platform/NoSharingOpen.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qbx;
using Clock = std::chrono::steady_clock;

// Each file is far larger than the header region that either path touches, so both paths rewrite
// only the start of the file and leave the rest as it is.
constexpr std::size_t FileBytes = 64 * 1024;
const std::string KeyText = "0123456789ABCDEF";

// Only warnings are overridden; each is printed to stderr on its own line, with an explicit length
// because a string_view need not end in a null.
class QuietSink : public console::MessageSink {
public:
    void Warning(std::string_view text) override { std::fprintf(stderr, "%.*s\n", int(text.size()), text.data()); }
};

std::vector<std::filesystem::path> MakeFiles(const std::filesystem::path& folder, std::size_t count) {
    std::string content(FileBytes, '\0');
    // The fill is i * 31 + i / 4096, truncated to a byte: for i = 4097 that is 127007 + 1 =
    // 127008, which leaves 32.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + i / 4096);
    // The signature page overwrites the start of the pattern, and the remaining bytes keep the
    // fill.
    std::copy(fileform::SigPageA.begin(), fileform::SigPageA.end(), content.begin());
    std::vector<std::filesystem::path> files;
    for (std::size_t i = 0; i < count; ++i) {
        files.push_back(folder / std::string("f").append(std::to_string(i)).append(".mdf"));
        // The temporary stream is closed at the end of this statement, so each file is complete
        // before the next one is made.
        std::ofstream(files.back(), std::ios::binary) << content;
    }
    ::sync();
    return files;
}

// The floor: the same open, read, write and flush of each header region, nothing else.
bool RewriteHeader(const std::filesystem::path& file) {
    // The && chain stops at the first step that fails: a file that cannot be opened or fully read
    // is never written, and the bytes read go back unchanged.
    const auto fd = platform::OpenNoSharing(file, platform::FileAccess::ReadWrite);
    std::array<std::uint8_t, fileform::HEADER_BYTES> header{};
    return fd && ::pread(fd->Get(), header.data(), header.size(), 0) == ssize_t(header.size()) &&
           ::pwrite(fd->Get(), header.data(), header.size(), 0) == ssize_t(header.size()) &&
           ::fdatasync(fd->Get()) == 0;
}

double Floor(const std::vector<std::filesystem::path>& files, unsigned threads) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    const auto start = Clock::now();
    {
        // The jthreads join as the pool leaves this block, so the clock is read only after every
        // file has been handled.
        std::vector<std::jthread> pool;
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                // next++ returns the old value, so each index is claimed by exactly one thread.
                // With 2 threads and 3 files, the threads take 0 and 1, one of them takes 2, and
                // both stop on 3 and 4.
                for (std::size_t i = next++; i < files.size(); i = next++)
                    if (!RewriteHeader(files[i])) failed = true;
            });
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (failed) std::fprintf(stderr, "floor: a file could not be rewritten\n");
    // Failures are reported once but still counted, so the rate always divides by the full file
    // count.
    return double(files.size()) / seconds;
}

// Timed with the same thread count as the floor. The clock covers the whole TransformFileHeaders
// call.
double Batch(const std::vector<std::filesystem::path>& files, unsigned threads, console::Direction direction,
             const console::FileKeyCipher& key) {
    QuietSink sink;
    console::BatchOptions options;
    options.threads = threads;
    const auto start = Clock::now();
    const auto outcomes = console::TransformFileHeaders(files, direction, key, sink, options);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Any outcome other than Done prints one line; the rate is returned regardless.
    if (std::any_of(outcomes.begin(), outcomes.end(), [](auto o) { return o != console::FileOutcome::Done; }))
        std::fprintf(stderr, "batch: a file was not transformed\n");
    return double(files.size()) / seconds;
}

// sync first, so that dirty pages are written out and can be dropped. Writing 3 frees the page
// cache, dentries and inodes. Returns false when the write fails, for example without permission.
bool DropCaches() {
    ::sync();
    std::ofstream control("/proc/sys/vm/drop_caches");
    control << "3\n";
    control.flush();
    return bool(control);
}

// Takes a copy so that it can sort it. For an even count it returns the upper middle value: with 4
// passes it returns index 2. The vector must not be empty.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Floor and batch alternate (encipher, then decipher back), rounds times each.
void Measure(const char* label, const std::vector<std::filesystem::path>& files, unsigned threads,
             const console::FileKeyCipher& key, bool cold, int rounds) {
    // Each round adds two entries to each vector, one per direction. Warm runs 2 rounds, giving 4
    // passes; cold runs 1 round, giving 2.
    std::vector<double> floor, batch;
    for (int round = 0; round < rounds; ++round) {
        for (const auto direction : {console::Direction::Encipher, console::Direction::Decipher}) {
            // The caches are dropped before every pass, so neither path starts with the pages the
            // other one just read.
            if (cold) DropCaches();
            floor.push_back(Floor(files, threads));
            if (cold) DropCaches();
            batch.push_back(Batch(files, threads, direction, key));
        }
    }
    const double f = Median(floor), b = Median(batch);
    // Ratio is batch / floor in files per second. Below 1 means the batch handles fewer files per
    // second than the bare rewrite.
    std::printf("%-5s  floor %9.0f files/s   batch %9.0f files/s   ratio %.2f   (median of %zu passes each)\n", label,
                f, b, b / f, floor.size());
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
    const unsigned threads = argc > 2 ? unsigned(std::strtoul(argv[2], nullptr, 10)) : 4;
    std::filesystem::path folder;
    if (argc > 3) {
        folder = argv[3];
        std::filesystem::create_directories(folder);
    } else {
        // mkdtemp replaces the trailing XXXXXX in place, so the string must stay writable.
        std::string pattern = "/var/tmp/qbx-bench-files.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return 1;
        folder = pattern;
    }
    std::printf("%zu files of %zu KiB in %s, %u threads\n", count, FileBytes / 1024, folder.c_str(), threads);
    const auto files = MakeFiles(folder, count);
    const console::FileKeyCipher key(KeyText);

    Measure("warm", files, threads, key, false, 2);
    // This first drop also serves as the permission check that decides whether the cold
    // measurement runs.
    if (DropCaches())
        Measure("cold", files, threads, key, true, 1);
    else
        std::printf("cold   not measured: this process may not drop the page cache (/proc/sys/vm/drop_caches)\n");
    // Only a folder this program created is removed. A folder given on the command line keeps its
    // files.
    if (argc <= 3) std::filesystem::remove_all(folder);
    return 0;
}

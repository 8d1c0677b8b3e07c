/*
 * Runs the single-file header transform or state check over a list of files on a small pool of
 * threads, storing each result at its file's index. ForEachFile hands out indices from an atomic
 * counter, and the caller's own thread works as one of the pool. The function returns only after
 * the pool's jthreads join as the pool goes out of scope. Warnings pass through SerialSink, so the
 * caller's sink sees one call at a time.
 */
#include "console/FileBatch.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace qbx::console {
namespace {

constexpr auto BatchGuardAge = std::chrono::seconds(1);

// Hands the pool's messages to a sink that need not be thread-safe.
class SerialSink : public MessageSink {
public:
    explicit SerialSink(MessageSink& inner) : inner_(inner) {}
    void Warning(std::string_view text) override {
        std::lock_guard guard(lock_);
        inner_.Warning(text);
    }

private:
    MessageSink& inner_;
    std::mutex lock_;
};

// work(i) for every i below count on up to options.threads threads.
void ForEachFile(std::size_t count, const BatchOptions& options, const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    std::mutex progressLock;
    std::size_t done = 0;
    auto worker = [&] {
        // next++ gives each index to exactly one thread, and a thread stops once the counter
        // passes count.
        for (std::size_t i = next++; i < count; i = next++) {
            work(i);
            if (options.progress) {
                std::lock_guard guard(progressLock);
                options.progress(++done);
            }
        }
    };
    // At least one thread and at most one per file: threads 4 with 2 files gives 2, threads 0
    // gives 1, and no files gives 1, whose worker finds nothing to do.
    const std::size_t threads = std::clamp<std::size_t>(options.threads, 1, std::max<std::size_t>(count, 1));
    std::vector<std::jthread> pool;
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
}

}  // namespace

std::vector<FileOutcome> TransformFileHeaders(const std::vector<std::filesystem::path>& files, Direction direction,
                                              const FileKeyCipher& key, MessageSink& messages,
                                              const BatchOptions& options) {
    // Slots start as OpenFailed, and each is written only by the thread given its index, so no
    // lock is needed.
    std::vector<FileOutcome> outcomes(files.size(), FileOutcome::OpenFailed);
    FileGuard guard(BatchGuardAge);
    SerialSink serial(messages);
    ForEachFile(files.size(), options,
                [&](std::size_t i) { outcomes[i] = TransformFileHeader(files[i], direction, key, guard, serial); });
    return outcomes;
}

std::vector<FileState> GetFileStates(const std::vector<std::filesystem::path>& files, const FileKeyCipher& key,
                                     MessageSink& messages, const BatchOptions& options) {
    std::vector<FileState> states(files.size(), FileState::Plain);
    SerialSink serial(messages);
    ForEachFile(files.size(), options, [&](std::size_t i) { states[i] = GetFileState(files[i], key, serial); });
    return states;
}

}  // namespace qbx::console

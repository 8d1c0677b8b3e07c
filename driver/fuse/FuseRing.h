#pragma once
// Serves a FUSE connection's requests through io_uring (Linux 6.14 and later) beside the classic
// /dev/fuse loop, which keeps the requests the kernel never puts on the ring (forgets,
// interrupts). One queue per possible CPU, served by threads of its own, each with its own
// io_uring and some of the queue's entries: the kernel puts a request on the queue of the CPU it
// was issued on, hands it to any free entry of that queue, and starts using the ring only once
// every queue has entries. A thread serves one request at a time, so a queue's threads bound the
// requests of one CPU in service at once. The threads are not pinned to their queue's CPU: a
// process that issues many requests at once fills one queue, whose work then spreads over every
// CPU instead of waiting behind that process. Requests go through the session's usual handlers; their
// replies return through the custom device I/O (Answer), which commits them to the ring entry the
// calling thread serves.
//
// The INIT answer may ask for the ring only after Prepare succeeded: once the kernel accepted it,
// requests wait for the ring until every queue registered or a registration failed (the kernel
// then falls back to /dev/fuse by itself).

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include "platform/UniqueFd.h"

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace qbx::fuse {

class FuseRing {
public:
    FuseRing();
    FuseRing(const FuseRing&) = delete;
    FuseRing& operator=(const FuseRing&) = delete;
    ~FuseRing();

    // Sets up the queues' rings and buffers; false where io_uring is unavailable.
    bool Prepare(int deviceFd, std::size_t payloadSize, unsigned threadsPerQueue);
    // Prepares the queues for the INIT answer in iov and asks for the ring in it; false, the
    // answer unchanged, where it is refused or the queues cannot be set up.
    bool AskInInitAnswer(int deviceFd, iovec* iov, int count, unsigned threadsPerQueue);
    // Registers every entry and serves requests until the connection ends.
    void Start(fuse_session* session);
    // Ends the queue threads and closes their rings, which the device's connection cannot end
    // without: call before closing the device. True where the ring had been started.
    bool Stop() noexcept;

    // True where the calling thread serves a ring entry: the reply went into it.
    static bool Answer(const iovec* iov, int count) noexcept;
    // The payload buffer of the entry the calling thread serves (page-aligned), or null.
    static char* Payload(std::size_t size) noexcept;
    // The answer just given holds bytes that must not outlive it: its entry's copy is zeroed
    // once the kernel has taken it.
    static void WipeAnswer() noexcept;

    std::uint64_t Served() const noexcept { return served_.load(std::memory_order_relaxed); }

    struct Queue;

private:
    void Serve(Queue& queue) noexcept;

    int deviceFd_ = -1;
    platform::UniqueFd stop_;  // an eventfd, readable once Stop was called
    std::size_t payloadSize_ = 0;
    fuse_session* session_ = nullptr;
    std::vector<std::unique_ptr<Queue>> queues_;
    std::vector<std::thread> threads_;
    std::atomic<std::uint64_t> served_{0};
};

}  // namespace qbx::fuse

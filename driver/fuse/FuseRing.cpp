#include "driver/fuse/FuseRing.h"

#include "driver/fuse/InitMessage.h"

#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <linux/io_uring.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string.h>

namespace qbx::fuse {

namespace {

// From the kernel's FUSE protocol (7.42): the ring entry's header buffer and the commands.
struct RingEntryInOut {
    std::uint64_t flags;
    std::uint64_t commitId;
    std::uint32_t payloadSize;
    std::uint32_t padding;
    std::uint64_t reserved;
};
struct RingHeader {
    char inOut[128];  // fuse_in_header from the kernel, fuse_out_header back
    char opIn[128];   // the request's first argument, its per-operation header
    RingEntryInOut entry;
};
struct RingCommand {
    std::uint64_t flags;
    std::uint64_t commitId;
    std::uint16_t queue;
    std::uint8_t padding[6];
};
constexpr std::uint32_t Register = 1;
constexpr std::uint32_t CommitAndFetch = 2;

constexpr unsigned Depth = 16;                         // entries per queue, shared among its threads
constexpr std::size_t SqeBytes = 128;                  // IORING_SETUP_SQE128: the command sits in the second half
constexpr std::size_t HeaderRoom = 4096;               // before the payload: the request's headers, rebuilt
constexpr std::uint64_t StopMark = ~std::uint64_t{0};  // the completion of the wait for Stop

struct Mapping {
    void* address = MAP_FAILED;
    std::size_t size = 0;
    Mapping() = default;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() {
        if (address != MAP_FAILED) ::munmap(address, size);
    }
    bool Map(int fd, std::size_t bytes, off_t offset) {
        size = bytes;
        address = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, offset);
        return address != MAP_FAILED;
    }
    template <typename T>
    T* At(std::uint32_t offset) const {
        return reinterpret_cast<T*>(static_cast<char*>(address) + offset);
    }
};

// One io_uring, driven by one thread.
class Uring {
public:
    bool Setup(unsigned entries) {
        io_uring_params params{};
        params.flags = IORING_SETUP_SQE128;
        fd_.Reset(static_cast<int>(::syscall(__NR_io_uring_setup, entries, &params)));
        if (!fd_) return false;
        const std::size_t sqBytes = params.sq_off.array + params.sq_entries * sizeof(unsigned);
        const std::size_t cqBytes = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
        const bool single = (params.features & IORING_FEAT_SINGLE_MMAP) != 0;
        if (!sq_.Map(fd_.Get(), single ? std::max(sqBytes, cqBytes) : sqBytes, IORING_OFF_SQ_RING) ||
            (!single && !cq_.Map(fd_.Get(), cqBytes, IORING_OFF_CQ_RING)) ||
            !sqes_.Map(fd_.Get(), params.sq_entries * SqeBytes, IORING_OFF_SQES))
            return false;
        const Mapping& cq = single ? sq_ : cq_;
        sqHead_ = sq_.At<unsigned>(params.sq_off.head);
        sqTail_ = sq_.At<unsigned>(params.sq_off.tail);
        sqMask_ = *sq_.At<unsigned>(params.sq_off.ring_mask);
        sqArray_ = sq_.At<unsigned>(params.sq_off.array);
        cqHead_ = cq.At<unsigned>(params.cq_off.head);
        cqTail_ = cq.At<unsigned>(params.cq_off.tail);
        cqMask_ = *cq.At<unsigned>(params.cq_off.ring_mask);
        cqes_ = cq.At<io_uring_cqe>(params.cq_off.cqes);
        tail_ = *sqTail_;
        return true;
    }

    io_uring_sqe* Next() {
        const unsigned index = tail_ & sqMask_;
        sqArray_[index] = index;
        ++tail_;
        auto* sqe = sqes_.At<io_uring_sqe>(static_cast<std::uint32_t>(index * SqeBytes));
        std::memset(sqe, 0, SqeBytes);
        return sqe;
    }

    // Submits what is queued and waits for at least one completion.
    int SubmitAndWait() {
        __atomic_store_n(sqTail_, tail_, __ATOMIC_RELEASE);
        const unsigned pending = tail_ - __atomic_load_n(sqHead_, __ATOMIC_ACQUIRE);
        const long result = ::syscall(__NR_io_uring_enter, fd_.Get(), pending, 1, IORING_ENTER_GETEVENTS, nullptr, 0);
        return result < 0 ? -errno : 0;
    }

    template <typename Handle>
    void Reap(Handle&& handle) {
        unsigned head = *cqHead_;
        const unsigned tail = __atomic_load_n(cqTail_, __ATOMIC_ACQUIRE);
        for (; head != tail; ++head) handle(cqes_[head & cqMask_]);
        __atomic_store_n(cqHead_, head, __ATOMIC_RELEASE);
    }

private:
    platform::UniqueFd fd_;
    Mapping sq_, cq_, sqes_;
    unsigned *sqHead_ = nullptr, *sqTail_ = nullptr, *sqArray_ = nullptr;
    unsigned *cqHead_ = nullptr, *cqTail_ = nullptr;
    unsigned sqMask_ = 0, cqMask_ = 0, tail_ = 0;
    io_uring_cqe* cqes_ = nullptr;
};

struct Entry {
    RingHeader header{};
    std::unique_ptr<char, decltype(&std::free)> buffer{nullptr, &std::free};
    char* payload = nullptr;  // page-aligned, after HeaderRoom
    std::size_t capacity = 0;
    iovec iov[2]{};
    std::uint64_t commitId = 0;
    std::uint64_t unique = 0;  // of the request being served
    std::uint32_t command = Register;
    bool answered = false;
    std::size_t wipe = 0;  // payload bytes to zero once the answer was taken
};

// Zeroes what remains of an answer that held bytes which must not outlive it; the kernel took
// the answer before it wrote the next request over the first kept bytes.
void WipeFrom(Entry& entry, std::size_t kept) noexcept {
    if (entry.wipe > kept) ::explicit_bzero(entry.payload + kept, entry.wipe - kept);
    entry.wipe = 0;
}

thread_local Entry* serving = nullptr;

unsigned PossibleCpus() {
    // "0-N" or a list; the queues are indexed by CPU number.
    char text[256] = {};
    platform::UniqueFd fd(::open("/sys/devices/system/cpu/possible", O_RDONLY | O_CLOEXEC));
    if (!fd || ::read(fd.Get(), text, sizeof text - 1) <= 0) return 0;
    unsigned last = 0;
    for (const char* p = text; *p != '\0';) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(p, &end, 10);
        if (end == p) break;
        last = static_cast<unsigned>(value);
        p = *end != '\0' ? end + 1 : end;
    }
    return last + 1;
}

}  // namespace

struct FuseRing::Queue {
    std::uint16_t id = 0;
    std::vector<std::unique_ptr<Entry>> entries;
    std::unique_ptr<Uring> ring = std::make_unique<Uring>();  // closed before the buffers are freed
};

FuseRing::FuseRing() = default;
FuseRing::~FuseRing() { Stop(); }

bool FuseRing::Prepare(int deviceFd, std::size_t payloadSize, unsigned threadsPerQueue) {
    deviceFd_ = deviceFd;
    payloadSize_ = payloadSize;
    stop_.Reset(::eventfd(0, EFD_CLOEXEC));
    if (!stop_) return false;
    const unsigned cpus = PossibleCpus();
    const unsigned entries = std::max(2u, Depth / threadsPerQueue);
    for (unsigned slot = 0; slot < cpus * threadsPerQueue; ++slot) {
        auto queue = std::make_unique<Queue>();
        queue->id = static_cast<std::uint16_t>(slot / threadsPerQueue);
        if (!queue->ring->Setup(entries + 1)) return false;
        for (unsigned i = 0; i < entries; ++i) {
            auto entry = std::make_unique<Entry>();
            entry->buffer.reset(static_cast<char*>(std::aligned_alloc(4096, HeaderRoom + payloadSize)));
            if (entry->buffer == nullptr) return false;
            entry->payload = entry->buffer.get() + HeaderRoom;
            entry->capacity = payloadSize;
            entry->iov[0] = {&entry->header, sizeof entry->header};
            entry->iov[1] = {entry->payload, payloadSize};
            queue->entries.push_back(std::move(entry));
        }
        queues_.push_back(std::move(queue));
    }
    return !queues_.empty();
}

namespace {

// Where the INIT answer holds the largest write and the most pages of one request.
constexpr std::size_t InitOutMaxWrite = 20;
constexpr std::size_t InitOutMaxPages = 28;

// The payload every ring entry must hold: the largest request or reply the connection allows.
std::size_t RingPayload(const iovec& answer) {
    // max_pages is 16 bits wide, the low half of its word.
    const std::size_t pages = static_cast<std::size_t>(init::Field(answer.iov_base, InitOutMaxPages) & 0xffff) *
                              static_cast<std::size_t>(::getpagesize());
    return std::max({std::size_t{8192}, std::size_t{init::Field(answer.iov_base, InitOutMaxWrite)}, pages});
}

}  // namespace

bool FuseRing::AskInInitAnswer(int deviceFd, iovec* iov, int count, unsigned threadsPerQueue) {
    // The error field of the answer's header: a refused INIT gets no ring.
    if (threadsPerQueue == 0 || count < 2 || iov[0].iov_len < 8 || init::Field(iov[0].iov_base, 4) != 0 ||
        iov[1].iov_len < InitOutMaxPages + 4 || !Prepare(deviceFd, RingPayload(iov[1]), threadsPerQueue))
        return false;
    init::AddFlag(iov[1].iov_base, init::OutFlags, init::Ext);
    init::AddFlag(iov[1].iov_base, init::OutFlags2, init::OverIoUring);
    return true;
}

void FuseRing::Start(fuse_session* session) {
    session_ = session;
    for (auto& queue : queues_) threads_.emplace_back([this, &queue] { Serve(*queue); });
}

bool FuseRing::Stop() noexcept {
    if (threads_.empty()) return false;
    const std::uint64_t one = 1;
    (void)::write(stop_.Get(), &one, sizeof one);
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    // Closing a ring cancels its entries' commands; until then they hold the device open.
    for (auto& queue : queues_) {
        queue->ring.reset();
        for (auto& entry : queue->entries) WipeFrom(*entry, 0);
    }
    return true;
}

namespace {

void Submit(Uring& ring, int deviceFd, std::uint16_t queue, std::size_t index, Entry& entry) {
    io_uring_sqe* sqe = ring.Next();
    sqe->opcode = IORING_OP_URING_CMD;
    sqe->fd = deviceFd;
    sqe->addr = reinterpret_cast<std::uint64_t>(entry.iov);
    sqe->len = 2;
    sqe->cmd_op = entry.command;
    sqe->user_data = index;
    const RingCommand command{0, entry.command == CommitAndFetch ? entry.commitId : 0, queue, {}};
    std::memcpy(reinterpret_cast<char*>(sqe) + offsetof(io_uring_sqe, addr3), &command, sizeof command);
}

void AnswerError(Entry& entry, std::uint64_t unique, int error) {
    const fuse_out_header out{sizeof out, -error, unique};
    std::memcpy(entry.header.inOut, &out, sizeof out);
    entry.header.entry.payloadSize = 0;
    entry.answered = true;
}

// The ring splits a request into its header, its first argument and the rest (the payload);
// the session's handlers take it whole, as /dev/fuse delivers it, so the two headers go back
// in front of the payload, which stays where it is.
void Handle(fuse_session* session, Entry& entry) {
    fuse_in_header in;
    std::memcpy(&in, entry.header.inOut, sizeof in);
    const std::size_t payload = entry.header.entry.payloadSize;
    entry.commitId = entry.header.entry.commitId;
    entry.unique = in.unique;
    entry.answered = false;
    if (in.len < sizeof in + payload || in.len - sizeof in - payload > sizeof entry.header.opIn ||
        payload > entry.capacity) {
        AnswerError(entry, in.unique, EIO);
        return;
    }
    const std::size_t op = in.len - sizeof in - payload;
    char* start = entry.payload - op - sizeof in;
    std::memcpy(start, &in, sizeof in);
    std::memcpy(start + sizeof in, entry.header.opIn, op);
    fuse_buf buffer{};
    buffer.mem = start;
    buffer.size = in.len;
    serving = &entry;
    fuse_session_process_buf(session, &buffer);
    serving = nullptr;
    if (!entry.answered) AnswerError(entry, in.unique, EIO);
}

void WaitForStop(Uring& ring, int stopFd) {
    io_uring_sqe* sqe = ring.Next();
    sqe->opcode = IORING_OP_POLL_ADD;
    sqe->fd = stopFd;
    sqe->poll32_events = POLLIN;
    sqe->user_data = StopMark;
}

}  // namespace

void FuseRing::Serve(Queue& queue) noexcept {
    Uring& ring = *queue.ring;
    for (std::size_t i = 0; i < queue.entries.size(); ++i) Submit(ring, deviceFd_, queue.id, i, *queue.entries[i]);
    WaitForStop(ring, stop_.Get());
    // An entry ends when the connection does (ENOTCONN) or the kernel refuses the ring, which
    // then serves every request through /dev/fuse; all end at Stop.
    std::size_t live = queue.entries.size();
    while (live > 0) {
        const int result = ring.SubmitAndWait();
        if (result != 0 && result != -EINTR) {
            std::fprintf(stderr, "ring queue %u: %s\n", queue.id, std::strerror(-result));
            return;
        }
        ring.Reap([&](const io_uring_cqe& cqe) {
            if (cqe.user_data == StopMark) {
                live = 0;
                return;
            }
            Entry& entry = *queue.entries[cqe.user_data];
            if (live == 0) return;
            if (cqe.res == -EINTR || cqe.res == -EAGAIN) {
                Submit(ring, deviceFd_, queue.id, cqe.user_data, entry);
            } else if (cqe.res != 0) {
                if (cqe.res != -ENOTCONN && entry.command == Register)
                    std::fprintf(stderr, "ring queue %u: registration refused: %s\n", queue.id,
                                 std::strerror(-cqe.res));
                --live;
            } else {
                WipeFrom(entry, entry.header.entry.payloadSize);
                Handle(session_, entry);
                served_.fetch_add(1, std::memory_order_relaxed);
                entry.command = CommitAndFetch;
                Submit(ring, deviceFd_, queue.id, cqe.user_data, entry);
            }
        });
    }
}

bool FuseRing::Answer(const iovec* iov, int count) noexcept {
    Entry* entry = serving;
    if (entry == nullptr) return false;
    fuse_out_header out;
    std::memcpy(&out, iov[0].iov_base, sizeof out);
    // Notifications and answers to other requests (an interrupt's) go through /dev/fuse.
    if (out.unique != entry->unique) return false;
    std::size_t used = 0;
    for (int i = 1; i < count; ++i) {
        if (used + iov[i].iov_len > entry->capacity) {
            AnswerError(*entry, out.unique, EIO);
            return true;
        }
        // A reply built in the payload itself (Payload) is already in place.
        if (iov[i].iov_base != entry->payload + used)
            std::memcpy(entry->payload + used, iov[i].iov_base, iov[i].iov_len);
        used += iov[i].iov_len;
    }
    std::memcpy(entry->header.inOut, &out, sizeof out);
    entry->header.entry.payloadSize = static_cast<std::uint32_t>(used);
    entry->answered = true;
    return true;
}

void FuseRing::WipeAnswer() noexcept {
    if (serving != nullptr && serving->answered) serving->wipe = serving->header.entry.payloadSize;
}

char* FuseRing::Payload(std::size_t size) noexcept {
    Entry* entry = serving;
    return entry != nullptr && size <= entry->capacity ? entry->payload : nullptr;
}

}  // namespace qbx::fuse

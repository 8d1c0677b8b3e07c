#include "driver/fuse/LinuxProcesses.h"

#include <signal.h>
#include <string.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qbx::fuse {

namespace {

// Without process events, objects of processes that are gone are looked for once the table
// holds this many.
constexpr std::size_t TableLimit = 1024;

thread_local LinuxThread* currentThread = nullptr;

}  // namespace

LinuxProcess::LinuxProcess(pid_t pid, std::string_view imageName, bool trusted) noexcept : Pid(pid), Trusted(trusted) {
    const auto id = static_cast<std::uint32_t>(pid);
    for (std::size_t i = 0; i < 4; ++i) Object[i] = static_cast<std::uint8_t>(id >> (8 * i));
    const std::size_t length = std::min(imageName.size(), ImageNameChars);
    std::memcpy(Object.data() + ImageNameInObject, imageName.data(), length);
}

bool ReadThreadStatus(pid_t tid, ThreadStatus& status) noexcept {
    char file[40];
    std::snprintf(file, sizeof file, "/proc/%d/status", static_cast<int>(tid));
    std::FILE* text = std::fopen(file, "re");
    if (text == nullptr) return false;
    char line[256];
    bool process = false;
    bool users = false;
    while ((!process || !users) && std::fgets(line, sizeof line, text) != nullptr) {
        if (std::strncmp(line, "Tgid:", 5) == 0) {
            status.process = static_cast<pid_t>(std::strtol(line + 5, nullptr, 10));
            process = true;
        } else if (std::strncmp(line, "Uid:", 4) == 0) {
            char* next = nullptr;
            status.realUid = static_cast<uid_t>(std::strtoul(line + 4, &next, 10));
            status.effectiveUid = static_cast<uid_t>(std::strtoul(next, nullptr, 10));
            users = true;
        }
    }
    std::fclose(text);
    return process && users;
}

LinuxProcesses::LinuxProcesses() : system_(std::make_unique<LinuxProcess>(0, "System", false)) {}

std::string_view LinuxProcess::Name() const noexcept {
    const auto* name = reinterpret_cast<const char*>(Object.data() + ImageNameInObject);
    return {name, ::strnlen(name, ImageNameChars)};
}

void LinuxProcesses::Forget(const ProcessEvents::Event& event, void* self) noexcept {
    auto& processes = static_cast<LinuxProcesses*>(self)->processes_;
    auto& threads = static_cast<LinuxProcesses*>(self)->threads_;
    switch (event.kind) {
        case ProcessEvents::Kind::Lost:
            processes.clear();
            threads.clear();
            break;
        case ProcessEvents::Kind::Exit:
            threads.erase(event.thread);
            if (event.thread == event.process) processes.erase(event.process);
            break;
        case ProcessEvents::Kind::Exec:
        case ProcessEvents::Kind::UserChange:
            processes.erase(event.process);
            std::erase_if(threads, [&event](const auto& entry) { return entry.second->Pid == event.process; });
            break;
    }
}

void LinuxProcesses::DropGone() {
    std::erase_if(processes_, [](const auto& entry) { return ::kill(entry.first, 0) != 0 && errno == ESRCH; });
}

std::shared_ptr<LinuxProcess> LinuxProcesses::ObjectOf(pid_t pid, std::string_view name, bool trusted, bool named) {
    // A closer keeps the verdict already given to its process.
    const auto same = [&](const LinuxProcess& known) {
        return known.Pid == pid && known.Name() == name.substr(0, ImageNameChars) &&
               (named || known.Trusted == trusted);
    };
    if (const auto found = processes_.find(pid); found != processes_.end() && same(*found->second))
        return found->second;
    // A port's peer stays the object the filter knows it by, even when the table was dropped.
    for (const auto& peer : peers_) {
        if (same(*peer)) return processes_[pid] = peer;
    }
    if (!events_.Available() && processes_.size() >= TableLimit) DropGone();
    auto made = std::make_shared<LinuxProcess>(pid, name, trusted);
    processes_[pid] = made;
    return made;
}

std::shared_ptr<LinuxProcess> LinuxProcesses::ForThread(const Requestor& who) {
    const bool named = who.Named();
    if (events_.Available()) {
        // An event of the requester's process was queued before its request was made: when
        // none is queued now, what it did is in the table already, or being put there by the
        // thread that holds the lock to drain.
        if (events_.Pending()) {
            std::lock_guard drain(lock_);
            events_.Drain(&LinuxProcesses::Forget, this);
        }
        std::shared_lock known(lock_);
        if (const auto found = threads_.find(who.Pid()); found != threads_.end()) return found->second;
    }
    ThreadStatus status;
    // A thread that is gone is known by its own id.
    if (!ReadThreadStatus(who.Pid(), status)) status.process = who.Pid();
    // The verdict looks at the executable, which a named requester's must not be.
    const bool trusted = !named && judge_ && judge_(status.process, status.realUid, status.effectiveUid);
    const std::string_view name = who.ImageName();
    std::lock_guard guard(lock_);
    std::shared_ptr<LinuxProcess> process = ObjectOf(status.process, name, trusted, named);
    if (events_.Available() && !named) {
        threads_[who.Pid()] = process;
        // Whatever happened to the process while it was judged shows in the events: such a
        // verdict is not kept.
        events_.Drain(&LinuxProcesses::Forget, this);
    }
    return process;
}

LinuxProcess& LinuxProcesses::Peer(pid_t pid) {
    ImageNameBuffer buffer;
    const std::string_view name = ProcessImageName(pid, buffer);
    ThreadStatus status;
    const bool trusted = ReadThreadStatus(pid, status) && judge_ && judge_(pid, status.realUid, status.effectiveUid);
    std::lock_guard guard(lock_);
    if (events_.Available()) events_.Drain(&LinuxProcesses::Forget, this);
    std::shared_ptr<LinuxProcess> process = ObjectOf(pid, name, trusted, false);
    if (std::find(peers_.begin(), peers_.end(), process) == peers_.end()) peers_.push_back(process);
    return *process;
}

LinuxProcesses::RequestScope::RequestScope(LinuxThread& thread) noexcept
    : previous_(std::exchange(currentThread, &thread)) {}

LinuxProcesses::RequestScope::~RequestScope() { currentThread = previous_; }

LinuxProcess& LinuxProcesses::Current() noexcept {
    return currentThread != nullptr ? currentThread->Process() : *system_;
}

LinuxProcess& LinuxThread::Process() {
    if (process_ == nullptr) process_ = processes_->ForThread(*who_);
    return *process_;
}

}  // namespace qbx::fuse

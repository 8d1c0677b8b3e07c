#include "driver/fuse/LinuxProcesses.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qbx::fuse {

namespace {

// Objects of processes that are gone are looked for once the table holds this many.
constexpr std::size_t TableLimit = 1024;

thread_local LinuxThread* currentThread = nullptr;

}  // namespace

LinuxProcess::LinuxProcess(pid_t pid, std::string_view imageName) noexcept : Pid(pid) {
    const auto id = static_cast<std::uint32_t>(pid);
    for (std::size_t i = 0; i < 4; ++i) Object[i] = static_cast<std::uint8_t>(id >> (8 * i));
    const std::size_t length = std::min(imageName.size(), ImageNameChars);
    std::memcpy(Object.data() + ImageNameInObject, imageName.data(), length);
}

pid_t ProcessOfThread(pid_t tid) noexcept {
    char file[40];
    std::snprintf(file, sizeof file, "/proc/%d/status", static_cast<int>(tid));
    std::FILE* status = std::fopen(file, "re");
    if (status == nullptr) return 0;
    char line[256];
    pid_t tgid = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "Tgid:", 5) == 0) {
            tgid = static_cast<pid_t>(std::strtol(line + 5, nullptr, 10));
            break;
        }
    }
    std::fclose(status);
    return tgid;
}

LinuxProcesses::LinuxProcesses() : system_(std::make_unique<LinuxProcess>(0, "System")) {}

std::shared_ptr<LinuxProcess> LinuxProcesses::Find(pid_t pid, std::string_view imageName) {
    std::lock_guard guard(lock_);
    auto key = std::make_pair(pid, std::string(imageName));
    auto found = table_.find(key);
    if (found != table_.end()) return found->second;
    if (table_.size() >= TableLimit) DropGone();
    auto made = std::make_shared<LinuxProcess>(pid, imageName);
    table_.emplace(std::move(key), made);
    return made;
}

LinuxProcess& LinuxProcesses::Peer(pid_t pid) {
    ImageNameBuffer buffer;
    const std::string_view name = ProcessImageName(pid, buffer);
    std::shared_ptr<LinuxProcess> process = Find(pid, name);
    std::lock_guard guard(lock_);
    if (std::find(peers_.begin(), peers_.end(), process) == peers_.end()) peers_.push_back(process);
    return *process;
}

void LinuxProcesses::DropGone() {
    for (auto entry = table_.begin(); entry != table_.end();) {
        const bool gone = ::kill(entry->first.first, 0) != 0 && errno == ESRCH;
        entry = gone ? table_.erase(entry) : std::next(entry);
    }
}

LinuxProcesses::RequestScope::RequestScope(LinuxThread& thread) noexcept
    : previous_(std::exchange(currentThread, &thread)) {}

LinuxProcesses::RequestScope::~RequestScope() { currentThread = previous_; }

LinuxProcess& LinuxProcesses::Current() noexcept {
    return currentThread != nullptr ? currentThread->Process() : *system_;
}

LinuxProcess& LinuxThread::Process() {
    if (process_ == nullptr) {
        // A thread that is gone is known by its own id.
        const pid_t process = ProcessOfThread(who_.Pid());
        process_ = processes_.Find(process != 0 ? process : who_.Pid(), who_.ImageName());
    }
    return *process_;
}

}  // namespace qbx::fuse

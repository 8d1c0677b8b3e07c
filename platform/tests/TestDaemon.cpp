// A tiny program for the platform tests, run as a service or started as a process:
//   qbx_test_daemon <mode> <folder> [arguments...]
// It records what it was given (arguments, user name, service variable, working folder) and
// when it started (the monotonic clock in nanoseconds, "clock") in files of <folder>, then
// "ready", and behaves by its mode:
//   serve     reports running, ends cleanly on SIGTERM (leaving "stopped")
//   late      as serve, but reports running only after half a second
//   quiet     as serve, but never reports
//   stubborn  reports running and ignores SIGTERM
//   exit      says so on standard output and error and ends at once with status 3
// Every mode ends by itself after a minute, so that a failed test leaves nothing behind.

#include "platform/Identity.h"
#include "platform/Scm.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t terminated = 0;

void OnTerminate(int) { terminated = 1; }

void Record(const std::filesystem::path& folder, const std::string& name, const std::string& content) {
    const std::filesystem::path temp = folder / (name + ".tmp");
    std::ofstream(temp, std::ios::binary) << content;
    std::filesystem::rename(temp, folder / name);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    const std::filesystem::path folder = argv[2];
    std::string arguments;
    for (int i = 3; i < argc; ++i) arguments += std::string(argv[i]) + '\0';
    const char* service = std::getenv("QBX_SERVICE");
    Record(folder, "args", arguments);
    Record(folder, "user", qbx::platform::GetProcessUserName());
    Record(folder, "service", service != nullptr ? service : "");
    Record(folder, "cwd", std::filesystem::current_path().string());
    Record(folder, "pid", std::to_string(::getpid()));
    Record(folder, "clock", std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));

    std::signal(SIGTERM, mode == "stubborn" ? SIG_IGN : OnTerminate);
    if (mode == "late") std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (mode == "serve" || mode == "stubborn" || mode == "late")
        static_cast<void>(qbx::platform::ReportServiceRunning());
    if (mode == "exit") {
        std::printf("out: ending at once\n");
        std::fflush(stdout);
        std::fprintf(stderr, "err: ending at once\n");
    }
    Record(folder, "ready", "");
    if (mode == "exit") return 3;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (terminated == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (terminated != 0) Record(folder, "stopped", "");
    return 0;
}

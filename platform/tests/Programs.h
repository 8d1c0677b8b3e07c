#pragma once
// The programs the platform tests start, and waiting for what they leave behind.

#include "platform/FileUpdate.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qbx::platform::test {

inline const std::string TestDaemon = QBX_TEST_DAEMON;

// Polls until done() holds or the limit passes; the last answer of done().
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline bool WaitForFile(const std::filesystem::path& file) {
    return WaitFor([&] { return std::filesystem::exists(file); });
}

// The arguments a test daemon recorded in folder.
inline std::vector<std::string> RecordedArguments(const std::filesystem::path& folder) {
    const std::string text = ReadWholeFile(folder / "args").value_or("");
    std::vector<std::string> arguments;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\0', at);
        arguments.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return arguments;
}

inline std::string Recorded(const std::filesystem::path& folder, const std::string& name) {
    return ReadWholeFile(folder / name).value_or("<none>");
}

// Arguments that a shell would take apart or act on; a program must receive each unchanged.
inline const std::vector<std::string> AwkwardArguments = {"two words",
                                                          "$(touch /tmp/qbx-pwned)",
                                                          "a;b|c&d",
                                                          "`id`",
                                                          "'single'",
                                                          "\"double\"",
                                                          "",
                                                          "tab\there",
                                                          "back\\slash",
                                                          "*",
                                                          "%PATH%",
                                                          "line\nbreak",
                                                          "中文"};

}  // namespace qbx::platform::test

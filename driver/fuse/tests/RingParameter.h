#pragma once
// The kernel's switch for FUSE over io_uring (Linux 6.14 and later), set for a test and put back
// as it was afterwards (it is read at each mount's INIT), and what the daemon says it served.

#include <fstream>
#include <regex>
#include <string>

namespace qbx::fuse::test {

inline constexpr char RingParameterPath[] = "/sys/module/fuse/parameters/enable_uring";

class RingParameter {
public:
    RingParameter() {
        std::ifstream in(RingParameterPath);
        std::getline(in, before_);
    }
    ~RingParameter() {
        if (!before_.empty()) Set(before_);
    }
    RingParameter(const RingParameter&) = delete;
    RingParameter& operator=(const RingParameter&) = delete;

    bool Present() const { return !before_.empty(); }
    bool Set(const std::string& value) {
        std::ofstream out(RingParameterPath);
        out << value << '\n';
        out.flush();
        return static_cast<bool>(out);
    }

private:
    std::string before_;
};

// Requests served over io_uring as QBXFlt reports them when it detaches; -1 when it did not.
inline long long RingServed(const std::string& errorOutput) {
    std::smatch match;
    if (!std::regex_search(errorOutput, match, std::regex("([0-9]+) requests served over io_uring"))) return -1;
    return std::stoll(match[1]);
}

}  // namespace qbx::fuse::test

#pragma once
// A temporary folder (root-owned, 0755) that a test uses as QBX_ROOT, with the built-in service
// manager; the environment is put back and the folder removed afterwards.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace qbx::setup::test {

class TempRoot {
public:
    TempRoot() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qbx-setup.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        ::chmod(pattern.c_str(), 0755);
        Save("QBX_ROOT", path_.c_str());
        Save("QBX_SCM", "builtin");
    }
    ~TempRoot() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    // A path below the root: Under("/opt") is <root>/opt.
    std::filesystem::path Under(const std::string& systemPath) const { return path_.string() + systemPath; }

    void Save(const std::string& name, const char* value) {
        const char* old = std::getenv(name.c_str());
        saved_.insert(saved_.begin(), {name, old ? std::optional<std::string>(old) : std::nullopt});
        ::setenv(name.c_str(), value, 1);
    }

private:
    std::filesystem::path path_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace qbx::setup::test

#pragma once
// The system's registry: keys below HKEY_LOCAL_MACHINE holding string and multi-string values,
// kept in one store file, <root>/etc/qbx/registry.
//
// Key paths are separated by "\" and matched without regard to ASCII case. The keys every
// machine has ("SOFTWARE", "System\CurrentControlSet\Control\Session Manager",
// "System\CurrentControlSet\Services" and the keys above them) always exist and cannot be
// deleted. Every change replaces the store atomically under a lock; only root may change it.
// A damaged store reads as empty, and every read says so in its error; the first change then
// keeps the damaged store as <store>.damaged and starts a new one.
//
// A RegistryKey names a key; each call reads the store anew, so a key that another process
// deleted fails with "The key has been deleted".

#include "platform/Result.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qbx::platform {

inline constexpr std::string_view LocalMachine = "HKEY_LOCAL_MACHINE";

std::filesystem::path RegistryStorePath();

class RegistryKey {
public:
    // Fails when the key does not exist (or the store is damaged).
    static Result<RegistryKey> Open(std::string_view path);
    // Opens the key, creating it and every missing key above it.
    static Result<RegistryKey> Create(std::string_view path);

    const std::string& Path() const noexcept { return path_; }

    Result<std::string> ReadString(std::string_view name) const;
    Result<std::vector<std::string>> ReadMultiString(std::string_view name) const;
    Status WriteString(std::string_view name, std::string_view value) const;
    Status WriteMultiString(std::string_view name, const std::vector<std::string>& items) const;
    // Adds items to the end of a multi-string value (created when absent) in one change, so
    // that writers at the same time lose none of their items.
    Status AppendMultiString(std::string_view name, const std::vector<std::string>& items) const;
    Status DeleteValue(std::string_view name) const;
    // Deletes the subkey with every key and value under it.
    Status DeleteSubKey(std::string_view subKey) const;

private:
    explicit RegistryKey(std::string path) : path_(std::move(path)) {}

    std::string path_;
};

}  // namespace qbx::platform

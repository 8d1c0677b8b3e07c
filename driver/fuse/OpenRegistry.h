#pragma once
// Every open file and folder the kernel holds, so that the ones it never released (the
// connection was cut while they were open) are freed with the file system.

#include <cstddef>
#include <mutex>

namespace qbx::fuse {

class OpenRegistry;

// Base of a handle the kernel holds between an open and its release.
class RegisteredOpen {
public:
    RegisteredOpen() noexcept = default;
    RegisteredOpen(const RegisteredOpen&) = delete;
    RegisteredOpen& operator=(const RegisteredOpen&) = delete;
    virtual ~RegisteredOpen() = default;

private:
    friend class OpenRegistry;
    RegisteredOpen* previous_ = nullptr;
    RegisteredOpen* next_ = nullptr;
};

class OpenRegistry {
public:
    OpenRegistry() noexcept = default;
    OpenRegistry(const OpenRegistry&) = delete;
    OpenRegistry& operator=(const OpenRegistry&) = delete;
    // Frees what is left.
    ~OpenRegistry();

    void Add(RegisteredOpen& open) noexcept;
    // Takes open out and frees it.
    void Remove(RegisteredOpen* open) noexcept;
    // One of the opens still held, or null.
    RegisteredOpen* Any() const noexcept;
    std::size_t Count() const noexcept;

private:
    mutable std::mutex lock_;  // guards the list and count_
    RegisteredOpen* first_ = nullptr;
    std::size_t count_ = 0;
};

}  // namespace qbx::fuse

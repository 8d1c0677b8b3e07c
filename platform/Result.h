#pragma once
// Results of the platform layer: success or a failure carrying the text a caller shows or logs.
// Nothing in the layer throws across its interface.

#include <optional>
#include <string>
#include <utility>

namespace qbx::platform {

struct Failure {
    std::string text;
};

inline Failure Fail(std::string text) { return Failure{std::move(text)}; }

class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Failure failure) : failed_(true), error_(std::move(failure.text)) {}

    static Status Ok() { return Status(); }

    explicit operator bool() const noexcept { return !failed_; }
    const std::string& Error() const noexcept { return error_; }

private:
    bool failed_ = false;
    std::string error_;
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Failure failure) : error_(std::move(failure.text)) {}

    explicit operator bool() const noexcept { return value_.has_value(); }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    const std::string& Error() const noexcept { return error_; }

private:
    std::optional<T> value_;
    std::string error_;
};

}  // namespace qbx::platform

#pragma once
// A named mutex for keeping a program to one running instance: a lock file
// <name>.lock in the calling user's run directory (see UserRunDirectory), held locked for as
// long as the object lives. The lock goes with the process, however it ends.

#include "platform/Result.h"
#include "platform/UniqueFd.h"

#include <string_view>

namespace qbx::platform {

class NamedMutex {
public:
    // Fails only when the lock file cannot be opened; a mutex that another instance holds is
    // a success whose AlreadyExisted() is true.
    static Result<NamedMutex> Create(std::string_view name);

    bool AlreadyExisted() const noexcept { return alreadyExisted_; }

private:
    NamedMutex(UniqueFd fd, bool alreadyExisted) : fd_(std::move(fd)), alreadyExisted_(alreadyExisted) {}

    UniqueFd fd_;
    bool alreadyExisted_;
};

// Names of run-time objects (mutexes, window classes): letters, digits and "_-." only.
Status CheckObjectName(std::string_view name);

}  // namespace qbx::platform

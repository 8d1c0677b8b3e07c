#pragma once
// Creates files as the requesting process would: for the scope of one creation, the thread's
// file-system user and group are the caller's, so the underlying file system gives the new
// file its owner, applies a set-group-ID folder's group and charges the caller's quota, all in
// the one call that creates it. The kernel has already checked the caller's permission on the
// folder (default_permissions, with the caller's supplementary groups, which this thread does
// not carry), so the thread keeps its capabilities for the call itself.

#include <sys/types.h>

namespace qbx::fuse {

class CallerIdentity {
public:
    CallerIdentity(uid_t uid, gid_t gid) noexcept;
    CallerIdentity(const CallerIdentity&) = delete;
    CallerIdentity& operator=(const CallerIdentity&) = delete;
    ~CallerIdentity();

    // False when the thread could not take the caller's identity; the creation must then fail.
    bool Taken() const noexcept { return taken_; }

private:
    bool switched_ = false;
    bool taken_ = false;
};

}  // namespace qbx::fuse

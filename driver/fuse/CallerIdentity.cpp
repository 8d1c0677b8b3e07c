#include "driver/fuse/CallerIdentity.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qbx::fuse {

namespace {

// The raw calls act on the calling thread alone, which is the point.
uid_t SetFsUid(uid_t uid) noexcept { return static_cast<uid_t>(::syscall(SYS_setfsuid, uid)); }
gid_t SetFsGid(gid_t gid) noexcept { return static_cast<gid_t>(::syscall(SYS_setfsgid, gid)); }
constexpr auto Unchanged = static_cast<uid_t>(-1);

// A change of the file-system user away from 0 drops the file-system capabilities from the
// thread's effective set; this raises them again from its permitted set.
bool RaiseEffectiveCapabilities() noexcept {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (auto& word : data) word.effective = word.permitted;
    return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

CallerIdentity::CallerIdentity(uid_t uid, gid_t gid) noexcept {
    if (uid == 0 && gid == 0) {
        taken_ = true;
        return;
    }
    switched_ = true;
    SetFsGid(gid);
    SetFsUid(uid);
    taken_ =
        SetFsUid(Unchanged) == uid && SetFsGid(static_cast<gid_t>(Unchanged)) == gid && RaiseEffectiveCapabilities();
}

CallerIdentity::~CallerIdentity() {
    if (!switched_) return;
    SetFsUid(0);  // raises the file-system capabilities again by itself
    SetFsGid(0);
}

}  // namespace qbx::fuse

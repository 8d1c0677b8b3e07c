#pragma once
// Rights of the calling process. The administrator is root (effective uid 0); a Windows
// privilege is the capability that stands for it: "SeLoadDriverPrivilege" is CAP_SYS_ADMIN
// (mounting the filter), "SeShutdownPrivilege" is CAP_SYS_BOOT.

#include <string_view>

namespace qbx::platform {

inline constexpr std::string_view LoadDriverPrivilege = "SeLoadDriverPrivilege";
inline constexpr std::string_view ShutdownPrivilege = "SeShutdownPrivilege";

bool IsAdministrator();

// Raises the privilege's capability into the effective set (or drops it) for this process;
// true when that is now so. Enabling needs the capability in the permitted set; an unknown
// privilege name gives false.
bool SetTokenPrivilege(std::string_view privilege, bool enable);

bool EnableLoadDriverPrivilege();
bool EnableShutdownPrivilege();

// The machine's processor family: is64 on x86-64 and IA-64, amd64 on x86-64 alone.
struct NativeArch {
    bool is64 = false;
    bool amd64 = false;
};
NativeArch GetNativeArch();

// Whether the filter can run here, what "fltlib.dll" stands for: the FUSE device /dev/fuse
// and the mount helper fusermount3 are both present.
bool FilterSupportPresent();

}  // namespace qbx::platform

/*
 * Maps the two known privilege names to Linux capabilities and raises or drops them in the calling
 * process's effective set with raw capget and capset calls. It also reports the processor family
 * from uname and whether the FUSE device and its mount helper exist.
 */
#include "platform/Security.h"

#include "platform/ProcessStart.h"

#include <array>
#include <linux/capability.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace qbx::platform {
namespace {

std::optional<int> CapabilityOf(std::string_view privilege) {
    if (privilege == LoadDriverPrivilege) return CAP_SYS_ADMIN;
    if (privilege == ShutdownPrivilege) return CAP_SYS_BOOT;
    return std::nullopt;
}

struct Capabilities {
    // Version 3 headers use two 32-bit data words; pid 0 means the calling process.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
};

bool Read(Capabilities& caps) { return ::syscall(SYS_capget, &caps.header, caps.data.data()) == 0; }

bool Write(Capabilities& caps) { return ::syscall(SYS_capset, &caps.header, caps.data.data()) == 0; }

// Picks the bit within one 32-bit word. Example: capability 40 is bit 8 of data[1].
std::uint32_t Bit(int capability) { return 1u << (capability % 32); }

}  // namespace

bool IsAdministrator() { return ::geteuid() == 0; }

bool SetTokenPrivilege(std::string_view privilege, bool enable) {
    const std::optional<int> capability = CapabilityOf(privilege);
    Capabilities caps;
    if (!capability || !Read(caps)) return false;
    __user_cap_data_struct& word = caps.data[static_cast<std::size_t>(*capability / 32)];
    // Enabling fails without the bit in the permitted set; dropping needs no such check.
    if (enable && (word.permitted & Bit(*capability)) == 0) return false;
    if (enable)
        word.effective |= Bit(*capability);
    else
        word.effective &= ~Bit(*capability);
    Capabilities now;
    // Reads the sets back after writing, so success means the effective bit really matches enable.
    return Write(caps) && Read(now) &&
           ((now.data[static_cast<std::size_t>(*capability / 32)].effective & Bit(*capability)) != 0) == enable;
}

bool EnableLoadDriverPrivilege() { return SetTokenPrivilege(LoadDriverPrivilege, true); }

bool EnableShutdownPrivilege() { return SetTokenPrivilege(ShutdownPrivilege, true); }

NativeArch GetNativeArch() {
    struct utsname machine {};
    // A failed uname reports a machine that is neither 64-bit nor x86-64.
    if (::uname(&machine) != 0) return {};
    const std::string_view name = machine.machine;
    if (name == "x86_64") return {true, true};
    if (name == "ia64") return {true, false};
    return {};
}

bool FilterSupportPresent() {
    struct stat device {};
    // Needs /dev/fuse to be a character device and fusermount3 to be found by FindProgram; a plain
    // file at that path does not count.
    return ::stat("/dev/fuse", &device) == 0 && S_ISCHR(device.st_mode) && FindProgram("fusermount3").has_value();
}

}  // namespace qbx::platform

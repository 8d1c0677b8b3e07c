#pragma once
// The console's free routines: the service client (every console action as one command to the
// protection service, the password operations on the shared settings file while the local
// service is stopped) and the offline file operations (FileHeader.h, FileBatch.h). Each returns
// a flag or a text; no routine shows a message of its own but through a MessageSink.

#include "console/FileBatch.h"
#include "console/FileHeader.h"
#include "console/U_DM.h"
#include "secret/Secret.h"

#include <string>
#include <string_view>

namespace qbx::console {

// The data key is 16 bytes; a reply of any other length ("NO" above all) is no key.
inline constexpr std::size_t FileKeyBytes = 16;

// Whether the service manager, opened with full access (root), knows a service of that name.
bool ServiceInstalled(const std::string& name);
// Whether QBX_S is in the running state (no other state counts); asked without full access
// where the service manager allows it.
bool ServiceRunning();
// Asks the service manager to start QBX_S unless it runs; does not wait for it to run.
bool StartLocalService();

// True exactly when the service answers "OK". Guarded commands carry the session's password.
bool SendCommand(TDM& dm, std::string_view command);

// The remote or the local half, by LocalService and ServiceRunning. A success makes password
// the session's password.
bool CheckPassword(TDM& dm, std::string_view password);
bool SetPassword(TDM& dm, std::string_view password);

// The text of "HasRun" or of "NotRun".
std::string GetProtectionStatus(TDM& dm);

// The data key from "GetQBXKey", also kept in dm.FileKey; empty when the request failed or the
// reply was not a key.
secret::Secret GetFileKey(TDM& dm);

}  // namespace qbx::console

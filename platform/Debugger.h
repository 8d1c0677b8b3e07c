#pragma once
// Whether a debugger is attached to this process: a tracer holds it (TracerPid in
// /proc/self/status is not 0).

namespace qbx::platform {

bool IsDebuggerPresent();

}  // namespace qbx::platform

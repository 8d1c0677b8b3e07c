#pragma once
// The one-command client of the service's command interface, which qbxctl runs for `qbxctl send`
// and when it is started under the name qbxcmd.

namespace qbx::console {

// argv[0] is the program's name, the rest qbxcmd's options and command; gives its exit code.
int QbxcmdMain(int argc, char** argv);

}  // namespace qbx::console

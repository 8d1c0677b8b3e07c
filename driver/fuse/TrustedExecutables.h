#pragma once
// The executables whose processes may count as SQL Server. Any local user can name a program
// "sqlservr", so a name is not enough: the process must run one of these files (the same file,
// by device and inode), and each must be owned by root and writable by nobody else, or nobody
// but root could have put it there.

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace qbx::fuse {

inline constexpr char DefaultSqlServerExecutable[] = "/opt/mssql/bin/sqlservr";
inline constexpr char DefaultSqlServerUser[] = "mssql";

class TrustedExecutables {
public:
    // Keeps those of paths that exist, are regular files, owned by root and not writable by
    // group or others; the reasons for the others go to refused.
    static TrustedExecutables Load(const std::vector<std::string>& paths, std::vector<std::string>& refused);

    // Whether process pid runs one of the trusted executables.
    bool Runs(pid_t pid) const noexcept;
    bool Empty() const noexcept { return files_.empty(); }

private:
    std::vector<std::pair<dev_t, ino_t>> files_;
};

}  // namespace qbx::fuse

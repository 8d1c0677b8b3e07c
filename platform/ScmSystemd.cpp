/*
 * Runs services through systemd, with one unit file per service whose trailing "#qbx " comment
 * lines hold the serialized record. CreateService and ChangeConfig build the unit text, replace
 * the file, reload systemd and then enable or disable the unit by its start type. Queries, start,
 * stop and delete first reload the record with LoadUnit, so they refuse units that this code did
 * not write. OpenService and QueryStatus also accept any unit systemd has loaded. Dependencies
 * added per part live in drop-in files beside the unit, so they survive rewrites of the unit
 * itself.
 */
#include "platform/ScmSystemd.h"

#include "platform/FileUpdate.h"
#include "platform/ProcessStart.h"
#include "platform/Root.h"
#include "platform/ScmRecord.h"

#include <system_error>

namespace qbx::platform {
namespace {

// systemd reads lines starting with "#" as comments, so the record can sit in the unit file
// without affecting the service.
constexpr std::string_view RecordPrefix = "#qbx ";

// Example: "MySvc" becomes "mysvc.service", so names differing only in case share one unit.
std::string UnitName(std::string_view name) { return FoldedServiceName(name) + ".service"; }

std::filesystem::path UnitPath(std::string_view name) { return RootPath("/etc/systemd/system") / UnitName(name); }

Status Systemctl(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"systemctl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunCommand(argv);
}

// The name is checked before any path is built from it. A missing file and a file without a
// complete record give different errors.
Result<ServiceRecord> LoadUnit(std::string_view name) {
    if (Status valid = CheckServiceName(name); !valid) return Fail(valid.Error());
    const std::optional<std::string> text = ReadWholeFile(UnitPath(name));
    if (!text) return Fail("The specified service does not exist as an installed service: " + std::string(name));
    std::optional<ServiceRecord> record = ParseRecord(*text, RecordPrefix);
    if (!record) return Fail("The unit " + UnitPath(name).string() + " was not written by this system");
    return *record;
}

// A property of a unit as systemd knows it, whoever wrote the unit: the read-only view of
// services this system did not install (the database server's, say).
Result<std::string> UnitProperty(std::string_view name, std::string_view property) {
    Result<ProcessOutput> shown =
        RunProcess({"systemctl", "show", "--property=" + std::string(property), "--value", UnitName(name)});
    if (!shown) return Fail(shown.Error());
    if (shown->exitCode != 0) return Fail("systemctl show " + UnitName(name) + " failed: " + shown->output);
    // With --value systemctl prints the bare value followed by a newline; only the first line is
    // kept.
    return shown->output.substr(0, shown->output.find('\n'));
}

// A unit that systemd has loaded, from a file of ours or of anybody else.
Status UnitKnown(std::string_view name) {
    if (Status valid = CheckServiceName(name); !valid) return valid;
    // A file of ours counts even before systemd has loaded it; otherwise systemd's own LoadState
    // decides.
    if (std::filesystem::exists(UnitPath(name))) return Status::Ok();
    Result<std::string> state = UnitProperty(name, "LoadState");
    if (!state || *state != "loaded")
        return Fail("The specified service does not exist as an installed service: " + std::string(name));
    return Status::Ok();
}

Status WriteUnit(const ServiceRecord& record) {
    // The record comments follow the unit's sections, so the file reads back through ParseRecord
    // with the same prefix.
    const std::string unit = SystemdUnit(record.name, record.config) + SerializeRecord(record, RecordPrefix);
    if (Status written = ReplaceFile(UnitPath(record.name), unit); !written) return written;
    // The reload must come before enable, or systemctl would act on the unit text it loaded
    // earlier; enable relies on the [Install] section SystemdUnit writes only for boot starts.
    if (Status reloaded = Systemctl({"daemon-reload"}); !reloaded) return reloaded;
    return Systemctl({StartsAtBoot(record.config.startType) ? "enable" : "disable", UnitName(record.name)});
}

// A free-text setting of a unit: on one line, "%" not taken for a specifier.
std::string UnitValue(std::string_view text) {
    std::string value;
    // Example: "50% off" followed by a line break and "now" becomes "50%% off now", so the value
    // stays on one line.
    for (const char c : text) {
        if (c == '%')
            value += "%%";
        else
            value += (c == '\n' || c == '\r') ? ' ' : c;
    }
    return value;
}

}  // namespace

// Each argument is wrapped in double quotes. A quote or backslash gets a backslash, a line break
// or carriage return becomes \n or \r, "%" is doubled so it is not a specifier, and "$" is doubled
// so it is not expanded. Example: {"/bin/echo", "a b", "$HOME"} becomes "/bin/echo" "a b"
// "$$HOME".
std::string SystemdCommandLine(const std::vector<std::string>& command) {
    std::string line;
    for (const std::string& argument : command) {
        if (!line.empty()) line += ' ';
        line += '"';
        for (const char c : argument) {
            switch (c) {
                case '"':
                case '\\':
                    line += '\\';
                    line += c;
                    break;
                case '\n':
                    line += "\\n";
                    break;
                case '\r':
                    line += "\\r";
                    break;
                case '%':
                    line += "%%";
                    break;
                case '$':
                    line += "$$";
                    break;
                default:
                    line += c;
            }
        }
        line += '"';
    }
    return line;
}

// Names are folded and suffixed like this service's own unit, so a dependency given as "DB" names
// the unit "db.service".
std::string UnitList(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) {
        if (!list.empty()) list += ' ';
        list += UnitName(name);
    }
    return list;
}

std::filesystem::path SystemdDropInPath(const std::string& name, const std::string& part) {
    // Example: service "Web" and part "Cache" give
    // <root>/etc/systemd/system/web.service.d/cache.conf.
    return RootPath("/etc/systemd/system") / (UnitName(name) + ".d") / (FoldedServiceName(part) + ".conf");
}

// Needed units: started with this one, and before it.
std::string RequiredUnits(const std::vector<std::string>& dependencies) {
    // Requires= alone would start the units alongside this one; After= also orders this one behind
    // them.
    return "Requires=" + UnitList(dependencies) + "\nAfter=" + UnitList(dependencies) + "\n";
}

std::string SystemdDropIn(const std::vector<std::string>& dependencies) {
    return "[Unit]\n" + RequiredUnits(dependencies);
}

// The system's programs report readiness themselves (READY=1), so a start that ends before the
// program is ready, a locked service say, shows as failed rather than started.
std::string SystemdUnit(const std::string& name, const ServiceConfig& config) {
    // The description falls back to the service name when no display name is set.
    std::string unit =
        "[Unit]\nDescription=" + UnitValue(config.displayName.empty() ? name : config.displayName) + "\n";
    if (!config.dependencies.empty()) unit += RequiredUnits(config.dependencies);
    if (!config.startBefore.empty()) unit += "Before=" + UnitList(config.startBefore) + "\n";
    // The environment variable carries the name as given, not folded, so the program sees the name
    // it was created under.
    unit += "\n[Service]\nType=notify\nNotifyAccess=main\nExecStart=" + SystemdCommandLine(config.command) +
            "\nEnvironment=" + std::string(ServiceVariable) + "=" + name +
            "\nKillMode=control-group\nTimeoutStopSec=10\n";
    // The system account gets no User= line, so systemd runs the program as root.
    if (!IsLocalSystem(config.account)) unit += "User=" + UnitValue(config.account) + "\n";
    // Only services that start with the machine get an [Install] section, and WriteUnit enables
    // exactly those.
    if (StartsAtBoot(config.startType)) unit += "\n[Install]\nWantedBy=multi-user.target\n";
    return unit + "\n";
}

Status SystemdServiceManager::OpenService(const std::string& name) { return UnitKnown(name); }

Status SystemdServiceManager::CreateService(const std::string& name, const ServiceConfig& config) {
    if (Status valid = CheckServiceName(name); !valid) return valid;
    // The first command token must be an absolute path; relative program names are refused here
    // rather than left to systemd.
    if (config.command.empty() || !config.command.front().starts_with('/'))
        return Fail("The service program must be given by its absolute path");
    for (const auto* names : {&config.dependencies, &config.startBefore})
        for (const std::string& other : *names)
            if (Status valid = CheckServiceName(other); !valid) return valid;
    if (std::filesystem::exists(UnitPath(name))) return Fail("The specified service already exists: " + name);
    std::error_code ignored;
    // A failure here is not reported on its own, since writing the unit file would then fail and
    // report it.
    std::filesystem::create_directories(UnitPath(name).parent_path(), ignored);
    return WriteUnit(ServiceRecord{name, config, false});
}

Result<ServiceConfig> SystemdServiceManager::QueryConfig(const std::string& name) {
    Result<ServiceRecord> record = LoadUnit(name);
    if (!record) return Fail(record.Error());
    return record->config;
}

Status SystemdServiceManager::ChangeConfig(const std::string& name, const ServiceConfig& config) {
    Result<ServiceRecord> record = LoadUnit(name);
    if (!record) return Fail(record.Error());
    // Keeps the stored name and deletion mark and replaces only the configuration. The rewrite
    // also switches enable or disable when the start type changed.
    record->config = config;
    return WriteUnit(*record);
}

Status SystemdServiceManager::StartService(const std::string& name, const std::vector<std::string>& arguments) {
    Result<ServiceRecord> record = LoadUnit(name);
    if (!record) return Fail(record.Error());
    if (record->config.startType == StartType::Disabled)
        return Fail("The service cannot be started because it is disabled: " + name);
    // Arguments are refused rather than dropped, because the unit's ExecStart= is fixed text.
    if (!arguments.empty()) return Fail("Start arguments are not supported under systemd: " + name);
    // A notify unit's start would wait for its readiness; callers want the start only asked for.
    return Systemctl({"start", "--no-block", UnitName(name)});
}

Status SystemdServiceManager::StopService(const std::string& name) {
    if (Result<ServiceRecord> record = LoadUnit(name); !record) return Fail(record.Error());
    // LoadUnit serves only as the existence and ownership check. Unlike start, this stop is not
    // --no-block and so waits for the stop job.
    return Systemctl({"stop", UnitName(name)});
}

Result<ServiceState> SystemdServiceManager::QueryStatus(const std::string& name) {
    if (Status known = UnitKnown(name); !known) return Fail(known.Error());
    Result<std::string> shown = UnitProperty(name, "ActiveState");
    if (!shown) return Fail(shown.Error());
    const std::string& state = *shown;
    // "activating" maps to StartPending, and "inactive", "failed" and any other state fall through
    // to Stopped.
    if (state == "active" || state == "reloading") return ServiceState::Running;
    if (state == "activating") return ServiceState::StartPending;
    if (state == "deactivating") return ServiceState::StopPending;
    return ServiceState::Stopped;
}

// systemd keeps a running unit whose file is gone until it stops, which is the deletion
// "once stopped" that callers expect.
Status SystemdServiceManager::DeleteService(const std::string& name) {
    if (Result<ServiceRecord> record = LoadUnit(name); !record) return Fail(record.Error());
    // Disabling comes first, while the unit file still exists for systemctl to act on.
    if (Status disabled = Systemctl({"disable", UnitName(name)}); !disabled) return disabled;
    std::error_code error;
    if (!std::filesystem::remove(UnitPath(name), error))
        return Fail("Cannot remove " + UnitPath(name).string() + ": " + error.message());
    return Systemctl({"daemon-reload"});
}

Status SystemdServiceManager::AddDependencies(const std::string& name, const std::string& part,
                                              const std::vector<std::string>& dependencies) {
    if (Status valid = CheckDependencyPart(name, part, dependencies); !valid) return valid;
    const std::filesystem::path dropIn = SystemdDropInPath(name, part);
    std::error_code ignored;
    std::filesystem::create_directories(dropIn.parent_path(), ignored);
    // Writing replaces any earlier drop-in of the same part, so calling again with a new list
    // swaps the whole list.
    if (Status written = ReplaceFile(dropIn, SystemdDropIn(dependencies)); !written) return written;
    return Systemctl({"daemon-reload"});
}

Status SystemdServiceManager::RemoveDependencies(const std::string& name, const std::string& part) {
    if (Status valid = CheckDependencyPart(name, part, {}); !valid) return valid;
    const std::filesystem::path dropIn = SystemdDropInPath(name, part);
    std::error_code error;
    // A false result with no error means the drop-in did not exist; that counts as success, and no
    // reload is needed.
    if (!std::filesystem::remove(dropIn, error)) {
        if (error) return Fail("Cannot remove " + dropIn.string() + ": " + error.message());
        return Status::Ok();
    }
    // Removing a directory that still holds other drop-ins fails, and that error is ignored.
    std::filesystem::remove(dropIn.parent_path(), error);  // only when no other drop-in is left
    return Systemctl({"daemon-reload"});
}

}  // namespace qbx::platform

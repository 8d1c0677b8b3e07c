/*
 * Implements the built-in service manager on plain files: one record per service, a pid file
 * holding process id and start time, a state file the program reports into, and dependency parts
 * laid onto a service from outside. Most operations first call Settle, which removes a record
 * marked for deletion once its program is gone. Starts, stops and removals hold the service's file
 * lock, and record changes go through locked file updates. A service's state is derived on every
 * query from whether the tracked process lives, what its state file says and the age of its pid
 * file. Starting first recurses through the needed services, and Boot orders all boot services so
 * that needs come first.
 */
#include "platform/ScmBuiltin.h"

#include "platform/FileUpdate.h"
#include "platform/Restart.h"
#include "platform/Root.h"
#include "platform/ScmRecord.h"
#include "platform/Tokens.h"
#include "platform/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qbx::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::filesystem::path RecordDirectory() { return RootPath("/etc/qbx/services"); }
std::filesystem::path RunDirectory() { return RootPath("/run/qbx/services"); }
std::filesystem::path LogDirectory() { return RootPath("/var/log/qbx"); }
// Record, pid, lock and state files are all keyed by FoldedServiceName, so every spelling of one
// service name reaches the same files.
std::filesystem::path RecordPath(std::string_view name) { return RecordDirectory() / FoldedServiceName(name); }
std::filesystem::path PidPath(std::string_view name) { return RunDirectory() / (FoldedServiceName(name) + ".pid"); }
std::filesystem::path DependencyDirectory(std::string_view name) {
    return RootPath("/etc/qbx/dependencies") / FoldedServiceName(name);
}

// A service that needs itself through others would start forever.
constexpr int MaxDependencyDepth = 16;

Failure NoSuchService(std::string_view name) {
    return Fail("The specified service does not exist as an installed service: " + std::string(name));
}

Failure MarkedForDeletion(std::string_view name) {
    return Fail("The specified service has been marked for deletion: " + std::string(name));
}

// Held while a service is started, stopped or removed, so that two callers never start two
// programs for one service.
class ServiceLock {
public:
    // flock blocks until the exclusive lock is granted. It is retried only when a signal
    // interrupts it (EINTR), and any other error ends the loop.
    explicit ServiceLock(std::string_view name) {
        std::error_code ignored;
        std::filesystem::create_directories(RunDirectory(), ignored);
        fd_.Reset(
            ::open((RunDirectory() / (FoldedServiceName(name) + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        while (fd_ && ::flock(fd_.Get(), LOCK_EX) != 0 && errno == EINTR) {
        }
    }

private:
    // The lock lasts as long as this descriptor, so it is released when the ServiceLock goes out
    // of the caller's scope.
    UniqueFd fd_;
};

// A process id alone can be reused by an unrelated program. Pairing it with the start time lets
// Alive tell the service's own process from a newcomer with the same id.
struct TrackedProcess {
    pid_t pid = 0;
    unsigned long long startTime = 0;
};

// The start time of a live process in clock ticks since boot; nothing for a process that is
// gone or a zombie.
std::optional<unsigned long long> ProcessStartTime(pid_t pid) {
    const std::optional<std::string> stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    // The command name in parentheses may itself hold spaces or ')', so the fields are split only
    // after the last ')'.
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat->substr(close + 1));
    std::string field;
    // The first field after the name is field 3, the state. Counting continues to field 22, the
    // start time; for example, in "123 (a b) S 1 ..." field 3 is "S".
    for (int index = 3; fields >> field; ++index) {
        // Zombie (Z) and dead (X, x) processes count as gone, so a program that exited but was not
        // yet waited for reads as stopped.
        if (index == 3 && (field == "Z" || field == "X" || field == "x")) return std::nullopt;
        if (index == 22) {
            unsigned long long ticks = 0;
            const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), ticks);
            // A field that does not begin with digits gives nothing rather than a wrong time.
            return error == std::errc() ? std::optional(ticks) : std::nullopt;
        }
    }
    // Reached when the line has fewer than 22 fields.
    return std::nullopt;
}

bool Alive(const TrackedProcess& process) {
    // For a gone or zombie process ProcessStartTime gives nothing, and an empty optional never
    // equals the stored time.
    return process.pid > 0 && ProcessStartTime(process.pid) == process.startTime;
}

std::optional<TrackedProcess> ReadTracked(std::string_view name) {
    const std::optional<std::string> text = ReadWholeFile(PidPath(name));
    TrackedProcess process;
    // The pid file holds "<pid> <startTime>\n". A missing, empty or malformed file means no
    // process is tracked.
    if (!text || !(std::istringstream(*text) >> process.pid >> process.startTime)) return std::nullopt;
    return process;
}

std::string ReportedState(std::string_view name) {
    // A missing state file reads as empty text, which matches neither report StateOf looks for.
    return ReadWholeFile(BuiltinServiceStatePath(name)).value_or(std::string());
}

// Nothing is cached. The state is stopped without a live tracked process, and stop pending or
// running when the state file names this very pid. Otherwise it is running once the pid file is
// ServiceStartGrace old, and start pending before that.
ServiceState StateOf(std::string_view name) {
    const std::optional<TrackedProcess> process = ReadTracked(name);
    if (!process || !Alive(*process)) return ServiceState::Stopped;
    const std::string reported = ReportedState(name);
    // Matching the pid keeps a report from another run from counting: "running 41\n" says nothing
    // about pid 42.
    if (reported == "stopping " + std::to_string(process->pid) + "\n") return ServiceState::StopPending;
    if (reported == "running " + std::to_string(process->pid) + "\n") return ServiceState::Running;
    std::error_code error;
    // The pid file's modification time stands in for the start, since Start writes that file right
    // after launching. If the time cannot be read, the service stays start pending.
    const auto startedAt = std::filesystem::last_write_time(PidPath(name), error);
    if (!error && std::filesystem::file_time_type::clock::now() - startedAt >= ServiceStartGrace)
        return ServiceState::Running;
    return ServiceState::StartPending;
}

Result<ServiceRecord> LoadRecord(std::string_view name) {
    // The name is checked before it becomes part of a path.
    if (Status valid = CheckServiceName(name); !valid) return Fail(valid.Error());
    const std::optional<std::string> text = ReadWholeFile(RecordPath(name));
    // An empty record counts as no service, the same test that CreateService and ChangeRecord
    // apply to the text they are handed.
    if (!text || text->empty()) return NoSuchService(name);
    std::optional<ServiceRecord> record = ParseRecord(*text);
    if (!record) return Fail("The service record " + RecordPath(name).string() + " is damaged");
    return *record;
}

void ForgetProcess(std::string_view name) {
    std::error_code ignored;
    // Without the pid file StateOf reports stopped. Removing the state file drops the previous
    // run's report.
    std::filesystem::remove(PidPath(name), ignored);
    std::filesystem::remove(BuiltinServiceStatePath(name), ignored);
}

// A service marked for deletion goes once its program has stopped. Caller holds ServiceLock.
void RemoveIfDeletedAndStopped(std::string_view name) {
    Result<ServiceRecord> record = LoadRecord(name);
    // Only a record that is both marked and has no live tracked process goes. Its run files are
    // removed before the record, so an interrupted removal leaves a marked record that the next
    // Settle finishes.
    if (!record || !record->markedForDeletion || StateOf(name) != ServiceState::Stopped) return;
    ForgetProcess(name);
    std::error_code ignored;
    std::filesystem::remove(RecordPath(name), ignored);
}

void Settle(std::string_view name) {
    // Invalid names are skipped here; the caller's own checks report them.
    if (!CheckServiceName(name)) return;
    ServiceLock lock(name);
    RemoveIfDeletedAndStopped(name);
}

// What the record names and what was laid onto the service from outside, part by part.
std::vector<std::string> AllDependencies(const ServiceRecord& record) {
    std::vector<std::string> all = record.config.dependencies;
    std::vector<std::filesystem::path> parts;
    std::error_code error;
    // A missing dependency directory sets error and yields no parts instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(DependencyDirectory(record.name), error))
        parts.push_back(entry.path());
    // Parts are read in sorted path order, so the combined list is the same on every call.
    std::sort(parts.begin(), parts.end());
    for (const std::filesystem::path& part : parts) {
        const std::string text = ReadWholeFile(part).value_or(std::string());
        // Only the first line counts, and only when its first token is "after". The tokens after
        // it are service names, as AddDependencies writes them.
        const std::optional<std::vector<std::string>> tokens = DecodeLine(text.substr(0, text.find('\n')));
        if (tokens && !tokens->empty() && tokens->front() == "after")
            all.insert(all.end(), tokens->begin() + 1, tokens->end());
    }
    return all;
}

// The state once a start has settled: running or stopped, or still pending when limit passed.
ServiceState SettledState(std::string_view name, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    ServiceState state = StateOf(name);
    // Polls every 10 ms; with a 30 s limit that is about 3000 checks at most.
    while (state == ServiceState::StartPending && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        state = StateOf(name);
    }
    return state;
}

std::vector<ServiceRecord> BootServices() {
    std::vector<ServiceRecord> services;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(RecordDirectory(), error)) {
        const std::string name = entry.path().filename().string();
        // Settling first removes records that are marked and stopped, so they are not loaded for
        // boot.
        Settle(name);
        Result<ServiceRecord> record = LoadRecord(name);
        // StartsAtBoot decides which start types belong to boot, and records marked for deletion
        // are left out.
        if (record && !record->markedForDeletion && StartsAtBoot(record->config.startType)) services.push_back(*record);
    }
    return services;
}

// Boot, then system, then automatic services, each after those it needs and those that must
// start before it; names decide among the rest. Services caught in a circle of orderings
// come last.
std::vector<ServiceRecord> BootOrder(std::vector<ServiceRecord> services) {
    const auto key = [](const ServiceRecord& service) {
        return std::pair(service.config.startType, FoldedServiceName(service.name));
    };
    // The sort by start type (declared Boot, System, Automatic) and then by folded name fixes the
    // preference among services that no ordering constrains.
    std::sort(services.begin(), services.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
    // A name outside the boot list gives no index, so a need on a demand-start service adds no
    // ordering.
    const auto indexOf = [&](std::string_view name) -> std::optional<std::size_t> {
        const auto found = std::find_if(services.begin(), services.end(), [&](const ServiceRecord& service) {
            return FoldedServiceName(service.name) == FoldedServiceName(name);
        });
        if (found == services.end()) return std::nullopt;
        return static_cast<std::size_t>(found - services.begin());
    };
    // later[i] lists the services that must wait for i, and earlier[i] counts the services i still
    // waits for.
    std::vector<std::vector<std::size_t>> later(services.size());
    std::vector<int> earlier(services.size(), 0);
    const auto order = [&](std::optional<std::size_t> first, std::optional<std::size_t> second) {
        // A service naming itself adds no edge, so it cannot block its own placement. A duplicate
        // name adds two edges and is counted down twice.
        if (first && second && *first != *second) {
            later[*first].push_back(*second);
            ++earlier[*second];
        }
    };
    for (std::size_t i = 0; i < services.size(); ++i) {
        // A needed service goes before the one that needs it, and a startBefore name goes after
        // the one naming it.
        for (const std::string& needed : AllDependencies(services[i])) order(indexOf(needed), i);
        for (const std::string& other : services[i].config.startBefore) order(i, indexOf(other));
    }
    std::vector<ServiceRecord> ordered;
    std::vector<bool> placed(services.size(), false);
    // Each pass places the first service in sorted order that waits for nothing, then scans again
    // from the start. Example: A and B are automatic and A needs B. A is skipped because earlier
    // is 1, B is placed, A's count drops to 0, and A follows.
    for (bool progress = true; progress;) {
        progress = false;
        for (std::size_t i = 0; i < services.size() && !progress; ++i) {
            if (placed[i] || earlier[i] != 0) continue;
            placed[i] = progress = true;
            ordered.push_back(services[i]);
            for (const std::size_t next : later[i]) --earlier[next];
        }
    }
    // Whatever is still unplaced waits on a circle of orderings; these services are appended in
    // sorted order.
    for (std::size_t i = 0; i < services.size(); ++i)
        if (!placed[i]) ordered.push_back(services[i]);
    return ordered;
}

Status CheckConfig(const ServiceConfig& config) {
    // An empty command fails too, because there is no program to check.
    if (config.command.empty() || !config.command.front().starts_with('/'))
        return Fail("The service program must be given by its absolute path");
    // Names in both lists must be valid service names, but the services need not exist yet.
    for (const auto* names : {&config.dependencies, &config.startBefore})
        for (const std::string& other : *names)
            if (Status valid = CheckServiceName(other); !valid) return valid;
    // The account must resolve now, so an unknown account fails at create or change rather than at
    // the first start.
    Result<std::optional<ProcessAccount>> account = AccountOf(config.account);
    if (!account) return Fail(account.Error());
    return Status::Ok();
}

Status ChangeRecord(std::string_view name, const std::function<Status(ServiceRecord&)>& change) {
    // The first load gives a missing or damaged record its usual message. The text is parsed again
    // inside the locked update because another caller may have changed it in between.
    if (Result<ServiceRecord> existing = LoadRecord(name); !existing) return Fail(existing.Error());
    return UpdateFileLocked(RecordPath(name), [&](const std::string& current) -> Result<std::string> {
        if (current.empty()) return NoSuchService(name);
        std::optional<ServiceRecord> record = ParseRecord(current);
        if (!record) return Fail("The service record " + RecordPath(name).string() + " is damaged");
        if (Status changed = change(*record); !changed) return Fail(changed.Error());
        return SerializeRecord(*record);
    });
}

bool WaitUntilGone(const TrackedProcess& process, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // Polls every 10 ms and returns false only when the process still lives at the deadline.
    while (Alive(process)) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The program leads its own process group (it was started in a session of its own).
void SignalService(const TrackedProcess& process, int signal) {
    // A negative pid signals the whole group; if that fails, only the process itself is signalled.
    if (::kill(-process.pid, signal) != 0) ::kill(process.pid, signal);
}

// The state file exists before the program starts and belongs to its account, so that the
// program can report into it whatever user it runs as.
Status PrepareStateFile(std::string_view name, const std::optional<ProcessAccount>& account) {
    const std::filesystem::path path = BuiltinServiceStatePath(name);
    // O_TRUNC clears a report from an earlier run, and O_NOFOLLOW refuses a symbolic link placed
    // where the file should be.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    // When account holds nothing, the file is not handed to another owner.
    if (!fd || (account && ::fchown(fd.Get(), account->uid, account->gid) != 0))
        return Fail("Cannot prepare " + path.string() + ": " + SystemErrorText(errno));
    return Status::Ok();
}

}  // namespace

std::filesystem::path BuiltinServiceStatePath(std::string_view name) {
    return RunDirectory() / (FoldedServiceName(name) + ".state");
}

std::filesystem::path BuiltinServiceLogPath(std::string_view name) {
    return LogDirectory() / (FoldedServiceName(name) + ".log");
}

BuiltinServiceManager::BuiltinServiceManager(std::chrono::milliseconds stopTimeout) : stopTimeout_(stopTimeout) {}

Status BuiltinServiceManager::OpenService(const std::string& name) {
    Settle(name);
    Result<ServiceRecord> record = LoadRecord(name);
    return record ? Status::Ok() : Status(Fail(record.Error()));
}

Status BuiltinServiceManager::CreateService(const std::string& name, const ServiceConfig& config) {
    if (Status valid = CheckServiceName(name); !valid) return valid;
    if (Status valid = CheckConfig(config); !valid) return valid;
    // Settling first lets a name whose marked record can now go be created again at once.
    Settle(name);
    std::error_code ignored;
    std::filesystem::create_directories(RecordDirectory(), ignored);
    // The existence test runs inside the locked update, so of two callers creating one name, the
    // second sees the first's record and fails.
    return UpdateFileLocked(RecordPath(name), [&](const std::string& current) -> Result<std::string> {
        if (!current.empty()) return Fail("The specified service already exists: " + name);
        return SerializeRecord(ServiceRecord{name, config, false});
    });
}

Result<ServiceConfig> BuiltinServiceManager::QueryConfig(const std::string& name) {
    Settle(name);
    Result<ServiceRecord> record = LoadRecord(name);
    if (!record) return Fail(record.Error());
    return record->config;
}

Status BuiltinServiceManager::ChangeConfig(const std::string& name, const ServiceConfig& config) {
    if (Status valid = CheckConfig(config); !valid) return valid;
    return ChangeRecord(name, [&](ServiceRecord& record) -> Status {
        if (record.markedForDeletion) return MarkedForDeletion(name);
        // Only the record changes; a running program keeps its old command until its next start.
        record.config = config;
        return Status::Ok();
    });
}

Status BuiltinServiceManager::StartService(const std::string& name, const std::vector<std::string>& arguments) {
    return Start(name, arguments, 0);
}

// Before the service's own lock is taken: a dependency's start takes the dependency's lock.
Status BuiltinServiceManager::StartDependencies(const std::string& name, int depth) {
    Result<ServiceRecord> record = LoadRecord(name);
    if (!record) return Fail(record.Error());
    if (record->markedForDeletion || record->config.startType == StartType::Disabled)
        return Status::Ok();  // refused under the service's lock, with the reason
    for (const std::string& needed : AllDependencies(*record)) {
        // depth grows by one at each level of recursion through Start. A circle of needs therefore
        // fails after MaxDependencyDepth levels, while a service with no dependencies never
        // reaches this check.
        if (depth >= MaxDependencyDepth) return Fail("A circular service dependency was specified: " + name);
        if (Result<ServiceRecord> other = LoadRecord(needed); !other)
            return Fail("The dependency service does not exist: " + needed);
        // Only a stopped dependency is started; one already starting or running is only waited for
        // below.
        if (StateOf(needed) == ServiceState::Stopped) {
            Status started = Start(needed, {}, depth + 1);
            // A failed start still passes when the dependency is no longer stopped, as when
            // another caller started it in the meantime.
            if (!started && StateOf(needed) == ServiceState::Stopped)
                return Fail("The dependency service failed to start: " + needed + ": " + started.Error());
        }
        // Every dependency must be running within DependencyStartLimit. One that has stopped or is
        // still pending then fails this start.
        if (SettledState(needed, DependencyStartLimit) != ServiceState::Running)
            return Fail("The dependency service failed to start: " + needed);
    }
    return Status::Ok();
}

Status BuiltinServiceManager::Start(const std::string& name, const std::vector<std::string>& arguments, int depth) {
    if (Status valid = CheckServiceName(name); !valid) return valid;
    Settle(name);
    if (Status needed = StartDependencies(name, depth); !needed) return needed;
    ServiceLock lock(name);
    // The record is settled and reloaded under the lock, since it may have changed while the
    // dependencies started.
    RemoveIfDeletedAndStopped(name);
    Result<ServiceRecord> record = LoadRecord(name);
    if (!record) return Fail(record.Error());
    if (record->markedForDeletion) return MarkedForDeletion(name);
    if (record->config.startType == StartType::Disabled)
        return Fail("The service cannot be started because it is disabled: " + name);
    // Checked under the lock, so two concurrent starts cannot both find the service stopped.
    if (StateOf(name) != ServiceState::Stopped) return Fail("An instance of the service is already running: " + name);
    Result<std::optional<ProcessAccount>> account = AccountOf(record->config.account);
    if (!account) return Fail(account.Error());

    // The previous run's pid and state files go before the state file is made anew for this run.
    ForgetProcess(name);
    if (Status prepared = PrepareStateFile(name, *account); !prepared) return prepared;
    std::vector<std::string> command = record->config.command;
    command.insert(command.end(), arguments.begin(), arguments.end());
    DetachedStart how;
    // QBX_SERVICE carries the name as stored in the record, whatever spelling the caller used.
    how.environment = {std::string(ServiceVariable) + "=" + record->name};
    how.workingDirectory = "/";
    how.account = *account;
    how.outputLog = BuiltinServiceLogPath(name).string();
    std::error_code ignored;
    std::filesystem::create_directories(LogDirectory(), ignored);
    Result<pid_t> started = StartDetached(command, how);
    if (!started) return Fail(started.Error());
    // If the program is already gone, 0 is recorded; ProcessStartTime then gives nothing, so Alive
    // reports it stopped.
    const TrackedProcess process{*started, ProcessStartTime(*started).value_or(0)};
    // The pid file is written last, so StateOf reads stopped until the program is launched. The
    // file's modification time also starts the ServiceStartGrace count.
    return ReplaceFile(PidPath(name), std::to_string(process.pid) + " " + std::to_string(process.startTime) + "\n");
}

Status BuiltinServiceManager::StopService(const std::string& name) {
    if (Status valid = CheckServiceName(name); !valid) return valid;
    // No Settle here; the lock is taken at once and deletion is handled after the stop.
    ServiceLock lock(name);
    Result<ServiceRecord> record = LoadRecord(name);
    if (!record) return Fail(record.Error());
    const std::optional<TrackedProcess> process = ReadTracked(name);
    // There is nothing to stop, so a marked record is removed now, and the caller still receives a
    // failure.
    if (!process || !Alive(*process)) {
        RemoveIfDeletedAndStopped(name);
        return Fail("The service has not been started: " + name);
    }
    // "stopping <pid>" makes StateOf report stop pending while the program ends.
    if (Status marked = ReplaceFile(BuiltinServiceStatePath(name), "stopping " + std::to_string(process->pid) + "\n");
        !marked)
        return marked;
    SignalService(*process, SIGTERM);
    // After stopTimeout_ without ending, the group gets SIGKILL and a further 5 seconds to
    // disappear.
    if (!WaitUntilGone(*process, stopTimeout_)) {
        SignalService(*process, SIGKILL);
        if (!WaitUntilGone(*process, std::chrono::seconds(5))) return Fail("The service did not stop: " + name);
    }
    // Only once the process is gone are its files dropped and a marked record removed.
    ForgetProcess(name);
    RemoveIfDeletedAndStopped(name);
    return Status::Ok();
}

Result<ServiceState> BuiltinServiceManager::QueryStatus(const std::string& name) {
    Settle(name);
    Result<ServiceRecord> record = LoadRecord(name);
    if (!record) return Fail(record.Error());
    return StateOf(name);
}

Status BuiltinServiceManager::DeleteService(const std::string& name) {
    Settle(name);
    // Marking goes through the locked record update, so a second delete of the same service fails
    // as already marked.
    Status marked = ChangeRecord(name, [&](ServiceRecord& record) -> Status {
        if (record.markedForDeletion) return MarkedForDeletion(name);
        record.markedForDeletion = true;
        return Status::Ok();
    });
    if (!marked) return marked;
    // A stopped service is removed here at once. A running one is removed by a later stop or
    // Settle once its program has gone.
    Settle(name);
    return Status::Ok();
}

Status BuiltinServiceManager::AddDependencies(const std::string& name, const std::string& part,
                                              const std::vector<std::string>& dependencies) {
    if (Status valid = CheckDependencyPart(name, part, dependencies); !valid) return valid;
    // The part is one line, "after <names>", which is the format AllDependencies reads. Replacing
    // the file overwrites an earlier part of the same name.
    std::vector<std::string> line = {"after"};
    line.insert(line.end(), dependencies.begin(), dependencies.end());
    std::error_code error;
    // No record is loaded here, so dependencies can be laid onto a service that does not exist
    // yet.
    std::filesystem::create_directories(DependencyDirectory(name), error);
    return ReplaceFile(DependencyDirectory(name) / FoldedServiceName(part), EncodeLine(line) + "\n");
}

Status BuiltinServiceManager::RemoveDependencies(const std::string& name, const std::string& part) {
    if (Status valid = CheckDependencyPart(name, part, {}); !valid) return valid;
    std::error_code error;
    // Removing an absent part succeeds, because remove then returns false without setting error.
    std::filesystem::remove(DependencyDirectory(name) / FoldedServiceName(part), error);
    if (error) return Fail("Cannot remove the dependencies " + part + " of " + name + ": " + error.message());
    std::filesystem::remove(DependencyDirectory(name), error);  // only when no other part is left
    return Status::Ok();
}

std::vector<std::string> BuiltinServiceManager::Boot() {
    // Failures from the pending renames come first in the returned list.
    std::vector<std::string> failures = CarryOutPendingRenames();
    for (const ServiceRecord& service : BootOrder(BootServices())) {
        // A service already started, for instance as another's dependency, is not started again
        // but is still waited for.
        if (StateOf(service.name) == ServiceState::Stopped) {
            if (Status started = Start(service.name, {}, 0); !started) {
                failures.push_back(started.Error());
                continue;
            }
        }
        // Each service gets DependencyStartLimit to reach running. One still pending then is
        // listed as failed, and boot moves on to the next.
        if (SettledState(service.name, DependencyStartLimit) != ServiceState::Running)
            failures.push_back("The service did not start: " + service.name);
    }
    return failures;
}

}  // namespace qbx::platform

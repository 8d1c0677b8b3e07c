/*
 * Answers the policy's name and path questions, ignoring ASCII case. Process names are matched
 * against the configured server and export-tool lists or against the fixed system list. Paths are
 * split at the configured separator into a last component, and at the last dot into an extension.
 * Every test is a linear scan of a short list and allocates nothing.
 */
#include "AccessPolicy.h"

#include <algorithm>
#include <array>

namespace qbx::core {
namespace {

// Entries are matched whole, except the one equal to PrefixOnlyName, which IsSystemProcess matches
// as a prefix.
constexpr std::array<std::string_view, 27> SystemProcessNames{
    "smss.exe",      "alg.exe",      "csrss.exe",    "svchost.exe", "winlogon.exe", "dfrgntfs.exe", "consent.exe",
    "mdm.exe",       "audiodg.exe",  "lsm.exe",      "ALU.exe",     "MSASCui.exe",  "sidebar.exe",  "SLsvc.exe",
    "taskeng.exe",   "wininit.exe",  "stormliv.exe", "wmiadap.exe", "dwm.exe",      "winmgmt.exe",  "wsqmcons.exe",
    "DeviceDisplay", "taskhost.exe", "wermgr.exe",   "pcaui.exe",   "sppsvc.exe",   "conhost.exe"};
constexpr std::string_view PrefixOnlyName = "DeviceDisplay";

// Compared with the last path component only, so "\x\PIPE" matches but "\PIPE\x" does not.
constexpr std::array<std::string_view, 9> ExplorerSkipComponents{
    "PIPE", "IPC$", "srvsvc", "wkssvc", "spoolss", "winreg", "LanmanRedirector", "~e5d141.tmp", "~df394b.tmp"};
// Compared with the text from the last dot, dot included, ignoring ASCII case: "a.LNK" matches
// ".lnk".
constexpr std::array<std::string_view, 25> ExplorerSkipExtensions{
    ".lnk", ".DRV", ".ime", ".pip", ".clb", ".olb", ".ncb", ".RLL", ".CHT", ".dpc", ".pbd", ".tlb", ".wid",
    ".nls", ".sdb", ".mui", ".pf",  ".etl", ".pst", ".dbx", ".ind", ".ttf", ".ttc", ".fon", ".msb"};

// Folds only A to Z, so every other byte, including bytes above 127, compares unchanged.
char AsciiLower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

template <class Names>
bool AnyEqual(const Names& names, std::string_view name) noexcept {
    return std::any_of(names.begin(), names.end(), [&](const auto& candidate) { return NamesEqual(candidate, name); });
}

std::string_view Extension(std::string_view path) noexcept {
    // "a.tar.gz" gives ".gz", and a path with no dot gives an empty view.
    const std::size_t dot = path.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : path.substr(dot);
}

}  // namespace

bool NamesEqual(std::string_view a, std::string_view b) noexcept {
    // Unequal lengths fail at once, which also keeps std::equal from reading past the end of b.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

bool AccessPolicy::IsSqlServer(std::string_view processName) const noexcept {
    return AnyEqual(configuration_.SqlServerNames, processName);
}

bool AccessPolicy::IsSqlServerProcess(std::string_view processName, flt::Process* process) const noexcept {
    if (!IsSqlServer(processName)) return false;
    // With no trust check configured, the name alone decides; with one, a null process object
    // counts as untrusted.
    if (!configuration_.TrustedSqlServer) return true;
    return process != nullptr && configuration_.TrustedSqlServer(*process);
}

bool AccessPolicy::IsExportTool(std::string_view processName) const noexcept {
    return AnyEqual(configuration_.ExportToolNames, processName);
}

bool AccessPolicy::IsSystemProcess(std::string_view processName) noexcept {
    return std::any_of(SystemProcessNames.begin(), SystemProcessNames.end(), [&](std::string_view candidate) {
        // The prefix entry matches any name that starts with it, such as "devicedisplay.exe";
        // every other entry must match the whole name.
        if (candidate == PrefixOnlyName)
            return processName.size() >= candidate.size() &&
                   NamesEqual(processName.substr(0, candidate.size()), candidate);
        return NamesEqual(candidate, processName);
    });
}

std::string_view AccessPolicy::LastComponent(std::string_view path) const noexcept {
    const std::size_t separator = path.rfind(configuration_.PathSeparator);
    // A path with no separator has no last component here: "master.mdb" gives an empty view, not
    // the name.
    return separator == std::string_view::npos ? std::string_view() : path.substr(separator + 1);
}

bool AccessPolicy::IsExplorerSkipName(std::string_view path) const noexcept {
    const char separator = configuration_.PathSeparator;
    // Built on the stack and patched to the host's separator, so with '/' it reads
    // "/Lang/background.jpg"; the search itself is case-sensitive.
    char background[] = "\\Lang\\background.jpg";
    background[0] = background[5] = separator;
    if (path.find(background) != std::string_view::npos) return true;
    // The separator check keeps a bare name out of the component test, since LastComponent returns
    // empty for it.
    if (path.find(separator) != std::string_view::npos && AnyEqual(ExplorerSkipComponents, LastComponent(path)))
        return true;
    const std::string_view extension = Extension(path);
    if (extension.empty()) return false;
    // A colon after the last dot, as in "a.txt:stream", also skips examination.
    return AnyEqual(ExplorerSkipExtensions, extension) || extension.find(':') != std::string_view::npos;
}

bool AccessPolicy::IsMasterDatabase(std::string_view path) const noexcept {
    return path.find(configuration_.PathSeparator) != std::string_view::npos &&
           NamesEqual(LastComponent(path), "master.mdb");
}

bool AccessPolicy::IsLogFile(std::string_view path) noexcept { return NamesEqual(Extension(path), ".LDF"); }

}  // namespace qbx::core

/*
 * Carries out an install section of an INF file against the service manager. InstallHinfSection
 * loads the file, walks the section's lines in order and runs each AddService or DelService
 * directive, stopping at the first failure. AddService finds the named service section and turns
 * it into a ServiceConfig through ServiceConfigOf. ServiceConfigOf substitutes %01% with the INF
 * file's folder and %ROOT% with the root prefix in the binary and arguments, and reads the enum
 * keys. A directive whose result already holds (the service present for AddService, absent for
 * DelService) succeeds without change.
 */
#include "setup/InfInstall.h"

#include "platform/AsciiCase.h"
#include "platform/Root.h"

namespace qbx::setup {
namespace {

std::string Substituted(std::string value, const std::filesystem::path& infFolder) {
    std::string root = platform::RootPrefix().string();
    while (!root.empty() && root.back() == '/') root.pop_back();
    for (const auto& [token, text] :
         {std::pair<std::string_view, std::string>{"%01%", infFolder.string()}, {"%ROOT%", root}}) {
        // The search resumes past the inserted text, so a replacement that contains its own token
        // is not expanded again.
        for (std::size_t at = 0; (at = value.find(token, at)) != std::string::npos; at += text.size())
            value.replace(at, token.size(), text);
    }
    return value;
}

template <class Enum>
platform::Status Read(const InfSection& section, std::string_view key, Enum& target) {
    const std::string text = section.Value(key);
    // A missing or empty key leaves the target at its default.
    if (text.empty()) return platform::Status::Ok();
    // The value is lowercased first, so values that differ only in ASCII case read alike.
    const std::optional<Enum> value = platform::FromText<Enum>(platform::LowerAscii(text));
    // For example, StartType=sometimes in [Svc] fails as: [Svc] StartType=sometimes is not known.
    if (!value) return platform::Fail("[" + section.name + "] " + std::string(key) + "=" + text + " is not known");
    target = *value;
    return platform::Status::Ok();
}

platform::Status AddService(const InfFile& inf, const std::string& directive, const std::filesystem::path& infFolder,
                            platform::ServiceManager& manager) {
    // The directive has the form name,section; for example, Svc,SvcInstall creates Svc from
    // [SvcInstall].
    const std::size_t comma = directive.find(',');
    if (comma == std::string::npos) return platform::Fail("AddService=" + directive + " names no service section");
    const std::string name = directive.substr(0, comma);
    const InfSection* section = inf.Section(directive.substr(comma + 1));
    if (section == nullptr) return platform::Fail("No section [" + directive.substr(comma + 1) + "]");
    // An existing service is left as it is, and its configuration is not updated.
    if (manager.OpenService(name)) return platform::Status::Ok();
    platform::Result<platform::ServiceConfig> config = ServiceConfigOf(*section, infFolder);
    if (!config) return platform::Fail(config.Error());
    return manager.CreateService(name, *config);
}

platform::Status DelService(const std::string& name, platform::ServiceManager& manager) {
    // A service that is already absent counts as removed.
    if (!manager.OpenService(name)) return platform::Status::Ok();
    // The filter detaches its folders as it ends; only then may its files go.
    if (platform::Result<platform::ServiceState> state = manager.QueryStatus(name);
        state && *state != platform::ServiceState::Stopped) {
        // If the state cannot be queried, no stop is tried and deletion goes ahead; a failed stop
        // ends here without deleting.
        if (platform::Status stopped = manager.StopService(name); !stopped) return stopped;
    }
    return manager.DeleteService(name);
}

}  // namespace

platform::Result<platform::ServiceConfig> ServiceConfigOf(const InfSection& section,
                                                          const std::filesystem::path& infFolder) {
    platform::ServiceConfig config;
    config.displayName = section.Value("DisplayName");
    // Checked once substituted: "%ROOT%" alone is nothing on a machine's own root.
    const std::string binary = Substituted(section.Value("ServiceBinary"), infFolder);
    if (binary.empty()) return platform::Fail("[" + section.name + "] has no ServiceBinary");
    config.command.push_back(binary);
    // Arguments follow the binary, in the order of the file.
    for (const std::string& argument : section.Values("Argument"))
        config.command.push_back(Substituted(argument, infFolder));
    // Repeated keys give lists, in file order.
    config.dependencies = section.Values("Dependencies");
    config.startBefore = section.Values("StartBefore");
    if (platform::Status read = Read(section, "ServiceType", config.type); !read) return platform::Fail(read.Error());
    if (platform::Status read = Read(section, "StartType", config.startType); !read)
        return platform::Fail(read.Error());
    if (platform::Status read = Read(section, "ErrorControl", config.errorControl); !read)
        return platform::Fail(read.Error());
    return config;
}

platform::Status InstallHinfSection(const std::filesystem::path& inf, std::string_view sectionName,
                                    platform::ServiceManager& manager) {
    platform::Result<InfFile> file = InfFile::Load(inf);
    if (!file) return platform::Fail(file.Error());
    const InfSection* section = file->Section(sectionName);
    if (section == nullptr) return platform::Fail(inf.string() + " has no section [" + std::string(sectionName) + "]");
    // Directives run in file order; those completed before a failure stay done.
    for (const auto& [key, value] : section->lines) {
        platform::Status done = platform::Status::Ok();
        if (platform::SameIgnoringCase(key, "AddService"))
            done = AddService(*file, value, inf.parent_path(), manager);
        else if (platform::SameIgnoringCase(key, "DelService"))
            done = DelService(value, manager);
        else
            done = platform::Fail("[" + section->name + "] " + key + " is not a directive of this tool");
        if (!done) return done;
    }
    return platform::Status::Ok();
}

}  // namespace qbx::setup

/*
 * Tests the file-backed registry that RegistryKey exposes. Create and Open resolve backslash paths
 * under HKEY_LOCAL_MACHINE. The write and read calls round-trip string and multi-string values,
 * and DeleteSubKey and DeleteValue remove entries. Each test runs on a fresh TempRoot, and values
 * written through one handle are read back through a handle opened later, so every change must
 * reach the store at RegistryStorePath(). Further groups write a damaged store file, read as an
 * unprivileged user in a child process, and fork a second writer to show that concurrent changes
 * to one key are all kept.
 */
#include "platform/Registry.h"

#include "platform/FileUpdate.h"
#include "platform/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <ostream>

namespace qbx::platform {
namespace {

using test::RunInChild;
using test::TempRoot;

// The key most tests create. Its parent HKEY_LOCAL_MACHINE\SOFTWARE is never created here, so
// Create must succeed under machine keys that already exist.
constexpr const char* InstallKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\KRQBX";
// A machine key that opens on an empty store without any Create, as the RegistryPath cases show.
constexpr const char* SessionManager = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Session Manager";

using RegistryStore = TempRoot;

// Value names are written in lower case ("v0", "list") and read in upper case ("V0", "LIST"), so
// value names match without regard to case. An empty multi-string ("none") must read back as an
// empty list, not as a missing value.
TEST_F(RegistryStore, ValuesSurviveTheStoreWhateverTheirBytes) {
    Result<RegistryKey> key = RegistryKey::Create(InstallKey);
    ASSERT_TRUE(key) << key.Error();
    // Covers spaces, the empty string, '%' and quotes, control characters, non-ASCII text, an
    // embedded NUL and a space between words. The explicit length 10 keeps the NUL and "inside"; a
    // plain literal would stop at the NUL.
    const std::vector<std::string> texts = {"/opt/QBX dir/",      "",          "100% \"quoted\"",
                                            "line\nbreak\ttab\r", "中文 路径", std::string("nul\0inside", 10),
                                            "key value"};
    for (std::size_t i = 0; i < texts.size(); ++i)
        ASSERT_TRUE(key->WriteString(std::string("v").append(std::to_string(i)), texts[i]));
    ASSERT_TRUE(key->WriteMultiString("list", texts));
    ASSERT_TRUE(key->WriteMultiString("none", {}));

    Result<RegistryKey> again = RegistryKey::Open(InstallKey);
    ASSERT_TRUE(again) << again.Error();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        Result<std::string> read = again->ReadString(std::string("V").append(std::to_string(i)));
        ASSERT_TRUE(read) << read.Error();
        EXPECT_EQ(*read, texts[i]);
    }
    EXPECT_EQ(*again->ReadMultiString("LIST"), texts);
    EXPECT_TRUE(again->ReadMultiString("none")->empty());
}

// A failed Open must not create the store file as a side effect. The second Open failing shows the
// first left no key behind.
TEST_F(RegistryStore, OpenDoesNotCreate) {
    Result<RegistryKey> missing = RegistryKey::Open(InstallKey);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.Error().find("does not exist"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(RegistryStorePath()));
    EXPECT_FALSE(RegistryKey::Open(InstallKey));
}

// One row for the parameterised path test: the path handed to Open and whether that Open should
// succeed.
struct PathCase {
    const char* path;
    bool opens;
};

// Lets gtest print a failing row as its path rather than as raw struct bytes.
std::ostream& operator<<(std::ostream& out, const PathCase& c) { return out << c.path; }

class RegistryPath : public TempRoot, public ::testing::WithParamInterface<PathCase> {};

// After creating HKLM\SOFTWARE\KRQBX\Sub only, on a store that holds nothing else.
TEST_P(RegistryPath, OpensExistingKeysWithoutRegardToCase) {
    // Creating Sub also brings its parent KRQBX into existence, which is why the row for
    // "...\KRQBX" expects success.
    ASSERT_TRUE(RegistryKey::Create("HKEY_LOCAL_MACHINE\\SOFTWARE\\KRQBX\\Sub"));
    EXPECT_EQ(static_cast<bool>(RegistryKey::Open(GetParam().path)), GetParam().opens);
}

// Lower case matches, and a doubled or trailing backslash is tolerated. A prefix ("KRQB") does not
// match a longer key, and a child never created ("Deeper") fails. System keys open without being
// created, while HKEY_CURRENT_USER, a path without a root and the empty path all fail.
INSTANTIATE_TEST_SUITE_P(Cases, RegistryPath,
                         ::testing::Values(PathCase{"HKEY_LOCAL_MACHINE\\SOFTWARE\\KRQBX\\Sub", true},
                                           PathCase{"hkey_local_machine\\software\\krqbx\\SUB", true},
                                           PathCase{"HKEY_LOCAL_MACHINE\\\\SOFTWARE\\KRQBX\\", true},
                                           PathCase{"HKEY_LOCAL_MACHINE\\SOFTWARE\\KRQBX", true},
                                           PathCase{"HKEY_LOCAL_MACHINE\\SOFTWARE\\KRQB", false},
                                           PathCase{"HKEY_LOCAL_MACHINE\\SOFTWARE\\KRQBX\\Sub\\Deeper", false},
                                           PathCase{SessionManager, true},
                                           PathCase{"HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services", true},
                                           PathCase{"HKEY_LOCAL_MACHINE\\System", true},
                                           PathCase{"HKEY_LOCAL_MACHINE", true},
                                           PathCase{"HKEY_CURRENT_USER\\Software", false},
                                           PathCase{"SOFTWARE\\KRQBX", false}, PathCase{"", false}));

// Sets up a subtree A\B under KRQBX, a value on KRQBX itself, and a sibling KRQBX2 whose name
// begins with KRQBX. Deleting "krqbx" must take the whole subtree but leave KRQBX2, so names match
// whole and case-insensitively, not by prefix.
TEST_F(RegistryStore, DeleteSubKeyRemovesEverythingBelowAndNothingBeside) {
    ASSERT_TRUE(RegistryKey::Create(std::string(InstallKey) + "\\A\\B")->WriteString("x", "1"));
    ASSERT_TRUE(RegistryKey::Create(InstallKey)->WriteString("QBXPath", "/opt/QBX/"));
    ASSERT_TRUE(RegistryKey::Create(std::string(InstallKey) + "2")->WriteString("keep", "1"));
    Result<RegistryKey> software = RegistryKey::Open("HKEY_LOCAL_MACHINE\\SOFTWARE");
    ASSERT_TRUE(software);

    ASSERT_TRUE(software->DeleteSubKey("krqbx"));
    EXPECT_FALSE(RegistryKey::Open(InstallKey));
    EXPECT_FALSE(RegistryKey::Open(std::string(InstallKey) + "\\A\\B"));
    EXPECT_EQ(*RegistryKey::Open(std::string(InstallKey) + "2")->ReadString("keep"), "1");
    // Deleting the same subkey a second time is reported as a failure, not ignored.
    EXPECT_FALSE(software->DeleteSubKey("KRQBX")) << "a missing key is an error";
}

// Built-in machine keys refuse deletion, whether named by one segment or by a multi-segment path
// down to Session Manager. The last check confirms that none of the refused calls removed
// anything.
TEST_F(RegistryStore, MachineKeysCannotBeDeleted) {
    Result<RegistryKey> machine = RegistryKey::Open(std::string(LocalMachine));
    ASSERT_TRUE(machine);
    EXPECT_FALSE(machine->DeleteSubKey("System"));
    EXPECT_FALSE(machine->DeleteSubKey("SOFTWARE"));
    EXPECT_FALSE(machine->DeleteSubKey("System\\CurrentControlSet\\Control\\Session Manager"));
    EXPECT_TRUE(RegistryKey::Open(SessionManager));
}

// A handle obtained before its key was deleted through another handle must fail its write with a
// message containing "deleted". That write must not quietly recreate the key.
TEST_F(RegistryStore, KeyDeletedByAnotherHandleRefusesWrites) {
    Result<RegistryKey> key = RegistryKey::Create(InstallKey);
    ASSERT_TRUE(key);
    ASSERT_TRUE(RegistryKey::Open("HKEY_LOCAL_MACHINE\\SOFTWARE")->DeleteSubKey("KRQBX"));
    const Status written = key->WriteString("QBXPath", "/x");
    ASSERT_FALSE(written);
    EXPECT_NE(written.Error().find("deleted"), std::string::npos);
    EXPECT_FALSE(RegistryKey::Open(InstallKey)) << "a write must not bring the key back";
}

// Each value keeps its kind, so reading a string as a multi-string fails and vice versa.
// DeleteValue matches names without regard to case ("S" removes "s") and fails on a second try.
// The other value, including its trailing empty element, is untouched.
TEST_F(RegistryStore, ValuesHaveTypesAndCanBeDeleted) {
    Result<RegistryKey> key = RegistryKey::Create(InstallKey);
    ASSERT_TRUE(key->WriteString("s", "text"));
    ASSERT_TRUE(key->WriteMultiString("m", {"a", ""}));
    EXPECT_FALSE(key->ReadMultiString("s"));
    EXPECT_FALSE(key->ReadString("m"));
    ASSERT_TRUE(key->DeleteValue("S"));
    EXPECT_FALSE(key->ReadString("s"));
    EXPECT_FALSE(key->DeleteValue("s"));
    EXPECT_EQ(*key->ReadMultiString("m"), (std::vector<std::string>{"a", ""}));
}

// One damaged store: a row name for the test title and the exact bytes written as the store file.
struct DamageCase {
    const char* name;
    std::string content;
};

std::ostream& operator<<(std::ostream& out, const DamageCase& c) { return out << c.name; }

class DamagedStore : public TempRoot, public ::testing::WithParamInterface<DamageCase> {
protected:
    // Writes the row's bytes as the whole store before the test body runs. The parent folder is
    // created first because TempRoot starts empty, and binary mode keeps the bytes, NULs included,
    // unchanged.
    void SetUp() override {
        TempRoot::SetUp();
        std::filesystem::create_directories(RegistryStorePath().parent_path());
        std::ofstream(RegistryStorePath(), std::ios::binary) << GetParam().content;
    }
};

// A damaged store fails every Open with "damaged", for a user key and for a built-in machine key
// alike. Create still succeeds on it. The first change sets the old bytes aside, unchanged, in a
// ".damaged" file beside the store and then writes a working store.
TEST_P(DamagedStore, ReadsAsEmptyWithAnErrorAndIsKeptAsideOnTheNextChange) {
    Result<RegistryKey> install = RegistryKey::Open(InstallKey);
    ASSERT_FALSE(install);
    EXPECT_NE(install.Error().find("damaged"), std::string::npos) << install.Error();

    Result<RegistryKey> session = RegistryKey::Open(SessionManager);
    ASSERT_FALSE(session);
    EXPECT_NE(session.Error().find("damaged"), std::string::npos);

    Result<RegistryKey> created = RegistryKey::Create(InstallKey);
    ASSERT_TRUE(created) << created.Error();
    ASSERT_TRUE(created->WriteString("QBXPath", "/opt/QBX/"));
    EXPECT_EQ(ReadWholeFile(RegistryStorePath().string() + ".damaged"), GetParam().content);
    EXPECT_EQ(*RegistryKey::Open(InstallKey)->ReadString("QBXPath"), "/opt/QBX/");
}

// Each row breaks the format in a different way: arbitrary binary bytes, no header line, text cut
// mid-line, a '%' escape that is not valid or is too short, a value before any key line, an
// unknown value kind, a string line without its value, a doubled separator, and all-zero bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedStore,
    ::testing::Values(
        DamageCase{"Garbage",
                   "\x7F"
                   "ELF\x01\x02\x03 garbage\n"},
        DamageCase{"NoHeader", "key HKEY_LOCAL_MACHINE\\SOFTWARE\\KRQBX\n"},
        DamageCase{"CutShort", "qbx-registry 1\nkey HKEY_LOCAL_MACHINE\\SOFTWARE\\KRQBX\nstring QBXPa"},
        DamageCase{"BadEscape", "qbx-registry 1\nkey HKEY_LOCAL_MACHINE\\SOFTWARE\\KRQBX\nstring a %G1\n"},
        DamageCase{"CutEscape", "qbx-registry 1\nkey HKEY_LOCAL_MACHINE\\SOFTWARE\\KRQBX\nstring a b%4\n"},
        DamageCase{"ValueBeforeKey", "qbx-registry 1\nstring a b\n"},
        DamageCase{"UnknownKind", "qbx-registry 1\nkey HKEY_LOCAL_MACHINE\\SOFTWARE\\KRQBX\ndword a 1\n"},
        DamageCase{"StringWithoutValue", "qbx-registry 1\nkey HKEY_LOCAL_MACHINE\\SOFTWARE\\KRQBX\nstring a\n"},
        DamageCase{"DoubleBlank", "qbx-registry 1\nkey  HKEY_LOCAL_MACHINE\n"},
        DamageCase{"Zeros", std::string(64, '\0')}),
    [](const auto& row) { return std::string(row.param.name); });

// The root is opened to 0755 so a child running as NobodyUid can reach and read the store. The
// child returns 1 if it cannot read the value, 2 if either a write or a subkey creation succeeds,
// and 0 otherwise. The parent then confirms the value kept its old text.
TEST_F(RegistryStore, OrdinaryUserReadsButCannotChange) {
    ASSERT_TRUE(RegistryKey::Create(InstallKey)->WriteString("QBXPath", "/opt/QBX/"));
    ASSERT_EQ(::chmod(Root().c_str(), 0755), 0);
    const int result = RunInChild(
        [] {
            Result<RegistryKey> key = RegistryKey::Open(InstallKey);
            if (!key || *key->ReadString("QBXPath") != "/opt/QBX/") return 1;
            return key->WriteString("QBXPath", "/tmp/evil") || RegistryKey::Create(std::string(InstallKey) + "\\X") ? 2
                                                                                                                    : 0;
        },
        test::NobodyUid);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(*RegistryKey::Open(InstallKey)->ReadString("QBXPath"), "/opt/QBX/");
}

// A forked child and the parent each write 60 distinct values to one key at the same time. All 120
// must be readable afterwards, so neither writer may replace the store with a copy that lacks the
// other's values.
TEST_F(RegistryStore, TwoProcessesWritingAtOnceLoseNothing) {
    ASSERT_TRUE(RegistryKey::Create(InstallKey));
    constexpr int ValuesPerWriter = 60;
    auto writer = [](char tag) {
        Result<RegistryKey> key = RegistryKey::Open(InstallKey);
        for (int i = 0; i < ValuesPerWriter; ++i) {
            if (!key || !key->WriteMultiString(std::string(1, tag) + std::to_string(i), {"x", std::string(1, tag)}))
                return 1;
        }
        return 0;
    };
    const pid_t other = ::fork();
    // _exit ends the child without running atexit handlers or static destructors that belong to
    // the parent's test run.
    if (other == 0) ::_exit(writer('a'));
    EXPECT_EQ(writer('b'), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Result<RegistryKey> key = RegistryKey::Open(InstallKey);
    for (int i = 0; i < ValuesPerWriter; ++i) {
        EXPECT_TRUE(key->ReadMultiString(std::string("a").append(std::to_string(i))));
        EXPECT_TRUE(key->ReadMultiString(std::string("b").append(std::to_string(i))));
    }
}

}  // namespace
}  // namespace qbx::platform

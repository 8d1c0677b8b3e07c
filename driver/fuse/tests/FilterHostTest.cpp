// The driver hosted by QBXFlt over a real mount, with real processes: the stand-in database
// server trusted by the daemon, cat, dd and cp as everybody else, and the service's port client
// switching the driver.

#include "driver/fileform/FileForm.h"
#include "driver/fuse/tests/FilterHostSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/portclient/PortClient.h"

#include <thread>

#include <gtest/gtest.h>

namespace qbx::fuse::test {
namespace {

using wire::ControlOperation;

// Each file spans two 8192-byte regions, so every case covers both the header region that
// StoredForm enciphers and a following region that stays as it is.
constexpr std::size_t FileBytes = 16384;

struct FileKind {
    const char* name;
    std::string content;
    bool enciphered;  // the header region is stored enciphered
};

// GoogleTest calls this to show a row by its name, instead of dumping its 16 KiB of content, when
// a case fails.
void PrintTo(const FileKind& kind, std::ostream* out) { *out << kind.name; }

// The first two rows carry a signature in their first 8 bytes and are expected enciphered. The log
// row has none, and its 12-byte text prefix plus FileBytes - 12 pattern bytes keeps it at exactly
// 16384 bytes.
const FileKind FileKinds[] = {
    {"data.mdf", WithSignature(fileform::SigPageA, Pattern(FileBytes, 1)), true},
    {"backup.bak", WithSignature(fileform::SigTape, Pattern(FileBytes, 2)), true},
    {"log.ldf", "log records " + Pattern(FileBytes - 12, 3), false},
};

// Each test gets its own folder and a started daemon, with the key not yet plugged.
class FilterHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This skips before FilterHost is built, so a machine without root or /dev/fuse never
        // creates folders or starts the daemon.
        QBX_REQUIRE_FUSE();
        host_ = std::make_unique<FilterHost>();
        // The daemon's standard error is streamed into the failure, so a daemon that does not
        // become ready explains itself.
        ASSERT_TRUE(host_->Start()) << host_->Daemon().ErrorOutput();
    }
    std::unique_ptr<FilterHost> host_;
};

class FileKindTest : public FilterHostTest, public ::testing::WithParamInterface<FileKind> {};

// The trusted server gets plain bytes. cat, dd and an identical copy of the server installed
// elsewhere all get the stored form, so the choice rests on where the program sits, not on what it
// contains.
TEST_P(FileKindTest, TheServerSeesPlainBytesEverybodyElseAndTheDiskTheStoredForm) {
    // PlugKey returns the control message's HRESULT, and 0 means it succeeded.
    ASSERT_EQ(host_->PlugKey(), 0);
    const FileKind& kind = GetParam();
    const std::string path = host_->Mounted(kind.name);
    ASSERT_EQ(host_->Write(host_->TrustedSqlServer(), path, kind.content).exitCode, 0);
    const std::string stored = kind.enciphered ? StoredForm(kind.content) : kind.content;

    EXPECT_EQ(host_->Read(host_->TrustedSqlServer(), path, 0, FileBytes).output, kind.content);
    // Offset 4096 with length 8192 covers bytes 4096 to 12287, so the read straddles the end of
    // the enciphered region at 8192.
    EXPECT_EQ(host_->Read(host_->TrustedSqlServer(), path, 4096, 8192).output, kind.content.substr(4096, 8192));
    EXPECT_EQ(RunProcess({"cat", path}).output, stored);
    EXPECT_EQ(RunProcess({"dd", "if=" + path, "bs=4096", "status=none"}).output, stored);
    EXPECT_EQ(host_->Read(host_->UntrustedSqlServer(), path, 0, FileBytes).output, stored);
    // Once the daemon is stopped, Mounted(name) names the file in the folder itself, so the next
    // read sees the bytes on disk.
    ASSERT_EQ(host_->Stop(), 0);
    EXPECT_EQ(ReadFile(path), stored) << "underneath the folder";
}

// GoogleTest names may hold only letters, digits and underscores, so the name is cut at its first
// dot: "data.mdf" becomes "data".
INSTANTIATE_TEST_SUITE_P(Kinds, FileKindTest, ::testing::ValuesIn(FileKinds), [](const auto& row) {
    return std::string(row.param.name).substr(0, std::string(row.param.name).find('.'));
});

// cp reads the stored form and writes it as it is into b.mdf, which the server then deciphers like
// any protected file.
TEST_F(FilterHostTest, ACopyMadeByAnotherProgramKeepsTheStoredFormAndTheServerReadsItPlain) {
    ASSERT_EQ(host_->PlugKey(), 0);
    const std::string plain = WithSignature(fileform::SigPageA, Pattern(FileBytes, 4));
    ASSERT_EQ(host_->Write(host_->TrustedSqlServer(), host_->Mounted("a.mdf"), plain).exitCode, 0);
    ASSERT_EQ(RunProcess({"cp", host_->Mounted("a.mdf"), host_->Mounted("b.mdf")}).exitCode, 0);
    EXPECT_EQ(RunProcess({"cat", host_->Mounted("b.mdf")}).output, StoredForm(plain));
    EXPECT_EQ(host_->Read(host_->TrustedSqlServer(), host_->Mounted("b.mdf"), 0, FileBytes).output, plain);
}

TEST_F(FilterHostTest, APlainDatabaseIsEncipheredInPlaceWhenTheServerOpensIt) {
    const std::string plain = WithSignature(fileform::SigPageA, Pattern(FileBytes, 5));
    // The daemon is stopped first, so WriteFile puts plain bytes straight into the folder,
    // bypassing the driver.
    ASSERT_EQ(host_->Stop(), 0);
    WriteFile(host_->Mounted("old.mdf"), plain);
    ASSERT_TRUE(host_->Start());
    ASSERT_EQ(host_->PlugKey(), 0);
    EXPECT_EQ(host_->Read(host_->TrustedSqlServer(), host_->Mounted("old.mdf"), 0, FileBytes).output, plain);
    EXPECT_EQ(RunProcess({"cat", host_->Mounted("old.mdf")}).output, StoredForm(plain));
}

// Two names of one plain database (hard links) opened by the server at the same moment: the
// header is enciphered once, whichever name gets there first.
TEST_F(FilterHostTest, TwoNamesOfOnePlainDatabaseOpenedAtOnceEncipherItOnce) {
    // Twenty rounds of the race make it likely that both opening orders occur. Each round uses its
    // own seed, 20 + round, so that rounds cannot be confused.
    constexpr int Rounds = 20;
    ASSERT_EQ(host_->Stop(), 0);
    std::vector<std::string> plains;
    for (int round = 0; round < Rounds; ++round) {
        plains.push_back(WithSignature(fileform::SigPageA, Pattern(FileBytes, 20 + static_cast<unsigned>(round))));
        const std::string name = host_->Mounted(std::string("a").append(std::to_string(round)).append(".mdf"));
        WriteFile(name, plains.back());
        // The hard link is made in the folder while the daemon is stopped, so both names refer to
        // one plain file.
        ASSERT_EQ(
            ::link(name.c_str(), host_->Mounted(std::string("b").append(std::to_string(round)).append(".mdf")).c_str()),
            0);
    }
    ASSERT_TRUE(host_->Start());
    ASSERT_EQ(host_->PlugKey(), 0);
    for (int round = 0; round < Rounds; ++round) {
        const std::string number = std::to_string(round);
        // The output is expected to hold the first 8192 plain bytes through each name, one after
        // the other.
        const ProcessResult both =
            RunProcess({host_->TrustedSqlServer(), "read-together", host_->Mounted("a" + number + ".mdf"),
                        host_->Mounted("b" + number + ".mdf")});
        ASSERT_EQ(both.exitCode, 0);
        const std::string header = plains[static_cast<std::size_t>(round)].substr(0, 8192);
        EXPECT_EQ(both.output, header + header) << "round " << round;
    }
    ASSERT_EQ(host_->Stop(), 0);
    // A header enciphered twice would not match StoredForm, which enciphers it once.
    for (int round = 0; round < Rounds; ++round)
        EXPECT_EQ(ReadFile(host_->Mounted(std::string("b").append(std::to_string(round)).append(".mdf"))),
                  StoredForm(plains[static_cast<std::size_t>(round)]))
            << "round " << round;
}

TEST_F(FilterHostTest, WithProtectionOffProtectedFilesCannotBeOpened) {
    ASSERT_EQ(host_->PlugKey(), 0);
    const std::string plain = WithSignature(fileform::SigPageA, Pattern(FileBytes, 8));
    ASSERT_EQ(host_->Write(host_->TrustedSqlServer(), host_->Mounted("off.mdf"), plain).exitCode, 0);
    ASSERT_EQ(host_->Send(wire::ControlOperation::KeyUnplugged), 0);
    // errno is cleared so that the EACCES check reflects only this open.
    errno = 0;
    EXPECT_FALSE(platform::UniqueFd(::open(host_->Mounted("off.mdf").c_str(), O_RDONLY | O_CLOEXEC)));
    EXPECT_EQ(errno, EACCES);
    // Even the trusted server's 8-byte read fails while the key is out.
    EXPECT_NE(host_->Read(host_->TrustedSqlServer(), host_->Mounted("off.mdf"), 0, 8).exitCode, 0);
    EXPECT_NE(RunProcess({"cat", host_->Mounted("off.mdf")}).exitCode, 0);
    // The server cannot create files either while the key is out.
    EXPECT_NE(host_->Write(host_->TrustedSqlServer(), host_->Mounted("new.mdf"), plain).exitCode, 0);
    // Plugging the key again makes the same file readable, with its content intact.
    ASSERT_EQ(host_->PlugKey(), 0);
    EXPECT_EQ(host_->Read(host_->TrustedSqlServer(), host_->Mounted("off.mdf"), 0, FileBytes).output, plain);
}

TEST_F(FilterHostTest, TheExportToolCreatesFilesOnlyWhileExportIsAllowed) {
    ASSERT_EQ(host_->PlugKey(), 0);
    EXPECT_NE(host_->Write(host_->ExportTool(), host_->Mounted("out.dat"), "rows").exitCode, 0);
    // The refused create leaves the new file empty, as a cancelled open does.
    EXPECT_EQ(ReadFile(host_->Mounted("out.dat")), "");
    // CanOutSet and CanOutClr switch export on and off, and each returns 0 on success.
    ASSERT_EQ(host_->Send(wire::ControlOperation::CanOutSet), 0);
    EXPECT_EQ(host_->Write(host_->ExportTool(), host_->Mounted("out.dat"), "rows").exitCode, 0);
    ASSERT_EQ(host_->Send(wire::ControlOperation::CanOutClr), 0);
    // A fresh name after CanOutClr shows that the clear takes effect for new creates as well.
    EXPECT_NE(host_->Write(host_->ExportTool(), host_->Mounted("out2.dat"), "rows").exitCode, 0);
}

// Opens from another thread than the process's first: the exemption belongs to the process.
int OpenFromAThread(const std::string& path) {
    // The lambda captures error by reference. join() returns before error is read, so the thread's
    // result is always in place.
    int error = 0;
    std::thread([&] {
        const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        error = fd ? 0 : errno;
    }).join();
    return error;
}

TEST_F(FilterHostTest, TheProcessOnTheExemptionPortOpensProtectedFilesWhileProtectionIsOff) {
    ASSERT_EQ(host_->PlugKey(), 0);
    const std::string path = host_->Mounted("exempt.mdf");
    ASSERT_EQ(host_->Write(host_->TrustedSqlServer(), path, WithSignature(fileform::SigPageA, Pattern(FileBytes, 9)))
                  .exitCode,
              0);
    ASSERT_EQ(host_->Send(wire::ControlOperation::KeyUnplugged), 0);
    // Without the exemption port the refusal is the same as for any other process.
    EXPECT_EQ(OpenFromAThread(path), EACCES);
    {
        // The handle lives only in this block. Leaving the block disconnects the port and ends the
        // exemption.
        platform::PortHandle exemption;
        ASSERT_EQ(platform::FilterConnectCommunicationPort(wire::ExemptionPortName, 0, nullptr, 0, nullptr, exemption),
                  0);
        EXPECT_EQ(OpenFromAThread(path), 0);
    }
    // The driver learns of the disconnection from its port's thread.
    int error = 0;
    // The loop tries up to 200 times, 5 ms apart (about one second), for the refusal to return.
    for (int i = 0; i < 200 && (error = OpenFromAThread(path)) == 0; ++i) ::usleep(5000);
    EXPECT_EQ(error, EACCES);
}

TEST_F(FilterHostTest, ThePortsAnswerTheServiceAndTheDebugLinesGoToStandardError) {
    // Before any PlugKey, the driver reports protection off.
    EXPECT_EQ(host_->KeyStatus(), 0);
    ASSERT_EQ(host_->PlugKey(), 0);
    EXPECT_EQ(host_->KeyStatus(), 1);
    ASSERT_EQ(host_->Send(wire::ControlOperation::KeyUnplugged), 0);
    EXPECT_EQ(host_->KeyStatus(), 0);
    // 99 is not one of the operations, and the port answers it with a failing HRESULT.
    EXPECT_NE(host_->Send(static_cast<wire::ControlOperation>(99)), 0);
    ASSERT_EQ(host_->Stop(), 0);
    // The output is read only after Stop, so that the unload line has been written.
    const std::string errors = host_->Daemon().ErrorOutput();
    EXPECT_NE(errors.find("QBXFlt Enter Unload!"), std::string::npos) << errors;
    EXPECT_NE(errors.find("not a trusted SQL Server: " + host_->UntrustedSqlServer()), std::string::npos) << errors;
}

}  // namespace
}  // namespace qbx::fuse::test

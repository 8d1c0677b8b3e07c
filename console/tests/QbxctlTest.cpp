// qbxctl end to end: installed beside the real QBX_S (its driver in QBXFltSim), run as a
// process, each command's output and exit code.

#include "console/tests/ConsoleServiceFixture.h"
#include "driver/fileform/FileForm.h"
#include "localization/MessageKeys.h"
#include "platform/UniqueFd.h"
#include "testing/OpenSslReference.h"

#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

// Passed to posix_spawn, so qbxctl inherits the test's environment.
extern char** environ;

namespace qbx::console::test {
namespace {

using service::test::AdminPassword;

// exitCode stays -1 when the spawn fails, or when the run is killed or ends by a signal.
struct CtlRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

std::string Slurp(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Byte i is i*37 + seed + i/512, truncated to a char; SigPageA then overwrites the start.
std::string Signed(std::size_t length, unsigned seed) {
    std::string content(length, '\0');
    for (std::size_t i = 0; i < length; ++i) content[i] = static_cast<char>(i * 37 + seed + i / 512);
    std::copy(fileform::SigPageA.begin(), fileform::SigPageA.end(), content.begin());
    return content;
}

class QbxctlTest : public ConsoleService {
protected:
    void SetUp() override {
        ConsoleService::SetUp();
        std::filesystem::copy_file(QBXCTL_PROGRAM, qbxctl_);
        std::filesystem::create_directories(files_);
    }

    // qbxctl with arguments, input as its standard input, its standard error in a file or on the
    // terminal named; bounded to 30 s.
    CtlRun Run(std::vector<std::string> arguments, const std::string& input = "", const char* errorTerminal = nullptr) {
        // Fixed names under the root, so each Run overwrites the previous run's files.
        const auto in = root_.Path() / "ctl.in", out = root_.Path() / "ctl.out", err = root_.Path() / "ctl.err";
        std::ofstream(in, std::ios::binary) << input;
        arguments.insert(arguments.begin(), qbxctl_.string());
        std::vector<char*> argv;
        // The pointers point into arguments, which outlives the spawn call below.
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard input comes from the file, so an empty input gives immediate end of file where
        // a command reads a password.
        posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (errorTerminal != nullptr)
            posix_spawn_file_actions_addopen(&actions, 2, errorTerminal, O_WRONLY | O_NOCTTY, 0);
        else
            posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);  // no controlling terminal to ask
        pid_t pid = -1;
        const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        CtlRun run;
        // A failed spawn returns exit code -1 with empty outputs.
        if (spawned != 0) return run;
        int status = 0;
        // Polls every 10 ms. After 3000 polls, about 30 s, the child is killed and reaped.
        for (int waited = 0; ::waitpid(pid, &status, WNOHANG) == 0; ++waited) {
            if (waited == 3000) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = Slurp(out);
        run.err = Slurp(err);
        return run;
    }

    std::string Port() const { return std::to_string(port_); }
    std::filesystem::path File(const std::string& name, const std::string& content) {
        std::ofstream(files_ / name, std::ios::binary) << content;
        return files_ / name;
    }
    // Expected on-disk form: the first 8192 bytes under DES-ECB with the first eight bytes of
    // StoredDataKey, and the rest unchanged. plain must hold at least 8192 bytes.
    std::string Stored(const std::string& plain) const {
        const std::string key = StoredDataKey();
        const auto* keyBytes = reinterpret_cast<const std::uint8_t*>(key.data());
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(plain.data());
        const auto header = testing::OpenSslDesEcb(std::span<const std::uint8_t, 8>(keyBytes, 8), {bytes, 8192}, true);
        return std::string(header.begin(), header.end()) + plain.substr(8192);
    }

    const std::filesystem::path qbxctl_ = programDirectory_ / "qbxctl";
    const std::filesystem::path files_ = root_.Path() / "files";
    // The newline ends the password line read from standard input.
    const std::string password_ = std::string(AdminPassword) + "\n";
};

struct Step {
    std::vector<std::string> arguments;
    std::string input;
    int exitCode;
    std::string out;
};

TEST_F(QbxctlTest, EachCommandAgainstTheRunningService) {
    ASSERT_NO_FATAL_FAILURE(StartThroughManager());
    ASSERT_NO_FATAL_FAILURE(Pin());
    // Steps run in order against one service, and each depends on the state the previous one left.
    // In this table, exit 1 means a refused password, 2 bad usage or no password, and 3 nothing
    // listening on the port. After cSetKeyUnplug, CheckKeyStatus answers NO with exit 1.
    const Step steps[] = {
        {{"status"}, "", 0, "Running\n"},
        {{"off"}, password_, 0, "Not running\n"},
        {{"status"}, "", 0, "Not running\n"},
        {{"on"}, password_, 0, "Running\n"},
        {{"export", "allow"}, password_, 0, "Forbid Export\n"},
        {{"export", "forbid"}, password_, 0, "Allow Export\n"},
        {{"off"}, "wrong\n", 1, ""},
        {{"off"}, "", 2, ""},
        {{"lock"}, password_, 2, ""},
        {{"export", "sideways"}, "", 2, ""},
        {{"status", "extra"}, "", 2, ""},
        {{"no-such-command"}, "", 2, ""},
        {{"--no-such-option", "status"}, "", 2, ""},
        {{"status", "--port", "0"}, "", 2, ""},
        {{"status", "--port", std::to_string(service::test::FreePort())}, "", 3, ""},
        {{"status"}, "", 0, "Running\n"},
        {{"send", "CheckKeyStatus"}, "", 0, "OK\n"},
        {{"send", "--password-file", "/dev/stdin", "cSetKeyUnplug"}, password_, 0, "OK\n"},
        {{"send", "CheckKeyStatus"}, "", 1, "NO\n"},
    };
    for (const Step& step : steps) {
        const CtlRun run = Run(step.arguments, step.input);
        // The printed argument list labels any failure with the step that caused it.
        const std::string shown = ::testing::PrintToString(step.arguments);
        EXPECT_EQ(run.exitCode, step.exitCode) << shown << "\n" << run.err;
        EXPECT_EQ(run.out, step.out) << shown;
    }
    EXPECT_NE(Run({"off"}, "wrong\n").err.find(localization::GetLangString(localization::key::PWError)),
              std::string::npos);
    EXPECT_NE(Run({"off"}).err.find(localization::GetLangString(localization::key::NoPassword)), std::string::npos);
    // A fresh free port, so nothing is listening there.
    const std::string elsewhere = std::to_string(service::test::FreePort());
    EXPECT_NE(
        Run({"status", "--port", elsewhere}).err.find("The QBX service cannot be reached: 127.0.0.1:" + elsewhere),
        std::string::npos);
}

TEST_F(QbxctlTest, FilesAreEncipheredAndDecipheredUnderTheServicesKey) {
    ASSERT_NO_FATAL_FAILURE(StartThroughManager());
    ASSERT_NO_FATAL_FAILURE(Pin());
    // plainA, at 20000 bytes, has both a header and a tail; plainB, at exactly 8192 bytes, is all
    // header; the third file, at 100 bytes, is too short.
    const std::string plainA = Signed(20000, 1), plainB = Signed(8192, 2);
    const auto a = File("a.mdf", plainA), b = File("b.ldf", plainB), shortFile = File("short.mdf", Signed(100, 3));
    const auto missing = files_ / "missing.mdf";

    const CtlRun enciphered = Run({"encipher", a.string(), b.string()}, password_);
    EXPECT_EQ(enciphered.exitCode, 0) << enciphered.err;
    EXPECT_EQ(enciphered.out, "Encrypted\t" + a.string() + "\nEncrypted\t" + b.string() +
                                  "\nEncrypted [\u3000"
                                  "2 ] file(s).\n");
    EXPECT_EQ(Slurp(a), Stored(plainA));
    EXPECT_EQ(Slurp(b), Stored(plainB));

    // The exit code is 1 because the missing file warns, yet it is still listed as Plain, like the
    // short file.
    const CtlRun states = Run({"state", a.string(), shortFile.string(), missing.string()}, password_);
    EXPECT_EQ(states.exitCode, 1);
    EXPECT_EQ(states.out,
              "Encrypted\t" + a.string() + "\nPlain\t" + shortFile.string() + "\nPlain\t" + missing.string() + "\n");
    EXPECT_NE(states.err.find("[ " + missing.string() + " ]"), std::string::npos) << states.err;

    // With --json, the already enciphered file gives wrong-state and the short one too-short; done
    // is 0 and a stays unchanged.
    const CtlRun again = Run({"encipher", a.string(), shortFile.string(), "--json"}, password_);
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.out.find(R"("files":[{"path":")" + a.string() + R"(","result":"wrong-state"},)"), std::string::npos)
        << again.out;
    EXPECT_NE(again.out.find(R"("result":"too-short")"), std::string::npos) << again.out;
    EXPECT_NE(again.out.find(R"("done":0,"exit":1)"), std::string::npos) << again.out;
    EXPECT_EQ(Slurp(a), Stored(plainA));

    const CtlRun deciphered = Run({"decipher", "--threads", "2", a.string(), b.string()}, password_);
    EXPECT_EQ(deciphered.exitCode, 0) << deciphered.err;
    EXPECT_EQ(Slurp(a), plainA);
    EXPECT_EQ(Slurp(b), plainB);

    // A wrong password gives exit 1 and leaves a untouched.
    EXPECT_EQ(Run({"encipher", a.string()}, "wrong\n").exitCode, 1);
    EXPECT_EQ(Slurp(a), plainA);
}

TEST_F(QbxctlTest, ABatchShowsItsProgressOnATerminalOnly) {
    ASSERT_NO_FATAL_FAILURE(StartThroughManager());
    ASSERT_NO_FATAL_FAILURE(Pin());
    std::vector<std::string> arguments{"encipher"};
    for (int i = 0; i < 3; ++i)
        arguments.push_back(File("f" + std::to_string(i) + ".mdf", Signed(9000, static_cast<unsigned>(i))).string());
    // Non-blocking, so the read below returns at once with whatever the run wrote, instead of
    // waiting.
    const platform::UniqueFd terminal(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK));
    ASSERT_TRUE(terminal && ::grantpt(terminal.Get()) == 0 && ::unlockpt(terminal.Get()) == 0);
    // The slave side's name is passed to Run as qbxctl's standard error.
    const std::string name = ::ptsname(terminal.Get());

    const CtlRun run = Run(arguments, password_, name.c_str());
    EXPECT_EQ(run.exitCode, 0);
    std::string shown(4096, '\0');
    const ssize_t got = ::read(terminal.Get(), shown.data(), shown.size());
    shown.resize(static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    EXPECT_NE(shown.find("3/3"), std::string::npos) << shown;
    // The progress line is erased with a carriage return and ESC [K.
    EXPECT_NE(shown.find("\r\033[K"), std::string::npos) << "the line is cleared at the end: " << shown;
    EXPECT_EQ(run.out.find("3/3"), std::string::npos) << "no progress among the results";

    arguments[0] = "decipher";
    // With standard error going to a file, no progress is written at all.
    const CtlRun redirected = Run(arguments, password_);
    EXPECT_EQ(redirected.exitCode, 0);
    EXPECT_EQ(redirected.err, "") << "no progress line into a file";
}

TEST_F(QbxctlTest, PasswordChangeAndLock) {
    ASSERT_NO_FATAL_FAILURE(StartThroughManager());
    ASSERT_NO_FATAL_FAILURE(Pin());
    const auto current = File("current", password_), fresh = File("fresh", "n3w pass\n");
    // The same file as both old and new password is refused with EqualPWErr and exit 1.
    const CtlRun same = Run({"passwd", "--password-file", current.string(), "--new-password-file", current.string()});
    EXPECT_EQ(same.exitCode, 1);
    EXPECT_NE(same.err.find(localization::GetLangString(localization::key::EqualPWErr)), std::string::npos) << same.err;

    const CtlRun changed = Run({"passwd", "--password-file", current.string(), "--new-password-file", fresh.string()});
    EXPECT_EQ(changed.exitCode, 0) << changed.err;
    EXPECT_EQ(changed.out, localization::GetLangString(localization::key::SetNewPWSuc) + "\n");
    EXPECT_EQ(Run({"off"}, password_).exitCode, 1) << "the old password is refused";
    // "-" reads both passwords from standard input, one line each; a wrong current password gives
    // exit 1.
    EXPECT_EQ(Run({"passwd", "--password-file", "-", "--new-password-file", "-"}, "wrong\nother\n").exitCode, 1);

    // --yes is given and the output is JSON; afterwards status shows Not running.
    const CtlRun locked = Run({"lock", "--yes", "--json", "--password-file", fresh.string()});
    EXPECT_EQ(locked.exitCode, 0) << locked.err;
    EXPECT_EQ(locked.out, R"({"command":"lock","text":")" + localization::GetLangString(localization::key::DisableSuc) +
                              R"(","exit":0,"messages":[]})"
                              "\n");
    EXPECT_EQ(Run({"status"}).out, "Not running\n");
}

TEST_F(QbxctlTest, WithTheLocalServiceStoppedThePasswordIsCheckedHereAndOnStartsIt) {
    // The driver is started and installed, but no service is running, so status answers from local
    // state.
    ASSERT_NO_FATAL_FAILURE(StartDriver());
    ASSERT_NO_FATAL_FAILURE(Install());
    const CtlRun status = Run({"status", "--json"});
    EXPECT_EQ(status.exitCode, 0) << status.err;
    EXPECT_NE(status.out.find(R"("protection":"off","text":"Not running")"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find(R"("localService":true,"localServiceRunning":false)"), std::string::npos);

    // With the service stopped, passwd still succeeds, storing "local" as the new password.
    EXPECT_EQ(Run({"passwd", "--password-file", "-", "--new-password-file", "-"}, password_ + "local\n").exitCode, 0);
    // Exit 3 with the service stopped: the right password has nowhere to go.
    EXPECT_EQ(Run({"off"}, "local\n").exitCode, 3) << "nothing to send it to";
    EXPECT_EQ(Run({"on"}, password_).exitCode, 1) << "the old password is refused";
    const CtlRun on = Run({"on"}, "local\n");
    EXPECT_EQ(on.exitCode, 0) << on.err;
    EXPECT_EQ(on.out, "Running\n");
    ASSERT_NO_FATAL_FAILURE(WaitServing());
    ASSERT_NO_FATAL_FAILURE(Pin());
    EXPECT_EQ(Run({"status"}).out, "Running\n");
    // The service that "on" started accepts the password stored while it was down.
    EXPECT_EQ(Run({"off"}, "local\n").exitCode, 0) << "the service checks what was stored here";
}

TEST_F(QbxctlTest, TheCertificateIsTrustedOnFirstContactOnlyWhenAccepted) {
    ASSERT_NO_FATAL_FAILURE(StartThroughManager());
    // There is no Pin here, so qbxctl has not yet seen the service's fingerprint.
    const std::string fingerprint = Fingerprint();
    const CtlRun unknown = Run({"off"}, password_);
    EXPECT_EQ(unknown.exitCode, 3);
    EXPECT_NE(unknown.err.find(fingerprint), std::string::npos) << unknown.err;
    EXPECT_NE(unknown.err.find("--accept-fingerprint"), std::string::npos) << unknown.err;
    // A wrong 64-character fingerprint is refused with exit 3, and nothing is pinned.
    EXPECT_EQ(Run({"status", "--accept-fingerprint", std::string(64, 'A')}).exitCode, 3);
    EXPECT_EQ(PinnedFingerprint(UserSettingsPath(), "127.0.0.1", port_), "");

    const CtlRun accepted = Run({"status", "--accept-fingerprint", fingerprint});
    EXPECT_EQ(accepted.exitCode, 0) << accepted.err;
    EXPECT_EQ(accepted.out, "Running\n");
    const CtlRun shown = Run({"fingerprint"});
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    // The fingerprint command prints the host, the port and the pinned fingerprint, and nothing on
    // standard error.
    EXPECT_EQ(shown.out, "127.0.0.1:" + Port() + " " + fingerprint + "\n");
    EXPECT_EQ(shown.err, "");
}

TEST_F(QbxctlTest, HelpForTheProgramAndEachCommand) {
    const CtlRun help = Run({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    // The program help must mention every command, the common options and the exit status section.
    for (const char* word : {"status", "on", "off", "export", "lock", "passwd", "state", "encipher", "decipher",
                             "fingerprint", "--password-file", "--json", "Exit status"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    const CtlRun lock = Run({"lock", "--help"});
    EXPECT_EQ(lock.exitCode, 0);
    EXPECT_NE(lock.out.find("usage: qbxctl [OPTIONS] lock"), std::string::npos) << lock.out;
    EXPECT_NE(lock.out.find("--yes"), std::string::npos);
}

}  // namespace
}  // namespace qbx::console::test

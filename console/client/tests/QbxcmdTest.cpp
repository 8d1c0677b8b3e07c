// qbxcmd as administrators and scripts run it, against stand-ins for the service on 127.0.0.1.

#include "console/client/ServerPins.h"
#include "console/client/tests/TestServer.h"
#include "platform/FileUpdate.h"
#include "platform/tests/ScopedEnvironment.h"
#include "service/tests/TempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

// posix_spawn passes the test process's environment, including the variables set through
// ScopedEnvironment.
extern char** environ;

namespace qbx::console {
namespace {

using test::MakeCertificate;
using test::TestCertificate;
using test::TestServer;

// exitCode stays -1 when the program could not start, did not exit normally, or on a terminal
// never got its answer typed.
struct Finished {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// The pointers point into arguments' strings, so arguments must outlive the returned vector and
// must not change size.
std::vector<char*> ArgvOf(std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    return argv;
}

class Qbxcmd : public ::testing::Test {
protected:
    Qbxcmd() {
        // Points the per-user pin file into the temporary folder, so tests never touch a real one;
        // Pins() is the matching path.
        environment_.Set("XDG_CONFIG_HOME", (folder_.Path() / "config").c_str());
        // No value is given here, so a password file named in the surrounding environment cannot
        // reach qbxcmd.
        environment_.Set("QBX_PASSWORD_FILE", nullptr);
        // The trailing line feed tests that only the first line is taken as the password.
        std::ofstream(folder_.Path() / "password") << "admin password\n";
    }

    std::filesystem::path Settings(int port, bool tls = true) {
        const auto file = folder_.Path() / "QBX.ini";
        std::ofstream(file) << "[Conn]\nServer=127.0.0.1\nPort=" << port << "\nTls=" << (tls ? 1 : 0) << "\n";
        return file;
    }

    // Runs qbxcmd in a session of its own, without a terminal to ask.
    Finished RunQbxcmd(std::vector<std::string> arguments) {
        // The program's path goes first, as argv[0].
        arguments.insert(arguments.begin(), QBXCMD_PATH);
        const auto out = folder_.Path() / "out", err = folder_.Path() / "err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard input is /dev/null; standard output and standard error go to files that are
        // read after the exit.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // POSIX_SPAWN_SETSID starts a new session without a controlling terminal, so opening
        // /dev/tty fails and qbxcmd cannot ask. That is why first contact ends with exit 3 instead
        // of waiting for input.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        pid_t child = -1;
        std::vector<char*> argv = ArgvOf(arguments);
        const int started = ::posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        Finished run;
        // A spawn failure leaves exitCode at -1 and the outputs empty.
        if (started != 0) return run;
        int status = 0;
        ::waitpid(child, &status, 0);
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = platform::ReadWholeFile(out).value_or("");
        run.err = platform::ReadWholeFile(err).value_or("");
        return run;
    }

    // The settings option goes in front, so the command stays last.
    std::vector<std::string> To(const TestServer& server, std::vector<std::string> command, bool tls = true) {
        command.insert(command.begin(), {"--settings", Settings(server.Port(), tls).string()});
        return command;
    }

    // Runs qbxcmd on a pseudo-terminal and types answer once prompt has shown; out holds
    // everything the terminal showed.
    Finished RunOnTerminal(std::vector<std::string> arguments, const std::string& prompt, const std::string& answer) {
        arguments.insert(arguments.begin(), QBXCMD_PATH);
        std::vector<char*> argv = ArgvOf(arguments);
        Finished run;
        int terminal = -1;
        // forkpty gives the child the pseudo-terminal as its controlling terminal and its standard
        // streams. /dev/tty then opens, and both stdout and stderr appear in out.
        const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
        if (child < 0) return run;
        if (child == 0) {
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        bool answered = false;
        for (;;) {
            pollfd ready{terminal, POLLIN, 0};
            // Stops after 20 s without output, or when a read fails. On Linux, reading the master
            // after the child has closed the terminal fails with EIO, which ends the loop when
            // qbxcmd exits.
            if (::poll(&ready, 1, 20000) <= 0) break;
            char buffer[512];
            const ssize_t got = ::read(terminal, buffer, sizeof buffer);
            if (got <= 0) break;
            run.out.append(buffer, static_cast<std::size_t>(got));
            // The answer is typed once, only after the prompt has appeared, so it does not arrive
            // before qbxcmd has switched echo off.
            if (!answered && run.out.find(prompt) != std::string::npos)
                answered = ::write(terminal, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
        }
        ::close(terminal);
        int status = 0;
        ::waitpid(child, &status, 0);
        // A run whose prompt never appeared counts as failed (-1), even if the program exited 0.
        run.exitCode = answered && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return run;
    }

    // XDG_CONFIG_HOME from the constructor, followed by qbx/QBX.ini, the path UserSettingsPath
    // builds.
    std::filesystem::path Pins() const { return folder_.Path() / "config" / "qbx" / "QBX.ini"; }

    service::test::TempFolder folder_;
    platform::test::ScopedEnvironment environment_;
    // A second MakeCertificate call serves the tests as a certificate with a different
    // fingerprint.
    const TestCertificate certificate_ = MakeCertificate();
};

TEST_F(Qbxcmd, HelpListsEveryCommandAndTheExitCodes) {
    const Finished run = RunQbxcmd({"--help"});
    EXPECT_EQ(run.exitCode, 0);
    for (const char* word : {"CheckKeyStatus", "cSetKeyPlug", "cSetKeyUnplug", "CanOutSet", "CanOutClr", "SetDebug",
                             "CheckUserPW", "SetUserPW", "LockProc", "GetQBXKey", "--accept-fingerprint", "0  done",
                             "1  refused", "2  usage", "3  unreachable"})
        EXPECT_NE(run.out.find(word), std::string::npos) << word;
    // No arguments and an unknown command both give usage exit 2.
    EXPECT_EQ(RunQbxcmd({}).exitCode, 2);
    EXPECT_EQ(RunQbxcmd({"NoSuchCommand"}).exitCode, 2);
}

TEST_F(Qbxcmd, FirstContactShowsTheFingerprintAndSendsNothingUntilAccepted) {
    TestServer server(TestServer::Mode::Tls, 200, "OK", &certificate_);
    const Finished run = RunQbxcmd(To(server, {"CheckKeyStatus"}));
    EXPECT_EQ(run.exitCode, 3);
    // Without a terminal or --accept-fingerprint, standard error shows the fingerprint and names
    // the option.
    EXPECT_NE(run.err.find(certificate_.fingerprint), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("--accept-fingerprint"), std::string::npos) << run.err;
    EXPECT_TRUE(server.RequestLines().empty());
    EXPECT_FALSE(std::filesystem::exists(Pins()));
}

TEST_F(Qbxcmd, AnAcceptedFingerprintIsStored0600AndTrustedFromThenOn) {
    TestServer server(TestServer::Mode::Tls, 200, "OK", &certificate_);
    // The fingerprint is given in lower case to test normalization; the stored pin must still be
    // the upper-case form.
    std::string lower = certificate_.fingerprint;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const Finished first = RunQbxcmd(To(server, {"--accept-fingerprint", lower, "CheckKeyStatus"}));
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.out, "OK\n");
    struct stat status {};
    ASSERT_EQ(::stat(Pins().c_str(), &status), 0);
    // The 07777 mask keeps only the permission bits of st_mode.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(PinnedFingerprint(Pins(), "127.0.0.1", server.Port()), certificate_.fingerprint);

    const Finished second = RunQbxcmd(To(server, {"CheckKeyStatus"}));
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(second.err, "");
    // One request per run: the first run's refused handshake sent nothing, then the retry and the
    // second run each sent one.
    EXPECT_EQ(server.RequestLines().size(), 2u);
}

TEST_F(Qbxcmd, AnotherFingerprintGivenIsNotAccepted) {
    TestServer server(TestServer::Mode::Tls, 200, "OK", &certificate_);
    // A freshly made certificate's fingerprint does not match the one being served.
    const Finished run =
        RunQbxcmd(To(server, {"--accept-fingerprint", MakeCertificate().fingerprint, "CheckKeyStatus"}));
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_TRUE(server.RequestLines().empty());
    EXPECT_FALSE(std::filesystem::exists(Pins()));
}

TEST_F(Qbxcmd, AChangedCertificateIsRefusedNamingBothFingerprints) {
    TestServer server(TestServer::Mode::Tls, 200, "OK", &certificate_);
    // Pins another certificate's fingerprint, so the one being served counts as changed.
    ASSERT_TRUE(StorePin(Pins(), "127.0.0.1", server.Port(), MakeCertificate().fingerprint));
    const std::string pinned = PinnedFingerprint(Pins(), "127.0.0.1", server.Port());
    for (const bool offered : {false, true}) {
        std::vector<std::string> command{"--password-file", (folder_.Path() / "password").string(), "GetQBXKey"};
        // Even the right fingerprint given with --accept-fingerprint does not override an existing
        // pin; it applies only on first contact.
        if (offered) command.insert(command.begin(), {"--accept-fingerprint", certificate_.fingerprint});
        const Finished run = RunQbxcmd(To(server, command));
        EXPECT_EQ(run.exitCode, 3);
        EXPECT_NE(run.err.find("has changed"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(pinned), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(certificate_.fingerprint), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
    // Neither run sent a request, and the old pin was kept.
    EXPECT_TRUE(server.RequestLines().empty());
    EXPECT_EQ(PinnedFingerprint(Pins(), "127.0.0.1", server.Port()), pinned);
}

TEST_F(Qbxcmd, AListenerThatNeverAnswersEndsInTheTimeLimitWithExit3) {
    TestServer silent(TestServer::Mode::Silent, 0, "");
    const auto started = std::chrono::steady_clock::now();
    const Finished run = RunQbxcmd(To(silent, {"CheckKeyStatus"}));
    // The bound lies between the 5 s connect limit, which includes the handshake, and the 30 s
    // limit for the whole request.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_NE(run.err.find("could not be reached"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("no answer in time"), std::string::npos) << run.err;
}

TEST_F(Qbxcmd, AnHttpErrorIsReportedWithTheStatusAndTheBodySent) {
    for (const bool tls : {true, false}) {
        // Runs once over TLS and once over plain HTTP; the TLS run pins the certificate first so
        // the request is sent.
        TestServer server(tls ? TestServer::Mode::Tls : TestServer::Mode::Plain, 500,
                          "'$ZZ' is not a valid integer value", &certificate_);
        if (tls) {
            ASSERT_TRUE(StorePin(Pins(), "127.0.0.1", server.Port(), certificate_.fingerprint));
        }
        const Finished run =
            RunQbxcmd(To(server, {"--password-file", (folder_.Path() / "password").string(), "SetDebug", "$ZZ"}, tls));
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find("HTTP status 500: '$ZZ' is not a valid integer value"), std::string::npos) << run.err;
    }
}

struct ReplyCase {
    std::string command;
    std::string body;
    int exitCode;
    std::string printed;
};

class QbxcmdReplies : public Qbxcmd, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(QbxcmdReplies, TheAnswerDecidesTheExitCodeAndTheKeyIsPrintedAsHex) {
    TestServer server(TestServer::Mode::Tls, 200, GetParam().body, &certificate_);
    ASSERT_TRUE(StorePin(Pins(), "127.0.0.1", server.Port(), certificate_.fingerprint));
    const Finished run =
        RunQbxcmd(To(server, {"--password-file", (folder_.Path() / "password").string(), GetParam().command}));
    EXPECT_EQ(run.exitCode, GetParam().exitCode) << run.err;
    EXPECT_EQ(run.out, GetParam().printed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QbxcmdReplies,
    ::testing::Values(ReplyCase{"GetQBXKey", "0123456789abcdef", 0, "30313233343536373839616263646566\n"},
                      ReplyCase{"GetQBXKey", std::string("\x01\x7f\x80\xff\x1b[2J\0z", 10), 0,
                                "017F80FF1B5B324A007A\n"},
                      ReplyCase{"GetQBXKey", "NO", 1, "NO\n"}, ReplyCase{"cSetKeyPlug", "OK", 0, "OK\n"},
                      ReplyCase{"cSetKeyPlug", "NO", 1, "NO\n"}, ReplyCase{"CheckUserPW", "OK ", 1, "OK \n"}));

// On a terminal the user is asked, and a "yes" stores the pin.
TEST_F(Qbxcmd, TheTerminalIsAskedOnFirstContact) {
    TestServer server(TestServer::Mode::Tls, 200, "OK", &certificate_);
    // Types "yes" once the question appears; the terminal output must also show the fingerprint
    // being asked about.
    const Finished run = RunOnTerminal(To(server, {"CheckKeyStatus"}), "(yes/no)? ", "yes\n");
    EXPECT_NE(run.out.find(certificate_.fingerprint), std::string::npos) << run.out;
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(PinnedFingerprint(Pins(), "127.0.0.1", server.Port()), certificate_.fingerprint);
}

TEST_F(Qbxcmd, ThePasswordIsAskedOnTheTerminalWithoutShowingIt) {
    TestServer server(TestServer::Mode::Tls, 200, "0123456789abcdef", &certificate_);
    ASSERT_TRUE(StorePin(Pins(), "127.0.0.1", server.Port(), certificate_.fingerprint));
    const Finished run = RunOnTerminal(To(server, {"GetQBXKey"}), "Administrator password: ", "typed secret\n");
    EXPECT_EQ(run.exitCode, 0) << run.out;
    // The typed password must not appear among what the terminal showed, which shows echo was off;
    // the key still arrives and exactly one request is sent.
    EXPECT_EQ(run.out.find("typed secret"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("30313233343536373839616263646566"), std::string::npos) << run.out;
    EXPECT_EQ(server.RequestLines().size(), 1u);
}

}  // namespace
}  // namespace qbx::console

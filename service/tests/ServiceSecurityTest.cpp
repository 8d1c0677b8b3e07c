// The service program's protections as a process: what crosses the network, the files it keeps,
// its key material, and the limits of its endpoint.

#include "CaseName.h"
#include "Relay.h"
#include "ServiceProcessFixture.h"

#include "console/cipher/HexChain.h"
#include "platform/Profile.h"

#include <gmock/gmock.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/stat.h>

#include <thread>

namespace qbx::service::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ServiceSecurity : public ServiceProcess {
protected:
    // The program with `line` on its standard input; the exit code.
    int RunWithInput(std::vector<std::string> arguments, const std::string& line) {
        const std::filesystem::path input = root_.Path() / "input";
        std::ofstream(input, std::ios::binary) << line;
        arguments.insert(arguments.begin(), program_.string());
        std::filesystem::remove(programLog_);
        return RunToEnd(ChildStart{arguments, {}, input, programLog_});
    }

    std::optional<int> StartAndWaitForTheEnd() {
        std::filesystem::remove(serviceLog_);
        StartService();
        return service_->WaitExit(std::chrono::seconds(20));
    }

    static mode_t ModeOf(const std::filesystem::path& file) {
        struct stat status {};
        return ::stat(file.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
    }
};

// Everything that passes between client and service, recorded by a relay of the test's own,
// holds neither the password, nor the command texts, nor the key.
TEST_F(ServiceSecurity, ARelayOfTheTrafficSeesNeitherPasswordNorCommandTextNorKey) {
    ASSERT_NO_FATAL_FAILURE(StartRunningService());
    const Relay relay(port_);
    const Target through(relay.Port(), Certificate().string());
    const std::string guarded = CommandPath("aFlag=CanOutSet\r\nAuth=secret\r\n");
    const std::string check = CommandPath("aFlag=CheckUserPW\r\nPassword=secret\r\n");
    const std::string getKey = CommandPath("aFlag=GetQBXKey\r\nAuth=secret\r\n");
    EXPECT_EQ(Fetch(through, guarded).body, "OK");
    EXPECT_EQ(Fetch(through, check).body, "OK");
    const std::string key = Fetch(through, getKey).body;
    ASSERT_EQ(key, StoredDataKey());
    const std::string recorded = relay.Recorded();
    EXPECT_GT(recorded.size(), 3000u) << "three TLS exchanges passed the relay";
    for (const std::string& secret : {std::string("secret"), guarded.substr(1), check.substr(1), getKey.substr(1),
                                      guarded.substr(1, 24), key, std::string("aFlag"), std::string("GET /")})
        EXPECT_EQ(recorded.find(secret), std::string::npos) << secret;
}

// --set-password makes the settings file 0600 with a hash no decoding turns into the password;
// the empty password is refused; a settings file left readable is repaired at start.
TEST_F(ServiceSecurity, SetPasswordMakesAPrivateSettingsFileWithNoDecodablePassword) {
    std::filesystem::remove(settings_);
    ASSERT_EQ(RunWithInput({"--set-password"}, "Pa55-word\n"), 0) << ProgramLog();
    EXPECT_EQ(ModeOf(settings_), 0600u);
    const std::string stored = platform::ReadProfileString(settings_, "Ctrl", "Password", "");
    EXPECT_TRUE(stored.starts_with("$argon2id$")) << stored;
    EXPECT_THROW(cipher::HexChainDecode(stored, "qptkm"), cipher::ConvertError);
    EXPECT_EQ(cipher::HexChainDecode(cipher::HexChainEncode("admin|Pa55-word", "qptkm"), "qptkm"), "admin|Pa55-word")
        << "the older form gave the password to anyone who could read the file";
    EXPECT_THAT(Read(settings_), Not(HasSubstr("Pa55")));
    EXPECT_EQ(RunWithInput({"--set-password"}, "\n"), 1);
    EXPECT_THAT(ProgramLog(), HasSubstr("empty password is never stored"));
    EXPECT_EQ(platform::ReadProfileString(settings_, "Ctrl", "Password", ""), stored);

    WriteSetting(settings_, "Conn", "Port", std::to_string(port_));
    WriteSetting(settings_, "Conn", "ListenAddress", "127.0.0.1");
    ASSERT_EQ(::chmod(settings_.c_str(), 0644), 0);
    ASSERT_NO_FATAL_FAILURE(StartRunningService());
    EXPECT_EQ(ModeOf(settings_), 0600u);
    EXPECT_THAT(ServiceLog(), HasSubstr(settings_.string() + " had mode 0644; it is now 0600"));
    EXPECT_EQ(Command("aFlag=CheckUserPW\r\nPassword=Pa55-word\r\n").body, "OK");
}

TEST_F(ServiceSecurity, AStartWithoutKeyMaterialFailsAndSaysHowToRestoreOrInitialise) {
    ASSERT_NO_FATAL_FAILURE(StartDriver());
    ASSERT_NO_FATAL_FAILURE(Install());
    const std::optional<int> code = StartAndWaitForTheEnd();
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0) << "the service manager sees the start fail";
    EXPECT_THAT(ServiceLog(), HasSubstr("there is no key material (" + KeyMaterialPath().string() + ")"));
    EXPECT_THAT(ServiceLog(), HasSubstr("QBX_S --import-key FILE"));
    EXPECT_THAT(ServiceLog(), HasSubstr("QBX_S --init-key"));
    EXPECT_FALSE(std::filesystem::exists(KeyMaterialPath()));
    EXPECT_EQ(DriverLines("KeyPlugged!"), 0u);

    ASSERT_NO_FATAL_FAILURE(InitKey());
    const std::string material = Read(KeyMaterialPath());
    EXPECT_EQ(ModeOf(KeyMaterialPath()), 0600u);
    EXPECT_EQ(RunProgram({"--init-key"}), 1);
    EXPECT_THAT(ProgramLog(), HasSubstr("key material already exists"));
    EXPECT_EQ(Read(KeyMaterialPath()), material);
}

// After LockProc the service stays locked, clearing the flag by hand gives no new key, and only
// a restore from the backup brings the same data key back.
TEST_F(ServiceSecurity, ABackupRestoresTheSameDataKeyAfterLockProcAndNothingElseDoes) {
    ASSERT_NO_FATAL_FAILURE(StartRunningService());
    const std::string key = Command("aFlag=GetQBXKey\r\nAuth=secret\r\n").body;
    ASSERT_EQ(key, StoredDataKey());
    const std::filesystem::path backup = root_.Path() / "backup/qbx.key";
    ASSERT_EQ(RunWithInput({"--export-key", backup.string()}, "long pass phrase\n"), 0) << ProgramLog();
    EXPECT_EQ(ModeOf(backup), 0600u);
    const std::string sealed = Read(backup);
    EXPECT_EQ(sealed.find(key), std::string::npos);
    EXPECT_EQ(RunWithInput({"--export-key", backup.string()}, "long pass phrase\n"), 1) << "no overwriting";
    EXPECT_EQ(Read(backup), sealed);

    ASSERT_EQ(Command("aFlag=LockProc\r\nAuth=secret\r\n").body, "OK");
    EXPECT_EQ(service_->Stop(), 0);
    EXPECT_NE(StartAndWaitForTheEnd().value_or(0), 0);
    EXPECT_THAT(ServiceLog(), HasSubstr("locked"));
    WriteSetting(settings_, "Ctrl", "Lock", "0");  // an administrator clears the flag by hand
    EXPECT_NE(StartAndWaitForTheEnd().value_or(0), 0);
    EXPECT_THAT(ServiceLog(), HasSubstr("there is no key material"));
    EXPECT_FALSE(std::filesystem::exists(KeyMaterialPath())) << "never new material";
    WriteSetting(settings_, "Ctrl", "Lock", "1");

    EXPECT_EQ(RunWithInput({"--import-key", backup.string()}, "long pass phrase!\n"), 1);
    EXPECT_THAT(ProgramLog(), HasSubstr("wrong passphrase"));
    std::string damaged = sealed;
    damaged[damaged.size() - 3] = static_cast<char>(damaged[damaged.size() - 3] ^ 0x40);
    const std::filesystem::path damagedFile = root_.Path() / "damaged.key";
    std::ofstream(damagedFile, std::ios::binary) << damaged;
    EXPECT_EQ(RunWithInput({"--import-key", damagedFile.string()}, "long pass phrase\n"), 1);
    EXPECT_THAT(ProgramLog(), HasSubstr("damaged"));
    EXPECT_FALSE(std::filesystem::exists(KeyMaterialPath()));
    EXPECT_EQ(platform::ReadProfileInteger(settings_, "Ctrl", "Lock", 0), 1);

    ASSERT_EQ(RunWithInput({"--import-key", backup.string()}, "long pass phrase\n"), 0) << ProgramLog();
    EXPECT_THAT(ProgramLog(), HasSubstr("The emergency lock is lifted"));
    EXPECT_EQ(ModeOf(KeyMaterialPath()), 0600u);
    StartService();
    ASSERT_TRUE(WaitListening()) << ServiceLog();
    EXPECT_EQ(Command("aFlag=GetQBXKey\r\nAuth=secret\r\n").body, key);
}

struct Malformed {
    const char* name;
    std::string request;
    int status;  // a POST is answered (and not carried out) before its body is read
};

class MalformedRequest : public ServiceSecurity, public ::testing::WithParamInterface<Malformed> {};

std::size_t Occurrences(const std::string& text, std::string_view part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Every request gets one answer, with one status line and one block of headers; nothing is
// carried out.
TEST_P(MalformedRequest, GetsOneWellFormedAnswerAndNothingIsDone) {
    ASSERT_NO_FATAL_FAILURE(StartRunningService());
    const std::string logBefore = DriverLog();
    const RawAnswer answer = RawRequest(Tls(), GetParam().request);
    EXPECT_EQ(Occurrences(answer.whole, "HTTP/1."), 1u) << answer.whole;
    EXPECT_EQ(Occurrences(answer.whole, "\r\n\r\n"), 1u) << answer.whole;
    EXPECT_TRUE(answer.statusLine.starts_with("HTTP/1.1 " + std::to_string(GetParam().status) + " "))
        << answer.statusLine;
    EXPECT_EQ(DriverLog(), logBefore);
    EXPECT_EQ(Command("aFlag=CheckKeyStatus\r\n").body, "OK");
}

const std::string Guarded = CommandPath("aFlag=CanOutSet\r\nAuth=secret\r\n");

INSTANTIATE_TEST_SUITE_P(
    Requests, MalformedRequest,
    ::testing::Values(
        Malformed{"ContentLengthMinusOne", "GET " + Guarded + " HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n",
                  400},
        Malformed{"ContentLengthHuge",
                  "GET " + Guarded + " HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999999\r\n\r\n", 413},
        Malformed{"ContentLengthLetters", "GET " + Guarded + " HTTP/1.1\r\nHost: a\r\nContent-Length: ten\r\n\r\n",
                  400},
        Malformed{"ContentLengthWithATrailingBlank",
                  "GET " + Guarded + " HTTP/1.1\r\nHost: a\r\nContent-Length: 0 \r\n\r\n", 400},
        Malformed{"ContentLengthAfterEmptyLines",
                  "\r\n\r\nGET " + Guarded + " HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", 400},
        Malformed{"TwoContentLengths",
                  "POST " + Guarded + " HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nx", 400},
        Malformed{"BadChunk", "POST " + Guarded + " HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
                  200},
        Malformed{"HeaderWithoutColon", "GET " + Guarded + " HTTP/1.1\r\nHost: a\r\nbroken\r\n\r\n", 400},
        Malformed{"CookieBeyondTheServersMemory",
                  "GET " + Guarded + " HTTP/1.1\r\nHost: a\r\nCookie: a=" + std::string(30000, 'b') + "\r\n\r\n", 431}),
    CaseName());

// A NUL byte escaped into the path reaches the conversion, which refuses it like any non-hex text.
TEST_F(ServiceSecurity, AnEscapedNulInThePathFailsTheConversion) {
    ASSERT_NO_FATAL_FAILURE(StartRunningService());
    const std::string logBefore = DriverLog();
    // The error text ends at the NUL it quotes.
    const HttpAnswer inside = Fetch(Tls(), Guarded.substr(0, 9) + "%00" + Guarded.substr(9));
    EXPECT_EQ(inside.status, 500);
    EXPECT_EQ(inside.body, "'$");
    const HttpAnswer after = Fetch(Tls(), Guarded + "%0000");
    EXPECT_EQ(after.status, 500);
    EXPECT_EQ(after.body, "'$");
    EXPECT_EQ(DriverLog(), logBefore);
}

// The bytes a TLS client sends first, for a sender that trickles them.
std::string ClientHello() {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> session(SSL_new(context.get()), &SSL_free);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(session.get(), in, out);
    SSL_set_connect_state(session.get());
    (void)SSL_do_handshake(session.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

platform::UniqueFd Connect(std::uint16_t port) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = Loopback(port);
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
    return fd;
}

// True once the server has closed the connection (within timeout).
bool ClosedByServer(int fd, int timeoutMs) {
    pollfd ready{fd, POLLIN, 0};
    char byte = 0;
    return ::poll(&ready, 1, timeoutMs) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// A client that sends a byte now and then stays below the idle time-out; the whole-request time
// limit cuts it off.
TEST_F(ServiceSecurity, ASlowSenderIsCutOffAtTheRequestTimeLimit) {
    WriteSetting(settings_, "Conn", "RequestTimeLimit", "2");
    ASSERT_NO_FATAL_FAILURE(StartRunningService());
    const std::string hello = ClientHello();
    ASSERT_GT(hello.size(), 40u);
    const platform::UniqueFd slow = Connect(port_);
    ASSERT_TRUE(slow);
    bool cut = false;
    for (std::size_t i = 0; i < 30 && !cut; ++i) {  // 30 bytes over 9 s, well below the 30 s idle time-out
        cut = ::send(slow.Get(), &hello[i], 1, MSG_NOSIGNAL) != 1 || ClosedByServer(slow.Get(), 300);
    }
    EXPECT_TRUE(cut) << "still connected after 9 s";
    EXPECT_EQ(Command("aFlag=CheckKeyStatus\r\n").body, "OK");
}

// Connections from one address are limited; other addresses are still served.
TEST_F(ServiceSecurity, ConnectionsPerAddressAreLimited) {
    WriteSetting(settings_, "Conn", "MaxConnectionsPerAddress", "2");
    ASSERT_NO_FATAL_FAILURE(StartRunningService());
    const platform::UniqueFd first = Connect(port_);
    const platform::UniqueFd second = Connect(port_);
    ASSERT_TRUE(first && second);
    ASSERT_FALSE(ClosedByServer(first.Get(), 300));
    const platform::UniqueFd third = Connect(port_);
    ASSERT_TRUE(third);
    EXPECT_TRUE(ClosedByServer(third.Get(), 5000)) << "a third connection from 127.0.0.1";
    Target other = Tls();
    other.fromAddress = "127.0.0.2";
    EXPECT_EQ(Fetch(other, CommandPath("aFlag=CheckKeyStatus\r\n")).body, "OK");
}

// Failed checks reach the journal with the client's address, never with the password, and the
// sixth failure from one address within the minute is answered late.
TEST_F(ServiceSecurity, FailedChecksAreJournaledWithTheAddressAndThrottled) {
    ASSERT_NO_FATAL_FAILURE(StartRunningService());
    Target guesser = Tls();
    guesser.fromAddress = "127.0.0.3";
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(Fetch(guesser, CommandPath("aFlag=CheckUserPW\r\nPassword=guess" + std::to_string(i) + "\r\n")).body,
                  "NO");
    EXPECT_EQ(Command("aFlag=CanOutSet\r\nAuth=secret\r\n").body, "OK");
    const std::string log = ServiceLog();
    EXPECT_THAT(log, HasSubstr("QBX_EVENT=auth-refused client=127.0.0.3 command=CheckUserPW wrong password\n"));
    EXPECT_THAT(
        log,
        HasSubstr(
            "QBX_EVENT=auth-refused client=127.0.0.3 command=CheckUserPW wrong password (answered after 1000 ms)\n"));
    EXPECT_THAT(
        log, HasSubstr("QBX_EVENT=export-allowed client=127.0.0.1 command=CanOutSet password accepted, answered OK\n"));
    EXPECT_THAT(log, Not(HasSubstr("guess")));
    EXPECT_THAT(log, Not(HasSubstr("secret")));
}

// A stop while one client's check is held back by the throttle (its TLS connection relayed
// through the front) and another is half way through its handshake: the service ends at once
// with exit code 0 and closes both.
TEST_F(ServiceSecurity, AStopWhileClientsAreBusyEndsEveryConnection) {
    ASSERT_NO_FATAL_FAILURE(StartRunningService());
    Target guesser = Tls();
    guesser.fromAddress = "127.0.0.4";
    const std::string wrong = CommandPath("aFlag=CheckUserPW\r\nPassword=wrong\r\n");
    for (int i = 0; i < 5; ++i) ASSERT_EQ(Fetch(guesser, wrong).body, "NO");
    HttpAnswer held;
    std::thread sixth([&] { held = Fetch(guesser, wrong); });  // answered after 1000 ms
    const platform::UniqueFd halfway = Connect(port_);
    ASSERT_TRUE(halfway);
    const std::string hello = ClientHello();
    ASSERT_EQ(::send(halfway.Get(), hello.data(), hello.size() / 2, MSG_NOSIGNAL),
              static_cast<ssize_t>(hello.size() / 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the sixth check is under way
    EXPECT_EQ(service_->Stop(), 0);
    sixth.join();
    EXPECT_NE(held.status, 200) << "the throttled check is not answered OK";
    EXPECT_TRUE(ClosedByServer(halfway.Get(), 5000));
}

}  // namespace
}  // namespace qbx::service::test

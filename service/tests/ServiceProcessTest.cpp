// The service program as a process, over real HTTP, with the driver in QBXFltSim.

#include "CaseName.h"
#include "ServiceProcessFixture.h"

#include "platform/Profile.h"
#include "platform/Scm.h"
#include "platform/UniqueFd.h"
#include "service/FilterControlPort.h"
#include "service/DriverLink.h"

#include <gmock/gmock.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>

namespace qbx::service::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The curl command's answer: status and body.
struct CurlAnswer {
    // The digits curl writes for %{http_code}, such as "200".
    std::string status;
    std::string body;
};

// Adds a client apart from the test's own HTTP code: the curl command, trusting only the service's
// certificate.
class ServiceOverHttp : public ServiceProcess {
protected:
    // Removing the old body and status files first keeps a failed run from returning the previous
    // step's answer. --noproxy * keeps proxy settings in the environment away from the loopback
    // request. -w prints the status to standard output, which ChildStart sends to the status file.
    CurlAnswer Curl(std::string_view commandText) {
        const std::filesystem::path body = root_.Path() / "curl.body";
        const std::filesystem::path status = root_.Path() / "curl.status";
        std::filesystem::remove(body);
        std::filesystem::remove(status);
        const int code = RunToEnd(
            ChildStart{{"curl", "-s", "--noproxy", "*", "--cacert", Certificate().string(), "-o", body.string(), "-w",
                        "%{http_code}", "https://127.0.0.1:" + std::to_string(port_) + CommandPath(commandText)},
                       {},
                       "/dev/null",
                       status});
        // curl -s exits with 0 for any HTTP status, so a nonzero code means no exchange at all,
        // such as a connection or TLS failure.
        EXPECT_EQ(code, 0);
        return CurlAnswer{Read(status), Read(body)};
    }
};

// Every command of the table through the curl command, in an order whose effects the driver's
// debug lines and the settings file show.
constexpr const char* DataKeyReply = "<the data key>";

TEST_F(ServiceOverHttp, EveryCommandThroughTheCurlCommand) {
    ASSERT_NO_FATAL_FAILURE(StartRunningService());
    EXPECT_EQ(DriverLines("QBXFlt Message: KeyPlugged!"), 1u) << "start-up plugs the key";
    // Each step sends its text and expects status 200 and its body. When driverLine is set, the
    // step waits for exactly one more such line in the driver log. The order matters: the unplug
    // is seen by the next CheckKeyStatus, and the plug is sent twice. After SetUserPW only n3w
    // passes, so CanOutSet with Auth=secret answers NO.
    const struct Step {
        std::string text;
        std::string body;
        std::string driverLine;  // one more of these after the step
    } steps[] = {
        {"aFlag=CheckKeyStatus\r\n", "OK", "CheckKeyStauts!"},
        {"aFlag=cSetKeyUnplug\r\nAuth=secret\r\n", "OK", "KeyUnplugged!"},
        {"aFlag=CheckKeyStatus\r\n", "NO", "CheckKeyStauts!"},
        {"aFlag=cSetKeyPlug\r\nAuth=secret\r\n", "OK", "KeyPlugged!"},
        {"aFlag=cSetKeyPlug\r\nAuth=secret\r\n", "OK", "KeyPlugged!"},
        {"aFlag=CheckKeyStatus\r\n", "OK", "CheckKeyStauts!"},
        {"aFlag=CanOutSet\r\nAuth=secret\r\n", "OK", "CanOutSet!"},
        {"aFlag=CanOutClr\r\nAuth=secret\r\n", "OK", "CanOutClr!"},
        {"aFlag=SetDebug\r\nAuth=secret\r\nLevel=$140\r\n", "OK", "set debug Level=0140!"},
        {"aFlag=CheckUserPW\r\nPassword=secret\r\n", "OK", ""},
        {"aFlag=CheckUserPW\r\nPassword=wrong\r\n", "NO", ""},
        {"aFlag=GetQBXKey\r\nAuth=secret\r\n", DataKeyReply, ""},
        {"aFlag=SetUserPW\r\nAuth=secret\r\nPassword=n3w\r\n", "OK", ""},
        {"aFlag=CheckUserPW\r\nPassword=n3w\r\n", "OK", ""},
        {"aFlag=CanOutSet\r\nAuth=secret\r\n", "NO", ""},
        {"aFlag=NoSuchCommand\r\nAuth=n3w\r\n", "NO", ""},
        {"aFlag=LockProc\r\nAuth=n3w\r\n", "OK", "KeyUnplugged!"},
        // After LockProc the key material is gone, but the running service keeps its key.
        {"aFlag=GetQBXKey\r\nAuth=n3w\r\n", DataKeyReply, ""},
    };
    // The 16-byte data key derived from the stored material is what every GetQBXKey step must
    // answer, including the one after LockProc removed the material.
    const std::string dataKey = StoredDataKey();
    ASSERT_EQ(dataKey.size(), 16u);
    for (const Step& step : steps) {
        const std::string line = "QBXFlt Message: " + step.driverLine;
        // Counting occurrences, not mere presence, tells repeated steps such as the second plug
        // apart, since the log only grows.
        const std::size_t before = DriverLines(line);
        const CurlAnswer answer = Curl(step.text);
        EXPECT_EQ(answer.status, "200") << step.text;
        EXPECT_EQ(answer.body, step.body == DataKeyReply ? dataKey : step.body) << step.text;
        if (!step.driverLine.empty()) {
            // The driver may log after the answer arrives, so the count is polled for up to ten
            // seconds, 1000 tries of 10 ms.
            EXPECT_TRUE(WaitFor([&] { return DriverLines(line) == before + 1; })) << step.text;
        }
    }
    // LockProc leaves Lock=1 in section Ctrl and deletes the key material file.
    EXPECT_TRUE(platform::ReadProfileInteger(settings_, "Ctrl", "Lock", 0) == 1);
    EXPECT_FALSE(std::filesystem::exists(KeyMaterialPath()));
}

TEST_F(ServiceOverHttp, GuardedCommandsWithoutThePasswordDoNothing) {
    ASSERT_NO_FATAL_FAILURE(StartRunningService());
    // A byte-for-byte copy of the driver log; any command that reached the driver would add a
    // line.
    const std::string logBefore = DriverLog();
    for (const char* command : {"cSetKeyPlug", "cSetKeyUnplug", "CanOutSet", "CanOutClr", "LockProc", "GetQBXKey"}) {
        // No Auth line, an empty one, and the password in another case all answer NO, so the
        // comparison is case-sensitive.
        for (const char* auth : {"", "Auth=\r\n", "Auth=SECRET\r\n"}) {
            const HttpAnswer answer = Command(std::string("aFlag=") + command + "\r\n" + auth);
            EXPECT_EQ(answer.status, 200);
            EXPECT_EQ(answer.body, "NO") << command << " " << auth;
        }
    }
    EXPECT_EQ(Command("aFlag=SetDebug\r\nLevel=0\r\n").body, "NO");
    EXPECT_EQ(Command("aFlag=SetUserPW\r\nPassword=mine\r\n").body, "NO");
    // CheckUserPW needs no Auth and still accepts the old password, so the refused SetUserPW
    // changed nothing.
    EXPECT_EQ(Command("aFlag=CheckUserPW\r\nPassword=secret\r\n").body, "OK");
    EXPECT_EQ(DriverLog(), logBefore);
    // Lock still reads 0 and the key material is still there, so the refused LockProc did nothing
    // either.
    EXPECT_FALSE(platform::ReadProfileInteger(settings_, "Ctrl", "Lock", 0));
    EXPECT_TRUE(std::filesystem::exists(KeyMaterialPath()));
}

TEST_F(ServiceOverHttp, AnswersAreTextHtmlAndCloseTheConnection) {
    ASSERT_NO_FATAL_FAILURE(StartRunningService());
    const HttpAnswer get = Command("aFlag=CheckKeyStatus\r\n");
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, "OK");
    EXPECT_THAT(get.headers, HasSubstr("content-type: text/html\r\n"));
    EXPECT_THAT(get.headers, HasSubstr("connection: close\r\n"));
    EXPECT_THAT(get.headers, HasSubstr("content-length: 2\r\n"));
    // An empty command text, whether the path is / or empty, is answered 200 with an empty body.
    const HttpAnswer empty = Fetch(Tls(), "/");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "");
    EXPECT_EQ(Fetch(Tls(), "").status, 200);
}

TEST_F(ServiceOverHttp, PostAndHeadAreAnsweredButNotCarriedOut) {
    ASSERT_NO_FATAL_FAILURE(StartRunningService());
    const std::string logBefore = DriverLog();
    // POST and HEAD get 200 but run nothing: POST answers NO and HEAD returns no body. PUT and
    // DELETE get 501. The unchanged driver log and Lock value show that none of the four ran.
    const HttpAnswer post = Command("aFlag=CanOutSet\r\nAuth=secret\r\n", "POST");
    EXPECT_EQ(post.status, 200);
    EXPECT_EQ(post.body, "NO");
    const HttpAnswer head = Command("aFlag=CheckKeyStatus\r\n", "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(Command("aFlag=CanOutSet\r\nAuth=secret\r\n", "PUT").status, 501);
    EXPECT_EQ(Command("aFlag=LockProc\r\nAuth=secret\r\n", "DELETE").status, 501);
    EXPECT_EQ(DriverLog(), logBefore);
    EXPECT_FALSE(platform::ReadProfileInteger(settings_, "Ctrl", "Lock", 0));
}

struct BadRequest {
    const char* name;
    std::string path;
    long status;
    std::string body;  // "*": not looked at
};

class BadInput : public ServiceOverHttp, public ::testing::WithParamInterface<BadRequest> {};

// Whatever the path does, the service must still answer the next command and keep its key
// material.
TEST_P(BadInput, GetsItsStatusAndTheServiceKeepsAnswering) {
    ASSERT_NO_FATAL_FAILURE(StartRunningService());
    const HttpAnswer answer = Fetch(Tls(), GetParam().path);
    EXPECT_EQ(answer.status, GetParam().status) << answer.error;
    if (GetParam().body != "*") {
        EXPECT_EQ(answer.body, GetParam().body);
    }
    EXPECT_EQ(Command("aFlag=CheckKeyStatus\r\n").body, "OK");
    EXPECT_TRUE(std::filesystem::exists(KeyMaterialPath()));
}

// 2500 filler lines, n=0 to n=9 repeated, come ahead of a real command. The OK answer shows that
// lines past the first thousands are still parsed and the command after them is found.
std::string ManyLines() {
    std::string text;
    for (int i = 0; i < 2500; ++i) text += "n=" + std::to_string(i % 10) + "\r\n";
    return text + "aFlag=CheckUserPW\r\nPassword=secret\r\n";
}

// The path is read two characters at a time as a '$'-prefixed hex integer, so "/hello" fails on
// the pair "he" with status 500 and that message as body. A lone last character is not read:
// "/ABC" gives 200, while "/ABCG" fails on "CG". Percent escapes are decoded first, so %01%FF
// forms the first pair, and %41%42 decode to AB. The query part is ignored. 4294967296, one past
// the 32-bit range, and a missing Level both fail as integers.
INSTANTIATE_TEST_SUITE_P(
    Requests, BadInput,
    ::testing::Values(
        BadRequest{"NotHex", "/hello", 500, "'$he' is not a valid integer value"},
        BadRequest{"OddLength", "/ABC", 200, ""},
        BadRequest{"OddLengthNotHex", "/ABCG", 500, "'$CG' is not a valid integer value"},
        BadRequest{"EscapedBinary", "/%01%FF%80", 500, "'$\x01\xFF' is not a valid integer value"},
        BadRequest{"EscapedHex", "/" + std::string("%41%42") + CommandPath("aFlag=CheckKeyStatus\r\n").substr(3), 200,
                   "*"},
        BadRequest{"QueryPartIgnored", CommandPath("aFlag=CheckKeyStatus\r\n") + "?aFlag=LockProc", 200, "OK"},
        BadRequest{"MissingFlag", CommandPath("Password=secret\r\n"), 200, ""},
        BadRequest{"EmptyFlag", CommandPath("aFlag=\r\nAuth=secret\r\n"), 200, ""},
        BadRequest{"ThousandsOfLines", CommandPath(ManyLines()), 200, "OK"},
        BadRequest{"LevelOutOfRange", CommandPath("aFlag=SetDebug\r\nAuth=secret\r\nLevel=4294967296\r\n"), 500,
                   "'4294967296' is not a valid integer value"},
        BadRequest{"LevelMissing", CommandPath("aFlag=SetDebug\r\nAuth=secret\r\n"), 500,
                   "'' is not a valid integer value"}),
    CaseName());

// sizeof - 1 drops the final NUL but keeps the NUL inside the path, so the raw bytes 01 FF 00
// reach the service unescaped.
constexpr char BinaryRequest[] = "GET /\x01\xFF\x00zz HTTP/1.1\r\nHost: a\r\n\r\n";

TEST_F(ServiceOverHttp, RawBytesInTheRequestLineAreRefusedAndTheServiceKeepsAnswering) {
    ASSERT_NO_FATAL_FAILURE(StartRunningService());
    const RawAnswer binary = RawRequest(Tls(), std::string(BinaryRequest, sizeof BinaryRequest - 1));
    // Answered like the EscapedBinary case, since the first pair is the bytes 01 FF.
    EXPECT_EQ(binary.statusLine, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(binary.body, "'$\x01\xFF' is not a valid integer value");
    // Text that is no request passes the head check, and the server then closes without a status
    // line.
    EXPECT_EQ(RawRequest(Tls(), "garbage\r\n\r\n").statusLine, "") << "closed without an answer";
    EXPECT_EQ(Command("aFlag=CheckKeyStatus\r\n").body, "OK");
}

// Long paths up to the request limit are decoded; longer ones, up to the 1 MiB that no HTTP
// library sends, are refused with 414, and the service answers on.
TEST_F(ServiceOverHttp, LongPathsAreDecodedUpToTheLimitAndMebibytePathsRefused) {
    ASSERT_NO_FATAL_FAILURE(StartRunningService());
    const auto get = [&](const std::string& path) {
        return RawRequest(Tls(), "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    };
    // 30000 'z' characters are within the limit, so the path is decoded and fails on its first
    // pair.
    const RawAnswer notHex = get("/" + std::string(30000, 'z'));
    EXPECT_EQ(notHex.statusLine, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(notHex.body, "'$zz' is not a valid integer value");
    // A real command padded with 14000 characters still decodes and runs.
    EXPECT_EQ(get(CommandPath("aFlag=CheckUserPW\r\nPassword=secret\r\n" + std::string(14000, 'x'))).body, "OK");
    // At 1 << 20 = 1048576 characters, a valid hex path and an invalid one both get 414, so length
    // is judged before any decoding.
    EXPECT_EQ(get("/" + std::string(1 << 20, 'A')).statusLine, "HTTP/1.1 414 URI Too Long");
    EXPECT_EQ(get("/" + std::string(1 << 20, 'z')).statusLine, "HTTP/1.1 414 URI Too Long");
    EXPECT_EQ(Command("aFlag=CheckKeyStatus\r\n").body, "OK");
}

TEST_F(ServiceOverHttp, WithTheDriverStoppedDriverCommandsAnswerNo) {
    ASSERT_NO_FATAL_FAILURE(StartRunningService());
    // Stopped after the start, so the service runs on but every driver message fails.
    ASSERT_NO_FATAL_FAILURE(StopDriver());
    EXPECT_EQ(Command("aFlag=CheckKeyStatus\r\n").body, "NO");
    for (const char* command : {"cSetKeyPlug", "cSetKeyUnplug", "CanOutSet", "CanOutClr"})
        EXPECT_EQ(Command(std::string("aFlag=") + command + "\r\nAuth=secret\r\n").body, "NO") << command;
    // SetDebug also needs the driver. CheckUserPW and GetQBXKey do not, and GetQBXKey still
    // answers the stored data key.
    EXPECT_EQ(Command("aFlag=SetDebug\r\nAuth=secret\r\nLevel=1\r\n").body, "NO");
    EXPECT_EQ(Command("aFlag=CheckUserPW\r\nPassword=secret\r\n").body, "OK");
    EXPECT_EQ(Command("aFlag=GetQBXKey\r\nAuth=secret\r\n").body, StoredDataKey());
    // The lock still locks and removes the key material; only the unplug is unconfirmed.
    EXPECT_EQ(Command("aFlag=LockProc\r\nAuth=secret\r\n").body, "NO");
    EXPECT_EQ(platform::ReadProfileInteger(settings_, "Ctrl", "Lock", 0), 1);
    EXPECT_FALSE(std::filesystem::exists(KeyMaterialPath()));
}

TEST_F(ServiceOverHttp, ConcurrentSetUserPWAndCheckUserPW) {
    ASSERT_NO_FATAL_FAILURE(StartRunningService());
    std::mutex wrongMutex;
    std::vector<std::string> wrongAnswers;
    std::vector<std::thread> threads;
    // Four threads store the password "secret" again and four check it. Storing the same value
    // keeps OK as the only right answer under any interleaving.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) {  // few rounds: each costs a slow hash or two
                const HttpAnswer answer = t % 2 == 0 ? Command("aFlag=SetUserPW\r\nAuth=secret\r\nPassword=secret\r\n")
                                                     : Command("aFlag=CheckUserPW\r\nPassword=secret\r\n");
                if (answer.status != 200 || answer.body != "OK") {
                    std::lock_guard lock(wrongMutex);
                    // Each wrong answer keeps its status, body and client error for the failure
                    // message, under wrongMutex since eight threads append.
                    wrongAnswers.push_back(std::to_string(answer.status) + " " + answer.body + " " + answer.error);
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_THAT(wrongAnswers, ::testing::IsEmpty());
    // After all writers finish, the password must still be the one they stored.
    EXPECT_EQ(Command("aFlag=CheckUserPW\r\nPassword=secret\r\n").body, "OK");
}

// The TLS port refuses to understand plain HTTP: the request is not carried out.
TEST_F(ServiceOverHttp, APlainHttpRequestToTheTlsPortCarriesOutNothing) {
    ASSERT_NO_FATAL_FAILURE(StartRunningService());
    const std::string logBefore = DriverLog();
    const std::string path = CommandPath("aFlag=CanOutSet\r\nAuth=secret\r\n");
    // Target(port_) without a certificate speaks plain TCP, and whatever comes back must not be a
    // 200.
    const RawAnswer plain = RawRequest(Target(port_), "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_THAT(plain.statusLine, Not(HasSubstr("200")));
    // Status 0 means Fetch got no HTTP answer at all.
    EXPECT_EQ(Fetch(Target(port_), path).status, 0) << "libcurl gets no HTTP answer either";
    EXPECT_EQ(DriverLog(), logBefore);
    EXPECT_EQ(Command("aFlag=CheckKeyStatus\r\n").body, "OK");
}

// The fingerprint QBX_S prints is the certificate's, as OpenSSL computes it, and the files of
// the certificate and its key are root's alone.
TEST_F(ServiceOverHttp, TheFingerprintIsTheServedCertificatesAndItsFilesArePrivate) {
    ASSERT_NO_FATAL_FAILURE(StartRunningService());
    // The first start logged that it made the certificate.
    EXPECT_THAT(ServiceLog(), HasSubstr("made a new certificate for the command interface"));
    std::filesystem::remove(programLog_);
    ASSERT_EQ(RunProgram({"--fingerprint"}), 0) << ProgramLog();
    const std::filesystem::path openssl = root_.Path() / "openssl.out";
    // openssl prints the fingerprint after an '=' sign. The text after the first '=' must equal
    // what --fingerprint printed, line end included.
    ASSERT_EQ(
        RunToEnd(ChildStart{{"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", Certificate().string()},
                            {},
                            "/dev/null",
                            openssl}),
        0);
    const std::string reference = Read(openssl);
    ASSERT_NE(reference.find('='), std::string::npos) << reference;
    EXPECT_EQ(ProgramLog(), reference.substr(reference.find('=') + 1));
    for (const char* file : {"etc/qbx/qbx_s.crt", "etc/qbx/qbx_s.key"}) {
        struct stat status {};
        ASSERT_EQ(::stat((root_.Path() / file).c_str(), &status), 0);
        // Masking with 07777 also takes in the setuid, setgid and sticky bits, so those must be
        // clear too.
        EXPECT_EQ(status.st_mode & 07777, 0600u) << file;
        // uid 0 is root.
        EXPECT_EQ(status.st_uid, 0u) << file;
    }
    // A restart keeps the certificate.
    const std::string fingerprint = ProgramLog();
    // Stop returns the exit code, and 0 is a clean stop. The fingerprint after the restart must
    // match the one before, so the files were reused.
    EXPECT_EQ(service_->Stop(), 0);
    StartService();
    ASSERT_TRUE(WaitListening()) << ServiceLog();
    std::filesystem::remove(programLog_);
    ASSERT_EQ(RunProgram({"--fingerprint"}), 0);
    EXPECT_EQ(ProgramLog(), fingerprint);
}

class ServiceStartUp : public ServiceProcess {};

TEST_F(ServiceStartUp, TheAdministratorsOwnCertificateIsServed) {
    const std::filesystem::path certificate = root_.Path() / "own.crt";
    const std::filesystem::path key = root_.Path() / "own.key";
    ASSERT_EQ(RunToEnd(ChildStart{{"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                   "-nodes", "-keyout", key.string(), "-out", certificate.string(), "-days", "2",
                                   "-subj", "/CN=own", "-addext", "subjectAltName=IP:127.0.0.1"},
                                  {},
                                  "/dev/null",
                                  programLog_}),
              0)
        << ProgramLog();
    std::filesystem::permissions(key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    WriteSetting(settings_, "Conn", "CertificateFile", certificate.string());
    WriteSetting(settings_, "Conn", "CertificateKeyFile", key.string());
    ASSERT_NO_FATAL_FAILURE(StartDriver());
    ASSERT_NO_FATAL_FAILURE(InitKey());
    ASSERT_NO_FATAL_FAILURE(Install());
    StartService();
    ASSERT_TRUE(WaitFor([&] { return Fetch(Target(port_, certificate.string()), "/").status == 200; })) << ServiceLog();
    EXPECT_EQ(Fetch(Target(port_, certificate.string()), CommandPath("aFlag=CheckKeyStatus\r\n")).body, "OK");
    EXPECT_FALSE(std::filesystem::exists(Certificate())) << "no certificate of its own is made";
}

struct LooseFile {
    const char* name;
    const char* file;  // under <root>
    std::string mode;
};

class SecretFileMode : public ServiceProcess, public ::testing::WithParamInterface<LooseFile> {};

// A secret file that group or others may read stops the start, and the message names it.
TEST_P(SecretFileMode, ReadableByOthersStopsTheStart) {
    ASSERT_NO_FATAL_FAILURE(StartRunningService());
    EXPECT_EQ(service_->Stop(), 0);
    const std::filesystem::path file = root_.Path() / GetParam().file;
    // The mode string is parsed as octal, base 8: "0640" lets the group read, and "0604" lets
    // others read.
    ASSERT_EQ(::chmod(file.c_str(), static_cast<mode_t>(std::stoul(GetParam().mode, nullptr, 8))), 0);
    StartService();
    // Up to 20 s for the refused start to end; no exit code would mean it kept running.
    const std::optional<int> code = service_->WaitExit(std::chrono::seconds(20));
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
    EXPECT_THAT(ServiceLog(), HasSubstr(file.string() + " has mode " + GetParam().mode));
    // The log names the file with its mode and suggests chmod 600 for it.
    EXPECT_THAT(ServiceLog(), HasSubstr("chmod 600 " + file.string()));
}

INSTANTIATE_TEST_SUITE_P(Files, SecretFileMode,
                         ::testing::Values(LooseFile{"CertificateKey", "etc/qbx/qbx_s.key", "0640"},
                                           LooseFile{"KeyMaterial", "etc/qbx/keymaterial", "0604"}),
                         CaseName());

// With Tls=0 the interface speaks plain HTTP on 127.0.0.1 only, whatever ListenAddress says.
TEST_F(ServiceStartUp, PlainHttpOnlyOnTheLoopbackAddressAndSaysSo) {
    WriteSetting(settings_, "Conn", "Tls", "0");
    WriteSetting(settings_, "Conn", "ListenAddress", "0.0.0.0");
    ASSERT_NO_FATAL_FAILURE(StartDriver());
    ASSERT_NO_FATAL_FAILURE(InitKey());
    ASSERT_NO_FATAL_FAILURE(Install());
    StartService();
    // Target(port_) without a certificate is plain HTTP, which this start must serve.
    ASSERT_TRUE(WaitFor([&] { return Fetch(Target(port_), "/").status == 200; })) << ServiceLog();
    EXPECT_EQ(Fetch(Target(port_), CommandPath("aFlag=CheckKeyStatus\r\n")).body, "OK");
    EXPECT_THAT(
        ServiceLog(),
        HasSubstr("plain HTTP (Tls=0 in section Conn) and listens on 127.0.0.1:" + std::to_string(port_) + " only"));
    sockaddr_in elsewhere{};
    elsewhere.sin_family = AF_INET;
    elsewhere.sin_addr.s_addr = htonl(0x7F000002);  // 127.0.0.2: reached only by a wildcard listener
    elsewhere.sin_port = htons(port_);
    platform::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_NE(::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&elsewhere), sizeof elsewhere), 0);
    // No certificate is made while TLS is off.
    EXPECT_FALSE(std::filesystem::exists(Certificate()));
}

TEST_F(ServiceStartUp, TheCommandKeyComesFromTheKeysSection) {
    // Keys/CommandKey replaces the key under which command texts are encoded, and the password is
    // set again after it.
    WriteSetting(settings_, "Keys", "CommandKey", "another key");
    SetUserPassword(settings_, AdminPassword);
    ASSERT_NO_FATAL_FAILURE(StartRunningService());
    const auto under = [&](std::string_view key, std::string_view text) {
        // Encodes text under the given key and sends it as the path, without going through
        // CommandPath.
        return Fetch(Tls(), "/" + cipher::HexChainEncode(text, key));
    };
    EXPECT_EQ(under("another key", "aFlag=CheckUserPW\r\nPassword=secret\r\n").body, "OK");
    EXPECT_EQ(under("another key", "aFlag=CanOutSet\r\nAuth=secret\r\n").body, "OK");
    // Text under another key does not decode to a valid CheckKeyStatus, so the answer is not OK.
    EXPECT_NE(under("qptkm", "aFlag=CheckKeyStatus\r\n").body, "OK");
}

TEST_F(ServiceStartUp, KeyMaterialFromInitKeyGivesTheSameKeyAfterARestart) {
    ASSERT_NO_FATAL_FAILURE(StartRunningService());
    struct stat status {};
    ASSERT_EQ(::stat(KeyMaterialPath().c_str(), &status), 0);
    // The key material made by --init-key is owner-only.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    const std::string key = Command("aFlag=GetQBXKey\r\nAuth=secret\r\n").body;
    EXPECT_EQ(key, StoredDataKey());
    EXPECT_EQ(service_->Stop(), 0);
    StartService();
    ASSERT_TRUE(WaitListening()) << ServiceLog();
    EXPECT_EQ(Command("aFlag=GetQBXKey\r\nAuth=secret\r\n").body, key);
    // The key itself never appears in the service log.
    EXPECT_THAT(ServiceLog(), Not(HasSubstr(key)));
}

TEST_F(ServiceStartUp, AStopSendsNothingToTheDriver) {
    ASSERT_NO_FATAL_FAILURE(StartRunningService());
    ASSERT_EQ(Command("aFlag=CanOutSet\r\nAuth=secret\r\n").body, "OK");
    const std::string logBefore = DriverLog();
    // The stop must leave the driver log as it was: no unplug and no CanOutClr.
    EXPECT_EQ(service_->Stop(), 0);
    EXPECT_EQ(DriverLog(), logBefore);
    // Asks the simulated driver directly, without the service.
    FilterControlPort port;
    EXPECT_TRUE(QueryKeyStatus(port)) << "the key stays plugged";
}

TEST_F(ServiceStartUp, WithoutTheDriverTheServiceEndsWithoutListening) {
    ASSERT_NO_FATAL_FAILURE(Install());
    StartService();
    // No driver was started, so the start ends within 20 s with a nonzero code and nothing
    // listens.
    const std::optional<int> code = service_->WaitExit(std::chrono::seconds(20));
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
    EXPECT_EQ(Fetch(Tls(), "/").status, 0);
}

TEST_F(ServiceStartUp, LockedItEndsAtOnceAndReadsNothingElse) {
    ASSERT_NO_FATAL_FAILURE(StartDriver());
    ASSERT_NO_FATAL_FAILURE(Install());
    // A nonzero Lock, here 2, stops the start before the key is plugged or key material is made.
    WriteSetting(settings_, "Ctrl", "Lock", "2");
    StartService();
    const std::optional<int> code = service_->WaitExit(std::chrono::seconds(20));
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
    EXPECT_EQ(DriverLines("KeyPlugged!"), 0u);
    EXPECT_FALSE(std::filesystem::exists(KeyMaterialPath()));
    EXPECT_EQ(Fetch(Tls(), "/").status, 0);
}

TEST_F(ServiceStartUp, AfterLockProcTheNextStartEnds) {
    ASSERT_NO_FATAL_FAILURE(StartRunningService());
    ASSERT_EQ(Command("aFlag=LockProc\r\nAuth=secret\r\n").body, "OK");
    EXPECT_EQ(service_->Stop(), 0);
    StartService();
    ASSERT_TRUE(service_->WaitExit(std::chrono::seconds(20)).has_value());
    // Still one plug, from the first start; the locked start sent none.
    EXPECT_EQ(DriverLines("KeyPlugged!"), 1u);
    EXPECT_FALSE(std::filesystem::exists(KeyMaterialPath()));
}

TEST_F(ServiceStartUp, APortInUseLeavesTheServiceRunningWithoutTheEndpoint) {
    ASSERT_NO_FATAL_FAILURE(StartDriver());
    ASSERT_NO_FATAL_FAILURE(InitKey());
    ASSERT_NO_FATAL_FAILURE(Install());
    platform::UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    ASSERT_EQ(::bind(holder.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder.Get(), 1), 0);
    StartService();
    ASSERT_TRUE(WaitFor([&] { return ServiceLog().find("Address already in use") != std::string::npos; }))
        << ServiceLog();
    EXPECT_THAT(ServiceLog(), HasSubstr("QBX_S: the command interface is not available: cannot listen on 127.0.0.1:" +
                                        std::to_string(port_)));
    // 300 ms without an exit shows that the failed endpoint does not end the service, and the key
    // stays plugged.
    EXPECT_FALSE(service_->WaitExit(std::chrono::milliseconds(300)).has_value()) << "the service runs on";
    EXPECT_EQ(DriverLines("KeyPlugged!"), 1u);
    FilterControlPort port;
    EXPECT_TRUE(QueryKeyStatus(port));
    EXPECT_EQ(service_->Stop(), 0);
}

TEST_F(ServiceStartUp, StartedByHandItEndsAtOnceAndTouchesNothing) {
    ASSERT_NO_FATAL_FAILURE(StartDriver());
    ASSERT_NO_FATAL_FAILURE(Install());
    const std::string settingsBefore = Read(settings_);
    // Without QBX_SERVICE in the environment, the program exits with 2 and leaves the settings,
    // key material and driver as they were.
    EXPECT_EQ(RunProgram({}), 2);
    EXPECT_NE(ProgramLog().find("the service manager runs it, not a user"), std::string::npos) << ProgramLog();
    EXPECT_EQ(Read(settings_), settingsBefore);
    EXPECT_FALSE(std::filesystem::exists(KeyMaterialPath()));
    EXPECT_EQ(DriverLines("KeyPlugged!"), 0u);
}

TEST_F(ServiceStartUp, UnderAnotherAccountThanConfiguredItDoesNothing) {
    ASSERT_NO_FATAL_FAILURE(StartDriver());
    ASSERT_NO_FATAL_FAILURE(Install());
    auto manager = platform::OpenServiceManager();
    ASSERT_TRUE(manager) << manager.Error();
    auto config = (*manager)->QueryConfig("QBX_S");
    ASSERT_TRUE(config);
    // Registered under "nobody" while it runs as another account, the service ends with code 2
    // before plugging the key.
    config->account = "nobody";
    ASSERT_TRUE((*manager)->ChangeConfig("QBX_S", *config));
    StartService();
    EXPECT_EQ(service_->WaitExit(std::chrono::seconds(20)), std::optional<int>(2));
    EXPECT_EQ(DriverLines("KeyPlugged!"), 0u);
}

TEST_F(ServiceStartUp, TheBuiltInServiceManagerStartsAndStopsIt) {
    ASSERT_NO_FATAL_FAILURE(StartDriver());
    ASSERT_NO_FATAL_FAILURE(InitKey());
    ASSERT_NO_FATAL_FAILURE(Install());
    auto manager = platform::OpenServiceManager();
    ASSERT_TRUE(manager) << manager.Error();
    // Started by the built-in service manager, not by the fixture's StartService. WaitFor polls
    // until the state is Running and the endpoint answers.
    ASSERT_TRUE((*manager)->StartService("QBX_S", {}));
    EXPECT_TRUE(WaitFor([&] {
        const auto state = (*manager)->QueryStatus("QBX_S");
        return state && *state == platform::ServiceState::Running;
    }));
    EXPECT_TRUE(WaitFor([&] { return Fetch(Tls(), "/").status == 200; }));
    EXPECT_EQ(Command("aFlag=CheckKeyStatus\r\n").body, "OK");
    ASSERT_TRUE((*manager)->StopService("QBX_S"));
    // The state is read once, right after StopService, and must already be Stopped.
    EXPECT_EQ(*(*manager)->QueryStatus("QBX_S"), platform::ServiceState::Stopped);
    FilterControlPort port;
    // The stop leaves the key plugged.
    EXPECT_TRUE(QueryKeyStatus(port));
}

TEST_F(ServiceStartUp, ReadinessReachesTheNotificationSocketOnceTheEndpointListens) {
    ASSERT_NO_FATAL_FAILURE(StartDriver());
    ASSERT_NO_FATAL_FAILURE(InitKey());
    ASSERT_NO_FATAL_FAILURE(Install());
    const std::filesystem::path socketPath = root_.Path() / "notify";
    // A datagram socket bound where NOTIFY_SOCKET points, playing the service manager's
    // notification socket.
    platform::UniqueFd notify(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(notify.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    StartService({"NOTIFY_SOCKET=" + socketPath.string()});
    pollfd ready{notify.Get(), POLLIN, 0};
    // Up to 20 s for the first datagram.
    ASSERT_EQ(::poll(&ready, 1, 20000), 1) << ServiceLog();
    // Reading at most one byte less than the buffer keeps the message NUL-terminated for
    // EXPECT_STREQ.
    char message[64] = {};
    ASSERT_GT(::recv(notify.Get(), message, sizeof message - 1, 0), 0);
    // Once READY=1 has arrived, the endpoint must answer without any waiting.
    EXPECT_STREQ(message, "READY=1");
    EXPECT_EQ(Command("aFlag=CheckKeyStatus\r\n").body, "OK");
}

class ServiceSwitchesProcess : public ServiceProcess {};

TEST_F(ServiceSwitchesProcess, InstallRegistersTheServiceAndUninstallRemovesIt) {
    const std::string settingsBefore = Read(settings_);
    // Switches are read in any case, with '/', '-' or '\' as prefix. /INSTALL registers the
    // service and changes neither the settings nor the key material.
    EXPECT_EQ(RunProgram({"/INSTALL"}), 0);
    EXPECT_EQ(ProgramLog(), "Service installed successfully\n");
    auto manager = platform::OpenServiceManager();
    ASSERT_TRUE(manager);
    const auto config = (*manager)->QueryConfig("QBX_S");
    ASSERT_TRUE(config) << config.Error();
    EXPECT_EQ(config->displayName, "QBX_S");
    EXPECT_EQ(config->type, platform::ServiceType::OwnProcess);
    EXPECT_EQ(config->startType, platform::StartType::Automatic);
    EXPECT_EQ(config->errorControl, platform::ErrorControl::Normal);
    EXPECT_EQ(config->account, "LocalSystem");
    EXPECT_EQ(config->command, std::vector<std::string>{program_.string()});
    EXPECT_EQ(Read(settings_), settingsBefore);
    EXPECT_FALSE(std::filesystem::exists(KeyMaterialPath()));

    std::filesystem::remove(programLog_);
    // A second install, here as -install, fails while QBX_S is registered.
    EXPECT_NE(RunProgram({"-install"}), 0);
    EXPECT_THAT(ProgramLog(), HasSubstr("Service \"QBX_S\" failed to install with error: \""));
    std::filesystem::remove(programLog_);
    // With -SILENT the uninstall prints nothing.
    EXPECT_EQ(RunProgram({"\\Uninstall", "-SILENT"}), 0);
    EXPECT_EQ(ProgramLog(), "");
    EXPECT_FALSE((*manager)->QueryConfig("QBX_S"));
    // Uninstalling what is no longer registered fails.
    EXPECT_NE(RunProgram({"/uninstall"}), 0);
    EXPECT_THAT(ProgramLog(), HasSubstr("failed to uninstall"));
}

TEST_F(ServiceSwitchesProcess, SetPasswordStoresTheLineFromStandardInput) {
    const std::filesystem::path input = root_.Path() / "input";
    // Only the first line is taken, spaces and '=' included, without its CRLF.
    std::ofstream(input) << "n3w pass=word\r\nsecond line\n";
    EXPECT_EQ(RunToEnd(ChildStart{{program_.string(), "--set-password"}, {}, input, programLog_}), 0);
    // The password is not echoed to the output.
    EXPECT_THAT(ProgramLog(), Not(HasSubstr("n3w")));
    const KeyTexts keys = ReadKeyTexts(settings_);
    EXPECT_TRUE(CheckUserPassword(settings_, keys, "n3w pass=word"));
    std::filesystem::remove(programLog_);
    // Empty standard input stores nothing and leaves the earlier password valid.
    EXPECT_NE(RunToEnd(ChildStart{{program_.string(), "--set-password"}, {}, "/dev/null", programLog_}), 0);
    EXPECT_THAT(ProgramLog(), HasSubstr("no password"));
    EXPECT_TRUE(CheckUserPassword(settings_, keys, "n3w pass=word"));
}

}  // namespace
}  // namespace qbx::service::test

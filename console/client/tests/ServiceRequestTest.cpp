/*
 * Exercises the client's request path against a TestServer on loopback. BuildCommandText makes the
 * CRLF-terminated command text, and SendRequest sends it hex-chain encoded in one GET path.
 * SendRequest yields only a status-200 body, while Exchange reports the kind of outcome, status,
 * body, the presented certificate fingerprint and an error text. With an empty pin the exchange
 * stops after the handshake as UnknownCertificate, and with a different pin it stops as
 * CertificateChanged; neither case sends a request. Plain HTTP is allowed only to this machine,
 * proxy variables are ignored, and a silent peer ends within a time limit.
 */
#include "console/cipher/HexChain.h"
#include "console/client/ServiceRequest.h"
#include "console/client/tests/TestServer.h"
#include "platform/ProcessStart.h"
#include "platform/tests/ScopedEnvironment.h"
#include "service/tests/TempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

namespace qbx::console {
namespace {

using test::MakeCertificate;
using test::TestCertificate;
using test::TestServer;
using Kind = ServiceAnswer::Kind;

// TLS is the default. Pass false to reach a plain-mode server.
ServiceEndpoint Local(const TestServer& server, bool tls = true) { return {"127.0.0.1", server.Port(), tls}; }

// Copies the secret reply into a plain optional string so that gtest can compare and print it.
std::optional<std::string> Text(const std::optional<secret::Secret>& reply) {
    if (!reply) return std::nullopt;
    return std::string(reply->View());
}

TEST(BuildCommandText, EndsEveryLineWithCrLfAndKeepsValuesAsTyped) {
    // With no lines, only the aFlag line is produced.
    EXPECT_EQ(BuildCommandText("cSetKeyPlug", {}).View(), "aFlag=cSetKeyPlug\r\n");
    std::vector<CommandLine> lines;
    lines.emplace_back("Auth", secret::Secret(" old=pw "));
    lines.emplace_back("Password", secret::Secret("a b=c"));
    // Values keep their leading and trailing spaces and their '=' characters, and each line ends
    // in CRLF.
    EXPECT_EQ(BuildCommandText("SetUserPW", lines).View(), "aFlag=SetUserPW\r\nAuth= old=pw \r\nPassword=a b=c\r\n");
}

TEST(BaseUrlOf, HttpsUnlessTheServiceIsSetUpPlain) {
    EXPECT_EQ(BaseUrlOf({"10.0.0.5", 7778, true}), "https://10.0.0.5:7778/");
    EXPECT_EQ(BaseUrlOf({"127.0.0.1", 80, false}), "http://127.0.0.1:80/");
}

class OverTls : public ::testing::Test {
protected:
    const TestCertificate certificate_ = MakeCertificate();
};

TEST_F(OverTls, SendsOneGetOfTheEncodedCommandTextToThePinnedServer) {
    TestServer server(TestServer::Mode::Tls, 200, "OK", &certificate_);
    const std::string text(BuildCommandText("CheckKeyStatus", {}).View());
    const auto reply = SendRequest(Local(server), text, "qptkm", certificate_.fingerprint);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->View(), "OK");

    ASSERT_EQ(server.RequestLines().size(), 1u);
    const std::string line = server.RequestLines()[0];
    ASSERT_EQ(line.rfind("GET /", 0), 0u) << line;
    // The path is the text between "GET /" and the next space.
    const std::string path = line.substr(5, line.find(' ', 5) - 5);
    // The path is two hex digits per byte of text plus two more: the 22-byte
    // "aFlag=CheckKeyStatus\r\n" gives 46 characters.
    EXPECT_EQ(path.size(), 2 + 2 * text.size());
    EXPECT_EQ(cipher::HexChainDecode(path, "qptkm"), text);
}

TEST_F(OverTls, AServerWithoutPinIsSentNothingAndItsFingerprintIsReported) {
    TestServer server(TestServer::Mode::Tls, 200, "OK", &certificate_);
    // An empty pin means no certificate is trusted yet.
    const ServiceAnswer answer = Exchange(Local(server), "aFlag=GetQBXKey\r\nAuth=secret\r\n", "qptkm", "");
    EXPECT_EQ(answer.kind, Kind::UnknownCertificate);
    EXPECT_EQ(answer.presented, certificate_.fingerprint);
    // One connection shows that the handshake reached the server; no request line shows that
    // nothing was sent after it.
    EXPECT_EQ(server.Connections(), 1);
    EXPECT_TRUE(server.RequestLines().empty());
}

TEST_F(OverTls, AChangedCertificateIsSentNothingAndBothFingerprintsAreKnown) {
    const TestCertificate other = MakeCertificate();
    TestServer server(TestServer::Mode::Tls, 200, "OK", &other);
    const ServiceAnswer answer =
        Exchange(Local(server), "aFlag=GetQBXKey\r\nAuth=secret\r\n", "qptkm", certificate_.fingerprint);
    EXPECT_EQ(answer.kind, Kind::CertificateChanged);
    EXPECT_EQ(answer.presented, other.fingerprint);
    EXPECT_NE(other.fingerprint, certificate_.fingerprint);
    EXPECT_TRUE(server.RequestLines().empty());
    // SendRequest also gives nothing when the certificate differs from the pin.
    EXPECT_EQ(Text(SendRequest(Local(server), "aFlag=x\r\n", "k", certificate_.fingerprint)), std::nullopt);
}

TEST_F(OverTls, ThePinIsTheFingerprintOpenSslShowsForTheCertificate) {
    const service::test::TempFolder folder;
    std::ofstream(folder.Path() / "cert.pem") << certificate_.certificatePem;
    const auto shown = platform::RunProcess(
        {"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", (folder.Path() / "cert.pem").string()});
    ASSERT_TRUE(shown) << shown.Error();
    // Keeps the text after '=' up to the end of the line, which is the colon-separated hex
    // fingerprint.
    const std::string printed = shown->output.substr(shown->output.find('=') + 1);
    EXPECT_EQ(FingerprintText(printed.substr(0, printed.find('\n'))), certificate_.fingerprint);

    TestServer server(TestServer::Mode::Tls, 200, "OK", &certificate_);
    // The same pin in lower case and without colons must still match the presented certificate.
    const std::string lowerWithoutColons = [&] {
        std::string text;
        for (const char c : certificate_.fingerprint)
            if (c != ':') text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }();
    EXPECT_EQ(Text(SendRequest(Local(server), "aFlag=x\r\n", "k", lowerWithoutColons)), "OK");
}

TEST_F(OverTls, ProxyVariablesAreIgnored) {
    platform::test::ScopedEnvironment environment;
    // If these proxies were honoured, the request would go to port 1 and fail. no_proxy and
    // NO_PROXY are unset so that nothing exempts loopback from them.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"})
        environment.Set(name, "http://127.0.0.1:1");
    environment.Set("no_proxy", nullptr);
    environment.Set("NO_PROXY", nullptr);
    TestServer server(TestServer::Mode::Tls, 200, "OK", &certificate_);
    EXPECT_EQ(Text(SendRequest(Local(server), "aFlag=x\r\n", "k", certificate_.fingerprint)), "OK");
    TestServer plain(TestServer::Mode::Plain, 200, "NO");
    EXPECT_EQ(Text(SendRequest(Local(plain, false), "aFlag=x\r\n", "k", "")), "NO");
}

TEST_F(OverTls, TheWrongProtocolReachesNothing) {
    TestServer tls(TestServer::Mode::Tls, 200, "OK", &certificate_);
    // A plain request to a TLS server, and a TLS handshake with a plain server, both end as
    // Unreachable.
    EXPECT_EQ(Exchange(Local(tls, false), "aFlag=x\r\n", "k", "").kind, Kind::Unreachable);
    TestServer plain(TestServer::Mode::Plain, 200, "OK");
    EXPECT_EQ(Exchange(Local(plain, true), "aFlag=x\r\n", "k", certificate_.fingerprint).kind, Kind::Unreachable);
    // The plain server may record the handshake bytes as a request line, but never a GET.
    EXPECT_TRUE(plain.RequestLines().empty() || plain.RequestLines()[0].rfind("GET", 0) != 0);
}

TEST(SendRequest, PlainHttpGoesToThisMachineOnly) {
    TestServer plain(TestServer::Mode::Plain, 200, "OK");
    // "localhost" is accepted for plain HTTP. The other hosts are refused with an error mentioning
    // this machine.
    EXPECT_EQ(Exchange({"localhost", plain.Port(), false}, "aFlag=x\r\n", "k", "").kind, Kind::Answered);
    for (const char* host : {"10.0.0.5", "127.0.0.2", "server.example"}) {
        const ServiceAnswer answer = Exchange({host, plain.Port(), false}, "aFlag=x\r\nAuth=pw\r\n", "k", "");
        EXPECT_EQ(answer.kind, Kind::Unreachable) << host;
        EXPECT_NE(answer.error.find("only with the service on this machine"), std::string::npos) << answer.error;
    }
    // Only the localhost exchange reached the server; the refused hosts were never contacted.
    EXPECT_EQ(plain.RequestLines().size(), 1u);
}

struct ReplyCase {
    int status;
    std::string body;
    std::optional<std::string> reply;
};

class Replies : public ::testing::TestWithParam<ReplyCase> {};

// SendRequest yields a body only for status 200, while Exchange reports every status and body as
// Answered.
TEST_P(Replies, OnlyStatus200CountsAsReceivedAndEveryAnswerIsKept) {
    const TestCertificate certificate = MakeCertificate();
    TestServer server(TestServer::Mode::Tls, GetParam().status, GetParam().body, &certificate);
    EXPECT_EQ(Text(SendRequest(Local(server), "aFlag=x\r\n", "k", certificate.fingerprint)), GetParam().reply);
    const ServiceAnswer answer = Exchange(Local(server), "aFlag=x\r\n", "k", certificate.fingerprint);
    EXPECT_EQ(answer.kind, Kind::Answered);
    EXPECT_EQ(answer.status, GetParam().status);
    EXPECT_EQ(answer.body.View(), GetParam().body);
}

// Empty and whitespace bodies pass unchanged with 200. A 500 with a body and a 404 without one
// both give no reply.
INSTANTIATE_TEST_SUITE_P(Cases, Replies,
                         ::testing::Values(ReplyCase{200, "NO", "NO"}, ReplyCase{200, "", ""},
                                           ReplyCase{200, "OK \r\n", "OK \r\n"},
                                           ReplyCase{500, "'$ZZ' is not a valid integer value", std::nullopt},
                                           ReplyCase{404, "", std::nullopt}));

TEST(SendRequest, UnreachableServiceGivesNothing) {
    int port = 0;
    {
        // The server closes at the end of this scope, so its port most likely refuses connections
        // afterwards.
        TestServer closed(TestServer::Mode::Plain, 200, "OK");  // a port that was free a moment ago
        port = closed.Port();
    }
    // Both protocols must report Unreachable with a non-empty error.
    for (const bool tls : {true, false}) {
        const ServiceAnswer answer = Exchange({"127.0.0.1", port, tls}, "aFlag=x\r\n", "k", "");
        EXPECT_EQ(answer.kind, Kind::Unreachable);
        EXPECT_FALSE(answer.error.empty());
    }
}

// A listener that accepts and never answers: the handshake (TLS) or the answer (plain) never
// comes, and the request ends at its time limit (5 s to connect, 30 s in all) instead of hanging.
TEST(SendRequest, ASilentListenerEndsInTheTimeLimit) {
    for (const bool tls : {true, false}) {
        TestServer silent(TestServer::Mode::Silent, 0, "");
        const auto started = std::chrono::steady_clock::now();
        const ServiceAnswer answer = Exchange({"127.0.0.1", silent.Port(), tls}, "aFlag=x\r\n", "k", "");
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(answer.kind, Kind::Unreachable);
        EXPECT_NE(answer.error.find("no answer in time"), std::string::npos) << answer.error;
        // The bounds leave slack above the time limits while still catching a request that hangs.
        EXPECT_LT(waited, std::chrono::seconds(tls ? 15 : 45));
    }
}

TEST(FingerprintText, AcceptsEitherCaseWithOrWithoutColonsAndNothingElse) {
    const std::string digits(64, 'a');
    std::string shown;
    // 32 pairs of "AA" joined by colons, the form 64 'a' digits should become.
    for (int i = 0; i < 32; ++i) shown.append(i == 0 ? "" : ":").append("AA");
    EXPECT_EQ(FingerprintText(digits), shown);
    EXPECT_EQ(FingerprintText(shown), shown);
    // 62 or 66 digits, a non-hex 'g' and an empty string are all refused.
    EXPECT_EQ(FingerprintText(digits.substr(2)), std::nullopt);
    EXPECT_EQ(FingerprintText(digits + "aa"), std::nullopt);
    EXPECT_EQ(FingerprintText(std::string("g").append(digits.substr(1))), std::nullopt);
    EXPECT_EQ(FingerprintText(""), std::nullopt);
}

}  // namespace
}  // namespace qbx::console

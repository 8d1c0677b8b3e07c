/*
 * Tests HttpSevCommandGet, which reads a command of name=value lines from the request path, checks
 * the stored administrator password where the command needs one, and sends control messages to the
 * driver. CommandFixture supplies the context, the settings and key material files, and a fake
 * port. Messages records every message sent, and keyPlugged, accepts and onSend set how the driver
 * answers. Parameterised suites cover path decoding, the password guard and level conversion.
 * Single tests cover password storage, locking, refused writes, large input and concurrent use.
 */
#include "CaseName.h"
#include "CommandFixture.h"

#include "service/ServiceSettings.h"

#include <gmock/gmock.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace qbx::service::test {
namespace {

using ::testing::HasSubstr;

// The replies expected: empty when no command is found, OK when a command succeeds, NO when it is
// refused.
const HttpReply Empty{200, ""};
const HttpReply Ok{200, "OK"};
const HttpReply No{200, "NO"};

// One request and what it must produce: the reply and how many messages reach the port.
struct PathCase {
    const char* name;
    std::string method;
    std::string path;
    HttpReply reply;
    std::size_t messages;
};

class RequestPath : public CommandFixture, public ::testing::WithParamInterface<PathCase> {};

TEST_P(RequestPath, AnswersAndSendsAsExpected) {
    // With the key reported plugged, CheckKeyStatus answers OK, so these cases tell a parsed
    // command apart from a refused one.
    port_.keyPlugged = true;
    EXPECT_EQ(HttpSevCommandGet(context_, Request(GetParam().method, GetParam().path)), GetParam().reply);
    EXPECT_EQ(port_.Messages().size(), GetParam().messages);
}

// Lower-cases the hex digits of an encoded path, to show that both cases decode.
std::string Lowercase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Line names match in any case and the first aFlag line wins; lines may end in CRLF, LF, CR or
// nothing. Command names match only in their exact case, and a value keeps any later '='. Only GET
// acts: POST and HEAD answer NO unless there is no command. A path that does not decode ends 500
// with the offending text behind '$', e.g. "/zz" gives '$zz'. "/A" alone gives '$', while a lone
// digit after a valid command is ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestPath,
    ::testing::Values(PathCase{"NoPath", "GET", "", Empty, 0}, PathCase{"Slash", "GET", "/", Empty, 0},
                      PathCase{"EmptyCommand", "GET", CommandPath("aFlag=\r\n"), Empty, 0},
                      PathCase{"NoFlagLine", "GET", CommandPath("Password=x\r\n"), Empty, 0},
                      PathCase{"LineWithoutEquals", "GET", CommandPath("aFlag\r\n"), Empty, 0},
                      PathCase{"CapitalName", "GET", CommandPath("AFLAG=CheckKeyStatus\r\n"), Ok, 1},
                      PathCase{"NoLineBreak", "GET", CommandPath("aFlag=CheckKeyStatus"), Ok, 1},
                      PathCase{"LineFeeds", "GET", CommandPath("x=1\naFlag=CheckKeyStatus\n"), Ok, 1},
                      PathCase{"CarriageReturns", "GET", CommandPath("x=1\raFlag=CheckKeyStatus\r"), Ok, 1},
                      PathCase{"FirstFlagWins", "GET", CommandPath("aFlag=CheckKeyStatus\r\naFlag=Nothing\r\n"), Ok, 1},
                      PathCase{"LowerCaseHex", "GET", Lowercase(CommandPath("aFlag=CheckKeyStatus\r\n")), Ok, 1},
                      PathCase{"OddLengthTail", "GET", CommandPath("aFlag=CheckKeyStatus\r\n") + "7", Ok, 1},
                      PathCase{"CommandNameCase", "GET", CommandPath("aFlag=canoutset\r\nAuth=secret\r\n"), No, 0},
                      PathCase{"UnknownCommand", "GET", CommandPath("aFlag=Format\r\nAuth=secret\r\n"), No, 0},
                      PathCase{"ValueKeepsEquals", "GET", CommandPath("aFlag=CheckKeyStatus=1\r\n"), No, 0},
                      PathCase{"Post", "POST", CommandPath("aFlag=CanOutSet\r\nAuth=secret\r\n"), No, 0},
                      PathCase{"Head", "HEAD", CommandPath("aFlag=CheckKeyStatus\r\n"), No, 0},
                      PathCase{"PostWithoutCommand", "POST", CommandPath("aFlag=\r\n"), Empty, 0},
                      PathCase{"NotHex", "GET", "/zz", HttpReply{500, "'$zz' is not a valid integer value"}, 0},
                      PathCase{"NotHexLater", "GET", CommandPath("aFlag=CheckKeyStatus") + "G1",
                               HttpReply{500, "'$G1' is not a valid integer value"}, 0},
                      PathCase{"OneDigit", "GET", "/A", HttpReply{500, "'$' is not a valid integer value"}, 0},
                      PathCase{"BinaryBytes", "GET", std::string("/\x01\xFF\x7F", 4),
                               HttpReply{500, "'$\x01\xFF' is not a valid integer value"}, 0},
                      PathCase{"DoubleSlash", "GET", "//", HttpReply{500, "'$/' is not a valid integer value"}, 0}),
    CaseName());

// Every command that acts needs the administrator password in "Auth".
struct GuardedCase {
    const char* name;
    std::string command;  // without the Auth line
    // The first byte of the one message sent; Lock is expected to send KeyUnplugged.
    wire::ControlOperation operation;
};

class GuardedCommand : public CommandFixture, public ::testing::WithParamInterface<GuardedCase> {};

// Missing, empty, wrong-case and trailing-blank passwords all answer NO and send nothing, so only
// an exact match passes.
TEST_P(GuardedCommand, WithoutTheAdministratorPasswordAnswersNoAndSendsNothing) {
    EXPECT_EQ(Get(GetParam().command), No);
    EXPECT_EQ(Get(GetParam().command + "Auth=\r\n"), No);
    EXPECT_EQ(Get(GetParam().command + "Auth=Secret\r\n"), No);
    EXPECT_EQ(Get(GetParam().command + "Auth=secret \r\n"), No);
    EXPECT_TRUE(port_.Messages().empty());
}

TEST_P(GuardedCommand, WithThePasswordSendsItsOperation) {
    // The line name is written auth here, since names match in any case.
    EXPECT_EQ(Get(GetParam().command + "auth=secret\r\n"), Ok);
    ASSERT_EQ(port_.Messages().size(), 1u);
    EXPECT_EQ(port_.Messages()[0][0], static_cast<std::uint8_t>(GetParam().operation));
}

// A driver refusing the message turns an otherwise valid command into NO.
TEST_P(GuardedCommand, AnswersNoWhenTheDriverRefuses) {
    port_.accepts = false;
    EXPECT_EQ(Get(GetParam().command + "Auth=secret\r\n"), No);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, GuardedCommand,
    ::testing::Values(GuardedCase{"Plug", "aFlag=cSetKeyPlug\r\n", wire::ControlOperation::KeyPlugged},
                      GuardedCase{"Unplug", "aFlag=cSetKeyUnplug\r\n", wire::ControlOperation::KeyUnplugged},
                      GuardedCase{"AllowExport", "aFlag=CanOutSet\r\n", wire::ControlOperation::CanOutSet},
                      GuardedCase{"ForbidExport", "aFlag=CanOutClr\r\n", wire::ControlOperation::CanOutClr},
                      GuardedCase{"Debug", "aFlag=SetDebug\r\nLevel=1\r\n", wire::ControlOperation::SetDebug},
                      GuardedCase{"Lock", "aFlag=LockProc\r\n", wire::ControlOperation::KeyUnplugged}),
    CaseName());

// Each plug resends the same message: word 0 is 0, word 4 is the key's length, then the key's
// bytes from offset 8 to 24.
TEST_F(CommandFixture, PlugSendsTheDataKeyEveryTime) {
    EXPECT_EQ(Get("aFlag=cSetKeyPlug\r\nAuth=secret\r\n"), Ok);
    EXPECT_EQ(Get("aFlag=cSetKeyPlug\r\nAuth=secret\r\n"), Ok);
    const auto messages = port_.Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(WordAt(messages[0], 0), 0u);
    EXPECT_EQ(WordAt(messages[0], 4), TestDataKey.size());
    EXPECT_EQ(std::string(messages[0].begin() + 8, messages[0].begin() + 24), TestDataKey);
    EXPECT_EQ(messages[1], messages[0]);
}

// NO without a plugged key; once the fake reports it plugged, OK even when the send itself fails.
TEST_F(CommandFixture, CheckKeyStatusNeedsNoPasswordAndReportsTheDriversAnswer) {
    EXPECT_EQ(Get("aFlag=CheckKeyStatus\r\n"), No);
    port_.keyPlugged = true;
    EXPECT_EQ(Get("aFlag=CheckKeyStatus\r\n"), Ok);
    port_.accepts = false;  // the send's result is not what counts, the byte is
    EXPECT_EQ(Get("aFlag=CheckKeyStatus\r\n"), Ok);
}

// The key comes back in the body only for a GET with the password, and nothing goes to the driver.
TEST_F(CommandFixture, GetQBXKeyAnswersTheDataKeyItselfOnlyWithThePassword) {
    EXPECT_EQ(Get("aFlag=GetQBXKey\r\nAuth=secret\r\n"), (HttpReply{200, std::string(TestDataKey)}));
    EXPECT_EQ(Get("aFlag=GetQBXKey\r\n"), No);
    EXPECT_EQ(HttpSevCommandGet(context_, Request("POST", CommandPath("aFlag=GetQBXKey\r\nAuth=secret\r\n"))), No);
    EXPECT_TRUE(port_.Messages().empty());
}

struct LevelCase {
    const char* name;
    std::string level;
    // The 32-bit word expected at offset 8 of the message.
    std::uint32_t sent;
};

class DebugLevel : public CommandFixture, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(DebugLevel, ReachesTheDriverAsA32BitWord) {
    EXPECT_EQ(Get("aFlag=SetDebug\r\nAuth=secret\r\nLevel=" + GetParam().level + "\r\n"), Ok);
    ASSERT_EQ(port_.Messages().size(), 1u);
    EXPECT_EQ(WordAt(port_.Messages()[0], 0), 5u);
    EXPECT_EQ(WordAt(port_.Messages()[0], 8), GetParam().sent);
}

// Accepts $ hex, 0x hex, and decimal with leading blanks and a sign. Negatives go out as two's
// complement, so -1 becomes 0xFFFFFFFF and -2147483648 becomes 0x80000000; $FFFFFFFF is taken
// though it lies above the signed range.
INSTANTIATE_TEST_SUITE_P(Levels, DebugLevel,
                         ::testing::Values(LevelCase{"Dollar", "$100", 256}, LevelCase{"ZeroX", "0x34F", 0x34F},
                                           LevelCase{"Decimal", "64", 64}, LevelCase{"LeadingBlanks", "  \t7", 7},
                                           LevelCase{"Plus", "+9", 9}, LevelCase{"Negative", "-1", 0xFFFFFFFF},
                                           LevelCase{"AllBits", "$FFFFFFFF", 0xFFFFFFFF},
                                           LevelCase{"Lowest", "-2147483648", 0x80000000}),
                         CaseName());

struct BadLevelCase {
    const char* name;
    std::string lines;
    std::string error;
};

class BadDebugLevel : public CommandFixture, public ::testing::WithParamInterface<BadLevelCase> {};

TEST_P(BadDebugLevel, Ends500WithTheConversionErrorAndSendsNothing) {
    EXPECT_EQ(Get("aFlag=SetDebug\r\nAuth=secret\r\n" + GetParam().lines), (HttpReply{500, GetParam().error}));
    EXPECT_TRUE(port_.Messages().empty());
}

// A missing Level line converts as ''. A trailing blank is refused though leading ones pass.
// Decimal must fit a signed 32-bit value, so 2147483648 and -2147483649 fail, and hex fails beyond
// 32 bits, as $1FFFFFFFF does.
INSTANTIATE_TEST_SUITE_P(
    Levels, BadDebugLevel,
    ::testing::Values(BadLevelCase{"Missing", "", "'' is not a valid integer value"},
                      BadLevelCase{"Empty", "Level=\r\n", "'' is not a valid integer value"},
                      BadLevelCase{"Letters", "Level=high\r\n", "'high' is not a valid integer value"},
                      BadLevelCase{"TrailingBlank", "Level=5 \r\n", "'5 ' is not a valid integer value"},
                      BadLevelCase{"TooLarge", "Level=2147483648\r\n", "'2147483648' is not a valid integer value"},
                      BadLevelCase{"TooSmall", "Level=-2147483649\r\n", "'-2147483649' is not a valid integer value"},
                      BadLevelCase{"HexTooWide", "Level=$1FFFFFFFF\r\n", "'$1FFFFFFFF' is not a valid integer value"},
                      BadLevelCase{"BareDollar", "Level=$\r\n", "'$' is not a valid integer value"}),
    CaseName());

// With the settings file gone there is no stored password, and even an empty Password or Auth must
// not match.
TEST_F(CommandFixture, WithoutAStoredPasswordNothingMatchesAndNothingIsGuardedOpen) {
    std::filesystem::remove(context_.settings);
    EXPECT_EQ(Get("aFlag=CheckUserPW\r\n"), No);
    EXPECT_EQ(Get("aFlag=CheckUserPW\r\nPassword=\r\n"), No);
    EXPECT_EQ(Get("aFlag=SetUserPW\r\nPassword=new\r\n"), No);
    EXPECT_EQ(Get("aFlag=CanOutSet\r\nAuth=\r\n"), No);
    EXPECT_TRUE(port_.Messages().empty());
}

// The new value keeps its '=' and replaces the old password for both CheckUserPW and Auth.
TEST_F(CommandFixture, SetUserPWStoresTheNewPasswordForBothChecks) {
    EXPECT_EQ(Get("aFlag=CheckUserPW\r\nPassword=secret\r\n"), Ok);
    EXPECT_EQ(Get("aFlag=SetUserPW\r\nAuth=secret\r\nPassword=n3w=pass\r\n"), Ok);
    EXPECT_EQ(Get("aFlag=CheckUserPW\r\nPassword=secret\r\n"), No);
    EXPECT_EQ(Get("aFlag=CheckUserPW\r\nPassword=n3w=pass\r\n"), Ok);
    EXPECT_EQ(Get("aFlag=CanOutSet\r\nAuth=secret\r\n"), No);
    EXPECT_EQ(Get("aFlag=CanOutSet\r\nAuth=n3w=pass\r\n"), Ok);
}

// The empty password would open every guarded command to a request without any Auth line.
TEST_F(CommandFixture, SetUserPWWithAnEmptyOrMissingPasswordIsRefusedAndKeepsTheOldOne) {
    // An empty or missing Password answers NO. The checks after it show that the old password
    // still stands and that the empty one opens nothing.
    EXPECT_EQ(Get("aFlag=SetUserPW\r\nAuth=secret\r\n"), No);
    EXPECT_EQ(Get("aFlag=SetUserPW\r\nAuth=secret\r\nPassword=\r\n"), No);
    EXPECT_EQ(Get("aFlag=CheckUserPW\r\n"), No);
    EXPECT_EQ(Get("aFlag=CheckUserPW\r\nPassword=\r\n"), No);
    EXPECT_EQ(Get("aFlag=CheckUserPW\r\nPassword=secret\r\n"), Ok);
    EXPECT_EQ(Get("aFlag=CanOutSet\r\nAuth=\r\n"), No);
    EXPECT_TRUE(port_.Messages().empty());
}

TEST_F(CommandFixture, LockProcUnplugsBeforeItWritesTheLockThenRemovesTheKeyMaterial) {
    bool lockedAtUnplug = true;
    // Records whether the lock was already on disk at the moment the unplug message goes out.
    port_.onSend = [&](const ControlMessage&) { lockedAtUnplug = ReadLocked(context_.settings); };
    EXPECT_EQ(Get("aFlag=LockProc\r\nAuth=secret\r\n"), Ok);
    EXPECT_FALSE(lockedAtUnplug);
    EXPECT_TRUE(ReadLocked(context_.settings));
    EXPECT_FALSE(std::filesystem::exists(context_.keyMaterial));
    // The running process keeps its key until it ends.
    EXPECT_EQ(Get("aFlag=GetQBXKey\r\nAuth=secret\r\n").body, TestDataKey);
    EXPECT_EQ(Get("aFlag=cSetKeyPlug\r\nAuth=secret\r\n"), Ok);
}

TEST_F(CommandFixture, LockProcLocksEvenWhenTheDriverDoesNotConfirm) {
    // The driver refusing makes the reply NO, yet the lock is written and the key material
    // removed.
    port_.accepts = false;
    EXPECT_EQ(Get("aFlag=LockProc\r\nAuth=secret\r\n"), No);
    EXPECT_TRUE(ReadLocked(context_.settings));
    EXPECT_FALSE(std::filesystem::exists(context_.keyMaterial));
}

// Runs body in a child process that has dropped to an unprivileged user, so that writes to the
// root-owned settings file are refused; gives body's result.
int AsUnprivilegedChild(const std::function<bool()>& body) {
    // The child's assertions never reach the parent, so body's outcome travels back as exit status
    // 0 or 1.
    const pid_t pid = ::fork();
    if (pid == 0) {
        constexpr uid_t Nobody = 65534;
        ::_exit(::setgid(Nobody) == 0 && ::setuid(Nobody) == 0 && body() ? 0 : 1);
    }
    int status = 0;
    // Gives -1 when waiting fails or the child did not exit normally, so a crash never reads as
    // success.
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(CommandFixture, RefusedSettingsWritesEnd500AndLockProcThenKeepsTheKeyMaterial) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    // Others may enter and list the folder but not write in it, so the child reaches the settings
    // file without being able to replace it.
    std::filesystem::permissions(folder_.Path(), std::filesystem::perms::owner_all |
                                                     std::filesystem::perms::others_read |
                                                     std::filesystem::perms::others_exec);
    // Readable, so that the password check passes and the write is what is refused.
    std::filesystem::permissions(context_.settings, std::filesystem::perms::others_read,
                                 std::filesystem::perm_options::add);
    // The exact 500 text a refused write must give.
    const std::string refused = "Unable to write to " + context_.settings.string();
    EXPECT_EQ(AsUnprivilegedChild([&] {
                  return Get("aFlag=SetUserPW\r\nAuth=secret\r\nPassword=x\r\n") == HttpReply{500, refused};
              }),
              0);
    EXPECT_EQ(AsUnprivilegedChild([&] {
                  return Get("aFlag=LockProc\r\nAuth=secret\r\n") == HttpReply{500, refused};
              }),
              0);
    // Back in the parent: the refused LockProc left the key material, no lock and the old
    // password.
    EXPECT_TRUE(std::filesystem::exists(context_.keyMaterial));
    EXPECT_FALSE(ReadLocked(context_.settings));
    EXPECT_EQ(Get("aFlag=CheckUserPW\r\nPassword=secret\r\n"), Ok);
}

TEST_F(CommandFixture, ThousandsOfLinesAndLongValuesAreHandled) {
    std::string text;
    // 5000 filler lines of about 30 bytes each come before the command.
    for (int i = 0; i < 5000; ++i) text += "Line" + std::to_string(i) + "=" + std::string(20, 'v') + "\r\n";
    EXPECT_EQ(Get(text + "aFlag=CheckUserPW\r\nPassword=secret\r\n"), Ok);
    // A 100000-byte password is handled and simply does not match.
    EXPECT_EQ(Get("aFlag=CheckUserPW\r\nPassword=" + std::string(100000, 'p') + "\r\n"), No);
}

// Passwords are re-stored while others check them: every check sees a whole stored value. Each
// check and store costs a slow hash, so the rounds are few.
TEST_F(CommandFixture, ConcurrentSetAndCheckOfThePasswordNeverSeeATornValue) {
    std::atomic<int> wrongAnswers{0};
    std::vector<std::thread> threads;
    // Even threads store the same password and odd ones check it; 4 threads of 6 rounds make 24
    // requests, and any reply but OK counts as wrong.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 6; ++i) {
                const HttpReply reply = t % 2 == 0 ? Get("aFlag=SetUserPW\r\nAuth=secret\r\nPassword=secret\r\n")
                                                   : Get("aFlag=CheckUserPW\r\nPassword=secret\r\n");
                if (reply != Ok) ++wrongAnswers;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrongAnswers.load(), 0);
}

}  // namespace
}  // namespace qbx::service::test

/*
 * Tests the single-instance primitives inside a temporary root: named mutexes that report whether
 * their name was already held, and window endpoints, Unix sockets in the user's run directory that
 * take activate and close requests from other processes. The tests cover refused names, release
 * when the object or its whole process goes, takeover of a socket file left by a dead owner, and
 * root reaching a window owned by another user while a peer of a third user is ignored. Child
 * processes supply the second process, and _exit in a child lets it die without running
 * destructors.
 */
#include "platform/NamedMutex.h"
#include "platform/WindowEndpoint.h"

#include "platform/Root.h"
#include "platform/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>

namespace qbx::platform {
namespace {

using test::RunInChild;
using SingleInstance = test::TempRoot;

TEST_F(SingleInstance, SecondMutexOfANameFindsTheFirst) {
    Result<NamedMutex> first = NamedMutex::Create("QBX_M");
    ASSERT_TRUE(first) << first.Error();
    EXPECT_FALSE(first->AlreadyExisted());
    Result<NamedMutex> second = NamedMutex::Create("QBX_M");
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->AlreadyExisted());
    // The name is also seen as held from another process, while first and second are still alive
    // here.
    EXPECT_EQ(RunInChild([] { return NamedMutex::Create("QBX_M")->AlreadyExisted() ? 0 : 1; }), 0);
    // A different name is not held by the earlier mutexes.
    EXPECT_FALSE(NamedMutex::Create("QBX_Setup")->AlreadyExisted()) << "names are apart";
}

TEST_F(SingleInstance, MutexGoesWithItsProcess) {
    {
        Result<NamedMutex> held = NamedMutex::Create("QBX_M");
        ASSERT_FALSE(held->AlreadyExisted());
    }
    EXPECT_FALSE(NamedMutex::Create("QBX_M")->AlreadyExisted()) << "released with the object";
    // A holder that dies without any clean-up frees the name too.
    EXPECT_EQ(RunInChild([] {
                  Result<NamedMutex> held = NamedMutex::Create("QBX_M");
                  ::_exit(held && !held->AlreadyExisted() ? 0 : 1);
                  return 1;
              }),
              0);
    EXPECT_FALSE(NamedMutex::Create("QBX_M")->AlreadyExisted());
}

TEST_F(SingleInstance, BadNamesAreRefused) {
    // The same names are refused by the mutex, the listener and the sender alike.
    for (const char* name : {"", "..", "../escape", "a/b", "with space"}) {
        EXPECT_FALSE(NamedMutex::Create(name)) << name;
        EXPECT_FALSE(WindowEndpoint::Listen(name)) << name;
        EXPECT_FALSE(PostWindowRequest(name, WindowRequest::Close)) << name;
    }
}

// Bypasses PostWindowRequest: connects a sequenced-packet socket to the given path and sends the
// word as one packet, answering true only when the whole word went out.
bool SendDirectly(const std::filesystem::path& socket, std::string_view word) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying at most one byte less than the buffer keeps the zeroed last byte, so the path stays
    // terminated even if cut short.
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    const bool sent = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                      ::send(fd, word.data(), word.size(), 0) == static_cast<ssize_t>(word.size());
    ::close(fd);
    return sent;
}

bool Readable(int fd, int timeoutMs) {
    pollfd waiting{fd, POLLIN, 0};
    // True only when poll reports the one descriptor readable within the timeout; a timeout of 0
    // checks without waiting.
    return ::poll(&waiting, 1, timeoutMs) == 1;
}

TEST_F(SingleInstance, WindowReceivesActivateAndCloseFromAnotherProcess) {
    Result<WindowEndpoint> window = WindowEndpoint::Listen("TFrm_QBXMain");
    ASSERT_TRUE(window) << window.Error();
    EXPECT_FALSE(Readable(window->Fd(), 0));
    // Accepting with nothing pending gives no request rather than blocking.
    EXPECT_FALSE(window->AcceptRequest()) << "nothing waits";

    for (const WindowRequest request : {WindowRequest::Activate, WindowRequest::Close}) {
        // The request is posted from a child, so it really crosses processes; the parent then
        // waits up to five seconds for it.
        EXPECT_EQ(RunInChild([&] { return PostWindowRequest("TFrm_QBXMain", request) ? 0 : 1; }), 0);
        ASSERT_TRUE(Readable(window->Fd(), 5000));
        EXPECT_EQ(window->AcceptRequest(), request);
    }
    // While this endpoint lives, a second listener for the same class is refused.
    EXPECT_FALSE(WindowEndpoint::Listen("TFrm_QBXMain")) << "one window per class";
    EXPECT_FALSE(PostWindowRequest("TFrm_Other", WindowRequest::Close));
}

TEST_F(SingleInstance, EndpointOfADeadOwnerIsNoWindowAndIsTakenOver) {
    EXPECT_EQ(RunInChild([] {
                  Result<WindowEndpoint> window = WindowEndpoint::Listen("TFrm_QBXMain");
                  ::_exit(window ? 0 : 1);  // no destructor: the socket file stays behind
                  return 1;
              }),
              0);
    ASSERT_TRUE(std::filesystem::exists(UserRunDirectory() / "TFrm_QBXMain.sock"));
    // The stale socket file has no listener behind it, so posting fails instead of hanging.
    EXPECT_FALSE(PostWindowRequest("TFrm_QBXMain", WindowRequest::Activate));

    // Listening again takes over the name despite the leftover file.
    Result<WindowEndpoint> window = WindowEndpoint::Listen("TFrm_QBXMain");
    ASSERT_TRUE(window) << window.Error();
    EXPECT_TRUE(PostWindowRequest("TFrm_QBXMain", WindowRequest::Close));
    ASSERT_TRUE(Readable(window->Fd(), 5000));
    EXPECT_EQ(window->AcceptRequest(), WindowRequest::Close);
}

TEST_F(SingleInstance, EndpointGoesWithItsObject) {
    {
        Result<WindowEndpoint> window = WindowEndpoint::Listen("TFrm_QBXMain");
        ASSERT_TRUE(window);
    }
    // Destroying the endpoint removes its socket file.
    EXPECT_FALSE(std::filesystem::exists(UserRunDirectory() / "TFrm_QBXMain.sock"));
    EXPECT_FALSE(PostWindowRequest("TFrm_QBXMain", WindowRequest::Close));
}

// A user's window listens in that user's run directory; root's close request reaches it, as
// the uninstaller's reaches the console of whoever is logged in.
TEST_F(SingleInstance, RootReachesAnotherUsersWindowAndStrangersAreIgnored) {
    // The nobody user's run directory inside the temporary root, owned by nobody and reachable
    // through world-readable parents, so the owner child can create its socket there.
    const std::filesystem::path userRun = RootPath("/run/user/" + std::to_string(test::NobodyUid));
    std::filesystem::create_directories(userRun);
    ASSERT_EQ(::chown(userRun.c_str(), test::NobodyUid, test::NobodyUid), 0);
    ASSERT_EQ(::chmod(Root().c_str(), 0755), 0);
    std::filesystem::permissions(RootPath("/run"), std::filesystem::perms(0755));
    std::filesystem::permissions(RootPath("/run/user"), std::filesystem::perms(0755));

    int ready[2];
    // The owner writes one byte once it is listening; the parent reads it before posting, so no
    // request is sent before the socket exists.
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t owner = ::fork();
    if (owner == 0) {
        ::close(ready[0]);
        // Each failure point exits with its own code from 10 to 14, so the final status tells
        // which step went wrong.
        if (::setgid(test::NobodyUid) != 0 || ::setuid(test::NobodyUid) != 0) ::_exit(10);
        Result<WindowEndpoint> window = WindowEndpoint::Listen("TFrm_QBXMain");
        if (!window) ::_exit(11);
        [[maybe_unused]] const auto put = ::write(ready[1], "r", 1);
        // A peer of another user (uid 1) is ignored; root's close request is taken.
        for (int i = 0; i < 2; ++i) {
            // The first event is expected to be the stranger's connection, which must not produce
            // Close; only the second, root's request, may, so an early Close exits with 13.
            if (!Readable(window->Fd(), 5000)) ::_exit(12);
            const std::optional<WindowRequest> request = window->AcceptRequest();
            if (request == WindowRequest::Close) ::_exit(i == 1 ? 0 : 13);
        }
        ::_exit(14);
    }
    ::close(ready[1]);
    char signal = 0;
    ASSERT_EQ(::read(ready[0], &signal, 1), 1);
    ::close(ready[0]);
    const std::filesystem::path socket = userRun / "qbx" / "TFrm_QBXMain.sock";
    ::chmod(socket.c_str(), 0666);  // let the stranger connect, so that the peer check is what stops it
    // Uid 1 looks in its own run directory, finds no window and so reports failure, which the
    // child turns into 0.
    EXPECT_EQ(RunInChild([&] { return PostWindowRequest("TFrm_QBXMain", WindowRequest::Close) ? 1 : 0; }, 1), 0)
        << "the stranger finds no window of its own";
    // Connected straight to the socket, the stranger is turned away; its send may then find the
    // connection already closed, so only the window's reaction counts.
    EXPECT_EQ(RunInChild(
                  [&] {
                      (void)SendDirectly(socket, "close");
                      return 0;
                  },
                  1),
              0);
    // Root's request reaches the window in nobody's run directory.
    EXPECT_TRUE(PostWindowRequest("TFrm_QBXMain", WindowRequest::Close));
    int status = 0;
    // The owner's exit status of 0 shows that the stranger's connection was ignored and root's
    // Close arrived second.
    ASSERT_EQ(::waitpid(owner, &status, 0), owner);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qbx::platform

/*
 * Lets one process per user and window class listen for requests, and lets others post them.
 * Listen first takes an exclusive flock on <class>.sock.lock in the user's run directory. It then
 * replaces any leftover socket file and binds a nonblocking seqpacket socket with mode 0600. The
 * endpoint holds the lock for its whole life, and its destructor unlinks the socket file only
 * while it owns that lock. AcceptRequest checks the peer's uid and reads one short packet.
 * PostWindowRequest connects and sends one word, and as root it also tries every user's qbx folder
 * under /run/user.
 */
#include "platform/WindowEndpoint.h"

#include "platform/FileUpdate.h"
#include "platform/NamedMutex.h"
#include "platform/Root.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qbx::platform {
namespace {

constexpr std::string_view ActivateWord = "activate";
constexpr std::string_view CloseWord = "close";
constexpr int RequestWaitMs = 1000;

std::optional<sockaddr_un> AddressOf(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // sun_path must also hold the terminating zero, so the path must be shorter than the field.
    if (text.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

std::filesystem::path SocketIn(const std::filesystem::path& folder, std::string_view windowClass) {
    return folder / (std::string(windowClass) + ".sock");
}

bool Send(const std::filesystem::path& path, std::string_view word) {
    const std::optional<sockaddr_un> address = AddressOf(path);
    // Seqpacket keeps message boundaries, so the word arrives as a single packet. The function
    // returns false when the path is too long, when nobody listens, or when the word is only
    // partly sent.
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!address || !fd) return false;
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return false;
    return ::send(fd.Get(), word.data(), word.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(word.size());
}

// Where the windows of other users may listen, for root.
std::vector<std::filesystem::path> OtherUsersRunDirectories() {
    std::vector<std::filesystem::path> folders;
    std::error_code error;
    // A missing or unreadable /run/user leaves error set and the loop empty, so no folders are
    // returned.
    for (const auto& entry : std::filesystem::directory_iterator(RootPath("/run/user"), error))
        folders.push_back(entry.path() / "qbx");
    return folders;
}

}  // namespace

Result<WindowEndpoint> WindowEndpoint::Listen(std::string_view windowClass) {
    if (Status valid = CheckObjectName(windowClass); !valid) return Fail(valid.Error());
    const std::filesystem::path folder = UserRunDirectory();
    const std::filesystem::path lockPath = folder / (std::string(windowClass) + ".sock.lock");
    const std::filesystem::path path = SocketIn(folder, windowClass);
    const std::optional<sockaddr_un> address = AddressOf(path);
    if (!address) return Fail("The endpoint path is too long: " + path.string());

    // The lock decides who owns the endpoint; its holder's death frees it, and a socket file
    // found without a holder is a leftover.
    UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return Fail("Cannot open " + lockPath.string() + ": " + SystemErrorText(errno));
    // LOCK_NB makes a second listener fail at once instead of waiting. The old socket file is
    // unlinked only after the lock is held, so a live listener's file is never removed.
    if (::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0)
        return Fail("A window of class " + std::string(windowClass) + " already listens");
    ::unlink(path.c_str());

    // Nonblocking, so accept4 in AcceptRequest returns at once when nobody waits. The accepted
    // peer is blocking, and poll bounds the wait for its packet.
    UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) return Fail("Cannot create a socket: " + SystemErrorText(errno));
    // Only the owner may connect; root always can. The peer check in AcceptRequest stands
    // whatever the file's mode.
    const bool bound = ::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0 &&
                       ::chmod(path.c_str(), 0600) == 0;
    // The backlog is 8 pending connections.
    if (!bound || ::listen(socket.Get(), 8) != 0)
        return Fail("Cannot listen on " + path.string() + ": " + SystemErrorText(errno));
    return WindowEndpoint(std::move(lock), std::move(socket), path);
}

WindowEndpoint::~WindowEndpoint() {
    // A moved-from endpoint has an empty lock_, so only the owning object unlinks the socket. The
    // lock file stays, and its flock ends when lock_ is closed.
    if (lock_) ::unlink(path_.c_str());
}

std::optional<WindowRequest> WindowEndpoint::AcceptRequest() {
    UniqueFd peer(::accept4(socket_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer) return std::nullopt;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // SO_PEERCRED gives the uid of the connecting process. Peers other than the same effective
    // user or root are dropped without a reply.
    if (::getsockopt(peer.Get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        (credentials.uid != ::geteuid() && credentials.uid != 0))
        return std::nullopt;
    pollfd waiting{peer.Get(), POLLIN, 0};
    // A peer that connects but sends nothing within RequestWaitMs yields nothing.
    if (::poll(&waiting, 1, RequestWaitMs) != 1) return std::nullopt;
    char word[16];
    // A packet longer than the buffer is cut to 16 bytes and then matches neither word.
    const ssize_t got = ::recv(peer.Get(), word, sizeof word, 0);
    if (got <= 0) return std::nullopt;
    const std::string_view request(word, static_cast<std::size_t>(got));
    if (request == ActivateWord) return WindowRequest::Activate;
    if (request == CloseWord) return WindowRequest::Close;
    return std::nullopt;
}

bool PostWindowRequest(std::string_view windowClass, WindowRequest request) {
    if (!CheckObjectName(windowClass)) return false;
    const std::string_view word = request == WindowRequest::Activate ? ActivateWord : CloseWord;
    // The caller's own run directory is tried first; only root goes on to the other users'
    // directories.
    if (Send(SocketIn(UserRunDirectory(), windowClass), word)) return true;
    if (::geteuid() != 0) return false;
    for (const std::filesystem::path& folder : OtherUsersRunDirectories()) {
        if (Send(SocketIn(folder, windowClass), word)) return true;
    }
    return false;
}

}  // namespace qbx::platform

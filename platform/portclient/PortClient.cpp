/*
 * Client side of the filter's communication ports over Unix seqpacket sockets in the port folder
 * under the root. Connecting maps the port name to a socket file and connects. It then waits up to
 * five seconds for a 4-byte little-endian status word, and only a success status moves the
 * connection into the caller's PortHandle. Sending writes one packet, the output size word
 * followed by the input bytes, and reads one reply packet, the status word followed by the reply
 * data. Errno values and filter statuses become HRESULTs through FromErrno and FromStatus.
 */
#include "PortClient.h"

#include "platform/Root.h"
#include "wire/NtStatus.h"
#include "wire/PortDatagram.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace qbx::platform {
namespace {

constexpr int ConnectReplyTimeoutMs = 5000;

// Any non-negative status is success. The access-denied status becomes E_ACCESSDENIED; any other
// status has 0x10000000 ORed in, so 0xC0000246 becomes 0xD0000246.
HRESULT FromStatus(std::int32_t status) {
    if (status >= 0) return S_OK;
    if (status == wire::STATUS_ACCESS_DENIED) return E_ACCESSDENIED;
    return HResultFromNt(status);
}

// Errors that mean nobody serves the port map to file not found; all others map to pipe not
// connected.
HRESULT FromErrno(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
            return E_ACCESSDENIED;
        case ENOENT:
        case ECONNREFUSED:
        case ENOTDIR:
            return HResultFromWin32(ERROR_FILE_NOT_FOUND);
        default:
            return HResultFromWin32(ERROR_PIPE_NOT_CONNECTED);
    }
}

}  // namespace

// The source is left at -1, so its destructor and Close do nothing.
PortHandle::PortHandle(PortHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PortHandle& PortHandle::operator=(PortHandle&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

PortHandle::~PortHandle() { Close(); }

void PortHandle::Close() noexcept {
    if (fd_ >= 0) close(std::exchange(fd_, -1));
}

HRESULT FilterConnectCommunicationPort(std::u16string_view portName, std::uint32_t options, const void* context,
                                       std::uint16_t sizeOfContext, const void* securityAttributes, PortHandle& port) {
    // Closed first, so the port stays closed after any failed connect.
    port.Close();
    if (options != 0 || context != nullptr || sizeOfContext != 0 || securityAttributes != nullptr) return E_INVALIDARG;
    const std::string file = wire::SocketFileName(portName);
    // An empty file name marks a port name that SocketFileName does not accept.
    if (file.empty()) return E_INVALIDARG;
    const std::string path = RootPath(wire::PortFolder) / file;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return E_INVALIDARG;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    // A local handle closes the socket on every early return; it is moved into port only on
    // success.
    PortHandle connecting;
    connecting.fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (connecting.fd_ < 0) return FromErrno(errno);
    if (connect(connecting.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return FromErrno(errno);
    // The filter answers every connection with its verdict.
    pollfd ready{connecting.fd_, POLLIN, 0};
    // A timeout and a poll error are both reported as ERROR_TIMEOUT.
    if (poll(&ready, 1, ConnectReplyTimeoutMs) <= 0) return HResultFromWin32(ERROR_TIMEOUT);
    std::uint8_t word[wire::WordBytes];
    const ssize_t received = recv(connecting.fd_, word, sizeof word, 0);
    if (received < 0) return FromErrno(errno);
    // A packet of any other length, including 0 bytes when the filter closes the connection, is
    // not a verdict.
    if (received != static_cast<ssize_t>(sizeof word)) return HResultFromWin32(ERROR_PIPE_NOT_CONNECTED);
    const HRESULT result = FromStatus(static_cast<std::int32_t>(wire::GetLe32(word)));
    if (SUCCEEDED(result)) port = std::move(connecting);
    return result;
}

HRESULT FilterSendMessage(const PortHandle& port, const void* inBuffer, std::uint32_t inSize, void* outBuffer,
                          std::uint32_t outSize, std::uint32_t* bytesReturned) {
    if (bytesReturned != nullptr) *bytesReturned = 0;
    if (!port.IsOpen() || inSize > wire::MaxInputBytes || outSize > wire::MaxOutputBytes ||
        (inBuffer == nullptr && inSize != 0) || (outBuffer == nullptr && outSize != 0))
        return E_INVALIDARG;
    // For example, inSize 3 and outSize 2 give a 7-byte packet: 02 00 00 00 followed by the three
    // input bytes.
    std::vector<std::uint8_t> request(wire::WordBytes + inSize);
    wire::PutLe32(request.data(), outSize);
    if (inSize != 0) std::memcpy(request.data() + wire::WordBytes, inBuffer, inSize);
    if (send(port.fd_, request.data(), request.size(), MSG_NOSIGNAL) < 0) return FromErrno(errno);

    // Any longer reply is cut by the seqpacket receive, and the copy below is limited to outSize
    // either way.
    std::vector<std::uint8_t> reply(wire::WordBytes + outSize + 1);
    ssize_t received;
    do {
        received = recv(port.fd_, reply.data(), reply.size(), 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0) return FromErrno(errno);
    // Fewer bytes than a status word, including 0 when the peer has closed, means the connection
    // is gone.
    if (received < static_cast<ssize_t>(wire::WordBytes)) return HResultFromWin32(ERROR_PIPE_NOT_CONNECTED);
    // For example, an 8-byte reply with outSize 2 copies min(4, 2) = 2 bytes.
    const auto returned = std::min<std::size_t>(static_cast<std::size_t>(received) - wire::WordBytes, outSize);
    if (returned != 0) std::memcpy(outBuffer, reply.data() + wire::WordBytes, returned);
    if (bytesReturned != nullptr) *bytesReturned = static_cast<std::uint32_t>(returned);
    return FromStatus(static_cast<std::int32_t>(wire::GetLe32(reply.data())));
}

}  // namespace qbx::platform

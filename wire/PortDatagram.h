#pragma once
// How a communication port travels over a local socket, between the filter hosts (server) and
// the port client. One SOCK_SEQPACKET socket per port, "<root>/run/qbx/<port name>".
//   connect:  the server answers one datagram: 32-bit status (0: connected; else refused, closed)
//   request:  32-bit size of the client's output buffer (0: none), then the input bytes
//   reply:    32-bit status, then the output bytes (their count is the returned output length)
// Integers are little-endian (LittleEndian.h); statuses are those of NtStatus.h.

#include "wire/LittleEndian.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qbx::wire {

inline constexpr std::uint32_t MaxInputBytes = 64 * 1024;
inline constexpr std::uint32_t MaxOutputBytes = 64 * 1024;

// The system folder of the port sockets, to be resolved under the root prefix.
inline constexpr char PortFolder[] = "/run/qbx";

// The socket file of a port name such as u"\\QBXInPort"; empty when the name is not plain ASCII
// letters and digits after the leading backslash.
inline std::string SocketFileName(std::u16string_view portName) {
    if (portName.empty() || portName.front() != u'\\') return {};
    std::string file;
    for (char16_t c : portName.substr(1)) {
        const bool plain = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9');
        if (!plain) return {};
        file.push_back(static_cast<char>(c));
    }
    return file;
}

}  // namespace qbx::wire

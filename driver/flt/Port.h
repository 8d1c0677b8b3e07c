#pragma once
// Communication ports, server side: a named port that clients connect to and send messages.

#include "NtStatus.h"
#include "Objects.h"

#include <cstdint>
#include <functional>
#include <string>

namespace qbx::flt {

// connectingProcess is the client's process; connectionCookie is what the other two callbacks
// receive for this connection.
using ConnectNotify = std::function<NTSTATUS(ClientPort& client, Process* connectingProcess, void*& connectionCookie)>;
using DisconnectNotify = std::function<void(void* connectionCookie)>;
// The buffers are the client's: the filter touches them only through the host's guarded copy,
// which reports a fault as a status. input is null when the client sent no bytes, output when
// it gave no output buffer.
using MessageNotify =
    std::function<NTSTATUS(void* connectionCookie, const void* input, std::uint32_t inputLength, void* output,
                           std::uint32_t outputLength, std::uint32_t& returnOutputLength)>;

inline constexpr std::uint32_t FLT_PORT_ALL_ACCESS = 0x001F0001;

struct PortDefinition {
    std::u16string Name;  // for example u"\\QBXInPort"
    std::uint32_t MaxConnections = 1;
    ConnectNotify Connect;
    DisconnectNotify Disconnect;
    MessageNotify Message;  // empty: the port takes no messages
};

}  // namespace qbx::flt

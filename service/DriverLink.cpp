/*
 * Each driver routine encodes one wire control message and passes it to the port, which opens a
 * connection for that send alone; no state survives between calls.
 */
#include "service/DriverLink.h"

#include <array>

namespace qbx::service {
namespace {

bool SendOperation(ControlPort& port, wire::ControlOperation operation) {
    // An empty span means the send has no output buffer.
    return port.Send(wire::EncodeControlMessage(operation), {});
}

}  // namespace

bool PlugKey(ControlPort& port, std::string_view key) {
    // The key's characters are viewed as bytes without a copy, and their count goes in as
    // DataLength.
    const std::span keyBytes(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
    return port.Send(wire::EncodeControlMessage(wire::ControlOperation::KeyPlugged,
                                                static_cast<std::uint32_t>(key.size()), keyBytes),
                     {});
}

bool UnplugKey(ControlPort& port) { return SendOperation(port, wire::ControlOperation::KeyUnplugged); }

bool QueryKeyStatus(ControlPort& port) {
    std::uint8_t plugged = 0;
    // The send's own result says nothing more: a failed send leaves the byte at 0.
    (void)port.Send(wire::EncodeControlMessage(wire::ControlOperation::CheckKeyStatus),
                    std::span<std::uint8_t>(&plugged, 1));
    // Any nonzero byte the driver wrote counts as plugged.
    return plugged != 0;
}

bool AllowExport(ControlPort& port) { return SendOperation(port, wire::ControlOperation::CanOutSet); }

bool ForbidExport(ControlPort& port) { return SendOperation(port, wire::ControlOperation::CanOutClr); }

bool SetDebugLevel(ControlPort& port, std::uint32_t level) {
    // The level is packed into one little-endian word as Data while DataLength stays 0, the
    // SetDebug layout.
    std::array<std::uint8_t, wire::WordBytes> word{};
    wire::PutLe32(word.data(), level);
    return port.Send(wire::EncodeControlMessage(wire::ControlOperation::SetDebug, 0, word), {});
}

}  // namespace qbx::service

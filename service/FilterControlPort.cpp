/*
 * Sends each control message over a fresh filter port connection.
 */
#include "service/FilterControlPort.h"

#include "platform/portclient/PortClient.h"

namespace qbx::service {

bool FilterControlPort::Send(const ControlMessage& message, std::span<std::uint8_t> output) noexcept {
    platform::PortHandle port;
    // With no connection, nothing is sent and the answer is false.
    if (platform::FAILED(platform::FilterConnectCommunicationPort(wire::ControlPortName, 0, nullptr, 0, nullptr, port)))
        return false;
    std::uint32_t bytesReturned = 0;
    const platform::HRESULT sent = platform::FilterSendMessage(
        port, message.data(), static_cast<std::uint32_t>(message.size()), output.empty() ? nullptr : output.data(),
        static_cast<std::uint32_t>(output.size()), &bytesReturned);
    // The port is closed whatever the send returned, before that result is tested.
    port.Close();
    // Any result other than S_OK, other success codes included, counts as failure.
    return sent == platform::S_OK;
}

}  // namespace qbx::service

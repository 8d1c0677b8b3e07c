// Plugs a fixed benchmark key into the driver through its control port, as the service would,
// so that bench/fuse_fio.sh can measure protected files. Exit status 0 when the driver took it.

#include "wire/ControlMessage.h"
#include "platform/portclient/PortClient.h"

#include <array>
#include <cstdint>
#include <cstdio>

int main() {
    constexpr std::array<std::uint8_t, 16> key{0x0E, 0x32, 0x92, 0x32, 0xEA, 0x6D, 0x0D, 0x73,
                                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    qbx::platform::PortHandle port;
    qbx::platform::HRESULT result =
        qbx::platform::FilterConnectCommunicationPort(qbx::wire::ControlPortName, 0, nullptr, 0, nullptr, port);
    if (qbx::platform::SUCCEEDED(result)) {
        const auto message = qbx::wire::EncodeControlMessage(qbx::wire::ControlOperation::KeyPlugged,
                                                             static_cast<std::uint32_t>(key.size()), key);
        result = qbx::platform::FilterSendMessage(port, message.data(), static_cast<std::uint32_t>(message.size()),
                                                  nullptr, 0, nullptr);
    }
    if (qbx::platform::FAILED(result))
        std::fprintf(stderr, "qbx_bench_plug_key: %08X\n", static_cast<unsigned>(result));
    return qbx::platform::SUCCEEDED(result) ? 0 : 1;
}

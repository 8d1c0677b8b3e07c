#pragma once
// The driver's control port as the driver link sees it: every message opens a connection of its
// own, is sent, and the connection is closed again, whatever the send returned.

#include "wire/ControlMessage.h"

#include <cstdint>
#include <span>

namespace qbx::service {

using wire::ControlMessage;
using wire::ControlOperation;

class ControlPort {
public:
    virtual ~ControlPort() = default;

    // Connects, sends message with output as the output buffer (empty: none), closes. True when
    // the connection was made and the send returned success. Raises nothing.
    virtual bool Send(const ControlMessage& message, std::span<std::uint8_t> output) noexcept = 0;
};

}  // namespace qbx::service

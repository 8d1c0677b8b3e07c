#pragma once
// The driver's control port \QBXInPort reached through the filter port client.

#include "service/ControlPort.h"

namespace qbx::service {

class FilterControlPort : public ControlPort {
public:
    bool Send(const ControlMessage& message, std::span<std::uint8_t> output) noexcept override;
};

}  // namespace qbx::service

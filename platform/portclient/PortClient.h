#pragma once
// The user side of the filter's communication ports: connect to a port by name, send a message
// and wait for the reply, close. Results are HRESULT values as the filter user library gives them.

#include <cstdint>
#include <string>
#include <string_view>

namespace qbx::platform {

using HRESULT = std::int32_t;

constexpr HRESULT HResult(std::uint32_t code) noexcept { return static_cast<HRESULT>(code); }
constexpr bool SUCCEEDED(HRESULT result) noexcept { return result >= 0; }
constexpr bool FAILED(HRESULT result) noexcept { return result < 0; }

inline constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr std::uint32_t ERROR_INVALID_DATA = 13;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t ERROR_PIPE_NOT_CONNECTED = 233;
inline constexpr std::uint32_t ERROR_TIMEOUT = 1460;

constexpr HRESULT HResultFromWin32(std::uint32_t error) noexcept {
    return error == 0 ? 0 : HResult(0x80070000 | (error & 0xFFFF));
}
// A failure status of the filter, as the library hands it on.
constexpr HRESULT HResultFromNt(std::int32_t status) noexcept {
    return HResult(static_cast<std::uint32_t>(status) | 0x10000000);
}

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_ACCESSDENIED = HResult(0x80070005);
inline constexpr HRESULT E_INVALIDARG = HResult(0x80070057);

// An open connection to a port; closed when destroyed.
class PortHandle {
public:
    PortHandle() noexcept = default;
    PortHandle(PortHandle&& other) noexcept;
    PortHandle& operator=(PortHandle&& other) noexcept;
    PortHandle(const PortHandle&) = delete;
    PortHandle& operator=(const PortHandle&) = delete;
    ~PortHandle();

    void Close() noexcept;
    bool IsOpen() const noexcept { return fd_ >= 0; }

private:
    friend HRESULT FilterConnectCommunicationPort(std::u16string_view, std::uint32_t, const void*, std::uint16_t,
                                                  const void*, PortHandle&);
    friend HRESULT FilterSendMessage(const PortHandle&, const void*, std::uint32_t, void*, std::uint32_t,
                                     std::uint32_t*);
    int fd_ = -1;
};

// Connects to the port named portName (for example u"\\QBXInPort"). The ports take no options,
// connection context or security attributes: options must be 0, the others null.
// Results: S_OK; HResultFromWin32(ERROR_FILE_NOT_FOUND) when no filter serves the port;
// E_ACCESSDENIED when the port refuses this user; HResultFromNt(status) when the filter refuses.
HRESULT FilterConnectCommunicationPort(std::u16string_view portName, std::uint32_t options, const void* context,
                                       std::uint16_t sizeOfContext, const void* securityAttributes, PortHandle& port);

// Sends one message and waits for the reply: S_OK when the filter's status is a success,
// HResultFromNt(status) otherwise. At most outSize reply bytes are copied to outBuffer; their
// count goes to *bytesReturned (when given).
HRESULT FilterSendMessage(const PortHandle& port, const void* inBuffer, std::uint32_t inSize, void* outBuffer,
                          std::uint32_t outSize, std::uint32_t* bytesReturned);

}  // namespace qbx::platform

// The socket server of the communication ports: any datagram from a connected root client. The
// filter must be handed exactly the input bytes and the output size the datagram names, and the
// client must get back one reply: the filter's status and exactly the bytes it returned, or the
// invalid-parameter status alone for a datagram the wire format does not admit.

#include "FuzzSupport.h"

#include "driver/host/CommunicationPort.h"
#include "driver/host/SocketPortServer.h"
#include "wire/LittleEndian.h"
#include "wire/PortDatagram.h"
#include "platform/UniqueFd.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using namespace qbx;
using fuzz::Require;

// What the filter's message callback is to answer, and what it was handed.
struct Exchange {
    // Held by OnMessage and by the entry point alike, so the answer set before a datagram and the
    // record read after it are not seen half written.
    std::mutex lock;
    flt::NTSTATUS status = flt::STATUS_SUCCESS;
    // The byte count the callback claims to return; it is clipped to the output length it is
    // handed.
    std::uint32_t answerBytes = 0;
    std::uint8_t fill = 0;
    // Reset for each input, so the count shows how many times this one datagram reached the
    // filter.
    int calls = 0;
    std::vector<std::uint8_t> input;
    std::uint32_t outputLength = 0;
};

// One instance lives for the whole fuzzing run: the constructor starts the server, connects once
// and consumes the zero word the server sends on acceptance.
class PortUnderTest {
public:
    // The connect callback always accepts and the disconnect callback does nothing; every message
    // goes to OnMessage.
    PortUnderTest()
        : port_(flt::PortDefinition{u"\\QBXInPort", 1,
                                    [](flt::ClientPort&, flt::Process*, void*&) { return flt::STATUS_SUCCESS; },
                                    [](void*) {},
                                    [this](void*, const void* input, std::uint32_t inputLength, void* output,
                                           std::uint32_t outputLength, std::uint32_t& returned) {
                                        return OnMessage(input, inputLength, output, outputLength, returned);
                                    }}) {
        const std::string path = (fuzz::ScratchFolder() / "QBXInPort").string();
        Require(host::SocketPortServer::Start(port_, path, nullptr, server_) == flt::STATUS_SUCCESS,
                "the socket server does not start");
        // SOCK_SEQPACKET keeps datagram boundaries, so each recv yields exactly one reply.
        client_.Reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copying size + 1 bytes carries the terminating null into sun_path.
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        Require(::connect(client_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0,
                "cannot connect");
        // A ten-second receive timeout turns a missing reply into a failed Require instead of a
        // hang.
        const timeval patience{10, 0};
        ::setsockopt(client_.Get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        Require(Receive() == std::vector<std::uint8_t>(wire::WordBytes, 0), "the connection is refused");
    }

    Exchange exchange;

    // Sends one datagram and gives the one reply.
    std::vector<std::uint8_t> RoundTrip(const std::vector<std::uint8_t>& datagram) {
        ssize_t sent = 0;
        // The send is retried after a signal; anything shorter than the whole datagram fails the
        // run.
        do sent = ::send(client_.Get(), datagram.data(), datagram.size(), MSG_NOSIGNAL);
        while (sent < 0 && errno == EINTR);
        Require(sent == static_cast<ssize_t>(datagram.size()), "the datagram cannot be sent");
        return Receive();
    }

private:
    std::vector<std::uint8_t> Receive() {
        // The buffer is one byte longer than the largest valid reply; with MSG_TRUNC recv returns
        // the real length, so a full buffer means an oversized reply.
        std::vector<std::uint8_t> reply(wire::WordBytes + wire::MaxOutputBytes + 1);
        // libFuzzer's alarm signal interrupts a receive that has a timeout.
        ssize_t received = 0;
        do received = ::recv(client_.Get(), reply.data(), reply.size(), MSG_TRUNC);
        while (received < 0 && errno == EINTR);
        Require(received >= 0, "no reply from the server");
        Require(static_cast<std::size_t>(received) < reply.size(), "a reply longer than the largest output");
        reply.resize(static_cast<std::size_t>(received));
        return reply;
    }

    flt::NTSTATUS OnMessage(const void* input, std::uint32_t inputLength, void* output, std::uint32_t outputLength,
                            std::uint32_t& returned) {
        std::lock_guard hold(exchange.lock);
        ++exchange.calls;
        // A null pointer must come with a zero length and a non-null one with a non-zero length,
        // for input and output alike.
        Require((input == nullptr) == (inputLength == 0), "an input pointer that does not match its length");
        Require((output == nullptr) == (outputLength == 0), "an output pointer that does not match its length");
        const auto* bytes = static_cast<const std::uint8_t*>(input);
        exchange.input.assign(bytes, bytes + inputLength);
        exchange.outputLength = outputLength;
        // The whole buffer is the filter's to write, whatever it returns.
        if (outputLength > 0) std::memset(output, exchange.fill, outputLength);
        // An answerBytes of 1000 with an outputLength of 16 returns 16; with an outputLength of 0
        // it returns 0.
        returned = std::min(exchange.answerBytes, outputLength);
        return exchange.status;
    }

    host::CommunicationPort port_;
    std::unique_ptr<host::SocketPortServer> server_;
    platform::UniqueFd client_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Static, so the server and its one connection persist between inputs.
    static PortUnderTest port;
    FuzzedDataProvider input(data, size);
    {
        std::lock_guard hold(port.exchange.lock);
        port.exchange.status = input.ConsumeBool() ? flt::STATUS_SUCCESS : flt::STATUS_INVALID_PARAMETER;
        port.exchange.answerBytes = input.ConsumeIntegral<std::uint32_t>();
        port.exchange.fill = input.ConsumeIntegral<std::uint8_t>();
        port.exchange.calls = 0;
    }
    // Some datagrams grow to the limits of the wire format.
    const std::size_t padding = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::size_t>(0, 70000) : 0;
    std::vector<std::uint8_t> datagram = input.ConsumeRemainingBytes<std::uint8_t>();
    datagram.resize(datagram.size() + padding, 0xA5);

    const std::vector<std::uint8_t> reply = port.RoundTrip(datagram);

    // The lock stays held through every check below, so the record cannot change while it is read.
    std::lock_guard hold(port.exchange.lock);
    const Exchange& seen = port.exchange;
    Require(reply.size() >= wire::WordBytes, "a reply without a status");
    const std::uint32_t status = wire::GetLe32(reply.data());
    // The first word names the output size: a datagram of 3 bytes is not admitted, while one word
    // with a value of 0 is admitted and gives the filter empty input and no output.
    const bool admitted = datagram.size() >= wire::WordBytes &&
                          datagram.size() - wire::WordBytes <= wire::MaxInputBytes &&
                          wire::GetLe32(datagram.data()) <= wire::MaxOutputBytes;
    if (!admitted) {
        Require(seen.calls == 0, "the filter was handed a datagram the wire format does not admit");
        Require(reply.size() == wire::WordBytes && status == static_cast<std::uint32_t>(flt::STATUS_INVALID_PARAMETER),
                "a datagram the wire format does not admit is not refused alone");
        return 0;
    }
    Require(seen.calls == 1, "the filter was not handed the datagram exactly once");
    // Both the bytes and the count must match, because std::equal alone stops at the end of the
    // shorter range.
    Require(std::equal(seen.input.begin(), seen.input.end(), datagram.begin() + wire::WordBytes, datagram.end()) &&
                seen.input.size() == datagram.size() - wire::WordBytes,
            "the filter was handed other input bytes");
    Require(seen.outputLength == wire::GetLe32(datagram.data()), "the filter was handed another output size");
    Require(status == static_cast<std::uint32_t>(seen.status), "the reply carries another status");
    // With answerBytes 5 and an output size of 8, the reply is the status word followed by 5 fill
    // bytes.
    const std::size_t returned = std::min(seen.answerBytes, seen.outputLength);
    Require(reply.size() == wire::WordBytes + returned, "the reply carries another number of bytes");
    Require(std::all_of(reply.begin() + wire::WordBytes, reply.end(), [&](std::uint8_t b) { return b == seen.fill; }),
            "the reply carries other bytes");
    return 0;
}

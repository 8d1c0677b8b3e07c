// The driver's control-message handler in the simulator: any datagram with any output buffer,
// each on a fresh connection as the service sends it. A message that succeeds does what its
// operation says; one that fails leaves every switch and the key as they were; the answer never
// claims more bytes than the buffer holds.

#include "FuzzSupport.h"

#include "driver/core/Driver.h"
#include "wire/ControlMessage.h"
#include "wire/LittleEndian.h"
#include "driver/sim/Simulator.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

using namespace qbx;
using fuzz::Require;

// One simulator with one volume, a service thread in its own process, and the driver loaded by
// DriverEntry while bound to the system thread.
struct LoadedDriver {
    sim::Simulator simulator;
    sim::SimThread& service = simulator.AddThread(simulator.AddProcess("QBX_S"));
    std::unique_ptr<core::Driver> driver;

    LoadedDriver() {
        simulator.AddVolume({});
        auto bound = simulator.Bind(simulator.SystemThread());
        Require(core::Driver::DriverEntry(simulator, driver) == flt::STATUS_SUCCESS, "the driver does not load");
    }
};

// The driver state a control message may change; the defaulted comparison checks all four fields
// at once.
struct Switches {
    bool protectionOn;
    bool exportForbidden;
    std::uint32_t debugLevel;
    DataCipher::KeyBytes key;
    bool operator==(const Switches&) const = default;
};

Switches Read(core::Driver& driver) {
    return {driver.ProtectionOn(), driver.ExportForbidden(), driver.Debug().Level(), driver.Cipher().KeyArea()};
}

std::uint32_t WordAt(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    return wire::GetLe32(bytes.data() + offset);
}

// What a successful message must have done.
void CheckDone(const std::vector<std::uint8_t>& message, const Switches& before, const Switches& after,
               std::span<const std::uint8_t> output, std::uint32_t returned) {
    // Every case reads its operation word first, so a success on fewer than four bytes is a
    // failure in itself.
    Require(message.size() >= 4, "a message without an operation succeeded");
    // Starts from the state before the message and changes only what the operation is meant to
    // change, so any other change fails the comparison below.
    Switches expected = before;
    switch (static_cast<wire::ControlOperation>(WordAt(message, wire::OperationOffset))) {
        case wire::ControlOperation::KeyPlugged:
            Require(message.size() >= wire::DataOffset + wire::KeyAreaInMessage, "a short key was taken");
            std::copy_n(message.begin() + wire::DataOffset, wire::KeyAreaInMessage, expected.key.begin());
            expected.protectionOn = true;
            break;
        case wire::ControlOperation::KeyUnplugged:
            expected.protectionOn = false;
            break;
        case wire::ControlOperation::CheckKeyStatus:
            // The status query must answer exactly one byte: 1 if protection was on before the
            // message, else 0.
            Require(returned == 1 && output[0] == (before.protectionOn ? 1 : 0), "the key status answer is wrong");
            break;
        // CanOutSet clears exportForbidden and CanOutClr sets it.
        case wire::ControlOperation::CanOutSet:
            expected.exportForbidden = false;
            break;
        case wire::ControlOperation::CanOutClr:
            expected.exportForbidden = true;
            break;
        case wire::ControlOperation::SetDebug:
            Require(message.size() >= wire::DataOffset + wire::DebugLevelInMessage, "a short level was taken");
            expected.debugLevel = WordAt(message, wire::DataOffset);
            break;
        default:
            fuzz::Fail("an unknown operation succeeded");
    }
    Require(after == expected, "the switches differ from what the operation says");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Loaded once and kept across inputs, so each input compares against the state earlier inputs
    // left rather than a fresh driver.
    static LoadedDriver loaded;
    FuzzedDataProvider input(data, size);
    // The output buffer size, from zero up to twice a full message, is taken first; all remaining
    // bytes become the message.
    std::vector<std::uint8_t> output(input.ConsumeIntegralInRange<std::size_t>(0, 2 * wire::ControlMessageBytes));
    const std::vector<std::uint8_t> message = input.ConsumeRemainingBytes<std::uint8_t>();

    const Switches before = Read(*loaded.driver);
    sim::SimPortClient client;
    Require(loaded.simulator.ConnectPort(loaded.service, wire::ControlPortName, client) == flt::STATUS_SUCCESS,
            "the control port refuses a connection");
    std::uint32_t returned = 0;
    const flt::NTSTATUS status = client.Send(message, output, returned);
    // Disconnecting before reading the state makes each input use its own connection, as the
    // service does.
    client.Disconnect();
    const Switches after = Read(*loaded.driver);

    Require(returned <= output.size(), "more output returned than the buffer holds");
    if (flt::NT_SUCCESS(status))
        CheckDone(message, before, after, output, returned);
    else
        Require(after == before, "a refused message changed the switches");
    Require(loaded.simulator.Violations().empty(), "the simulator saw a violation");
    // Debug lines are cleared so they do not build up over the many inputs that share the
    // simulator.
    loaded.simulator.ClearDebugLines();
    return 0;
}

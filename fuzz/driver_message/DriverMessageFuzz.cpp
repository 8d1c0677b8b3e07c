// The driver's control-message handler in the simulator: any datagram with any output buffer,
// each on a fresh connection as the service sends it. A message that succeeds does what its
// operation says; one that fails leaves every switch and the key as they were; the answer never
// claims more bytes than the buffer holds.

#include "FuzzSupport.h"

#include "driver/core/ControlMessage.h"
#include "driver/core/Driver.h"
#include "driver/flt/PortWire.h"
#include "driver/sim/Simulator.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

using namespace qbx;
using fuzz::Require;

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
    return flt::wire::GetWord(bytes.data() + offset);
}

// What a successful message must have done.
void CheckDone(const std::vector<std::uint8_t>& message, const Switches& before, const Switches& after,
               std::span<const std::uint8_t> output, std::uint32_t returned) {
    Require(message.size() >= 4, "a message without an operation succeeded");
    Switches expected = before;
    switch (static_cast<core::ControlOperation>(WordAt(message, core::OperationOffset))) {
    case core::ControlOperation::KeyPlugged:
        Require(message.size() >= core::DataOffset + core::KeyAreaInMessage, "a short key was taken");
        std::copy_n(message.begin() + core::DataOffset, core::KeyAreaInMessage, expected.key.begin());
        expected.protectionOn = true;
        break;
    case core::ControlOperation::KeyUnplugged:
        expected.protectionOn = false;
        break;
    case core::ControlOperation::CheckKeyStatus:
        Require(returned == 1 && output[0] == (before.protectionOn ? 1 : 0), "the key status answer is wrong");
        break;
    case core::ControlOperation::CanOutSet:
        expected.exportForbidden = false;
        break;
    case core::ControlOperation::CanOutClr:
        expected.exportForbidden = true;
        break;
    case core::ControlOperation::SetDebug:
        Require(message.size() >= core::DataOffset + core::DebugLevelInMessage, "a short level was taken");
        expected.debugLevel = WordAt(message, core::DataOffset);
        break;
    default:
        fuzz::Fail("an unknown operation succeeded");
    }
    Require(after == expected, "the switches differ from what the operation says");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static LoadedDriver loaded;
    FuzzedDataProvider input(data, size);
    std::vector<std::uint8_t> output(input.ConsumeIntegralInRange<std::size_t>(0, 2 * core::ControlMessageBytes));
    const std::vector<std::uint8_t> message = input.ConsumeRemainingBytes<std::uint8_t>();

    const Switches before = Read(*loaded.driver);
    sim::SimPortClient client;
    Require(loaded.simulator.ConnectPort(loaded.service, core::ControlPortName, client) == flt::STATUS_SUCCESS,
            "the control port refuses a connection");
    std::uint32_t returned = 0;
    const flt::NTSTATUS status = client.Send(message, output, returned);
    client.Disconnect();
    const Switches after = Read(*loaded.driver);

    Require(returned <= output.size(), "more output returned than the buffer holds");
    if (flt::NT_SUCCESS(status))
        CheckDone(message, before, after, output, returned);
    else
        Require(after == before, "a refused message changed the switches");
    Require(loaded.simulator.Violations().empty(), "the simulator saw a violation");
    loaded.simulator.ClearDebugLines();
    return 0;
}

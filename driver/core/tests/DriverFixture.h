/*
 * Test base that owns a simulator with one default volume and a thread in a process named QBX_S,
 * loads the driver into it on demand and talks to it over the control port. Load must run before
 * any Send helper, because the ports exist only once DriverEntry has succeeded. TearDown destroys
 * the driver before reading the simulator's leak, violation and live-context checks, so these
 * checks see the driver's own cleanup. Every Send opens a new connection, so no message depends on
 * connection state left by an earlier one.
 */
#pragma once
// A driver loaded into a fresh simulator; every test ends by checking that nothing leaked.

#include "wire/ControlMessage.h"
#include "driver/core/Driver.h"
#include "driver/sim/Simulator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qbx::core::testing {

class DriverFixture : public ::testing::Test {
protected:
    // The options reach the simulator before volume and service are built from it, so derived
    // fixtures can shape the simulator by passing their own options.
    explicit DriverFixture(sim::SimOptions options = {}) : sim(std::move(options)) {}

    flt::NTSTATUS Load() {
        // The binding is kept in scope so that DriverEntry runs as the simulator's system thread.
        auto bound = sim.Bind(sim.SystemThread());
        return Driver::DriverEntry(sim, driver);
    }

    void TearDown() override {
        // The driver is reset first so that anything it frees on destruction is already freed when
        // the checks below read the simulator.
        driver.reset();
        EXPECT_EQ(sim.Leaks(), "");
        EXPECT_THAT(sim.Violations(), ::testing::IsEmpty());
        EXPECT_EQ(sim.LiveContexts(), 0);
    }

    // One message on a fresh control connection, as the service sends it.
    flt::NTSTATUS Send(std::span<const std::uint8_t> message, std::span<std::uint8_t> output = {},
                       std::uint32_t* returned = nullptr) {
        sim::SimPortClient client;
        // A failed connect is returned as it is: no message is sent and returned is left
        // untouched.
        const flt::NTSTATUS connected = sim.ConnectPort(service, wire::ControlPortName, client);
        if (!flt::NT_SUCCESS(connected)) return connected;
        std::uint32_t count = 0;
        const flt::NTSTATUS status = client.Send(message, output, count);
        if (returned != nullptr) *returned = count;
        return status;
    }
    flt::NTSTATUS Send(wire::ControlOperation operation, std::uint32_t dataLength = 0,
                       std::span<const std::uint8_t> data = {}) {
        // The length is a separate argument and need not equal data.size(); the key tests send 20
        // bytes with a length of 16.
        const wire::ControlMessage message = wire::EncodeControlMessage(operation, dataLength, data);
        return Send(message);
    }
    // The CheckKeyStatus answer, or -1 when the message failed.
    int KeyStatus() {
        const wire::ControlMessage message = wire::EncodeControlMessage(wire::ControlOperation::CheckKeyStatus);
        // The value 0xEE differs from both answers, but only a returned count of exactly 1 proves
        // that a byte was written.
        std::uint8_t answer = 0xEE;
        std::uint32_t returned = 0;
        if (!flt::NT_SUCCESS(Send(message, std::span(&answer, 1), &returned)) || returned != 1) return -1;
        return answer;
    }
    flt::NTSTATUS SetDebug(std::uint32_t level) {
        // The level is packed little-endian, so 0x40 becomes 40 00 00 00 and 0x100 becomes 00 01
        // 00 00.
        const std::uint8_t data[4] = {static_cast<std::uint8_t>(level), static_cast<std::uint8_t>(level >> 8),
                                      static_cast<std::uint8_t>(level >> 16), static_cast<std::uint8_t>(level >> 24)};
        return Send(wire::ControlOperation::SetDebug, 0, data);
    }

    std::vector<std::string> Lines() const { return sim.DebugLines(); }

    // sim must stay the first member, because volume and service are initialized from it in
    // declaration order.
    sim::Simulator sim;
    sim::SimVolume& volume = sim.AddVolume({});
    // Send connects as this thread.
    sim::SimThread& service = sim.AddThread(sim.AddProcess("QBX_S"));
    // DriverEntry sets this member. It stays null when the load fails.
    std::unique_ptr<Driver> driver;
};

}  // namespace qbx::core::testing

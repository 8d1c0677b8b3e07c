// Control messages and the two ports, through the simulator's in-process clients.

#include "DriverFixture.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace qbx::core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class MessagesTest : public DriverFixture {
protected:
    void SetUp() override {
        ASSERT_EQ(Load(), flt::STATUS_SUCCESS);
        // The load lines are cleared so that each test sees only the lines of its own messages.
        sim.ClearDebugLines();
    }
};

// Later tests compare against these load values when they check that state did not change.
TEST_F(MessagesTest, LoadValuesBeforeAnyMessage) {
    EXPECT_EQ(KeyStatus(), 0);
    EXPECT_FALSE(driver->ProtectionOn());
    EXPECT_TRUE(driver->ExportForbidden());
    EXPECT_EQ(driver->Debug().Level(), 0x34Fu);
    EXPECT_EQ(driver->Cipher().KeyArea(), DataCipher::KeyBytes{});
}

TEST_F(MessagesTest, KeyPluggedTakesBytes8To23AndSwitchesProtectionOn) {
    std::array<std::uint8_t, 20> text{};
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>('A' + i);
    // Twenty bytes follow the header with a length of 16; only the first 16, 'A' to 'P', become
    // the key.
    ASSERT_EQ(Send(wire::ControlOperation::KeyPlugged, 16, text), flt::STATUS_SUCCESS);
    DataCipher::KeyBytes expected{};
    std::copy_n(text.begin(), expected.size(), expected.begin());
    EXPECT_EQ(driver->Cipher().KeyArea(), expected);
    EXPECT_EQ(KeyStatus(), 1);

    // The key stays in force after KeyUnplugged: only the switch goes off.
    ASSERT_EQ(Send(wire::ControlOperation::KeyUnplugged), flt::STATUS_SUCCESS);
    EXPECT_EQ(KeyStatus(), 0);
    EXPECT_EQ(driver->Cipher().KeyArea(), expected);
    // KeyStatus sends a message of its own, so its lines come between the others.
    EXPECT_THAT(Lines(), ElementsAre("QBXFlt Message: KeyPlugged!", "QBXFlt Message: CheckKeyStauts!",
                                     "QBXFlt Message: KeyUnplugged!", "QBXFlt Message: CheckKeyStauts!"));
}

TEST_F(MessagesTest, PluggedKeyEnciphersLikeTheCipherWithThatKey) {
    const std::array<std::uint8_t, 16> key{'0', '1', '2', '3', '4', '5', '6', '7',
                                           '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
    ASSERT_EQ(Send(wire::ControlOperation::KeyPlugged, 16, key), flt::STATUS_SUCCESS);
    DataCipher reference;
    reference.PlugKey(key);
    // Both start as 16 zero bytes, so any difference comes from the key.
    std::array<std::uint8_t, 16> viaDriver{}, viaReference{};
    driver->Cipher().EncryptBuffer(viaDriver.data(), viaDriver.size());
    reference.EncryptBuffer(viaReference.data(), viaReference.size());
    EXPECT_EQ(viaDriver, viaReference);
}

TEST_F(MessagesTest, ExportSwitchFollowsCanOutSetAndCanOutClr) {
    ASSERT_EQ(Send(wire::ControlOperation::CanOutSet), flt::STATUS_SUCCESS);
    EXPECT_FALSE(driver->ExportForbidden());
    ASSERT_EQ(Send(wire::ControlOperation::CanOutClr), flt::STATUS_SUCCESS);
    EXPECT_TRUE(driver->ExportForbidden());
    EXPECT_THAT(Lines(), ElementsAre("QBXFlt Message: CanOutSet!", "QBXFlt Message: CanOutClr!"));
}

struct MalformedCase {
    const char* name;
    std::vector<std::uint8_t> message;
    // Says whether an error line is expected in addition to the refusal.
    bool errorLine;
};

class MalformedMessageTest : public MessagesTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedMessageTest, IsRefusedWithoutChangingState) {
    const MalformedCase& c = GetParam();
    EXPECT_EQ(Send(c.message), flt::STATUS_INVALID_PARAMETER);
    // Whatever is wrong with the message, protection, key and debug level keep their load values.
    EXPECT_FALSE(driver->ProtectionOn());
    EXPECT_EQ(driver->Cipher().KeyArea(), DataCipher::KeyBytes{});
    EXPECT_EQ(driver->Debug().Level(), 0x34Fu);
    if (c.errorLine) {
        EXPECT_THAT(Lines(), ::testing::Contains(::testing::HasSubstr("QBXFlt Message: error")));
    }
}

// The message is encoded with 16 data bytes of 0x5A and cut to its first bytes; the count may not
// exceed the encoded size. A count of 24 keeps the 8-byte header and the whole key, while 23 drops
// the key's last byte.
std::vector<std::uint8_t> Prefix(wire::ControlOperation operation, std::size_t bytes) {
    const wire::ControlMessage whole = wire::EncodeControlMessage(operation, 16, std::vector<std::uint8_t>(16, 0x5A));
    return {whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(bytes)};
}

// Each case is shorter than its operation needs (24 bytes for a key, 12 for a level) or names no
// known operation.
INSTANTIATE_TEST_SUITE_P(
    Messages, MalformedMessageTest,
    ::testing::Values(MalformedCase{"empty", {}, true}, MalformedCase{"three_bytes", {0, 0, 0}, true},
                      MalformedCase{"key_of_23_bytes", Prefix(wire::ControlOperation::KeyPlugged, 23), true},
                      MalformedCase{"key_header_only", Prefix(wire::ControlOperation::KeyPlugged, 8), true},
                      MalformedCase{"debug_of_11_bytes", Prefix(wire::ControlOperation::SetDebug, 11), true},
                      MalformedCase{"operation_6", Prefix(static_cast<wire::ControlOperation>(6), 1032), true},
                      MalformedCase{"operation_all_ones", {0xFF, 0xFF, 0xFF, 0xFF}, true}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(MessagesTest, ErrorLinesCarryTheirText) {
    const std::uint8_t three[3] = {0, 0, 0};
    // The statuses are ignored here; only the two error texts are checked.
    Send(three);
    Send(Prefix(static_cast<wire::ControlOperation>(6), 1032));
    EXPECT_THAT(Lines(), ElementsAre("QBXFlt Message: error paramters!", "QBXFlt Message: error operation=6!"));
}

TEST_F(MessagesTest, ShortestWholeKeyAndLevelAreAccepted) {
    EXPECT_EQ(Send(Prefix(wire::ControlOperation::KeyPlugged, 24)), flt::STATUS_SUCCESS);
    EXPECT_TRUE(driver->ProtectionOn());
    std::vector<std::uint8_t> level = Prefix(wire::ControlOperation::SetDebug, 12);
    // Bytes 8 to 11 carry the level little-endian, here 0x40.
    level[8] = 0x40;
    level[9] = level[10] = level[11] = 0;
    EXPECT_EQ(Send(level), flt::STATUS_SUCCESS);
    EXPECT_EQ(driver->Debug().Level(), 0x40u);
}

TEST_F(MessagesTest, CheckKeyStatusWithoutOutputBufferIsRefusedWithoutErrorLine) {
    // Without an output buffer the request is refused, but only the ordinary line is printed, with
    // no error line.
    EXPECT_EQ(Send(wire::ControlOperation::CheckKeyStatus), flt::STATUS_INVALID_PARAMETER);
    EXPECT_THAT(Lines(), ElementsAre("QBXFlt Message: CheckKeyStauts!"));
}

TEST_F(MessagesTest, CheckKeyStatusAnswersExactlyOneByte) {
    const wire::ControlMessage message = wire::EncodeControlMessage(wire::ControlOperation::CheckKeyStatus);
    std::array<std::uint8_t, 8> output;
    // Eight bytes are offered; only the first receives the answer 0, and the rest keep 0xEE.
    output.fill(0xEE);
    std::uint32_t returned = 0;
    ASSERT_EQ(Send(message, output, &returned), flt::STATUS_SUCCESS);
    EXPECT_EQ(returned, 1u);
    EXPECT_EQ(output[0], 0);
    EXPECT_EQ(output[1], 0xEE);
}

TEST_F(MessagesTest, SetDebugZeroSilencesEveryGatedLine) {
    // Level 0 silences the message lines and the error lines alike, including those for the
    // unknown operation 9 and the empty message.
    ASSERT_EQ(SetDebug(0), flt::STATUS_SUCCESS);
    Send(wire::ControlOperation::KeyUnplugged);
    Send(static_cast<wire::ControlOperation>(9));
    Send(std::vector<std::uint8_t>{});
    EXPECT_THAT(Lines(), IsEmpty());
    ASSERT_EQ(SetDebug(0x40), flt::STATUS_SUCCESS);
    // The new level is printed as four hex digits.
    EXPECT_THAT(Lines(), ElementsAre("QBXFlt Message: set debug Level=0040!"));
    sim.ClearDebugLines();
    // Destroying the driver runs its unload.
    driver.reset();
    // Only the unconditional line of the unload is left.
    EXPECT_THAT(Lines(), ElementsAre("QBXFlt Enter Unload!"));
}

TEST_F(MessagesTest, FaultReadingTheOperationReturnsItsCode) {
    // With GuardedCopyFault set to 1, the first guarded copy, which reads the operation word,
    // raises; its code is returned and logged.
    sim.Faults.GuardedCopyFault = 1;
    EXPECT_EQ(Send(wire::ControlOperation::KeyUnplugged), flt::STATUS_ACCESS_VIOLATION);
    EXPECT_THAT(Lines(), ElementsAre("QBXFlt Message: ExceptionCode=C0000005"));
    // At level 0x100 the same fault is still returned but not logged.
    ASSERT_EQ(SetDebug(0x100), flt::STATUS_SUCCESS);
    sim.ClearDebugLines();
    sim.Faults.GuardedCopyFault = 1;
    EXPECT_EQ(Send(wire::ControlOperation::KeyUnplugged), flt::STATUS_ACCESS_VIOLATION);
    EXPECT_THAT(Lines(), IsEmpty());
}

TEST_F(MessagesTest, FaultReadingTheKeyLeavesKeyAndSwitchAsTheyWere) {
    sim.Faults.GuardedCopyFault = 2;  // the operation word passes, the key raises
    EXPECT_EQ(Send(wire::ControlOperation::KeyPlugged, 16, std::vector<std::uint8_t>(16, 1)),
              flt::STATUS_ACCESS_VIOLATION);
    // Protection and the key keep their load values.
    EXPECT_FALSE(driver->ProtectionOn());
    EXPECT_EQ(driver->Cipher().KeyArea(), DataCipher::KeyBytes{});
}

TEST_F(MessagesTest, FaultWritingTheAnswerReturnsItsCode) {
    const wire::ControlMessage message = wire::EncodeControlMessage(wire::ControlOperation::CheckKeyStatus);
    std::uint8_t answer = 0xEE;
    std::uint32_t returned = 7;
    // The second guarded copy, which writes the answer, raises with this code; the answer byte is
    // left alone and the returned count is zeroed.
    sim.Faults.GuardedCopyCode = flt::STATUS_INVALID_PARAMETER;
    sim.Faults.GuardedCopyFault = 2;
    EXPECT_EQ(Send(message, std::span(&answer, 1), &returned), flt::STATUS_INVALID_PARAMETER);
    EXPECT_EQ(answer, 0xEE);
    EXPECT_EQ(returned, 0u);
}

TEST_F(MessagesTest, ControlPortTakesAHundredConnections) {
    // A hundred connections succeed, the next one hits the limit, and freeing any one slot lets a
    // new client in.
    std::vector<sim::SimPortClient> clients(100);
    for (auto& client : clients)
        ASSERT_EQ(sim.ConnectPort(service, wire::ControlPortName, client), flt::STATUS_SUCCESS);
    sim::SimPortClient extra;
    EXPECT_EQ(sim.ConnectPort(service, wire::ControlPortName, extra), flt::STATUS_CONNECTION_COUNT_LIMIT);
    clients[37].Disconnect();
    EXPECT_EQ(sim.ConnectPort(service, wire::ControlPortName, extra), flt::STATUS_SUCCESS);
}

TEST_F(MessagesTest, TwoControlClientsDisconnectInEitherOrder) {
    // Whichever client leaves first, the one that stays can still send messages.
    for (bool firstGoesFirst : {true, false}) {
        sim::SimPortClient first, second;
        ASSERT_EQ(sim.ConnectPort(service, wire::ControlPortName, first), flt::STATUS_SUCCESS);
        ASSERT_EQ(sim.ConnectPort(service, wire::ControlPortName, second), flt::STATUS_SUCCESS);
        sim::SimPortClient& leaving = firstGoesFirst ? first : second;
        sim::SimPortClient& staying = firstGoesFirst ? second : first;
        leaving.Disconnect();
        EXPECT_EQ(staying.Send(wire::EncodeControlMessage(wire::ControlOperation::CanOutSet)), flt::STATUS_SUCCESS);
        staying.Disconnect();
    }
    // Both rounds sent CanOutSet, so export is allowed at the end.
    EXPECT_FALSE(driver->ExportForbidden());
}

TEST_F(MessagesTest, ExemptionPortHoldsOneProcessAtATime) {
    sim::SimThread& tool = sim.AddThread(sim.AddProcess("backup.exe"));
    sim::SimThread& other = sim.AddThread(sim.AddProcess("other.exe"));
    sim::SimPortClient exempt;
    ASSERT_EQ(sim.ConnectPort(tool, wire::ExemptionPortName, exempt), flt::STATUS_SUCCESS);
    // The exempt process is the process of the thread that connected.
    EXPECT_EQ(driver->ExemptProcess(), &tool.Owner);

    sim::SimPortClient second;
    // A second process is refused while one is held, and the first process stays exempt.
    EXPECT_EQ(sim.ConnectPort(other, wire::ExemptionPortName, second), flt::STATUS_CONNECTION_COUNT_LIMIT);
    EXPECT_EQ(driver->ExemptProcess(), &tool.Owner);
    // The exemption port takes no messages.
    EXPECT_NE(exempt.Send(wire::EncodeControlMessage(wire::ControlOperation::CanOutSet)), flt::STATUS_SUCCESS);

    exempt.Disconnect();
    // Disconnecting clears the exemption and frees the slot for another process.
    EXPECT_EQ(driver->ExemptProcess(), nullptr);
    ASSERT_EQ(sim.ConnectPort(other, wire::ExemptionPortName, second), flt::STATUS_SUCCESS);
    EXPECT_EQ(driver->ExemptProcess(), &other.Owner);
}

TEST_F(MessagesTest, UnloadDisconnectsClientsAndClearsTheExemption) {
    sim::SimThread& tool = sim.AddThread(sim.AddProcess("backup.exe"));
    sim::SimPortClient exempt, control;
    ASSERT_EQ(sim.ConnectPort(tool, wire::ExemptionPortName, exempt), flt::STATUS_SUCCESS);
    ASSERT_EQ(sim.ConnectPort(service, wire::ControlPortName, control), flt::STATUS_SUCCESS);
    // Unloading with clients still connected closes both ports, and the old control client then
    // gets STATUS_PORT_DISCONNECTED.
    ASSERT_EQ(sim.UnloadFilter(), flt::STATUS_SUCCESS);
    EXPECT_EQ(driver->ExemptProcess(), nullptr);
    EXPECT_EQ(control.Send(wire::EncodeControlMessage(wire::ControlOperation::KeyUnplugged)),
              flt::STATUS_PORT_DISCONNECTED);
    EXPECT_FALSE(sim.PortExists(wire::ControlPortName));
    EXPECT_FALSE(sim.PortExists(wire::ExemptionPortName));
}

}  // namespace
}  // namespace qbx::core::testing

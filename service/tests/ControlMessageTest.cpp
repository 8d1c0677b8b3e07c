/*
 * Checks the bytes that the driver-link routines send, through a RecordingPort that keeps each
 * message and can refuse sends or report a plugged key. Each test reads the recorded message and
 * compares its leading bytes. It also requires every byte after them to be zero.
 */
#include "RecordingPort.h"

#include "service/DriverLink.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qbx::service::test {
namespace {

// The check holds when offset equals the message size, since an empty range is all zero.
bool ZeroFrom(const ControlMessage& message, std::size_t offset) {
    return std::all_of(message.begin() + static_cast<std::ptrdiff_t>(offset), message.end(),
                       [](std::uint8_t b) { return b == 0; });
}

TEST(ControlMessage, PlugKeySendsTheKeyLengthAndBytesAndZerosAfterThem) {
    RecordingPort port;
    ASSERT_TRUE(PlugKey(port, "0123456789ABCDEF"));
    const ControlMessage m = port.Messages().at(0);
    ASSERT_EQ(m.size(), 1032u);
    // Bytes 0-3 hold the operation code 0 and bytes 4-7 hold the key length little-endian: 16 is
    // 10 00 00 00.
    EXPECT_EQ((std::vector<std::uint8_t>(m.begin(), m.begin() + 8)),
              (std::vector<std::uint8_t>{0, 0, 0, 0, 16, 0, 0, 0}));
    EXPECT_EQ(std::string(m.begin() + 8, m.begin() + 24), "0123456789ABCDEF");
    EXPECT_TRUE(ZeroFrom(m, 24));
}

TEST(ControlMessage, SetDebugLevelWritesTheLevelLittleEndianAndNoLength) {
    RecordingPort port;
    ASSERT_TRUE(SetDebugLevel(port, 0x12345678));
    const ControlMessage m = port.Messages().at(0);
    // Operation 5, then four zero bytes, then 0x12345678 stored as 78 56 34 12 at bytes 8-11.
    EXPECT_EQ((std::vector<std::uint8_t>(m.begin(), m.begin() + 12)),
              (std::vector<std::uint8_t>{5, 0, 0, 0, 0, 0, 0, 0, 0x78, 0x56, 0x34, 0x12}));
    EXPECT_TRUE(ZeroFrom(m, 12));
}

TEST(ControlMessage, TheOtherRoutinesSendOnlyTheirOperationCode) {
    RecordingPort port;
    UnplugKey(port);
    QueryKeyStatus(port);
    AllowExport(port);
    ForbidExport(port);
    const std::vector<ControlMessage> messages = port.Messages();
    ASSERT_EQ(messages.size(), 4u);
    // Codes in call order: UnplugKey 1, QueryKeyStatus 2, AllowExport 3, ForbidExport 4.
    const std::uint8_t codes[] = {1, 2, 3, 4};
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i][0], codes[i]);
        EXPECT_TRUE(ZeroFrom(messages[i], 1));
    }
}

TEST(ControlMessage, ARefusedSendIsFalseAndQueryKeyStatusReadsOnlyTheByte) {
    RecordingPort port;
    port.accepts = false;
    EXPECT_FALSE(PlugKey(port, "k"));
    EXPECT_FALSE(UnplugKey(port));
    EXPECT_FALSE(AllowExport(port));
    EXPECT_FALSE(ForbidExport(port));
    EXPECT_FALSE(SetDebugLevel(port, 0));
    EXPECT_FALSE(QueryKeyStatus(port));
    // With sends still refused, QueryKeyStatus turns true once the port answers that a key is
    // plugged, so its result follows the answer byte rather than the send.
    port.keyPlugged = true;
    EXPECT_TRUE(QueryKeyStatus(port));
}

}  // namespace
}  // namespace qbx::service::test

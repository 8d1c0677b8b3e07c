// The database server and other processes on the same files on many threads while the key and
// the switches change: run under the thread sanitizer, which must report no data race, and the
// files must end in their protected form with every thread's last write in place.

#include "PolicyFixture.h"

#include <barrier>
#include <thread>

namespace qbx::core::testing {
namespace {

constexpr int ServerThreads = 4;
constexpr int OtherThreads = 2;
constexpr int Rounds = 120;
// 64 sectors of 512 bytes; server thread t writes only sector t + 1, so sectors 1 to 4 change and
// the others keep the plain pattern.
constexpr std::size_t FileBytes = 32768;
constexpr std::size_t Sector = 512;

class PolicyRaceTest : public PolicyFixture {};

// Byte i is thread * 31 + round * 7 + i mod 256; for example, thread 1, round 2, byte 0 gives 45.
// This lets the final disk contents show which round wrote last.
std::vector<std::uint8_t> SectorData(int thread, int round) {
    std::vector<std::uint8_t> data(Sector);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(thread * 31 + round * 7 + i);
    return data;
}

TEST_F(PolicyRaceTest, ServerAndOthersRaceWithKeysAndSwitches) {
    const auto plain = PlainFile(FileBytes);
    sim::SimStream& stream = sim.PutFile(volume, "\\db\\a.mdf", plain);
    std::vector<sim::SimThread*> servers;
    // Every server thread is added to the same process as sqlserver, so all of them count as the
    // database server.
    for (int i = 0; i < ServerThreads; ++i) servers.push_back(&sim.AddThread(sqlserver.Owner));
    std::vector<sim::SimThread*> others;
    for (int i = 0; i < OtherThreads; ++i) others.push_back(&sim.AddThread(sim.AddProcess("backup.exe")));

    // The count covers the four server threads, the two other threads, the control thread and the
    // lazy-writer thread; a party that never arrives would block the rest.
    std::barrier opened(ServerThreads + OtherThreads + 2);
    std::atomic<bool> done{false};
    std::vector<std::thread> workers;
    // Each element is written only by its own thread and read only after the joins, so the vector
    // needs no lock; -1 means no write succeeded.
    std::vector<int> lastRound(ServerThreads, -1);
    for (int t = 0; t < ServerThreads; ++t) {
        workers.emplace_back([&, t] {
            sim::SimThread& thread = *servers[static_cast<std::size_t>(t)];
            // Every server thread opens the plain file at once: its header is enciphered once only.
            sim::OpenResult open = sim.Open(thread, volume, "\\db\\a.mdf");
            opened.arrive_and_wait();
            // Asserted after arriving at the barrier, so a failed open cannot leave the barrier
            // one short and hang the other threads.
            ASSERT_EQ(open.Status, flt::STATUS_SUCCESS);
            const std::uint64_t offset = static_cast<std::uint64_t>(t + 1) * Sector;  // this thread's sector
            for (int round = 0; round < Rounds; ++round) {
                const auto data = SectorData(t, round);
                // Writes can fail while the key is unplugged, so only rounds whose write succeeded
                // count toward the expected file.
                if (sim.Write(thread, open.Handle, offset, data, {sim::IoKind::NonCached}).Status ==
                    flt::STATUS_SUCCESS)
                    lastRound[static_cast<std::size_t>(t)] = round;
                std::vector<std::uint8_t> back(Sector);
                const sim::IoResult read = sim.Read(thread, open.Handle, offset, back, {sim::IoKind::NonCached});
                if (read.Status == flt::STATUS_SUCCESS) {
                    EXPECT_EQ(back, data);
                } else {
                    // The only failure accepted for a read is access denied.
                    EXPECT_EQ(read.Status, flt::STATUS_ACCESS_DENIED);
                }
            }
        });
    }
    for (sim::SimThread* thread : others) {
        workers.emplace_back([&, thread] {
            opened.arrive_and_wait();
            for (int round = 0; round < Rounds; ++round) {
                // Reopened each round, so opens race with the key and switch changes; a denied
                // open skips that round.
                sim::OpenResult open = sim.Open(*thread, volume, "\\db\\a.mdf");
                if (open.Status != flt::STATUS_SUCCESS) {
                    EXPECT_EQ(open.Status, flt::STATUS_ACCESS_DENIED);
                    continue;
                }
                std::vector<std::uint8_t> bytes(8192);
                // Even rounds read through the cache and odd rounds bypass it.
                const sim::IoSpec spec{round % 2 == 0 ? sim::IoKind::Cached : sim::IoKind::NonCached};
                const sim::IoResult read = sim.Read(*thread, open.Handle, 0, bytes, spec);
                if (read.Status == flt::STATUS_SUCCESS) {
                    // The stored form: the first block is never the plain signature.
                    EXPECT_FALSE(fileform::IsSignature(bytes.data()));
                }
            }
        });
    }
    workers.emplace_back([&] {
        sim::SimThread& control = sim.AddThread(sim.AddProcess("QBX_S"));
        opened.arrive_and_wait();
        for (int round = 0; !done.load(); ++round) {
            // A fresh connection each round; the operations cycle through unplug, plug, CanOutSet
            // and CanOutClr.
            sim::SimPortClient client;
            ASSERT_EQ(sim.ConnectPort(control, wire::ControlPortName, client), flt::STATUS_SUCCESS);
            switch (round % 4) {
                case 0:
                    client.Send(wire::EncodeControlMessage(wire::ControlOperation::KeyUnplugged));
                    break;
                case 1:
                    client.Send(wire::EncodeControlMessage(wire::ControlOperation::KeyPlugged, 16, TestKey));
                    break;
                case 2:
                    client.Send(wire::EncodeControlMessage(wire::ControlOperation::CanOutSet));
                    break;
                default:
                    client.Send(wire::EncodeControlMessage(wire::ControlOperation::CanOutClr));
                    break;
            }
            std::this_thread::yield();
        }
    });
    workers.emplace_back([&] {
        opened.arrive_and_wait();
        while (!done.load()) {
            // Flushes cached data concurrently with the direct writes until the I/O threads
            // finish.
            sim.RunLazyWriter();
            std::this_thread::yield();
        }
    });
    // The six I/O threads are joined first, then done stops the two looping threads. Setting done
    // earlier would end the key changes before the I/O finished, and joining the loops first would
    // never return.
    for (std::size_t i = 0; i < static_cast<std::size_t>(ServerThreads + OtherThreads); ++i) workers[i].join();
    done.store(true);
    for (std::size_t i = ServerThreads + OtherThreads; i < workers.size(); ++i) workers[i].join();

    // The last control round may have left the key unplugged, so it is plugged again before the
    // expected form is built.
    ASSERT_EQ(Send(wire::ControlOperation::KeyPlugged, 16, TestKey), flt::STATUS_SUCCESS);
    auto expected = plain;
    for (int t = 0; t < ServerThreads; ++t) {
        if (lastRound[static_cast<std::size_t>(t)] < 0) continue;
        const auto data = SectorData(t, lastRound[static_cast<std::size_t>(t)]);
        // Sector t + 1 of the plain file takes the data from that thread's last successful round.
        std::copy(data.begin(), data.end(), expected.begin() + (t + 1) * static_cast<std::ptrdiff_t>(Sector));
    }
    sim.ReleaseSections(stream);
    // The disk must hold the plain file plus the last writes, with the header ciphered under the
    // test key.
    EXPECT_EQ(sim.DiskBytes(stream), Protected(expected));
}

}  // namespace
}  // namespace qbx::core::testing

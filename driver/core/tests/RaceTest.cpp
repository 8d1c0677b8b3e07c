// Control messages racing with file I/O and stream records on many threads: run under the
// thread sanitizer, which must report no data race.

#include "DriverFixture.h"
#include "SocketRoot.h"
#include "driver/fileform/FileForm.h"
#include "wire/PortDatagram.h"
#include "platform/portclient/PortClient.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace qbx::core::testing {
namespace {

constexpr int Rounds = 200;

class RaceTest : protected TemporaryRoot, public DriverFixture {
protected:
    // TemporaryRoot is constructed first, so root_ is ready for SocketOptions.
    RaceTest() : DriverFixture(SocketOptions(root_)) {}
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the ports admit root peers only; run as root";
        ASSERT_EQ(Load(), flt::STATUS_SUCCESS);
        // 64 KiB of zeros, exactly the 16 pages of 4096 bytes that the I/O threads cycle over.
        sim.PutFile(volume, "\\data\\a.mdf", std::vector<std::uint8_t>(64 * 1024, 0));
    }
};

TEST_F(RaceTest, ControlMessagesRaceWithIoAndStreamRecords) {
    std::vector<sim::SimThread*> ioThreads;
    for (int i = 0; i < 4; ++i) ioThreads.push_back(&sim.AddThread(sim.AddProcess("sqlservr.exe")));
    std::vector<sim::SimThread*> controlThreads;
    for (int i = 0; i < 3; ++i) controlThreads.push_back(&sim.AddThread(sim.AddProcess("QBX_S")));
    sim::SimThread& tool = sim.AddThread(sim.AddProcess("backup.exe"));
    const std::vector<std::uint8_t> key(16, 'K');

    // Opened before the records and switches start changing: with a record and protection off
    // the database server's opens are refused, and before any key it opens nothing unrecorded.
    ASSERT_EQ(Send(wire::ControlOperation::KeyPlugged, 16, key), flt::STATUS_SUCCESS);
    // Filled before any worker starts and never resized afterward, so the references the workers
    // take into it stay valid.
    std::vector<sim::OpenResult> opens;
    for (sim::SimThread* thread : ioThreads) {
        opens.push_back(sim.Open(*thread, volume, "\\data\\a.mdf"));
        ASSERT_EQ(opens.back().Status, flt::STATUS_SUCCESS);
    }

    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < ioThreads.size(); ++i) {
        workers.emplace_back([&, i] {
            sim::SimThread* thread = ioThreads[i];
            sim::OpenResult& opened = opens[i];
            std::vector<std::uint8_t> buffer(4096);
            for (int round = 0; round < Rounds; ++round) {
                const std::uint64_t offset = static_cast<std::uint64_t>(round % 16) * 4096;
                sim.Read(*thread, opened.Handle, offset, buffer);
                // Writes 16 bytes at offset + 8, inside the page just read, so cached writes
                // overlap the reads.
                sim.Write(*thread, opened.Handle, offset + 8, std::span(buffer).first(16));
                sim.Read(*thread, opened.Handle, offset, buffer, {sim::IoKind::NonCached});
                auto bound = sim.Bind(*thread);
                const flt::FltObjects objects = sim.ObjectsOf(opened.Handle);
                // Every tenth round replaces the record with STM_PLAIN and a name starting with
                // 'C', which the check below relies on.
                if (round % 10 == 0)
                    SetStreamContext(driver->Records(), objects, fileform::STM_PLAIN, "C:\\data\\a.mdf");
                flt::ContextRef<StreamContext> record;
                if (flt::NT_SUCCESS(flt::GetStreamContext(sim, *objects.Instance, *objects.FileObject, record))) {
                    // Clears the flag atomically while other threads may be setting it again
                    // through SetStreamContext.
                    record->stmFlags.fetch_and(~fileform::STM_PLAIN);
                    EXPECT_EQ(record->FileName[0], 'C');
                }
                // The buffer contents are not checked; these calls only make cipher reads race
                // with key and switch changes.
                if (driver->ProtectionOn() && !driver->ExportForbidden())
                    driver->Cipher().EncryptBuffer(buffer.data(), 64);
                driver->Cipher().DecryptBuffer(buffer.data(), 64);
                char name[ProcessNameBytes];
                driver->GetProcessName(name);
                driver->Debug().Printf(DBG_READ, "QBXFlt PreRead: pn=%s\n", name);
            }
        });
    }
    for (std::size_t i = 0; i < controlThreads.size(); ++i) {
        workers.emplace_back([&, i] {
            sim::SimThread& thread = *controlThreads[i];
            for (int round = 0; round < Rounds; ++round) {
                sim::SimPortClient client;
                ASSERT_EQ(sim.ConnectPort(thread, wire::ControlPortName, client), flt::STATUS_SUCCESS);
                // Adding i offsets the three control threads, so in any given round they send
                // different operations.
                switch ((round + static_cast<int>(i)) % 5) {
                    case 0:
                        client.Send(wire::EncodeControlMessage(wire::ControlOperation::KeyPlugged, 16, key));
                        break;
                    case 1:
                        client.Send(wire::EncodeControlMessage(wire::ControlOperation::KeyUnplugged));
                        break;
                    case 2:
                        client.Send(wire::EncodeControlMessage(wire::ControlOperation::CanOutSet));
                        break;
                    case 3:
                        client.Send(wire::EncodeControlMessage(wire::ControlOperation::CanOutClr));
                        break;
                    default: {
                        // A little-endian level of 0x034F on odd rounds and 0x0302 on even rounds.
                        const std::uint8_t level[4] = {static_cast<std::uint8_t>(round & 1 ? 0x4F : 0x02), 3, 0, 0};
                        client.Send(wire::EncodeControlMessage(wire::ControlOperation::SetDebug, 0, level));
                    }
                }
            }
        });
    }
    workers.emplace_back([&] {
        for (int round = 0; round < Rounds; ++round) {
            sim::SimPortClient exempt;
            // The result is ignored because only one exemption client can be connected at a time;
            // the client ends at the close of each round.
            sim.ConnectPort(tool, wire::ExemptionPortName, exempt);
            (void)driver->ExemptProcess();
        }
    });
    // Fifty socket connections run alongside the in-process clients, and each CheckKeyStatus must
    // return exactly one byte.
    workers.emplace_back([&] {
        for (int round = 0; round < Rounds / 4; ++round) {
            platform::PortHandle port;
            ASSERT_EQ(platform::FilterConnectCommunicationPort(wire::ControlPortName, 0, nullptr, 0, nullptr, port),
                      platform::S_OK);
            const wire::ControlMessage check = wire::EncodeControlMessage(wire::ControlOperation::CheckKeyStatus);
            std::uint8_t answer = 0;
            std::uint32_t returned = 0;
            EXPECT_EQ(platform::FilterSendMessage(port, check.data(), check.size(), &answer, 1, &returned),
                      platform::S_OK);
            EXPECT_EQ(returned, 1u);
        }
    });
    workers.emplace_back([&] {
        // Fifty lazy-writer passes flush the cached writes concurrently with the other threads.
        for (int round = 0; round < Rounds / 4; ++round) sim.RunLazyWriter();
    });
    for (std::thread& worker : workers) worker.join();
    // After the joins the key is plugged once more, so the final status is 1 whatever order the
    // control messages ran in.
    ASSERT_EQ(Send(wire::ControlOperation::KeyPlugged, 16, key), flt::STATUS_SUCCESS);
    EXPECT_EQ(KeyStatus(), 1);
}

}  // namespace
}  // namespace qbx::core::testing

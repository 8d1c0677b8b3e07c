/*
 * Gives policy tests a driver that is already loaded with the test key plugged, plus the expected
 * plain and stored forms of a file to compare against what the simulator holds on disk. SetUp
 * asserts the load, sends KeyPlugged with a length of 16 and the 16-byte TestKey, then clears the
 * debug lines so that HasLine sees only output from the test body. Open, Read and Write go through
 * the simulator on the fixture's volume and add expectations on status and buffer integrity. Flags
 * looks up the stream record on the system thread. The two member threads are built in declaration
 * order once the base has created the simulator, each in its own process.
 */
#pragma once
// A loaded driver with a key plugged, the database server and other processes, and helpers that
// build protected files and say what the disk holds, with OpenSSL as the reference cipher.

#include "DriverFixture.h"
#include "driver/fileform/FileForm.h"
#include "testing/OpenSslReference.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace qbx::core::testing {

// Sixteen bytes, matching the length 16 that SetUp sends with KeyPlugged; Protected uses only the
// first 8 of them as the DES key.
inline const std::vector<std::uint8_t> TestKey{'0', '1', '2', '3', '4', '5', '6', '7',
                                               '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

// Bytes that begin with a signature and go on with a pattern that differs per byte and seed.
inline std::vector<std::uint8_t> PlainFile(std::size_t size, const fileform::Signature& signature = fileform::SigPageA,
                                           std::uint8_t seed = 1) {
    std::vector<std::uint8_t> bytes(size);
    // The i / 251 term shifts the pattern so it does not repeat every 256 bytes: with seed 1, byte
    // 0 is 1, byte 1 is 8, and byte 251 is (1757 + 1 + 1) mod 256 = 223.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed + i / 251);
    // Capped at the file size, so a file shorter than the signature gets only its leading part
    // without writing past the end.
    std::copy_n(signature.begin(), std::min(size, signature.size()), bytes.begin());
    return bytes;
}

// The protected form under the test key: the header region enciphered block by block.
inline std::vector<std::uint8_t> Protected(std::vector<std::uint8_t> plain,
                                           std::span<const std::uint8_t> key = TestKey) {
    // Only the first HEADER_BYTES are ciphered, or the whole file when it is shorter than that.
    const std::size_t header = std::min<std::size_t>(plain.size(), fileform::HEADER_BYTES);
    const auto enciphered = qbx::testing::OpenSslDesEcb(key.first<8>(), std::span(plain).first(header), true);
    // The ciphered header overwrites the front of the copy taken by value, so the caller's vector
    // is untouched and bytes past the header stay plain.
    std::copy(enciphered.begin(), enciphered.end(), plain.begin());
    return plain;
}

class PolicyFixture : public DriverFixture {
protected:
    explicit PolicyFixture(sim::SimOptions options = {}) : DriverFixture(std::move(options)) {}

    void SetUp() override {
        ASSERT_EQ(Load(), flt::STATUS_SUCCESS);
        ASSERT_EQ(Send(wire::ControlOperation::KeyPlugged, 16, TestKey), flt::STATUS_SUCCESS);
        sim.ClearDebugLines();
    }

    sim::OpenResult Open(sim::SimThread& thread, std::string_view path, sim::OpenSpec spec = {}) {
        return sim.Open(thread, volume, path, spec);
    }
    // A failed open is recorded with the path but does not stop the test; the returned handle is
    // whatever the failed result held.
    sim::SimHandle OpenOk(sim::SimThread& thread, std::string_view path, sim::OpenSpec spec = {}) {
        sim::OpenResult opened = Open(thread, path, spec);
        EXPECT_EQ(opened.Status, flt::STATUS_SUCCESS) << path;
        return std::move(opened.Handle);
    }
    // Adds write-data access to the default access of OpenSpec; the disposition defaults to
    // FILE_CREATE.
    static sim::OpenSpec Creating(std::uint32_t disposition = flt::FILE_CREATE) {
        sim::OpenSpec spec;
        spec.Disposition = disposition;
        spec.DesiredAccess |= flt::FILE_WRITE_DATA;
        return spec;
    }
    static sim::OpenSpec DeleteOnly() {
        sim::OpenSpec spec;
        // Replaces the access entirely, so the open asks for delete and synchronize rights and no
        // data access.
        spec.DesiredAccess = flt::DELETE | flt::SYNCHRONIZE;
        return spec;
    }

    std::vector<std::uint8_t> Read(sim::SimThread& thread, sim::SimHandle& handle, std::uint64_t offset,
                                   std::size_t count, sim::IoSpec spec = {},
                                   flt::NTSTATUS expected = flt::STATUS_SUCCESS) {
        // Preset to 0xCD, then cut to the Information count, so a short read returns only the
        // bytes it reported; for example, a count of 4096 with 512 reported gives 512 bytes.
        std::vector<std::uint8_t> bytes(count, 0xCD);
        const sim::IoResult result = sim.Read(thread, handle, offset, bytes, spec);
        EXPECT_EQ(result.Status, expected);
        bytes.resize(static_cast<std::size_t>(result.Information));
        return bytes;
    }
    flt::NTSTATUS Write(sim::SimThread& thread, sim::SimHandle& handle, std::uint64_t offset,
                        const std::vector<std::uint8_t>& data, sim::IoSpec spec = {}) {
        // Copied before the write so that any change the write makes to the caller's buffer in
        // place is caught.
        const std::vector<std::uint8_t> before = data;
        const flt::NTSTATUS status = sim.Write(thread, handle, offset, data, spec).Status;
        EXPECT_EQ(data, before) << "the caller's buffer was changed";
        return status;
    }
    static sim::IoSpec NonCached() { return {sim::IoKind::NonCached}; }

    // The record's flags, or nothing when the stream has none.
    std::optional<std::uint32_t> Flags(sim::SimHandle& handle) {
        // The binding is held until the function returns and covers the context lookup.
        auto bound = sim.Bind(sim.SystemThread());
        const flt::FltObjects objects = sim.ObjectsOf(handle);
        flt::ContextRef<StreamContext> record;
        // An empty optional means the lookup failed, so the stream has no record.
        if (!flt::NT_SUCCESS(flt::GetStreamContext(sim, *objects.Instance, *objects.FileObject, record))) return {};
        return record->stmFlags.load();
    }

    // Dereferences the lookup result without a check, so the path must name a file on the volume.
    std::vector<std::uint8_t> Disk(std::string_view path) { return sim.DiskBytes(*sim.FindFile(volume, path)); }

    bool HasLine(const std::string& line) const {
        const auto lines = Lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    template <class... Args>
    static std::string Line(const char* format, Args... args) {
        char line[1024];
        // Output longer than 1023 characters is cut by snprintf; the result is meant for
        // comparison with HasLine.
        std::snprintf(line, sizeof line, format, args...);
        return line;
    }
    std::uint32_t Id(sim::SimHandle& handle) { return sim.FileObjectId(*handle.File()); }

    // Each thread gets a separate process, so process-name policy tells them apart.
    sim::SimThread& sqlserver = sim.AddThread(sim.AddProcess("sqlservr.exe"));
    sim::SimThread& other = sim.AddThread(sim.AddProcess("backup.exe"));
};

}  // namespace qbx::core::testing

/*
 * Checks GetFileHeader and DoEncryptFile against an in-memory HeaderFile, using a DES-ECB
 * reference from OpenSSL to build the expected enciphered bytes. Each test has Key plugged into
 * its DataCipher, fills file.bytes, may set failure switches on the fake, then calls the function
 * under test. Teardown requires every pool buffer to be back, so each return path must free its
 * buffer. The recognition table covers plain and enciphered forms of every signature, near misses
 * and sizes that are not whole sectors. Failures injects one failure per step, and InPlace runs
 * encipherment below, at and above HEADER_BYTES.
 */
#include "MemoryHeaderFile.h"
#include "driver/fileform/HeaderTest.h"
#include "testing/OpenSslReference.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qbx::fileform {
namespace {

using fakes::CapturedDebug;
using fakes::MemoryHeaderFile;
using Bytes = std::vector<std::uint8_t>;

// DesKey repeats the first eight bytes of Key, so the OpenSSL reference enciphers as the tests
// expect DataCipher to under Key.
const DataCipher::KeyBytes Key{'K', 'e', 'y', 'T', 'e', 'x', 't', '1', 'r', 'e', 's', 't', 'x', 'x', 'x', 'x'};
const std::array<std::uint8_t, 8> DesKey{'K', 'e', 'y', 'T', 'e', 'x', 't', '1'};

// Bytes vary as i*31+5 modulo 256 (byte 8 is 253), so content past the signature is not uniform,
// and the signature overwrites the first 8.
Bytes FileWith(const Signature& first8, std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 5);
    std::copy(first8.begin(), first8.end(), bytes.begin());
    return bytes;
}

// Only min(size, HEADER_BYTES) bytes are enciphered. A 1 MiB file keeps everything past 8192
// plain, and a 512-byte file is enciphered whole.
Bytes Enciphered(const Bytes& plain) {
    const std::size_t region = std::min<std::size_t>(plain.size(), HEADER_BYTES);
    Bytes header = qbx::testing::OpenSslDesEcb(DesKey, std::span(plain.data(), region), true);
    Bytes result = plain;
    std::copy(header.begin(), header.end(), result.begin());
    return result;
}

class HeaderFileTest : public ::testing::Test {
protected:
    // The key is plugged in the constructor, so every test starts with a key in force unless it
    // plugs another.
    HeaderFileTest() { cipher.PlugKey(Key); }
    void TearDown() override { EXPECT_EQ(file.pool.Outstanding(), 0) << "a path kept its buffer"; }

    // The fixed file name appears only in debug lines.
    bool Test(std::uint32_t& flags) { return GetFileHeader(file, cipher, &flags, "C:\\Data\\db.mdf", debug); }

    DataCipher cipher;
    MemoryHeaderFile file;
    CapturedDebug debug;
};

// enciphered picks the stored form, recognised is the expected result, and plain tells whether
// STM_PLAIN must be added.
struct RecognitionCase {
    const char* name;
    Signature first8;
    std::size_t size;
    bool enciphered;
    bool recognised;
    bool plain;
};

class Recognition : public HeaderFileTest, public ::testing::WithParamInterface<RecognitionCase> {};

TEST_P(Recognition, TellsKindAndForm) {
    const RecognitionCase& c = GetParam();
    const Bytes plain = FileWith(c.first8, c.size);
    file.bytes = c.enciphered ? Enciphered(plain) : plain;
    // Starting at 0x5 shows that only STM_PLAIN is ever ORed in and that other bits survive.
    std::uint32_t flags = 0x5;
    EXPECT_EQ(Test(flags), c.recognised);
    EXPECT_EQ(flags, c.plain ? (0x5 | STM_PLAIN) : 0x5u);
}

// Differs from SigTape in one byte, so a near match must be refused.
constexpr Signature TapeOther{0x54, 0x41, 0x50, 0x45, 0x00, 0x00, 0x04, 0x00};
constexpr Signature Unrelated{'%', 'P', 'D', 'F', '-', '1', '.', '7'};

// NotWholeSectors and ProtectedNotWholeSectors fail at the size check, before the first sector is
// ever read.
INSTANTIATE_TEST_SUITE_P(Cases, Recognition,
                         ::testing::Values(RecognitionCase{"PlainPageA", SigPageA, 8192, false, true, true},
                                           RecognitionCase{"PlainPageB", SigPageB, 65536, false, true, true},
                                           RecognitionCase{"PlainTape", SigTape, 512, false, true, true},
                                           RecognitionCase{"ProtectedPageA", SigPageA, 8192, true, true, false},
                                           RecognitionCase{"ProtectedPageB", SigPageB, 4096, true, true, false},
                                           RecognitionCase{"ProtectedTape", SigTape, 1024, true, true, false},
                                           RecognitionCase{"TapeWithOtherBytes", TapeOther, 8192, false, false, false},
                                           RecognitionCase{"UnrelatedFile", Unrelated, 8192, false, false, false},
                                           RecognitionCase{"NotWholeSectors", SigPageA, 8193, false, false, false},
                                           RecognitionCase{"ProtectedNotWholeSectors", SigPageA, 8200, true, false,
                                                           false}),
                         [](const auto& p) { return std::string(p.param.name); });

// Flipping one key bit makes the first 8 bytes decipher to no signature, so the file counts as no
// protected kind and flags stay 0.
TEST_F(HeaderFileTest, ProtectedFileUnderAnotherKeyIsNotRecognisedAtAll) {
    file.bytes = Enciphered(FileWith(SigPageA, 8192));
    DataCipher::KeyBytes other = Key;
    other[0] ^= 0x80;
    cipher.PlugKey(other);
    std::uint32_t flags = 0;
    EXPECT_FALSE(Test(flags));
    EXPECT_EQ(flags, 0u);
}

// With no flags word a plain file is still recognised, and nothing is written through the null
// pointer.
TEST_F(HeaderFileTest, FlagsWordIsOptional) {
    file.bytes = FileWith(SigPageA, 8192);
    EXPECT_TRUE(GetFileHeader(file, cipher, nullptr, "f", debug));
}

// The fake holds no bytes. A size of zero passes the whole-sector check, so the read is attempted,
// fails, and gives exactly one line.
TEST_F(HeaderFileTest, EmptyFileIsNotRecognisedAndTheFailedReadIsReported) {
    debug.level = DBG_ERROR;
    std::uint32_t flags = 0;
    EXPECT_FALSE(Test(flags));
    ASSERT_EQ(debug.lines.size(), 1u);
    EXPECT_EQ(debug.lines[0],
              "QBXFlt GetFileHeader: sqlservr.exe FltReadFile False! status=C0000011 fn=C:\\Data\\db.mdf\n");
}

TEST_F(HeaderFileTest, DebugLinesWaitForTheirLevel) {
    // Every level except DBG_ERROR is enabled, so the failure line is suppressed.
    debug.level = ~DBG_ERROR;
    std::uint32_t flags = 0;
    EXPECT_FALSE(Test(flags));
    EXPECT_TRUE(debug.lines.empty());
}

// Every failure on the way counts as a file of no protected kind.
struct FailureCase {
    const char* name;
    void (*inject)(MemoryHeaderFile&);
};

class Failures : public HeaderFileTest, public ::testing::WithParamInterface<FailureCase> {};

// Each case starts from a recognisable plain file, so only the injected failure can explain a
// false result, and the flags must stay 0.
TEST_P(Failures, CountAsNotRecognised) {
    file.bytes = FileWith(SigPageA, 8192);
    GetParam().inject(file);
    std::uint32_t flags = 0;
    EXPECT_FALSE(Test(flags));
    EXPECT_EQ(flags, 0u);
}

// ShortRead stops the read at 511 bytes, less than a sector. LargerSectorThanFile fails at the
// size check, because 8192 % 16384 is 8192.
INSTANTIATE_TEST_SUITE_P(
    Steps, Failures,
    ::testing::Values(FailureCase{"NoVolumeRecord", [](MemoryHeaderFile& f) { f.hasVolumeRecord = false; }},
                      FailureCase{"QueryFails", [](MemoryHeaderFile& f) { f.queryStatus = flt::STATUS_ACCESS_DENIED; }},
                      FailureCase{"NoMemory", [](MemoryHeaderFile& f) { f.pool.refuse = true; }},
                      FailureCase{"ReadFails", [](MemoryHeaderFile& f) { f.readStatus = flt::STATUS_ACCESS_DENIED; }},
                      FailureCase{"ShortRead", [](MemoryHeaderFile& f) { f.readLimit = 511; }},
                      FailureCase{"LargerSectorThanFile", [](MemoryHeaderFile& f) { f.sectorSize = 16384; }}),
    [](const auto& p) { return std::string(p.param.name); });

// With 4096-byte sectors, 4608 bytes leaves 512 and is refused, while 8192 is two whole sectors
// and passes.
TEST_F(HeaderFileTest, SectorSizeIsTheUnitOfTheTest) {
    file.sectorSize = 4096;
    file.bytes = FileWith(SigPageA, 4096 + 512);
    std::uint32_t flags = 0;
    EXPECT_FALSE(Test(flags));
    file.bytes.resize(8192);
    EXPECT_TRUE(Test(flags));
}

class InPlace : public HeaderFileTest, public ::testing::WithParamInterface<std::size_t> {};

// After in-place encipherment the file is recognised as protected with flags untouched.
// Deciphering the region again restores the original, which is then recognised as plain.
TEST_P(InPlace, EnciphersOnlyTheHeaderRegion) {
    const Bytes plain = FileWith(SigPageA, GetParam());
    file.bytes = plain;
    EXPECT_EQ(DoEncryptFile(file, cipher, debug), flt::STATUS_SUCCESS);
    EXPECT_EQ(file.bytes, Enciphered(plain));

    std::uint32_t flags = 0;
    EXPECT_TRUE(Test(flags));
    EXPECT_EQ(flags, 0u) << "now recognised as protected";

    cipher.DecryptBuffer(file.bytes.data(), std::min<std::size_t>(GetParam(), HEADER_BYTES));
    EXPECT_EQ(file.bytes, plain);
    EXPECT_TRUE(Test(flags));
    EXPECT_EQ(flags, STM_PLAIN);
}

// Sizes are one sector, half the region, exactly the region, one sector past it, and 1 MiB.
INSTANTIATE_TEST_SUITE_P(Sizes, InPlace, ::testing::Values(512, 4096, 8192, 8192 + 512, 1 << 20));

// A refused allocation returns STATUS_NO_MEMORY before anything is read.
TEST_F(HeaderFileTest, EncryptWithoutMemoryLeavesTheFile) {
    file.bytes = FileWith(SigPageA, 8192);
    const Bytes before = file.bytes;
    file.pool.refuse = true;
    EXPECT_EQ(DoEncryptFile(file, cipher, debug), flt::STATUS_NO_MEMORY);
    EXPECT_EQ(file.bytes, before);
}

TEST_F(HeaderFileTest, EncryptReadFailureIsReportedAndLeavesTheFile) {
    file.bytes = FileWith(SigPageA, 8192);
    const Bytes before = file.bytes;
    file.readStatus = flt::STATUS_ACCESS_DENIED;
    debug.level = DBG_ERROR;
    EXPECT_EQ(DoEncryptFile(file, cipher, debug), flt::STATUS_ACCESS_DENIED);
    EXPECT_EQ(file.bytes, before);
    // A failed read stops before the write step, so the fake records no write at all.
    EXPECT_EQ(file.writes, 0);
    ASSERT_EQ(debug.lines.size(), 1u);
    EXPECT_EQ(debug.lines[0], "QBXFlt DoEncryptFile: FltReadFile Error! status=C0000022 FO=00C0FFEE\n");
}

TEST_F(HeaderFileTest, EncryptWriteFailureIsReportedAndLeavesTheFile) {
    file.bytes = FileWith(SigPageA, 4096);
    const Bytes before = file.bytes;
    file.writeStatus = flt::STATUS_INSUFFICIENT_RESOURCES;
    debug.level = DBG_ERROR;
    EXPECT_EQ(DoEncryptFile(file, cipher, debug), flt::STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(file.bytes, before);
    ASSERT_EQ(debug.lines.size(), 1u);
    // Len shows 00002000 even though this file holds only 4096 bytes.
    EXPECT_EQ(debug.lines[0], "QBXFlt DoEncryptFile: FltWriteFile Error! status=C000009A FO=00C0FFEE Len=00002000\n");
}

}  // namespace
}  // namespace qbx::fileform

// Offline recognition and encipherment on real files, checked against OpenSSL's DES.

#include "console/FileBatch.h"
#include "console/FileHeader.h"
#include "console/FileMessages.h"
#include "console/tests/ConsoleTestSupport.h"
#include "driver/fileform/FileForm.h"
#include "platform/tests/TestSupport.h"
#include "testing/OpenSslReference.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace qbx::console::test {
namespace {

using fileform::SigPageA;
using fileform::SigPageB;
using fileform::SigTape;

// Sixteen characters, of which only the first eight form the DES key, as
// KeyTextBeyondItsEighthCharacterChangesNothing checks.
const std::string KeyText = "0123456789ABCDEF";

// Deterministic filler: byte i is (i*131 + seed*7 + i/256) & 0xFF. For example, i = 0 with seed 1
// gives 7, and i = 1 with seed 1 gives 138, so different seeds give different files.
std::string Pattern(std::size_t length, unsigned seed) {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 256) & 0xFF);
    return bytes;
}

// Overwrites the first bytes of content with the signature, so content must be at least as long as
// the signature.
std::string Signed(const fileform::Signature& signature, std::string content) {
    std::copy(signature.begin(), signature.end(), content.begin());
    return content;
}

// The first min(size, 8192) bytes, rounded down to whole blocks, DES-ECB under key's first 8 bytes.
std::string Transformed(const std::string& content, const std::string& key, bool encrypt) {
    // Header length, for example: 16384 bytes gives 8192, 8195 gives 8192, 4096 gives 4096, 100
    // gives 96, and 7 gives 0.
    const std::size_t header = std::min<std::size_t>(content.size(), 8192) / 8 * 8;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(content.data());
    const auto* keyBytes = reinterpret_cast<const std::uint8_t*>(key.data());
    // The fixed 8-byte span reads the first eight bytes of key, so key must hold at least eight;
    // "other-key" has nine.
    const auto out = testing::OpenSslDesEcb(std::span<const std::uint8_t, 8>(keyBytes, 8), {bytes, header}, encrypt);
    // Every byte past the header, including a trailing partial block, is appended unchanged.
    return std::string(out.begin(), out.end()) + content.substr(header);
}

// The expected on-disk form of a plain file enciphered under KeyText.
std::string Stored(const std::string& plain) { return Transformed(plain, KeyText, true); }

class FileHeaderTest : public platform::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        folder_ = Root();
        // The program folder is a subfolder of the root, so its Lang copy stays apart from the
        // files each test writes.
        UseEnglishTexts(folder_ / "program");
    }

    std::filesystem::path Write(const std::string& name, const std::string& content) {
        const std::filesystem::path path = folder_ / name;
        // The stream truncates, so writing the same name again restores the original content
        // between the two directions.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    static std::string Read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Uses a fresh FileGuard per call and returns the detailed FileOutcome, where
    // EncipherFileHeader and DecipherFileHeader only give a bool.
    FileOutcome Transform(const std::filesystem::path& path, Direction direction) {
        FileGuard guard;
        return TransformFileHeader(path, direction, key_, guard, sink_);
    }

    std::filesystem::path folder_;
    FileKeyCipher key_{KeyText};
    CapturingSink sink_;
};

struct EdgeCase {
    const char* name;
    std::string content;
    FileState state;
    // The file is rewritten from content before deciphering, so both outcomes start from the same
    // original bytes.
    FileOutcome encipher;  // on the content as it is
    FileOutcome decipher;
};

// Lets gtest name a failing parameter by its name instead of dumping its bytes.
void PrintTo(const EdgeCase& edge, std::ostream* out) { *out << edge.name; }

// 16384 bytes, so the 8192-byte header region is followed by 8192 bytes that must stay unchanged.
const std::string PlainPage = Signed(SigPageA, Pattern(16384, 1));

// Each row gives the expected GetFileState result and the outcome of each direction on the same
// original content. In these rows, files of 0, 1, 7 and 4096 bytes are TooShort even with a valid
// signature, while 8192, 8195, 16384 and 20000 bytes are accepted. The empty file reports Plain
// but is still TooShort both ways.
const EdgeCase EdgeCases[] = {
    {"database file", PlainPage, FileState::Plain, FileOutcome::Done, FileOutcome::WrongState},
    {"log file", Signed(SigPageB, Pattern(8192, 2)), FileState::Plain, FileOutcome::Done, FileOutcome::WrongState},
    {"backup file", Signed(SigTape, Pattern(20000, 3)), FileState::Plain, FileOutcome::Done, FileOutcome::WrongState},
    {"size not a whole number of sectors", Signed(SigPageA, Pattern(8195, 4)), FileState::Plain, FileOutcome::Done,
     FileOutcome::WrongState},
    {"enciphered database file", Stored(PlainPage), FileState::Enciphered, FileOutcome::WrongState, FileOutcome::Done},
    {"text file", "CREATE TABLE t (a int);\n" + std::string(9000, 'x'), FileState::Unrecognised,
     FileOutcome::WrongState, FileOutcome::WrongState},
    {"empty file", "", FileState::Plain, FileOutcome::TooShort, FileOutcome::TooShort},
    {"one byte", "\x01", FileState::Unrecognised, FileOutcome::TooShort, FileOutcome::TooShort},
    {"seven bytes of a signature", std::string("\x01\x0F\x00\x00\x08\x01\x00", 7), FileState::Unrecognised,
     FileOutcome::TooShort, FileOutcome::TooShort},
    {"plain signature, 4096 bytes", Signed(SigPageA, Pattern(4096, 5)), FileState::Plain, FileOutcome::TooShort,
     FileOutcome::TooShort},
    {"4096 bytes enciphered whole", Stored(Signed(SigPageA, Pattern(4096, 6))), FileState::Enciphered,
     FileOutcome::TooShort, FileOutcome::TooShort},
    {"enciphered under another key", Transformed(PlainPage, "other-key", true), FileState::Unrecognised,
     FileOutcome::WrongState, FileOutcome::WrongState},
};

class FileEdgeCaseTest : public FileHeaderTest, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(FileEdgeCaseTest, StateAndBothDirectionsTouchOnlyTheHeaderRegion) {
    const EdgeCase& edge = GetParam();
    const auto path = Write("file", edge.content);
    EXPECT_EQ(GetFileState(path, key_, sink_), edge.state);

    EXPECT_EQ(Transform(path, Direction::Encipher), edge.encipher);
    // The file changes only on Done, and then exactly as the OpenSSL reference transforms its
    // header region. Any other outcome must leave every byte alone.
    EXPECT_EQ(Read(path), edge.encipher == FileOutcome::Done ? Transformed(edge.content, KeyText, true) : edge.content);

    // Restores the original, so deciphering does not start from what the encipher step left
    // behind.
    Write("file", edge.content);
    EXPECT_EQ(Transform(path, Direction::Decipher), edge.decipher);
    EXPECT_EQ(Read(path),
              edge.decipher == FileOutcome::Done ? Transformed(edge.content, KeyText, false) : edge.content);
    // No row may warn: WrongState and TooShort are silent outcomes.
    EXPECT_TRUE(sink_.warnings.empty()) << sink_.warnings.front();
}

INSTANTIATE_TEST_SUITE_P(EdgeCases, FileEdgeCaseTest, ::testing::ValuesIn(EdgeCases));

TEST_F(FileHeaderTest, EncipherThenDecipherGivesBackTheFileByteForByte) {
    const auto path = Write("data.mdf", PlainPage);
    ASSERT_TRUE(EncipherFileHeader(path, key_, sink_));
    const std::string stored = Read(path);
    EXPECT_EQ(GetFileState(path, key_, sink_), FileState::Enciphered);
    // Only the first 8192 bytes differ; the tail after them stays identical.
    EXPECT_NE(stored.substr(0, 8192), PlainPage.substr(0, 8192));
    EXPECT_EQ(stored.substr(8192), PlainPage.substr(8192));
    ASSERT_TRUE(DecipherFileHeader(path, key_, sink_));
    EXPECT_EQ(Read(path), PlainPage);
}

TEST_F(FileHeaderTest, KeyTextBeyondItsEighthCharacterChangesNothing) {
    const auto path = Write("data.mdf", Stored(PlainPage));
    // Both keys share KeyText's first eight characters, so both must recognise and decipher the
    // file just as KeyText does.
    const FileKeyCipher longer(KeyText.substr(0, 8) + "something else entirely");
    const FileKeyCipher shorter(KeyText.substr(0, 8));
    EXPECT_EQ(GetFileState(path, longer, sink_), FileState::Enciphered);
    EXPECT_EQ(GetFileState(path, shorter, sink_), FileState::Enciphered);
    EXPECT_TRUE(DecipherFileHeader(path, shorter, sink_));
    EXPECT_EQ(Read(path), PlainPage);
}

TEST_F(FileHeaderTest, AMissingFileGivesTheOpenFailureMessage) {
    const auto path = folder_ / "missing.mdf";
    // The literal English text from the loaded table, with the path between the brackets.
    const std::string expected =
        "The file [ " + path.string() + " ] cannot be opened. It may be in use by another program, such as SQL Server.";
    // A file that cannot be opened reports Plain, but still warns. With the warning from
    // EncipherFileHeader, this gives two identical warnings.
    EXPECT_EQ(GetFileState(path, key_, sink_), FileState::Plain);
    EXPECT_FALSE(EncipherFileHeader(path, key_, sink_));
    EXPECT_EQ(sink_.warnings, (std::vector<std::string>{expected, expected}));
}

TEST_F(FileHeaderTest, ADeviceAPipeAndAFolderAreNoFiles) {
    const auto pipe = folder_ / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // A device, a FIFO and a folder are each treated like a file that cannot be opened.
    for (const std::filesystem::path& path : {std::filesystem::path("/dev/zero"), pipe, folder_}) {
        // Cleared on every pass, so each path is checked for exactly its own two warnings.
        sink_.warnings.clear();
        EXPECT_EQ(GetFileState(path, key_, sink_), FileState::Plain) << path;
        EXPECT_EQ(Transform(path, Direction::Encipher), FileOutcome::OpenFailed) << path;
        EXPECT_EQ(sink_.warnings, (std::vector<std::string>{OpenFailureText(path), OpenFailureText(path)}));
    }
}

// A file system that is full: a header region that is partly a hole cannot be written whole.
class FullFileSystem {
public:
    explicit FullFileSystem(const std::filesystem::path& folder) : folder_(folder) {
        std::filesystem::create_directories(folder_);
        // A 64 KiB tmpfs, which needs privilege; mounted_ stays false where mount fails, and the
        // test then skips.
        mounted_ = ::mount("qbx-test", folder_.c_str(), "tmpfs", 0, "size=64k") == 0;
    }
    ~FullFileSystem() {
        // MNT_DETACH detaches the mount even if something inside it is still open.
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return mounted_; }
    // Takes every free byte.
    void Fill() const {
        std::ofstream filler(folder_ / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        // Writes at most 64 blocks of 4096 bytes, the whole tmpfs size, and stops at the first
        // failed write or flush.
        for (int i = 0; i < 64 && filler.write(block.data(), block.size()).flush(); ++i) {
        }
    }

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
};

TEST_F(FileHeaderTest, AWriteThatStopsHalfWayIsAFailureAndTheFileKeepsItsHeader) {
    const FullFileSystem full(folder_ / "full");
    if (!full.Mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    // The first page holds the signature, the second one of the header region is a hole.
    const std::string firstPage = Signed(SigPageA, Pattern(4096, 9));
    const auto path = Write("full/data.mdf", firstPage);
    // Extending the file leaves a hole from 4096 to 16384, which takes no space until it is
    // written.
    std::filesystem::resize_file(path, 16384);
    // Filled after the resize, so writing over the hole inside the header region finds no free
    // space.
    full.Fill();
    const std::string before = Read(path);

    // The outcome is WriteFailed, yet the single warning uses OpenFailureText.
    EXPECT_EQ(Transform(path, Direction::Encipher), FileOutcome::WriteFailed);
    EXPECT_EQ(sink_.warnings, std::vector<std::string>{OpenFailureText(path)});
    // The file is byte for byte as before and still reads Plain, so no partly enciphered header is
    // left behind.
    EXPECT_EQ(Read(path), before);
    EXPECT_EQ(GetFileState(path, key_, sink_), FileState::Plain);
}

// A child process that opens the file and, with lock, takes an exclusive open-file-description
// lock on it; it holds both until killed.
class Holder {
public:
    Holder(const std::filesystem::path& path, bool lock) {
        // The pipe lets the parent wait until the child has opened, and perhaps locked, the file.
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(path.c_str(), O_RDWR);
            // A zeroed flock starts at offset 0 with length 0, which covers the whole file.
            struct flock whole {};
            whole.l_type = F_WRLCK;
            // F_OFD_SETLK ties the lock to the child's open file description, so it lasts as long
            // as the child keeps fd open. Without lock, the child only opens the file.
            const bool held = fd >= 0 && (!lock || ::fcntl(fd, F_OFD_SETLK, &whole) == 0);
            // A single byte reports success or failure; the parent blocks until it arrives, and
            // the child then pauses with the file still open.
            [[maybe_unused]] const auto written = ::write(ready[1], held ? "y" : "n", 1);
            ::pause();
            ::_exit(0);
        }
        char answer = 'n';
        ::close(ready[1]);
        held_ = ::read(ready[0], &answer, 1) == 1 && answer == 'y';
        ::close(ready[0]);
    }
    ~Holder() {
        // SIGKILL ends the paused child, and waitpid reaps it so no zombie is left.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool Held() const { return held_; }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

TEST_F(FileHeaderTest, AFileLockedByAnotherProcessCannotBeOpened) {
    const auto path = Write("data.mdf", PlainPage);
    const Holder holder(path, true);
    ASSERT_TRUE(holder.Held());
    // The lock makes the file unopenable here: Plain, OpenFailed, and one warning from each call.
    EXPECT_EQ(GetFileState(path, key_, sink_), FileState::Plain);
    EXPECT_EQ(Transform(path, Direction::Encipher), FileOutcome::OpenFailed);
    EXPECT_EQ(sink_.warnings, (std::vector<std::string>{OpenFailureText(path), OpenFailureText(path)}));
    EXPECT_EQ(Read(path), PlainPage);
}

TEST_F(FileHeaderTest, AFileHeldOpenWithoutALockIsLeftAloneAndItsHolderNamed) {
    const auto path = Write("data.mdf", Stored(PlainPage));
    const Holder holder(path, false);
    ASSERT_TRUE(holder.Held());
    EXPECT_EQ(GetFileState(path, key_, sink_), FileState::Enciphered);
    // Without a lock the open succeeds, but deciphering is refused with one warning naming the
    // holder's pid. GetFileState itself adds no warning.
    EXPECT_FALSE(DecipherFileHeader(path, key_, sink_));
    ASSERT_EQ(sink_.warnings.size(), 1u);
    EXPECT_EQ(sink_.warnings[0], InUseText(path, {holder.Pid()}));
    EXPECT_NE(sink_.warnings[0].find("held open by another program"), std::string::npos);
    EXPECT_EQ(Read(path), Stored(PlainPage));
}

TEST_F(FileHeaderTest, WithoutRootTheFileIsLeftAloneAndTheMessageSaysWhy) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a part of the test as another user";
    const auto path = Write("data.mdf", PlainPage);
    // All permissions on the folder let the child, running as another user, reach the file.
    std::filesystem::permissions(folder_, std::filesystem::perms::all);
    // Read and write for others, so the unprivileged child can open the file; the refusal must
    // come from something other than file permissions.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                           std::filesystem::perms::others_read | std::filesystem::perms::others_write);
    // The lambda runs in a child as NobodyUid with its own sink, since the parent cannot see the
    // child's memory. Its exit status 0 means both the outcome and the single warning matched.
    const int status = platform::test::RunInChild(
        [&] {
            CapturingSink sink;
            FileGuard guard;
            const FileOutcome outcome = TransformFileHeader(path, Direction::Encipher, key_, guard, sink);
            return outcome == FileOutcome::InUseUnknown && sink.warnings == std::vector{InUseUnknownText(path)} ? 0 : 1;
        },
        platform::test::NobodyUid);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Read(path), PlainPage);
}

TEST_F(FileHeaderTest, ABatchGivesEachFileTheSingleFileOutcomeAndReportsProgress) {
    std::vector<std::filesystem::path> files;
    std::vector<FileOutcome> expected;
    // Sixty files in a cycle of three: a plain 12000-byte file gives Done, an already enciphered
    // 9000-byte file gives WrongState, and a 100-byte file gives TooShort.
    for (int i = 0; i < 60; ++i) {
        const int kind = i % 3;
        const std::string content = kind == 0   ? Signed(SigPageA, Pattern(12000, static_cast<unsigned>(i)))
                                    : kind == 1 ? Stored(Signed(SigPageB, Pattern(9000, static_cast<unsigned>(i))))
                                                : Signed(SigTape, Pattern(100, static_cast<unsigned>(i)));
        files.push_back(Write(std::string("f").append(std::to_string(i)), content));
        expected.push_back(kind == 0 ? FileOutcome::Done : kind == 1 ? FileOutcome::WrongState : FileOutcome::TooShort);
    }
    // The missing path comes last and gives OpenFailed, the batch's only warning.
    files.push_back(folder_ / "missing");
    expected.push_back(FileOutcome::OpenFailed);
    std::vector<std::size_t> progress;
    BatchOptions options;
    // Even with four threads, outcomes are compared by index, so results must come back in input
    // order.
    options.threads = 4;
    options.progress = [&](std::size_t done) { progress.push_back(done); };

    EXPECT_EQ(TransformFileHeaders(files, Direction::Encipher, key_, sink_, options), expected);
    // Progress is called once per file, and its last value equals the total count, 61.
    EXPECT_EQ(progress.size(), files.size());
    EXPECT_EQ(progress.back(), files.size());
    EXPECT_EQ(sink_.warnings, std::vector<std::string>{OpenFailureText(folder_ / "missing")});
    const auto states = GetFileStates(files, key_, sink_, options);
    // The bound skips the missing path. Kind 0 is now enciphered, kind 1 was already, and the
    // short kind 2 stays plain.
    for (std::size_t i = 0; i + 1 < files.size(); ++i)
        EXPECT_EQ(states[i], i % 3 == 2 ? FileState::Plain : FileState::Enciphered) << files[i];
}

}  // namespace
}  // namespace qbx::console::test

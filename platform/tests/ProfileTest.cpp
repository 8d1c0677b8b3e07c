/*
 * Pins down ini-style profile handling: the read functions parse a file that may be missing, and
 * WriteProfileString and AddProfileString rewrite it. Reads match section and key names without
 * regard to case and take the first section and first key of each name. They trim blanks, strip
 * one pair of matching quotes and cut values after 2047 characters. Writes change or insert a
 * single line and keep every other byte, each line's own break, the mode and the owner. They
 * refuse names or values that could form another line or field, and stay whole under concurrent
 * writers and readers.
 */
#include "platform/Profile.h"

#include "platform/FileUpdate.h"
#include "platform/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <ostream>
#include <sys/stat.h>

namespace qbx::platform {
namespace {

using test::RunInChild;
using test::TempRoot;

class ProfileFile : public TempRoot {
protected:
    // Writing in binary makes the content, including \r\n and byte order marks, reach the file
    // byte for byte.
    std::filesystem::path Write(const std::string& content, const std::string& name = "QBX.ini") {
        const std::filesystem::path file = Root() / name;
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }
    // <missing> stands out in a failed comparison and cannot be mistaken for an empty file.
    std::string Text(const std::filesystem::path& file) { return ReadWholeFile(file).value_or("<missing>"); }
};

// ---- reading ---------------------------------------------------------------------------------

constexpr const char* Sample =
    "; settings\n"
    "[Conn]\n"
    "Server = 10.0.0.5  \n"
    "port=7778\n"
    "PORT=9999\n"
    "Quoted=\"  spaced  \"\n"
    "Single='x'\n"
    "Mixed=\"x'\n"
    "Doubled=\"\"inner\"\"\n"
    "Empty=\n"
    "NoEquals\n"
    ";Hidden=1\n"
    "  [ ctrl ]  \n"
    "Lock=1\n"
    "Name=中文名\n"
    "[conn]\n"
    "Later=found-only-in-second\n"
    "Server=second\n";

struct ReadCase {
    const char* section;
    const char* key;
    const char* expected;
};

std::ostream& operator<<(std::ostream& out, const ReadCase& c) { return out << c.section << "/" << c.key; }

class ProfileRead : public ProfileFile, public ::testing::WithParamInterface<ReadCase> {};

// Every row reads from a fresh copy of Sample, so rows do not depend on each other.
TEST_P(ProfileRead, ReturnsTheWindowsValue) {
    const std::filesystem::path file = Write(Sample);
    EXPECT_EQ(ReadProfileString(file, GetParam().section, GetParam().key, "<default>"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileRead,
    ::testing::Values(ReadCase{"Conn", "Server", "10.0.0.5"},    // blanks trimmed, first section wins
                      ReadCase{"CONN", "SERVER", "10.0.0.5"},    // names without regard to case
                      ReadCase{"Conn", "Port", "7778"},          // first of duplicate keys
                      ReadCase{"Conn", "Quoted", "  spaced  "},  // one pair of quotes removed
                      ReadCase{"Conn", "Single", "x"}, ReadCase{"Conn", "Mixed", "\"x'"},  // unmatched quotes stay
                      ReadCase{"Conn", "Doubled", "\"inner\""},                            // only the outer pair
                      ReadCase{"Conn", "Empty", ""},  // present and empty: no default
                      ReadCase{"Conn", "NoEquals", "<default>"},
                      ReadCase{"Conn", ";Hidden", "<default>"},  // comment line
                      ReadCase{"Ctrl", "Lock", "1"},             // blanks inside the brackets
                      ReadCase{"ctrl", "name", "中文名"},
                      ReadCase{"Conn", "Later", "<default>"},  // duplicate section is not read
                      ReadCase{"Missing", "Server", "<default>"}, ReadCase{"Conn", "Missing", "<default>"}));

// A missing file gives the defaults and empty lists, and reading must not create it.
TEST_F(ProfileFile, MissingFileReadsAsEmpty) {
    const std::filesystem::path file = Root() / "absent.ini";
    EXPECT_EQ(ReadProfileString(file, "Conn", "Server", "dflt"), "dflt");
    EXPECT_EQ(ReadProfileInteger(file, "Conn", "Port", 7778), 7778);
    EXPECT_TRUE(ReadProfileKeys(file, "Conn").empty());
    EXPECT_TRUE(ReadProfileSections(file).empty());
    EXPECT_FALSE(std::filesystem::exists(file));
}

// Keys come from the first [Conn] only and each once: port appears but PORT does not. Lines
// without '=' and comment lines are left out, the duplicate [conn] adds no section, and ctrl is
// listed without its surrounding blanks.
TEST_F(ProfileFile, ListsSectionsAndKeysOnceInFileOrder) {
    const std::filesystem::path file = Write(Sample);
    EXPECT_EQ(ReadProfileSections(file), (std::vector<std::string>{"Conn", "ctrl"}));
    EXPECT_EQ(ReadProfileKeys(file, "conn"),
              (std::vector<std::string>{"Server", "port", "Quoted", "Single", "Mixed", "Doubled", "Empty"}));
    EXPECT_TRUE(ReadProfileKeys(file, "Nothing").empty());
}

TEST_F(ProfileFile, ReadsCarriageReturnLinesAndByteOrderMark) {
    // The UTF-8 byte order mark must not become part of the first section name, and \r must not
    // end up in names or values.
    const std::filesystem::path file = Write("\xEF\xBB\xBF[Lang]\r\nLanguage=ENGLISH\r\n");
    EXPECT_EQ(ReadProfileString(file, "Lang", "Language", ""), "ENGLISH");
    EXPECT_EQ(ReadProfileSections(file), std::vector<std::string>{"Lang"});
}

struct LimitCase {
    std::string unit;
    std::size_t count;
    std::size_t expectedCount;
};

std::ostream& operator<<(std::ostream& out, const LimitCase& c) { return out << c.count << " x " << c.unit; }

class ProfileReadLimit : public ProfileFile, public ::testing::WithParamInterface<LimitCase> {};

// The value is count repetitions of unit and must read back as expectedCount repetitions.
TEST_P(ProfileReadLimit, CutsValuesAtWholeCharacters) {
    std::string value;
    for (std::size_t i = 0; i < GetParam().count; ++i) value += GetParam().unit;
    const std::filesystem::path file = Write("[S]\nK=" + value + "\n");
    std::string expected;
    for (std::size_t i = 0; i < GetParam().expectedCount; ++i) expected += GetParam().unit;
    EXPECT_EQ(ReadProfileString(file, "S", "K", ""), expected);
    EXPECT_EQ(ReadProfileString(file, "S", "Absent", value), expected);  // a default is cut alike
}

// The limit counts characters, not bytes: 2048 copies of the three-byte 汉 read back as 2047 of
// them (6141 bytes), 2047 two-byte é stay whole, and 2048 or 100000 'a' give 2047.
INSTANTIATE_TEST_SUITE_P(Cases, ProfileReadLimit,
                         ::testing::Values(LimitCase{"a", 2046, 2046}, LimitCase{"a", 2047, 2047},
                                           LimitCase{"a", 2048, 2047}, LimitCase{"a", 100000, 2047},
                                           LimitCase{"汉", 2048, 2047}, LimitCase{"é", 2047, 2047}));

struct IntegerCase {
    const char* text;
    std::int32_t expected;
};

std::ostream& operator<<(std::ostream& out, const IntegerCase& c) { return out << '"' << c.text << '"'; }

class ProfileInteger : public ProfileFile, public ::testing::WithParamInterface<IntegerCase> {};

TEST_P(ProfileInteger, ReadsDecimalAndHexadecimal) {
    const std::filesystem::path file = Write(std::string("[Conn]\nPort=") + GetParam().text + "\n");
    EXPECT_EQ(ReadProfileInteger(file, "Conn", "Port", 7778), GetParam().expected) << GetParam().text;
}

// 0x1E62, 0X1e62 and $1E62 are all 7778. $FFFFFFFF fits 32 bits and reads as -1, while 2147483648
// and $100000000 do not fit and give the default 7778, as do trailing letters, bare prefixes,
// doubled signs and inner blanks.
INSTANTIATE_TEST_SUITE_P(Cases, ProfileInteger,
                         ::testing::Values(IntegerCase{"8080", 8080}, IntegerCase{"  42  ", 42},
                                           IntegerCase{"0x1E62", 7778}, IntegerCase{"0X1e62", 7778},
                                           IntegerCase{"$1E62", 7778}, IntegerCase{"-5", -5}, IntegerCase{"+5", 5},
                                           IntegerCase{"2", 2}, IntegerCase{"0", 0}, IntegerCase{"$FFFFFFFF", -1},
                                           IntegerCase{"2147483647", 2147483647}, IntegerCase{"-2147483648", INT32_MIN},
                                           IntegerCase{"2147483648", 7778}, IntegerCase{"$100000000", 7778},
                                           IntegerCase{"letters", 7778}, IntegerCase{"yes", 7778},
                                           IntegerCase{"12abc", 7778}, IntegerCase{"0x", 7778}, IntegerCase{"$", 7778},
                                           IntegerCase{"", 7778}, IntegerCase{"--5", 7778}, IntegerCase{"1 2", 7778}));

// ---- writing ---------------------------------------------------------------------------------

struct WriteCase {
    const char* name;
    const char* before;
    const char* section;
    const char* key;
    const char* value;
    const char* after;
};

std::ostream& operator<<(std::ostream& out, const WriteCase& c) { return out << c.name; }

class ProfileWrite : public ProfileFile, public ::testing::WithParamInterface<WriteCase> {};

// The whole file is compared after the write, so any byte changed outside the target line fails
// the row.
TEST_P(ProfileWrite, ChangesOneLineAndKeepsTheRest) {
    const std::filesystem::path file = Write(GetParam().before);
    ASSERT_TRUE(WriteProfileString(file, GetParam().section, GetParam().key, GetParam().value));
    EXPECT_EQ(Text(file), GetParam().after);
}

// PORT = 1 becomes PORT=7778, which keeps the first key's spelling, drops the blanks around '='
// and leaves port=2 alone. A new key goes right after its section's last entry, before blank lines
// and comments. A header lacking its ']' still opens a section. A new section follows one empty
// line, with a \n supplied first when the last line has none; lone \r bytes do not count as that
// break.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileWrite,
    ::testing::Values(
        WriteCase{"ReplacesFirstDuplicateKeepingItsSpelling", "; c\n[Conn]\nPORT = 1\nport=2\n\n[Ctrl]\nLock=0\n",
                  "conn", "Port", "7778", "; c\n[Conn]\nPORT=7778\nport=2\n\n[Ctrl]\nLock=0\n"},
        WriteCase{"AddsKeyAfterLastEntryOfItsSection", "[Conn]\nServer=a\n\n; next\n[Ctrl]\nLock=0\n", "Conn", "Port",
                  "1", "[Conn]\nServer=a\nPort=1\n\n; next\n[Ctrl]\nLock=0\n"},
        WriteCase{"AddsSectionAtTheEnd", "[Conn]\nServer=a", "Ctrl", "Password", "AB12",
                  "[Conn]\nServer=a\n\n[Ctrl]\nPassword=AB12\n"},
        WriteCase{"CreatesTheFile", "", "Default", "Language", "ENGLISH", "[Default]\nLanguage=ENGLISH\n"},
        WriteCase{"KeepsCarriageReturnLineBreaks", "[Conn]\r\nServer=a\r\n", "Conn", "Server", "b",
                  "[Conn]\r\nServer=b\r\n"},
        WriteCase{"AddsToEmptySection", "[Conn]\n[Ctrl]\nLock=0\n", "Conn", "Port", "1",
                  "[Conn]\nPort=1\n[Ctrl]\nLock=0\n"},
        WriteCase{"KeepsDamagedLines", "garbage\x01\n[unterminated\nno equals here\n=novalue\n", "unterminated", "K",
                  "v", "garbage\x01\n[unterminated\nK=v\nno equals here\n=novalue\n"},
        WriteCase{"WritesUtf8", "[strings]\nidinfo=x\n", "strings", "idinfo", "提示", "[strings]\nidinfo=提示\n"},
        // Found by fuzzing: the rest of a file with mixed line breaks, or without a last one, was
        // rewritten with the first line's break.
        WriteCase{"KeepsEachLinesOwnLineBreak", "[Conn]\nServer=a\r\nx\r\r\nPort=1\n", "Conn", "Port", "2",
                  "[Conn]\nServer=a\r\nx\r\r\nPort=2\n"},
        WriteCase{"KeepsAMissingLastLineBreak", "[Conn]\nPort=1\n[Ctrl]\nLock=0", "Conn", "Port", "2",
                  "[Conn]\nPort=2\n[Ctrl]\nLock=0"},
        WriteCase{
            "KeepsCarriageReturnsEndingAnUnterminatedLastLine",
            "efault\r\r\r\r\r\r\r\r\r\r\r\b\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\b\r\r", "t", "La0xu,ge", "EN",
            "efault\r\r\r\r\r\r\r\r\r\r\r\b\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\b\r\r\n\n[t]\nLa0xu,ge=EN\n"}),
    [](const auto& row) { return std::string(row.param.name); });

// A path with blanks, a semicolon and $(x) is used as it stands, and $1E62 is stored as text and
// read back as 7778.
TEST_F(ProfileFile, WrittenValueReadsBack) {
    const std::filesystem::path file = Root() / "dir with spaces" / "QBX;$(x).ini";
    std::filesystem::create_directories(file.parent_path());
    ASSERT_TRUE(WriteProfileString(file, "Ctrl", "Password", "0123ABCD"));
    ASSERT_TRUE(WriteProfileString(file, "Conn", "Port", "$1E62"));
    EXPECT_EQ(ReadProfileString(file, "ctrl", "password", ""), "0123ABCD");
    EXPECT_EQ(ReadProfileInteger(file, "Conn", "Port", 0), 7778);
}

// A missing parent folder and a path that is itself a folder both give the same message naming the
// path.
TEST_F(ProfileFile, RefusedWriteFailsWithThePath) {
    const std::filesystem::path missingFolder = Root() / "no such folder" / "QBX.ini";
    const Status written = WriteProfileString(missingFolder, "Ctrl", "Lock", "1");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.Error(), "Unable to write to " + missingFolder.string());

    const std::filesystem::path folder = Root() / "folder.ini";
    std::filesystem::create_directory(folder);
    EXPECT_EQ(WriteProfileString(folder, "Ctrl", "Lock", "1").Error(), "Unable to write to " + folder.string());
}

// The folder is opened to everyone so that only the file's 0444 mode stands in the way; the child
// runs as test::NobodyUid because a root process would not be held back by that mode.
TEST_F(ProfileFile, ReadOnlyFileRefusesAnOrdinaryUser) {
    const std::filesystem::path file = Write("[Ctrl]\nLock=0\n");
    ::chmod(Root().c_str(), 0777);
    ::chmod(file.c_str(), 0444);
    const int result = RunInChild(
        [&] {
            const Status written = WriteProfileString(file, "Ctrl", "Lock", "1");
            // The child reports 0 only when the write fails with the expected message; the parent
            // then checks that the file is unchanged.
            return !written && written.Error() == "Unable to write to " + file.string() ? 0 : 1;
        },
        test::NobodyUid);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Text(file), "[Ctrl]\nLock=0\n");
}

struct MalformedCase {
    const char* section;
    const char* key;
    const char* value;
};

// PrintToString shows the line breaks in section and key as escapes, so the names in messages stay
// on one line.
std::ostream& operator<<(std::ostream& out, const MalformedCase& c) {
    return out << ::testing::PrintToString(std::string(c.section)) << "/"
               << ::testing::PrintToString(std::string(c.key));
}

class ProfileMalformedWrite : public ProfileFile, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(ProfileMalformedWrite, IsRefusedAndLeavesTheFile) {
    const std::filesystem::path file = Write("[Ctrl]\nLock=0\n");
    const Status written = WriteProfileString(file, GetParam().section, GetParam().key, GetParam().value);
    EXPECT_EQ(written.Error(), "Unable to write to " + file.string());
    EXPECT_EQ(Text(file), "[Ctrl]\nLock=0\n");
    EXPECT_EQ(ReadProfileString(file, "Ctrl", "Lock", ""), "0");
}

// Each row would otherwise add a line or field: a value holding \n or \r, a key holding '=',
// starting with '[' or ';', empty or all blanks, a section holding ']' and a line break, or an
// empty section.
INSTANTIATE_TEST_SUITE_P(Cases, ProfileMalformedWrite,
                         ::testing::Values(MalformedCase{"Conn", "Server", "x\n[Ctrl]\nLock=1"},
                                           MalformedCase{"Conn", "Server", "x\ry"}, MalformedCase{"Conn", "A=B", "1"},
                                           MalformedCase{"Conn", "", "1"}, MalformedCase{"Conn", "  ", "1"},
                                           MalformedCase{"Conn", "[Ctrl]", "1"}, MalformedCase{"Conn", ";c", "1"},
                                           MalformedCase{"Ctrl]\n[X", "Lock", "1"}, MalformedCase{"", "Lock", "1"},
                                           MalformedCase{"Conn", "Server\nLock", "1"}));

// chown to another user needs root, so this test needs root. The write must keep mode 0640, owner
// and group, and the folder must hold only the file afterwards.
TEST_F(ProfileFile, WriteKeepsModeAndOwner) {
    const std::filesystem::path file = Write("[Ctrl]\nLock=0\n");
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    ASSERT_EQ(::chown(file.c_str(), test::NobodyUid, test::NobodyUid), 0);
    ASSERT_TRUE(WriteProfileString(file, "Ctrl", "Lock", "1"));
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, test::NobodyUid);
    EXPECT_EQ(after.st_gid, test::NobodyUid);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Root()), {}), 1) << "no temporary file is left";
}

// Two processes write 150 keys each into one file while a third reads it whole: every key
// survives, and the reader only ever sees complete files (every line well formed and ending
// with a line break, never fewer entries than before).
TEST_F(ProfileFile, ConcurrentWritersLoseNothingAndReadersSeeWholeFiles) {
    const std::filesystem::path file = Write("[Shared]\nSeed=1\n");
    // The file starts with 2 lines and each writer adds 150 distinct keys, so the complete file
    // has 2 + 2 × 150 = 302 lines.
    constexpr int KeysPerWriter = 150;
    auto writer = [&](char tag) {
        return [&, tag] {
            for (int i = 0; i < KeysPerWriter; ++i) {
                const std::string key = std::string(1, tag).append(std::to_string(i));
                if (!WriteProfileString(file, "Shared", key, std::string(64, tag))) return 1;
            }
            return 0;
        };
    };
    // The reader is forked first so it watches from the start: it exits 1 on a torn or shrinking
    // file, 0 once it sees all 302 lines, and 2 when the deadline passes.
    const pid_t reader = ::fork();
    if (reader == 0) {
        // Bounded by time, not by rounds: on a loaded machine the writers may need many rounds.
        std::size_t lastLines = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string content = ReadWholeFile(file).value_or("");
            const std::size_t lines = static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
            // A file without the seed prefix, without its final line break, or with fewer lines
            // than last seen counts as torn.
            if (content.empty() || content.back() != '\n' || !content.starts_with("[Shared]\nSeed=1\n") ||
                lines < lastLines)
                ::_exit(1);
            lastLines = lines;
            if (lines == 2 + 2 * KeysPerWriter) ::_exit(0);
        }
        ::_exit(2);
    }
    // Writer a runs in a child and writer b in this process, so the writes come from two processes
    // at once.
    const pid_t a = ::fork();
    if (a == 0) ::_exit(writer('a')());
    const int resultB = writer('b')();
    int statusA = 0;
    int statusReader = 0;
    ASSERT_EQ(::waitpid(a, &statusA, 0), a);
    ASSERT_EQ(::waitpid(reader, &statusReader, 0), reader);
    EXPECT_EQ(resultB, 0);
    EXPECT_TRUE(WIFEXITED(statusA) && WEXITSTATUS(statusA) == 0);
    EXPECT_TRUE(WIFEXITED(statusReader) && WEXITSTATUS(statusReader) != 1) << "reader saw a torn file";
    EXPECT_TRUE(WIFEXITED(statusReader) && WEXITSTATUS(statusReader) != 2) << "reader never saw every key";
    // Seed plus 300 keys, and each key must hold its own writer's 64-character value.
    EXPECT_EQ(ReadProfileKeys(file, "Shared").size(), 1u + 2 * KeysPerWriter);
    for (int i = 0; i < KeysPerWriter; ++i) {
        EXPECT_EQ(ReadProfileString(file, "Shared", std::string("a").append(std::to_string(i)), ""),
                  std::string(64, 'a'));
        EXPECT_EQ(ReadProfileString(file, "Shared", std::string("b").append(std::to_string(i)), ""),
                  std::string(64, 'b'));
    }
}

// Section and key match without regard to case, so HOST:1 under fingerprints is refused as already
// set. A value with a line break is refused too, leaving only the two accepted lines.
TEST_F(ProfileFile, AddingSetsAKeyOnlyOnce) {
    const std::filesystem::path file = Write("[Fingerprints]\nhost:1=A\n");
    EXPECT_TRUE(AddProfileString(file, "Fingerprints", "host:2", "B"));
    const Status again = AddProfileString(file, "fingerprints", "HOST:1", "C");
    EXPECT_FALSE(again);
    EXPECT_NE(again.Error().find("already set"), std::string::npos) << again.Error();
    EXPECT_FALSE(AddProfileString(file, "Fingerprints", "host:3", "line\nbreak"));
    EXPECT_EQ(ReadWholeFile(file), "[Fingerprints]\nhost:1=A\nhost:2=B\n");
}

// Four processes add the same key at once, each with its own value: one wins, the others are
// refused, and the file holds the winner's value.
TEST_F(ProfileFile, OfConcurrentAddersExactlyOneSucceeds) {
    const std::filesystem::path file = Root() / "race.ini";
    // Each of the twenty rounds starts from a removed file, so the adders also race to create it.
    for (int round = 0; round < 20; ++round) {
        std::filesystem::remove(file);
        std::vector<pid_t> adders;
        for (char tag = 'a'; tag < 'e'; ++tag) {
            const pid_t pid = ::fork();
            if (pid == 0) ::_exit(AddProfileString(file, "Pins", "server", std::string(1, tag)) ? 0 : 1);
            adders.push_back(pid);
        }
        int winners = 0;
        char winner = 0;
        for (std::size_t i = 0; i < adders.size(); ++i) {
            int status = 0;
            ASSERT_EQ(::waitpid(adders[i], &status, 0), adders[i]);
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                ++winners;
                // Children were forked for 'a' to 'd' in order, so index i maps back to the tag
                // its child tried to add.
                winner = static_cast<char>('a' + i);
            }
        }
        // Exactly one adder exits 0, and the file must hold that adder's tag, not one written
        // after it.
        EXPECT_EQ(winners, 1);
        EXPECT_EQ(ReadProfileString(file, "Pins", "server", ""), std::string(1, winner));
    }
}

}  // namespace
}  // namespace qbx::platform

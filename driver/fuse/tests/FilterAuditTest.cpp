// The filter host's audit records from the real daemon: a folder attached and detached, and the
// refused opens of real processes (protection off, export forbidden), one record per process and
// file however often they retry; a file name cannot forge a record.

#include "driver/fileform/FileForm.h"
#include "driver/fuse/tests/FilterHostSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/UniqueFd.h"

#include <sstream>

#include <gtest/gtest.h>

namespace qbx::fuse::test {
namespace {

std::vector<std::string> Records(const std::string& output, const std::string& event) {
    std::vector<std::string> records;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("QBX_EVENT=" + event + " ")) records.push_back(line);
    return records;
}

std::size_t CountWith(const std::vector<std::string>& records, const std::vector<std::string>& words) {
    std::size_t count = 0;
    for (const std::string& record : records) {
        bool all = true;
        for (const std::string& word : words) all = all && record.find(word) != std::string::npos;
        count += all ? 1 : 0;
    }
    return count;
}

int OpenError(const std::string& path, int flags) {
    errno = 0;
    const platform::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
    return fd ? 0 : errno;
}

TEST(FilterAudit, AttachDetachAndRefusedOpensAreRecordedOncePerProcessAndFile) {
    QBX_REQUIRE_FUSE();
    FilterHost host;
    ASSERT_TRUE(host.Start()) << host.Daemon().ErrorOutput();
    ASSERT_EQ(host.PlugKey(), 0);
    const std::string plain = WithSignature(fileform::SigPageA, std::string(16384, 'p'));
    // A name that tries to end the record and start a forged one.
    const std::string forged = "x\nQBX_EVENT=protection-on forged.mdf";
    for (const std::string& name : {std::string("a.mdf"), std::string("b.mdf"), forged})
        ASSERT_EQ(host.Write(host.TrustedSqlServer(), host.Mounted(name), plain).exitCode, 0) << name;
    // Export is forbidden: the export tool may not create a file.
    ASSERT_NE(host.Write(host.ExportTool(), host.Mounted("out.dat"), "rows").exitCode, 0);
    ASSERT_EQ(host.Send(wire::ControlOperation::KeyUnplugged), 0);

    for (int attempt = 0; attempt < 5; ++attempt) {
        EXPECT_EQ(OpenError(host.Mounted("a.mdf"), O_RDONLY), EACCES);
        EXPECT_EQ(OpenError(host.Mounted("a.mdf"), O_RDWR), EACCES);
    }
    EXPECT_EQ(OpenError(host.Mounted("b.mdf"), O_WRONLY), EACCES);
    EXPECT_EQ(OpenError(host.Mounted(forged), O_RDONLY), EACCES);
    for (int attempt = 0; attempt < 2; ++attempt) EXPECT_NE(RunProcess({"cat", host.Mounted("a.mdf")}).exitCode, 0);
    ASSERT_EQ(host.Stop(), 0);

    const std::string output = host.Daemon().ErrorOutput();
    using Lines = std::vector<std::string>;
    EXPECT_EQ(Records(output, "folder-attached"), Lines{"QBX_EVENT=folder-attached folder=" + host.Folder()}) << output;
    EXPECT_EQ(Records(output, "folder-detached"), Lines{"QBX_EVENT=folder-detached folder=" + host.Folder()}) << output;
    EXPECT_TRUE(Records(output, "protection-on").empty()) << output;

    const std::vector<std::string> refused = Records(output, "access-refused");
    const std::string self = " pid=" + std::to_string(::getpid()) + " uid=" + std::to_string(::geteuid()) + " ";
    EXPECT_EQ(CountWith(refused, {self, "access=read ", "file=" + host.Mounted("a.mdf")}), 1u) << output;
    EXPECT_EQ(CountWith(refused, {self, "access=write ", "file=" + host.Mounted("b.mdf")}), 1u) << output;
    EXPECT_EQ(CountWith(refused, {self, "file=" + host.Folder() + "/x\\x0aQBX_EVENT=protection-on\\x20forged.mdf"}), 1u)
        << output;
    // Each cat is a process of its own.
    EXPECT_EQ(CountWith(refused, {"process=cat ", "file=" + host.Mounted("a.mdf")}), 2u) << output;
    EXPECT_EQ(CountWith(refused, {"process=bcp ", "access=write ", "file=" + host.Mounted("out.dat")}), 1u) << output;
    EXPECT_EQ(refused.size(), 6u) << output;
}

}  // namespace
}  // namespace qbx::fuse::test

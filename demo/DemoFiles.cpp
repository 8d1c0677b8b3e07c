// qbxdemo-files: writes a few plain files of the kinds the filter protects into a folder: a
// database file, a log file and a backup file, each beginning with its kind's signature and
// filled with readable text, so that plain and enciphered headers are easy to tell apart.
//
//   qbxdemo-files FOLDER

#include "driver/fileform/FileForm.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using qbx::fileform::Signature;

bool WriteDemoFile(const std::filesystem::path& path, const Signature& signature, std::size_t size) {
    std::string bytes(signature.begin(), signature.end());
    for (std::size_t line = 0; bytes.size() < size; ++line) {
        bytes.append(" ").append(path.filename().string()).append(": plain demo text, line ");
        bytes.append(std::to_string(line)).append(".");
    }
    bytes.resize(size);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qbxdemo-files FOLDER\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const struct {
        const char* name;
        const Signature& signature;
        std::size_t size;
    } files[] = {{"demo.mdf", qbx::fileform::SigPageA, 65536},
                 {"demo_log.ldf", qbx::fileform::SigPageB, 16384},
                 {"demo.bak", qbx::fileform::SigTape, 32768}};
    for (const auto& file : files) {
        if (!WriteDemoFile(folder / file.name, file.signature, file.size)) {
            std::fprintf(stderr, "qbxdemo-files: cannot write %s\n", (folder / file.name).c_str());
            return 1;
        }
    }
    return 0;
}

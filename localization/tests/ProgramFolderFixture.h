#pragma once
// A test stands in for a program whose folder is a fresh temporary folder, on a system whose
// locale is English unless the test chooses another.

#include "localization/LangStrings.h"

#include "platform/FileUpdate.h"
#include "platform/ProgramFolder.h"
#include "platform/tests/ScopedEnvironment.h"
#include "platform/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace qbx::localization::test {

class ProgramFolderFixture : public platform::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        platform::SetProgramFolder(Root());
        environment_.SetLocale("en_US.UTF-8");
        LoadLangStrings();
    }

    std::filesystem::path Path(const std::filesystem::path& relative) const { return Root() / relative; }

    void Write(const std::filesystem::path& relative, const std::string& content) const {
        std::filesystem::create_directories(Path(relative).parent_path());
        std::ofstream(Path(relative), std::ios::binary) << content;
    }

    std::string Read(const std::filesystem::path& relative) const {
        return platform::ReadWholeFile(Path(relative)).value_or("<missing>");
    }

    platform::test::ScopedEnvironment environment_;
};

}  // namespace qbx::localization::test

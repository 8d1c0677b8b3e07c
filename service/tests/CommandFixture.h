#pragma once
// A command context over a recording port and a settings file in a temporary folder, with the
// administrator password "secret" stored and key material on disk.

#include "RecordingPort.h"
#include "TempFolder.h"

#include "console/cipher/HexChain.h"
#include "service/CommandContext.h"
#include "service/KeyMaterialFile.h"
#include "service/PasswordStore.h"
#include "service/U_DM.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qbx::service::test {

inline constexpr std::string_view AdminPassword = "secret";
inline constexpr std::string_view TestDataKey = "0123456789ABCDEF";

// The path of a request carrying `text`, as the console builds it.
inline std::string CommandPath(std::string_view text) { return "/" + cipher::HexChainEncode(text, cipher::CommandKey); }

class CommandFixture : public ::testing::Test {
protected:
    CommandFixture()
        : context_{port_, SettingsPath(folder_.Path()), ReadKeyTexts(SettingsPath(folder_.Path())),
                   std::string(TestDataKey), folder_.Path() / "keymaterial"} {}

    void SetUp() override {
        SetUserPassword(context_.settings, context_.keys, AdminPassword);
        LoadOrCreateKeyMaterial(context_.keyMaterial);
    }

    HttpReply Get(std::string_view text) { return HttpSevCommandGet(context_, "GET", CommandPath(text)); }

    TempFolder folder_;
    RecordingPort port_;
    CommandContext context_;
};

}  // namespace qbx::service::test

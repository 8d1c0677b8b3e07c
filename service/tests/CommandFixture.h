#pragma once
// A command context over a recording port and a settings file in a temporary folder, with the
// administrator password "secret" stored and key material on disk. The password throttle runs on
// a clock of the test's own, and its waits and the journal's lines are recorded, not slept or
// written.

#include "RecordingPort.h"
#include "TempFolder.h"

#include "console/cipher/HexChain.h"
#include "service/CommandContext.h"
#include "service/KeyMaterialFile.h"
#include "service/PasswordStore.h"
#include "service/U_DM.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>
#include <string_view>

namespace qbx::service::test {

inline constexpr std::string_view AdminPassword = "secret";
inline constexpr std::string_view TestDataKey = "0123456789ABCDEF";

// A request from 127.0.0.1.
inline HttpRequest Request(std::string_view method, std::string path) {
    return HttpRequest{method, std::move(path), "127.0.0.1"};
}

// The path of a request carrying `text`, as the console builds it.
inline std::string CommandPath(std::string_view text) {
    return std::string("/").append(cipher::HexChainEncode(text, cipher::CommandKey));
}

class CommandFixture : public ::testing::Test {
protected:
    CommandFixture()
        : context_{port_,
                   SettingsPath(folder_.Path()),
                   ReadKeyTexts(SettingsPath(folder_.Path())),
                   secret::Secret(TestDataKey),
                   folder_.Path() / "keymaterial",
                   throttle_,
                   [this](std::chrono::milliseconds delay) {
                       std::lock_guard lock(recordMutex_);
                       waits_.push_back(delay);
                       now_ += delay;
                   },
                   [this](std::string_view line) {
                       std::lock_guard lock(recordMutex_);
                       journal_.emplace_back(line);
                   }} {}

    void SetUp() override {
        SetUserPassword(context_.settings, AdminPassword);
        StoreNewKeyMaterial(context_.keyMaterial, GenerateKeyMaterial());
    }

    HttpReply Get(std::string_view text, std::string client = "127.0.0.1") {
        return HttpSevCommandGet(context_, HttpRequest{"GET", CommandPath(text), std::move(client)});
    }

    std::vector<std::string> Journal() {
        std::lock_guard lock(recordMutex_);
        return journal_;
    }

    TempFolder folder_;
    RecordingPort port_;
    std::mutex recordMutex_;
    std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
    std::vector<std::chrono::milliseconds> waits_;
    std::vector<std::string> journal_;
    PasswordThrottle throttle_{[this] {
        std::lock_guard lock(recordMutex_);
        return now_;
    }};
    CommandContext context_;
};

}  // namespace qbx::service::test

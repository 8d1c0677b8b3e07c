#pragma once
// What qbxctl shows: lines on standard output for people, or one JSON object for scripts;
// warnings always on standard error, and a progress line there while a batch runs on a terminal.

#include "console/MessageSink.h"

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qbx::console::ctl {

// A JSON object built member by member; values are written as they are added.
class JsonObject {
public:
    JsonObject& Add(std::string_view key, std::string_view value);
    JsonObject& Add(std::string_view key, const char* value) { return Add(key, std::string_view(value)); }
    JsonObject& Add(std::string_view key, bool value);
    JsonObject& Add(std::string_view key, long long value);
    JsonObject& Add(std::string_view key, const std::vector<JsonObject>& values);
    std::string Text() const { return "{" + members_ + "}"; }

private:
    JsonObject& Raw(std::string_view key, const std::string& json);
    std::string members_;
};

std::string JsonString(std::string_view text);

class Output : public MessageSink {
public:
    explicit Output(bool json) : json_(json) {}

    bool Json() const { return json_; }
    // A line for people (not in JSON mode).
    void Say(std::string_view line);
    // On standard error, and in the JSON result's "messages".
    void Warning(std::string_view text) override;
    JsonObject& Result() { return result_; }
    // Prints the JSON result (JSON mode) with its exit code.
    void Finish(int exitCode);

    // A batch of total files: a progress line on a terminal when there is more than one.
    void StartProgress(std::size_t total);
    void Progress(std::size_t done);
    void EndProgress();

private:
    void ClearProgressLine();  // caller holds lock_

    bool json_;
    JsonObject result_;
    std::vector<std::string> messages_;
    std::mutex lock_;
    std::size_t total_ = 0;
    bool progressShown_ = false;
};

}  // namespace qbx::console::ctl

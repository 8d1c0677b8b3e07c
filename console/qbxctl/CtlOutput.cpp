/*
 * Writes qbxctl's results either as lines for people or as one JSON object built from JsonObject
 * members and printed by Finish, which appends the exit code and every collected warning. Warnings
 * always reach standard error, and Say's lines are dropped in JSON mode so standard output stays
 * parseable. A progress counter is redrawn in place on standard error. Say and Warning erase it
 * under lock_ before writing, so their text never lands after the counter.
 */
#include "console/qbxctl/CtlOutput.h"

#include <unistd.h>

#include <cstdio>

namespace qbx::console::ctl {

std::string JsonString(std::string_view text) {
    std::string json = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            json += '\\';
            json += c;
        } else if (c == '\n') {
            json += "\\n";
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            json += escaped;
        } else {
            json += c;
        }
    }
    return json + "\"";
}

JsonObject& JsonObject::Raw(std::string_view key, const std::string& json) {
    // A comma goes before every member but the first. Keys are not checked, so adding one twice
    // writes it twice.
    if (!members_.empty()) members_ += ",";
    members_ += JsonString(key) + ":" + json;
    return *this;
}

JsonObject& JsonObject::Add(std::string_view key, std::string_view value) { return Raw(key, JsonString(value)); }
JsonObject& JsonObject::Add(std::string_view key, bool value) { return Raw(key, value ? "true" : "false"); }
JsonObject& JsonObject::Add(std::string_view key, long long value) { return Raw(key, std::to_string(value)); }

JsonObject& JsonObject::Add(std::string_view key, const std::vector<JsonObject>& values) {
    std::string json = "[";
    for (std::size_t i = 0; i < values.size(); ++i) json.append(i == 0 ? "" : ",").append(values[i].Text());
    return Raw(key, json + "]");
}

void Output::Say(std::string_view line) {
    if (json_) return;
    std::lock_guard guard(lock_);
    ClearProgressLine();
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void Output::Warning(std::string_view text) {
    std::lock_guard guard(lock_);
    ClearProgressLine();
    std::fprintf(stderr, "qbxctl: %.*s\n", static_cast<int>(text.size()), text.data());
    messages_.emplace_back(text);
}

void Output::Finish(int exitCode) {
    if (!json_) return;
    std::vector<JsonObject> messages;
    for (const auto& text : messages_) messages.push_back(JsonObject().Add("text", text));
    // Appended after whatever the command added to the result, so "exit" and "messages" come last.
    result_.Add("exit", static_cast<long long>(exitCode)).Add("messages", messages);
    std::printf("%s\n", result_.Text().c_str());
}

// Zero turns progress off: a batch of one file, or standard error not a terminal.
void Output::StartProgress(std::size_t total) { total_ = total > 1 && ::isatty(STDERR_FILENO) ? total : 0; }

void Output::Progress(std::size_t done) {
    if (total_ == 0) return;
    std::lock_guard guard(lock_);
    // The carriage return sends the cursor back so each count, like "3/10", overwrites the last.
    std::fprintf(stderr, "\r%zu/%zu", done, total_);
    std::fflush(stderr);
    progressShown_ = true;
}

void Output::EndProgress() {
    std::lock_guard guard(lock_);
    ClearProgressLine();
    total_ = 0;
}

void Output::ClearProgressLine() {
    if (!progressShown_) return;
    // Carriage return, then the escape that erases to the end of the line.
    std::fputs("\r\033[K", stderr);
    progressShown_ = false;
}

}  // namespace qbx::console::ctl

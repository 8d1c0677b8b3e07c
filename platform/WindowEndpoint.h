#pragma once
// Finding a program's main window and asking it something: each window class that wants to be
// found listens on a local socket <class>.sock in its user's run directory (see
// UserRunDirectory). Another process of the same user, or root, connects and sends one
// request: "activate" (come to the front) or "close". Posting does not wait for the window.
//
// The window side is polled: Fd() becomes readable when a request is waiting, and
// AcceptRequest() takes it, so that an event loop can watch the descriptor.

#include "platform/Result.h"
#include "platform/UniqueFd.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace qbx::platform {

enum class WindowRequest { Activate, Close };

class WindowEndpoint {
public:
    // Fails when a live window of that class already listens for this user. An endpoint left
    // behind by a process that died is taken over.
    static Result<WindowEndpoint> Listen(std::string_view windowClass);

    WindowEndpoint(WindowEndpoint&&) noexcept = default;
    WindowEndpoint& operator=(WindowEndpoint&&) noexcept = default;
    ~WindowEndpoint();

    int Fd() const noexcept { return socket_.Get(); }

    // Takes one waiting connection and its request. Nothing when no connection waits, or when
    // the peer is another user, sends something else or nothing within a second.
    std::optional<WindowRequest> AcceptRequest();

private:
    WindowEndpoint(UniqueFd lock, UniqueFd socket, std::filesystem::path path)
        : lock_(std::move(lock)), socket_(std::move(socket)), path_(std::move(path)) {}

    UniqueFd lock_;
    UniqueFd socket_;
    std::filesystem::path path_;
};

// Posts the request to the window of that class: false when there is none. Root reaches the
// windows of every user.
bool PostWindowRequest(std::string_view windowClass, WindowRequest request);

}  // namespace qbx::platform

#pragma once
// A server port as every host keeps it: the connection limit, the filter's three callbacks, and
// the bookkeeping that lets the port close while clients are connected or messages are in
// flight. Transports (in-process, local sockets) sit on top.

#include "driver/flt/NtStatus.h"
#include "driver/flt/Objects.h"
#include "driver/flt/Port.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qbx::host {

class CommunicationPort {
public:
    class Connection;
    using ConnectionPtr = std::shared_ptr<Connection>;

    explicit CommunicationPort(flt::PortDefinition definition);
    CommunicationPort(const CommunicationPort&) = delete;
    CommunicationPort& operator=(const CommunicationPort&) = delete;
    ~CommunicationPort();

    const flt::PortDefinition& Definition() const noexcept { return definition_; }

    // flt::STATUS_CONNECTION_COUNT_LIMIT when full, the connect callback's status otherwise.
    flt::NTSTATUS Connect(flt::Process* process, ConnectionPtr& connection);
    flt::NTSTATUS SendMessage(Connection& connection, const void* input, std::uint32_t inputLength, void* output,
                              std::uint32_t outputLength, std::uint32_t& returnOutputLength);
    // The client went away: waits for its messages in flight, then runs the disconnect callback.
    void Disconnect(Connection& connection);
    // The server closed the client's port: its further messages fail.
    static void CloseClient(flt::ClientPort& client);
    // No new connections; every connection is disconnected. Idempotent.
    void Close();

    std::size_t ConnectionCount() const;

private:
    flt::PortDefinition definition_;
    mutable std::mutex lock_;
    std::condition_variable idle_;
    bool closed_ = false;
    std::size_t connections_ = 0;  // connected or being disconnected
    std::vector<ConnectionPtr> live_;
};

class CommunicationPort::Connection : public flt::ClientPort {
public:
    Connection() = default;

private:
    friend class CommunicationPort;
    CommunicationPort* port_ = nullptr;
    void* cookie_ = nullptr;
    bool connected_ = false;
    bool closedByServer_ = false;
    std::size_t inFlight_ = 0;
};

}  // namespace qbx::host

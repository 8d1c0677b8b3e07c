/*
 * A server port with a connection limit. Connect reserves a place under lock_, runs the filter's
 * connect callback outside it, then re-checks whether the port closed meanwhile. SendMessage
 * counts messages in flight per connection, and Disconnect waits on idle_ until that count is
 * zero. Only after the disconnect callback returns does it give back the place. Close marks the
 * port closed, disconnects a copy of the live list, and waits until every reserved place is free.
 */
#include "CommunicationPort.h"

#include <algorithm>

namespace qbx::host {

CommunicationPort::CommunicationPort(flt::PortDefinition definition) : definition_(std::move(definition)) {}

CommunicationPort::~CommunicationPort() { Close(); }

flt::NTSTATUS CommunicationPort::Connect(flt::Process* process, ConnectionPtr& connection) {
    auto made = std::make_shared<Connection>();
    made->port_ = this;
    {
        std::lock_guard guard(lock_);
        if (closed_) return flt::STATUS_OBJECT_NAME_NOT_FOUND;
        // With MaxConnections 1 and one client connected, a second Connect fails here. Because the
        // place is reserved before the callback, two concurrent connects cannot both fit into one
        // place.
        if (connections_ >= definition_.MaxConnections) return flt::STATUS_CONNECTION_COUNT_LIMIT;
        ++connections_;  // the place is taken while the filter decides
    }
    void* cookie = nullptr;
    // The callback runs without lock_. When no connect callback is defined, the connection is
    // accepted.
    const flt::NTSTATUS status =
        definition_.Connect ? definition_.Connect(*made, process, cookie) : flt::STATUS_SUCCESS;
    std::unique_lock guard(lock_);
    // Close has already copied live_ and will never see this connection, so its disconnect
    // callback must run here.
    if (flt::NT_SUCCESS(status) && closed_) {
        // The port closed while the filter accepted: undo the connection as a disconnect would.
        guard.unlock();
        if (definition_.Disconnect) definition_.Disconnect(cookie);
        guard.lock();
    }
    if (!flt::NT_SUCCESS(status) || closed_) {
        --connections_;
        idle_.notify_all();
        // A refusal keeps the callback's status. An acceptance that lost the race with Close is
        // reported as not found.
        return flt::NT_SUCCESS(status) ? flt::STATUS_OBJECT_NAME_NOT_FOUND : status;
    }
    made->cookie_ = cookie;
    made->connected_ = true;
    // The connection goes into live_ so that Close can disconnect it.
    live_.push_back(made);
    connection = std::move(made);
    return flt::STATUS_SUCCESS;
}

flt::NTSTATUS CommunicationPort::SendMessage(Connection& connection, const void* input, std::uint32_t inputLength,
                                             void* output, std::uint32_t outputLength,
                                             std::uint32_t& returnOutputLength) {
    // The length is reset first, so every early failure reports zero bytes returned.
    returnOutputLength = 0;
    {
        std::lock_guard guard(lock_);
        // closedByServer_ is set by CloseClient, and connected_ is cleared by Disconnect.
        if (!connection.connected_ || connection.closedByServer_) return flt::STATUS_PORT_DISCONNECTED;
        if (!definition_.Message) return flt::STATUS_INVALID_PARAMETER;
        // The count of messages in flight is what Disconnect waits on before running the
        // disconnect callback.
        ++connection.inFlight_;
    }
    std::uint32_t returned = 0;
    const flt::NTSTATUS status =
        definition_.Message(connection.cookie_, inputLength == 0 ? nullptr : input, inputLength,
                            outputLength == 0 ? nullptr : output, outputLength, returned);
    // The reported length is clamped: a callback claiming 100 bytes into a 64-byte buffer reports
    // 64.
    returnOutputLength = std::min(returned, outputLength);
    std::lock_guard guard(lock_);
    --connection.inFlight_;
    idle_.notify_all();
    return status;
}

void CommunicationPort::Disconnect(Connection& connection) {
    void* cookie = nullptr;
    {
        std::unique_lock guard(lock_);
        // A second Disconnect returns here, for example Close after the client already left.
        // Clearing connected_ also makes new messages fail.
        if (!connection.connected_) return;
        connection.connected_ = false;
        // wait releases lock_ while blocked, so the messages in flight can finish and decrement
        // inFlight_.
        idle_.wait(guard, [&] { return connection.inFlight_ == 0; });
        cookie = connection.cookie_;
        std::erase_if(live_, [&](const ConnectionPtr& live) { return live.get() == &connection; });
    }
    if (definition_.Disconnect) definition_.Disconnect(cookie);
    std::lock_guard guard(lock_);
    --connections_;  // only now may the next client take the place
    // This wakes Close, which waits for connections_ to reach zero.
    idle_.notify_all();
}

void CommunicationPort::CloseClient(flt::ClientPort& client) {
    // The static_cast assumes every client port handed to this is a Connection.
    auto& connection = static_cast<Connection&>(client);
    std::lock_guard guard(connection.port_->lock_);
    connection.closedByServer_ = true;
}

void CommunicationPort::Close() {
    std::vector<ConnectionPtr> live;
    {
        std::lock_guard guard(lock_);
        closed_ = true;
        // Disconnect takes lock_ and erases from live_, so it is run over a copy taken under the
        // lock.
        live = live_;
    }
    for (const ConnectionPtr& connection : live) Disconnect(*connection);
    std::unique_lock guard(lock_);
    // This also waits for connects still inside their callback, because they hold a place.
    idle_.wait(guard, [&] { return connections_ == 0; });
}

std::size_t CommunicationPort::ConnectionCount() const {
    std::lock_guard guard(lock_);
    return connections_;
}

}  // namespace qbx::host

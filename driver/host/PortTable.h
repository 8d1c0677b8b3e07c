#pragma once
// The communication ports a host's filter created, by name: each one's bookkeeping and, when
// the host has a run directory, its local socket there.

#include "driver/flt/FilterManager.h"
#include "driver/host/CommunicationPort.h"
#include "driver/host/SocketPortServer.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace qbx::host {

class PortTable {
public:
    // runDirectory: where the sockets go; empty: the ports are served in the process only.
    PortTable(std::string runDirectory, SocketPortServer::PeerProcess peerProcess)
        : runDirectory_(std::move(runDirectory)), peerProcess_(std::move(peerProcess)) {}
    PortTable(const PortTable&) = delete;
    PortTable& operator=(const PortTable&) = delete;
    ~PortTable() { CloseAll(); }

    flt::NTSTATUS Create(flt::FilterManager& manager, flt::PortDefinition definition,
                         flt::ServerPortPtr& port) noexcept;
    // No new connections; every connection is disconnected and no callback runs after it returns.
    void Close(flt::ServerPort* port) noexcept;
    void CloseAll() noexcept;
    // The port of that name, for clients in the process; null when there is none.
    std::shared_ptr<CommunicationPort> Find(std::u16string_view name) const;

private:
    struct ServedPort;

    static void Stop(ServedPort& port) noexcept;

    const std::string runDirectory_;
    const SocketPortServer::PeerProcess peerProcess_;
    mutable std::mutex lock_;  // guards ports_
    std::map<std::u16string, std::shared_ptr<ServedPort>, std::less<>> ports_;
};

}  // namespace qbx::host

#pragma once
// Serves a communication port on a local SOCK_SEQPACKET socket (wire/PortDatagram.h). Only peers
// running as root may connect. One thread accepts and serves every connection of the port.

#include "driver/flt/NtStatus.h"
#include "driver/flt/Objects.h"
#include "driver/host/CommunicationPort.h"
#include "platform/UniqueFd.h"

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace qbx::host {

class SocketPortServer {
public:
    // The process object that stands for a connecting peer.
    using PeerProcess = std::function<flt::Process*(pid_t pid)>;

    // Binds path (replacing a stale socket file, mode 0600) and starts serving port.
    static flt::NTSTATUS Start(CommunicationPort& port, std::string path, PeerProcess peerProcess,
                               std::unique_ptr<SocketPortServer>& server);
    SocketPortServer(const SocketPortServer&) = delete;
    SocketPortServer& operator=(const SocketPortServer&) = delete;
    // Stops serving: every socket client is disconnected from the port and the file removed.
    ~SocketPortServer();

private:
    struct Client;

    SocketPortServer(CommunicationPort& port, std::string path, PeerProcess peerProcess, platform::UniqueFd listener,
                     platform::UniqueFd wakeRead, platform::UniqueFd wakeWrite);
    void Serve();
    void Accept(std::vector<Client>& clients);
    // One request of a client; false when the client has gone.
    bool ServeRequest(Client& client, short events, std::vector<std::uint8_t>& request);

    CommunicationPort& port_;
    std::string path_;
    PeerProcess peerProcess_;
    platform::UniqueFd listener_;
    platform::UniqueFd wakeRead_;
    platform::UniqueFd wakeWrite_;
    std::thread thread_;
};

}  // namespace qbx::host

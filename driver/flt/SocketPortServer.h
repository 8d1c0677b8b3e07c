#pragma once
// Serves a communication port on a local SOCK_SEQPACKET socket (see PortWire.h). Only peers
// running as root may connect. One thread accepts and serves every connection of the port.

#include "CommunicationPort.h"
#include "NtStatus.h"
#include "Objects.h"

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace qbx::flt {

class SocketPortServer {
public:
    // The process object that stands for a connecting peer.
    using PeerProcess = std::function<Process*(pid_t pid)>;

    // Binds path (replacing a stale socket file, mode 0600) and starts serving port.
    static NTSTATUS Start(CommunicationPort& port, std::string path, PeerProcess peerProcess,
                          std::unique_ptr<SocketPortServer>& server);
    SocketPortServer(const SocketPortServer&) = delete;
    SocketPortServer& operator=(const SocketPortServer&) = delete;
    // Stops serving: every socket client is disconnected from the port and the file removed.
    ~SocketPortServer();

private:
    SocketPortServer(CommunicationPort& port, std::string path, PeerProcess peerProcess, int listener, int wakeRead,
                     int wakeWrite);
    void Serve();

    CommunicationPort& port_;
    std::string path_;
    PeerProcess peerProcess_;
    int listener_;
    int wakeRead_;
    int wakeWrite_;
    std::thread thread_;
};

}  // namespace qbx::flt

/*
 * Keeps each created port in a name-keyed map of shared entries; Create starts a socket server
 * outside the lock, and Close or CloseAll take entries out under the lock before stopping them
 * outside it.
 */
#include "driver/host/PortTable.h"

#include "wire/PortDatagram.h"

namespace qbx::host {

struct PortTable::ServedPort final : flt::ServerPort {
    std::shared_ptr<CommunicationPort> Port;
    std::unique_ptr<SocketPortServer> Socket;
};

flt::NTSTATUS PortTable::Create(flt::FilterManager& manager, flt::PortDefinition definition,
                                flt::ServerPortPtr& port) noexcept {
    // Copied now because definition is moved into the port below.
    const std::u16string name = definition.Name;
    {
        std::lock_guard guard(lock_);
        // Early check so no socket is started for a name already taken.
        if (ports_.count(name) != 0) return flt::STATUS_OBJECT_NAME_COLLISION;
    }
    auto made = std::make_shared<ServedPort>();
    made->Port = std::make_shared<CommunicationPort>(std::move(definition));
    if (!runDirectory_.empty()) {
        const std::string file = wire::SocketFileName(name);
        if (file.empty()) return flt::STATUS_OBJECT_NAME_INVALID;
        const flt::NTSTATUS status =
            SocketPortServer::Start(*made->Port, runDirectory_ + "/" + file, peerProcess_, made->Socket);
        if (!flt::NT_SUCCESS(status)) return status;
    }
    std::lock_guard guard(lock_);
    // Checked again: the lock was dropped while the socket started, so another Create may have
    // taken the name; on that return made and its socket server are destroyed.
    if (!ports_.emplace(name, made).second) return flt::STATUS_OBJECT_NAME_COLLISION;
    port = flt::ServerPortPtr(made.get(), flt::ManagerRelease<flt::ServerPort>(manager));
    return flt::STATUS_SUCCESS;
}

void PortTable::Stop(ServedPort& port) noexcept {
    // The socket server goes first; its destructor joins the serving thread, so no socket request
    // reaches the port once it closes.
    port.Socket.reset();
    port.Port->Close();
}

void PortTable::Close(flt::ServerPort* port) noexcept {
    std::shared_ptr<ServedPort> closing;
    {
        std::lock_guard guard(lock_);
        for (auto it = ports_.begin(); it != ports_.end(); ++it) {
            if (it->second.get() != port) continue;
            closing = std::move(it->second);
            ports_.erase(it);
            break;
        }
    }
    if (closing != nullptr) Stop(*closing);
}

void PortTable::CloseAll() noexcept {
    std::map<std::u16string, std::shared_ptr<ServedPort>, std::less<>> ports;
    {
        std::lock_guard guard(lock_);
        ports.swap(ports_);
    }
    for (auto& [name, port] : ports) Stop(*port);
}

std::shared_ptr<CommunicationPort> PortTable::Find(std::u16string_view name) const {
    std::lock_guard guard(lock_);
    const auto found = ports_.find(name);
    return found == ports_.end() ? nullptr : found->second->Port;
}

}  // namespace qbx::host

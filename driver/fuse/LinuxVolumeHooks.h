#pragma once
// The engine's hooks of one attached folder, turned into the filter's callbacks: an open is the
// create path, reads and writes of filtered files are non-cached requests, the last close of an
// open is the cleanup. Each callback's failure policy is the filter's; where this host cannot
// run the filter at all (it was loaded and is going away), it fails closed.

#include "driver/fuse/Hooks.h"
#include "driver/fuse/LinuxFilterManager.h"

#include <map>
#include <memory>
#include <shared_mutex>

namespace qbx::fuse {

class LinuxVolumeHooks final : public Hooks {
public:
    LinuxVolumeHooks(LinuxFilterManager& manager, LinuxVolume& volume) noexcept : manager_(manager), volume_(volume) {}

    int Open(OpenOp& op) noexcept override;
    int Read(ReadOp& op) noexcept override;
    int Write(WriteOp& op) noexcept override;
    void Cleanup(CleanupOp& op) noexcept override;

private:
    class Request;
    std::shared_ptr<LinuxFileObject> FileOf(int fd) noexcept;

    LinuxFilterManager& manager_;
    LinuxVolume& volume_;
    std::shared_mutex lock_;  // guards files_
    std::map<int, std::shared_ptr<LinuxFileObject>> files_;  // by the open's descriptor
};

}  // namespace qbx::fuse

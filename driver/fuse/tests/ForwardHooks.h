#pragma once
// Hands the engine's calls to hooks chosen once the folder's path is known (a mount needs its
// hooks before the filter host can name the folder as a volume).

#include "driver/fuse/Hooks.h"

namespace qbx::fuse::test {

class ForwardHooks final : public Hooks {
public:
    Hooks* Target = nullptr;
    int Open(OpenOp& op) noexcept override { return Target->Open(op); }
    int Read(ReadOp& op) noexcept override { return Target->Read(op); }
    int Write(WriteOp& op) noexcept override { return Target->Write(op); }
    void Cleanup(CleanupOp& op) noexcept override { Target->Cleanup(op); }
};

}  // namespace qbx::fuse::test

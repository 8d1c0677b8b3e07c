#pragma once
// Byte-granular, mapped and O_DIRECT reads and writes of one file through a mount, each checked
// against a model of the file's bytes, as programs make them.

#include "platform/UniqueFd.h"

#include <functional>
#include <string>

namespace qbx::fuse::test {

// open: a new descriptor of the file through the mount with the given flags (O_CREAT makes it).
// model: what the file must hold afterwards. Fails the test (fatally where it cannot go on).
void CheckExactIo(const std::function<platform::UniqueFd(int flags)>& open, std::string& model);

}  // namespace qbx::fuse::test

#pragma once
// Where the console's routines leave a warning for the user: the windows show a message box
// captioned "idinfo", qbxctl writes a line to standard error.

#include <string>
#include <string_view>

namespace qbx::console {

class MessageSink {
public:
    virtual ~MessageSink() = default;
    virtual void Warning(std::string_view text) = 0;
};

}  // namespace qbx::console

/*
 * An HTTP status and body pair, comparable member by member.
 */
#pragma once

#include <string>

namespace qbx::service {

struct HttpReply {
    unsigned status = 200;
    std::string body;

    bool operator==(const HttpReply&) const = default;
};

}  // namespace qbx::service

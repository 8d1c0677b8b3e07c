#pragma once
// An error raised inside the service's own routines: it ends an HTTP request with status 500 and
// its text as the body, or a start-up step with its text on standard error.

#include <stdexcept>

namespace qbx::service {

class ServiceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace qbx::service

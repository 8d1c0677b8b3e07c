#pragma once
// The HTTP client library's process-wide state, set up on the main thread before any request
// thread starts and torn down after the last one ended (libcurl asks for both; a first request
// on a worker thread would otherwise set it up there).

#include <curl/curl.h>

namespace qbx::console {

class ClientLibrary {
public:
    ClientLibrary() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~ClientLibrary() { curl_global_cleanup(); }
    ClientLibrary(const ClientLibrary&) = delete;
    ClientLibrary& operator=(const ClientLibrary&) = delete;
};

}  // namespace qbx::console

#pragma once
// How the engine serves an attached folder.

namespace qbx::fuse {

struct EngineOptions {
    bool directIo = false;      // opens bypass the kernel's page cache unless a hook decides
    unsigned maxThreads = 16;   // worker threads per attached folder
    bool cloneFd = false;       // each worker reads requests from its own device descriptor
    bool spliceRead = false;    // written data moves from the kernel to the file through a pipe
    bool spliceWrite = false;   // read data moves from the file to the kernel through a pipe
    double cacheSeconds = 1.0;  // how long the kernel trusts names and attributes
    bool passthrough = true;    // where the kernel offers it, files without a record bypass the engine
    unsigned ringThreads = 0;   // where the kernel offers io_uring, its serving threads per CPU; 0: none
};

}  // namespace qbx::fuse

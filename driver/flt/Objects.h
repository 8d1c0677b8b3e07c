#pragma once
// The objects a filter host hands to the filter. Each is defined by the host; the filter only
// holds pointers to them and passes them back.

namespace qbx::flt {

#define QBX_FLT_OPAQUE(Name)                   \
    class Name {                               \
    public:                                    \
        Name(const Name&) = delete;            \
        Name& operator=(const Name&) = delete; \
                                               \
    protected:                                 \
        Name() = default;                      \
        ~Name() = default;                     \
    }

QBX_FLT_OPAQUE(Filter);          // the registered filter
QBX_FLT_OPAQUE(Instance);        // the filter attached to one volume
QBX_FLT_OPAQUE(Volume);          // a mounted volume
QBX_FLT_OPAQUE(FileObject);      // one open of a file
QBX_FLT_OPAQUE(Process);         // a process
QBX_FLT_OPAQUE(Thread);          // a thread of a process
QBX_FLT_OPAQUE(Resource);        // a reader/writer lock of the file system or of the filter
QBX_FLT_OPAQUE(SectionObjects);  // the cache and section state of a file's stream
QBX_FLT_OPAQUE(ClientPort);      // the server side of one client's connection to a port

#undef QBX_FLT_OPAQUE

// The objects an operation concerns.
struct FltObjects {
    ::qbx::flt::Filter* Filter = nullptr;
    ::qbx::flt::Instance* Instance = nullptr;
    ::qbx::flt::Volume* Volume = nullptr;
    ::qbx::flt::FileObject* FileObject = nullptr;
};

}  // namespace qbx::flt

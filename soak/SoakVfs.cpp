// A loadable SQLite extension for the soak: the VFS "qbxsoak", the system's own VFS with one
// change to the main database file. Its first 8 bytes are stored as a database page signature
// (01 0F 00 00 08 01 00 00) in place of the engine's "SQLite f", and read back as "SQLite f". A
// header write without a signature makes the filter drop a file's record, so the engine keeps
// its database protected only through this VFS. Journals pass unchanged. The files offer only
// the first version of the I/O methods: no shared memory (no WAL) and no mapping, as the
// filter refuses mappings of a database file's header region.
//
//   sqlite3 -cmd ".load qbxsoak.so" -cmd ".open file:/data/soak.db?vfs=qbxsoak" ...

#include <sqlite3ext.h>
SQLITE_EXTENSION_INIT1

#include <cstring>

namespace {

constexpr unsigned char Signature[8] = {0x01, 0x0F, 0x00, 0x00, 0x08, 0x01, 0x00, 0x00};
constexpr unsigned char Magic[8] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f'};

struct SoakFile {
    sqlite3_file base;
    bool mainDatabase;
    sqlite3_file* real;  // follows this struct in the same allocation
};

sqlite3_vfs* Real(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }
sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<SoakFile*>(file)->real; }

// The bytes of [0, 8) that buffer at offset covers, each replaced by its counterpart.
void Swap(void* buffer, int amount, sqlite3_int64 offset, const unsigned char* to) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    for (sqlite3_int64 at = offset; at < 8 && at < offset + amount; ++at) bytes[at - offset] = to[at];
}

int Close(sqlite3_file* file) {
    const int rc = Real(file)->pMethods != nullptr ? Real(file)->pMethods->xClose(Real(file)) : SQLITE_OK;
    file->pMethods = nullptr;
    return rc;
}

int Read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    const int rc = Real(file)->pMethods->xRead(Real(file), buffer, amount, offset);
    if (rc == SQLITE_OK && reinterpret_cast<SoakFile*>(file)->mainDatabase && offset < 8)
        Swap(buffer, amount, offset, Magic);
    return rc;
}

int Write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    if (!reinterpret_cast<SoakFile*>(file)->mainDatabase || offset >= 8)
        return Real(file)->pMethods->xWrite(Real(file), buffer, amount, offset);
    unsigned char head[8];
    const int headBytes = static_cast<int>(offset + amount < 8 ? amount : 8 - offset);
    std::memcpy(head, buffer, static_cast<std::size_t>(headBytes));
    Swap(head, headBytes, offset, Signature);
    int rc = Real(file)->pMethods->xWrite(Real(file), head, headBytes, offset);
    if (rc == SQLITE_OK && amount > headBytes)
        rc = Real(file)->pMethods->xWrite(Real(file), static_cast<const unsigned char*>(buffer) + headBytes,
                                          amount - headBytes, offset + headBytes);
    return rc;
}

int Truncate(sqlite3_file* f, sqlite3_int64 size) { return Real(f)->pMethods->xTruncate(Real(f), size); }
int Sync(sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); }
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); }
int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return Real(f)->pMethods->xFileControl(Real(f), op, arg); }
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }

const sqlite3_io_methods Methods = {1,
                                    Close,
                                    Read,
                                    Write,
                                    Truncate,
                                    Sync,
                                    FileSize,
                                    Lock,
                                    Unlock,
                                    CheckReservedLock,
                                    FileControl,
                                    SectorSize,
                                    DeviceCharacteristics,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    nullptr};

int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    auto* soak = reinterpret_cast<SoakFile*>(file);
    soak->real = reinterpret_cast<sqlite3_file*>(soak + 1);
    soak->mainDatabase = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    const int rc = Real(vfs)->xOpen(Real(vfs), name, soak->real, flags, outFlags);
    file->pMethods = rc == SQLITE_OK ? &Methods : nullptr;
    return rc;
}

int Delete(sqlite3_vfs* v, const char* name, int sync) { return Real(v)->xDelete(Real(v), name, sync); }
int Access(sqlite3_vfs* v, const char* name, int flags, int* out) {
    return Real(v)->xAccess(Real(v), name, flags, out);
}
int FullPathname(sqlite3_vfs* v, const char* name, int size, char* out) {
    return Real(v)->xFullPathname(Real(v), name, size, out);
}
void* DlOpen(sqlite3_vfs* v, const char* name) { return Real(v)->xDlOpen(Real(v), name); }
void DlError(sqlite3_vfs* v, int size, char* out) { Real(v)->xDlError(Real(v), size, out); }
void (*DlSym(sqlite3_vfs* v, void* handle, const char* symbol))(void) {
    return Real(v)->xDlSym(Real(v), handle, symbol);
}
void DlClose(sqlite3_vfs* v, void* handle) { Real(v)->xDlClose(Real(v), handle); }
int Randomness(sqlite3_vfs* v, int size, char* out) { return Real(v)->xRandomness(Real(v), size, out); }
int Sleep(sqlite3_vfs* v, int microseconds) { return Real(v)->xSleep(Real(v), microseconds); }
int CurrentTime(sqlite3_vfs* v, double* now) { return Real(v)->xCurrentTime(Real(v), now); }
int GetLastError(sqlite3_vfs* v, int size, char* out) { return Real(v)->xGetLastError(Real(v), size, out); }

sqlite3_vfs Vfs = {
    1,       0,     0,       nullptr,    "qbxsoak", nullptr,     Open,         Delete,  Access,  FullPathname, DlOpen,
    DlError, DlSym, DlClose, Randomness, Sleep,     CurrentTime, GetLastError, nullptr, nullptr, nullptr,      nullptr};

}  // namespace

extern "C" int sqlite3_qbxsoak_init(sqlite3*, char**, const sqlite3_api_routines* api) {
    SQLITE_EXTENSION_INIT2(api);
    if (sqlite3_vfs_find("qbxsoak") != nullptr) return SQLITE_OK_LOAD_PERMANENTLY;
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    if (real == nullptr) return SQLITE_ERROR;
    Vfs.pAppData = real;
    Vfs.szOsFile = static_cast<int>(sizeof(SoakFile)) + real->szOsFile;
    Vfs.mxPathname = real->mxPathname;
    const int rc = sqlite3_vfs_register(&Vfs, 0);
    return rc == SQLITE_OK ? SQLITE_OK_LOAD_PERMANENTLY : rc;
}

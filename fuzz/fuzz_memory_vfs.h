// An SQLite VFS for the fuzz targets that keeps the bytes of every file in
// memory, by path, and leaves the rest to a VFS below it (its locks, shared
// memory, names, time). Each of a commit's writes to the log and each sync
// was a system call, 1 to 3 µs on a virtual machine even on /dev/shm, and a
// third of the outbox's time; the files' contents are SQLite's business, not
// the code under test's. Every file is still opened below as well, so locks
// (and the existence checks SQLite makes with xAccess) work as they do on
// disk. Two connections of one process that open one path share its bytes,
// as they would share the file.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace fuzz {
namespace memory_vfs {

using Bytes = std::vector<char>;

// Never destroyed: SQLite may close files after static destructors ran.
inline std::map<std::string, std::shared_ptr<Bytes>>& files() {
    static auto* f = new std::map<std::string, std::shared_ptr<Bytes>>;
    return *f;
}

inline sqlite3_vfs*& below() {
    static sqlite3_vfs* b = nullptr;
    return b;
}

struct File {
    sqlite3_file base;
    std::shared_ptr<Bytes> bytes;
    sqlite3_file* real;  // the file below, in the same allocation
};

inline File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

inline int close(sqlite3_file* f) {
    File* p = of(f);
    const int rc = p->real->pMethods ? p->real->pMethods->xClose(p->real) : SQLITE_OK;
    p->bytes.~shared_ptr();
    return rc;
}

inline int read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
    const Bytes& b = *of(f)->bytes;
    const auto n = static_cast<std::size_t>(amount), at = static_cast<std::size_t>(offset);
    const std::size_t have = at < b.size() ? std::min(n, b.size() - at) : 0;
    if (have) std::memcpy(out, b.data() + at, have);
    if (have == n) return SQLITE_OK;
    std::memset(static_cast<char*>(out) + have, 0, n - have);  // as SQLite asks
    return SQLITE_IOERR_SHORT_READ;
}

inline int write(sqlite3_file* f, const void* in, int amount, sqlite3_int64 offset) {
    Bytes& b = *of(f)->bytes;
    const auto n = static_cast<std::size_t>(amount), at = static_cast<std::size_t>(offset);
    if (b.size() < at + n) b.resize(at + n);
    std::memcpy(b.data() + at, in, n);
    return SQLITE_OK;
}

inline int truncate(sqlite3_file* f, sqlite3_int64 size) {
    of(f)->bytes->resize(static_cast<std::size_t>(size));
    return SQLITE_OK;
}

inline int sync(sqlite3_file*, int) { return SQLITE_OK; }

inline int file_size(sqlite3_file* f, sqlite3_int64* size) {
    *size = static_cast<sqlite3_int64>(of(f)->bytes->size());
    return SQLITE_OK;
}

inline int lock(sqlite3_file* f, int level) {
    return of(f)->real->pMethods->xLock(of(f)->real, level);
}
inline int unlock(sqlite3_file* f, int level) {
    return of(f)->real->pMethods->xUnlock(of(f)->real, level);
}
inline int check_reserved(sqlite3_file* f, int* out) {
    return of(f)->real->pMethods->xCheckReservedLock(of(f)->real, out);
}

inline int file_control(sqlite3_file* f, int op, void* arg) {
    // A size hint would grow the file below, which holds no bytes.
    if (op == SQLITE_FCNTL_SIZE_HINT) return SQLITE_OK;
    return of(f)->real->pMethods->xFileControl(of(f)->real, op, arg);
}

inline int sector_size(sqlite3_file* f) {
    return of(f)->real->pMethods->xSectorSize(of(f)->real);
}
inline int device_characteristics(sqlite3_file* f) {
    return of(f)->real->pMethods->xDeviceCharacteristics(of(f)->real);
}

inline int shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    return of(f)->real->pMethods->xShmMap(of(f)->real, page, size, extend, out);
}
inline int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return of(f)->real->pMethods->xShmLock(of(f)->real, offset, n, flags);
}
inline void shm_barrier(sqlite3_file* f) { of(f)->real->pMethods->xShmBarrier(of(f)->real); }
inline int shm_unmap(sqlite3_file* f, int remove) {
    return of(f)->real->pMethods->xShmUnmap(of(f)->real, remove);
}

// No memory mapping: the file below holds no bytes. SQLite reads instead.
inline int fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
    *out = nullptr;
    return SQLITE_OK;
}
inline int unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

inline const sqlite3_io_methods& methods() {
    static const sqlite3_io_methods m = {
        3, close, read, write, truncate, sync, file_size, lock, unlock, check_reserved,
        file_control, sector_size, device_characteristics, shm_map, shm_lock, shm_barrier,
        shm_unmap, fetch, unfetch};
    return m;
}

inline int open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
    File* p = of(f);
    p->base.pMethods = nullptr;
    p->real = reinterpret_cast<sqlite3_file*>(p + 1);
    const int rc = below()->xOpen(below(), name, p->real, flags, out_flags);
    if (rc != SQLITE_OK) return rc;
    new (&p->bytes) std::shared_ptr<Bytes>;
    if (name) {
        auto& slot = files()[name];
        if (!slot) {
            // Room for the log's 1,000 pages before SQLite starts it over,
            // so that a file growing within an input allocates nothing
            // that outlives the input (libFuzzer would take it for a leak
            // and run the input again, and LeakSanitizer's scan after it).
            slot = std::make_shared<Bytes>();
            slot->reserve(std::size_t{8} << 20);
        }
        p->bytes = slot;
    } else {
        p->bytes = std::make_shared<Bytes>();  // a temporary file of its own
    }
    p->base.pMethods = &methods();
    return SQLITE_OK;
}

inline int remove(sqlite3_vfs*, const char* name, int sync_dir) {
    files().erase(name);
    return below()->xDelete(below(), name, sync_dir);
}

// Makes the VFS SQLite's default, over `under` (the default one when null).
// Call it before any connection opens.
inline void install(const char* under = nullptr) {
    static sqlite3_vfs vfs;
    below() = sqlite3_vfs_find(under);
    vfs = *below();
    vfs.zName = "fuzz-memory";
    vfs.pNext = nullptr;
    vfs.szOsFile = static_cast<int>(sizeof(File)) + below()->szOsFile;
    vfs.xOpen = open;
    vfs.xDelete = remove;
    sqlite3_vfs_register(&vfs, 1);
}

}  // namespace memory_vfs
}  // namespace fuzz

// The lock of a snapshot directory.
//
// Two snapshots writing into one directory at the same time would both
// answer 0 and leave a metatable and files mixed from both. The snapshot
// driver therefore holds an exclusive flock on the directory itself for its
// whole run. The lock is taken on an O_DIRECTORY descriptor of the
// directory, so it adds no file; it is released when that descriptor is
// closed (also when the process dies), so a crashed snapshot never leaves a
// stale lock behind.
#pragma once

#include <cstdint>

namespace rerido::issu {

class SnapshotLock {
public:
    SnapshotLock() = default;
    ~SnapshotLock() { release(); }
    SnapshotLock(const SnapshotLock &) = delete;
    SnapshotLock &operator=(const SnapshotLock &) = delete;

    // Locks dir for the caller, without waiting. Returns 0 when the lock is
    // held, and also when dir does not exist (nothing to lock: the snapshot
    // then fails where it creates its metatable); SDB_ERR_DIR_BUSY when
    // another snapshot holds it; PSS2_ERR_IO when the directory cannot be
    // opened or locked for any other reason. Each refusal writes one
    // module-log line naming func and dir.
    uint32_t acquire(const char *func, const char *dir);
    // Releases the lock; nothing when none is held.
    void release();

private:
    int fd_ = -1;
};

}  // namespace rerido::issu

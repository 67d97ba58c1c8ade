// The lock of a snapshot directory: an exclusive, non-blocking flock on an
// O_DIRECTORY descriptor of the directory.
#include "issu/snapshot_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>

#include <rerido2vore/status.h>

#include "trace.h"

namespace rerido::issu {

uint32_t SnapshotLock::acquire(const char *func, const char *dir) {
    release();
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        // Nothing to lock and nothing to mix: the metatable's creation
        // fails there as it always did.
        if (errno == ENOENT || errno == ENOTDIR) return PSS2_OK;
        MLOG("%s: cannot open snapshot directory %s to lock it: %s. ec 0x%x\n", func, dir,
             std::strerror(errno), PSS2_ERR_IO);
        return PSS2_ERR_IO;
    }
    int rc;
    do {
        rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        close(fd);
        if (err == EWOULDBLOCK) {
            MLOG("%s: snapshot directory %s is in use by another snapshot. ec 0x%x\n", func, dir,
                 SDB_ERR_DIR_BUSY);
            return SDB_ERR_DIR_BUSY;
        }
        MLOG("%s: cannot lock snapshot directory %s: %s. ec 0x%x\n", func, dir, std::strerror(err),
             PSS2_ERR_IO);
        return PSS2_ERR_IO;
    }
    fd_ = fd;
    return PSS2_OK;
}

void SnapshotLock::release() {
    if (fd_ < 0) return;
    // Closing the only descriptor of the open file releases the lock.
    close(fd_);
    fd_ = -1;
}

}  // namespace rerido::issu

// Read-ahead across the files of one directory.
//
// A restore loads the files of a snapshot directory one after the other, and
// each file read cold waits for the disk on its own: on a disk with a
// latency of 0.1 ms, 1000 small files cost 0.1 s of waiting while the disk
// could serve many requests at once. Before a file is loaded, the files that
// follow it in its directory (in name order: the order snapshots name and
// restores read them in the common case) are announced to the kernel
// (POSIX_FADV_WILLNEED) up to a window of bytes ahead, so their reads are
// under way when their turn comes. Only regular files are touched, never
// through a symbolic link, and names beginning with '.' are passed over.
// A hint only: whatever fails is left out, and nothing a load answers
// depends on it.
#pragma once

#include <string>
#include <vector>

#include "container.h"

namespace pss_sim {

// Announces the files after path in its directory, up to the window ahead,
// from the second load in a row from that directory on.
void prefetch_after(const std::string &path);

// For tests: the names announced since the last reset, in order; and the
// reset (pss_sim_reset calls it), which also forgets the directory.
PSS_SIM_CXX_API std::vector<std::string> prefetch_announced();
PSS_SIM_CXX_API void prefetch_reset();

}  // namespace pss_sim

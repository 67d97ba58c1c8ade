// The peers measured beside the stand-in, each doing the same work per
// column: the same keys and values in the same number of files (Redis: one
// server holding one hash per file), written with the durability the
// column names, and restored until every entry is in its final structure,
// ready for writes. Each restore is checked untimed against the payload.
#pragma once

#include <string>
#include <vector>

#include "bench_support.h"

namespace bench {

struct Peer {
    const char *name;
    // Whether the peer can run here; *why says why not in a few words.
    bool (*available)(std::string *why);
    PhaseFn snapshot;        // honours PhaseArgs::sync where the peer can
    bool unsynced;           // false: the peer always syncs (no unsynced figure)
    PhaseFn restore;         // from the files of the last snapshot, made cold
    const char *durability;  // how the snapshot is made durable, for the report
    const char *restored;    // what "ready" means for its restore
    // Set for a peer this build could not link: why, in a few words; the
    // functions above are then null.
    const char *unbuilt = nullptr;
};

// A peer whose headers or library the build did not find.
Peer unbuilt_peer(const char *name, const char *why);
// Whether the peer can run here; *why says why not.
bool peer_available(const Peer &peer, std::string *why);

// Every peer this build knows, available or not.
std::vector<Peer> all_peers();

Peer sqlite_peer();
Peer lmdb_peer();
Peer redis_peer();

}  // namespace bench

/*
 * Lists the peers and tells whether one can run, by its unbuilt reason or its own check.
 */
#include "peers.h"

namespace bench {

Peer unbuilt_peer(const char *name, const char *why) {
    Peer p{name, nullptr, nullptr, true, nullptr, "", ""};
    p.unbuilt = why;
    return p;
}

bool peer_available(const Peer &peer, std::string *why) {
    // Tested first because an unbuilt peer's available pointer is null.
    if (peer.unbuilt != nullptr) {
        *why = peer.unbuilt;
        return false;
    }
    return peer.available(why);
}

std::vector<Peer> all_peers() {
    return {sqlite_peer(), lmdb_peer(), redis_peer()};
}

}  // namespace bench

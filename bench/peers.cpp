#include "peers.h"

namespace bench {

std::vector<Peer> all_peers() {
    return {sqlite_peer(), lmdb_peer(), redis_peer()};
}

}  // namespace bench

// LMDB: one environment file per file (MDB_NOSUBDIR, MDB_NOLOCK: one
// process), one write transaction each, records appended in key order
// (MDB_APPEND); MDB_NOSYNC, the run made durable by one syncfs at the end.
// Restore: each environment opened for writing and every entry read once
// through a cursor, which faults in every page of the B-tree.
#include "peers.h"

#ifdef RERIDO_BENCH_LMDB
#include <lmdb.h>

#include <algorithm>
#include <cstring>

namespace bench {
namespace {

// LMDB is compiled in on this branch, so there is nothing to probe and no reason to report.
bool available(std::string *) {
    return true;
}

constexpr unsigned kFlags = MDB_NOSUBDIR | MDB_NOLOCK;

// Returns an open environment, or null with the LMDB error in *rc. The map size is set before the
// open, and a handle whose open failed still has to be closed.
MDB_env *open_env(const std::string &path, size_t map_size, unsigned flags, int *rc) {
    MDB_env *env = nullptr;
    *rc = mdb_env_create(&env);
    if (*rc != 0) return nullptr;
    if ((*rc = mdb_env_set_mapsize(env, map_size)) == 0 &&
        (*rc = mdb_env_open(env, path.c_str(), flags, 0600)) == 0)
        return env;
    mdb_env_close(env);
    return nullptr;
}

// LMDB keys are at most mdb_env_get_maxkeysize() bytes (511 as built
// here): a longer key is stored under its first bytes and a hash of the
// whole, with its full length and bytes before the value, so the same bytes
// are written. The records are then sorted again for MDB_APPEND.
constexpr size_t kMaxKey = 511;

// Gives exactly one output record per input record, so entry counts can be compared with the
// original payload. Records with keys of up to 511 bytes pass through unchanged.
std::vector<Record> lmdb_records(const PayloadFile &f) {
    std::vector<Record> out;
    bool moved = false;
    for (const Record &rec : f.records) {
        if (rec.key.size() <= kMaxKey) {
            out.push_back(rec);
            continue;
        }
        Record r;
        const uint64_t h = key_hash(rec.key.data(), rec.key.size());
        // The first 503 bytes plus the 8-byte hash fill the 511 allowed. The hash tells apart long
        // keys that share those first bytes.
        r.key = rec.key.substr(0, kMaxKey - 8) + std::string(reinterpret_cast<const char *>(&h), 8);
        const uint32_t kl = static_cast<uint32_t>(rec.key.size());
        // A 600-byte key with a 10-byte value is stored as a 511-byte key and a 614-byte value: 4
        // bytes of length, the 600 of the key and the 10 of the value.
        r.val = std::string(reinterpret_cast<const char *>(&kl), 4) + rec.key + rec.val;
        out.push_back(std::move(r));
        moved = true;
    }
    // Swapping the key's tail for a hash can break the order, and MDB_APPEND refuses a key that is
    // not greater than the last one. std::string compares bytes as unsigned, as LMDB does by
    // default.
    if (moved)
        std::sort(out.begin(), out.end(),
                  [](const Record &a, const Record &b) { return a.key < b.key; });
    return out;
}

size_t map_size_for(uint64_t bytes, size_t records) {
    // The map size caps how far the file can grow, so it is estimated generously. For 1,000,000
    // bytes in 1,000 records it is 1,064,000 * 2 + 1,048,576 = 3,176,576.
    return static_cast<size_t>((bytes + records * 64) * 2 + (size_t{1} << 20));
}

void snapshot(const PhaseArgs &a, PhaseResult *r) {
    clear_dir(a.dir);
    std::vector<PayloadFile> files = payload_files(*a.pop);
    // Converted before the clock starts, so hashing and sorting are not charged to LMDB.
    for (PayloadFile &f : files) f.records = lmdb_records(f);
    double t0 = begin_timed(r);
    for (const PayloadFile &f : files) {
        std::string path = a.dir + "/" + f.name + ".mdb";
        int rc = 0;
        MDB_env *env =
            open_env(path, map_size_for(f.bytes, f.records.size()), kFlags | MDB_NOSYNC, &rc);
        MDB_txn *txn = nullptr;
        MDB_dbi dbi;
        // The chain stops at the first failure, leaving its code in rc and later handles null,
        // which tells the cleanup what exists. The null name selects the environment's main
        // database.
        if (env == nullptr || (rc = mdb_txn_begin(env, nullptr, 0, &txn)) != 0 ||
            (rc = mdb_dbi_open(txn, nullptr, 0, &dbi)) != 0) {
            fail(r, "lmdb open %s: %s", path.c_str(), mdb_strerror(rc));
            if (txn) mdb_txn_abort(txn);
            if (env) mdb_env_close(env);
            return;
        }
        for (const Record &rec : f.records) {
            MDB_val k{rec.key.size(), const_cast<char *>(rec.key.data())};
            MDB_val v{rec.val.size(), const_cast<char *>(rec.val.data())};
            // Leaving the loop with rc set selects the abort below. A file without records keeps
            // rc at 0 and commits an empty database.
            if ((rc = mdb_put(txn, dbi, &k, &v, MDB_APPEND)) != 0) break;
        }
        if (rc == 0) {
            // A commit frees the transaction even when it fails, so no abort may follow it.
            rc = mdb_txn_commit(txn);
        } else {
            mdb_txn_abort(txn);
        }
        mdb_env_close(env);
        if (rc != 0) {
            fail(r, "lmdb write %s: %s", path.c_str(), mdb_strerror(rc));
            return;
        }
    }
    end_timed_write(a, r, t0);
}

void restore(const PhaseArgs &a, PhaseResult *r) {
    std::vector<std::pair<std::string, size_t>> names;  // file, map size
    // The size uses the same byte and record counts as the snapshot, so both phases open a file
    // with the same map size.
    for (const PayloadFile &f : payload_files(*a.pop))
        names.emplace_back(f.name, map_size_for(f.bytes, f.records.size()));
    evict_dir(a.dir);
    std::vector<MDB_env *> envs;
    uint64_t sum = 0;
    double t0 = begin_timed(r);
    for (const auto &[n, map_size] : names) {
        std::string path = a.dir + "/" + n + ".mdb";
        int rc = 0;
        MDB_env *env = open_env(path, map_size, kFlags, &rc);
        MDB_txn *txn = nullptr;
        MDB_dbi dbi;
        MDB_cursor *cur = nullptr;
        if (env == nullptr || (rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn)) != 0 ||
            (rc = mdb_dbi_open(txn, nullptr, 0, &dbi)) != 0 ||
            (rc = mdb_cursor_open(txn, dbi, &cur)) != 0) {
            fail(r, "lmdb open %s: %s", path.c_str(), mdb_strerror(rc));
            if (txn) mdb_txn_abort(txn);
            if (env) mdb_env_close(env);
            // Environments opened for earlier files are closed here too, since they are otherwise
            // kept until the check is over.
            for (MDB_env *e : envs) mdb_env_close(e);
            return;
        }
        MDB_val k, v;
        // On a fresh cursor MDB_NEXT starts at the first entry. The returned pointers lead into
        // the map itself, so touching them reads the file's pages.
        while (mdb_cursor_get(cur, &k, &v, MDB_NEXT) == 0)
            sum += touch(k.mv_data, k.mv_size) + touch(v.mv_data, v.mv_size);
        // A cursor of a read-only transaction is not freed with it, so it is closed first.
        // Aborting a reader discards no data.
        mdb_cursor_close(cur);
        mdb_txn_abort(txn);
        envs.push_back(env);
    }
    end_timed(r, t0);
    r->files = envs.size();
    std::vector<PayloadFile> files = payload_files(*a.pop);
    // The check runs off the clock and needs the converted records, because long keys are stored
    // in their shortened form. envs[i] pairs with files[i] through the order of payload_files.
    for (PayloadFile &f : files) f.records = lmdb_records(f);
    for (size_t i = 0; i < files.size() && r->error[0] == 0; ++i) {
        MDB_txn *txn = nullptr;
        MDB_dbi dbi;
        MDB_stat st;
        if (mdb_txn_begin(envs[i], nullptr, MDB_RDONLY, &txn) != 0 ||
            mdb_dbi_open(txn, nullptr, 0, &dbi) != 0 || mdb_stat(txn, dbi, &st) != 0 ||
            st.ms_entries != files[i].records.size()) {
            fail(r, "lmdb %s: entry count differs", files[i].name.c_str());
        }
        for (size_t j : sample_records(files[i].records)) {
            if (r->error[0] != 0) break;
            const Record &rec = files[i].records[j];
            MDB_val k{rec.key.size(), const_cast<char *>(rec.key.data())}, v;
            // The sizes are compared first, so memcmp stays within both values.
            if (mdb_get(txn, dbi, &k, &v) != 0 || v.mv_size != rec.val.size() ||
                std::memcmp(v.mv_data, rec.val.data(), rec.val.size()) != 0)
                fail(r, "lmdb %s: a value differs", files[i].name.c_str());
            ++r->checked;
        }
        if (txn) mdb_txn_abort(txn);
    }
    for (MDB_env *e : envs) mdb_env_close(e);
    // Using sum gives the timed reads a visible effect, so they cannot be optimised away.
    if (r->error[0] == 0) r->ok = sum != 1;
}

}  // namespace

// The fields are given by position and must follow the order of Peer.
Peer lmdb_peer() {
    return Peer{"lmdb",
                available,
                snapshot,
                true,
                restore,
                "MDB_NOSYNC, one syncfs at the end",
                "every environment opened for writing, every entry read once"};
}

}  // namespace bench

#else

namespace bench {
// Defines the same function when LMDB is not built in, so callers link either way and get the
// reason as text.
Peer lmdb_peer() {
    return unbuilt_peer("lmdb", "not built (lmdb.h or liblmdb not found; Debian: liblmdb-dev)");
}
}  // namespace bench

#endif

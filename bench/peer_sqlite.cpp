// SQLite as a user might choose instead: one database per file, one table
// (key primary key, value) without rowid, one transaction each, rows
// inserted in key order; synchronous=OFF and no journal, the run made
// durable by one syncfs at the end. Restore: every row read once.
#include "peers.h"

#ifdef RERIDO_BENCH_SQLITE
#include <sqlite3.h>

#include <cstring>

namespace bench {
namespace {

// SQLite is compiled in on this branch, so the peer can always run.
bool available(std::string *) {
    return true;
}

void snapshot(const PhaseArgs &a, PhaseResult *r) {
    clear_dir(a.dir);
    std::vector<PayloadFile> files = payload_files(*a.pop);
    // The payload is built before the clock starts, so only SQLite's work and the final sync are
    // timed.
    double t0 = begin_timed(r);
    for (const PayloadFile &f : files) {
        std::string path = a.dir + "/" + f.name + ".sqlite";
        sqlite3 *db = nullptr;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK) {
            fail(r, "sqlite open %s", path.c_str());
            // SQLite usually hands back a handle even when the open fails, and it must be closed.
            // Closing a null handle does nothing.
            sqlite3_close(db);
            return;
        }
        // Both settings come before BEGIN, because SQLite does not change them inside a
        // transaction.
        sqlite3_exec(db, "PRAGMA synchronous=OFF; PRAGMA journal_mode=OFF;", nullptr, nullptr,
                     nullptr);
        // The explicit BEGIN puts all inserts of the file into one transaction, where each would
        // otherwise commit by itself. Without a rowid the rows live directly in the primary key's
        // B-tree.
        sqlite3_exec(db, "CREATE TABLE kv(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID; BEGIN;",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt *ins = nullptr;
        // Compiled once per file and reused for each row, so parsing the SQL is not paid per
        // insert.
        sqlite3_prepare_v2(db, "INSERT INTO kv VALUES(?1, ?2)", -1, &ins, nullptr);
        for (const Record &rec : f.records) {
            // SQLITE_STATIC makes SQLite use the caller's bytes without copying them, which works
            // because files outlives every step.
            sqlite3_bind_blob(ins, 1, rec.key.data(), static_cast<int>(rec.key.size()),
                              SQLITE_STATIC);
            sqlite3_bind_blob(ins, 2, rec.val.data(), static_cast<int>(rec.val.size()),
                              SQLITE_STATIC);
            if (sqlite3_step(ins) != SQLITE_DONE) {
                fail(r, "sqlite insert: %s", sqlite3_errmsg(db));
                // Statements are finalized before the close, since sqlite3_close refuses a
                // connection that still has one.
                sqlite3_finalize(ins);
                sqlite3_close(db);
                return;
            }
            // A stepped statement has to be reset before new values can be bound to it.
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        if (sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) {
            fail(r, "sqlite commit: %s", sqlite3_errmsg(db));
            sqlite3_close(db);
            return;
        }
        sqlite3_close(db);
    }
    end_timed_write(a, r, t0);
}

void restore(const PhaseArgs &a, PhaseResult *r) {
    std::vector<std::string> names;
    // Only the names are kept, and they are gathered before the eviction and the clock.
    for (const PayloadFile &f : payload_files(*a.pop)) names.push_back(f.name);
    evict_dir(a.dir);
    std::vector<sqlite3 *> dbs;
    uint64_t sum = 0;
    double t0 = begin_timed(r);
    for (const std::string &n : names) {
        std::string path = a.dir + "/" + n + ".sqlite";
        sqlite3 *db = nullptr;
        // Without the create flag a missing file is an error, not a new empty database.
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            fail(r, "sqlite open %s", path.c_str());
            sqlite3_close(db);
            return;
        }
        sqlite3_stmt *sel = nullptr;
        // Key order is the order of the table's own tree, so the scan needs no separate sort.
        sqlite3_prepare_v2(db, "SELECT k, v FROM kv ORDER BY k", -1, &sel, nullptr);
        while (sqlite3_step(sel) == SQLITE_ROW) {
            // Column pointers last only until the next step, so the bytes are read at once.
            sum += touch(sqlite3_column_blob(sel, 0),
                         static_cast<size_t>(sqlite3_column_bytes(sel, 0)));
            sum += touch(sqlite3_column_blob(sel, 1),
                         static_cast<size_t>(sqlite3_column_bytes(sel, 1)));
        }
        sqlite3_finalize(sel);
        // Left open for the check, which pairs dbs[i] with files[i] through the order of
        // payload_files.
        dbs.push_back(db);
    }
    end_timed(r, t0);
    r->files = dbs.size();
    // The check: every file's row count, and its sampled values.
    std::vector<PayloadFile> files = payload_files(*a.pop);
    // Stops at the first file that reports an error.
    for (size_t i = 0; i < files.size() && r->error[0] == 0; ++i) {
        sqlite3 *db = dbs[i];
        sqlite3_stmt *cnt = nullptr, *get = nullptr;
        sqlite3_prepare_v2(db, "SELECT count(*) FROM kv", -1, &cnt, nullptr);
        // One lookup statement serves all samples of a file, with the key bound anew each time.
        sqlite3_prepare_v2(db, "SELECT v FROM kv WHERE k = ?1", -1, &get, nullptr);
        if (sqlite3_step(cnt) != SQLITE_ROW ||
            static_cast<size_t>(sqlite3_column_int64(cnt, 0)) != files[i].records.size())
            fail(r, "sqlite %s: row count differs", files[i].name.c_str());
        for (size_t j : sample_records(files[i].records)) {
            const Record &rec = files[i].records[j];
            sqlite3_bind_blob(get, 1, rec.key.data(), static_cast<int>(rec.key.size()),
                              SQLITE_STATIC);
            // A missing row, a different length and different bytes all count as the same failure.
            // The length is tested first, so memcmp stays in bounds.
            if (sqlite3_step(get) != SQLITE_ROW ||
                static_cast<size_t>(sqlite3_column_bytes(get, 0)) != rec.val.size() ||
                std::memcmp(sqlite3_column_blob(get, 0), rec.val.data(), rec.val.size()) != 0) {
                fail(r, "sqlite %s: a value differs", files[i].name.c_str());
                break;
            }
            // Ends the current lookup, so the next key can be bound.
            sqlite3_reset(get);
            ++r->checked;
        }
        sqlite3_finalize(cnt);
        sqlite3_finalize(get);
    }
    // Possible only now that each file's statements are finalized.
    for (sqlite3 *db : dbs) sqlite3_close(db);
    if (r->error[0] == 0) r->ok = sum != 1;  // sum used, so the reads stay
}

}  // namespace

// The fields are positional and must follow the order of Peer.
Peer sqlite_peer() {
    return Peer{"sqlite",
                available,
                snapshot,
                true,
                restore,
                "synchronous=OFF, no journal, one syncfs at the end",
                "every row read once from the opened databases"};
}

}  // namespace bench

#else

namespace bench {
// Keeps the function defined when SQLite is not built in, with the reason given as text.
Peer sqlite_peer() {
    return unbuilt_peer("sqlite", "not built (sqlite3.h or libsqlite3 not found)");
}
}  // namespace bench

#endif

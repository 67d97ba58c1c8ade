// Fault injection and the call log: every named call fails once as armed,
// with no effect; "*" counts every logged call; log lines are exact.
#include <functional>

#include "sim_test_fixture.h"

namespace {

// The `act` functions return 1 for an inconsistent answer and 0 for success, so a result equal to
// this value can only be the armed status coming back through the call.
constexpr uint32_t kFault = 0x80480077u;
// `build` stores a version string under this source number, and the `srg_sw_ver_file_get` row asks
// for the same number, so the two must stay equal.
constexpr uint32_t kSource = 4;

// The world every row starts from, and the handles a row prepares.
struct World {
    // World releases nothing itself. `build` first resets the simulator and then overwrites the
    // whole struct, so pointers from an earlier run must not be used after that.
    std::string dir;
    pss2_db_t *x = nullptr;    // volatile "x", mode 2
    pss2_db_t *sdb = nullptr;  // SDB handle on LSDB "l"
    pss2_db_t *h = nullptr;    // a handle a row opened for itself
    pss2_iter_t *it = nullptr;
    lpss_reg_t *reg = nullptr;
    pss2_ops_t *tx = nullptr;
    lpss_cursor_t cursor{};
    // Storage for the transaction rows, 40 + 20 * 4 = 120 bytes aligned to 8. A row puts one
    // database and at most one operation in it, so a row that adds more must check the size again.
    alignas(8) unsigned char txbuf[40 + 20 * 4] = {};
    // Shared scratch: some rows keep a status here and others a result such as a token. An effect
    // that reads it relies on the zero it starts with, or on its row setting it back to zero.
    uint32_t u = 0;
    int32_t n = 0;
    // The starting text matches no expected result, so a call that fails without writing cannot
    // look as if it had worked.
    char text[64] = "unset";
    pss2_datum_t out{nullptr, 0};
    struct uriinfo info = {};

    std::string nv(const std::string &name) const { return "nonvolatile:" + dir + "/" + name; }
    std::string ff(const std::string &name) const { return "flatfile:" + dir + "/" + name; }
};

// The datum borrows the characters and leaves out the closing NUL, so "k1" has length 2. The cast
// merely fits the non-const field; the bytes may be a string literal and must not be written.
pss2_datum_t dat(const char *s) {
    return pss2_datum_t{const_cast<char *>(s), static_cast<uint32_t>(strlen(s))};
}

// Reads the tokens of the LSDB "l" straight from the simulator, so effects can check them without
// going through a handle. `build` sets them to 5 current and 3 written; `written` may be left
// null.
uint32_t tokens(uint32_t *curr, uint32_t *written = nullptr) {
    return pss_sim_lsdb_get_tokens("l", curr, nullptr, written);
}

// `prepare` runs before the fault is armed and the log is cleared, then `act`, then `effect`. An
// effect has to be false after the failed call and true after the working one, so it must test
// something that `prepare` has not already brought about.
struct Row {
    const char *call;
    std::function<void(World &)> prepare;  // may be empty
    std::function<uint32_t(World &)> act;  // one call of `call`; its status
    std::function<bool(World &)> effect;   // whether the call had its effect; may be empty
};

// "k1" is already in both "x" and "l" when a row starts, while "new" is in neither. That lets the
// store row prove an insertion and the delete row a removal.
pss2_datum_t k1 = dat("k1"), vnew = dat("v"), knew = dat("new");

// Rows do not depend on each other's order, since the test builds a new World before each run. A
// new row needs a call name spelled exactly as the log prints it.
std::vector<Row> rows() {
    std::vector<Row> r;
    r.push_back({"pss2_open", nullptr,
                 [](World &w) {
                     w.h = pss2_open("volatile:new", PSS2_OPEN_CREATE, 1, nullptr, nullptr, &w.u);
                     // A null handle must come with a nonzero status. If the call returned null
                     // and left `w.u` at 0, the result is 1, which matches neither the fault nor
                     // success.
                     return w.h ? w.u : (w.u ? w.u : 1u);
                 },
                 [](World &) { return pss_sim_exists("new") == 1; }});
    // The stored key alone does not make a file that verifies; the close has to succeed first.
    // That is what tells the failed close from the working one.
    r.push_back(
        {"pss2_close",
         [](World &w) {
             w.h = pss2_open(w.nv("c").c_str(), PSS2_OPEN_CREATE, 1, nullptr, nullptr, &w.u);
             pss2_store(w.h, &k1, &vnew);
         },
         [](World &w) { return pss2_close(w.h); },
         [](World &w) { return pss_sim_verify_file((w.dir + "/c").c_str(), nullptr) == 0; }});
    r.push_back({"pss2_get_params", nullptr,
                 [](World &w) {
                     // Zeroed first, so `maxkeysz` stays 0 when the call fails and writes nothing.
                     pss2_params_t p{};
                     uint32_t st = pss2_get_params(w.x, &p);
                     w.u = p.maxkeysz;
                     return st;
                 },
                 [](World &w) { return w.u != 0; }});
    r.push_back({"pss2_snapshot",
                 [](World &w) {
                     w.h = pss2_open("volatile:dst", PSS2_OPEN_CREATE, 1, nullptr, nullptr, &w.u);
                 },
                 [](World &w) { return pss2_snapshot(w.x, w.h); },
                 [](World &) {
                     uint32_t n = 0;
                     // Asking with a buffer of 0 bytes gives "too large" when the key is there, as
                     // the value "v1" needs 2. So this status proves the copy reached "dst"
                     // without reading the value.
                     return pss_sim_get("dst", "k1", 2, nullptr, 0, &n) == PSS2_ERR_TOO_LARGE;
                 }});
    r.push_back({"pss2_fetch", nullptr,
                 [](World &w) {
                     w.out = pss2_fetch(w.x, &k1, &w.u);
                     return w.u;
                 },
                 [](World &w) { return w.out.data != nullptr; }});
    // The effect asks whether "new" is present by its status alone: any answer but `PSS2_ITER_END`
    // counts as found. The delete row uses the same probe the other way round.
    r.push_back(
        {"pss2_store", nullptr, [](World &w) { return pss2_store(w.x, &knew, &vnew); },
         [](World &) { return pss_sim_get("x", "new", 3, nullptr, 0, nullptr) != PSS2_ITER_END; }});
    r.push_back(
        {"pss2_delete", nullptr, [](World &w) { return pss2_delete(w.x, &k1, 1); },
         [](World &) { return pss_sim_get("x", "k1", 2, nullptr, 0, nullptr) == PSS2_ITER_END; }});
    r.push_back({"pss2_move2location", nullptr,
                 [](World &w) {
                     // The status comes back twice, as the return value and through `pos`.
                     // Starting `pos` at 0xdead exposes a call that never writes it: 0 against
                     // 0xdead gives 1, and the row fails.
                     uint32_t pos = 0xdead;
                     uint32_t st = pss2_move2location(&w.x, 1, PSS2_POS_FIRST, &pos);
                     return st == pos ? st : 1u;
                 },
                 [](World &w) {
                     uint32_t st;
                     // `pss2_getkey` succeeds only once the handle has a position, so its status
                     // shows whether the move took place.
                     pss2_getkey(w.x, &st);
                     return st == 0;
                 }});
    // The handle needs a current position before its key can be read, so the move belongs in
    // `prepare`, where the fault is not yet armed.
    r.push_back({"pss2_getkey", [](World &w) { pss2_move2location(&w.x, 1, PSS2_POS_FIRST, &w.u); },
                 [](World &w) {
                     w.out = pss2_getkey(w.x, &w.u);
                     return w.u;
                 },
                 [](World &w) { return w.out.data != nullptr; }});
    r.push_back({"pss2_getvalue",
                 [](World &w) { pss2_move2location(&w.x, 1, PSS2_POS_FIRST, &w.u); },
                 [](World &w) {
                     w.out = pss2_getvalue(w.x, &w.u);
                     return w.u;
                 },
                 [](World &w) { return w.out.data != nullptr; }});
    r.push_back({"pss2_iterator_init", nullptr, [](World &w) { return pss2_iterator_init(&w.it); },
                 [](World &w) { return w.it != nullptr; }});
    r.push_back({"pss2_iterator_get_first", [](World &w) { pss2_iterator_init(&w.it); },
                 [](World &w) { return pss2_iterator_get_first(w.it, &w.info); },
                 [](World &w) { return w.info.uri != nullptr; }});
    // `pss2_iterator_get_first` has already filled in `info.uri`. It is set back to null so that a
    // non-null value can only come from the call under test.
    r.push_back({"pss2_iterator_get_next",
                 [](World &w) {
                     pss2_iterator_init(&w.it);
                     pss2_iterator_get_first(w.it, &w.info);
                     w.info.uri = nullptr;
                 },
                 [](World &w) { return pss2_iterator_get_next(w.it, &w.info); },
                 [](World &w) { return w.info.uri != nullptr; }});
    // The return value is the type and the status comes through the pointer. A failed call returns
    // type 0, so `w.n` does not hold `PSS2_TYPE_EXCL` then.
    r.push_back({"pss2_get_psstype", nullptr,
                 [](World &w) {
                     uint32_t t = pss2_get_psstype("volatile:x", nullptr, &w.u);
                     w.n = static_cast<int32_t>(t);
                     return w.u;
                 },
                 [](World &w) { return w.n == PSS2_TYPE_EXCL; }});
    // The expected answer is 1 because `build` holds "x" open with `PSS2_OPEN_WRITE` through
    // `w.x`; without that handle this row would lose its effect.
    r.push_back({"is_pss_open_in_write_mode", nullptr,
                 [](World &w) {
                     w.n = is_pss_open_in_write_mode("volatile:x", &w.u);
                     return w.u;
                 },
                 [](World &w) { return w.n == 1; }});
    r.push_back({"pss2_ops_init", nullptr,
                 [](World &w) {
                     w.tx = pss2_ops_init(w.txbuf, sizeof w.txbuf, &w.u);
                     return w.u;
                 },
                 [](World &w) { return w.tx != nullptr; }});
    // Adding an operation is the probe here: it is refused while the transaction has no database,
    // so it succeeds only if `pss2_ops_add_db` took effect.
    r.push_back({"pss2_ops_add_db",
                 [](World &w) { w.tx = pss2_ops_init(w.txbuf, sizeof w.txbuf, &w.u); },
                 [](World &w) { return pss2_ops_add_db(w.tx, w.sdb); },
                 [](World &w) { return pss2_ops_add(w.tx, 0, &k1, &vnew) == 0; }});
    // The effect runs the transaction and compares tokens. With the operation recorded the current
    // token goes from 5 to 6; after a failed add there is nothing to apply and it stays at 5.
    r.push_back({"pss2_ops_add",
                 [](World &w) {
                     w.tx = pss2_ops_init(w.txbuf, sizeof w.txbuf, &w.u);
                     pss2_ops_add_db(w.tx, w.sdb);
                 },
                 [](World &w) { return pss2_ops_add(w.tx, 0, &k1, &vnew); },
                 [](World &w) {
                     uint32_t before, after;
                     tokens(&before);
                     pss2_ops_exec(w.tx);
                     tokens(&after);
                     return after == before + 1;
                 }});
    // The token starts at 5, and one applied transaction moves it to 6. A failed exec leaves it at
    // 5, so the effect is false.
    r.push_back({"pss2_ops_exec",
                 [](World &w) {
                     w.tx = pss2_ops_init(w.txbuf, sizeof w.txbuf, &w.u);
                     pss2_ops_add_db(w.tx, w.sdb);
                     pss2_ops_add(w.tx, 1, &k1, nullptr);
                 },
                 [](World &w) { return pss2_ops_exec(w.tx); },
                 [](World &) {
                     uint32_t t;
                     tokens(&t);
                     return t == 6;
                 }});
    // The transaction runs with a database but no operations, which is enough to leave a status to
    // read. As in the move row, the returned status must equal the one written through the
    // pointer. Reading it changes nothing, so there is no effect to check.
    r.push_back({"pss2_ops_geterr",
                 [](World &w) {
                     w.tx = pss2_ops_init(w.txbuf, sizeof w.txbuf, &w.u);
                     pss2_ops_add_db(w.tx, w.sdb);
                     pss2_ops_exec(w.tx);
                 },
                 [](World &w) {
                     uint32_t st = 0xdead;
                     uint32_t r = pss2_ops_geterr(w.tx, w.sdb, &st);
                     return r == st ? r : 1u;
                 },
                 nullptr});
    r.push_back({"pss2_sdb_ops_get_token",
                 [](World &w) {
                     w.tx = pss2_ops_init(w.txbuf, sizeof w.txbuf, &w.u);
                     pss2_ops_add_db(w.tx, w.sdb);
                     pss2_ops_add(w.tx, 0, &k1, &vnew);
                     pss2_ops_exec(w.tx);
                     // `w.u` held a status until here. Clearing it makes sure that the 6 the
                     // effect looks for, one above the starting token 5, was written by the call.
                     w.u = 0;
                 },
                 [](World &w) { return pss2_sdb_ops_get_token(w.tx, w.sdb, &w.u); },
                 [](World &w) { return w.u == 6; }});
    r.push_back({"pss2_sdb_open", nullptr,
                 [](World &w) {
                     uint32_t c = 0, l = 0;
                     w.h = pss2_sdb_open("volatile:l", 0, 1, 0, &c, &l, &w.u);
                     return w.u;
                 },
                 [](World &w) { return w.h != nullptr; }});
    r.push_back({"pss2_set_view_scope", nullptr,
                 [](World &w) { return pss2_set_view_scope(w.sdb, 0); }, nullptr});
    // The 4 is the number `build` passed when it added the version of "k1", so the lookup must
    // find that very version. `w.u` is zeroed first to show that the call wrote it.
    r.push_back({"lsdb_view_ver_move2loc", nullptr,
                 [](World &w) {
                     w.u = 0;
                     pss2_datum_t v{};
                     return lsdb_view_ver_move2loc(w.sdb, PSS2_POS_FIRST, &k1, &w.u, &v);
                 },
                 [](World &w) { return w.u == 4; }});
    // The base database has to exist before the SDB can be created on it. A failed create leaves
    // that base but no "n", which is why the effect looks for "n".
    r.push_back({"pss2_sdb_create",
                 [](World &) { pss_sim_create("n_LSDB_", PSS2_TYPE_EXCL, 1, nullptr, nullptr); },
                 [](World &w) {
                     w.h = pss2_sdb_create("volatile:n", "volatile:n_LSDB_", 1, 1, &w.u);
                     return w.u;
                 },
                 [](World &) { return pss_sim_exists("n") == 1; }});
    // The new current token 50 is far from the 5 set by `build`, so the old value cannot pass for
    // the new one.
    r.push_back({"lsdb_set_curr_token", nullptr,
                 [](World &w) { return lsdb_set_curr_token(w.sdb, 50, 40); },
                 [](World &) {
                     uint32_t t;
                     tokens(&t);
                     return t == 50;
                 }});
    // The written token starts at 3, behind the current 5. The call brings it up to the current
    // one, while a failed call leaves the two apart.
    r.push_back({"pss2_sdb_write_done", nullptr,
                 [](World &w) { return pss2_sdb_write_done(w.sdb); },
                 [](World &) {
                     uint32_t t, written;
                     tokens(&t, &written);
                     return written == t;
                 }});
    r.push_back({"pss2_sdb_snapshot_to_flatfile", nullptr,
                 [](World &w) {
                     return pss2_sdb_snapshot_to_flatfile("volatile:l", w.ff("lf").c_str(), 1);
                 },
                 [](World &w) { return std::filesystem::exists(w.dir + "/lf"); }});
    // The flat file is made in `prepare` and loaded under the new name "l2", since "l" exists
    // already and would prove nothing.
    r.push_back(
        {"pss2_sdb_flatfile_to_pss2",
         [](World &w) { pss2_sdb_snapshot_to_flatfile("volatile:l", w.ff("lf").c_str(), 1); },
         [](World &w) { return pss2_sdb_flatfile_to_pss2("volatile:l2", w.ff("lf").c_str(), 1); },
         [](World &) { return pss_sim_exists("l2") == 1; }});
    r.push_back({"mksdb_write_snapshot", nullptr,
                 [](World &w) {
                     return mksdb_write_snapshot("volatile:m", ("nonvolatile:" + w.dir).c_str(), 1);
                 },
                 [](World &w) { return std::filesystem::exists(w.dir + "/mksdb.m"); }});
    // The snapshot's file name follows the database name: "m" gives "mksdb.m". Renaming it to
    // "mksdb.m2" lets the read create "m2", a name that is not yet in the store.
    r.push_back({"mksdb_read_snapshot",
                 [](World &w) {
                     mksdb_write_snapshot("volatile:m", ("nonvolatile:" + w.dir).c_str(), 1);
                     std::filesystem::rename(w.dir + "/mksdb.m", w.dir + "/mksdb.m2");
                 },
                 [](World &w) {
                     return mksdb_read_snapshot("volatile:m2", ("nonvolatile:" + w.dir).c_str(), 1);
                 },
                 [](World &) { return pss_sim_exists("m2") == 1; }});
    // The store must be empty before the call, or "lp" would exist without being loaded. The flat
    // file is moved aside during the reset and put back afterwards, so it is there to be found.
    // The handles belonged to the old store and are dropped. One flat file in the directory gives
    // a count of 1.
    r.push_back({"pss2_all_ff2volatile",
                 [](World &w) {
                     const uint32_t type = PSS2_TYPE_LPSS;
                     zor_db_snapshot("volatile:lp", w.ff("lpf").c_str(), 1, &type);
                     std::filesystem::rename(w.dir + "/lpf", w.dir + "/lpf.tmp");
                     pss_sim_reset();
                     std::filesystem::rename(w.dir + "/lpf.tmp", w.dir + "/lpf");
                     w.x = w.sdb = nullptr;
                 },
                 [](World &w) { return pss2_all_ff2volatile(w.dir.c_str(), &w.n); },
                 [](World &w) { return pss_sim_exists("lp") == 1 && w.n == 1; }});
    r.push_back({"pss_set_pages", nullptr, [](World &) { return pss_set_pages(5); },
                 [](World &) {
                     pss_sim_settings s;
                     pss_sim_get_settings(&s);
                     return s.pages == 5;
                 }});
    r.push_back({"pss_disable_buffer_checks", nullptr,
                 [](World &) { return pss_disable_buffer_checks(); },
                 [](World &) {
                     pss_sim_settings s;
                     pss_sim_get_settings(&s);
                     return s.buffer_checks == 0;
                 }});
    // The checks are switched off first; otherwise they could be on already and the effect would
    // hold even after a failed call. The row that disables the pss1 optimizations prepares the
    // opposite state for the same reason.
    r.push_back({"pss_enable_buffer_checks", [](World &) { pss_disable_buffer_checks(); },
                 [](World &) { return pss_enable_buffer_checks(); },
                 [](World &) {
                     pss_sim_settings s;
                     pss_sim_get_settings(&s);
                     return s.buffer_checks == 1;
                 }});
    r.push_back({"pss_enable_pss1optimizations", nullptr,
                 [](World &) { return pss_enable_pss1optimizations(); },
                 [](World &) {
                     pss_sim_settings s;
                     pss_sim_get_settings(&s);
                     return s.pss1_optimizations == 1;
                 }});
    r.push_back({"pss_disable_pss1optimizations", [](World &) { pss_enable_pss1optimizations(); },
                 [](World &) { return pss_disable_pss1optimizations(); },
                 [](World &) {
                     pss_sim_settings s;
                     pss_sim_get_settings(&s);
                     return s.pss1_optimizations == 0;
                 }});
    r.push_back({"pss_sysctl_set", nullptr, [](World &) { return pss_sysctl_set(1, 0x80000003u); },
                 [](World &) {
                     pss_sim_settings s;
                     pss_sim_get_settings(&s);
                     return s.sysctl_setting == 1 && s.sysctl_value == 0x80000003u;
                 }});
    r.push_back({"lpss_open", nullptr,
                 [](World &w) {
                     w.reg = lpss_open("vum_lpss_registry_db", 0x8AA45, 0, 4, &w.u);
                     return w.u;
                 },
                 [](World &w) { return w.reg != nullptr; }});
    // The first call, with 1 as its last argument and no datums, starts the cursor; the tested
    // call passes 0 and fetches an entry. The key length goes in as the buffer size 64 and comes
    // out as 2 for "lp", so a failed call leaves 64.
    r.push_back({"lpss_iterate",
                 [](World &w) {
                     w.reg = lpss_open("vum_lpss_registry_db", 0x8AA45, 0, 4, &w.u);
                     lpss_iterate(w.reg, nullptr, nullptr, &w.cursor, 1);
                 },
                 [](World &w) {
                     pss2_datum_t k{w.text, sizeof w.text};
                     char v[16];
                     pss2_datum_t vd{v, sizeof v};
                     uint32_t st = lpss_iterate(w.reg, &k, &vd, &w.cursor, 0);
                     w.n = static_cast<int32_t>(k.len);
                     return st;
                 },
                 [](World &w) { return w.n == 2; }});
    // The value length goes in as 64 and comes back as the 8 bytes of the registry entry, so 8
    // shows that the lookup filled it.
    r.push_back({"lpss_lookup",
                 [](World &w) { w.reg = lpss_open("vum_lpss_registry_db", 0x8AA45, 0, 4, &w.u); },
                 [](World &w) {
                     pss2_datum_t key = dat("lp");
                     pss2_datum_t v{w.text, sizeof w.text};
                     uint32_t st = lpss_lookup(w.reg, &key, &v);
                     w.n = static_cast<int32_t>(v.len);
                     return st;
                 },
                 [](World &w) { return w.n == 8; }});
    r.push_back({"lpss_uri2dbname", nullptr,
                 [](World &w) { return lpss_uri2dbname("/a/b", w.text, sizeof w.text); },
                 [](World &w) { return std::string(w.text) == "b"; }});
    // This call gives no status, so a null result is turned into `kFault` and any other into 0.
    // The row therefore cannot tell which status was armed; the fault mark in the log confirms
    // that the null came from the fault.
    r.push_back({"srg_sw_ver_file_get", nullptr,
                 [](World &) { return srg_sw_ver_file_get(kSource) ? 0u : kFault; }, nullptr});
    // The status comes through `err` and the comparison is the return value. "8.1(0)" is newer
    // than "7.0(3)I7(5)", so the result must be above 0; 0xdead stands out if the status is never
    // written.
    r.push_back({"infraconvert_compare_versions", nullptr,
                 [](World &w) {
                     uint32_t err = 0xdead;
                     w.n = infraconvert_compare_versions("8.1(0)", "7.0(3)I7(5)", &err);
                     return err;
                 },
                 [](World &w) { return w.n > 0; }});
    r.push_back({"zor_db_snapshot", nullptr,
                 [](World &w) {
                     const uint32_t type = PSS2_TYPE_LPSS;
                     return zor_db_snapshot("volatile:lp", w.nv("z").c_str(), 1, &type);
                 },
                 [](World &w) { return std::filesystem::exists(w.dir + "/z"); }});
    // The file is restored as "lp9", which the store does not have, so its existence proves the
    // restore.
    r.push_back({"zor_db_restore",
                 [](World &w) {
                     const uint32_t type = PSS2_TYPE_LPSS;
                     zor_db_snapshot("volatile:lp", w.ff("z").c_str(), 1, &type);
                 },
                 [](World &w) {
                     const uint32_t rec[5] = {PSS2_TYPE_LPSS, 0, 0, 0, 0};
                     return zor_db_restore(w.ff("z").c_str(), "volatile:lp9", 1, rec);
                 },
                 [](World &) { return pss_sim_exists("lp9") == 1; }});
    return r;
}

}  // namespace

class Faults : public SimTest {
protected:
    // It returns void because the ASSERT macros need that. The numbers it sets, such as tokens 5
    // and 3 and version 4, are the ones the row effects are worked out from, so a change here
    // means a change there.
    void build(World &w) {
        pss_sim_reset();
        w = World{};
        w.dir = dir_;
        // Files from the run before must go, since several effects only ask whether a file exists
        // and would be met by an old one.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
        ASSERT_EQ(pss_sim_create("x", PSS2_TYPE_EXCL, 1, nullptr, nullptr), PSS2_OK);
        ASSERT_EQ(pss_sim_put("x", "k1", 2, "v1", 2), PSS2_OK);
        ASSERT_EQ(pss_sim_create("l", PSS2_TYPE_LSDB, 1, nullptr, nullptr), PSS2_OK);
        ASSERT_EQ(pss_sim_lsdb_add_version("l", "k1", 2, 4, 0, "a", 1), PSS2_OK);
        ASSERT_EQ(pss_sim_lsdb_set_tokens("l", 5, 3), PSS2_OK);
        ASSERT_EQ(pss_sim_create("m", PSS2_TYPE_MKSDB, 1, nullptr, nullptr), PSS2_OK);
        ASSERT_EQ(pss_sim_create("lp", PSS2_TYPE_LPSS, 1, nullptr, nullptr), PSS2_OK);
        ASSERT_EQ(pss_sim_put("lp", "e", 1, "f", 1), PSS2_OK);
        // This puts "lp" into the registry that the `lpss_open`, `lpss_iterate` and `lpss_lookup`
        // rows use, where the 2-byte key they expect comes from.
        ASSERT_EQ(pss_sim_lpss_register("vum_lpss_registry_db", "lp", 0, 9), PSS2_OK);
        pss_sim_set_version(kSource, "8.1(0)");
        uint32_t st = 0, c, l;
        w.x = pss2_open("volatile:x", PSS2_OPEN_WRITE, 1, nullptr, nullptr, &st);
        ASSERT_EQ(st, PSS2_OK);
        w.sdb = pss2_sdb_open("volatile:l", 0, 1, 0, &c, &l, &st);
        ASSERT_EQ(st, PSS2_OK);
    }
};

TEST_F(Faults, EachNamedCallFailsOnceAsArmedWithNoEffect) {
    for (const Row &row : rows()) {
        SCOPED_TRACE(row.call);
        // Armed: the call gives the status and changes nothing.
        World w;
        build(w);
        if (row.prepare) row.prepare(w);
        pss_sim_log_clear();
        // Armed only after `prepare`, because a row may make the same call there: the
        // `lpss_iterate` row does, and would spend the fault before `act` ran.
        pss_sim_fail(row.call, 1, kFault);
        EXPECT_EQ(row.act(w), kFault);
        if (row.effect) {
            EXPECT_FALSE(row.effect(w));
        }
        auto lines = log_lines();
        ASSERT_FALSE(lines.empty());
        // `rfind` with position 0 matches at the start of the line alone. The added "(" keeps
        // `pss2_ops_add` from matching a line for `pss2_ops_add_db`.
        EXPECT_EQ(lines[0].rfind(std::string(row.call) + "(", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(" [fault]"), std::string::npos) << lines[0];
        // The fault is spent: the same call now works.
        World again;
        // The second run gets its own World, so its effect cannot be owed to anything the first
        // run left behind.
        build(again);
        if (row.prepare) row.prepare(again);
        pss_sim_log_clear();
        EXPECT_EQ(row.act(again), PSS2_OK);
        if (row.effect) {
            EXPECT_TRUE(row.effect(again));
        }
        lines = log_lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].find(" [fault]"), std::string::npos) << lines[0];
    }
    pss_sim_reset();
}

// `get` returns the value as text, or the status in angle brackets when the fetch fails. That way
// one comparison shows both whether a fault fired and which one it was.
TEST_F(Faults, NthCallStarCountingAndSeveralArmedAtOnce) {
    World w;
    build(w);
    pss2_datum_t a = d("a"), v = d("v");
    // The 2nd pss2_store from now, and the 3rd logged call of any kind.
    pss_sim_fail("pss2_store", 2, PSS2_ERR_IO);
    pss_sim_fail("*", 3, PSS2_ERR_NOMEM);
    EXPECT_EQ(pss2_store(w.x, &a, &v), PSS2_OK);      // store 1, call 1
    EXPECT_EQ(get(w.x, "a"), "v");                    // call 2
    EXPECT_EQ(get(w.x, "a"), "<status 0x80480008>");  // call 3: "*" fires
    EXPECT_EQ(pss2_store(w.x, &a, &v), PSS2_ERR_IO);  // store 2
    EXPECT_EQ(pss2_store(w.x, &a, &v), PSS2_OK);      // both spent
    // Two faults reaching the same call: the first armed decides, both spent.
    pss_sim_fail("pss2_fetch", 1, PSS2_ERR_DAMAGED);
    pss_sim_fail("*", 1, PSS2_ERR_NOMEM);
    // 0x80480007 is the damaged status, armed first. Had the "*" fault stayed armed, the next
    // `get` would fail as well.
    EXPECT_EQ(get(w.x, "a"), "<status 0x80480007>");
    EXPECT_EQ(get(w.x, "a"), "v");
    // Translations are not counted; a fault is not armed by nth 0 or status 0.
    pss_sim_fail("*", 1, PSS2_ERR_IO);
    syserr2str(0);
    __pss2_get_psstype(3);
    pss2_type2str(3);
    pss_sim_fail("pss2_fetch", 0, PSS2_ERR_IO);
    pss_sim_fail("pss2_fetch", 1, 0);
    // The three translations left the "*" fault waiting, so this first counted call takes it. The
    // next `get` returns "v", which shows that neither of the two calls with a zero argument armed
    // anything.
    EXPECT_EQ(get(w.x, "a"), "<status 0x80480006>");
    EXPECT_EQ(get(w.x, "a"), "v");
    pss_sim_fail("pss2_fetch", 1, PSS2_ERR_IO);
    pss_sim_fail_clear();
    EXPECT_EQ(get(w.x, "a"), "v");
    pss_sim_reset();
}

TEST_F(Faults, FreeingAndClosingReleaseEvenWhenMadeToFail) {
    World w;
    build(w);
    // These are the two handles `build` opened, `w.x` and `w.sdb`; the later counts follow from
    // this one.
    EXPECT_EQ(pss_sim_open_handles(), 2);
    pss_sim_fail("pss2_close", 1, PSS2_ERR_IO);
    EXPECT_EQ(pss2_close(w.x), PSS2_ERR_IO);
    pss2_iter_t *it = nullptr;
    ASSERT_EQ(pss2_iterator_init(&it), PSS2_OK);
    pss_sim_fail("pss2_iterator_free", 1, PSS2_ERR_IO);
    pss2_iterator_free(&it);
    EXPECT_EQ(it, nullptr);
    uint32_t st;
    lpss_reg_t *reg = lpss_open("vum_lpss_registry_db", 0x8AA45, 0, 4, &st);
    ASSERT_EQ(st, PSS2_OK);
    pss_sim_fail("lpss_close", 1, PSS2_ERR_IO);
    EXPECT_EQ(lpss_close(reg), PSS2_ERR_IO);
    // Had the failed `pss2_close` kept "x" open, this count would be higher. A caller must
    // therefore not close a handle again after an error.
    EXPECT_EQ(pss_sim_open_handles(), 1);  // the SDB handle
    EXPECT_EQ(pss2_close(w.sdb), PSS2_OK);
    EXPECT_EQ(pss_sim_open_handles(), 0);
    // A failed exec leaves its status for geterr.
    ASSERT_EQ(pss_sim_create("l9_LSDB_", PSS2_TYPE_EXCL, 1, nullptr, nullptr), PSS2_OK);
    pss2_db_t *sdb = pss2_sdb_create("volatile:l9", "volatile:l9_LSDB_", 1, 1, &st);
    alignas(8) unsigned char buf[60];
    pss2_ops_t *tx = pss2_ops_init(buf, sizeof buf, &st);
    ASSERT_EQ(pss2_ops_add_db(tx, sdb), PSS2_OK);
    pss_sim_fail("pss2_ops_exec", 1, PSS2_ERR_IO);
    EXPECT_EQ(pss2_ops_exec(tx), PSS2_ERR_IO);
    // Cleared so that the I/O status checked below must come from `pss2_ops_geterr`. That call
    // itself succeeds; what it reports is the failure of the earlier exec.
    st = 0;
    EXPECT_EQ(pss2_ops_geterr(tx, sdb, &st), PSS2_OK);
    EXPECT_EQ(st, PSS2_ERR_IO);
    EXPECT_EQ(pss2_close(sdb), PSS2_OK);
}

TEST_F(Faults, LogLinesAreExact) {
    const std::string dir = dir_;
    pss_sim_log_clear();
    uint32_t st;
    pss2_db_t *h =
        pss2_open(("nonvolatile:" + dir + "/c").c_str(), PSS2_OPEN_CREATE, 7, nullptr, &big_, &st);
    // The explicit length 5 keeps the NUL byte in the key, which the log prints as \x00. The
    // 70-byte value is longer than the log shows: 64 bytes, then the full length in brackets.
    pss2_datum_t k = d(std::string("db/a\0", 5)), v = d(std::string(70, 'q'));
    pss2_store(h, &k, &v);
    pss2_datum_t q = d("\"\\");
    pss2_fetch(h, &q, &st);
    pss2_db_t *list[] = {h, h};
    uint32_t pos;
    pss2_move2location(list, 2, PSS2_POS_FIRST, &pos);
    // The failed close still releases the handle. The second close then gets one that is no longer
    // known, logged as "h?" with a status of its own and no fault mark.
    pss_sim_fail("pss2_close", 1, PSS2_ERR_IO);
    pss2_close(h);
    pss2_close(h);
    pss2_get_psstype("volatile:none", nullptr, &st);
    const uint32_t type = 9;
    zor_db_snapshot("volatile:none", "flatfile:/x", 3, &type);
    // The whole list is compared, so an extra, missing or reordered call fails too. Output
    // pointers appear as "&", null ones as NULL, and a status returned through a pointer follows
    // as "st=".
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{
                  "pss2_open(\"nonvolatile:" + dir +
                      "/c\", 18, 7, NULL, {2048,65000,30,1,2,3000}, &) -> h1 st=0x0",
                  "pss2_store(h1, \"db/a\\x00\", \"" + std::string(64, 'q') + "\"...(70)) -> 0x0",
                  "pss2_fetch(h1, \"\\\"\\\\\", &) -> 0x40480003",
                  "pss2_move2location([h1,h1], 2, 1, &) -> 0x0",
                  "pss2_close(h1) -> 0x80480006 [fault]",
                  "pss2_close(h?) -> 0x80480001",
                  "pss2_get_psstype(\"volatile:none\", NULL, &) -> 0x0 st=0x80480002",
                  "zor_db_snapshot(\"volatile:none\", \"flatfile:/x\", 3, [9]) -> 0x80480002",
              }));
    // The call made while logging is off must leave the count at 8. Entries count from 0, so the
    // last is 7 and asking for 8 gives null.
    pss_sim_log_enable(0);
    pss2_get_psstype("volatile:none", nullptr, &st);
    EXPECT_EQ(pss_sim_log_count(), 8u);
    pss_sim_log_enable(1);
    EXPECT_EQ(pss_sim_log_entry(8), nullptr);
}

// The log shows what the caller passed: a delete's value datum too, given
// or not, since a caller that passes one by mistake must be visible.
TEST_F(Faults, LogShowsTheValueDatumOfADeleteAsPassed) {
    uint32_t st;
    ASSERT_EQ(pss_sim_create("ld_LSDB_", PSS2_TYPE_EXCL, 1, nullptr, nullptr), PSS2_OK);
    pss2_db_t *sdb = pss2_sdb_create("volatile:ld", "volatile:ld_LSDB_", 1, 1, &st);
    ASSERT_EQ(st, PSS2_OK);
    alignas(8) unsigned char buf[256];
    pss2_ops_t *tx = pss2_ops_init(buf, sizeof buf, &st);
    ASSERT_EQ(pss2_ops_add_db(tx, sdb), PSS2_OK);
    pss2_datum_t k = d("k"), v = d("left");
    pss_sim_log_clear();
    pss2_ops_add(tx, LSDB_OP_DELETE, &k, &v);
    pss2_ops_add(tx, LSDB_OP_DELETE, &k, nullptr);
    const std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    // The closing bracket is part of the text searched for, which pins the value datum as the last
    // argument printed. The adds' own results are not checked, as the test is about what was
    // logged.
    EXPECT_NE(lines[0].find("\"k\", \"left\")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("\"k\", NULL)"), std::string::npos) << lines[1];
    EXPECT_EQ(pss2_close(sdb), PSS2_OK);
}

// LSDBs: creation over a base, the special view walk with versions,
// transactions all or nothing, tokens, and whole-LSDB flat files.
#include <fstream>

#include "sim_test_fixture.h"

namespace {

// Checks databases that keep several versions of a key, where a transaction writes under the
// current token plus one and a delete is itself a version. Expected versions are written as Ver
// values and compared with what versions() reads back through an SDB handle, while walk() gives
// the keys. Starting states come from pss_sim_ calls, which set versions and tokens directly. A
// transaction lives in a buffer of the test and goes through a fixed order: init, add the
// database, add operations, execute, then ask for the token. The SDB handle stays open until the
// execution is done.
struct Ver {
    uint32_t version;
    bool deleted;
    std::string value;
    bool operator==(const Ver &o) const {
        return version == o.version && deleted == o.deleted && value == o.value;
    }
};

}  // namespace

class Lsdb : public SimTest {
protected:
    // The versions of key as lsdb_view_ver_move2loc gives them.
    std::vector<Ver> versions(pss2_db_t *sdb, const std::string &key) {
        std::vector<Ver> out;
        pss2_datum_t k = d(key), v{};
        uint32_t ver = 0;
        // Starts at the first version of the key. A key that is not there ends the walk at once,
        // so the result is empty and no check fails.
        uint32_t st = lsdb_view_ver_move2loc(sdb, PSS2_POS_FIRST, &k, &ver, &v);
        while (st == PSS2_OK) {
            // The top bit of len marks a deleted version and the low 31 bits hold the length. A
            // delete without a value has len 0x80000000, which gives deleted and an empty string.
            bool del = (v.len & 0x80000000u) != 0;
            out.push_back(
                {ver, del, std::string(static_cast<char *>(v.data), v.len & 0x7fffffffu)});
            st = lsdb_view_ver_move2loc(sdb, PSS2_POS_NEXT, &k, &ver, &v);
        }
        // The loop ends at any status but PSS2_OK, so an error in mid-walk fails here and does not
        // pass for a short list.
        EXPECT_EQ(st, PSS2_ITER_END);
        return out;
    }
    // The tokens go into locals first, so a caller that does not need them passes nothing. The
    // caller closes the handle.
    pss2_db_t *sdb_open(const char *uri, uint32_t *curr = nullptr, uint32_t *last = nullptr) {
        uint32_t c = 0, l = 0, st = 0;
        pss2_db_t *h = pss2_sdb_open(uri, 0, 1, 0, &c, &l, &st);
        EXPECT_EQ(st, PSS2_OK);
        if (curr) *curr = c;
        if (last) *last = l;
        return h;
    }
    // Leaves k1 with "a" at version 4 and a delete at version 5, k2 with "x" at version 4, one
    // entry in the base, and the tokens 5 (current) and 3 (last).
    void make_cfg() {
        ASSERT_EQ(pss_sim_create("db/cfg", PSS2_TYPE_LSDB, 11, nullptr, &big_), PSS2_OK);
        // Creating the LSDB also made its base, named with the suffix _LSDB_, so this entry can go
        // in without another create.
        ASSERT_EQ(pss_sim_put("db/cfg_LSDB_", "base", 4, "b", 1), PSS2_OK);
        // k2 goes in before k1, so the walk has to order the keys itself.
        ASSERT_EQ(pss_sim_lsdb_add_version("db/cfg", "k2", 2, 4, 0, "x", 1), PSS2_OK);
        ASSERT_EQ(pss_sim_lsdb_add_version("db/cfg", "k1", 2, 4, 0, "a", 1), PSS2_OK);
        // The 1 before the value marks a delete, which has no value.
        ASSERT_EQ(pss_sim_lsdb_add_version("db/cfg", "k1", 2, 5, 1, nullptr, 0), PSS2_OK);
        ASSERT_EQ(pss_sim_lsdb_set_tokens("db/cfg", 5, 3), PSS2_OK);
    }
};

TEST_F(Lsdb, SdbHandleWalksTheSpecialViewWithVersions) {
    make_cfg();
    uint32_t curr = 0, last = 0;
    pss2_db_t *sdb = sdb_open("volatile:db/cfg", &curr, &last);
    EXPECT_EQ(curr, 5u);
    EXPECT_EQ(last, 3u);
    EXPECT_EQ(pss2_set_view_scope(sdb, 0), PSS2_OK);
    EXPECT_EQ(pss2_set_view_scope(sdb, 1), PSS2_ERR_INVAL);
    // k1 is listed although its newest version is a delete, and the key "base" is not, because it
    // lives in the base and not in the special view.
    EXPECT_EQ(walk(sdb), (std::vector<std::string>{"k1", "k2"}));
    EXPECT_EQ(versions(sdb, "k1"), (std::vector<Ver>{{4, false, "a"}, {5, true, ""}}));
    EXPECT_EQ(versions(sdb, "k2"), (std::vector<Ver>{{4, false, "x"}}));
    EXPECT_TRUE(versions(sdb, "none").empty());
    // Versions go on only with the key they started with.
    pss2_datum_t k1 = d("k1"), k2 = d("k2"), v{};
    uint32_t ver;
    // This start ties the version walk to k1, so the step with k2 below is refused and does not
    // start a new walk.
    ASSERT_EQ(lsdb_view_ver_move2loc(sdb, PSS2_POS_FIRST, &k1, &ver, &v), PSS2_OK);
    EXPECT_EQ(lsdb_view_ver_move2loc(sdb, PSS2_POS_NEXT, &k2, &ver, &v), PSS2_ERR_INVAL);
    EXPECT_EQ(lsdb_view_ver_move2loc(sdb, 2, &k1, &ver, &v), PSS2_ERR_INVAL);
    // The special view is not an entry table.
    uint32_t st;
    EXPECT_EQ(put(sdb, "k", "v"), PSS2_ERR_NOT_PERMITTED);
    pss2_fetch(sdb, &k1, &st);
    EXPECT_EQ(st, PSS2_ERR_NOT_PERMITTED);
    EXPECT_EQ(pss2_close(sdb), PSS2_OK);
    // Nor is the LSDB itself opened as a database; its base is.
    EXPECT_EQ(pss2_open("volatile:db/cfg", PSS2_OPEN_READ, 1, nullptr, nullptr, &st), nullptr);
    EXPECT_EQ(st, PSS2_ERR_NOT_PERMITTED);
    pss2_db_t *base = open("volatile:db/cfg_LSDB_", PSS2_OPEN_READ);
    EXPECT_EQ(get(base, "base"), "b");
    EXPECT_EQ(pss2_close(base), PSS2_OK);
    pss2_sdb_open("volatile:db/none", 0, 1, 0, nullptr, nullptr, &st);
    EXPECT_EQ(st, PSS2_ERR_NOT_FOUND);
    // The base exists but is no LSDB, so the status differs from that for a missing name.
    pss2_sdb_open("volatile:db/cfg_LSDB_", 0, 1, 0, nullptr, nullptr, &st);
    EXPECT_EQ(st, PSS2_ERR_INVAL);
}

TEST_F(Lsdb, CreateNeedsItsBaseAndRefusesAnExistingLsdb) {
    uint32_t st = 0;
    // The base is not created on demand; it must be there first.
    EXPECT_EQ(pss2_sdb_create("volatile:n", "volatile:n_LSDB_", 2, 1, &st), nullptr);
    EXPECT_EQ(st, PSS2_ERR_NOT_FOUND);
    ASSERT_EQ(pss_sim_create("n_LSDB_", PSS2_TYPE_EXCL, 2, nullptr, &big_), PSS2_OK);
    ASSERT_EQ(pss_sim_create("other", PSS2_TYPE_EXCL, 2, nullptr, nullptr), PSS2_OK);
    // This base exists, but an LSDB named "n" takes "n_LSDB_" and no other name.
    EXPECT_EQ(pss2_sdb_create("volatile:n", "volatile:other", 2, 1, &st), nullptr);
    EXPECT_EQ(st, PSS2_ERR_INVAL);
    pss2_db_t *sdb = pss2_sdb_create("volatile:n", "volatile:n_LSDB_", 2, 1, &st);
    ASSERT_EQ(st, PSS2_OK);
    EXPECT_EQ(pss2_get_psstype("volatile:n", nullptr, &st), PSS2_TYPE_LSDB);
    pss2_params_t p{};
    EXPECT_EQ(pss2_get_params(sdb, &p), PSS2_OK);
    // The LSDB was given no parameters of its own; the limits come from its base, which was
    // created with big_.
    EXPECT_EQ(p.maxkeysz, big_.maxkeysz);
    // The handle from the create counts as a writer for as long as it is open.
    EXPECT_EQ(is_pss_open_in_write_mode("volatile:n", &st), 1);
    EXPECT_EQ(pss2_sdb_create("volatile:n", "volatile:n_LSDB_", 2, 1, &st), nullptr);
    EXPECT_EQ(st, PSS2_ERR_EXISTS);
    EXPECT_EQ(pss2_close(sdb), PSS2_OK);
}

TEST_F(Lsdb, TransactionsApplyAllOrNothingWithTheNextVersion) {
    make_cfg();
    // Values may have up to 4 bytes here, so the 5-byte value used below is too long and the
    // 1-byte ones fit.
    const pss2_params_t p = {4u, 4u, 30u, 0u, 0u, 2000u};
    ASSERT_EQ(pss_sim_create("t_LSDB_", PSS2_TYPE_EXCL, 1, nullptr, &p), PSS2_OK);
    uint32_t st;
    pss2_db_t *sdb = pss2_sdb_create("volatile:t", "volatile:t_LSDB_", 1, 1, &st);
    // Current token 9 and last token 7, so the first transaction that succeeds gets 10.
    ASSERT_EQ(lsdb_set_curr_token(sdb, 9, 7), PSS2_OK);
    // A 40-byte header and 20 bytes for each operation: 100 bytes hold three.
    alignas(8) unsigned char buf[40 + 3 * 20];
    // Too small for the header; then capacity is (size - 40) / 20.
    EXPECT_EQ(pss2_ops_init(buf, 39, &st), nullptr);
    EXPECT_EQ(st, PSS2_ERR_INVAL);
    pss2_ops_t *tx = pss2_ops_init(buf, sizeof buf, &st);
    ASSERT_EQ(st, PSS2_OK);
    pss2_datum_t a = d("a"), b = d("b"), v1 = d("1"), big = d("12345");
    EXPECT_EQ(pss2_ops_add(tx, LSDB_OP_STORE, &a, &v1), PSS2_ERR_INVAL);  // no database yet
    ASSERT_EQ(pss2_ops_add_db(tx, sdb), PSS2_OK);
    // Neither this refusal nor the one before the database was added uses up a slot, since three
    // operations still fit afterwards.
    EXPECT_EQ(pss2_ops_add(tx, 2, &a, &v1), PSS2_ERR_INVAL);
    ASSERT_EQ(pss2_ops_add(tx, LSDB_OP_STORE, &a, &v1), PSS2_OK);
    ASSERT_EQ(pss2_ops_add(tx, LSDB_OP_DELETE, &b, nullptr), PSS2_OK);
    // The length of a value is not checked when it is added, only at execution.
    ASSERT_EQ(pss2_ops_add(tx, LSDB_OP_STORE, &b, &big), PSS2_OK);
    // The fourth operation: (100 - 40) / 20 leaves room for three.
    EXPECT_EQ(pss2_ops_add(tx, LSDB_OP_STORE, &a, &v1), PSS2_ERR_TX_FULL);
    // The last operation breaks the value limit: nothing is applied.
    EXPECT_EQ(pss2_ops_exec(tx), PSS2_ERR_VAL_SIZE);
    // The call itself succeeds; the error of the transaction comes back in st.
    EXPECT_EQ(pss2_ops_geterr(tx, sdb, &st), PSS2_OK);
    EXPECT_EQ(st, PSS2_ERR_VAL_SIZE);
    uint32_t token = 0;
    EXPECT_EQ(pss2_sdb_ops_get_token(tx, sdb, &token), PSS2_ERR_INVAL);
    // The first two operations were valid, yet no key appears and the current token stays at 9. A
    // failed execution uses up no version.
    EXPECT_EQ(walk(sdb).size(), 0u);
    uint32_t curr = 0;
    ASSERT_EQ(pss_sim_lsdb_get_tokens("t", &curr, nullptr, nullptr), PSS2_OK);
    EXPECT_EQ(curr, 9u);

    // A transaction that fits: version 10 for each key it touches.
    tx = pss2_ops_init(buf, sizeof buf, &st);
    ASSERT_EQ(pss2_ops_add_db(tx, sdb), PSS2_OK);
    ASSERT_EQ(pss2_ops_add(tx, LSDB_OP_STORE, &a, &v1), PSS2_OK);
    ASSERT_EQ(pss2_ops_add(tx, LSDB_OP_DELETE, &b, &v1), PSS2_OK);  // the value is ignored
    // The second operation on b in this transaction. One version per key is kept, so the delete
    // before it leaves no trace.
    ASSERT_EQ(pss2_ops_add(tx, LSDB_OP_STORE, &b, &v1), PSS2_OK);
    ASSERT_EQ(pss2_ops_exec(tx), PSS2_OK);
    EXPECT_EQ(pss2_ops_exec(tx), PSS2_ERR_INVAL);  // once only
    EXPECT_EQ(pss2_ops_geterr(tx, sdb, &st), PSS2_OK);
    EXPECT_EQ(st, PSS2_OK);
    ASSERT_EQ(pss2_sdb_ops_get_token(tx, sdb, &token), PSS2_OK);
    EXPECT_EQ(token, 10u);
    EXPECT_EQ(versions(sdb, "a"), (std::vector<Ver>{{10, false, "1"}}));
    EXPECT_EQ(versions(sdb, "b"), (std::vector<Ver>{{10, false, "1"}}));  // the last operation
    // The next one gets current + 1; an empty one creates no version.
    tx = pss2_ops_init(buf, 40, &st);
    ASSERT_EQ(pss2_ops_add_db(tx, sdb), PSS2_OK);
    EXPECT_EQ(pss2_ops_add(tx, LSDB_OP_STORE, &a, &v1), PSS2_ERR_TX_FULL);
    ASSERT_EQ(pss2_ops_exec(tx), PSS2_OK);
    ASSERT_EQ(pss2_sdb_ops_get_token(tx, sdb, &token), PSS2_OK);
    // Still 10: with nothing to write, the token does not advance.
    EXPECT_EQ(token, 10u);
    // Versions need not be consecutive. The next transaction takes 20 + 1 = 21, whatever was used
    // before.
    ASSERT_EQ(lsdb_set_curr_token(sdb, 20, 15), PSS2_OK);
    tx = pss2_ops_init(buf, sizeof buf, &st);
    ASSERT_EQ(pss2_ops_add_db(tx, sdb), PSS2_OK);
    ASSERT_EQ(pss2_ops_add(tx, LSDB_OP_STORE, &a, &v1), PSS2_OK);
    ASSERT_EQ(pss2_ops_exec(tx), PSS2_OK);
    ASSERT_EQ(pss2_sdb_ops_get_token(tx, sdb, &token), PSS2_OK);
    EXPECT_EQ(token, 21u);
    // Records the current token, 21, as the written one. The last token keeps the 15 set above,
    // since transactions do not change it.
    ASSERT_EQ(pss2_sdb_write_done(sdb), PSS2_OK);
    uint32_t last = 0, written = 0;
    ASSERT_EQ(pss_sim_lsdb_get_tokens("t", &curr, &last, &written), PSS2_OK);
    EXPECT_EQ(curr, 21u);
    EXPECT_EQ(last, 15u);
    EXPECT_EQ(written, 21u);
    EXPECT_EQ(pss2_close(sdb), PSS2_OK);
    // A transaction whose SDB handle was closed is refused.
    EXPECT_EQ(pss2_ops_exec(tx), PSS2_ERR_INVAL);
}

TEST_F(Lsdb, ATransactionKeepsOneEntryPerKeyItsLastOperation) {
    struct Op {
        uint32_t op;
        const char *key;
        const char *val;
    };
    struct Case {
        const char *name;
        std::vector<Op> ops;
        // Keys are listed in walk order, because the test also compares them with the keys of
        // walk().
        std::vector<std::pair<std::string, std::vector<Ver>>> want;  // after versions 1..3 of "k"
    };
    // The version that is there before each case. It must match the one added in the loop below,
    // and it must survive the transaction, which writes version 2.
    const Ver v1{1, false, "old"};
    const std::vector<Case> cases = {
        {"delete then store is a store",
         {{LSDB_OP_DELETE, "k", nullptr}, {LSDB_OP_STORE, "k", "new"}},
         {{"k", {v1, {2, false, "new"}}}}},
        {"store then delete is a delete",
         {{LSDB_OP_STORE, "k", "new"}, {LSDB_OP_DELETE, "k", nullptr}},
         {{"k", {v1, {2, true, ""}}}}},
        {"two stores keep the last value",
         {{LSDB_OP_STORE, "k", "a"}, {LSDB_OP_STORE, "k", "b"}},
         {{"k", {v1, {2, false, "b"}}}}},
        {"interleaved keys each keep their own last",
         {{LSDB_OP_STORE, "x", "1"},
          {LSDB_OP_STORE, "k", "2"},
          {LSDB_OP_DELETE, "x", nullptr},
          {LSDB_OP_STORE, "x", "3"},
          {LSDB_OP_STORE, "k", "4"}},
         {{"k", {v1, {2, false, "4"}}}, {"x", {{2, false, "3"}}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pss_sim_reset();
        ASSERT_EQ(pss_sim_create("t", PSS2_TYPE_LSDB, 1, nullptr, nullptr), PSS2_OK);
        // Adding version 1 also brings the current token to 1, which is why the transaction below
        // gets 2.
        ASSERT_EQ(pss_sim_lsdb_add_version("t", "k", 1, 1, 0, "old", 3), PSS2_OK);
        pss2_db_t *sdb = sdb_open("volatile:t");
        // Room for eight operations; the longest case has five.
        alignas(8) unsigned char buf[40 + 20 * 8];
        uint32_t st = 0;
        pss2_ops_t *tx = pss2_ops_init(buf, sizeof buf, &st);
        ASSERT_EQ(pss2_ops_add_db(tx, sdb), PSS2_OK);
        // A deque does not move its elements when it grows at the end, so the pointers handed to
        // the transaction stay valid. A vector could move them while operations are still being
        // added.
        std::deque<pss2_datum_t> datums;  // the transaction refers to them until exec
        for (const Op &o : c.ops) {
            pss2_datum_t *k = &datums.emplace_back(d(o.key));
            // A delete passes a null value.
            pss2_datum_t *v = o.val ? &datums.emplace_back(d(o.val)) : nullptr;
            ASSERT_EQ(pss2_ops_add(tx, o.op, k, v), PSS2_OK);
        }
        ASSERT_EQ(pss2_ops_exec(tx), PSS2_OK);
        uint32_t token = 0;
        ASSERT_EQ(pss2_sdb_ops_get_token(tx, sdb, &token), PSS2_OK);
        EXPECT_EQ(token, 2u);
        std::vector<std::string> keys;
        for (const auto &[key, vers] : c.want) {
            keys.push_back(key);
            EXPECT_EQ(versions(sdb, key), vers) << key;
        }
        // No key beyond the expected ones may appear. In the last case x is written first, but the
        // walk gives k before x.
        EXPECT_EQ(walk(sdb), keys);
        EXPECT_EQ(pss2_close(sdb), PSS2_OK);
    }
}

TEST_F(Lsdb, ATransactionAfterTheTokenWasSetBackReplacesThatVersion) {
    // pss_sim_lsdb_add_version appends as given, even twice for one
    // version; a transaction never adds a second entry for its version.
    ASSERT_EQ(pss_sim_create("t", PSS2_TYPE_LSDB, 1, nullptr, nullptr), PSS2_OK);
    ASSERT_EQ(pss_sim_lsdb_add_version("t", "k", 1, 3, 0, "a", 1), PSS2_OK);
    ASSERT_EQ(pss_sim_lsdb_add_version("t", "k", 1, 3, 0, "b", 1), PSS2_OK);
    pss2_db_t *sdb = sdb_open("volatile:t");
    // Both entries of version 3 come back, in the order in which they were added.
    EXPECT_EQ(versions(sdb, "k"), (std::vector<Ver>{{3, false, "a"}, {3, false, "b"}}));
    ASSERT_EQ(pss_sim_lsdb_add_version("t", "j", 1, 5, 0, "x", 1), PSS2_OK);
    // j already has version 5, and setting the current token to 4 makes the next transaction write
    // version 5 as well.
    ASSERT_EQ(lsdb_set_curr_token(sdb, 4, 0), PSS2_OK);
    alignas(8) unsigned char buf[40 + 20 * 2];
    uint32_t st = 0;
    pss2_ops_t *tx = pss2_ops_init(buf, sizeof buf, &st);
    ASSERT_EQ(pss2_ops_add_db(tx, sdb), PSS2_OK);
    pss2_datum_t j = d("j"), y = d("y");
    ASSERT_EQ(pss2_ops_add(tx, LSDB_OP_STORE, &j, &y), PSS2_OK);
    ASSERT_EQ(pss2_ops_exec(tx), PSS2_OK);
    // One entry with the new value: "y" took the place of "x" and was not appended beside it.
    EXPECT_EQ(versions(sdb, "j"), (std::vector<Ver>{{5, false, "y"}}));
    EXPECT_EQ(pss2_close(sdb), PSS2_OK);
}

TEST_F(Lsdb, WholeLsdbFlatFileRoundTrip) {
    make_cfg();
    ASSERT_EQ(pss_sim_dump(path("before").c_str()), PSS2_OK);
    const std::string ff = "flatfile:" + path("cfg.ff");
    // The target must be a flat file; a nonvolatile file is refused.
    EXPECT_EQ(pss2_sdb_snapshot_to_flatfile("volatile:db/cfg", nv("x").c_str(), 11),
              PSS2_ERR_INVAL);
    EXPECT_EQ(pss2_sdb_snapshot_to_flatfile("volatile:db/none", ff.c_str(), 11),
              PSS2_ERR_NOT_FOUND);
    ASSERT_EQ(pss2_sdb_snapshot_to_flatfile("volatile:db/cfg", ff.c_str(), 11), PSS2_OK);
    // An LSDB that exists is not overwritten, so the store has to be reset before the file can be
    // read back.
    EXPECT_EQ(pss2_sdb_flatfile_to_pss2("volatile:db/cfg", ff.c_str(), 11), PSS2_ERR_EXISTS);
    pss_sim_reset();
    // This one call must bring back both the LSDB and its base, as nothing else is created after
    // the reset.
    ASSERT_EQ(pss2_sdb_flatfile_to_pss2("volatile:db/cfg", ff.c_str(), 11), PSS2_OK);
    ASSERT_EQ(pss_sim_dump(path("after").c_str()), PSS2_OK);
    std::ifstream a(path("before")), b(path("after"));
    // The extra parentheses around the first iterator keep the line from being read as a function
    // declaration. The empty braces stand for the end iterator.
    std::string sa((std::istreambuf_iterator<char>(a)), {}),
        sb((std::istreambuf_iterator<char>(b)), {});
    EXPECT_EQ(sa, sb);
    // Makes sure the comparison covers versions: the delete of k1 at version 5 must be in the
    // dump, so two empty dumps would not pass.
    EXPECT_NE(sa.find("version 5 deleted"), std::string::npos);
    // A plain flat file is not an LSDB flat file.
    const uint32_t type = PSS2_TYPE_LPSS;
    ASSERT_EQ(pss_sim_create("lp", PSS2_TYPE_LPSS, 1, nullptr, nullptr), PSS2_OK);
    ASSERT_EQ(zor_db_snapshot("volatile:lp", ("flatfile:" + path("lp")).c_str(), 1, &type),
              PSS2_OK);
    EXPECT_EQ(pss2_sdb_flatfile_to_pss2("volatile:q", ("flatfile:" + path("lp")).c_str(), 1),
              PSS2_ERR_INVAL);
    // A refused restore leaves nothing half made, neither the LSDB nor its base.
    EXPECT_FALSE(pss_sim_exists("q") || pss_sim_exists("q_LSDB_"));
}

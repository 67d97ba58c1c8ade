// The volatile store: databases, handles, entries, limits, walks, views,
// the iterator and the type words.
#include "sim_test_fixture.h"

using VolatileStore = SimTest;

// Keys go in unsorted and must come back in unsigned byte order: "B" (0x42) before "a" (0x61), a
// prefix before its extensions, and 0xff last. A comparison of signed chars would put 0xff first.
TEST_F(VolatileStore, StoreFetchDeleteAndWalkInByteOrder) {
    pss2_db_t *h = open("volatile:db/a", PSS2_OPEN_CREATE, &big_);
    ASSERT_NE(h, nullptr);
    const std::vector<std::string> keys = {
        std::string("b"), std::string("a\x01", 2), "ab", "a", std::string("\xff", 1), "B"};
    for (const auto &k : keys) ASSERT_EQ(put(h, k, "v" + k), PSS2_OK);
    EXPECT_EQ(get(h, "ab"), "vab");
    std::vector<std::string> expect = {"B",  "a", std::string("a\x01", 2),
                                       "ab", "b", std::string("\xff", 1)};
    EXPECT_EQ(walk(h), expect);
    pss2_datum_t k = d("ab");
    EXPECT_EQ(pss2_delete(h, &k, 1), PSS2_OK);
    // For a failing fetch, get() yields a status text in place of a value, so a missing key can be
    // told apart from an empty value.
    EXPECT_EQ(get(h, "ab"), "<status 0x40480003>");
    // Deleting an absent key answers PSS2_ITER_END, not the status a fetch of that key gives.
    EXPECT_EQ(pss2_delete(h, &k, 1), PSS2_ITER_END);
    // The key is already gone here, yet the answer is not PSS2_ITER_END: a last argument of 0 is
    // refused whether or not the key exists.
    EXPECT_EQ(pss2_delete(h, &k, 0), PSS2_ERR_INVAL);
    // Storing again replaces the value; an empty value is a value.
    EXPECT_EQ(put(h, "a", ""), PSS2_OK);
    // An empty string, not a status text, shows that the entry still exists with length zero.
    EXPECT_EQ(get(h, "a"), "");
    EXPECT_EQ(pss2_close(h), PSS2_OK);
}

TEST_F(VolatileStore, OverLimitKeysAndValuesAreRefusedNeverCut) {
    // The first two fields limit the key to 4 bytes and the value to 6. The cases sit on both
    // sides of each limit: 4 and 5 key bytes, 6 and 7 value bytes.
    const pss2_params_t p = {4u, 6u, 30u, 0u, 0u, 2000u};
    pss2_db_t *h = open("volatile:lim", PSS2_OPEN_CREATE, &p);
    struct Case {
        std::string key, val;
        uint32_t status;
    } cases[] = {
        {"", "v", PSS2_ERR_KEY_SIZE},
        {"abcd", "123456", PSS2_OK},
        {"abcde", "v", PSS2_ERR_KEY_SIZE},
        {"k", "1234567", PSS2_ERR_VAL_SIZE},
        {"k", "", PSS2_OK},
        {"abcde", "1234567", PSS2_ERR_KEY_SIZE},
    };
    // The order of the cases matters. "k" is first refused with 7 value bytes and then stored with
    // none, so the "k" in the walk below comes from the empty value. When key and value are both
    // too long, the key's status is the one reported.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key + "/" + c.val);
        EXPECT_EQ(put(h, c.key, c.val), c.status);
    }
    // Nothing refused left a trace, not even a cut prefix.
    EXPECT_EQ(walk(h), (std::vector<std::string>{"abcd", "k"}));
    EXPECT_EQ(get(h, "abcd"), "123456");
    EXPECT_EQ(pss2_close(h), PSS2_OK);
}

TEST_F(VolatileStore, ParameterRecordIsKeptAndReportedBack) {
    // Each field has a different value, so a field that is dropped or swapped with another shows
    // up in the byte comparison.
    const pss2_params_t p = {100u, 200u, 7u, 0xbeefu, 0xdeadbeefu, 12345u};
    pss2_db_t *h = open("volatile:p", PSS2_OPEN_CREATE, &p);
    // Zeroed first, so that a call which returns PSS2_OK without filling the record fails the
    // comparison.
    pss2_params_t got{};
    ASSERT_EQ(pss2_get_params(h, &got), PSS2_OK);
    EXPECT_EQ(0, std::memcmp(&got, &p, sizeof p));
    EXPECT_EQ(pss2_get_params(h, nullptr), PSS2_ERR_INVAL);
    EXPECT_EQ(pss2_close(h), PSS2_OK);
}

TEST_F(VolatileStore, OpenModesAndUris) {
    uint32_t st = 0;
    // The read and write modes never create a database, so an absent name gives
    // PSS2_ERR_NOT_FOUND. A mode of 3, a foreign or missing scheme, a scheme in the wrong letter
    // case, an empty name and a null URI all give PSS2_ERR_INVAL.
    struct Case {
        const char *uri;
        uint32_t mode;
        uint32_t status;
    } cases[] = {
        {"volatile:none", PSS2_OPEN_READ, PSS2_ERR_NOT_FOUND},
        {"volatile:none", PSS2_OPEN_WRITE, PSS2_ERR_NOT_FOUND},
        {"volatile:x", 3, PSS2_ERR_INVAL},
        {"ramfs:/x", PSS2_OPEN_CREATE, PSS2_ERR_INVAL},
        {"readonly:/x", PSS2_OPEN_CREATE, PSS2_ERR_INVAL},
        {"sync:/x", PSS2_OPEN_CREATE, PSS2_ERR_INVAL},
        {"Volatile:x", PSS2_OPEN_CREATE, PSS2_ERR_INVAL},
        {"volatile:", PSS2_OPEN_CREATE, PSS2_ERR_INVAL},
        {"plain", PSS2_OPEN_CREATE, PSS2_ERR_INVAL},
        {nullptr, PSS2_OPEN_CREATE, PSS2_ERR_INVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uri ? c.uri : "NULL");
        // Cleared for each case, so the status checked below cannot be left over from the case
        // before.
        st = 0;
        EXPECT_EQ(pss2_open(c.uri, c.mode, 1, nullptr, nullptr, &st), nullptr);
        EXPECT_EQ(st, c.status);
    }
    // volatile:/dev/shm/x is a name in memory, never a file.
    pss2_db_t *h = open("volatile:/dev/shm/pss_sim_name", PSS2_OPEN_CREATE);
    // pss_sim_exists takes the bare name without the "volatile:" scheme, and finds the database
    // under its full path-like name.
    EXPECT_TRUE(pss_sim_exists("/dev/shm/pss_sim_name"));
    EXPECT_FALSE(std::filesystem::exists("/dev/shm/pss_sim_name"));
    // Create mode does not fall back to opening what is already there: the second create of the
    // same name fails while the first handle stays valid and is closed normally below.
    EXPECT_EQ(
        pss2_open("volatile:/dev/shm/pss_sim_name", PSS2_OPEN_CREATE, 1, nullptr, nullptr, &st),
        nullptr);
    EXPECT_EQ(st, PSS2_ERR_EXISTS);
    EXPECT_EQ(pss2_close(h), PSS2_OK);
    EXPECT_EQ(pss2_close(h), PSS2_ERR_INVAL);  // already released
}

// A cursor remembers a key, not an index or a pointer to an entry. That is why another handle may
// delete and insert around it without making it skip or repeat entries.
TEST_F(VolatileStore, EachHandleHasItsOwnCursorThatSurvivesChanges) {
    ASSERT_EQ(pss_sim_create("c", PSS2_TYPE_EXCL, 1, nullptr, nullptr), PSS2_OK);
    for (const char *k : {"a", "b", "c", "d"}) ASSERT_EQ(pss_sim_put("c", k, 1, "v", 1), PSS2_OK);
    pss2_db_t *h1 = open("volatile:c", PSS2_OPEN_READ);
    pss2_db_t *h2 = open("volatile:c", PSS2_OPEN_WRITE);
    uint32_t pos, st;
    // The move takes the address of the handle, while pss2_getkey and pss2_getvalue take the
    // handle itself.
    ASSERT_EQ(pss2_move2location(&h1, 1, PSS2_POS_FIRST, &pos), PSS2_OK);
    ASSERT_EQ(pss2_move2location(&h1, 1, PSS2_POS_NEXT, &pos), PSS2_OK);  // h1 on "b"
    EXPECT_EQ(walk(h2).size(), 4u);                                       // h2 walks alone
    // Through h2: delete the key h1 stands on and the one after it, add one.
    pss2_datum_t b = d("b"), c = d("c");
    // The keys go from a, b, c, d to a, bb, d while h1 still stands on "b".
    ASSERT_EQ(pss2_delete(h2, &b, 1), PSS2_OK);
    ASSERT_EQ(pss2_delete(h2, &c, 1), PSS2_OK);
    ASSERT_EQ(put(h2, "bb", "new"), PSS2_OK);
    EXPECT_EQ(str(pss2_getkey(h1, &st)), "b");  // the key it stands on stays readable
    pss2_getvalue(h1, &st);
    EXPECT_EQ(st, PSS2_ITER_END);  // but its entry is gone
    // The next entry is the first key greater than the remembered "b". That is "bb", which did not
    // exist when the cursor was placed; then follows "d", since "c" is gone.
    ASSERT_EQ(pss2_move2location(&h1, 1, PSS2_POS_NEXT, &pos), PSS2_OK);
    EXPECT_EQ(str(pss2_getkey(h1, &st)), "bb");
    ASSERT_EQ(pss2_move2location(&h1, 1, PSS2_POS_NEXT, &pos), PSS2_OK);
    EXPECT_EQ(str(pss2_getkey(h1, &st)), "d");
    EXPECT_EQ(pss2_move2location(&h1, 1, PSS2_POS_NEXT, &pos), PSS2_ITER_END);
    // At the end the position word carries the same code as the return value.
    EXPECT_EQ(pos, PSS2_ITER_END);
    // Moving on from the end stays at the end; it neither wraps to the first key nor turns into an
    // error.
    EXPECT_EQ(pss2_move2location(&h1, 1, PSS2_POS_NEXT, &pos), PSS2_ITER_END);
    // Past the end there is no current key either, unlike the deleted "b" above, whose key could
    // still be read.
    pss2_getkey(h1, &st);
    EXPECT_EQ(st, PSS2_ITER_END);
    EXPECT_EQ(pss2_close(h1), PSS2_OK);
    EXPECT_EQ(pss2_close(h2), PSS2_OK);
}

TEST_F(VolatileStore, CursorRulesAndDatumLifetimes) {
    pss2_db_t *h = open("volatile:w", PSS2_OPEN_CREATE);
    uint32_t pos = 0, st = 0;
    EXPECT_EQ(pss2_move2location(&h, 1, PSS2_POS_NEXT, &pos), PSS2_ERR_INVAL);  // never positioned
    // A position word of 2 is refused even though the handle and the other arguments are valid.
    EXPECT_EQ(pss2_move2location(&h, 1, 2, &pos), PSS2_ERR_INVAL);
    // The second argument must not be 0, the same rule as for the last argument of pss2_delete.
    EXPECT_EQ(pss2_move2location(&h, 0, PSS2_POS_FIRST, &pos), PSS2_ERR_INVAL);
    // An empty database is a normal end of the walk, not an error.
    EXPECT_EQ(pss2_move2location(&h, 1, PSS2_POS_FIRST, &pos), PSS2_ITER_END);  // empty
    ASSERT_EQ(put(h, "key1", "value1"), PSS2_OK);
    ASSERT_EQ(put(h, "key2", "value2"), PSS2_OK);
    ASSERT_EQ(pss2_move2location(&h, 1, PSS2_POS_FIRST, &pos), PSS2_OK);
    pss2_datum_t k = pss2_getkey(h, &st);
    pss2_datum_t v = pss2_getvalue(h, &st);
    // The datum returned by pss2_getkey serves directly as the key of a fetch, so k, v and f all
    // come from the library and not from local strings.
    pss2_datum_t f = pss2_fetch(h, &(k), &st);
    // A store through the same handle does not move what was handed out.
    ASSERT_EQ(put(h, "key1", "changed"), PSS2_OK);
    // The stored value is now "changed", but the earlier datums still show the old bytes. They are
    // read before the close because this test makes no promise about them after it.
    EXPECT_EQ(str(k), "key1");
    EXPECT_EQ(str(v), "value1");
    EXPECT_EQ(str(f), "value1");
    EXPECT_EQ(pss2_close(h), PSS2_OK);
}

// Only a fetch looks into the base. Walks and snapshots see just the view's own entries, and an
// entry of the view hides the base's entry with the same key.
TEST_F(VolatileStore, ViewsReadThroughToTheirBase) {
    ASSERT_EQ(pss_sim_create("base", PSS2_TYPE_EXCL, 1, nullptr, nullptr), PSS2_OK);
    ASSERT_EQ(pss_sim_put("base", "shared", 6, "from base", 9), PSS2_OK);
    ASSERT_EQ(pss_sim_put("base", "both", 4, "base", 4), PSS2_OK);
    uint32_t st = 0;
    // A create with an absent base fails and leaves no database behind; otherwise the create of
    // the same name below would meet an existing one.
    EXPECT_EQ(pss2_open("volatile:v", PSS2_OPEN_CREATE, 1, "volatile:nobase", nullptr, &st),
              nullptr);
    EXPECT_EQ(st, PSS2_ERR_NOT_FOUND);
    pss2_db_t *v = open("volatile:v", PSS2_OPEN_CREATE, nullptr, "volatile:base");
    ASSERT_EQ(put(v, "both", "view"), PSS2_OK);
    ASSERT_EQ(put(v, "own", "mine"), PSS2_OK);
    EXPECT_EQ(get(v, "shared"), "from base");
    EXPECT_EQ(get(v, "both"), "view");
    EXPECT_EQ(walk(v), (std::vector<std::string>{"both", "own"}));  // own entries only
    EXPECT_EQ(pss2_close(v), PSS2_OK);
    // Reopening with a base: only its own base is accepted.
    EXPECT_EQ(pss2_open("volatile:v", PSS2_OPEN_READ, 1, "volatile:other", nullptr, &st), nullptr);
    EXPECT_EQ(st, PSS2_ERR_INVAL);
    // "base" was created without a base, so naming one when it is opened is refused as well, even
    // though "v" exists.
    EXPECT_EQ(pss2_open("volatile:base", PSS2_OPEN_READ, 1, "volatile:v", nullptr, &st), nullptr);
    EXPECT_EQ(st, PSS2_ERR_INVAL);
    v = open("volatile:v", PSS2_OPEN_READ, nullptr, "volatile:base");
    // A copy of a view takes its own entries, not its base's.
    pss2_db_t *copy = open("volatile:copy", PSS2_OPEN_CREATE);
    ASSERT_EQ(pss2_snapshot(v, copy), PSS2_OK);
    // "shared" is missing here although a fetch through v finds it: the copy does not flatten the
    // view.
    EXPECT_EQ(walk(copy), (std::vector<std::string>{"both", "own"}));
    EXPECT_EQ(pss2_close(copy), PSS2_OK);
    EXPECT_EQ(pss2_close(v), PSS2_OK);
}

TEST_F(VolatileStore, SnapshotChecksLimitsFirstAndAdoptsAMissingRecord) {
    ASSERT_EQ(pss_sim_create("src", PSS2_TYPE_EXCL, 1, nullptr, &big_), PSS2_OK);
    ASSERT_EQ(pss_sim_put("src", "a-long-key", 10, "v", 1), PSS2_OK);
    // The 10-byte key "a-long-key" fits the source's record but exceeds the key limit of 8 here.
    const pss2_params_t small = {8u, 32u, 30u, 0u, 0u, 2000u};
    pss2_db_t *s = open("volatile:src", PSS2_OPEN_READ);
    pss2_db_t *strict = open("volatile:strict", PSS2_OPEN_CREATE, &small);
    // This entry is the witness that a refused snapshot neither clears the destination nor writes
    // part of the copy.
    ASSERT_EQ(put(strict, "old", "entry"), PSS2_OK);
    EXPECT_EQ(pss2_snapshot(s, strict), PSS2_ERR_KEY_SIZE);
    EXPECT_EQ(walk(strict), (std::vector<std::string>{"old"}));  // untouched
    // Created without a record: the copy brings the source's.
    pss2_db_t *open_rec = open("volatile:adopt", PSS2_OPEN_CREATE);
    ASSERT_EQ(pss2_snapshot(s, open_rec), PSS2_OK);
    pss2_params_t got{};
    ASSERT_EQ(pss2_get_params(open_rec, &got), PSS2_OK);
    EXPECT_EQ(0, std::memcmp(&got, &big_, sizeof got));
    // The copy is the destination's own: later stores do not leak across.
    ASSERT_EQ(put(open_rec, "extra", "x"), PSS2_OK);
    EXPECT_EQ(walk(s), (std::vector<std::string>{"a-long-key"}));
    for (pss2_db_t *h : {s, strict, open_rec}) EXPECT_EQ(pss2_close(h), PSS2_OK);
}

TEST_F(VolatileStore, IteratorListsVisibleDatabasesInByteOrderFromInit) {
    // raw is the full type word given to pss_sim_create, including bits above the low 16 as in
    // 0x10004.
    struct Db {
        const char *uri;
        uint32_t raw;
        const char *base;
    } dbs[] = {
        {"b/excl", PSS2_TYPE_EXCL, nullptr},          {"a/view", PSS2_TYPE_VIEW, "b/excl"},
        {"c/lsdb", PSS2_TYPE_LSDB, nullptr},          {"d/gsdb", PSS2_TYPE_GSDB, nullptr},
        {"B/mk", PSS2_TYPE_MKSDB, nullptr},           {"e/lpss", PSS2_TYPE_LPSS, nullptr},
        {"f/lpss2", PSS2_TYPE_LPSS_VARIANT, nullptr}, {"g/glob", 0x10004u, nullptr},
        {"h/six", PSS2_TYPE_OPAQUE6, nullptr},
    };
    // The loop follows the array order, so "b/excl" exists before "a/view" names it as its base.
    for (const Db &db : dbs)
        ASSERT_EQ(pss_sim_create(db.uri, db.raw, 3, db.base, nullptr), PSS2_OK) << db.uri;
    ASSERT_EQ(pss_sim_put("b/excl", "kk", 2, "vvv", 3), PSS2_OK);
    // Creating "c/lsdb" also brought a database with the suffix "_LSDB_" into being. The entry
    // goes into that one, and the iterator later counts it under "c/lsdb".
    ASSERT_EQ(pss_sim_put("c/lsdb_LSDB_", "k", 1, "v", 1), PSS2_OK);
    pss2_iter_t *it = nullptr;
    ASSERT_EQ(pss2_iterator_init(&it), PSS2_OK);
    // "0/late" sorts before all the other names, so an iterator that read the live databases at
    // get_first would return it first.
    ASSERT_EQ(pss_sim_create("0/late", PSS2_TYPE_EXCL, 3, nullptr, nullptr), PSS2_OK);
    struct uriinfo info;
    std::vector<std::string> seen;
    uint32_t st = pss2_iterator_get_first(it, &info);
    while (st == PSS2_OK) {
        seen.push_back(info.uri);
        if (seen.back() == "a/view") {
            EXPECT_STREQ(info.baseuri, "b/excl");
        }
        if (seen.back() == "b/excl") {
            EXPECT_STREQ(info.baseuri, "");
            // The size counts key and value bytes together: 2 for "kk" plus 3 for "vvv".
            EXPECT_EQ(info.size, 5u);
            EXPECT_EQ(info.nrkeys, 1u);
            EXPECT_EQ(info.uuid, 3u);
            EXPECT_EQ(info.type, PSS2_TYPE_EXCL);
        }
        if (seen.back() == "c/lsdb") {
            EXPECT_EQ(info.nrkeys, 1u);  // its base's entries
        }
        st = pss2_iterator_get_next(it, &info);
    }
    EXPECT_EQ(st, PSS2_ITER_END);
    // LPSS databases and the LSDB's base are hidden; the late one is not in
    // the list taken at init.
    EXPECT_EQ(seen, (std::vector<std::string>{"B/mk", "a/view", "b/excl", "c/lsdb", "d/gsdb",
                                              "g/glob", "h/six"}));
    ASSERT_EQ(pss2_iterator_get_first(it, &info), PSS2_OK);  // starts over
    EXPECT_STREQ(info.uri, "B/mk");
    // Takes the address of the pointer so that it can set it to null, which makes the second call
    // below a call on null.
    pss2_iterator_free(&it);
    EXPECT_EQ(it, nullptr);
    pss2_iterator_free(&it);  // freeing nothing is harmless
}

TEST_F(VolatileStore, TypeWordsAndWriteMode) {
    ASSERT_EQ(pss_sim_create("g", 0x10004u, 9, nullptr, nullptr), PSS2_OK);
    // An arbitrary start value that shows whether the call touches uuid; the database itself was
    // created with 9.
    uint32_t uuid = 1234, st = 0;
    EXPECT_EQ(pss2_get_psstype("volatile:g", &uuid, &st), 0x10004u);
    EXPECT_EQ(st, PSS2_OK);
    EXPECT_EQ(uuid, 1234u);  // never written
    // A type of 0 means failure, with the reason in st. The uuid pointer may be null.
    EXPECT_EQ(pss2_get_psstype("volatile:none", nullptr, &st), 0u);
    EXPECT_EQ(st, PSS2_ERR_NOT_FOUND);
    // Only the low 16 bits remain: 0x20009 becomes 9 and 0x10004 becomes 4.
    EXPECT_EQ(__pss2_get_psstype(0x20009u), 9u);
    EXPECT_EQ(__pss2_get_psstype(0x10004u), 4u);
    EXPECT_STREQ(pss2_type2str(3), "exclusive");
    // Here the high bit is not dropped but shown as the prefix "global".
    EXPECT_STREQ(pss2_type2str(0x10005u), "global gsdb");
    EXPECT_STREQ(pss2_type2str(77), "unknown type");

    ASSERT_EQ(pss_sim_create("w", PSS2_TYPE_EXCL, 9, nullptr, nullptr), PSS2_OK);
    EXPECT_EQ(is_pss_open_in_write_mode("volatile:w", &st), 0);
    EXPECT_EQ(st, PSS2_OK);
    pss2_db_t *r = open("volatile:w", PSS2_OPEN_READ);
    // A handle opened for reading does not count as write mode.
    EXPECT_EQ(is_pss_open_in_write_mode("volatile:w", &st), 0);
    pss2_db_t *w = open("volatile:w", PSS2_OPEN_WRITE);
    EXPECT_EQ(is_pss_open_in_write_mode("volatile:w", &st), 1);
    EXPECT_EQ(pss2_close(w), PSS2_OK);
    // Closing the writer is enough to clear the state, even though the reader r is still open.
    EXPECT_EQ(is_pss_open_in_write_mode("volatile:w", &st), 0);
    pss2_db_t *f = open(nv("wf"), PSS2_OPEN_CREATE);
    // A handle from create mode counts as a writer too.
    EXPECT_EQ(is_pss_open_in_write_mode(nv("wf").c_str(), &st), 1);
    // The result 0 alone is ambiguous: an idle database gives it with PSS2_OK, an absent one with
    // PSS2_ERR_NOT_FOUND.
    EXPECT_EQ(is_pss_open_in_write_mode("volatile:none", &st), 0);
    EXPECT_EQ(st, PSS2_ERR_NOT_FOUND);
    EXPECT_EQ(pss2_close(f), PSS2_OK);
    EXPECT_EQ(pss2_close(r), PSS2_OK);
}

TEST_F(VolatileStore, StatusTexts) {
    const uint32_t all[] = {PSS2_OK,
                            PSS2_ITER_END,
                            LPSS_NO_REGISTRY,
                            LPSS_KEY_NOT_LISTED,
                            LPSS_ITER_END,
                            PSS2_ERR_INVAL,
                            PSS2_ERR_NOT_FOUND,
                            PSS2_ERR_KEY_SIZE,
                            PSS2_ERR_VAL_SIZE,
                            PSS2_ERR_IO,
                            PSS2_ERR_DAMAGED,
                            PSS2_ERR_NOMEM,
                            PSS2_ERR_NOT_PERMITTED,
                            PSS2_ERR_EXISTS,
                            PSS2_ERR_TX_FULL,
                            PSS2_ERR_TOO_LARGE,
                            PSS2_ERR_NO_SPACE,
                            SDB_ERR_NO_WRITER,
                            SDB_ERR_REJECTED,
                            SDB_ERR_NOMEM,
                            SDB_ERR_TOO_MANY_OPS,
                            SDB_ERR_SNAPSHOT_FAILED,
                            SDB_ERR_DIR_BUSY,
                            SDB_ERR_DIR_DAMAGED};
    std::vector<std::string> texts;
    for (uint32_t s : all) {
        std::string t = syserr2str(s);
        // The fallback text for codes without a translation contains "unknown", so finding that
        // word means the code has no text of its own. A new status code must be added to the array
        // to be covered.
        EXPECT_EQ(t.find("unknown"), std::string::npos) << std::hex << s;
        texts.push_back(t);
    }
    EXPECT_STREQ(syserr2str(PSS2_ERR_DAMAGED), "damaged or incomplete file");
    EXPECT_STREQ(syserr2str(PSS2_ERR_NO_SPACE), "no space left on device");
    EXPECT_STREQ(syserr2str(SDB_ERR_SNAPSHOT_FAILED), "snapshot failed");
    EXPECT_STREQ(syserr2str(SDB_ERR_DIR_BUSY), "snapshot directory in use by another snapshot");
    EXPECT_STREQ(syserr2str(SDB_ERR_DIR_DAMAGED), "snapshot directory holds a damaged metatable");
    // The fallback prints the code in hex without padding to eight digits.
    EXPECT_STREQ(syserr2str(0x12345u), "unknown error 0x12345");
    EXPECT_EQ(pss_sim_log_count(), 0u);  // translations are not logged
}

// The snapshot metatable: its name, creation parameters and 268-byte
// big-endian records.
#include <cstring>

#include "sim_fixture.h"
#include "snapshot_support.h"

using snaptest::meta_key;
using snaptest::meta_rec;

namespace {

// Checks how create_nonvol_metatable and add_uriinfo_to_metatable open, fill and guard the table
// that lists a snapshot's databases. Tests of the record bytes go through write_and_read, which
// hands back the closed table as a map from key to record, with info_of supplying the input. The
// others hold the handle themselves and watch the simulated store's calls, its injected failures
// and the log. Records can be added only after a successful create, and the handle is closed at
// the end.
class MetatableTest : public SnapshotFixture {
protected:
    // Creates the metatable, adds the records, closes it and reads it back.
    std::map<std::string, std::string> write_and_read(const std::vector<uriinfo> &infos) {
        pss2_db_t *mt = nullptr;
        // EXPECT, not ASSERT: a fatal gtest assertion returns void and would not compile in a
        // function that returns a map. The null check below does the stopping, and the empty map
        // then fails the caller's checks.
        EXPECT_EQ(create_nonvol_metatable(dir().c_str(), &mt), 0u);
        if (mt == nullptr) return {};
        for (const uriinfo &i : infos) EXPECT_EQ(add_uriinfo_to_metatable(mt, &i), 0u) << i.uri;
        EXPECT_EQ(pss2_close(mt), 0u);
        return snaptest::read_db(snaptest::metatable_uri(dir()));
    }
};

uriinfo info_of(const char *uri, const char *baseuri, uint32_t uuid, uint32_t type,
                uint32_t filekind) {
    uriinfo i = snaptest::info_for(uri, type, baseuri, uuid);
    i.filekind = filekind;
    // These three have no place in the record: type, uuid, a 256-byte base URI and file kind
    // already fill 4 + 4 + 256 + 4 = 268 bytes. Non-zero values would show if one slipped in.
    i.size = 77;
    i.nrkeys = 5;
    i.unused = 9;
    return i;
}

TEST_F(MetatableTest, CreatesTheMetatableWithItsParametersAndTracesTheUri) {
    pss2_db_t *mt = nullptr;
    ASSERT_EQ(create_nonvol_metatable(dir().c_str(), &mt), 0u);
    ASSERT_NE(mt, nullptr);
    EXPECT_EQ(pss2_close(mt), 0u);

    const std::string uri = snaptest::metatable_uri(dir());
    auto opens = simtest::calls_named({"pss2_open"});
    ASSERT_EQ(opens.size(), 1u);
    // The first limit, 255, covers a key with its ending NUL; the second, 268, is the exact record
    // length. Changing the record layout means changing this line too.
    EXPECT_EQ(opens[0], "pss2_open(\"" + uri + "\", 18, 0, NULL, {255,268,65535,0,0,2000}, &)");
    EXPECT_EQ(log_texts(),
              std::vector<std::string>{"create_nonvol_metatable: create uri " + uri + " ec 0x0"});
    EXPECT_EQ(dir_.files(), std::set<std::string>{"pss2_metatable"});
}

TEST_F(MetatableTest, FailedCreationLeavesTheHandleVariableAndTracesTheStatus) {
    pss_sim_fail("pss2_open", 1, PSS2_ERR_IO);
    auto *sentinel = reinterpret_cast<pss2_db_t *>(0x1234);
    pss2_db_t *mt = sentinel;
    EXPECT_EQ(create_nonvol_metatable(dir().c_str(), &mt), PSS2_ERR_IO);
    EXPECT_EQ(mt, sentinel);
    EXPECT_EQ(log_texts(),
              std::vector<std::string>{"create_nonvol_metatable: create uri " +
                                       snaptest::metatable_uri(dir()) + " ec 0x80480006"});
}

TEST_F(MetatableTest, DirectoryTooLongForTheMetatableNameIsRefused) {
    // A cut name would put the metatable, and every file after it, into
    // another directory.
    const std::string dir = "/" + std::string(240, 'd');
    // Never dereferenced, only compared. A non-null start value also exposes a create that sets
    // the handle to null on failure.
    auto *sentinel = reinterpret_cast<pss2_db_t *>(0x1234);
    pss2_db_t *mt = sentinel;
    EXPECT_EQ(create_nonvol_metatable(dir.c_str(), &mt), SDB_ERR_REJECTED);
    EXPECT_EQ(mt, sentinel);
    EXPECT_TRUE(simtest::calls_named({"pss2_open"}).empty());
    // The full name is 12 + 241 + 15 = 268 characters. The 254 that the log line shows end right
    // after the slash behind the directory, so nothing of the file name is left.
    const std::string cut = ("nonvolatile:" + dir + "/pss2_metatable").substr(0, 254);
    EXPECT_EQ(log_texts(), std::vector<std::string>{"create_nonvol_metatable: name " + cut +
                                                    "... is too long, it would be cut. ec "
                                                    "0x411a0011"});
}

TEST_F(MetatableTest, RecordsAreBigEndianWithTheRawTypeAndTheKeyCarriesItsNul) {
    auto entries = write_and_read({
        info_of("db/view", "db/base", 0x01020304u, 0x10002u, PSS2_FILEKIND_NONVOL),
        info_of("/dev/shm/x_lpss", "", 378, PSS2_TYPE_LPSS, PSS2_FILEKIND_FLAT),
    });
    ASSERT_EQ(entries.size(), 2u);
    // operator[] adds an empty string for a missing key, so a wrongly formed key shows up as size
    // 0 in the next check, before substr(264) could throw.
    const std::string &view = entries[meta_key("db/view")];
    ASSERT_EQ(view.size(), 268u);
    EXPECT_EQ(view, meta_rec(0x10002u, 0x01020304u, "db/base", 2));
    // The byte order is spelled out, not taken from the helper alone.
    EXPECT_EQ(view.substr(0, 8), std::string("\x00\x01\x00\x02\x01\x02\x03\x04", 8));
    EXPECT_EQ(view.substr(264), std::string("\x00\x00\x00\x02", 4));
    EXPECT_EQ(entries[meta_key("/dev/shm/x_lpss")], meta_rec(9, 378, "", 1));
}

TEST_F(MetatableTest, LongBaseUriIsCutAt255BytesAndTheFieldEndsWithZero) {
    const std::string longbase(300, 'b');
    auto entries = write_and_read({info_of("v", longbase.c_str(), 1, 2, 2)});
    const std::string &rec = entries[meta_key("v")];
    // The field covers bytes 8 to 263. Of the 300 characters, 255 fill bytes 8 to 262, and byte
    // 263 stays zero so the field can be read as a C string.
    ASSERT_EQ(rec.size(), 268u);
    EXPECT_EQ(rec.substr(8, 255), std::string(255, 'b'));
    EXPECT_EQ(rec[263], '\0');
}

TEST_F(MetatableTest, EmptyOrAbsentBaseUriGivesZeroBytes) {
    auto entries = write_and_read({info_of("e1", "", 1, 3, 2), info_of("e2", nullptr, 1, 3, 2)});
    EXPECT_EQ(entries[meta_key("e1")].substr(8, 256), std::string(256, '\0'));
    EXPECT_EQ(entries[meta_key("e2")].substr(8, 256), std::string(256, '\0'));
}

TEST_F(MetatableTest, StoreFailureIsReturnedUnchangedWithoutTrace) {
    pss2_db_t *mt = nullptr;
    ASSERT_EQ(create_nonvol_metatable(dir().c_str(), &mt), 0u);
    // Creation logs its own line even on success, so it has to go before the empty-log check below
    // can speak for the store failure alone.
    clear_log();
    pss_sim_fail("pss2_store", 1, PSS2_ERR_NOMEM);
    uriinfo i = info_of("db/a", "", 1, 3, 2);
    EXPECT_EQ(add_uriinfo_to_metatable(mt, &i), PSS2_ERR_NOMEM);
    EXPECT_TRUE(log_texts().empty());
    EXPECT_EQ(pss2_close(mt), 0u);
}

TEST_F(MetatableTest, UriTooLongForTheKeyReachesTheCallerAsTheStoreRefusesIt) {
    pss2_db_t *mt = nullptr;
    ASSERT_EQ(create_nonvol_metatable(dir().c_str(), &mt), 0u);
    // The NUL counts towards the key: 254 characters make 255 bytes, just within the limit, while
    // 255 make 256 and are refused.
    const std::string fits(254, 'k');
    const std::string too_long(255, 'k');
    uriinfo a = info_of(fits.c_str(), "", 1, 3, 2);
    uriinfo b = info_of(too_long.c_str(), "", 1, 3, 2);
    EXPECT_EQ(add_uriinfo_to_metatable(mt, &a), 0u);
    EXPECT_EQ(add_uriinfo_to_metatable(mt, &b), PSS2_ERR_KEY_SIZE);
    EXPECT_EQ(pss2_close(mt), 0u);
}

TEST_F(MetatableTest, NullArgumentsAreRejected) {
    pss2_db_t *mt = nullptr;
    EXPECT_EQ(create_nonvol_metatable(nullptr, &mt), SDB_ERR_REJECTED);
    EXPECT_EQ(create_nonvol_metatable(dir().c_str(), nullptr), SDB_ERR_REJECTED);
    // mt is still null here, as both calls above were refused. The record checks need a real
    // handle, so that each refusal is due to the one argument that is wrong.
    ASSERT_EQ(create_nonvol_metatable(dir().c_str(), &mt), 0u);
    uriinfo nouri = info_of(nullptr, "", 1, 3, 2);
    EXPECT_EQ(add_uriinfo_to_metatable(mt, nullptr), SDB_ERR_REJECTED);
    EXPECT_EQ(add_uriinfo_to_metatable(mt, &nouri), SDB_ERR_REJECTED);
    uriinfo ok = info_of("a", "", 1, 3, 2);
    EXPECT_EQ(add_uriinfo_to_metatable(nullptr, &ok), SDB_ERR_REJECTED);
    EXPECT_EQ(pss2_close(mt), 0u);
}

class MetatableRequired : public SimFixture {};

TEST_F(MetatableRequired, OnlyGsdbIsNotRecorded) {
    // 0x10005 shares its low 16 bits with 5 and is still recorded, so the whole value has to be
    // compared, not a masked type.
    for (uint32_t t : {0u, 1u, 2u, 3u, 4u, 6u, 7u, 8u, 9u, 0x10005u, 0xffffffffu})
        EXPECT_EQ(is_uriinfo_in_metatable_required(t), 1) << t;
    EXPECT_EQ(is_uriinfo_in_metatable_required(5), 0);
}

}  // namespace

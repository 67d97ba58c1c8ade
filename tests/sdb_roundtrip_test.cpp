// An LSDB snapshot written by the writer and read back by the reader into a
// fresh store gives the same store, version for version.
#include "sdb_test_support.h"

using namespace sdbt;

namespace {

class RoundTripTest : public SdbTest {
protected:
    ScratchDir dir;
    std::string dump(const char *name) {
        std::string path = dir.file(name);
        EXPECT_EQ(pss_sim_dump(path.c_str()), 0u);
        return read_file(path);
    }
};

// Special views hold the writes since the last commit: versions L+1 to C.
void populate() {
    make_lsdb("db/cfg1", 3, {{"b1", "one"}, {"b2", std::string(200, 'x')}, {"k1", "old"}},
              {{"k1", 11, false, "v11"},
               {"k2", 11, false, std::string("\x00\x01\x02", 3)},
               {"k1", 12, true, ""},
               {"k3", 13, false, "v13"},
               {"k2", 13, false, "v13b"}},
              13, 10);
    // Nothing written since the last commit.
    make_lsdb("svc/state", 4, {{"a", "1"}}, {}, 4, 4);
    // One version with many keys, and an empty base.
    std::vector<std::tuple<std::string, uint32_t, bool, std::string>> vers;
    for (int i = 0; i < 300; ++i)
        vers.emplace_back("key" + std::to_string(i), 101, i % 7 == 0, "val" + std::to_string(i));
    make_lsdb("deep/path/many", 5, {}, vers, 101, 100);
}

const char *const kLsdbs[] = {"volatile:db/cfg1", "volatile:svc/state", "volatile:deep/path/many"};
const uint32_t kOwners[] = {3, 4, 5};

TEST_F(RoundTripTest, AFreshStoreGetsTheSameLsdbs) {
    populate();
    std::string before = dump("before");
    for (size_t i = 0; i < 3; ++i)
        ASSERT_EQ(_sdb_write_snapshot(kLsdbs[i], dir.nv().c_str(), kOwners[i]), 0u) << kLsdbs[i];
    // Writing changes nothing in the store.
    EXPECT_EQ(dump("written"), before);

    pss_sim_reset();
    for (size_t i = 0; i < 3; ++i)
        ASSERT_EQ(sdb_read_snapshot(kLsdbs[i], dir.nv().c_str(), kOwners[i]), 0u) << kLsdbs[i];
    EXPECT_EQ(dump("after"), before);
}

TEST_F(RoundTripTest, TheSnapshotCanBeReadTwice) {
    populate();
    std::string before = dump("before");
    for (size_t i = 0; i < 3; ++i)
        ASSERT_EQ(_sdb_write_snapshot(kLsdbs[i], dir.nv().c_str(), kOwners[i]), 0u);
    for (int round = 0; round < 2; ++round) {
        pss_sim_reset();
        for (size_t i = 0; i < 3; ++i)
            ASSERT_EQ(sdb_read_snapshot(kLsdbs[i], dir.nv().c_str(), kOwners[i]), 0u);
        EXPECT_EQ(dump("after"), before) << "round " << round;
    }
}

TEST_F(RoundTripTest, ARestoreThatFailedPartWayRunsAgain) {
    populate();
    std::string before = dump("before");
    for (size_t i = 0; i < 3; ++i)
        ASSERT_EQ(_sdb_write_snapshot(kLsdbs[i], dir.nv().c_str(), kOwners[i]), 0u);
    pss_sim_reset();
    pss_sim_fail("pss2_ops_exec", 2, PSS2_ERR_IO);
    EXPECT_NE(sdb_read_snapshot(kLsdbs[0], dir.nv().c_str(), kOwners[0]), 0u);
    pss_sim_reset();
    for (size_t i = 0; i < 3; ++i)
        ASSERT_EQ(sdb_read_snapshot(kLsdbs[i], dir.nv().c_str(), kOwners[i]), 0u);
    EXPECT_EQ(dump("after"), before);
}

}  // namespace

// A snapshot directory written by an earlier release of the library is kept
// in tests/golden/ with the canonical dump of what its restore rebuilt then.
// Restoring it now must rebuild exactly that: a change to what the files of
// an existing snapshot mean fails here, and has to be made on purpose, with
// a new snapshot format version and a new golden directory beside this one.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <rerido2vore/rerido2vore.h>

#include "pss_sim.h"
#include "sim_fixture.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

const fs::path kGolden = fs::path(__FILE__).parent_path() / "golden";

class GoldenSnapshot : public SimFixture {};

TEST_F(GoldenSnapshot, FormatTwoDirectoryRestoresAsItDidWhenWritten) {
    const fs::path source = kGolden / "snapshot-v2";
    ASSERT_TRUE(fs::is_regular_file(source / "pss2_metatable")) << source;
    const std::string expected = test_support::read_file((kGolden / "snapshot-v2.dump").string());
    ASSERT_FALSE(expected.empty());

    // The restore reads the directory only, but it runs on a copy so that a
    // fault can never touch the committed files.
    simtest::TempDir dir, out;
    size_t files = 0;
    for (const fs::directory_entry &e : fs::directory_iterator(source)) {
        fs::copy_file(e.path(), fs::path(dir.path()) / e.path().filename());
        ++files;
    }
    EXPECT_EQ(files, 14u) << "the golden directory lost or gained a file";

    int32_t count = -1;
    EXPECT_EQ(pss2_snapshot_all_file2kernel(("nonvolatile:" + dir.path()).c_str(), &count), 0u);
    EXPECT_EQ(count, 13);

    const std::string dump = out.path() + "/after.dump";
    ASSERT_EQ(pss_sim_dump(dump.c_str()), 0u);
    EXPECT_EQ(test_support::read_file(dump), expected)
        << "restoring " << source << " no longer rebuilds " << kGolden / "snapshot-v2.dump";
}

}  // namespace

// Writes the seed corpus of the fuzz targets: for each target, a handful of
// small inputs that reach its main paths (every kind of metatable entry,
// view snapshots with several versions and deletions, container files of
// every kind). Run: fuzz_make_seeds <corpus dir>.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz_input.h"
#include "harness_common.h"
#include "tests/container_bytes.h"

using rerido::fuzz::be32;
using rerido::fuzz::FuzzOutput;
using rerido::fuzz::metatable_record;

namespace {

// Corpus root, shared by put_seed and every seed function that ends in it. main must set it before
// the first of them runs: while it is empty, the target directories would be made directly under
// "/".
std::string g_root;

// Writes one seed as root/target/name. Seeds are binary and full of NUL bytes, so the string's
// length decides what is written. A second run truncates and rewrites a seed of the same name and
// leaves other files in the directory alone.
void put_seed(const std::string &target, const std::string &name, const std::string &bytes) {
    std::string dir = g_root + "/" + target;
    // mkdir makes one level at a time, so the root comes before the target directory; the root's
    // own parent must exist already. The results are ignored because both directories normally
    // exist after the first seed.
    mkdir(g_root.c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Returns the file's bytes unchanged, or an empty string when it cannot be opened; container_seeds
// relies on that to pass over a file that was not made.
std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Keeps the terminating NUL as part of the string. The replay harness compares special record keys
// at their length plus one, so a key built without it would count as an ordinary view record.
std::string cstr(const char *s) {
    return std::string(s, std::char_traits<char>::length(s) + 1);
}

// A view record key: version, flags, view key.
std::string view_key(uint32_t version, bool deleted, const std::string &key) {
    // Both numbers are 4 bytes, most significant first, which gives the 8-byte header the replay
    // check demands. view_key(5, false, "a") is 00 00 00 05, 00 00 00 00, 61: nine bytes, with no
    // NUL added after the key.
    return be32(version) + be32(deleted ? 1 : 0) + key;
}

// ---- restore: see harness_restore.h for the layout ----
struct Entry {
    // The key is stored as given: callers pass it through cstr for a terminated name, or as a bare
    // literal to leave the NUL out.
    std::string key, value;
};
// One file of the restore layout. The last component of uri names the file on disk; for kinds 1 to
// 3 the whole uri also names the staging database the file is made from.
struct File {
    uint8_t kind;
    std::string uri;
    uint32_t uuid;
    rerido::fuzz::Records recs;
};

// Encodes the fields in exactly the order restore_described reads them; a change to one side
// shifts every later field on the other.
std::string restore_input(uint8_t flags, const std::vector<Entry> &entries,
                          const std::vector<File> &files) {
    FuzzOutput o;
    // Needs 1 to 4 entries and at most 7 files, as the counts share the byte with the flags. Two
    // entries and two files give 1 | 2 << 2 = 9; one entry, one file and flag 0x40 give 0x44. An
    // empty entry list would wrap around and set all the bits.
    o.u8(static_cast<uint8_t>((entries.size() - 1) | files.size() << 2 | flags));
    for (const Entry &e : entries) o.short_bytes(e.key).long_bytes(e.value);
    for (const File &f : files) {
        // The reader takes the record count modulo 16, so a file can carry at most 15 records; a
        // sixteenth would make it read none and take the records for the next file.
        o.u8(f.kind).short_bytes(f.uri).u32(f.uuid).u8(static_cast<uint8_t>(f.recs.size()));
        for (const auto &[k, v] : f.recs) o.short_bytes(k).long_bytes(v);
    }
    return o.str();
}

// Builds the records of a view snapshot file: the two tokens, the view records, then their count.
// The count is derived from the list, so these snapshots agree with themselves; wrong counts are
// left to the replay seeds, which state theirs by hand.
rerido::fuzz::Records view_snapshot(uint32_t curr, uint32_t last,
                                    const rerido::fuzz::Records &records) {
    rerido::fuzz::Records out;
    out.emplace_back(cstr("lsdb_curr_token_lsdb"), be32(curr));
    out.emplace_back(cstr("lsdb_last_commit_lsdb"), be32(last));
    for (const auto &r : records) out.push_back(r);
    out.emplace_back(cstr("lsdb_nr_keys_spcl_view_lsdb"),
                     be32(static_cast<uint32_t>(records.size())));
    return out;
}

void restore_seeds() {
    const std::string t = "restore";
    const std::string none;
    put_seed(t, "excl",
             restore_input(0, {{cstr("db/a"), metatable_record(3, 11, none, 2)}},
                           {{0, "db/a", 11, {{"k1", "v1"}, {"k2", "value two"}}}}));
    put_seed(t, "excl_and_view",
             restore_input(0,
                           {{cstr("db/a"), metatable_record(3, 11, none, 2)},
                            {cstr("db/v"), metatable_record(2, 11, "db/a", 2)}},
                           {{0, "db/a", 11, {{"k1", "v1"}}}, {0, "db/v", 11, {{"k2", "own"}}}}));
    // Versions 5 and 6 follow the last commit 4 up to the current token 6; version 6 deletes the
    // key "a" that version 5 wrote.
    rerido::fuzz::Records view = view_snapshot(6, 4,
                                               {{view_key(5, false, "a"), "x"},
                                                {view_key(5, false, "b"), "y"},
                                                {view_key(6, true, "a"), "\x00"}});
    put_seed(t, "lsdb",
             restore_input(0, {{cstr("db/l"), metatable_record(4, 12, none, 2)}},
                           {{0, "db/l", 0, view}, {0, "db/l_LSDB_", 0, {{"base1", "b"}}}}));
    put_seed(t, "lpss_flat",
             restore_input(0, {{cstr("/dev/shm/lp1"), metatable_record(9, 378, none, 1)}},
                           {{1, "/dev/shm/lp1", 378, {{"lk", "lv"}}}}));
    put_seed(t, "lpss_nonvolatile",
             restore_input(0, {{cstr("/lpss/db2"), metatable_record(0x20009, 40, none, 2)}},
                           {{2, "/lpss/db2", 40, {{"lk", "lv"}}}}));
    // Versions with a gap and one key rewritten, and an LPSS entry of the
    // variant type word restored from a flat file: the oracle compares each
    // rebuilt entry.
    rerido::fuzz::Records gap = view_snapshot(9, 5,
                                              {{view_key(5, false, "a"), "x"},
                                               {view_key(7, false, "a"), "y"},
                                               {view_key(9, true, "a"), "\x00"},
                                               {view_key(9, false, "b"), "z"}});
    put_seed(t, "lsdb_gap_and_rewrites",
             restore_input(0, {{cstr("db/g2"), metatable_record(4, 12, none, 2)}},
                           {{0, "db/g2", 0, gap}, {0, "db/g2_LSDB_", 0, {{"base1", "b"}}}}));
    put_seed(t, "lpss_flat_variant",
             restore_input(0, {{cstr("/dev/shm/lpv"), metatable_record(0x20009, 378, none, 1)}},
                           {{1, "/dev/shm/lpv", 378, {{"lk", "lv"}, {"lk2", ""}}}}));
    put_seed(t, "type7",
             restore_input(0, {{cstr("db/t7"), metatable_record(7, 13, none, 2)}},
                           {{3, "db/t7", 13, {{"m", "n"}}}}));
    // Three entries without any file behind them: the control byte is 2, and the restore meets
    // each type with nothing to load.
    put_seed(t, "gsdb_skeyview_type6",
             restore_input(0,
                           {{cstr("db/g"), metatable_record(5, 1, none, 2)},
                            {cstr("db/x_SKEYVIEW_"), metatable_record(4, 1, none, 2)},
                            {cstr("db/six"), metatable_record(6, 1, none, 2)}},
                           {}));
    // The key has no NUL and the record is cut to 100 bytes, so neither field has its usual form.
    put_seed(t, "short_record_no_nul",
             restore_input(0, {{"db/a", metatable_record(3, 11, none, 2).substr(0, 100)}}, {}));
    // Flag 0x40 keeps the metatable from being written, but the layout cannot express zero
    // entries, so a dummy entry "x" is encoded, read and dropped.
    put_seed(t, "flat_files_without_metatable",
             restore_input(0x40, {{cstr("x"), ""}}, {{1, "/dev/shm/lp9", 378, {{"k", "v"}}}}));
    // Flag 0x20 makes the harness create db/a in the volatile store, from the first entry's key,
    // before the restore runs.
    put_seed(t, "existing_destination",
             restore_input(0x20, {{cstr("db/a"), metatable_record(3, 11, none, 2)}},
                           {{0, "db/a", 11, {{"k1", "v1"}}}}));
}

// ---- view replay: see harness_replay.h for the layout ----
std::string replay_input(uint8_t control, const std::string &specials, uint16_t generated,
                         uint32_t gen_version, const rerido::fuzz::Records &base,
                         const rerido::fuzz::Records &records) {
    // specials is already encoded, three form bytes with their payloads, so it goes in raw,
    // without a length.
    FuzzOutput o;
    o.u8(control).raw(specials);
    // The reader takes these two fields only when bits 4 and 5 are both set. Writing them in any
    // other case would turn the first byte of generated into the base record count.
    if ((control & 0x30) == 0x30) o.u16(generated).u32(gen_version);
    o.u8(static_cast<uint8_t>(base.size()));
    for (const auto &[k, v] : base) o.short_bytes(k).long_bytes(v);
    // The view records carry no count: the reader takes pairs until the input ends, so nothing may
    // follow them.
    for (const auto &[k, v] : records) o.short_bytes(k).long_bytes(v);
    return o.str();
}

std::string specials(uint32_t curr, uint32_t last, uint32_t n) {
    FuzzOutput o;
    // Form 1 before each number selects a well-formed 4-byte record, in the order current token,
    // last commit, count.
    o.u8(1).u32(curr).u8(1).u32(last).u8(1).u32(n);
    return o.str();
}

void replay_seeds() {
    const std::string t = "view_replay";
    const rerido::fuzz::Records three = {{view_key(4, false, "a"), "x"},
                                         {view_key(4, false, "b"), "y"},
                                         {view_key(5, true, "a"), "\x00"}};
    put_seed(t, "three_records", replay_input(0x40, specials(5, 3, 3), 0, 0, {}, three));
    // Five records in versions 7, 7, 8, 9 and 9, matching the count of 5, so batches of two, one
    // and two records follow each other.
    put_seed(t, "versions_7_7_8_9_9",
             replay_input(0x40, specials(9, 6, 5), 0, 0, {},
                          {{view_key(7, false, "k1"), "a"},
                           {view_key(7, false, "k2"), "b"},
                           {view_key(8, false, "k3"), "c"},
                           {view_key(9, true, "k1"), "\x00"},
                           {view_key(9, false, "k4"), "d"}}));
    put_seed(t, "count_zero", replay_input(0, specials(2, 2, 0), 0, 0, {}, {}));
    put_seed(t, "through_sdb_read_snapshot",
             replay_input(0x44, specials(5, 3, 3), 0, 0, {{"base", "row"}, {"b2", "r2"}}, three));
    // The special records are still encoded, since the reader consumes them before it acts on bit
    // 3.
    put_seed(t, "no_view_snapshot", replay_input(0x08, specials(0, 0, 0), 0, 0, {}, {}));
    // Three records over a count of 1: the harness aborts if the replay reports success here.
    put_seed(t, "more_records_than_count", replay_input(0, specials(5, 3, 1), 0, 0, {}, three));
    // The count of 1 is right, so only the 5-byte key, shorter than the 8-byte header, is at odds
    // with the format.
    put_seed(t, "short_view_key", replay_input(0, specials(5, 3, 1), 0, 0, {}, {{"short", "v"}}));
    // 0xfff2 lies in the range for large runs: 8191 + (0xfff2 & 3) = 8193 records of version 3,
    // one more than a single submission takes. The count says 8193 too, so the batch size alone is
    // tested.
    put_seed(t, "batch_of_8193", replay_input(0x30, specials(3, 2, 8193), 0xfff2, 3, {}, {}));
    put_seed(t, "lsdb_exists", replay_input(0x02, specials(5, 3, 3), 0, 0, {}, three));
    FuzzOutput odd;
    // The current token is a record of one byte (form 2), the last commit is absent (form 0) and
    // the count is the largest 32-bit number.
    odd.u8(2).short_bytes("\x01").u8(0).u8(1).u32(0xffffffffu);
    put_seed(t, "odd_special_records", replay_input(0, odd.str(), 0, 0, {}, three));
}

// ---- container reader: files written by the stand-in ----
void container_seeds() {
    // Unlike the other two targets, this one takes the bytes of a whole file as its input, so the
    // files are written to the scratch directory and copied into the corpus.
    const std::string t = "container_reader";
    const std::string &dir = rerido::fuzz::scratch_dir();
    rerido::fuzz::clear_dir(dir);
    pss_sim_reset();
    const pss2_params_t params = rerido::fuzz::wide_params();
    rerido::fuzz::write_db_file("nonvolatile:" + dir + "/db",
                                {{"k1", "v1"}, {"k2", std::string(300, 'z')}}, params, 5);
    rerido::fuzz::write_db_file("nonvolatile:" + dir + "/empty", {}, params, 0);
    const uint32_t lpss = PSS2_TYPE_LPSS;
    pss_sim_create("/dev/shm/lp", PSS2_TYPE_LPSS, 378, nullptr, nullptr);
    pss_sim_put("/dev/shm/lp", "k", 1, "v", 1);
    zor_db_snapshot("volatile:/dev/shm/lp", ("flatfile:" + dir + "/flat").c_str(), 378, &lpss);
    pss_sim_create("db/l", PSS2_TYPE_LSDB, 9, nullptr, nullptr);
    pss_sim_put("db/l_LSDB_", "b", 1, "bv", 2);
    // The same key in two versions: version 1 has a value, version 2 is flagged 1 and has none.
    pss_sim_lsdb_add_version("db/l", "k", 1, 1, 0, "v", 1);
    pss_sim_lsdb_add_version("db/l", "k", 1, 2, 1, nullptr, 0);
    pss2_sdb_snapshot_to_flatfile("volatile:db/l", ("flatfile:" + dir + "/lsdbflat").c_str(), 9);
    for (const char *name : {"db", "empty", "flat", "lsdbflat"}) {
        std::string bytes = read_all(dir + "/" + name);
        if (!bytes.empty()) put_seed(t, name, bytes);
    }
    // Records in more than one block, which the writer makes only past
    // kContainerBlockTarget bytes of records: built by hand, small.
    pss_sim::FileHeader hdr;
    hdr.params = params;
    using container_bytes::record2;
    // The end mark carries the total over both blocks, 1 + 2 = 3 records.
    put_seed(t, "two_blocks",
             container_bytes::Crafted::of(2, hdr)
                 .block(record2("k1", "v1"))
                 .block(record2("k2", std::string(200, 'w')) + record2("k3", ""))
                 .end(3)
                 .bytes);
    // The v1_* seeds are the same files in container version 1, kept as
    // the writer made them before version 2; nothing makes them now.
    pss_sim_reset();
    // rmdir removes only an empty directory, so the files must go first.
    rerido::fuzz::clear_dir(dir);
    rmdir(dir.c_str());
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    g_root = argv[1];
    restore_seeds();
    replay_seeds();
    container_seeds();
    printf("seeds written under %s\n", g_root.c_str());
    return 0;
}

// Generated populations of the volatile store: the databases an old
// software would hold before an upgrade, of every kind the snapshot and the
// restore handle, with deterministic contents.
//
// A population is a list of database descriptions (DbSpec) and a seed. The
// contents of each database are derived from the seed and the database's
// URI only, so the same description gives the same bytes in any process:
// the snapshot side and the restore side of a run, or a benchmark that
// writes the same payload another way, agree without passing data around.
//
// Populations come from a named profile (make_profile) or from a text file
// (parse_population; the format is described above parse_population), and
// are put into the stand-in's volatile store through its control API
// (populate).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <rerido2vore/types.h>

namespace rerido::population {

// Kinds of database a population holds. The raw type word, whether a
// restore carries the kind, and where an LPSS database is listed follow
// from the kind.
enum class DbKind : int {
    Exclusive = 0,  // raw type 3
    View,           // raw type 2, over an exclusive database
    Lsdb,           // raw type 4: base database, special view, tokens
    SkeyviewLsdb,   // raw type 4, URI holding "_SKEYVIEW_": recorded, never written
    Gsdb,           // raw type 5: neither written nor recorded
    Opaque6,        // raw type 6 (or DbSpec::code): recorded, nothing written
    Mksdb7,         // raw type 7: written and read by the store itself
    LpssFast,       // raw type 9, one of the fast list's URIs, owner 378
    LpssRegistry,   // raw type 9, listed in "vum_lpss_registry_db"
    LpssDme,        // as LpssRegistry, also listed in "dme_lpss_registry_db"
    LpssGlobal,     // raw type 0x10009, listed with flag 0x10000: never carried
};
inline constexpr int kKindCount = 11;

// Short name of a kind as the population file and the tool print it:
// excl, view, lsdb, skeyview, gsdb, type6, type7, lpss-fast, lpss,
// lpss-dme, lpss-global.
const char *kind_name(DbKind kind);
bool kind_from_name(std::string_view name, DbKind *kind);
// Raw type word of a kind, without flags.
uint32_t kind_raw_type(DbKind kind);
// True when a snapshot followed by a restore rebuilds the database.
bool kind_is_carried(DbKind kind);

// One explicit entry of a database (in addition to the generated ones).
// For an LSDB, version 0 is an entry of its base database; a version above
// 0 is a write of its special view (deleted: a deletion at that version).
// The writes of one version are one transaction of the store, in the order
// given: a key may be written more than once in it, versions may leave
// gaps and may lie at or below the last commit token.
struct ExplicitEntry {
    std::string key;
    std::string value;
    uint32_t version = 0;
    bool deleted = false;
};

// Description of one database.
struct DbSpec {
    DbKind kind = DbKind::Exclusive;
    std::string uri;     // without scheme: any bytes but NUL
    uint32_t owner = 0;  // uuid of the owning service
    std::string base;    // views: the exclusive database or view it lies over
    // Bits ORed into the kind's raw type word (0x10000 global, 0x20000 the
    // variant flag, or any other bits above the low 16).
    uint32_t flags = 0;
    // type6: the type code (low 16 bits of the raw type word); another
    // code than 6 makes an opaque kind (0, 1, 8 and above have no writer).
    uint32_t code = 6;
    pss2_params_t params = PSS2_PARAMS_DEFAULT_INIT;
    // Generated entries (for an LSDB: of its base database). Keys are
    // key_size bytes long; values vary around value_size (half to one and a
    // half times, within the database's limits).
    uint32_t keys = 0;
    uint32_t key_size = 16;
    uint32_t value_size = 64;
    // LSDB special view: versions last_commit+1 .. last_commit+versions,
    // each with at least one write, over view_keys distinct keys.
    uint32_t last_commit = 0;
    uint32_t versions = 0;
    uint32_t view_keys = 0;
    // The current token the LSDB ends with; without it, the highest version
    // written (at least last_commit + versions).
    bool has_current = false;
    uint32_t current = 0;
    // Fast-list LPSS database also listed in "vum_lpss_registry_db".
    bool also_registered = false;
    std::vector<ExplicitEntry> entries;
};

struct Population {
    uint64_t seed = 1;
    std::vector<DbSpec> dbs;
};

// Limits within which generated and explicit contents stay: those the
// snapshot keeps for exclusive databases and views, and those of the LSDB
// view snapshot records (an 8-byte record header before each key).
inline constexpr uint32_t kMaxKeySize = 2048;
inline constexpr uint32_t kMaxValueSize = 65000;
inline constexpr uint16_t kSnapshotMaxndkey = 26;
inline constexpr uint32_t kViewMaxKeySize = 512 - 8;
inline constexpr uint32_t kViewMaxValueSize = 4096;
inline constexpr uint32_t kMaxVersionRecords = LSDB_OPS_MAX;
// Name bounds of the library: "volatile:%s" in 255 bytes on the upgrade
// side, 248 characters of "volatile:%s" for the LSDB engine, 219 for a
// registry key the LPSS step takes.
inline constexpr size_t kUpgradeNameMax = 254 - 9;
inline constexpr size_t kEngineNameMax = 248 - 9;
inline constexpr size_t kRegistryKeyMax = 219;
// The fast list as delivered: "/dev/shm/ipfib_vobj_vdc_<n>_lpss", n 1..9.
inline constexpr uint32_t kFastOwner = 378;
std::string fast_lpss_uri(int n);

// Raw type word a database is created with: its kind's (or code) with
// its flags.
uint32_t raw_type(const DbSpec &db);

// Profiles: "tiny" (unit tests: a handful of databases of every kind with a
// few keys), "small", "default", "large" (a few hundred MB), and "wild": a
// small population that mixes, by its seed, every shape the store accepts
// (flagged type words, views over views, shared last components, names of
// any byte and near the name bounds, "_SKEYVIEW_" in any kind, LSDB
// histories with rewrites in one version, deletes, gaps and versions at or
// below the last commit) and, now and then, one the library must refuse.
bool make_profile(std::string_view name, uint64_t seed, Population *out, std::string *err);
// Names of the profiles, for help texts.
const char *profile_names();

// Checks that a population is one the store accepts and the generator can
// build: known kinds, URIs without NUL given once, views over an exclusive
// database or view of the population (no cycle), generated contents that
// fit their limits. It refuses no shape because the library would mishandle
// it. Returns false with a one-line reason.
bool validate(const Population &pop, std::string *err);

// Walks the generated and explicit entries of a database (for an LSDB those
// of its base database) in a fixed order. Returning false from fn stops.
using EntryFn = std::function<bool(std::string_view key, std::string_view value)>;
void for_each_entry(const Population &pop, const DbSpec &db, const EntryFn &fn);
// Walks the special-view writes of an LSDB in version order.
using VersionFn = std::function<bool(std::string_view key, uint32_t version, bool deleted,
                                     std::string_view value)>;
void for_each_version(const Population &pop, const DbSpec &db, const VersionFn &fn);
// Current token of an LSDB: last_commit plus the versions written since.
uint32_t current_token(const DbSpec &db);

struct KindTotals {
    uint64_t databases = 0;
    uint64_t keys = 0;   // entries, LSDB special-view writes included
    uint64_t bytes = 0;  // bytes of keys and values
};

// One database that a restore rebuilds.
struct CarriedDb {
    std::string uri;
    DbKind kind;
    uint64_t keys;
    uint64_t bytes;
};

struct Summary {
    KindTotals by_kind[kKindCount];
    KindTotals all;                      // every database of the population
    KindTotals carried;                  // those a restore rebuilds
    std::vector<CarriedDb> carried_dbs;  // in population order
};

// What a population holds, computed without touching the store.
Summary summarize(const Population &pop);

// The shapes a population holds, counted from its description (never from
// an outcome), so a set of seeds can show that it covers every one.
struct ShapeHit {
    const char *shape;              // one of shape_names()
    std::vector<std::string> uris;  // the databases that make it
    // The library refuses it at snapshot when these databases reach their
    // writer (the LPSS step for registry keys).
    bool must_refuse = false;
};
std::vector<ShapeHit> shapes_of(const Population &pop);
// Every shape shapes_of can name, in a fixed order.
const std::vector<const char *> &shape_names();

// Fills the stand-in's volatile store with the population (through
// pss_sim_create, pss_sim_put, pss_sim_lsdb_add_version,
// pss_sim_lsdb_set_tokens and pss_sim_lpss_register). The store should be
// empty (pss_sim_reset). Returns 0, or the stand-in's status with a
// one-line reason in err. out (may be null) receives the summary.
uint32_t populate(const Population &pop, Summary *out, std::string *err);

// The "wild" profile's population for a seed (population_wild.cpp).
void build_wild(uint64_t seed, Population *pop);

// Population file format, one directive per line; '#' starts a comment,
// blank lines are ignored, fields are separated by blanks:
//
//   seed N
//   db KIND URI [name=value ...]
//   put URI KEY VALUE          explicit entry (an LSDB: of its base database)
//   ver URI VERSION KEY VALUE  explicit special-view write of an LSDB
//   del URI VERSION KEY        explicit special-view deletion of an LSDB
//
// KIND is a kind_name(); URI is a bare word or a quoted string. The db
// options, all optional: owner=N, base=URI (views; base="..." quotes it),
// flags=N (bits ORed into the raw type word), code=N (type6: another type code), curr=N (the
// final current token of an LSDB), keys=N, keysz=N, valsz=N, maxkeysz=N, maxvalsz=N, maxndkey=N,
// field4=N, field5=N, field6=N (the parameter record; default 8, 32, 30, 0,
// 0, 2000 raised to fit the contents, maxndkey 26), last=N, versions=N,
// viewkeys=N (LSDB), registered=yes|no (lpss-fast). Numbers are decimal or
// 0x-hexadecimal. KEY and VALUE are double-quoted strings with the escapes
// \\ \" \n \t \r \0 and \xHH, or bare words without blanks, quotes or '#'.
// A db line must come before the entries naming its URI. Explicit
// special-view writes may be given only for an LSDB with versions=0; each
// version is one transaction, its writes in file order.
bool parse_population(std::string_view text, Population *out, std::string *err);
bool load_population_file(const std::string &path, Population *out, std::string *err);
// The population as text that parse_population reads back to an equal
// population.
std::string format_population(const Population &pop);

}  // namespace rerido::population

// Snapshot of the LPSS databases: the fixed fast list as flat files (when
// the target software reads them), then every database of the LPSS registry
// that is not recorded yet, as a flat file when the DME registry lists it
// and flat files are supported, as a nonvolatile PSS file otherwise. Each
// database written is recorded in the metatable with type 9 and counted.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "handle_guard.h"
#include "issu/issu_internal.h"
#include "issu/snapshot_names.h"
#include "arg_check.h"
#include "snapshot_file_names.h"
#include "trace.h"

using namespace rerido::issu;

extern "C" {

// The databases that are always snapshotted as flat files first.
RERIDO_API struct lpss_fast_snapshot_entry
    fast_snapshot_for_lpss_uri_table[LPSS_FAST_TABLE_ENTRIES] = {
        {378,
         {"/dev/shm/ipfib_vobj_vdc_1_lpss", "/dev/shm/ipfib_vobj_vdc_2_lpss",
          "/dev/shm/ipfib_vobj_vdc_3_lpss", "/dev/shm/ipfib_vobj_vdc_4_lpss",
          "/dev/shm/ipfib_vobj_vdc_5_lpss", "/dev/shm/ipfib_vobj_vdc_6_lpss",
          "/dev/shm/ipfib_vobj_vdc_7_lpss", "/dev/shm/ipfib_vobj_vdc_8_lpss",
          "/dev/shm/ipfib_vobj_vdc_9_lpss"}},
        {0, {}},
};

}  // extern "C"

namespace {

constexpr const char kVersionOp[] = "lpss_snapshot_version_compare";
constexpr const char kStep[] = "lpss_snapshot_all_to_pss";
constexpr const char kFlatVersion[] = "8.1(0)";
constexpr const char kLpssRegistry[] = "vum_lpss_registry_db";
constexpr const char kDmeRegistry[] = "dme_lpss_registry_db";

constexpr size_t kVersionBuf = 200;
constexpr size_t kRegKeyBuf = 2048;
constexpr size_t kRegValBuf = 65000;
constexpr size_t kDmeValBuf = 2048;
constexpr uint32_t kMaxRegKey = 219;
constexpr size_t kDbNameBuf = 254;
constexpr uint32_t kRegOpenArg1 = 0x8AA45;
constexpr uint32_t kRegOpenArg3 = 4;
// A registry value starts with the flags word and the owner.
constexpr uint32_t kRegValHeader = 8;
constexpr uint32_t kGlobalLpssFlag = 0x10000;
// The store type code in the low 16 bits of a raw type word.
constexpr uint32_t kTypeCodeMask = 0xFFFF;
const uint32_t kLpssType = PSS2_TYPE_LPSS;

// The comparison with the first version that reads flat files; the lines
// carry the name of the exported comparison also when the step runs it.
uint32_t compare_target_version(int32_t *result, uint32_t source) {
    const char *text = srg_sw_ver_file_get(source);
    if (text == nullptr) {
        MLOG("%s: no target version for source %u. ec 0x%x\n", kVersionOp, source,
             SDB_ERR_REJECTED);
        return SDB_ERR_REJECTED;
    }
    char ver[kVersionBuf];
    format_name(ver, sizeof ver, "%s", text);
    MLOG("%s: to_ver [%s]\n", kVersionOp, ver);
    uint32_t err = 0;
    int32_t cmp = infraconvert_compare_versions(ver, kFlatVersion, &err);
    *result = cmp;
    if (err != 0) {
        MLOG("%s: Error in infraconvert_compare_versions. err 0x%x.\n", kVersionOp, err);
        return err;
    }
    if (cmp >= 0)
        MLOG("%s: to_ver >= 8.1(0), flatfile snapshot is supported\n", kVersionOp);
    else
        MLOG("%s: to_ver < 8.1(0), flatfile snapshot is NOT supported\n", kVersionOp);
    return PSS2_OK;
}

// Records one written LPSS database and counts it.
uint32_t record_lpss(pss2_db_t *metatable, const char *uri, uint32_t owner, uint32_t filekind,
                     uint32_t *count) {
    struct uriinfo info;
    std::memset(&info, 0, sizeof info);
    info.uri = uri;
    info.baseuri = "";
    info.uuid = owner;
    info.type = PSS2_TYPE_LPSS;
    info.filekind = filekind;
    uint32_t st = add_uriinfo_to_metatable(metatable, &info);
    if (st != PSS2_OK) {
        MLOG("%s: save %s info in metatable failed. 0x%x\n", kStep, uri, st);
        return st;
    }
    ++*count;
    return PSS2_OK;
}

// The fast list into flat files. Databases that do not exist, or are not
// LPSS databases, are left out silently.
// An upgrade leaves every database whose name holds "_SKEYVIEW_" out, of
// whatever kind: the walk over the volatile store writes none of them and
// the restore rebuilds none. An LPSS database of such a name is neither
// written nor recorded, so no flat file of it is converted after the
// upgrade either.
bool leaves_out_skeyview(const char *uri) {
    if (!rerido::has_skeyview(uri)) return false;
    MLOG("%s: skip lpss db %s: its name holds _SKEYVIEW_\n", kStep, uri);
    return true;
}

// Claims and records a file just written for uri at dest. When either
// fails, the file is removed again: the failed snapshot's metatable does not
// name it, so a later snapshot into the directory would leave it there, and
// the restore's flat-file conversion would rebuild it. The status is the
// failure's.
uint32_t claim_and_record(SnapshotNames &names, pss2_db_t *metatable, const char *uri,
                          uint32_t owner, uint32_t filekind, const char *dest, uint32_t *count) {
    uint32_t st = claim_file(names, kStep, uri, path_of(dest));
    if (st == PSS2_OK) st = record_lpss(metatable, uri, owner, filekind, count);
    // A name found taken is another database's file: only this one's goes.
    if (st != PSS2_OK && st != PSS2_ERR_EXISTS && unlink(path_of(dest)) != 0 && errno != ENOENT)
        MLOG("%s: cannot remove %s, written for %s but not recorded: %s\n", kStep, path_of(dest),
             uri, strerror(errno));
    return st;
}

uint32_t fast_pass(const char *dir, uint32_t *count, pss2_db_t *metatable, SnapshotNames &names) {
    for (size_t e = 0;
         e < LPSS_FAST_TABLE_ENTRIES && fast_snapshot_for_lpss_uri_table[e].owner != 0; ++e) {
        const lpss_fast_snapshot_entry &entry = fast_snapshot_for_lpss_uri_table[e];
        for (size_t u = 0; u < LPSS_FAST_URIS_PER_ENTRY && entry.uris[u] != nullptr; ++u) {
            const char *uri = entry.uris[u];
            char dbname[kDbNameBuf];
            uint32_t nst = lpss_uri2dbname(uri, dbname, kDbNameBuf);
            char src[kUriBuf];
            if (const uint32_t refused = volatile_name_or_refuse(kStep, src, uri)) return refused;
            char dest[kLpssDestBuf];
            const bool dest_whole = format_name(dest, sizeof dest, "flatfile:%s/%s", dir, dbname);

            uint32_t owner = entry.owner;
            uint32_t tst = PSS2_OK;
            uint32_t type = pss2_get_psstype(src, &owner, &tst);
            // A database that does not exist is left out; any other failure
            // of the query leaves its existence unknown, and dropping it would
            // report a snapshot that misses it as good.
            if (tst != PSS2_OK && tst != PSS2_ERR_NOT_FOUND) {
                MLOG("%s: getting the type of %s failed. 0x%x\n", kStep, src, tst);
                return tst;
            }
            // A database of another kind is not part of the LPSS step; the
            // walk over the volatile store carries it.
            if (tst != PSS2_OK || (type & kTypeCodeMask) != PSS2_TYPE_LPSS) continue;
            // Global LPSS databases are synchronised by the new software, as
            // in the registry pass. Any other flag (the variant 0x20009) is
            // carried: its file keeps the whole type word.
            if ((type & PSS2_TYPE_GLOBAL_FLAG) != 0) {
                MLOG("skip glpss dbs %s\n", uri);
                continue;
            }
            if (leaves_out_skeyview(uri)) continue;

            // A URI without a usable last component would name the directory
            // itself (or its parent) as the file.
            if (nst != PSS2_OK) {
                MLOG("%s: no lpss database name for %s. 0x%x\n", kStep, uri, nst);
                return nst;
            }
            // The restore looks for the file under its whole name.
            if (!dest_whole) return refuse_cut_name(kStep, dest);
            // The name is claimed only once the file is written: a database
            // the companion did not find leaves it free for the registry pass.
            uint32_t st = check_free(names, kStep, uri, path_of(dest));
            if (st != PSS2_OK) return st;

            st = zor_db_snapshot(src, dest, entry.owner, &kLpssType);
            MLOG("%s: Snapshot %s into flatfile base DB %s err 0x%x.\n", kStep, src, dest, st);
            if (st == PSS2_ERR_NOT_FOUND) continue;
            if (st != PSS2_OK) {
                MLOG("%s: snapshot from %s to %s failed. 0x%x\n", kStep, src, dest, st);
                return st;
            }
            st = claim_and_record(names, metatable, uri, entry.owner, PSS2_FILEKIND_FLAT, dest,
                                  count);
            if (st != PSS2_OK) return st;
        }
    }
    return PSS2_OK;
}

// The receive buffers of the registry walk. They are large for a thread's
// stack, so they come from the heap, one block for the three. The key's
// buffer has one byte more than its capacity, for the terminator that
// makes it a string in place.
class RegistryBuffers {
public:
    static constexpr size_t kBlockSize = kRegKeyBuf + 1 + kRegValBuf + kDmeValBuf;

    RegistryBuffers() : block_(static_cast<char *>(malloc(kBlockSize))) {}
    ~RegistryBuffers() { free(block_); }
    RegistryBuffers(const RegistryBuffers &) = delete;
    RegistryBuffers &operator=(const RegistryBuffers &) = delete;

    bool allocated() const { return block_ != nullptr; }
    char *key() const { return block_; }
    char *value() const { return block_ + kRegKeyBuf + 1; }
    char *dme_value() const { return value() + kRegValBuf; }

private:
    char *block_;
};

// What the walk does with one registry entry.
enum class EntryAction { Skip, Take, Fail };

// A registry entry the walk takes: its key, a string in the receive
// buffer, the key's length as received and the owner from its value.
struct RegistryEntry {
    const char *key = nullptr;
    uint32_t klen = 0;
    uint32_t owner = 0;
};

// What every entry of one registry walk shares.
struct RegistryPass {
    const char *dir;
    uint32_t *count;
    pss2_db_t *metatable;
    SnapshotNames &names;
    lpss_reg_t *dme;  // the DME registry or nullptr
    bool flat_ok;
};

// Decides about the received entry k, v: skipped (recorded already, the
// registry itself, global, or left out by name), taken (*entry filled), or
// refused (*st set).
EntryAction classify_entry(pss2_datum_t k, const pss2_datum_t &v, pss2_db_t *metatable,
                           RegistryEntry *entry, uint32_t *st) {
    const uint32_t klen = k.len;
    // A key this long has no LPSS database name. It is refused below, once
    // it is known to be neither recorded already nor left out on purpose.
    const bool too_long = klen > kMaxRegKey;
    if (too_long) MLOG("key size(%d) is too big for lpss dbname\n", klen);
    char *key = static_cast<char *>(k.data);
    key[klen] = '\0';
    // The key is taken as a string; a NUL inside it (one ending it is the
    // string's own) would make it name another database, perhaps one the
    // registry lists as global or not at all.
    const size_t named = std::strlen(key);
    if (named + 1 < klen) {
        MLOG(
            "%s: registry key %s... of %u bytes holds a NUL at byte %zu: it names no "
            "database. ec 0x%x\n",
            kStep, key, klen, named, SDB_ERR_REJECTED);
        *st = SDB_ERR_REJECTED;
        return EntryAction::Fail;
    }

    pss2_datum_t fk{key, static_cast<uint32_t>(named + 1)};
    uint32_t fst = PSS2_OK;
    pss2_fetch(metatable, &fk, &fst);
    // A key longer than the metatable's keys cannot have been recorded.
    if (too_long && fst == PSS2_ERR_KEY_SIZE) fst = PSS2_ITER_END;
    if (fst == PSS2_OK) {
        MLOG("%s: %s is already snapshotted into flatfile format.\n", kStep, key);
        return EntryAction::Skip;
    }
    if (fst != PSS2_ITER_END) {
        MLOG("%s: fetching key %s failed. 0x%x\n", kStep, key, fst);
        *st = fst;
        return EntryAction::Fail;
    }
    if (std::strcmp(key, kLpssRegistry) == 0) {
        MLOG("skip lpss register db\n");
        return EntryAction::Skip;
    }
    if (v.len < kRegValHeader) {
        MLOG(
            "%s: registry value of %s has %u bytes, less than its flags and owner. "
            "ec 0x%x\n",
            kStep, key, v.len, SDB_ERR_REJECTED);
        *st = SDB_ERR_REJECTED;
        return EntryAction::Fail;
    }
    uint32_t flags;
    std::memcpy(&flags, v.data, sizeof flags);
    std::memcpy(&entry->owner, static_cast<const char *>(v.data) + sizeof flags,
                sizeof entry->owner);
    if ((flags & kGlobalLpssFlag) != 0) {
        MLOG("skip glpss dbs %s\n", key);
        return EntryAction::Skip;
    }
    if (leaves_out_skeyview(key)) return EntryAction::Skip;
    if (too_long) {
        MLOG(
            "%s: lpss database %s has a registry key of %u bytes, more than %u: it cannot "
            "be carried. ec 0x%x\n",
            kStep, key, klen, kMaxRegKey, SDB_ERR_REJECTED);
        *st = SDB_ERR_REJECTED;
        return EntryAction::Fail;
    }
    entry->key = key;
    entry->klen = klen;
    return EntryAction::Take;
}

// Writes one taken entry as a flat file when the DME registry lists it and
// flat files are supported, as a nonvolatile file otherwise, then claims
// its file and records it. dbuf receives the DME registry's value.
uint32_t snapshot_entry(const RegistryPass &pass, const RegistryEntry &e, char *dbuf) {
    const char *key = e.key;
    char dbname[kDbNameBuf];
    uint32_t nst = lpss_uri2dbname(key, dbname, kDbNameBuf);
    char src[kUriBuf];
    format_name(src, kUriBound, "volatile:%s", key);
    if (nst != PSS2_OK) {
        MLOG("%s: no lpss database name for %s. 0x%x\n", kStep, key, nst);
        return nst;
    }

    bool dme_related = false;
    if (pass.dme != nullptr) {
        pss2_datum_t lk{const_cast<char *>(key), e.klen};
        pss2_datum_t lv{dbuf, static_cast<uint32_t>(kDmeValBuf)};
        uint32_t lst = lpss_lookup(pass.dme, &lk, &lv);
        if (lst == PSS2_OK) {
            dme_related = true;
            MLOG("%s: %s is a dme related lpss db.\n", kStep, key);
        } else if (lst != LPSS_KEY_NOT_LISTED) {
            MLOG("%s: looking up key %s in dme_lpss_registry_db failed. 0x%x\n", kStep, key, lst);
            return lst;
        }
    }

    char dest[kLpssDestBuf];
    const bool as_flat = dme_related && pass.flat_ok;
    const bool dest_whole =
        as_flat ? format_name(dest, sizeof dest, "flatfile:%s/%s", pass.dir, dbname)
                : format_name(dest, sizeof dest, "nonvolatile:%s/%s", pass.dir, dbname);
    const uint32_t filekind = as_flat ? PSS2_FILEKIND_FLAT : PSS2_FILEKIND_NONVOL;
    // The restore looks for the file under its whole name.
    if (!dest_whole) return refuse_cut_name(kStep, dest);
    uint32_t st = check_free(pass.names, kStep, key, path_of(dest));
    if (st != PSS2_OK) return st;

    MLOG("doing snapshot for src:%s dest:%s\n", src, dest);
    st = zor_db_snapshot(src, dest, e.owner, &kLpssType);
    if (st != PSS2_OK) {
        MLOG("zor_db_snapshot failed. Err: 0x%x\n", st);
        return st;
    }
    return claim_and_record(pass.names, pass.metatable, key, e.owner, filekind, dest, pass.count);
}

// The walk over the open LPSS registry.
uint32_t registry_walk(const RegistryPass &pass, lpss_reg_t *reg) {
    RegistryBuffers buf;
    if (!buf.allocated()) {
        MLOG("%s: failed to alloc mem for %d bytes\n", kStep,
             static_cast<int>(RegistryBuffers::kBlockSize));
        return SDB_ERR_NOMEM;
    }

    lpss_cursor_t cursor;
    std::memset(&cursor, 0, sizeof cursor);
    pss2_datum_t k{buf.key(), static_cast<uint32_t>(kRegKeyBuf)};
    pss2_datum_t v{buf.value(), static_cast<uint32_t>(kRegValBuf)};
    uint32_t st = lpss_iterate(reg, &k, &v, &cursor, 1);
    while (st == PSS2_OK) {
        k = pss2_datum_t{buf.key(), static_cast<uint32_t>(kRegKeyBuf)};
        v = pss2_datum_t{buf.value(), static_cast<uint32_t>(kRegValBuf)};
        st = lpss_iterate(reg, &k, &v, &cursor, 0);
        if (st == LPSS_ITER_END) return PSS2_OK;
        if (st != PSS2_OK) return st;

        RegistryEntry entry;
        switch (classify_entry(k, v, pass.metatable, &entry, &st)) {
            case EntryAction::Skip: continue;
            case EntryAction::Fail: return st;
            case EntryAction::Take: break;
        }
        st = snapshot_entry(pass, entry, buf.dme_value());
    }
    return st;
}

}  // namespace

namespace rerido::issu {

uint32_t lpss_snapshot_all_to_pss(const char *dir, uint32_t *count, pss2_db_t *metatable,
                                  uint32_t version_source, SnapshotNames *names) {
    RERIDO_ASSERT_ARG(dir != nullptr && count != nullptr && metatable != nullptr, kStep);
    SnapshotNames own;
    if (names == nullptr) {
        char mt[kUriBuf];
        format_metatable_uri(mt, dir);
        uint32_t st = claim_file(own, kStep, mt, path_of(mt));
        if (st != PSS2_OK) return st;
        names = &own;
    }

    bool flat_ok = true;
    if (version_source != 0) {
        int32_t cmp = 0;
        uint32_t st = compare_target_version(&cmp, version_source);
        if (st != PSS2_OK) return st;
        flat_ok = cmp >= 0;
    }

    uint32_t st = PSS2_OK;
    if (flat_ok && fast_snapshot_for_lpss_uri_table[0].owner != 0)
        st = fast_pass(dir, count, metatable, *names);

    rerido::RegistryGuard dme;
    rerido::RegistryGuard reg;
    if (st == PSS2_OK) {
        uint32_t ost = PSS2_OK;
        dme.adopt(lpss_open(kDmeRegistry, kRegOpenArg1, 0, kRegOpenArg3, &ost), ost);
        if (ost == LPSS_NO_REGISTRY) {
            MLOG("%s: no dme lpss registry db.\n", kStep);
        } else if (ost != PSS2_OK) {
            MLOG("%s: dme lpss registry open failed, errcode=%d\n", kStep, ost);
            return ost;
        }

        reg.adopt(lpss_open(kLpssRegistry, kRegOpenArg1, 0, kRegOpenArg3, &ost), ost);
        if (ost != PSS2_OK) {
            MLOG("%s: lpss registry open failed, errcode=%d\n", kStep, ost);
            return ost == LPSS_NO_REGISTRY ? PSS2_OK : ost;
        }
        const RegistryPass pass{dir, count, metatable, *names, dme.get(), flat_ok};
        st = registry_walk(pass, reg.get());
    }

    MLOG("snapshotted %d lpss databases\n", *count);
    // The LPSS registry is released before the DME registry.
    reg.close();
    dme.close();
    return st;
}

}  // namespace rerido::issu

extern "C" {

RERIDO_API uint32_t lpss_snapshot_version_compare(int32_t *result, uint32_t source) {
    RERIDO_ASSERT_ARG_WITH(result != nullptr, SDB_ERR_REJECTED, MLOG,
                           "%s: rejected null result pointer\n", kVersionOp);
    return compare_target_version(result, source);
}

}  // extern "C"

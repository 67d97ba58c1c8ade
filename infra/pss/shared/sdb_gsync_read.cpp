// LSDB snapshot reader: rebuilds one LSDB from a snapshot directory. The
// base snapshot is copied back into the LSDB's base database, then the view
// replay creates the LSDB over it and replays its special view.
#include <cstring>

#include "infra/pss/shared/sdb_gsync.h"
#include "trace.h"

namespace rerido::sdb {
namespace {

constexpr const char kReader[] = "sdb_read_snapshot";
constexpr const char kBaseStep[] = "gsync_read_lsdb_basedb";

// Copies src/<stem>_LSDB_ into dst_LSDB_. Closes what it opened.
uint32_t gsync_read_lsdb_basedb(const char *dst, const char *src, uint32_t uuid, const char *bn) {
    SDB_CHECKPOINT(962);
    char snap_name[kNameBuf], restored[kNameBuf];
    // A cut name would read another snapshot or fill another database; the
    // writer never makes such names.
    bool fits = format_name(snap_name, kNameBuf, "%s/%s_LSDB_", src, bn);
    fits = format_name(restored, kNameBuf, "%s_LSDB_", dst) && fits;
    if (!fits) {
        SDB_TRACE("%s: snapshot names of uri %s in %s exceed %d characters\n", kBaseStep, dst, src,
                  static_cast<int>(kNameBuf - 1));
        return SDB_ERR_REJECTED;
    }
    SDB_TRACE("%s: copy %s to %s\n", kBaseStep, snap_name, restored);

    uint32_t st = 0;
    DbGuard snap;
    snap.adopt(pss2_open(snap_name, PSS2_OPEN_READ, 0, nullptr, nullptr, &st), st);
    if (st != 0) {
        SDB_TRACE("%s: failed to open %s for read. err %s\n", kBaseStep, snap_name,
                  status_text(st));
        return st;
    }
    DbGuard base;
    base.adopt(pss2_open(restored, PSS2_OPEN_CREATE, uuid, nullptr, nullptr, &st), st);
    if (st != 0)
        SDB_TRACE("%s: failed to open %s for write. err %s\n", kBaseStep, restored,
                  status_text(st));
    else
        st = pss2_snapshot(snap.get(), base.get());
    SDB_TRACE("done with %s of uri %s to %s. %s\n", kBaseStep, snap_name, restored,
              status_text(st));
    // The restored base database is released before the snapshot it was
    // copied from.
    base.close();
    snap.close();
    return st;
}

}  // namespace
}  // namespace rerido::sdb

using namespace rerido::sdb;

extern "C" {

RERIDO_API uint32_t sdb_read_snapshot(const char *dst, const char *src, uint32_t uuid) {
    return read_snapshot_as(dst, src, uuid, nullptr);
}

}  // extern "C"

uint32_t rerido::sdb::read_snapshot_as(const char *dst, const char *src, uint32_t uuid,
                                       const char *stem) {
    if (dst == nullptr || strnlen(dst, kMaxUriLen + 1) > kMaxUriLen ||
        std::strncmp(dst, "volatile:", 9) != 0) {
        SDB_TRACE("%s: destination pss must start with volatile scheme. %s\n", kReader,
                  or_null(dst));
        return SDB_ERR_REJECTED;
    }
    if (recognise_scheme(src) == Scheme::Flatfile) return pss2_sdb_flatfile_to_pss2(dst, src, uuid);
    if (src == nullptr || std::strncmp(src, "nonvolatile:", 12) != 0) {
        SDB_TRACE("%s: source pss (%s) must be in nonvolatile area.\n", kReader, or_null(src));
        return SDB_ERR_REJECTED;
    }
    if (is_global_pss(dst, nullptr) == 0) {
        SDB_TRACE("%s: uri %s must be local shared pss\n", kReader, dst);
        return SDB_ERR_REJECTED;
    }
    SDB_TRACE("%s: uri %s is LSDB\n", kReader, dst);

    if (stem == nullptr) stem = base_name(dst);
    uint32_t st = gsync_read_lsdb_basedb(dst, src, uuid, stem);
    if (st == 0) st = replay_lsdb_view(dst, src, uuid, true, stem);
    SDB_TRACE("done with %s of uri %s to %s. %s\n", kReader, dst, src, status_text(st));
    return st;
}

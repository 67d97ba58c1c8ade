// Small helpers of the shared-database engine: its allocator, the close of
// a written database and status texts.
#include <cstdlib>
#include <cstring>

#include "infra/pss/shared/sdb_gsync.h"
#include "trace.h"

namespace rerido::sdb {

// Gives the engine one replaceable allocation pointer and wraps store results and text lookups so
// that callers can trace them without a null check. A replacement must return memory that free
// accepts, since operation lists release theirs that way.
MallocFn g_malloc = malloc;

uint32_t close_written(DbGuard &h, const char *step, const char *name, uint32_t st) {
    return h.close_written(st, [&](uint32_t close_st) {
        SDB_TRACE("%s: failed to close %s. err %s\n", step, name, status_text(close_st));
    });
}

namespace {
bool is_key(const pss2_datum_t &key, const char *name, size_t size) {
    // The length is compared first, so memcmp never reads past a shorter key. The size includes
    // the NUL: a key stored without it does not match.
    return key.len == size && key.data != nullptr && std::memcmp(key.data, name, size) == 0;
}
}  // namespace

bool is_special_record(const pss2_datum_t &key) {
    return is_key(key, kCurrTokenKey, sizeof kCurrTokenKey) ||
           is_key(key, kLastCommitKey, sizeof kLastCommitKey) ||
           is_key(key, kNrKeysKey, sizeof kNrKeysKey);
}

const char *status_text(uint32_t status) {
    const char *s = syserr2str(status);
    return s != nullptr ? s : "unknown error";
}

const char *type_text(uint32_t type) {
    const char *s = pss2_type2str(type);
    return s != nullptr ? s : "unknown type";
}

}  // namespace rerido::sdb

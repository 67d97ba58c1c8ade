// The failure mark (common/failure_mark.h) as the snapshot driver writes it
// and the restore meets it.
#pragma once

#include <cstdint>

#include "failure_mark.h"
#include "pss_store.h"

namespace rerido::issu {

// The database the snapshot is working on, for the mark: set before its
// writer runs, cleared once it is recorded. The URI is copied, because the
// iterator's strings do not outlive the next iterator call.
void set_in_progress(FailureMark &mark, const char *uri, uint32_t raw_type);
void clear_in_progress(FailureMark &mark);

// Stores the mark into the open metatable mt. A failure writes one
// module-log line naming func; its status is returned, but the snapshot's
// own status stays what the caller answers.
uint32_t mark_metatable(const char *func, pss2_db_t *mt, const FailureMark &mark);

// The same for the metatable of dir after the driver closed it: reopened in
// mode 2, or, when the close left it unreadable (damaged or gone), created
// afresh holding the mark alone; then closed again.
uint32_t mark_closed_metatable(const char *func, const char *dir, const FailureMark &mark);

// The restore's answer to a metatable carrying the mark whose value is val:
// one module-log line naming func, the directory, the status that ended the
// snapshot and the database it was working on where the mark names one.
// Returns SDB_ERR_SNAPSHOT_FAILED.
uint32_t refuse_failed_snapshot(const char *func, const char *dir, const pss2_datum_t &val);

// Looks the mark up in the open metatable mt: true with its value in *val
// when it is present. A lookup that fails counts as no mark.
bool find_failure_mark(pss2_db_t *mt, pss2_datum_t *val);

}  // namespace rerido::issu

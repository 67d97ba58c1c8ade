// Process-wide settings of the store and its imported trace switches.
#include "sim_log.h"
#include "sim_state.h"

using namespace pss_sim;

namespace {

// Runs one logged settings call: set is applied only when no fault fires.
template <class Fn>
uint32_t setting_call(Call &c, Fn &&set) {
    // Takes no lock itself: the caller must already hold state().mu, as state().settings is shared
    // by the whole process.
    uint32_t r = c.start();
    if (r == PSS2_OK) r = set(state().settings);
    // Recorded on both paths, so a call stopped by start() is logged with its status too.
    c.status(r);
    return r;
}

}  // namespace

extern "C" {

// These switches are plain variables with C names, outside the lock and the logging that the calls
// below go through.
PSS_PLATFORM_API int libpss2_debugs_enabled = 0;
PSS_PLATFORM_API int libpss2_debugs_unformat = 0;
PSS_PLATFORM_API FILE *libpss2_dbg_fp = nullptr;

PSS_PLATFORM_API uint32_t pss_set_pages(uint32_t pages) {
    return guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        // Built after the lock, so it is destroyed before the lock is released.
        Call c("pss_set_pages");
        c.num(pages);
        return setting_call(c, [&](Settings &s) {
            // Stored as given, zero included; no range is checked here.
            s.pages = pages;
            return PSS2_OK;
        });
    });
}

PSS_PLATFORM_API uint32_t pss_disable_buffer_checks(void) {
    return guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        Call c("pss_disable_buffer_checks");
        return setting_call(c, [&](Settings &s) {
            s.buffer_checks = 0;
            return PSS2_OK;
        });
    });
}

// The setting is a flag, not a count: one enable undoes however many disables came before it.
PSS_PLATFORM_API uint32_t pss_enable_buffer_checks(void) {
    return guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        Call c("pss_enable_buffer_checks");
        return setting_call(c, [&](Settings &s) {
            s.buffer_checks = 1;
            return PSS2_OK;
        });
    });
}

PSS_PLATFORM_API uint32_t pss_enable_pss1optimizations(void) {
    return guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        Call c("pss_enable_pss1optimizations");
        return setting_call(c, [&](Settings &s) {
            s.pss1_optimizations = 1;
            return PSS2_OK;
        });
    });
}

// Leaving bulk mode syncs every file whose sync was deferred, once per
// file system, before it returns.
PSS_PLATFORM_API uint32_t pss_disable_pss1optimizations(void) {
    return guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        Call c("pss_disable_pss1optimizations");
        return setting_call(c, [&](Settings &s) {
            // Cleared before the sync, so bulk mode stays off even if the sync fails and its
            // status is returned. The mutex is held until the sync ends.
            s.pss1_optimizations = 0;
            return sync_deferred_files();
        });
    });
}

PSS_PLATFORM_API uint32_t pss_sysctl_set(uint32_t setting, uint32_t value) {
    return guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        Call c("pss_sysctl_set");
        c.num(setting).num(value);
        return setting_call(c, [&](Settings &s) {
            // Only the latest pair is kept: setting 1 to 5 and then 2 to 7 leaves just 2 and 7.
            s.sysctl_setting = setting;
            s.sysctl_value = value;
            return PSS2_OK;
        });
    });
}

}  // extern "C"

// The common shapes of a logged entry point: one that returns a status and
// one that makes a handle.
//
//   return logged_call("pss2_snapshot",
//                      [&](Call &c) { c.handle(src).handle(dst); },
//                      [&] { return snapshot_impl(src, dst); });
#pragma once

#include <cstdint>
#include <mutex>

#include "sim_log.h"
#include "sim_state.h"

namespace pss_sim {

// Takes the state lock, lets describe add the arguments to the call's log
// line and starts the call. An armed fault that fires fails the call without
// running impl; otherwise impl's status (PSS2_ERR_NOMEM for an allocation
// failure inside it) is the call's. Either is logged and returned; no
// exception leaves it.
template <class Describe, class Impl>
uint32_t logged_call(const char *name, Describe &&describe, Impl &&impl) {
    return guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        Call c(name);
        describe(c);
        uint32_t r = c.start();
        if (r == PSS2_OK) r = guarded(impl);
        c.status(r);
        return r;
    });
}

// The same for an entry point that makes a handle of type H: impl(&h) makes
// it. The handle is returned only with status 0, and the status goes to *st
// when st is given; any exception returns no handle and PSS2_ERR_NOMEM.
template <class H, class Describe, class Impl>
H *logged_open(const char *name, uint32_t *st, Describe &&describe, Impl &&impl) {
    try {
        std::lock_guard<std::mutex> lock(state().mu);
        Call c(name);
        describe(c);
        H *h = nullptr;
        uint32_t r = c.start();
        if (r == PSS2_OK) r = guarded([&] { return impl(&h); });
        if (r != PSS2_OK) h = nullptr;
        if (st) *st = r;
        c.handle_result(h, r);
        return h;
    } catch (...) {
        if (st) *st = PSS2_ERR_NOMEM;
        return nullptr;
    }
}

}  // namespace pss_sim

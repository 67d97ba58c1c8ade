// Ownership of one store handle for the span of a step: the handle is
// released on every path, by an explicit close where the order of closing
// or the close's status matters, by the destructor otherwise. Nothing here
// throws or allocates.
//
// A handle counts as obtained only when the open that gave it reported
// success (adopt), so a failed open is never closed.
//
// The destructor releases in reverse order of declaration. Where a step
// must close in another order (the source before the destination), it
// closes explicitly, in that order, on the paths that have both.
#pragma once

#include <cstdint>

#include "pss_store.h"

namespace rerido {

template <typename T, uint32_t (*CloseFn)(T *)>
class HandleGuard {
public:
    HandleGuard() = default;
    ~HandleGuard() { close(); }
    HandleGuard(const HandleGuard &) = delete;
    HandleGuard &operator=(const HandleGuard &) = delete;

    // Holds h when open_st is success; a guard holds at most one handle.
    // open_st is taken by reference so that it is read only after the
    // open's call, which sets it, in adopt(open(..., &st), st).
    void adopt(T *h, const uint32_t &open_st) {
        if (open_st == 0 && h_ == nullptr) h_ = h;
    }
    T *get() const { return h_; }
    bool held() const { return h_ != nullptr; }

    // Releases the handle now and gives the close's status (0 when none
    // was held).
    uint32_t close() {
        if (h_ == nullptr) return 0;
        T *h = h_;
        h_ = nullptr;
        return CloseFn(h);
    }

    // The close of a handle a step wrote into. The close persists what was
    // written, so a failed close fails a step that had succeeded; report is
    // then called with the close's status, to write the step's own trace
    // line. An earlier failure stays the result.
    template <typename Report>
    uint32_t close_written(uint32_t st, Report &&report) {
        const uint32_t close_st = close();
        if (st != 0 || close_st == 0) return st;
        report(close_st);
        return close_st;
    }

private:
    T *h_ = nullptr;
};

namespace detail {
inline uint32_t free_store_iterator(pss2_iter_t *it) {
    pss2_iterator_free(&it);
    return 0;
}
}  // namespace detail

using DbGuard = HandleGuard<pss2_db_t, pss2_close>;
using RegistryGuard = HandleGuard<lpss_reg_t, lpss_close>;
using StoreIteratorGuard = HandleGuard<pss2_iter_t, detail::free_store_iterator>;

}  // namespace rerido

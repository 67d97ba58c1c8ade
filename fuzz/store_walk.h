// Reading a database through the store, as the fuzz harnesses and the tests
// both do: a walk from the first entry that stops at the first failing call.
// No gtest here, so a fuzz target can include it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "pss_store.h"

namespace rerido::store_walk {

// Calls visit(key, value) for each entry of h from the first on. Returns
// the status that ended the walk: 0 after the last entry, else the status
// of the move, pss2_getkey or pss2_getvalue that failed.
template <typename Visit>
uint32_t walk(pss2_db_t *h, Visit &&visit) {
    uint32_t pos = 0;
    pss2_move2location(&h, 1, PSS2_POS_FIRST, &pos);
    while (pos == 0) {
        uint32_t ks = 0, vs = 0;
        pss2_datum_t k = pss2_getkey(h, &ks);
        std::string key(static_cast<const char *>(k.data), ks == 0 ? k.len : 0);
        pss2_datum_t v = pss2_getvalue(h, &vs);
        if (ks != 0 || vs != 0) return ks != 0 ? ks : vs;
        visit(key, std::string(static_cast<const char *>(v.data), v.len));
        pss2_move2location(&h, 1, PSS2_POS_NEXT, &pos);
    }
    return pos == PSS2_ITER_END ? 0 : pos;
}

// Every entry of uri (any scheme pss2_open reads in mode 1), key bytes to
// value bytes, into *out; params (or null) receives the parameter record.
// Returns the status of the open, of pss2_get_params or of the walk: 0 when
// the whole database was read.
inline uint32_t read_entries(const std::string &uri, std::map<std::string, std::string> *out,
                             pss2_params_t *params = nullptr) {
    uint32_t st = 0;
    pss2_db_t *h = pss2_open(uri.c_str(), PSS2_OPEN_READ, 0, nullptr, nullptr, &st);
    if (st != 0) return st;
    st = params != nullptr ? pss2_get_params(h, params) : 0;
    if (st == 0)
        st = walk(h, [&](const std::string &k, std::string v) { (*out)[k] = std::move(v); });
    pss2_close(h);
    return st;
}

}  // namespace rerido::store_walk

// One logged platform call: builds its call-log line, counts it against the
// armed faults and records its result. Used with the state lock held.
//
//   Call c("pss2_close");
//   c.handle(h);
//   if (uint32_t f = c.start()) { ...fail with f, no effect...; c.status(f); }
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pss_store.h"

namespace pss_sim {

class Call {
public:
    explicit Call(const char *name);

    Call &str(const char *s);                           // "text" or NULL
    Call &num(int64_t v);                               // decimal
    Call &hex(uint32_t v);                              // 0x%x
    Call &handle(const void *h);                        // h<N>, NULL, or h? for an unknown pointer
    Call &handles(pss2_db_t *const *list, uint32_t n);  // h<N> for one, [h<N>,...] for more
    Call &tx(const void *buf);                          // tx<N> of a transaction buffer
    Call &datum(const pss2_datum_t *d);                 // "bytes" (escaped, first 64) or NULL
    Call &params(const pss2_params_t *p);               // {a,b,c,d,e,f} or NULL
    Call &out(const void *p);                           // & for an out-parameter, or NULL
    Call &words(const uint32_t *w, size_t n);           // [a,b,...] or NULL

    // Logs the line and counts the call against the armed faults. Returns
    // the status of a fault that fires now, else 0.
    uint32_t start();

    void status(uint32_t st);                        // -> 0x%x
    void handle_result(const void *h, uint32_t st);  // -> h<N> st=0x%x
    void text(const std::string &result);            // -> result

private:
    template <class Fn>
    void guard(Fn &&fn);
    void sep();
    void finish(const std::string &result);

    const char *name_ = nullptr;
    std::string line_;
    bool logging_;
    bool first_arg_ = true;
    bool injected_ = false;
    size_t index_ = 0;
    bool started_ = false;
    bool logged_ = false;
};

// Escapes bytes for the call log and the dump: printable ASCII stays,
// '"' and '\\' get a backslash, every other byte becomes \xHH.
void escape_bytes(std::string *out, const void *data, size_t len);

// Serial of a transaction buffer, 0 when it holds none.
uint32_t tx_serial(const void *buf);

}  // namespace pss_sim

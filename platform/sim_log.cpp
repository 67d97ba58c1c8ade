// Call log and fault injection of the stand-in.
#include "sim_log.h"

#include <cinttypes>
#include <cstdio>

#include "sim_state.h"

namespace pss_sim {

namespace {
// A Call builds one log line in steps: the constructor opens it, the argument methods extend it
// and return the object for chaining, start closes and stores it, and status, handle_result or
// text appends the result to the stored entry. start also decides whether an armed fault replaces
// the call. Log and faults live in the shared State, so the state lock must be held from
// construction to the result.
constexpr size_t kDatumShown = 64;
}

// The output is printable ASCII: a quote gains a backslash, and byte 0x0a or 0xff becomes \x0a or
// \xff.
void escape_bytes(std::string *out, const void *data, size_t len) {
    static const char hex[] = "0123456789abcdef";
    // Unsigned bytes keep c >> 4 within 0 to 15 as an index into hex.
    const auto *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = p[i];
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back(static_cast<char>(c));
        } else if (c >= 0x20 && c < 0x7f) {
            out->push_back(static_cast<char>(c));
        } else {
            out->append("\\x");
            out->push_back(hex[c >> 4]);
            out->push_back(hex[c & 15]);
        }
    }
}

// A line that cannot be built (memory runs out) is not logged; the call
// itself goes on, so a close still releases its handle.
template <class Fn>
void Call::guard(Fn &&fn) {
    if (!logging_) return;
    try {
        fn();
    } catch (...) {
        // Stays off for the rest of the call, so later steps do not extend a broken line.
        logging_ = false;
    }
}

// The log switch is read once per call. name_ is kept even when logging is off, since start
// matches faults by it.
Call::Call(const char *name) : name_(name), logging_(state().log_enabled) {
    guard([&] {
        line_ = name;
        line_.push_back('(');
    });
}

void Call::sep() {
    if (!first_arg_) line_.append(", ");
    first_arg_ = false;
}

Call &Call::str(const char *s) {
    guard([&] {
        sep();
        if (s == nullptr) {
            line_.append("NULL");
        } else {
            line_.push_back('"');
            escape_bytes(&line_, s, std::char_traits<char>::length(s));
            line_.push_back('"');
        }
    });
    return *this;
}

Call &Call::num(int64_t v) {
    guard([&] {
        sep();
        line_.append(std::to_string(v));
    });
    return *this;
}

Call &Call::hex(uint32_t v) {
    guard([&] {
        sep();
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%x", v);
        line_.append(buf);
    });
    return *this;
}

// Serials rather than addresses keep logs comparable between runs. A pointer that find_handle does
// not know shows as "h?".
static std::string handle_text(const void *h) {
    if (h == nullptr) return "NULL";
    Handle *hd = find_handle(h);
    if (hd == nullptr) return "h?";
    return "h" + std::to_string(hd->serial);
}

Call &Call::handle(const void *h) {
    guard([&] {
        sep();
        line_.append(handle_text(h));
    });
    return *this;
}

// One handle prints bare as h3, two as [h3,h4] and none as []. Beyond 16 the list ends in ",...".
Call &Call::handles(pss2_db_t *const *list, uint32_t n) {
    guard([&] {
        sep();
        if (list == nullptr) {
            line_.append("NULL");
        } else if (n == 1) {
            line_.append(handle_text(list[0]));
        } else {
            line_.push_back('[');
            for (uint32_t i = 0; i < n && i < 16; ++i) {
                if (i) line_.push_back(',');
                line_.append(handle_text(list[i]));
            }
            if (n > 16) line_.append(",...");
            line_.push_back(']');
        }
    });
    return *this;
}

Call &Call::tx(const void *buf) {
    guard([&] {
        sep();
        if (buf == nullptr) {
            line_.append("NULL");
        } else {
            uint32_t n = tx_serial(buf);
            // Serial 0 means the buffer is not known as a transaction.
            line_.append(n ? "tx" + std::to_string(n) : std::string("tx?"));
        }
    });
    return *this;
}

Call &Call::datum(const pss2_datum_t *d) {
    guard([&] {
        sep();
        if (d == nullptr) {
            line_.append("NULL");
            return;
        }
        // Null data with a length, such as {NULL,5}, is shown as given and not read.
        if (d->data == nullptr && d->len != 0) {
            line_.append("{NULL,").append(std::to_string(d->len)).append("}");
            return;
        }
        // A 100-byte datum shows its first 64 bytes followed by ...(100); one of exactly 64 has no
        // suffix.
        size_t shown = d->len < kDatumShown ? d->len : kDatumShown;
        line_.push_back('"');
        if (shown) escape_bytes(&line_, d->data, shown);
        line_.push_back('"');
        if (d->len > kDatumShown) line_.append("...(").append(std::to_string(d->len)).append(")");
    });
    return *this;
}

Call &Call::params(const pss2_params_t *p) {
    guard([&] {
        sep();
        if (p == nullptr) {
            line_.append("NULL");
            return;
        }
        char buf[96];
        std::snprintf(buf, sizeof buf, "{%u,%u,%u,%u,%u,%u}", p->maxkeysz, p->maxvalsz,
                      unsigned{p->maxndkey}, unsigned{p->field4}, p->field5, p->field6);
        line_.append(buf);
    });
    return *this;
}

// Shows only whether a pointer was given, as an address would differ between runs.
Call &Call::out(const void *p) {
    guard([&] {
        sep();
        line_.append(p ? "&" : "NULL");
    });
    return *this;
}

Call &Call::words(const uint32_t *w, size_t n) {
    guard([&] {
        sep();
        if (w == nullptr) {
            line_.append("NULL");
            return;
        }
        line_.push_back('[');
        for (size_t i = 0; i < n; ++i) {
            if (i) line_.push_back(',');
            line_.append(std::to_string(w[i]));
        }
        line_.push_back(']');
    });
    return *this;
}

// Call once, after the arguments and before the work. Returns the status of the fault that fires,
// or 0 to go ahead. Fault counting stands outside guard, so faults work with logging off.
uint32_t Call::start() {
    State &s = state();
    started_ = true;
    guard([&] {
        line_.push_back(')');
        s.log.push_back(line_);
        index_ = s.log.size() - 1;
        // Set last, so if storing the line throws, finish finds nothing to complete.
        logged_ = true;
    });
    // Every armed fault of this call (or of "*") counts the call; the first
    // one armed that reaches zero fires, and all that reach zero are spent.
    uint32_t fired = 0;
    bool any = false;
    for (auto it = s.faults.begin(); it != s.faults.end();) {
        if (it->call == "*" || it->call == name_) {
            // With faults armed at 1 and 2 for one name, the first call takes the first and the
            // second call the other. Two armed at 1 are both spent by one call, which gets the
            // status of the earlier.
            if (--it->remaining == 0) {
                if (!any) fired = it->status;
                any = true;
                it = s.faults.erase(it);
                continue;
            }
        }
        ++it;
    }
    injected_ = any;
    return fired;
}

void Call::finish(const std::string &result) {
    State &s = state();
    // The index is checked again because the entry is found by position in a log that can be
    // emptied.
    if (!logged_ || index_ >= s.log.size()) return;
    std::string &e = s.log[index_];
    e.append(" -> ").append(result);
    if (injected_) e.append(" [fault]");
}

void Call::status(uint32_t st) {
    guard([&] {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%x", st);
        finish(buf);
    });
}

// The handle must still be registered to show its serial; a failed open reads "NULL st=0x" and the
// status in hex.
void Call::handle_result(const void *h, uint32_t st) {
    guard([&] {
        char buf[16];
        std::snprintf(buf, sizeof buf, " st=0x%x", st);
        finish(handle_text(h) + buf);
    });
}

void Call::text(const std::string &result) {
    guard([&] { finish(result); });
}

}  // namespace pss_sim

// The in-memory form of one database's entries: a sorted table shared
// copy-on-write between the database and whoever copies it, and the cursors
// that walk it.
//
// A table has one of two forms. A table built by stores is a std::map that
// changes in place. A table loaded from a file keeps the file's bytes, read
// once into one buffer, and a sorted index of views into them, built in one
// pass since files hold their records in key order: no allocation per
// entry. It is read-only; the first change of it builds the map form (see
// Store::writable), so everything that only reads a loaded table -- a walk,
// a lookup, a copy into another database or a file -- costs no more than
// the file's bytes.
//
// Keys sort in byte order (memcmp, the shorter first on a tie), which is the
// order std::string and std::string_view compare in. A lookup is
// O(log n); a walk step is O(1) while the table is unchanged and O(log n) (a
// re-seek by key) after a change, so a cursor survives stores and deletes
// through other handles.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include <rerido2vore/status.h>
#include <rerido2vore/types.h>

#include "container.h"
#include "pss_sim.h"

namespace pss_sim {

using Bytes = std::string;
using EntryMap = std::map<Bytes, Bytes, std::less<>>;

// One entry of a loaded table: its key in the file image, the value right
// after it.
struct Slot {
    const char *key;
    uint32_t klen;
    uint32_t vlen;
    std::string_view k() const { return std::string_view(key, klen); }
    std::string_view v() const { return std::string_view(key + klen, vlen); }
};

// The entries of a table loaded from a file: the file image (malloc'd) and
// the index of its entries in key order (malloc'd, grown by realloc, which
// moves large blocks without copying them). The image comes from
// image_alloc.
class Image {
public:
    Image() = default;
    ~Image() {
        std::free(slots_);
        image_free(bytes_, size_);
    }
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;

    // Takes over the file image (from image_alloc) the slots point into.
    void own(unsigned char *bytes, size_t size) {
        image_free(bytes_, size_);
        bytes_ = bytes;
        size_ = size;
    }
    // Appends an entry (keys must come in ascending order); false when
    // memory runs out.
    bool push(std::string_view key, std::string_view val) {
        if (count_ == cap_) {
            size_t cap = cap_ == 0 ? 64 : cap_ * 2;
            void *grown = std::realloc(slots_, cap * sizeof(Slot));
            if (grown == nullptr) return false;
            slots_ = static_cast<Slot *>(grown);
            cap_ = cap;
        }
        slots_[count_++] = Slot{key.data(), static_cast<uint32_t>(key.size()),
                                static_cast<uint32_t>(val.size())};
        return true;
    }
    size_t size() const { return count_; }
    const Slot &operator[](size_t i) const { return slots_[i]; }
    // Index of the first entry whose key is not below key (size() if none).
    size_t lower_bound(std::string_view key) const {
        const Slot *begin = slots_, *end = slots_ + count_;
        return static_cast<size_t>(
            std::lower_bound(begin, end, key, [](const Slot &s, std::string_view k) { return s.k() < k; }) -
            slots_);
    }
    // Index of the first entry whose key is above key.
    size_t upper_bound(std::string_view key) const {
        const Slot *begin = slots_, *end = slots_ + count_;
        return static_cast<size_t>(
            std::upper_bound(begin, end, key, [](std::string_view k, const Slot &s) { return k < s.k(); }) -
            slots_);
    }

private:
    unsigned char *bytes_ = nullptr;
    size_t size_ = 0;
    Slot *slots_ = nullptr;
    size_t count_ = 0;
    size_t cap_ = 0;
};

struct Table {
    EntryMap entries;              // the map form (empty while image is set)
    std::unique_ptr<Image> image;  // the loaded form
    uint64_t bytes = 0;            // sum of key and value lengths
    // Upper bounds of the longest key and value ever stored; a delete may
    // leave them too high, so a limit check that fails on them rescans.
    uint32_t max_key = 0;
    uint32_t max_val = 0;

    void note(std::string_view key, std::string_view val) {
        if (key.size() > max_key) max_key = static_cast<uint32_t>(key.size());
        if (val.size() > max_val) max_val = static_cast<uint32_t>(val.size());
    }
    size_t size() const { return image ? image->size() : entries.size(); }
    bool empty() const { return size() == 0; }
    // The value of key, or false.
    bool find(std::string_view key, std::string_view *val) const {
        if (image) {
            size_t i = image->lower_bound(key);
            if (i == image->size() || (*image)[i].k() != key) return false;
            *val = (*image)[i].v();
            return true;
        }
        auto it = entries.find(key);
        if (it == entries.end()) return false;
        *val = it->second;
        return true;
    }
    // Calls fn(key, value) for every entry in key order until it answers
    // non-zero; answers that, else 0.
    template <class Fn>
    uint32_t for_each(Fn &&fn) const {
        if (image) {
            for (size_t i = 0, n = image->size(); i < n; ++i) {
                const Slot &s = (*image)[i];
                if (uint32_t st = fn(s.k(), s.v())) return st;
            }
            return PSS2_OK;
        }
        for (const auto &[k, v] : entries) {
            if (uint32_t st = fn(std::string_view(k), std::string_view(v))) return st;
        }
        return PSS2_OK;
    }
    // A table of the same entries in the map form, ready to be changed.
    std::shared_ptr<Table> changeable_copy() const {
        auto t = std::make_shared<Table>();
        if (image) {
            for (size_t i = 0, n = image->size(); i < n; ++i) {
                const Slot &s = (*image)[i];
                t->entries.emplace_hint(t->entries.end(), s.k(), s.v());
            }
        } else {
            t->entries = entries;
        }
        t->bytes = bytes;
        t->max_key = max_key;
        t->max_val = max_val;
        return t;
    }
};

// Process-wide change counter: every change of any table takes a fresh
// value, so a cursor can tell whether its cached position is still good.
uint64_t next_generation();

// Entries and limits of one database (volatile, or loaded from a file).
struct Store {
    std::shared_ptr<Table> table = std::make_shared<Table>();
    uint64_t gen = next_generation();
    pss2_params_t params = PSS_SIM_DEFAULT_PARAMS_INIT;
    // Created without a parameter record: the first pss2_snapshot into it
    // takes the source's record.
    bool params_adoptable = false;

    // A table that nobody else shares, in the map form, ready to be
    // changed.
    Table &writable() {
        if (table->image || table.use_count() > 1) table = table->changeable_copy();
        gen = next_generation();
        return *table;
    }
    void replace(std::shared_ptr<Table> t) {
        table = std::move(t);
        gen = next_generation();
    }
    bool find(std::string_view key, std::string_view *val) const { return table->find(key, val); }
    // 0, or the status of the first limit this key/value pair breaks.
    uint32_t check(std::string_view key, std::string_view val) const {
        if (key.empty() || key.size() > params.maxkeysz) return PSS2_ERR_KEY_SIZE;
        if (val.size() > params.maxvalsz) return PSS2_ERR_VAL_SIZE;
        return PSS2_OK;
    }
    void put(std::string_view key, std::string_view val) {
        Table &t = writable();
        auto it = t.entries.find(key);
        if (it == t.entries.end()) {
            t.entries.emplace(key, val);
            t.bytes += key.size() + val.size();
        } else {
            t.bytes = t.bytes - it->second.size() + val.size();
            it->second.assign(val);
        }
        t.note(key, val);
    }
    bool erase(std::string_view key) {
        std::string_view old;
        if (!table->find(key, &old)) return false;
        Table &t = writable();
        auto it = t.entries.find(key);
        t.bytes -= it->first.size() + it->second.size();
        t.entries.erase(it);
        return true;
    }
};

// 0 when every entry of t fits params, else the status of the first limit
// broken (keys checked before values).
uint32_t table_fits(const Table &t, const pss2_params_t &params);

enum class CursorState { Unset, At, End };

// A position in a sorted map, kept as the key it stands on plus a cached
// iterator that is trusted only while the map's generation is unchanged.
template <class Map>
class MapCursor {
public:
    using State = CursorState;

    uint32_t first(const Map &m, uint64_t gen) {
        it_ = m.begin();
        return settle(m, gen);
    }
    uint32_t next(const Map &m, uint64_t gen) {
        if (state_ == State::Unset) return PSS2_ERR_INVAL;
        if (state_ == State::End) return PSS2_ITER_END;
        if (gen == gen_ && &m == map_) {
            ++it_;
        } else {
            it_ = m.upper_bound(std::string_view(key_));
        }
        return settle(m, gen);
    }
    // The entry the cursor stands on, or m.end() when it is gone.
    typename Map::const_iterator current(const Map &m, uint64_t gen) {
        if (state_ != State::At) return m.end();
        if (gen == gen_ && &m == map_) return it_;
        auto it = m.find(std::string_view(key_));
        if (it != m.end()) {
            it_ = it;
            gen_ = gen;
            map_ = &m;
        }
        return it;
    }
    State state() const { return state_; }
    const std::string &key() const { return key_; }
    void reset() { state_ = State::Unset; map_ = nullptr; }

private:
    uint32_t settle(const Map &m, uint64_t gen) {
        map_ = &m;
        gen_ = gen;
        if (it_ == m.end()) {
            state_ = State::End;
            return PSS2_ITER_END;
        }
        state_ = State::At;
        key_.assign(it_->first.data(), it_->first.size());
        return PSS2_OK;
    }

    State state_ = State::Unset;
    std::string key_;
    typename Map::const_iterator it_{};
    uint64_t gen_ = 0;
    const Map *map_ = nullptr;
};

// A position in a table of either form, with the same rules: the key it
// stands on, and a cached place (map iterator or index) trusted only while
// the table and its generation are unchanged.
class TableCursor {
public:
    using State = CursorState;

    uint32_t first(const Table &t, uint64_t gen) {
        if (t.image) {
            idx_ = 0;
        } else {
            it_ = t.entries.begin();
        }
        return settle(t, gen);
    }
    uint32_t next(const Table &t, uint64_t gen) {
        if (state_ == State::Unset) return PSS2_ERR_INVAL;
        if (state_ == State::End) return PSS2_ITER_END;
        const bool cached = gen == gen_ && &t == table_;
        if (t.image) {
            idx_ = cached ? idx_ + 1 : t.image->upper_bound(key_);
        } else if (cached) {
            ++it_;
        } else {
            it_ = t.entries.upper_bound(std::string_view(key_));
        }
        return settle(t, gen);
    }
    // The entry the cursor stands on; false when it is gone.
    bool current(const Table &t, uint64_t gen, std::string_view *key, std::string_view *val) {
        if (state_ != State::At) return false;
        if (gen != gen_ || &t != table_) {
            if (t.image) {
                size_t i = t.image->lower_bound(key_);
                if (i == t.image->size() || (*t.image)[i].k() != key_) return false;
                idx_ = i;
            } else {
                auto it = t.entries.find(std::string_view(key_));
                if (it == t.entries.end()) return false;
                it_ = it;
            }
            gen_ = gen;
            table_ = &t;
        }
        if (t.image) {
            *key = (*t.image)[idx_].k();
            *val = (*t.image)[idx_].v();
        } else {
            *key = it_->first;
            *val = it_->second;
        }
        return true;
    }
    State state() const { return state_; }
    const std::string &key() const { return key_; }
    void reset() { state_ = State::Unset; table_ = nullptr; }

private:
    uint32_t settle(const Table &t, uint64_t gen) {
        table_ = &t;
        gen_ = gen;
        std::string_view k;
        if (t.image) {
            if (idx_ >= t.image->size()) {
                state_ = State::End;
                return PSS2_ITER_END;
            }
            k = (*t.image)[idx_].k();
        } else {
            if (it_ == t.entries.end()) {
                state_ = State::End;
                return PSS2_ITER_END;
            }
            k = it_->first;
        }
        state_ = State::At;
        key_.assign(k.data(), k.size());
        return PSS2_OK;
    }

    State state_ = State::Unset;
    std::string key_;
    EntryMap::const_iterator it_{};
    size_t idx_ = 0;
    uint64_t gen_ = 0;
    const Table *table_ = nullptr;
};

}  // namespace pss_sim

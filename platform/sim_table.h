// The in-memory form of one database's entries: a sorted table shared
// copy-on-write between the database and whoever copies it, and the cursors
// that walk it.
//
// A table is one form for every database, changeable as it is: a sorted
// sequence of leaves, each one malloc'd block of a small header (slots used,
// capacity) and its slots (key pointer and the two lengths; the value lies
// right after the key). A slot points either into the file image the table
// was loaded from -- read once into one buffer, whose records already hold
// key and value side by side -- or into a block of its own (malloc'd, key
// then value) made by a store. Loading a file therefore allocates nothing
// per entry, and the loaded table takes stores and deletes at once, at the
// cost of a store into a table built by stores: there is no later
// conversion. A value replaced or deleted from the image leaves its bytes
// there until the table goes.
//
// Leaves hold kLeafCap slots, with one exception: when a load ends, the
// loaded table's last leaf is cut down to its entries plus the kLoadRoom
// free slots every other loaded leaf keeps, so a small loaded database
// carries no leaf's worth of unused slots. A store that finds that leaf
// full grows it to kLeafCap first; from then on it splits like any other.
// A copy keeps each leaf's capacity.
//
// Keys sort in byte order (memcmp, the shorter first on a tie), which is the
// order std::string and std::string_view compare in. A lookup is
// O(log n); a store or delete moves at most one leaf's slots (and, when a
// leaf splits or empties, the array of leaf pointers). A walk step is O(1)
// while the table is unchanged and O(log n) (a re-seek by key) after a
// change, so a cursor survives stores and deletes through other handles.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <rerido2vore/status.h>
#include <rerido2vore/types.h>

#include "container.h"
#include "pss_sim.h"

namespace pss_sim {

using Bytes = std::string;

// One entry: its key, the value right after it.
struct Slot {
    const char *key;
    uint32_t klen;
    uint32_t vlen;
    std::string_view k() const { return std::string_view(key, klen); }
    std::string_view v() const { return std::string_view(key + klen, vlen); }
};

// Slots per leaf: 1 KiB of slots, so a store moves little and a lookup's
// last steps stay within one leaf.
inline constexpr uint32_t kLeafCap = 64;
// A loaded table fills its leaves to this, so that the first stores into
// it split leaves no more often than stores into a table built by stores.
inline constexpr uint32_t kLoadFill = 56;

// The room a loaded leaf keeps free for stores.
inline constexpr uint32_t kLoadRoom = kLeafCap - kLoadFill;

// A leaf: this header, then cap slots in the same block, n of them used.
struct Leaf {
    uint32_t n;
    uint32_t cap;
    Slot *s() { return reinterpret_cast<Slot *>(this + 1); }
    const Slot *s() const { return reinterpret_cast<const Slot *>(this + 1); }

    // An empty leaf of cap slots, or nullptr when memory runs out.
    static Leaf *make(uint32_t cap) {
        auto *l = static_cast<Leaf *>(std::malloc(sizeof(Leaf) + cap * sizeof(Slot)));
        if (l != nullptr) {
            l->n = 0;
            l->cap = cap;
        }
        return l;
    }
    // l with room for cap slots (cap >= l->n), perhaps moved; nullptr when
    // memory runs out, l then untouched.
    static Leaf *resize(Leaf *l, uint32_t cap) {
        auto *r = static_cast<Leaf *>(std::realloc(l, sizeof(Leaf) + cap * sizeof(Slot)));
        if (r != nullptr) r->cap = cap;
        return r;
    }
    static void release(Leaf *l) { std::free(l); }
};
static_assert(sizeof(Leaf) % alignof(Slot) == 0, "slots follow the header unpadded");

// The file image a loaded table's slots point into (from a reader's
// take_image: memory of image_alloc or a mapping of the file), shared by
// the table and its copies.
class ImageBytes {
public:
    ImageBytes(unsigned char *bytes, size_t size, bool mapped)
        : bytes_(bytes), size_(size), mapped_(mapped) {}
    ~ImageBytes() { release_image(bytes_, size_, mapped_); }
    ImageBytes(const ImageBytes &) = delete;
    ImageBytes &operator=(const ImageBytes &) = delete;
    bool holds(const char *p) const {
        const auto *u = reinterpret_cast<const unsigned char *>(p);
        return u >= bytes_ && u < bytes_ + size_;
    }

private:
    unsigned char *bytes_;
    size_t size_;
    bool mapped_;
};

// A place in a table: leaf index and slot index; leaf == leaf count is the
// end.
struct Pos {
    size_t leaf = 0;
    uint32_t i = 0;
};

class Table {
public:
    Table() = default;
    ~Table() { clear(); }
    Table(const Table &) = delete;
    Table &operator=(const Table &) = delete;

    uint64_t bytes = 0;  // sum of key and value lengths
    // Upper bounds of the longest key and value ever stored; a delete may
    // leave them too high, so a limit check that fails on them rescans.
    uint32_t max_key = 0;
    uint32_t max_val = 0;

    void note(std::string_view key, std::string_view val) {
        if (key.size() > max_key) max_key = static_cast<uint32_t>(key.size());
        if (val.size() > max_val) max_val = static_cast<uint32_t>(val.size());
    }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    // ---- loading ----
    // Loading, on an empty table: begin_load, then append_loaded for each
    // entry, whose bytes lie in a file image still held by its reader, then
    // adopt_image with that image. Until then the slots own nothing, so a
    // load that stops half way frees only the table's own memory.
    void begin_load() { loading_ = true; }
    // Ends the load; the last leaf gives back the slots beyond its entries
    // and kLoadRoom (kept as it is when that fails).
    void adopt_image(std::shared_ptr<ImageBytes> image) {
        image_ = std::move(image);
        loading_ = false;
        if (leaves_.empty()) return;
        const uint32_t cap = std::min(leaves_.back()->n + kLoadRoom, kLeafCap);
        if (cap >= leaves_.back()->cap) return;
        if (Leaf *l = Leaf::resize(leaves_.back(), cap)) leaves_.back() = l;
    }
    // Appends an entry; keys must come in ascending order. false when
    // memory runs out.
    bool append_loaded(std::string_view key, std::string_view val) {
        if (leaves_.empty() || leaves_.back()->n == kLoadFill) {
            Leaf *l = Leaf::make(kLeafCap);
            if (l == nullptr) return false;
            try {
                leaves_.push_back(l);
            } catch (const std::bad_alloc &) {
                Leaf::release(l);
                return false;
            }
        }
        Leaf &l = *leaves_.back();
        l.s()[l.n++] =
            Slot{key.data(), static_cast<uint32_t>(key.size()), static_cast<uint32_t>(val.size())};
        ++count_;
        bytes += key.size() + val.size();
        note(key, val);
        return true;
    }

    // ---- positions ----
    Pos end() const { return Pos{leaves_.size(), 0}; }
    bool at_end(const Pos &p) const { return p.leaf >= leaves_.size(); }
    const Slot &at(const Pos &p) const { return leaves_[p.leaf]->s()[p.i]; }
    Pos begin() const { return Pos{0, 0}; }
    void advance(Pos *p) const {
        if (++p->i >= leaves_[p->leaf]->n) {
            ++p->leaf;
            p->i = 0;
        }
    }
    // The first entry whose key is not below key (end() if none).
    Pos lower_bound(std::string_view key) const { return bound(key, false); }
    // The first entry whose key is above key.
    Pos upper_bound(std::string_view key) const { return bound(key, true); }

    // The value of key, or false.
    bool find(std::string_view key, std::string_view *val) const {
        Pos p = lower_bound(key);
        if (at_end(p) || at(p).k() != key) return false;
        *val = at(p).v();
        return true;
    }
    // Whether the first key is empty (only the control API stores one).
    bool first_key_empty() const { return count_ != 0 && leaves_[0]->s()[0].klen == 0; }

    // Calls fn(key, value) for every entry in key order until it answers
    // non-zero; answers that, else 0.
    template <class Fn>
    uint32_t for_each(Fn &&fn) const {
        for (const Leaf *l : leaves_) {
            for (uint32_t i = 0; i < l->n; ++i) {
                if (uint32_t st = fn(l->s()[i].k(), l->s()[i].v())) return st;
            }
        }
        return PSS2_OK;
    }

    // ---- changes (std::bad_alloc when memory runs out; the table is then
    // as it was) ----
    void put(std::string_view key, std::string_view val) {
        Pos p = lower_bound(key);
        char *block = make_block(key, val);
        if (!at_end(p) && at(p).k() == key) {
            Slot &s = leaves_[p.leaf]->s()[p.i];
            bytes = bytes - s.vlen + val.size();
            release(s);
            s = Slot{block, static_cast<uint32_t>(key.size()), static_cast<uint32_t>(val.size())};
            note(key, val);
            return;
        }
        try {
            insert_at(p, Slot{block, static_cast<uint32_t>(key.size()),
                              static_cast<uint32_t>(val.size())});
        } catch (...) {
            std::free(block);
            throw;
        }
        ++count_;
        bytes += key.size() + val.size();
        note(key, val);
    }
    bool erase(std::string_view key) {
        Pos p = lower_bound(key);
        if (at_end(p) || at(p).k() != key) return false;
        Leaf &l = *leaves_[p.leaf];
        Slot *s = l.s();
        bytes -= s[p.i].klen + s[p.i].vlen;
        release(s[p.i]);
        std::memmove(&s[p.i], &s[p.i + 1], (l.n - p.i - 1) * sizeof(Slot));
        --l.n;
        --count_;
        if (l.n == 0) {
            Leaf::release(&l);
            leaves_.erase(leaves_.begin() + static_cast<std::ptrdiff_t>(p.leaf));
        }
        return true;
    }

    // A table of the same entries that can be changed without touching
    // this one: the slots copied, blocks of their own duplicated, the image
    // shared. Each leaf keeps its capacity, so a copy of a loaded table
    // keeps its short last leaf.
    std::shared_ptr<Table> changeable_copy() const {
        auto t = std::make_shared<Table>();
        t->image_ = image_;
        t->leaves_.reserve(leaves_.size());
        for (const Leaf *l : leaves_) {
            Leaf *c = make_leaf(l->cap);
            t->leaves_.push_back(c);
            for (uint32_t i = 0; i < l->n; ++i) {
                const Slot &s = l->s()[i];
                const char *key = s.key;
                if (!in_image(s.key)) key = make_block(s.k(), s.v());
                c->s()[c->n++] = Slot{key, s.klen, s.vlen};
                ++t->count_;
            }
        }
        t->bytes = bytes;
        t->max_key = max_key;
        t->max_val = max_val;
        return t;
    }

private:
    bool in_image(const char *p) const { return loading_ || (image_ && image_->holds(p)); }
    static char *make_block(std::string_view key, std::string_view val) {
        auto *b = static_cast<char *>(std::malloc(key.size() + val.size() + 1));
        if (b == nullptr) throw std::bad_alloc();
        if (!key.empty()) std::memcpy(b, key.data(), key.size());
        if (!val.empty()) std::memcpy(b + key.size(), val.data(), val.size());
        return b;
    }
    void release(const Slot &s) {
        if (!in_image(s.key)) std::free(const_cast<char *>(s.key));
    }
    void clear() {
        for (Leaf *l : leaves_) {
            for (uint32_t i = 0; i < l->n; ++i) release(l->s()[i]);
            Leaf::release(l);
        }
        leaves_.clear();
        count_ = 0;
    }
    Pos bound(std::string_view key, bool upper) const {
        auto below = [&](std::string_view k) { return upper ? !(key < k) : k < key; };
        // The first leaf whose last key is not below (upper: is above) key.
        size_t lo = 0, hi = leaves_.size();
        while (lo < hi) {
            size_t mid = (lo + hi) / 2;
            const Leaf *l = leaves_[mid];
            if (below(l->s()[l->n - 1].k())) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        if (lo == leaves_.size()) return end();
        const Leaf *l = leaves_[lo];
        uint32_t a = 0, b = l->n;
        while (a < b) {
            uint32_t mid = (a + b) / 2;
            if (below(l->s()[mid].k())) {
                a = mid + 1;
            } else {
                b = mid;
            }
        }
        return Pos{lo, a};
    }
    // Inserts s before p (at the end when p is end()), growing a full
    // short leaf to kLeafCap and splitting a full leaf of kLeafCap. A store
    // past the last key fills the last leaf up and starts a new one, so a
    // table built in key order has full leaves.
    void insert_at(Pos p, const Slot &s) {
        if (leaves_.empty()) {
            Leaf *l = make_leaf();
            try {
                leaves_.push_back(l);
            } catch (...) {
                Leaf::release(l);
                throw;
            }
            p = Pos{0, 0};
        } else if (at_end(p)) {
            p = Pos{leaves_.size() - 1, leaves_.back()->n};
        }
        Leaf *l = leaves_[p.leaf];
        if (l->n == l->cap && l->cap < kLeafCap) {
            l = Leaf::resize(l, kLeafCap);
            if (l == nullptr) throw std::bad_alloc();
            leaves_[p.leaf] = l;
        }
        if (l->n == kLeafCap) {
            Leaf *right = make_leaf();
            const bool append = p.leaf + 1 == leaves_.size() && p.i == kLeafCap;
            const uint32_t keep = append ? kLeafCap : kLeafCap / 2;
            try {
                leaves_.insert(leaves_.begin() + static_cast<std::ptrdiff_t>(p.leaf + 1), right);
            } catch (...) {
                Leaf::release(right);
                throw;
            }
            right->n = kLeafCap - keep;
            std::memcpy(right->s(), l->s() + keep, right->n * sizeof(Slot));
            l->n = keep;
            if (p.i >= keep) {
                l = right;
                p.i -= keep;
            }
        }
        Slot *slots = l->s();
        std::memmove(&slots[p.i + 1], &slots[p.i], (l->n - p.i) * sizeof(Slot));
        slots[p.i] = s;
        ++l->n;
    }
    // An empty leaf of cap slots for a change; std::bad_alloc when memory
    // runs out.
    static Leaf *make_leaf(uint32_t cap = kLeafCap) {
        Leaf *l = Leaf::make(cap);
        if (l == nullptr) throw std::bad_alloc();
        return l;
    }

    std::vector<Leaf *> leaves_;
    size_t count_ = 0;
    std::shared_ptr<ImageBytes> image_;
    bool loading_ = false;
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

    // A table that nobody else shares, ready to be changed.
    Table &writable() {
        if (table.use_count() > 1) table = table->changeable_copy();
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
    void put(std::string_view key, std::string_view val) { writable().put(key, val); }
    bool erase(std::string_view key) {
        std::string_view old;
        if (!table->find(key, &old)) return false;
        return writable().erase(key);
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
    void reset() {
        state_ = State::Unset;
        map_ = nullptr;
    }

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

// A position in a table, with the same rules: the key it stands on, and a
// cached place trusted only while the table and its generation are
// unchanged.
class TableCursor {
public:
    using State = CursorState;

    uint32_t first(const Table &t, uint64_t gen) {
        pos_ = t.begin();
        return settle(t, gen);
    }
    uint32_t next(const Table &t, uint64_t gen) {
        if (state_ == State::Unset) return PSS2_ERR_INVAL;
        if (state_ == State::End) return PSS2_ITER_END;
        if (gen == gen_ && &t == table_) {
            t.advance(&pos_);
        } else {
            pos_ = t.upper_bound(key_);
        }
        return settle(t, gen);
    }
    // The entry the cursor stands on; false when it is gone.
    bool current(const Table &t, uint64_t gen, std::string_view *key, std::string_view *val) {
        if (state_ != State::At) return false;
        if (gen != gen_ || &t != table_) {
            Pos p = t.lower_bound(key_);
            if (t.at_end(p) || t.at(p).k() != key_) return false;
            pos_ = p;
            gen_ = gen;
            table_ = &t;
        }
        *key = t.at(pos_).k();
        *val = t.at(pos_).v();
        return true;
    }
    State state() const { return state_; }
    const std::string &key() const { return key_; }
    void reset() {
        state_ = State::Unset;
        table_ = nullptr;
    }

private:
    uint32_t settle(const Table &t, uint64_t gen) {
        table_ = &t;
        gen_ = gen;
        if (t.at_end(pos_)) {
            state_ = State::End;
            return PSS2_ITER_END;
        }
        state_ = State::At;
        std::string_view k = t.at(pos_).k();
        key_.assign(k.data(), k.size());
        return PSS2_OK;
    }

    State state_ = State::Unset;
    std::string key_;
    Pos pos_;
    uint64_t gen_ = 0;
    const Table *table_ = nullptr;
};

}  // namespace pss_sim

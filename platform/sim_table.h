// The in-memory form of one database's entries: a sorted table shared
// copy-on-write between the database and whoever copies it, and the cursor
// that walks it.
//
// Keys sort in byte order (memcmp, the shorter first on a tie), which is the
// order std::string compares in. A lookup is O(log n); a walk step is O(1)
// while the table is unchanged and O(log n) (a re-seek by key) after a
// change, so a cursor survives stores and deletes through other handles.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <rerido2vore/status.h>
#include <rerido2vore/types.h>

#include "pss_sim.h"

namespace pss_sim {

using Bytes = std::string;
using EntryMap = std::map<Bytes, Bytes, std::less<>>;

struct Table {
    EntryMap entries;
    uint64_t bytes = 0;        // sum of key and value lengths
    // Upper bounds of the longest key and value ever stored; a delete may
    // leave them too high, so a limit check that fails on them rescans.
    uint32_t max_key = 0;
    uint32_t max_val = 0;

    void note(std::string_view key, std::string_view val) {
        if (key.size() > max_key) max_key = static_cast<uint32_t>(key.size());
        if (val.size() > max_val) max_val = static_cast<uint32_t>(val.size());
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

    // A table that nobody else shares, ready to be changed.
    Table &writable() {
        if (table.use_count() > 1) table = std::make_shared<Table>(*table);
        gen = next_generation();
        return *table;
    }
    void replace(std::shared_ptr<Table> t) {
        table = std::move(t);
        gen = next_generation();
    }
    const Bytes *find(std::string_view key) const {
        auto it = table->entries.find(key);
        return it == table->entries.end() ? nullptr : &it->second;
    }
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
        auto found = table->entries.find(key);
        if (found == table->entries.end()) return false;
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

// A position in a sorted map, kept as the key it stands on plus a cached
// iterator that is trusted only while the map's generation is unchanged.
template <class Map>
class MapCursor {
public:
    enum class State { Unset, At, End };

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

}  // namespace pss_sim

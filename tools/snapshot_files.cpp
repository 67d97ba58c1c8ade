// Naming of snapshot files and the reading of a metatable.
#include "snapshot_files.h"

#include <cstdio>
#include <cstring>

#include <rerido2vore/status.h>
#include <rerido2vore/types.h>

#include "byte_order.h"
#include "pss_store.h"
#include "snapshot_file_names.h"
#include "tool_common.h"

namespace rerido::tool {

// The two LPSS values are returned as stored and never reach the lookup; every other raw type is
// mapped by __pss2_get_psstype. The naming and labelling below switch on this result, not on
// raw_type.
uint32_t entry_type(const MetatableEntry &e) {
    if (e.raw_type == PSS2_TYPE_LPSS || e.raw_type == PSS2_TYPE_LPSS_VARIANT) return e.raw_type;
    return __pss2_get_psstype(e.raw_type);
}

std::string entry_kind(const MetatableEntry &e) {
    switch (entry_type(e)) {
        case PSS2_TYPE_VIEW: return "view";
        case PSS2_TYPE_EXCL: return "excl";
        case PSS2_TYPE_LSDB:
            // Both kinds carry the LSDB type, so only the URI tells a skeyview from a plain lsdb.
            return e.uri.find("_SKEYVIEW_") != std::string::npos ? "skeyview" : "lsdb";
        case PSS2_TYPE_GSDB: return "gsdb";
        case PSS2_TYPE_OPAQUE6: return "type6";
        case PSS2_TYPE_MKSDB: return "type7";
        case PSS2_TYPE_LPSS:
        case PSS2_TYPE_LPSS_VARIANT: return "lpss";
        default: return "type " + std::to_string(entry_type(e));
    }
}

const char *filekind_label(uint32_t filekind) {
    switch (filekind) {
        case PSS2_FILEKIND_FLAT: return "flat";
        case PSS2_FILEKIND_NONVOL: return "nonvolatile";
        default: return "unknown";
    }
}

// Seeds the map with the metatable's own file name. Its by_stem is false, so entry_files refuses a
// database that claims this name instead of renaming it.
TakenFiles taken_with_metatable() {
    TakenFiles t;
    t.emplace("pss2_metatable", TakenFile{"the metatable", false});
    return t;
}

namespace {

// The entry holding name before uri, or nullptr when none does.
const TakenFile *other_holder(const TakenFiles &taken, const std::string &name,
                              const std::string &uri) {
    // A name already held under the same URI is no clash, so an entry seen twice passes.
    auto it = taken.find(name);
    return it != taken.end() && it->second.uri != uri ? &it->second : nullptr;
}

bool shared_file(const std::string &name, const TakenFile &holder, std::string *err) {
    *err = "names file " + name + " of " + holder.uri +
           ", which no snapshot writes for both: a restore refuses it";
    // Always false, so that entry_files can return the call's result directly.
    return false;
}

}  // namespace

// Cuts the end of name so that "nonvolatile:", dir, a slash and name fit in kMax characters. With
// a dir of 200 and a name of 50 the full length is 12 + 200 + 1 + 50 = 263, which is 9 over, so 41
// characters stay. From a dir of 241 characters on, nothing stays and the result is empty.
std::string name_as_written(const std::string &dir, const std::string &name) {
    // As the writer formats it: 256 bytes formatted with a bound of 255.
    constexpr size_t kMax = 254;
    const size_t full = std::strlen("nonvolatile:") + dir.size() + 1 + name.size();
    if (full <= kMax) return name;
    const size_t over = full - kMax;
    return over >= name.size() ? std::string() : name.substr(0, name.size() - over);
}

namespace {

// The entry's names as its writer wrote them in dir (when given); false
// with the reason when the path leaves nothing of a name.
bool cut_as_written(uint32_t type, const std::string *dir, rerido::EntryFileNames *files,
                    std::string *err) {
    // Only view and excl names are cut; other types keep the library's name whatever the length of
    // dir.
    if (dir == nullptr || (type != PSS2_TYPE_VIEW && type != PSS2_TYPE_EXCL)) return true;
    for (unsigned i = 0; i < files->count; ++i) {
        const std::string cut = name_as_written(*dir, files->name[i]);
        if (cut.empty()) {
            *err = "the path " + *dir +
                   " leaves no room for this database's file name: a restore from this path "
                   "refuses it";
            return false;
        }
        std::snprintf(files->name[i], sizeof files->name[i], "%s", cut.c_str());
    }
    return true;
}

}  // namespace

// Fills names with the files of one entry, and records them in taken when it is given. Entries
// must come one after another through the same map, since the first holder keeps its plain name
// and a later one has to give way. On false, names is empty and taken is unchanged.
bool entry_files(const MetatableEntry &e, std::vector<std::string> *names, std::string *err,
                 TakenFiles *taken, const std::string *dir) {
    names->clear();
    // The library's own naming, so that inspect looks for the files the
    // snapshot wrote.
    const uint32_t type = entry_type(e);
    rerido::EntryFileNames files;
    if (const uint32_t st = rerido::entry_file_names(e.uri.c_str(), type, nullptr, &files)) {
        *err = "naming the file of this LPSS URI failed: " + status_text(st);
        return false;
    }
    if (files.count == 0 && (type == PSS2_TYPE_LPSS || type == PSS2_TYPE_LPSS_VARIANT) &&
        e.uri.find("_SKEYVIEW_") == std::string::npos) {
        *err = "the store gives no file name for this LPSS URI";
        return false;
    }
    // Cutting comes before the clash check because two names that differ only at their ends can
    // become equal once cut.
    if (!cut_as_written(type, dir, &files, err)) return false;
    const bool by_stem = rerido::names_files_by_stem(type) && files.count > 0;
    if (taken != nullptr) {
        bool held = false;
        for (unsigned i = 0; i < files.count; ++i) {
            const TakenFile *h = other_holder(*taken, files.name[i], e.uri);
            // A clash can be resolved only when both sides are named by stem; otherwise the entry
            // is refused.
            if (h != nullptr && (!by_stem || !h->by_stem))
                return shared_file(files.name[i], *h, err);
            held = held || h != nullptr;
        }
        // One clash renames all files of the entry, with a stem derived from its URI. The new
        // names are uncut, so they are cut and checked again, and a second clash is final.
        if (held) {
            char stem[rerido::kFileNameBuf];
            rerido::derived_file_stem(e.uri.c_str(), stem);
            rerido::entry_file_names(e.uri.c_str(), type, stem, &files);
            if (!cut_as_written(type, dir, &files, err)) return false;
            for (unsigned i = 0; i < files.count; ++i)
                if (const TakenFile *h = other_holder(*taken, files.name[i], e.uri))
                    return shared_file(files.name[i], *h, err);
        }
        for (unsigned i = 0; i < files.count; ++i)
            taken->emplace(files.name[i], TakenFile{e.uri, by_stem});
    }
    for (unsigned i = 0; i < files.count; ++i) names->push_back(files.name[i]);
    return true;
}

// The URI loses one trailing NUL: a 6-byte key "cfg/a" plus NUL gives 5 characters. A key without
// that NUL, or with another inside, is still stored but marked not well formed. A value of the
// wrong size leaves the fields read from it untouched.
void decode_metatable_record(const void *key, uint32_t klen, const void *value, uint32_t vlen,
                             MetatableEntry *e) {
    const char *kp = static_cast<const char *>(key);
    bool nul = klen > 0 && kp[klen - 1] == '\0';
    e->uri.assign(kp, nul ? klen - 1 : klen);
    if (nul && std::strlen(e->uri.c_str()) != e->uri.size()) nul = false;
    e->well_formed = nul && vlen == PSS2_METATABLE_REC_SIZE;
    if (vlen == PSS2_METATABLE_REC_SIZE) {
        const uint8_t *r = static_cast<const uint8_t *>(value);
        e->raw_type = get_be32(r + PSS2_METATABLE_OFF_TYPE);
        e->owner = get_be32(r + PSS2_METATABLE_OFF_UUID);
        const char *b = reinterpret_cast<const char *>(r + PSS2_METATABLE_OFF_BASEURI);
        // The base URI may fill its field with no NUL, so the length is bounded by the field size.
        e->base.assign(b, strnlen(b, PSS2_METATABLE_BASEURI_SIZE));
        e->filekind = get_be32(r + PSS2_METATABLE_OFF_FILEKIND);
    }
}

// Returns 0 once the walk reaches the end. After an error midway, out still holds the entries read
// before it.
uint32_t read_metatable(const std::string &dir, std::vector<MetatableEntry> *out,
                        std::optional<FailureMark> *failure) {
    out->clear();
    if (failure != nullptr) failure->reset();
    std::string uri = "nonvolatile:" + dir + "/pss2_metatable";
    uint32_t st = 0;
    pss2_db_t *h = pss2_open(uri.c_str(), PSS2_OPEN_READ, 0, nullptr, nullptr, &st);
    if (st != 0) return st;
    uint32_t pos = 0;
    pss2_move2location(&h, 1, PSS2_POS_FIRST, &pos);
    while (pos == 0) {
        pss2_datum_t k = pss2_getkey(h, &st);
        if (st != 0) break;
        pss2_datum_t v = pss2_getvalue(h, &st);
        if (st != 0) break;
        FailureMark mark;
        // A record counts as a failure mark only if the caller asked for one and it decodes;
        // otherwise it is listed like any entry.
        if (failure != nullptr && is_failure_mark_key(k.data, k.len) &&
            decode_failure_mark(v.data, v.len, &mark)) {
            *failure = mark;
            // Without this step the continue would read the same record forever.
            pss2_move2location(&h, 1, PSS2_POS_NEXT, &pos);
            continue;
        }
        MetatableEntry e;
        decode_metatable_record(k.data, k.len, v.data, v.len, &e);
        out->push_back(std::move(e));
        pss2_move2location(&h, 1, PSS2_POS_NEXT, &pos);
    }
    // A read error in st is kept; otherwise any position code but the normal end becomes the
    // result.
    if (st == 0 && pos != PSS2_ITER_END) st = pos;
    pss2_close(h);
    return st;
}

}  // namespace rerido::tool

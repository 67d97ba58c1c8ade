// The inspection of a snapshot directory.
#include "snapshot_inspect.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include <rerido2vore/status.h>

#include "container.h"
#include "pss_sim.h"
#include "tool_common.h"

namespace rerido::tool {

namespace {

// The order of the tests matters: check_file gives an intact linked file the damaged status, so
// the link must be recognised before the status is read. A damaged file whose second walk gave no
// detail has an empty damage text and falls through to the bare verdict. "damaged" and "missing"
// stand alone, while other failures carry the store's status text as well.
Problem file_problem(const FileCheck &f) {
    Problem p;
    p.file = f.name;
    if (f.link) {
        p.reason = "a symbolic link, which no snapshot writes";
        p.note = "a restore would read the file it points to";
    } else if (!f.damage.empty()) {
        p.reason = f.damage;
        p.has_offset = true;
        p.offset = f.offset;
    } else if (f.status == PSS2_ERR_DAMAGED || !f.exists || f.status == PSS2_ERR_NOT_FOUND) {
        p.reason = file_verdict(f);
    } else {
        p.reason = std::string(file_verdict(f)) + ", " + status_text(f.status);
    }
    return p;
}

// The files of the database a failed snapshot was writing, as the
// failure mark names it.
std::set<std::string> files_of_failed_database(const FailureMark &mark, TakenFiles taken,
                                               const std::string &dir) {
    // taken is a copy, so naming the failed database leaves the caller's map as it was. It must
    // already hold the names of the entries walked before, or a second database with the same last
    // URI component would be given the plain name instead of the derived one. A mark without a
    // URI, or one whose names cannot be made, gives the empty set.
    MetatableEntry e;
    e.uri = mark.uri;
    e.raw_type = mark.raw_type;
    std::vector<std::string> names;
    std::string why;
    std::set<std::string> out;
    if (!e.uri.empty() && entry_files(e, &names, &why, &taken, &dir))
        out.insert(names.begin(), names.end());
    return out;
}

// The directory's files that no entry names, and the store's temporary
// files; a restore rebuilds every flat file among the first.
void find_unnamed(InspectFindings *r, const std::set<std::string> &named,
                  const std::set<std::string> &of_failed) {
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto &de : std::filesystem::directory_iterator(r->dir, ec)) {
        std::string n = de.path().filename().string();
        // named holds only names taken from entries, so the metatable's own file has to be left
        // out by hand.
        if (n == "pss2_metatable" || named.count(n)) continue;
        names.push_back(std::move(n));
    }
    // Directory iteration comes in no set order; sorting keeps the findings the same from run to
    // run.
    std::sort(names.begin(), names.end());
    for (std::string &n : names) {
        if (n[0] == '.') {
            r->temporary.push_back(std::move(n));
            continue;
        }
        UnnamedFile u;
        // The name is copied, not moved, because n is still needed for the lookup in of_failed and
        // for the problem entry.
        u.name = n;
        const std::string path = r->dir + "/" + n;
        if (!file_size(path, &u.size))
            continue;  // a directory or other non-file: no restore reads it
        pss_sim::FileHeader hdr;
        // Reading the header is enough to tell a store file from a foreign one; the records of an
        // unnamed file are not verified here.
        u.store_file = pss_sim::read_header_only(path, &hdr) == PSS2_OK;
        if (u.store_file &&
            (hdr.kind == pss_sim::FileKind::FlatFile || hdr.kind == pss_sim::FileKind::LsdbFlat) &&
            !hdr.uris.empty())
            u.rebuilds = "volatile:" + hdr.uris[0];
        u.of_failed_database = of_failed.count(n) != 0;
        // A failed snapshot leaves the files of its last database without an entry. They are
        // listed as unnamed but not counted as problems, since the failure mark already accounts
        // for them.
        if (u.store_file && !u.of_failed_database) {
            Problem p;
            p.file = n;
            p.reason = "not named by the metatable";
            p.note = u.rebuilds.empty() ? "a store file no entry names"
                                        : "a restore would rebuild " + u.rebuilds + " from it";
            r->problem_list.push_back(std::move(p));
        }
        r->unnamed.push_back(std::move(u));
    }
}

// The kind of file the snapshot writes for the entry: a nonvolatile
// database for views, exclusive databases, LSDBs and nonvolatile LPSS
// files, a flat file for flat LPSS files, the type-7 kind for type 7.
pss_sim::FileKind kind_written_for(const MetatableEntry &e) {
    // The last return also covers kinds that name no file, such as gsdb or type6; it does no harm
    // there, because the kind is asked for only once per named file.
    const std::string k = entry_kind(e);
    if (k == "type7") return pss_sim::FileKind::Mksdb;
    if (k == "lpss" && e.filekind == PSS2_FILEKIND_FLAT) return pss_sim::FileKind::FlatFile;
    return pss_sim::FileKind::Database;
}

const char *file_kind_text(pss_sim::FileKind k) {
    switch (k) {
        case pss_sim::FileKind::Database: return "a nonvolatile database";
        case pss_sim::FileKind::FlatFile: return "a flat file";
        case pss_sim::FileKind::LsdbFlat: return "a whole-LSDB flat file";
        case pss_sim::FileKind::Mksdb: return "a type-7 file";
    }
    // Reached for a value outside the enumerators, which a header read from disk could hold.
    return "an unknown kind";
}

// An intact file of another kind than the snapshot writes for its entry
// (a flat file there is also rebuilt by the restore's flat-file
// conversion, as a database no entry names): the reason, or "".
std::string kind_problem(const std::string &dir, const std::string &name, const MetatableEntry &e) {
    pss_sim::FileHeader hdr;
    // A header that cannot be read gives no verdict on the kind; integrity is the concern of
    // check_file, which runs first and must have answered 0.
    if (pss_sim::read_header_only(dir + "/" + name, &hdr) != PSS2_OK) return "";
    const pss_sim::FileKind want = kind_written_for(e);
    if (hdr.kind == want) return "";
    return std::string(file_kind_text(hdr.kind)) + " where the snapshot writes " +
           file_kind_text(want) + " for " + e.uri;
}

}  // namespace

FileCheck check_contents(const std::string &path) {
    FileCheck f;
    // The last path component serves as the name for a caller with only a path; check_file
    // replaces it with the name it was given.
    f.name = std::filesystem::path(path).filename().string();
    f.exists = file_size(path, &f.size);
    f.status = f.exists ? pss_sim_verify_file(path.c_str(), &f.records) : PSS2_ERR_NOT_FOUND;
    if (f.status == PSS2_ERR_DAMAGED) {
        // Only a damaged file is walked a second time, for the reason.
        pss_sim_damage_detail d{};
        // Detail is taken only if the second walk reports damage too. Otherwise damage stays
        // empty, and the problem text says just "damaged" without an offset.
        if (pss_sim_verify_file_detail(path.c_str(), &d) == PSS2_ERR_DAMAGED) {
            f.damage = pss_sim_damage_text(d.reason);
            f.offset = d.offset;
        }
    }
    return f;
}

FileCheck check_file(const std::string &dir, const std::string &name) {
    const std::string path = dir + "/" + name;
    std::error_code ec;
    FileCheck f;
    // file_size follows the link, so this branch needs a target that is a regular file. A dangling
    // link, or one to a directory, goes to check_contents, fails file_size there as well and is
    // reported as missing.
    if (std::filesystem::is_symlink(path, ec) && file_size(path, &f.size)) {
        f.exists = true;
        f.status = pss_sim_verify_file(path.c_str(), &f.records);
        f.link = true;
        // Callers test the status alone to find a bad file. Without this, a link to an intact file
        // would pass as ok.
        if (f.status == 0) f.status = PSS2_ERR_DAMAGED;
    } else {
        f = check_contents(path);
    }
    f.name = name;
    return f;
}

// Reason "bad checksum" with offset 4120 and an empty note gives "bad checksum at offset 4120".
// The flag has_offset is separate from the number because 0 is a valid offset.
std::string problem_reason_text(const Problem &p) {
    std::string s = p.reason;
    if (p.has_offset) s += " at offset " + std::to_string(p.offset);
    if (!p.note.empty()) s += " (" + p.note + ")";
    return s;
}

std::string file_problem_text(const FileCheck &f) {
    return problem_reason_text(file_problem(f));
}

std::string problem_line(const Problem &p) {
    // The file of a malformed entry is its URI, which may hold any byte.
    return escape_bytes(p.file) + ": " + problem_reason_text(p);
}

namespace {

// Whether a restore rebuilds the database of this entry as one a view can
// be built over (types 6 and GSDBs are recorded, "_SKEYVIEW_" names
// skipped).
bool rebuilds_a_database(const MetatableEntry &e) {
    if (!e.well_formed || e.uri.find("_SKEYVIEW_") != std::string::npos) return false;
    const std::string k = entry_kind(e);
    return k == "view" || k == "excl" || k == "lsdb" || k == "type7" || k == "lpss";
}

bool is_view(const MetatableEntry &e) {
    // A view with "_SKEYVIEW_" in its URI is excluded through rebuilds_a_database, so it neither
    // needs a base nor serves as one.
    return rebuilds_a_database(e) && entry_kind(e) == "view";
}

}  // namespace

// Two passes are needed because a base may stand after its view in the metatable. A view over
// itself finds its own URI in held and is not reported here; views_waiting_for_themselves catches
// that case.
std::vector<ViewWithoutBase> views_without_base(const std::vector<MetatableEntry> &entries) {
    std::set<std::string> held;
    for (const MetatableEntry &e : entries)
        if (rebuilds_a_database(e)) held.insert(e.uri);
    std::vector<ViewWithoutBase> out;
    for (const MetatableEntry &e : entries)
        if (is_view(e) && !held.count(e.base)) out.push_back({e.uri, e.base});
    return out;
}

// The result is in URI order, that of the map, not in metatable order. If a URI occurs twice, the
// later entry's base counts.
std::vector<std::string> views_waiting_for_themselves(const std::vector<MetatableEntry> &entries) {
    std::map<std::string, std::string> base_of;
    for (const MetatableEntry &e : entries)
        if (is_view(e)) base_of[e.uri] = e.base;
    std::vector<std::string> out;
    for (const auto &[view, base] : base_of) {
        // Following the bases from view, a chain of views that comes back to
        // one already met never reaches a database.
        std::set<std::string> met{view};
        // With V over A, A over B and B over A, the walk from V meets A, then B, then A again, and
        // V is reported although it is not part of the loop itself. A base that is no view ends
        // the walk, whether it is a real database or absent. The walk terminates because met grows
        // at each step and the views are finite.
        for (auto it = base_of.find(base); it != base_of.end(); it = base_of.find(it->second)) {
            if (!met.insert(it->first).second) {
                out.push_back(view);
                break;
            }
        }
    }
    return out;
}

std::string view_without_base_note(const ViewWithoutBase &v) {
    return "note: view " + v.view + " needs base " + v.base +
           ", which this directory does not hold: a restore into a store without " + v.base +
           " fails";
}

std::string restore_failure_cause(uint32_t st, const std::string &dir) {
    std::vector<MetatableEntry> entries;
    // The status is tested first, so the metatable is read only for a "not found" failure. An
    // unreadable metatable gives the empty string, leaving the caller's own message unchanged.
    if (st != PSS2_ERR_NOT_FOUND || read_metatable(dir, &entries) != 0) return "";
    const std::vector<ViewWithoutBase> views = views_without_base(entries);
    if (views.empty()) return "";
    // The text begins with a space because it is appended to a failure message. Only the first
    // view is named; with three such views the rest becomes "nor the bases of 2 more views".
    std::string s = " (view " + views[0].view + " needs base " + views[0].base + ", which " + dir +
                    " does not hold";
    if (views.size() > 1)
        s += ", nor the bases of " + std::to_string(views.size() - 1) + " more views";
    return s + ")";
}

std::string verdict_line(const InspectFindings &r) {
    // The tests run from the gravest finding down: a fatal line leaves the other fields unfilled,
    // and a failure mark makes a restore refuse the directory whatever else was found. Missing
    // bases are mentioned only when there is no problem, since they do not count as one.
    if (!r.fatal.empty()) return r.fatal;
    if (r.failure) return failed_snapshot_text(*r.failure) + "; a restore refuses this directory";
    if (r.problems == 0 && !r.views_without_base.empty()) {
        const size_t n = r.views_without_base.size();
        return "intact, but " + std::to_string(n) +
               (n == 1 ? " view needs a base" : " views need bases") +
               " this directory does not hold: a restore into a store without " +
               (n == 1 ? "it" : "them") + " fails";
    }
    if (r.problems == 0) return "intact";
    // front() relies on problems being equal to problem_list.size(), which inspect_snapshot_dir
    // sets as its last step. Findings filled in by hand must keep the two in agreement.
    return std::to_string(r.problems) + (r.problems == 1 ? " problem" : " problems") +
           ", the first: " + problem_line(r.problem_list.front());
}

const char *file_verdict(const FileCheck &f) {
    // Tested before the status, which for a linked file is non-zero even when its target is
    // intact.
    if (f.link) return "linked";
    if (!f.exists || f.status == PSS2_ERR_NOT_FOUND) return "missing";
    if (f.status == 0) return "ok";
    if (f.status == PSS2_ERR_DAMAGED) return "damaged";
    if (f.status == PSS2_ERR_IO) return "unreadable";
    return "bad";
}

std::string failed_snapshot_text(const FailureMark &mark) {
    return "snapshot failed: " + failure_text(mark.status, mark.uri);
}

std::string failed_snapshot_leftover(const std::string &dir) {
    std::vector<MetatableEntry> entries;
    std::optional<FailureMark> mark;
    // The entries are read only because read_metatable delivers them; the answer depends on the
    // status and the mark.
    const uint32_t st = read_metatable(dir, &entries, &mark);
    if (st == 0 && mark) return dir + " holds a failed snapshot";
    if (st == 0)
        return dir + " holds a metatable without the failure mark (an unfinished snapshot)";
    if (st != PSS2_ERR_NOT_FOUND)
        return dir + " holds a metatable that cannot be read: " + status_text(st);
    std::string why;
    // Creating a file in a directory takes both write and search permission, so both are asked
    // for. The reason is put before the sentence that nothing was recorded.
    if (access(dir.c_str(), W_OK | X_OK) != 0) why = dir + ": " + std::strerror(errno) + ", ";
    return why + "nothing recorded in " + dir + " (no metatable)";
}

// The checks up to the reading of the metatable each end the inspection with a fatal line, since
// nothing after them could be relied on. From then on findings are collected, and one bad entry or
// file does not stop the walk.
InspectFindings inspect_snapshot_dir(const std::string &dirarg) {
    InspectFindings r;
    r.dir = dir_of_arg(dirarg);
    const std::string &dir = r.dir;
    if (const std::string why = directory_problem(dir); !why.empty()) {
        std::error_code ec;
        r.fatal = dir + ": " + why;
        // A path that exists but is no directory is probably a single store file, hence the
        // pointer to 'show'.
        if (!dir.empty() && std::filesystem::exists(dir, ec))
            r.fatal += " (inspect takes a snapshot directory; 'show' decodes one file)";
        return r;
    }
    // A directory can be searchable without being listable. find_unnamed ignores the error of
    // opening the directory, so without this check its unnamed files would silently be left out.
    if (const std::string why = directory_read_problem(dir); !why.empty()) {
        r.fatal = dir + ": " + why;
        return r;
    }
    // The restore names the metatable as a writer names a file, and refuses
    // a path that cuts the name (it would read another file); every name
    // cut away entirely by a long path is cut with it.
    if (name_as_written(dir, "pss2_metatable") != "pss2_metatable") {
        r.fatal = dir +
                  ": the path leaves no room for the metatable's name (\"nonvolatile:DIR/"
                  "pss2_metatable\" passes 254 characters): a restore from this path refuses it";
        return r;
    }
    r.metatable = check_file(dir, "pss2_metatable");
    const FileCheck &meta = r.metatable;
    // Must come before the status test below, which a link also fails and which would describe the
    // metatable as merely linked, with a damaged status.
    if (meta.link) {
        r.fatal = dir + "/pss2_metatable: " + problem_reason_text(file_problem(meta));
        return r;
    }
    if (meta.status != 0) {
        r.fatal =
            dir + "/pss2_metatable: " +
            (meta.exists
                 ? std::string(file_verdict(meta)) + " metatable, " + status_text(meta.status)
                 : std::string(
                       "no metatable: not a snapshot directory, or a snapshot that never started"));
        return r;
    }
    std::vector<MetatableEntry> entries;
    uint32_t st = read_metatable(dir, &entries, &r.failure);
    if (st != 0) {
        r.fatal = "reading " + dir + "/pss2_metatable failed: " + status_text(st);
        return r;
    }
    // The metatable counts towards the bytes but not towards files, which counts the names taken
    // from entries.
    r.bytes = meta.size;
    // Both view checks need the complete entries, so they run before the loop below moves each
    // entry into its report.
    r.views_without_base = views_without_base(entries);
    const std::vector<std::string> cycles = views_waiting_for_themselves(entries);
    const std::set<std::string> waiting(cycles.begin(), cycles.end());
    // Starts with the metatable's own name taken, so that an entry naming that file is seen as a
    // collision.
    TakenFiles taken = taken_with_metatable();
    std::set<std::string> named;
    for (MetatableEntry &e : entries) {
        EntryReport er;
        er.entry = std::move(e);
        std::vector<std::string> names;
        std::string why;
        if (!er.entry.well_formed) {
            er.problem = "malformed entry";
        } else if (!entry_files(er.entry, &names, &why, &taken, &dir)) {
            er.problem = why;
        } else if (waiting.count(er.entry.uri) != 0) {
            er.problem =
                "its chain of bases comes back to a view of the chain: no restore builds it";
        }
        if (!er.problem.empty())
            r.problem_list.push_back({er.entry.uri, er.problem, false, 0, "metatable entry"});
        for (const std::string &n : names) {
            er.files.push_back(check_file(dir, n));
            named.insert(n);
            ++r.files;
            r.bytes += er.files.back().size;
            // The kind is compared only for an intact file, so a file yields at most one problem
            // here.
            if (er.files.back().status != 0) {
                r.problem_list.push_back(file_problem(er.files.back()));
            } else if (const std::string odd = kind_problem(dir, n, er.entry); !odd.empty()) {
                r.problem_list.push_back({n, odd, false, 0, ""});
            }
        }
        r.entries.push_back(std::move(er));
    }
    // Runs after the loop, when named and taken are complete; earlier, files of later entries
    // would be reported as unnamed.
    find_unnamed(
        &r, named,
        r.failure ? files_of_failed_database(*r.failure, taken, dir) : std::set<std::string>());
    // Counted last because find_unnamed also appends to the list.
    r.problems = r.problem_list.size();
    return r;
}

}  // namespace rerido::tool

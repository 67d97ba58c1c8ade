/*
 * Turns the measurements of a finished run into text: a Markdown report, an SVG chart and the
 * sentence that describes the machine. Both renderers only read the Report and return a string;
 * writing it out is left to the caller. The figures pass through the same few helpers: a column of
 * repeated runs is picked, its median run chosen, and a missing or failed figure becomes a
 * negative number that is printed as a dash or "n/a" or left undrawn. Systems are addressed by
 * position: 0 is ours, 1 the limit, and the peers start at 2.
 */
#include "bench_report.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace bench {
namespace {

// f must hold exactly one conversion, and it must take a double, so integer counts are cast before
// they come here. Text beyond 63 characters is cut off.
std::string fmt(const char *f, double v) {
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

// Binary megabytes (2^20 bytes), used for the memory figures; payload and file sizes are divided
// by 1e6 instead, so the two do not compare digit for digit.
double mib(uint64_t b) {
    return b / 1048576.0;
}

// The run of median time (the upper one of an even count).
const PhaseResult *median(const std::vector<PhaseResult> &v) {
    // The result points into v, so it is valid only while v lives and is not resized. Sorting
    // pointers leaves the runs in the order they were made. With 4 runs the index is 4 / 2 = 2,
    // the third fastest. Failed runs are not filtered out here; seconds() looks at ok afterwards.
    if (v.empty()) return nullptr;
    std::vector<const PhaseResult *> s;
    for (const PhaseResult &r : v) s.push_back(&r);
    std::sort(s.begin(), s.end(),
              [](const PhaseResult *a, const PhaseResult *b) { return a->seconds < b->seconds; });
    return s[s.size() / 2];
}

// A single run has no spread, so nothing is added after its figure. Otherwise the fastest and
// slowest times come out as, for example, " (0.120–0.150)".
std::string spread(const std::vector<PhaseResult> &v) {
    if (v.size() < 2) return "";
    double lo = v[0].seconds, hi = v[0].seconds;
    for (const PhaseResult &r : v) {
        lo = std::min(lo, r.seconds);
        hi = std::max(hi, r.seconds);
    }
    return " (" + fmt("%.3f", lo) + "–" + fmt("%.3f", hi) + ")";
}

// The values index kColumnName here and short_name in chart_svg, so a new column needs its place
// in both and in column(). kColumns stays last, as it is the count.
enum Column { kDurable, kUnsynced, kRestore, kColumns };
const char *const kColumnName[kColumns] = {"snapshot, durable", "snapshot, unsynced",
                                           "restore, cold, until writable"};

// Returns a reference into the Report rather than a copy; median() hands out pointers into this
// vector, which would dangle if it were a temporary.
const std::vector<PhaseResult> &column(const Runs &r, int c) {
    return c == kDurable ? r.durable : c == kUnsynced ? r.unsynced : r.restore;
}

// Median seconds of system s in column c, or a negative value when none.
double seconds(const ProfileRun &p, size_t s, int c) {
    // The vector is empty for a system without an unsynced figure. The test of ok applies to the
    // median run alone: a failed run elsewhere in the order does not hide the figure.
    const PhaseResult *m = median(column(p.runs[s], c));
    return m && m->ok ? m->seconds : -1;
}

// The dash covers both marks of a missing figure: -1 from seconds() and 0 from the store timings.
// For example ratio(0.30, 0.25) gives "1.20", while ratio(0.30, -1) gives "–".
std::string ratio(double a, double b) {
    return a > 0 && b > 0 ? fmt("%.2f", a / b) : "–";
}

// An unreadable file and a file without such a line both give an empty string, which the callers
// take as unknown.
std::string read_first_line_with(const char *path, const char *prefix) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, std::strlen(prefix), prefix) == 0) return line;
    return "";
}

// "a", "a and b", "a, b and c".
std::string join_and(const std::vector<std::string> &items) {
    std::string o;
    for (size_t i = 0; i < items.size(); ++i) {
        // The separator goes before an item, so the last one is recognised by i + 1 == size; a
        // list of one gets no separator at all.
        if (i > 0) o += i + 1 == items.size() ? " and " : ", ";
        o += items[i];
    }
    return o;
}

// "15 runs for small and default and 5 runs for large": the profiles
// grouped by their number of runs, in the order they ran.
std::string rounds_text(const Report &r) {
    std::vector<std::pair<int, std::vector<std::string>>> groups;
    for (const ProfileRun &p : r.profiles) {
        // A linear search over a vector keeps the groups in order of first appearance; a map would
        // sort them by number of runs.
        auto g = std::find_if(groups.begin(), groups.end(),
                              [&](const auto &x) { return x.first == p.rounds; });
        if (g == groups.end()) {
            groups.push_back({p.rounds, {}});
            // push_back may move the elements, which invalidates g, so it is taken again from the
            // new end.
            g = groups.end() - 1;
        }
        g->second.push_back(p.profile);
    }
    auto runs = [](int n) { return std::to_string(n) + (n == 1 ? " run" : " runs"); };
    // When all profiles ran equally often their names add nothing, and the text is just "15 runs".
    if (groups.size() == 1) return runs(groups[0].first);
    std::vector<std::string> parts;
    for (const auto &[rounds, names] : groups)
        parts.push_back(runs(rounds) + " for " + join_and(names));
    return join_and(parts);
}

// "5-15": the fewest and the most runs of a profile.
std::string rounds_range(const Report &r) {
    int lo = 0, hi = 0;
    for (const ProfileRun &p : r.profiles) {
        // lo == 0 means that no profile has been seen yet; without that case the minimum would
        // stay at 0. Profiles of 15, 15 and 5 rounds give "5-15", and equal counts give a single
        // number.
        lo = lo == 0 ? p.rounds : std::min(lo, p.rounds);
        hi = std::max(hi, p.rounds);
    }
    return lo == hi ? std::to_string(hi) : std::to_string(lo) + "-" + std::to_string(hi);
}

}  // namespace

long page_reporting_delay_ms() {
    std::ifstream in("/sys/module/page_reporting/parameters/page_reporting_delay_ms");
    long ms = -1;
    // A missing parameter file leaves the stream failed, so the extraction fails too and -1 is
    // returned, just as for text that is not a number.
    return in >> ms ? ms : -1;
}

std::string describe_machine(const std::string &dir) {
    std::string cpu = read_first_line_with("/proc/cpuinfo", "model name");
    size_t colon = cpu.find(':');
    // The line reads "model name : text"; adding 2 steps over the colon and the space after it.
    // Without such a line cpu stays empty and so do the brackets in the report.
    if (colon != std::string::npos) cpu = cpu.substr(colon + 2);
    std::string mem = read_first_line_with("/proc/meminfo", "MemTotal:");
    // 9 is the length of "MemTotal:"; strtod skips the blanks that follow and stops at the unit.
    // The figure is in KiB, so dividing by 2^20 gives GiB: 16384000 becomes 15.6 and is printed as
    // 16.
    double mem_gib = mem.empty() ? 0 : std::strtod(mem.c_str() + 9, nullptr) / 1048576.0;
    // Zeroed first, so that release is an empty string and not garbage if uname fails.
    struct utsname u {};
    uname(&u);
    // The file system holding dir: the longest mount point that prefixes it.
    std::ifstream mounts("/proc/mounts");
    std::string dev, at, type, rest, fs = "?", fs_dev;
    size_t best = 0;
    // Reading the rest of the line consumes the mount options, so the next round starts at a
    // device name again.
    while (mounts >> dev >> at >> type && std::getline(mounts, rest)) {
        // With equal lengths the later line wins, because a file system mounted over the same
        // point hides the earlier one. For a dir under /tmp, "/" sets best to 1 and a separate
        // mount at "/tmp" then raises it to 4.
        if (dir.compare(0, at.size(), at) == 0 && at.size() >= best) {
            best = at.size();
            fs = type;
            fs_dev = dev;
        }
    }
    // How long freed memory stayed the guest's during the run.
    std::string reporting;
    // Negative means that nothing is reported, and then the sentence is left out entirely.
    const long delay_ms = page_reporting_delay_ms();
    if (delay_ms >= 0)
        reporting = " Free memory is reported to the hypervisor " + fmt("%.0f", delay_ms / 1000.0) +
                    " s after it is freed.";
    // dir is the run's own temporary directory; cutting at the last slash names its parent, which
    // still means something after the run has removed its files.
    return std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " online CPUs (" + cpu + "), " +
           fmt("%.0f", mem_gib) + " GiB memory, Linux " + u.release + "; files in " +
           dir.substr(0, dir.rfind('/')) + " on " + fs + " (" + fs_dev +
           "). The machine is shared with other work." + reporting;
}

// Needs at least the two systems ours and limit, since runs[0] and runs[1] are read without a
// check of the size. The runs of a profile are parallel to r.systems: p.runs[s] belongs to
// r.systems[s]. Sections are appended in reading order, and a header, its delimiter row and its
// body rows must have the same number of cells or the table does not render.
std::string markdown(const Report &r) {
    const size_t ns = r.systems.size();
    // RERIDO_BENCH_BUILD_TYPE must expand to a string literal, as it is joined to its neighbours
    // at compile time.
    std::string o =
        "# Benchmark results\n\nProduced by `rerido_bench` "
        "(bench/rerido_bench.cpp, " RERIDO_BENCH_BUILD_TYPE
        " build) "
        "from one "
        "run; the chart `bench/results.svg` comes from the same run.\n\n";
    o += "Machine: " + r.machine + "\n\n";
    o += "Median of " + rounds_text(r) +
         " per figure, the runs of all systems interleaved; in brackets the fastest and the "
         "slowest run "
         "(the spread).\n\n";
    o += "| system | snapshot made durable by | restore timed until |\n|---|---|---|\n";
    for (const System &s : r.systems)
        o += "| " + s.name + " | " + s.durability + " | " + s.restored + " |\n";

    o += "\n## Time\n\nSeconds; \"x\" columns are ours divided by the system's time (below 1: ours "
         "is faster).\n\n";
    o += "| population | databases | keys | MB | column |";
    for (const System &s : r.systems)
        o += " " + s.name + " s |" + (s.name == "ours" ? "" : " ours/" + s.name + " |");
    o += "\n|---|---:|---:|---:|---|";
    // Ours has one cell and each other system two, its time and the ratio to it. With three
    // systems the row has 5 + 1 + 2 + 2 = 10 cells, matching the header built above.
    for (size_t s = 0; s < ns; ++s) o += s == 0 ? "---:|" : "---:|---:|";
    o += "\n";
    for (const ProfileRun &p : r.profiles) {
        const pop::KindTotals &c = p.summary.carried;
        for (int col = 0; col < kColumns; ++col) {
            o += "| " + p.profile + " | " + std::to_string(c.databases) + " | " +
                 std::to_string(c.keys) + " | " + fmt("%.1f", c.bytes / 1e6) + " | " +
                 kColumnName[col] + " |";
            // Taken once per row as the numerator of the ratios. When ours has no figure it is -1,
            // and the ratios of that row become dashes.
            const double ours = seconds(p, 0, col);
            for (size_t s = 0; s < ns; ++s) {
                const double t = seconds(p, s, col);
                // A system that lacks this column shows "n/a" for its time and, through ratio(), a
                // dash beside it, so the cell count stays right.
                o += t >= 0 ? " " + fmt("%.3f", t) + spread(column(p.runs[s], col)) + " |"
                            : " n/a |";
                if (s != 0) o += " " + ratio(ours, t) + " |";
            }
            o += "\n";
        }
    }

    o += "\n## Targets\n\n| figure | target |";
    for (const ProfileRun &p : r.profiles) o += " " + p.profile + " |";
    o += "\n|---|---|";
    for (size_t i = 0; i < r.profiles.size(); ++i) o += "---:|";
    o += "\n";
    // Writes one row, calling cell for the text of each profile. The target is printed as given:
    // nothing here compares the figure with it.
    auto row = [&](const std::string &what, const std::string &target, auto &&cell) {
        o += "| " + what + " | " + target + " |";
        for (const ProfileRun &p : r.profiles) o += " " + cell(p) + " |";
        o += "\n";
    };
    row("snapshot, unsynced / write() alone", "≤ 1.3x", [&](const ProfileRun &p) {
        return ratio(seconds(p, 0, kUnsynced), seconds(p, 1, kUnsynced));
    });
    row("snapshot + one syncfs / write() + one syncfs", "≤ 1.1x", [&](const ProfileRun &p) {
        return ratio(seconds(p, 0, kDurable), seconds(p, 1, kDurable));
    });
    row("restore until writable, cold / raw read + hash index, cold", "≤ 1.3x",
        [&](const ProfileRun &p) {
            return ratio(seconds(p, 0, kRestore), seconds(p, 1, kRestore));
        });
    row("restored stand-in memory (data RSS) / keys+values bytes", "≤ 1.25x",
        [&](const ProfileRun &p) {
            const PhaseResult *m = median(p.runs[0].restore);
            // Growth of the data RSS over the timed restore, per byte of payload: 1.10 means a
            // tenth of overhead. The cast makes this a floating-point division.
            return m ? fmt("%.2f", static_cast<double>(m->end_data - m->base_data) /
                                       p.summary.carried.bytes)
                     : "–";
        });
    row("populated stand-in memory (data RSS) / keys+values bytes", "(≤ 1.25x)",
        [&](const ProfileRun &p) {
            // The populated store is measured in the snapshot phases, before their timed part,
            // hence the durable runs and not the restores.
            const PhaseResult *m = median(p.runs[0].durable);
            return m ? fmt("%.2f", static_cast<double>(m->store_data) / p.summary.carried.bytes)
                     : "–";
        });
    row("restored, all of the RSS growth (code pages too) / keys+values bytes", "–",
        [&](const ProfileRun &p) {
            const PhaseResult *m = median(p.runs[0].restore);
            return m ? fmt("%.2f",
                           static_cast<double>(m->end_rss - m->base_rss) / p.summary.carried.bytes)
                     : "–";
        });
    row("snapshot peak RSS above the populated store, MiB", "≤ 8", [&](const ProfileRun &p) {
        const PhaseResult *m = median(p.runs[0].durable);
        // base_rss is taken when the timed work starts, with the store already populated, so the
        // difference is what the snapshot itself needed on top.
        return m ? fmt("%.1f", mib(m->peak_rss - m->base_rss)) : "–";
    });
    const InstructionShare &is = r.instructions;
    row("library share of instructions (callgrind), snapshot / restore", "< 3 %",
        [&](const ProfileRun &p) {
            // Callgrind counts one profile, so the others show a dash, and a zero total would be a
            // division by zero. The dash is an explicit std::string because both returns of the
            // lambda must have the same type.
            if (!is.measured || p.profile != r.instructions_profile || is.snapshot_total == 0 ||
                is.restore_total == 0)
                return std::string("–");
            return fmt("%.1f %%", 100.0 * is.snapshot_library / is.snapshot_total) + " / " +
                   fmt("%.1f %%", 100.0 * is.restore_library / is.restore_total);
        });
    // The worst ratio of system `of` to the peers over every column.
    auto worst_to_peers = [&](const ProfileRun &p, size_t of) {
        // Lower is better, so the largest ratio is the worst. Figures of 0.2 against 0.5 and 0.3
        // against 0.5 give 0.40 and 0.60, and the cell shows 0.60. Pairs with a missing side are
        // passed over; if none is left, worst stays 0 and a dash is printed.
        double worst = 0;
        for (size_t s = 2; s < ns; ++s)
            for (int col = 0; col < kColumns; ++col) {
                double a = seconds(p, of, col), b = seconds(p, s, col);
                if (a > 0 && b > 0) worst = std::max(worst, a / b);
            }
        return worst > 0 ? fmt("%.2f", worst) : std::string("–");
    };
    row("ours / every peer, worst column", "≤ 0.5",
        [&](const ProfileRun &p) { return worst_to_peers(p, 0); });
    // What doing only the I/O would reach: no system that moves the same
    // bytes through the same calls is below it.
    row("the limit / every peer, worst column", "–",
        [&](const ProfileRun &p) { return worst_to_peers(p, 1); });
    // Below that: ours' files handed over by the disk as fast as it can,
    // which no restore of them beats, beside the fastest peer's restore.
    row("ours' files read cold by " + std::to_string(kFloorReaders) +
            " readers at once, nothing parsed / every peer's restore, worst",
        "–", [&](const ProfileRun &p) {
            // Only ours has read_floor runs. m is tested in the loop condition, so without a good
            // median run worst stays 0 and the return below never dereferences m.
            const PhaseResult *m = median(p.runs[0].read_floor);
            double worst = 0;
            for (size_t s = 2; m && m->ok && s < ns; ++s) {
                const double b = seconds(p, s, kRestore);
                // The largest quotient comes from the fastest peer: a floor of 0.10 s against 0.40
                // and 0.25 s gives 0.25 and 0.40, so 0.40 is shown.
                if (b > 0) worst = std::max(worst, m->seconds / b);
            }
            return worst > 0 ? fmt("%.2f", worst) + " (" + fmt("%.3f", m->seconds) + " s)"
                             : std::string("–");
        });
    // The profile is named even when the count failed, so the section then appears with the
    // reason; it is missing only when no count was asked for.
    if (!r.instructions_profile.empty()) {
        o += "\nInstructions (callgrind, `" + r.instructions_profile +
             "`, collected only inside the library's entry point of each phase): ";
        if (is.measured) {
            o += "snapshot " + fmt("%.0f", static_cast<double>(is.snapshot_total)) +
                 " instructions, of them the library's own " +
                 fmt("%.0f", static_cast<double>(is.snapshot_library)) + "; restore " +
                 fmt("%.0f", static_cast<double>(is.restore_total)) + ", the library's " +
                 fmt("%.0f", static_cast<double>(is.restore_library)) +
                 ". The rest is the stand-in and the C and C++ runtime (callgrind counts no "
                 "kernel work).\n";
        } else {
            o += "not measured: " + is.why + ".\n";
        }
    }

    o += "\n## Writes after the restore\n\nStores of new keys (up to 100 per exclusive database, "
         "each between two "
         "existing keys, 124-byte values, through `pss2_store`), untimed by the figures above: "
         "into the databases "
         "just restored, and into the same databases freshly populated by stores (after their "
         "snapshot); each the median of its runs, in brackets the fastest and the slowest.\n\n";
    o += "| population | stores | after a restore ns/store | fresh store ns/store | after restore "
         "/ fresh |\n";
    o += "|---|---:|---:|---:|---:|\n";
    // The stores are timed once in every run; a run's store timing swings
    // more than its phase, so each side is the median of its own runs.
    auto write_ns = [](const std::vector<PhaseResult> &v, double *lo, double *hi) {
        // Within this lambda ns is the list of store times and hides the number of systems. Failed
        // runs and runs without stores are left out, unlike in median().
        std::vector<double> ns;
        for (const PhaseResult &x : v)
            if (x.ok && x.writes != 0) ns.push_back(x.write_ns);
        // *lo and *hi are not touched on this path, so callers must set them beforehand; the 0
        // returned becomes a dash in ratio().
        if (ns.empty()) return 0.0;
        std::sort(ns.begin(), ns.end());
        *lo = ns.front();
        *hi = ns.back();
        return ns[ns.size() / 2];
    };
    for (const ProfileRun &p : r.profiles) {
        // This run only supplies the number of stores and tells whether there were any. Its own
        // store time is not used, as the runs are ordered by restore time here and by store time
        // in write_ns.
        const PhaseResult *a = median(p.runs[0].restore);
        if (!a || a->writes == 0) continue;
        double alo = 0, ahi = 0, flo = 0, fhi = 0;
        const double after = write_ns(p.runs[0].restore, &alo, &ahi);
        // The durable snapshot runs time the same stores on the freshly populated databases once
        // the snapshot is done.
        const double fresh = write_ns(p.runs[0].durable, &flo, &fhi);
        o += "| " + p.profile + " | " + std::to_string(a->writes) + " | " + fmt("%.0f", after) +
             " (" + fmt("%.0f", alo) + "–" + fmt("%.0f", ahi) + ") | " + fmt("%.0f", fresh) + " (" +
             fmt("%.0f", flo) + "–" + fmt("%.0f", fhi) + ") | " + ratio(after, fresh) + " |\n";
    }

    o += "\n## Memory\n\nMiB. The stand-in's store: the growth of the process's data RSS "
         "(anonymous memory, heap, stack and mapped data files; not the pages of the program's "
         "and its libraries' files, which the first call of their code brings in) from "
         "populating it, and from the restore (an empty store to every database restored); in "
         "brackets all of the RSS growth. Peaks are those of the whole RSS during the timed "
         "work. Redis: the server's RSS once loaded.\n\n";
    o += "| population | keys+values | populated store | restored store | snapshot peak above the "
         "store | restore peak |"
         " limit read peak |";
    for (size_t s = 2; s < ns; ++s) o += " " + r.systems[s].name + " restore |";
    o += "\n|---|---:|---:|---:|---:|---:|---:|";
    for (size_t s = 2; s < ns; ++s) o += "---:|";
    o += "\n";
    for (const ProfileRun &p : r.profiles) {
        const PhaseResult *w = median(p.runs[0].durable), *rs = median(p.runs[0].restore),
                          *lr = median(p.runs[1].restore);
        // The row reads from all three runs, so a profile lacking one of them is left out as a
        // whole.
        if (!w || !rs || !lr) continue;
        o += "| " + p.profile + " | " + fmt("%.1f", mib(p.summary.carried.bytes)) + " | " +
             fmt("%.1f", mib(w->store_data)) + " (" + fmt("%.1f", mib(w->store_rss)) + ") | " +
             fmt("%.1f", mib(rs->end_data - rs->base_data)) + " (" +
             fmt("%.1f", mib(rs->end_rss - rs->base_rss)) + ") | " +
             fmt("%.1f", mib(w->peak_rss - w->base_rss)) + " | " + fmt("%.1f", mib(rs->peak_rss)) +
             " | " + fmt("%.1f", mib(lr->peak_rss)) + " |";
        for (size_t s = 2; s < ns; ++s) {
            const PhaseResult *m = median(p.runs[s].restore);
            // A phase that leaves peak_rss at 0 gave no peak, and its RSS at the end is shown
            // instead.
            o += m ? " " + fmt("%.1f", mib(m->peak_rss ? m->peak_rss : m->end_rss)) + " |" : " – |";
        }
        o += "\n";
    }

    o += "\n## Checks and files\n\nValues compared with the population after each restore (median "
         "run), and the "
         "files and bytes each system wrote.\n\n| population |";
    for (const System &s : r.systems)
        o += " " + s.name + " values checked | " + s.name + " files / MB |";
    o += "\n|---|";
    for (size_t s = 0; s < ns; ++s) o += "---:|---:|";
    o += "\n";
    for (const ProfileRun &p : r.profiles) {
        o += "| " + p.profile + " |";
        for (size_t s = 0; s < ns; ++s) {
            // The checks come from the restore and the files from the durable snapshot; either may
            // be missing alone, and then only its own cell is a dash.
            const PhaseResult *rs = median(p.runs[s].restore), *w = median(p.runs[s].durable);
            o += " " + (rs ? std::to_string(rs->checked) : std::string("–")) + " | " +
                 (w ? std::to_string(w->files) + " / " + fmt("%.1f", w->disk_bytes / 1e6)
                    : std::string("–")) +
                 " |";
        }
        o += "\n";
    }
    return o;
}

// Draws one group of bars per profile and column, with one bar per system at a fixed place in the
// group. SVG's y axis points down, so a slower time has a smaller y and a taller bar.
std::string chart_svg(const Report &r) {
    const size_t ns = r.systems.size();
    static const char *const kColors[] = {"#d62728", "#7f7f7f", "#1f77b4",
                                          "#2ca02c", "#ff7f0e", "#9467bd"};
    // Sizes in pixels. Five systems make a group 5 * 9 + 14 = 59 wide; five profiles of three
    // columns are 15 groups, so the image is 70 + 15 * 59 + 20 = 975 wide.
    const double bar = 9, gap = 14, left = 70, top = 40, height = 300;
    const size_t groups = r.profiles.size() * kColumns;
    const double group_w = ns * bar + gap;
    const double width = left + groups * group_w + 20;
    // Log scale over the decades the figures span.
    double lo = 1e9, hi = 0;
    for (const ProfileRun &p : r.profiles)
        for (size_t s = 0; s < ns; ++s)
            for (int c = 0; c < kColumns; ++c) {
                double t = seconds(p, s, c);
                // Missing figures are negative, and neither they nor 0 have a logarithm.
                if (t > 0) {
                    lo = std::min(lo, t);
                    hi = std::max(hi, t);
                }
            }
    // Without any figure lo would still be above hi; this range gives an empty chart with the
    // decades from 0.001 to 1 s.
    if (hi <= 0) lo = 1e-3, hi = 1;
    // Rounded outwards to whole decades so that the bars stay inside the plot: times from 0.034 to
    // 2.1 s give d0 = -2 and d1 = 1.
    const double d0 = std::floor(std::log10(lo)), d1 = std::ceil(std::log10(hi));
    // Maps 10^d1 to the top edge (40) and 10^d0 to the bottom (340). With the decades -2 to 1, a
    // time of 1 s lies at 40 + 300 * 1 / 3 = 140.
    auto y = [&](double t) { return top + height * (d1 - std::log10(t)) / (d1 - d0); };
    std::string o = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + fmt("%.0f", width) +
                    "\" height=\"" + fmt("%.0f", top + height + 150) +
                    "\" font-family=\"sans-serif\" font-size=\"11\">\n";
    o += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    o += "<text x=\"" + fmt("%.0f", left) +
         "\" y=\"20\" font-size=\"14\">Snapshot and restore, seconds (log scale), "
         "median of " +
         rounds_range(r) + " runs</text>\n";
    // d0 and d1 are whole numbers, so counting in doubles is exact and the line of the last decade
    // is drawn too.
    for (double d = d0; d <= d1; d += 1) {
        const double yy = y(std::pow(10, d));
        o += "<line x1=\"" + fmt("%.0f", left) + "\" x2=\"" + fmt("%.0f", width - 10) + "\" y1=\"" +
             fmt("%.1f", yy) + "\" y2=\"" + fmt("%.1f", yy) + "\" stroke=\"#ddd\"/>\n";
        // The 4 pixels lower the baseline so that the digits are centred on the grid line. From 1
        // s up the label is a plain integer; below that %g gives "0.1" or "0.01", which %.0f would
        // round to 0.
        o += "<text x=\"" + fmt("%.0f", left - 6) + "\" y=\"" + fmt("%.1f", yy + 4) +
             "\" text-anchor=\"end\">" +
             (d >= 0 ? fmt("%.0f", std::pow(10, d)) : fmt("%g", std::pow(10, d))) + " s</text>\n";
    }
    size_t g = 0;
    for (const ProfileRun &p : r.profiles) {
        // g runs on across the profiles, while c starts again at 0, so the groups follow one
        // another without overlap.
        for (int c = 0; c < kColumns; ++c, ++g) {
            // Half of the gap goes on either side of a group; with groups 59 wide the second one
            // starts at 70 + 59 + 7 = 136.
            const double x0 = left + g * group_w + gap / 2;
            for (size_t s = 0; s < ns; ++s) {
                const double t = seconds(p, s, c);
                // The bar is skipped but its place stays empty, so a system keeps its position in
                // every group.
                if (t <= 0) continue;
                const double yy = y(t);
                // The bar hangs from yy down to the bottom edge and is one pixel narrower than its
                // slot, which separates neighbours. Colours repeat from the seventh system on,
                // here and in the legend alike. The title element gives the exact time as a
                // tooltip.
                o += "<rect x=\"" + fmt("%.1f", x0 + s * bar) + "\" y=\"" + fmt("%.1f", yy) +
                     "\" width=\"" + fmt("%.0f", bar - 1) + "\" height=\"" +
                     fmt("%.1f", top + height - yy) + "\" fill=\"" + kColors[s % 6] + "\"><title>" +
                     r.systems[s].name + " " + p.profile + " " + kColumnName[c] + ": " +
                     fmt("%.3f", t) + " s</title></rect>\n";
            }
            // Same order as Column, shortened to fit under a group.
            const char *const short_name[kColumns] = {"durable", "unsynced", "restore"};
            // Moving the origin first makes the label turn about its own start, below the middle
            // of the group, and run down to the right.
            o += "<text transform=\"translate(" + fmt("%.1f", x0 + ns * bar / 2) + "," +
                 fmt("%.0f", top + height + 8) + ") rotate(60)\">" + p.profile + " " +
                 short_name[c] + "</text>\n";
        }
    }
    double lx = left;
    // The legend lies in the 150 pixels kept below the plot, under the slanted labels. An entry
    // has 80 pixels whatever the length of its name.
    for (size_t s = 0; s < ns; ++s) {
        o += "<rect x=\"" + fmt("%.0f", lx) + "\" y=\"" + fmt("%.0f", top + height + 128) +
             "\" width=\"10\" height=\"10\" fill=\"" + kColors[s % 6] + "\"/><text x=\"" +
             fmt("%.0f", lx + 14) + "\" y=\"" + fmt("%.0f", top + height + 137) + "\">" +
             r.systems[s].name + "</text>\n";
        lx += 80;
    }
    o += "</svg>\n";
    return o;
}

}  // namespace bench

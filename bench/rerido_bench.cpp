// Benchmark of the snapshot and the restore of whole populations, beside
// the physical limit of the same work and beside the peers (SQLite, LMDB,
// Redis: those built and installed here; one line says which are skipped).
//
// Columns, each phase in a child process of its own (its own peak RSS):
//   snapshot, durable   pss2_snapshot_all_kernel2file of the populated
//                       stand-in / plain write() of the same payload into
//                       the same number of files and one syncfs / each peer
//                       with the durability its row states;
//   snapshot, unsynced  the same with every sync left out (the stand-in's
//                       syncs switched off): the work without the disk's;
//   restore, cold       pss2_snapshot_all_file2kernel into an empty store,
//                       timed until every database is ready for writes /
//                       read() of every file and an open-addressing hash
//                       index of its records / each peer until every entry
//                       is in its final, writable structure. The files are
//                       dropped from the page cache first.
// Every restore is checked untimed: each database's key count and its
// sampled values (all up to 100, else 100 spread and one of every value
// length) against the population. After the restore, stores of new keys
// into the restored databases are timed beside the same stores into the
// freshly populated ones, which shows what the first write after a restore
// costs. Ours' files are also read cold by many readers at once, nothing
// parsed: the least time the disk takes to hand them over, the floor of
// any restore of them.
//
// Not a test: run it by hand on a quiet machine, e.g.
//   rerido_bench --results bench/RESULTS.md --svg bench/results.svg
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <rerido2vore/rerido2vore.h>

#include "bench_report.h"
#include "bench_support.h"
#include "instruction_share.h"
#include "peers.h"
#include "pss_sim.h"
#include "pss_store.h"

namespace pop = rerido::population;
using namespace bench;

namespace {

// Populations with fewer bytes of keys and values than this run three
// times the rounds: their phases take milliseconds, which other work on
// the machine moves by a third from one run to the next.
constexpr uint64_t kShortBytes = 64000000;

// ---- populations ----

// The anchor shapes: many small exclusive databases, and a few large ones.
struct Anchor {
    const char *name;
    uint32_t databases, keys, value_size;
};
constexpr Anchor kAnchors[] = {
    {"anchor-1000x100", 1000, 100, 124},
    {"anchor-200x20000", 200, 20000, 224},
};

bool make_population(const std::string &name, uint64_t seed, pop::Population *p, std::string *err) {
    for (const Anchor &a : kAnchors) {
        if (name != a.name) continue;
        p->seed = seed;
        for (uint32_t i = 0; i < a.databases; ++i) {
            pop::DbSpec d;
            char uri[64];
            std::snprintf(uri, sizeof uri, "/anchor/db%05u", i);
            d.uri = uri;
            d.owner = 100 + i;
            d.keys = a.keys;
            d.key_size = 16;
            d.value_size = a.value_size;
            d.params.maxkeysz = 64;
            d.params.maxvalsz = a.value_size * 2;
            d.params.maxndkey = pop::kSnapshotMaxndkey;
            p->dbs.push_back(d);
        }
        return pop::validate(*p, err);
    }
    return pop::make_profile(name, seed, p, err);
}

// ---- the stand-in's untimed checks ----

std::string target_of(const pop::DbSpec &d) {
    return d.kind == pop::DbKind::Lsdb ? d.uri + "_LSDB_" : d.uri;
}

// Compares every carried database's key count and sampled values with the
// population; the number of values compared goes to r->checked.
void check_restored(const pop::Population &p, PhaseResult *r) {
    std::vector<char> buf(1 << 17);
    for (const pop::DbSpec &d : p.dbs) {
        if (!pop::kind_is_carried(d.kind)) continue;
        std::vector<Record> recs;
        pop::for_each_entry(p, d, [&](std::string_view k, std::string_view v) {
            recs.push_back({std::string(k), std::string(v)});
            return true;
        });
        const std::string name = target_of(d);
        pss_sim_db_info info{};
        if (pss_sim_info(name.c_str(), &info) != 0) {
            if (recs.empty()) continue;
            return fail(r, "restored %s is missing", name.c_str());
        }
        if (info.nrkeys != recs.size())
            return fail(r, "restored %s holds %llu keys, not %zu", name.c_str(),
                        static_cast<unsigned long long>(info.nrkeys), recs.size());
        for (size_t i : sample_records(recs)) {
            uint32_t vlen = 0;
            const Record &rec = recs[i];
            uint32_t st =
                pss_sim_get(name.c_str(), rec.key.data(), static_cast<uint32_t>(rec.key.size()),
                            buf.data(), static_cast<uint32_t>(buf.size()), &vlen);
            if (st != 0 || vlen != rec.val.size() ||
                std::memcmp(buf.data(), rec.val.data(), vlen) != 0)
                return fail(r, "restored %s: the value of a key differs (status 0x%x)",
                            name.c_str(), st);
            ++r->checked;
        }
    }
}

// Stores up to 100 new keys into every exclusive database, each between
// two existing keys, through pss2_store; the time of the stores alone per
// store goes to r->write_ns.
void time_new_writes(const pop::Population &p, PhaseResult *r) {
    const std::string val(124, 'w');
    double total = 0;
    uint64_t n = 0;
    for (const pop::DbSpec &d : p.dbs) {
        if (d.kind != pop::DbKind::Exclusive || d.keys == 0) continue;
        std::vector<std::string> keys;
        const uint32_t step = std::max<uint32_t>(1, d.keys / 100);
        uint32_t i = 0;
        pop::for_each_entry(p, d, [&](std::string_view k, std::string_view) {
            if (i++ % step == 0 && k.size() < d.params.maxkeysz && val.size() <= d.params.maxvalsz)
                keys.push_back(std::string(k) + "~");
            return true;
        });
        uint32_t st = 0;
        pss2_db_t *h = pss2_open(("volatile:" + d.uri).c_str(), PSS2_OPEN_WRITE, d.owner, nullptr,
                                 nullptr, &st);
        if (st != 0) return fail(r, "open %s for writing: 0x%x", d.uri.c_str(), st);
        pss2_datum_t v{const_cast<char *>(val.data()), static_cast<uint32_t>(val.size())};
        double t0 = now();
        for (const std::string &k : keys) {
            pss2_datum_t kd{const_cast<char *>(k.data()), static_cast<uint32_t>(k.size())};
            if ((st = pss2_store(h, &kd, &v)) != 0) break;
        }
        total += now() - t0;
        n += keys.size();
        pss2_close(h);
        if (st != 0) return fail(r, "store into %s: 0x%x", d.uri.c_str(), st);
    }
    r->writes = n;
    r->write_ns = n ? total * 1e9 / n : 0;
}

// ---- the stand-in ----

void ours_snapshot(const PhaseArgs &a, PhaseResult *r) {
    clear_dir(a.dir);
    pss_sim_reset();
    pss_sim_log_enable(0);  // the call log serves tests only
    const uint64_t empty_rss = rss_bytes(), empty_data = data_rss_bytes();
    pop::Summary s;
    std::string err;
    if (pop::populate(*a.pop, &s, &err) != 0) return fail(r, "%s", err.c_str());
    r->store_rss = rss_bytes() - empty_rss;
    r->store_data = data_rss_bytes() - empty_data;
    pss_sim_set_disk_sync(a.sync ? 1 : 0);
    uint32_t count = 0, verinfo[1] = {0};
    double t0 = begin_timed(r);
    uint32_t st = pss2_snapshot_all_kernel2file(a.dir.c_str(), &count, nullptr, 0, verinfo);
    end_timed(r, t0);
    dir_usage(a.dir, &r->files, &r->disk_bytes);
    if (st != 0) return fail(r, "snapshot status 0x%x", st);
    r->ok = 1;
    time_new_writes(*a.pop, r);
}

void ours_restore(const PhaseArgs &a, PhaseResult *r) {
    pss_sim_reset();
    pss_sim_log_enable(0);
    evict_dir(a.dir);
    int32_t count = 0;
    double t0 = begin_timed(r);
    uint32_t st = pss2_snapshot_all_file2kernel(a.dir.c_str(), &count);
    end_timed(r, t0);
    dir_usage(a.dir, &r->files, &r->disk_bytes);
    if (st != 0) return fail(r, "restore status 0x%x", st);
    r->ok = 1;
    check_restored(*a.pop, r);
    if (r->error[0] == 0) time_new_writes(*a.pop, r);
}

// ---- the physical limit ----

// Each file's records, length-prefixed, built in memory beforehand and
// written with one write() per file.
void limit_write(const PhaseArgs &a, PhaseResult *r) {
    clear_dir(a.dir);
    std::vector<std::string> names, images;
    for (const PayloadFile &f : payload_files(*a.pop)) {
        std::string img;
        img.reserve(f.bytes + 8 * f.records.size());
        for (const Record &rec : f.records) {
            uint32_t kl = static_cast<uint32_t>(rec.key.size()),
                     vl = static_cast<uint32_t>(rec.val.size());
            img.append(reinterpret_cast<const char *>(&kl), 4).append(rec.key);
            img.append(reinterpret_cast<const char *>(&vl), 4).append(rec.val);
        }
        names.push_back(f.name);
        images.push_back(std::move(img));
    }
    double t0 = begin_timed(r);
    for (size_t i = 0; i < images.size(); ++i) {
        int fd =
            open((a.dir + "/" + names[i]).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
        if (fd < 0 || !write_all(fd, images[i].data(), images[i].size())) {
            fail(r, "write %s: %s", names[i].c_str(), std::strerror(errno));
            if (fd >= 0) close(fd);
            return;
        }
        close(fd);
    }
    end_timed_write(a, r, t0);
}

// One file read back with its index: slot i holds 1 + the offset of a
// record, at the key's hash (linear probing).
struct IndexedFile {
    char *bytes = nullptr;
    size_t size = 0;
    std::vector<uint32_t> slots;
    bool find(const std::string &key, std::string_view *val) const {
        const size_t mask = slots.size() - 1;
        for (size_t i = key_hash(key.data(), key.size()) & mask; slots[i] != 0;
             i = (i + 1) & mask) {
            const char *p = bytes + slots[i] - 1;
            uint32_t kl, vl;
            std::memcpy(&kl, p, 4);
            if (kl != key.size() || std::memcmp(p + 4, key.data(), kl) != 0) continue;
            std::memcpy(&vl, p + 4 + kl, 4);
            *val = std::string_view(p + 8 + kl, vl);
            return true;
        }
        return false;
    }
};

void limit_read(const PhaseArgs &a, PhaseResult *r) {
    std::vector<std::string> names;
    for (const PayloadFile &f : payload_files(*a.pop)) names.push_back(f.name);
    evict_dir(a.dir);
    std::vector<IndexedFile> held(names.size());
    std::vector<uint32_t> offsets;
    double t0 = begin_timed(r);
    for (size_t i = 0; i < names.size(); ++i) {
        IndexedFile &f = held[i];
        f.bytes = read_file(a.dir + "/" + names[i], &f.size);
        if (f.bytes == nullptr)
            return fail(r, "read %s: %s", names[i].c_str(), std::strerror(errno));
        offsets.clear();
        for (size_t off = 0; off + 8 <= f.size;) {
            uint32_t kl, vl;
            std::memcpy(&kl, f.bytes + off, 4);
            std::memcpy(&vl, f.bytes + off + 4 + kl, 4);
            offsets.push_back(static_cast<uint32_t>(off));
            off += 8 + kl + vl;
        }
        size_t cap = 16;
        while (cap < offsets.size() * 2) cap *= 2;
        f.slots.assign(cap, 0);
        for (uint32_t off : offsets) {
            uint32_t kl;
            std::memcpy(&kl, f.bytes + off, 4);
            size_t j = key_hash(f.bytes + off + 4, kl) & (cap - 1);
            while (f.slots[j] != 0) j = (j + 1) & (cap - 1);
            f.slots[j] = off + 1;
        }
        r->disk_bytes += f.size;
        ++r->files;
    }
    end_timed(r, t0);
    std::vector<PayloadFile> files = payload_files(*a.pop);
    for (size_t i = 0; i < files.size() && r->error[0] == 0; ++i) {
        for (size_t j : sample_records(files[i].records)) {
            std::string_view v;
            if (!held[i].find(files[i].records[j].key, &v) || v != files[i].records[j].val) {
                fail(r, "limit %s: a value differs", files[i].name.c_str());
                break;
            }
            ++r->checked;
        }
    }
    for (IndexedFile &f : held) std::free(f.bytes);
    if (r->error[0] == 0) r->ok = 1;
}

// ---- the disk's floor ----

// Every regular file of the directory read cold by kFloorReaders threads
// into buffers that are dropped: the time the disk takes to hand the files
// over, which no restore of them can beat. Checked: every byte is read.
void read_floor(const PhaseArgs &a, PhaseResult *r) {
    std::vector<std::string> paths;
    if (DIR *d = opendir(a.dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            // The files dir_usage counts: regular, not hidden.
            const std::string path = a.dir + "/" + e->d_name;
            struct stat sb;
            if (e->d_name[0] != '.' && stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) {
                paths.push_back(path);
                r->disk_bytes += static_cast<uint64_t>(sb.st_size);
            }
        }
        closedir(d);
    }
    r->files = paths.size();
    evict_dir(a.dir);
    std::atomic<size_t> next{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> failed{false};
    double t0 = begin_timed(r);
    std::vector<std::thread> readers;
    for (int i = 0; i < kFloorReaders; ++i)
        readers.emplace_back([&] {
            std::vector<char> buf(1 << 20);
            for (size_t j; (j = next++) < paths.size();) {
                int fd = open(paths[j].c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) {
                    failed = true;
                    continue;
                }
                ssize_t n;
                while ((n = read(fd, buf.data(), buf.size())) > 0)
                    bytes += static_cast<uint64_t>(n);
                if (n < 0) failed = true;
                close(fd);
            }
        });
    for (std::thread &t : readers) t.join();
    end_timed(r, t0);
    if (failed) return fail(r, "read floor: a file could not be read");
    if (paths.empty() || bytes != r->disk_bytes)
        return fail(r, "read floor: %llu bytes read of %llu",
                    static_cast<unsigned long long>(bytes.load()),
                    static_cast<unsigned long long>(r->disk_bytes));
    r->ok = 1;
}

void usage() {
    std::printf(
        "usage: rerido_bench [--profiles LIST] [--seed N] [--repeat N] [--dir DIR] [--results "
        "FILE] [--svg FILE]\n"
        "  --profiles LIST  comma-separated populations (default "
        "small,default,large,anchor-1000x100,\n"
        "                   anchor-200x20000; also tiny)\n"
        "  --seed N         seed of the contents (default 1)\n"
        "  --repeat N       runs of each phase; the median counts (default 5); populations\n"
        "                   under 64 MB of keys and values run three times as many, as a\n"
        "                   busy machine moves their milliseconds most\n"
        "  --dir DIR        where the files go (default $TMPDIR or /tmp)\n"
        "  --results FILE   also write the report as Markdown to FILE\n"
        "  --svg FILE       also write the chart of the same run to FILE\n"
        "  --systems LIST   peers to run beside ours and the limit (default every one "
        "available)\n"
        "  --instructions PROFILE  population whose snapshot and restore are counted under\n"
        "                   callgrind for the library's share of the instructions (default\n"
        "                   small; none: not counted; skipped when valgrind is missing)\n");
}

std::vector<std::string> split(const std::string &list) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        if (comma > pos) out.push_back(list.substr(pos, comma - pos));
        pos = comma + 1;
    }
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 6 && std::strcmp(argv[1], "__instructions") == 0) {
        // One phase under callgrind (see instruction_share.h).
        pop::Population p;
        std::string err;
        if (!make_population(argv[3], std::strtoull(argv[4], nullptr, 0), &p, &err)) return 2;
        return instruction_phase(argv[2], p, argv[5]);
    }
    std::string instructions = "small";  // profile counted under callgrind; "none": not
    std::string profiles = "small,default,large,anchor-1000x100,anchor-200x20000", base, results,
                svg;
    std::string only;  // systems to run (empty: all)
    uint64_t seed = 1;
    int repeat = 5;
    static const struct option opts[] = {{"profiles", required_argument, nullptr, 'p'},
                                         {"seed", required_argument, nullptr, 's'},
                                         {"repeat", required_argument, nullptr, 'r'},
                                         {"dir", required_argument, nullptr, 'd'},
                                         {"results", required_argument, nullptr, 'o'},
                                         {"svg", required_argument, nullptr, 'g'},
                                         {"systems", required_argument, nullptr, 'y'},
                                         {"instructions", required_argument, nullptr, 'i'},
                                         {"help", no_argument, nullptr, 'h'},
                                         {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "", opts, nullptr)) != -1) {
        switch (c) {
            case 'p': profiles = optarg; break;
            case 's': seed = std::strtoull(optarg, nullptr, 0); break;
            case 'r': repeat = std::max(1, std::atoi(optarg)); break;
            case 'd': base = optarg; break;
            case 'o': results = optarg; break;
            case 'g': svg = optarg; break;
            case 'y': only = "," + std::string(optarg) + ","; break;
            case 'i': instructions = optarg; break;
            case 'h': usage(); return 0;
            default: usage(); return 2;
        }
    }
    if (base.empty()) {
        const char *t = std::getenv("TMPDIR");
        base = t && *t ? t : "/tmp";
    }
    std::string tmpl = base + "/rerido_bench.XXXXXX";
    std::vector<char> b(tmpl.begin(), tmpl.end());
    b.push_back('\0');
    if (mkdtemp(b.data()) == nullptr) {
        std::fprintf(stderr, "rerido_bench: cannot create a directory under %s: %s\n", base.c_str(),
                     std::strerror(errno));
        return 1;
    }
    const std::string root = b.data();

    // The systems of every column: ours, the limit, then the peers here.
    std::vector<System> systems;
    systems.push_back({"ours", ours_snapshot, true, ours_restore,
                       "the stand-in's bulk mode: one syncfs at the end",
                       "every database rebuilt, writable as loaded", ""});
    systems.push_back({"limit", limit_write, true, limit_read, "one syncfs at the end",
                       "read() of every file and an open-addressing hash index of its records",
                       ""});
    for (const Peer &peer : all_peers()) {
        std::string why;
        if (!peer_available(peer, &why)) {
            std::fprintf(stderr, "rerido_bench: %s skipped: %s\n", peer.name, why.c_str());
            continue;
        }
        systems.push_back({peer.name, peer.snapshot, peer.unsynced, peer.restore, peer.durability,
                           peer.restored, ""});
    }
    if (!only.empty()) {
        // ours stays first and the limit second: the ratios are taken to them.
        std::vector<System> kept;
        for (System &s : systems)
            if (kept.size() < 2 || only.find("," + s.name + ",") != std::string::npos)
                kept.push_back(s);
        systems = kept;
    }
    for (System &s : systems) {
        s.dir = root + "/" + s.name;
        mkdir(s.dir.c_str(), 0700);
    }

    // Reporting held off for less than a long run is a source of swings.
    const long reporting_ms = page_reporting_delay_ms();
    if (reporting_ms >= 0 && reporting_ms < 600000)
        std::fprintf(stderr,
                     "rerido_bench: free memory is reported to the hypervisor %.0f s after it is "
                     "freed, and its first use then costs a fault in the host, which falls on "
                     "whichever system meets it (bench/run.sh holds the reporting off)\n",
                     reporting_ms / 1000.0);

    Report rep;
    rep.systems = systems;
    rep.machine = describe_machine(root);
    int failures = 0;
    for (const std::string &name : split(profiles)) {
        ProfileRun run;
        run.profile = name;
        pop::Population p;
        std::string err;
        if (!make_population(name, seed, &p, &err)) {
            std::fprintf(stderr, "rerido_bench: %s\n", err.c_str());
            return 2;
        }
        run.summary = pop::summarize(p);
        std::fprintf(stderr, "%s: %llu databases, %llu keys, %.1f MB\n", name.c_str(),
                     static_cast<unsigned long long>(run.summary.carried.databases),
                     static_cast<unsigned long long>(run.summary.carried.keys),
                     run.summary.carried.bytes / 1e6);
        run.runs.assign(systems.size(), {});
        run.rounds = run.summary.carried.bytes < kShortBytes ? 3 * repeat : repeat;
        for (int i = 0; i < run.rounds; ++i) {
            // Interleaved: every system once per round, so that a slow
            // moment of the machine falls on all of them alike.
            for (size_t s = 0; s < systems.size(); ++s) {
                PhaseArgs args{&p, systems[s].dir, true};
                Runs &out = run.runs[s];
                if (systems[s].unsynced) {
                    args.sync = false;
                    out.unsynced.push_back(run_phase(systems[s].snapshot, args));
                    args.sync = true;
                }
                out.durable.push_back(run_phase(systems[s].snapshot, args));
                out.restore.push_back(run_phase(systems[s].restore, args));
                if (s == 0) out.read_floor.push_back(run_phase(read_floor, args));
                for (const auto *v : {&out.unsynced, &out.durable, &out.restore, &out.read_floor}) {
                    if (!v->empty() && !v->back().ok) {
                        std::fprintf(stderr, "rerido_bench: %s %s: %s\n", name.c_str(),
                                     systems[s].name.c_str(), v->back().error);
                        ++failures;
                    }
                }
                std::fprintf(stderr, "  run %d %-6s: unsynced %.3f durable %.3f restore %.3f s\n",
                             i + 1, systems[s].name.c_str(),
                             out.unsynced.empty() ? 0.0 : out.unsynced.back().seconds,
                             out.durable.back().seconds, out.restore.back().seconds);
                if (s == 0)
                    std::fprintf(stderr, "  run %d read floor: %.3f s\n", i + 1,
                                 out.read_floor.back().seconds);
            }
        }
        for (const System &s : systems) clear_dir(s.dir);
        rep.profiles.push_back(std::move(run));
    }
    if (instructions != "none") {
        rep.instructions_profile = instructions;
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        self[n > 0 ? n : 0] = '\0';
        const std::string dir = root + "/instructions";
        mkdir(dir.c_str(), 0700);
        std::fprintf(stderr, "%s: counting instructions under callgrind\n", instructions.c_str());
        rep.instructions = measure_instruction_share(self, instructions, seed, dir);
        if (!rep.instructions.measured)
            std::fprintf(stderr, "rerido_bench: instructions not counted: %s\n",
                         rep.instructions.why.c_str());
        rmdir(dir.c_str());
    }
    for (const System &s : systems) rmdir(s.dir.c_str());
    rmdir(root.c_str());

    const std::string text = markdown(rep);
    std::fputs(text.c_str(), stdout);
    if (!results.empty()) {
        std::ofstream out(results);
        out << text;
        if (!out) {
            std::fprintf(stderr, "rerido_bench: cannot write %s\n", results.c_str());
            return 1;
        }
    }
    if (!svg.empty()) {
        std::ofstream out(svg);
        out << chart_svg(rep);
        if (!out) {
            std::fprintf(stderr, "rerido_bench: cannot write %s\n", svg.c_str());
            return 1;
        }
    }
    return failures == 0 ? 0 : 1;
}

// Rates of the stand-in's store: stores, fetches and walks of a volatile
// database, and the file throughput of pss2_snapshot into and out of a
// nonvolatile file beside a plain write()/read() of the same bytes with the
// same durability (one fsync per file); and the cost of the ordered sync of
// a bulk run, which syncs the files finished while the metatable was open
// before the metatable gets its end mark.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "pss_sim.h"
#include "pss_store.h"

namespace {

const pss2_params_t kParams = {2048u, 65000u, 30u, 0u, 0u, 2000u};

std::string key_of(uint64_t i) {
    char b[32];
    snprintf(b, sizeof b, "key/%012llu",
             static_cast<unsigned long long>(i * 2654435761u % 1000000007u));
    return b;
}

struct Scratch {
    std::string dir;
    Scratch() {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base ? base : "/tmp") + "/pss_sim_bench.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        dir = mkdtemp(buf.data()) ? buf.data() : "/tmp";
    }
    ~Scratch() { std::filesystem::remove_all(dir); }
};

Scratch &scratch() {
    static Scratch s;
    return s;
}

pss2_db_t *open_or_die(const std::string &uri, uint32_t mode, benchmark::State &state) {
    uint32_t st = 0;
    pss2_db_t *h = pss2_open(uri.c_str(), mode, 1, nullptr, &kParams, &st);
    if (st != 0) state.SkipWithError(("open " + uri).c_str());
    return h;
}

// A fresh volatile database "bench" of n entries with values of vlen bytes.
void fill(uint64_t n, size_t vlen) {
    pss_sim_reset();
    pss_sim_log_enable(0);
    pss_sim_create("bench", PSS2_TYPE_EXCL, 1, nullptr, &kParams);
    std::string v(vlen, 'v');
    for (uint64_t i = 0; i < n; ++i) {
        std::string k = key_of(i);
        pss_sim_put("bench", k.data(), k.size(), v.data(), v.size());
    }
}

void BM_Store(benchmark::State &state) {
    const uint64_t n = state.range(0);
    std::vector<std::string> keys;
    for (uint64_t i = 0; i < n; ++i) keys.push_back(key_of(i));
    std::string v(100, 'v');
    pss2_datum_t vd{v.data(), 100};
    for (auto _ : state) {
        state.PauseTiming();
        pss_sim_reset();
        pss_sim_log_enable(0);
        pss2_db_t *h = open_or_die("volatile:bench", PSS2_OPEN_CREATE, state);
        state.ResumeTiming();
        for (const std::string &k : keys) {
            pss2_datum_t kd{const_cast<char *>(k.data()), static_cast<uint32_t>(k.size())};
            benchmark::DoNotOptimize(pss2_store(h, &kd, &vd));
        }
        state.PauseTiming();
        pss2_close(h);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Store)->Arg(100000);

void BM_Fetch(benchmark::State &state) {
    const uint64_t n = state.range(0);
    fill(n, 100);
    pss2_db_t *h = open_or_die("volatile:bench", PSS2_OPEN_READ, state);
    std::vector<std::string> keys;
    for (uint64_t i = 0; i < n; ++i) keys.push_back(key_of((i * 7919) % n));
    size_t i = 0;
    for (auto _ : state) {
        const std::string &k = keys[i++ % n];
        pss2_datum_t kd{const_cast<char *>(k.data()), static_cast<uint32_t>(k.size())};
        uint32_t st;
        benchmark::DoNotOptimize(pss2_fetch(h, &kd, &st));
    }
    pss2_close(h);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Fetch)->Arg(100000);

void BM_Walk(benchmark::State &state) {
    const uint64_t n = state.range(0);
    fill(n, 100);
    pss2_db_t *h = open_or_die("volatile:bench", PSS2_OPEN_READ, state);
    for (auto _ : state) {
        uint32_t pos, st;
        uint32_t r = pss2_move2location(&h, 1, PSS2_POS_FIRST, &pos);
        while (r == 0) {
            benchmark::DoNotOptimize(pss2_getkey(h, &st));
            benchmark::DoNotOptimize(pss2_getvalue(h, &st));
            r = pss2_move2location(&h, 1, PSS2_POS_NEXT, &pos);
        }
    }
    pss2_close(h);
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Walk)->Arg(100000);

// File throughput: a database of range(0) entries of range(1)-byte values.
uint64_t payload(uint64_t n, size_t vlen) {
    uint64_t bytes = 0;
    for (uint64_t i = 0; i < n; ++i) bytes += key_of(i).size() + vlen;
    return bytes;
}

void BM_SnapshotToFile(benchmark::State &state) {
    const uint64_t n = state.range(0);
    const size_t vlen = state.range(1);
    fill(n, vlen);
    const std::string uri = "nonvolatile:" + scratch().dir + "/snap";
    for (auto _ : state) {
        pss2_db_t *src = open_or_die("volatile:bench", PSS2_OPEN_READ, state);
        pss2_db_t *dst = open_or_die(uri, PSS2_OPEN_CREATE, state);
        if (pss2_snapshot(src, dst) != 0) state.SkipWithError("snapshot");
        pss2_close(src);
        if (pss2_close(dst) != 0) state.SkipWithError("close");
    }
    state.SetBytesProcessed(state.iterations() * payload(n, vlen));
}

void BM_PlainWrite(benchmark::State &state) {
    const uint64_t n = state.range(0);
    const size_t vlen = state.range(1);
    std::string bytes(payload(n, vlen), 'p');
    const std::string path = scratch().dir + "/plain";
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        size_t off = 0;
        while (off < bytes.size()) {
            size_t chunk = std::min<size_t>(bytes.size() - off, size_t{1} << 20);
            ssize_t w = ::write(fd, bytes.data() + off, chunk);
            if (w <= 0) break;
            off += static_cast<size_t>(w);
        }
        ::fsync(fd);
        ::close(fd);
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

void BM_SnapshotFromFile(benchmark::State &state) {
    const uint64_t n = state.range(0);
    const size_t vlen = state.range(1);
    fill(n, vlen);
    const std::string uri = "nonvolatile:" + scratch().dir + "/snap";
    {
        pss2_db_t *src = open_or_die("volatile:bench", PSS2_OPEN_READ, state);
        pss2_db_t *dst = open_or_die(uri, PSS2_OPEN_CREATE, state);
        pss2_snapshot(src, dst);
        pss2_close(src);
        pss2_close(dst);
    }
    int i = 0;
    for (auto _ : state) {
        std::string name = "volatile:back" + std::to_string(i++);
        pss2_db_t *f = open_or_die(uri, PSS2_OPEN_READ, state);
        pss2_db_t *v = open_or_die(name, PSS2_OPEN_CREATE, state);
        if (pss2_snapshot(f, v) != 0) state.SkipWithError("snapshot");
        pss2_close(f);
        pss2_close(v);
        state.PauseTiming();
        pss_sim_reset();  // the copy is dropped outside the timing
        pss_sim_log_enable(0);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * payload(n, vlen));
}

void BM_PlainRead(benchmark::State &state) {
    const uint64_t n = state.range(0);
    const size_t vlen = state.range(1);
    const std::string path = scratch().dir + "/plain";
    {
        std::string bytes(payload(n, vlen), 'p');
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (::write(fd, bytes.data(), bytes.size()) < 0) state.SkipWithError("write");
        ::close(fd);
    }
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_RDONLY);
        std::string into(payload(n, vlen), '\0');
        size_t off = 0;
        while (off < into.size()) {
            ssize_t r =
                ::read(fd, into.data() + off, std::min<size_t>(into.size() - off, size_t{1} << 20));
            if (r <= 0) break;
            off += static_cast<size_t>(r);
        }
        ::close(fd);
        benchmark::DoNotOptimize(into.data());
    }
    state.SetBytesProcessed(state.iterations() * payload(n, vlen));
}

// 64 MiB in values of 4 KiB, and in values of 100 bytes.
#define FILE_ARGS \
    Args({16384, 4096})->Args({500000, 100})->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_SnapshotToFile)->FILE_ARGS;
BENCHMARK(BM_PlainWrite)->FILE_ARGS;
BENCHMARK(BM_SnapshotFromFile)->FILE_ARGS;
BENCHMARK(BM_PlainRead)->FILE_ARGS;

// A bulk run of 1000 files of 12 KB (a database of three 4 KB values each),
// the shape of a snapshot: mode 0 opens the metatable after the files, so
// its close is deferred like theirs (one syncfs at the end of the run);
// mode 1 keeps it open for the whole run, so its close syncs the files
// first (syncfs), then itself and its directory (the order a snapshot
// needs); mode 2 is the run outside bulk mode, one fsync per file. The
// counters give the syncs of one run.
void BM_BulkRun(benchmark::State &state) {
    const int mode = static_cast<int>(state.range(0));
    constexpr int kFiles = 1000;
    pss_sim_reset();
    pss_sim_log_enable(0);
    pss_sim_create("bench", PSS2_TYPE_EXCL, 1, nullptr, &kParams);
    std::string v(4096 - 16, 'v');
    for (int i = 0; i < 3; ++i) {
        std::string k = key_of(i);
        pss_sim_put("bench", k.data(), k.size(), v.data(), v.size());
    }
    const std::string dir = scratch().dir + "/bulk";
    std::filesystem::create_directories(dir);
    struct pss_sim_disk_stats before {
    }, after{};
    for (auto _ : state) {
        pss_sim_get_disk_stats(&before);
        if (mode != 2) pss_enable_pss1optimizations();
        pss2_db_t *meta = nullptr;
        if (mode == 1) meta = open_or_die("nonvolatile:" + dir + "/meta", PSS2_OPEN_CREATE, state);
        for (int i = 0; i < kFiles; ++i) {
            pss2_db_t *src = open_or_die("volatile:bench", PSS2_OPEN_READ, state);
            pss2_db_t *dst = open_or_die("nonvolatile:" + dir + "/f" + std::to_string(i),
                                         PSS2_OPEN_CREATE, state);
            if (pss2_snapshot(src, dst) != 0) state.SkipWithError("snapshot");
            pss2_close(src);
            if (pss2_close(dst) != 0) state.SkipWithError("close");
        }
        if (mode != 1) meta = open_or_die("nonvolatile:" + dir + "/meta", PSS2_OPEN_CREATE, state);
        for (int i = 0; i < kFiles; ++i) {
            std::string k = "f" + std::to_string(i);
            pss2_datum_t kd{k.data(), static_cast<uint32_t>(k.size())}, vd{k.data(), 1};
            pss2_store(meta, &kd, &vd);
        }
        if (pss2_close(meta) != 0) state.SkipWithError("close meta");
        if (mode != 2 && pss_disable_pss1optimizations() != 0) state.SkipWithError("disable");
        pss_sim_get_disk_stats(&after);
    }
    state.counters["syncfs"] = static_cast<double>(after.syncfs_calls - before.syncfs_calls);
    state.counters["fsync"] = static_cast<double>(after.file_syncs - before.file_syncs);
    state.counters["fsync_dir"] = static_cast<double>(after.dir_syncs - before.dir_syncs);
}
BENCHMARK(BM_BulkRun)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

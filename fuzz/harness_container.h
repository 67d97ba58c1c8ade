// Harness of the stand-in's file reader: the input is the whole content of
// a file. Whatever it holds, the reader and the store's open must agree:
// a file is either intact (the walk ends at the end mark and the store can
// load it) or refused, never half read.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "container.h"
#include "harness_common.h"

namespace rerido::fuzz {

inline bool write_whole_file(const std::string &path, const uint8_t *data, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    return done == size;
}

[[noreturn]] inline void container_mismatch(const char *what, uint32_t a, uint32_t b) {
    fprintf(stderr, "container reader: %s (0x%x vs 0x%x)\n", what, a, b);
    abort();
}

// Returns 0 (libFuzzer's convention); aborts on a disagreement.
inline int run_container_reader(const uint8_t *data, size_t size) {
    fresh_store();
    const std::string path = scratch_dir() + "/input.pss";
    if (!write_whole_file(path, data, size)) return 0;

    // The reader, record by record.
    std::unique_ptr<pss_sim::ContainerReader> reader;
    uint32_t walk = pss_sim::ContainerReader::open(path, &reader);
    uint64_t records = 0;
    bool database_kind = false;
    if (walk == PSS2_OK) {
        pss_sim::Record rec;
        const pss_sim::FileHeader &hdr = reader->header();
        database_kind = hdr.kind == pss_sim::FileKind::Database;
        while ((walk = reader->next(&rec)) == PSS2_OK) {
            // Touch every byte handed out, so a view past the buffer shows.
            unsigned sum = rec.tag;
            for (char c : rec.key) sum += static_cast<unsigned char>(c);
            for (char c : rec.val) sum += static_cast<unsigned char>(c);
            (void)sum;
            ++records;
        }
        if (walk == PSS2_ITER_END) walk = PSS2_OK;
    }
    reader.reset();
    if (walk != PSS2_OK && walk != PSS2_ERR_DAMAGED && walk != PSS2_ERR_IO &&
        walk != PSS2_ERR_NOMEM)
        container_mismatch("unexpected reader status", walk, 0);

    // The whole-file check must give the same verdict and count.
    uint64_t vrecords = 0;
    uint32_t verify = pss_sim::verify_file(path, &vrecords);
    if ((verify == PSS2_OK) != (walk == PSS2_OK))
        container_mismatch("verify_file and the reader disagree", verify, walk);
    if (verify == PSS2_OK && vrecords != records)
        container_mismatch("record counts differ", static_cast<uint32_t>(vrecords),
                           static_cast<uint32_t>(records));

    // The store's own open of the same file: loads only an intact file.
    const std::string uri = "nonvolatile:" + path;
    uint32_t st = 0;
    pss2_db_t *h = pss2_open(uri.c_str(), PSS2_OPEN_READ, 0, nullptr, nullptr, &st);
    if (st == PSS2_OK) {
        if (verify != PSS2_OK) container_mismatch("the store loaded a refused file", verify, st);
        uint32_t pos = 0;
        uint32_t m = pss2_move2location(&h, 1, PSS2_POS_FIRST, &pos);
        while (m == PSS2_OK) {
            uint32_t ks = 0;
            uint32_t vs = 0;
            pss2_getkey(h, &ks);
            pss2_getvalue(h, &vs);
            m = pss2_move2location(&h, 1, PSS2_POS_NEXT, &pos);
        }
        pss2_close(h);
    } else if (st != PSS2_ERR_DAMAGED && st != PSS2_ERR_IO && st != PSS2_ERR_INVAL &&
               st != PSS2_ERR_NOMEM && st != PSS2_ERR_NOT_PERMITTED && st != PSS2_ERR_KEY_SIZE &&
               st != PSS2_ERR_VAL_SIZE) {
        container_mismatch("unexpected open status", st, 0);
    } else if (database_kind && verify != PSS2_OK && st != PSS2_ERR_DAMAGED && st != PSS2_ERR_IO &&
               st != PSS2_ERR_NOMEM) {
        // A damaged database file must be refused as damaged (a file of
        // another kind may be refused for its kind first).
        container_mismatch("a damaged database file opened with another status", verify, st);
    }
    check_no_open_handles("container reader");
    unlink(path.c_str());
    return 0;
}

}  // namespace rerido::fuzz

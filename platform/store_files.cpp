// File-backed database handles.
//
// A handle holds the file's entries in memory. Mode 0x12 replaces the name
// at open by a fresh file holding only its header (a new inode: whatever
// was named or linked there is left untouched); the records and the end
// mark follow at close, so a file whose handle was never closed well is
// refused when opened. Modes 1 and 2 load the whole file, checked, and a
// close after changes writes a complete new file under a temporary name and
// renames it over the old one, so the old file stays intact until the new
// one is whole. pss2_snapshot into a file streams the source's entries
// straight into the writer.
#include "store_files.h"

namespace pss_sim {

namespace {

bool same_params(const pss2_params_t &a, const pss2_params_t &b) {
    return a.maxkeysz == b.maxkeysz && a.maxvalsz == b.maxvalsz && a.maxndkey == b.maxndkey &&
           a.field4 == b.field4 && a.field5 == b.field5 && a.field6 == b.field6;
}

// A fresh writer for the handle's file with the handle's header: one that
// takes the name at once for a file created by the handle, one that takes
// it when complete for a rewrite. Both count the handle as open since it
// was opened, for the order of syncs in a bulk run.
uint32_t restart_writer(FileState &fs) {
    fs.writer.reset();
    fs.writer_has_records = false;
    fs.content_in_writer = false;
    WriterOptions opt;
    opt.replace = fs.create ? Replace::AtCreate : Replace::AtFinish;
    opt.open_mark = fs.open_mark;
    return ContainerWriter::create(fs.path, fs.hdr, opt, &fs.writer);
}

}  // namespace

uint32_t open_file_handle(DbHandle &h, Scheme scheme, const std::string &path, uint32_t mode,
                          uint32_t uuid, const pss2_params_t *params) {
    auto fs = std::make_unique<FileState>();
    fs->path = path;
    fs->open_mark = deferred_sync_mark();
    if (mode == PSS2_OPEN_CREATE) {
        if (params != nullptr && params->maxkeysz == 0) return PSS2_ERR_INVAL;
        fs->create = true;
        fs->hdr.kind = scheme == Scheme::Flatfile ? FileKind::FlatFile : FileKind::Database;
        fs->hdr.raw_type = PSS2_TYPE_EXCL;
        fs->hdr.uuid = uuid;
        fs->hdr.params = PSS_SIM_DEFAULT_PARAMS_INIT;
        if (params != nullptr) {
            fs->hdr.params = *params;
        } else {
            h.fstore.params_adoptable = true;
        }
        h.fstore.params = fs->hdr.params;
        uint32_t st = restart_writer(*fs);
        if (st != PSS2_OK) return st;
    } else {
        std::shared_ptr<Table> t;
        uint32_t st = load_table_file(path, &fs->hdr, &t);
        if (st != PSS2_OK) return st;
        if (fs->hdr.kind == FileKind::LsdbFlat) return PSS2_ERR_INVAL;
        h.fstore.replace(std::move(t));
        h.fstore.params = fs->hdr.params;
    }
    h.file = std::move(fs);
    return PSS2_OK;
}

uint32_t stream_into_file(DbHandle &dst, const std::shared_ptr<Table> &src,
                          const pss2_params_t &params, const Db *src_db, uint32_t flags) {
    FileState &fs = *dst.file;
    FileHeader before = fs.hdr;  // kept when the copy fails
    bool new_header = !same_params(fs.hdr.params, params);
    if (new_header) fs.hdr.params = params;
    if (fs.hdr.kind == FileKind::FlatFile && src_db != nullptr &&
        (fs.hdr.uris.empty() || fs.hdr.uris[0] != src_db->uri ||
         fs.hdr.raw_type != src_db->raw_type)) {
        fs.hdr.uris = {src_db->uri};
        fs.hdr.raw_type = src_db->raw_type;
        new_header = true;
    }
    const uint32_t raw_type = type_code(fs.hdr.raw_type) | flags;
    if (fs.hdr.raw_type != raw_type) {
        fs.hdr.raw_type = raw_type;
        new_header = true;
    }
    uint32_t st = PSS2_OK;
    if (!fs.writer || fs.writer_has_records || new_header) st = restart_writer(fs);
    if (st == PSS2_OK) {
        fs.writer_has_records = true;
        st = append_table(*fs.writer, *src);
    }
    if (st != PSS2_OK) {
        fs.hdr = std::move(before);
        return st;
    }
    fs.content_in_writer = true;
    fs.dirty = true;
    dst.fstore.replace(src);
    dst.fstore.params = params;
    dst.fstore.params_adoptable = false;
    return PSS2_OK;
}

void file_changed(DbHandle &h) {
    h.file->dirty = true;
    h.file->content_in_writer = false;
}

uint32_t persist_file(DbHandle &h) {
    FileState &fs = *h.file;
    if (!fs.create && !fs.dirty) return PSS2_OK;
    uint32_t st = PSS2_OK;
    if (!fs.content_in_writer) {
        bool new_header = !same_params(fs.hdr.params, h.fstore.params);
        if (new_header) fs.hdr.params = h.fstore.params;
        if (!fs.writer || fs.writer_has_records || new_header) st = restart_writer(fs);
        if (st == PSS2_OK) {
            fs.writer_has_records = true;
            st = append_table(*fs.writer, *h.fstore.table);
        }
    }
    if (st == PSS2_OK) st = fs.writer->finish(defer_sync());
    fs.writer.reset();
    return st;
}

}  // namespace pss_sim

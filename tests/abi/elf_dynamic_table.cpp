/*
 * Loads a whole ELF shared object into memory and collects its non-local dynamic symbols and its
 * SONAME by way of the section headers. read_dynamic_table checks the identification bytes first,
 * because they decide whether the host's own ELF structs fit the data, and then runs parse for the
 * 32-bit or 64-bit class. parse finds the tables by section type and reaches the bytes through
 * Image. The first failure puts its reason into *error and ends the work, and the caller's table
 * is assigned only after full success.
 */
#include "elf_dynamic_table.h"

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

namespace rerido::abi {

namespace {

// Gives parse one set of names for the structs of a class, so the same template body serves both.
struct Elf32Types {
    using Ehdr = Elf32_Ehdr;
    using Shdr = Elf32_Shdr;
    using Sym = Elf32_Sym;
    using Dyn = Elf32_Dyn;
    // The info byte holds the binding in its high four bits and the type in its low four: 0x12 is
    // binding 1 (global) and type 2 (function).
    static unsigned char bind(unsigned char info) { return ELF32_ST_BIND(info); }
    static unsigned char type(unsigned char info) { return ELF32_ST_TYPE(info); }
};

struct Elf64Types {
    using Ehdr = Elf64_Ehdr;
    using Shdr = Elf64_Shdr;
    using Sym = Elf64_Sym;
    using Dyn = Elf64_Dyn;
    static unsigned char bind(unsigned char info) { return ELF64_ST_BIND(info); }
    static unsigned char type(unsigned char info) { return ELF64_ST_TYPE(info); }
};

// Every offset below comes from the file, so each read is bounds-checked.
class Image {
public:
    explicit Image(std::vector<char> bytes) : bytes_(std::move(bytes)) {}

    // Copies the bytes out instead of casting a pointer, since an offset from the file need not be
    // aligned for T.
    template <typename T>
    bool read(uint64_t offset, T *out) const {
        // Subtracting after the first test avoids a sum that could wrap. In a 100-byte file, 16
        // bytes at offset 90 are refused because only 10 remain.
        if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T)) return false;
        std::memcpy(out, bytes_.data() + offset, sizeof(T));
        return true;
    }

    // NUL-terminated string at strtab_off + index, within a table of strtab_size.
    bool string_at(uint64_t strtab_off, uint64_t strtab_size, uint64_t index,
                   std::string *out) const {
        if (strtab_off > bytes_.size() || strtab_size > bytes_.size() - strtab_off ||
            index >= strtab_size)
            return false;
        const char *begin = bytes_.data() + strtab_off + index;
        // The search stops at the end of the table, so a name without a terminator is refused
        // instead of running into the bytes that follow.
        const void *nul = std::memchr(begin, '\0', strtab_size - index);
        if (nul == nullptr) return false;
        out->assign(begin, static_cast<const char *>(nul));
        return true;
    }

private:
    std::vector<char> bytes_;
};

template <typename T>
bool parse(const Image &img, DynamicTable *out, std::string *error) {
    typename T::Ehdr eh;
    // The comma expression stores the reason and then yields false; the later failure returns work
    // the same way.
    if (!img.read(0, &eh)) return *error = "short ELF header", false;
    // The loop below steps by the size of the host's struct, so a file with another entry size
    // would be read at wrong offsets.
    if (eh.e_shentsize != sizeof(typename T::Shdr))
        return *error = "unexpected section header size", false;

    std::vector<typename T::Shdr> sections(eh.e_shnum);
    for (unsigned i = 0; i < eh.e_shnum; ++i)
        if (!img.read(eh.e_shoff + uint64_t{i} * sizeof(typename T::Shdr), &sections[i]))
            return *error = "section header out of range", false;

    bool have_dynsym = false;
    for (const auto &sh : sections) {
        if (sh.sh_type == SHT_DYNSYM) {
            // sh_link is the index of the string table that holds this section's names, so it is
            // checked before it is used as an index.
            if (sh.sh_link >= sections.size()) return *error = "bad .dynsym link", false;
            const auto &strtab = sections[sh.sh_link];
            have_dynsym = true;
            // The division drops an incomplete entry at the end of the section.
            const uint64_t count = sh.sh_size / sizeof(typename T::Sym);
            for (uint64_t i = 1; i < count; ++i) {  // entry 0 is the null symbol
                typename T::Sym sym;
                if (!img.read(sh.sh_offset + i * sizeof(typename T::Sym), &sym))
                    return *error = "symbol out of range", false;
                const unsigned char bind = T::bind(sym.st_info);
                // Local symbols take no part in dynamic linking between objects, so they go into
                // neither list.
                if (bind == STB_LOCAL) continue;
                DynamicSymbol d;
                if (!img.string_at(strtab.sh_offset, strtab.sh_size, sym.st_name, &d.name))
                    return *error = "symbol name out of range", false;
                const unsigned char type = T::type(sym.st_info);
                d.kind = type == STT_FUNC || type == STT_GNU_IFUNC ? SymbolKind::Function
                         : type == STT_OBJECT || type == STT_TLS   ? SymbolKind::Variable
                                                                   : SymbolKind::Other;
                d.weak = bind == STB_WEAK;
                (sym.st_shndx == SHN_UNDEF ? out->undefined : out->defined).push_back(std::move(d));
            }
        } else if (sh.sh_type == SHT_DYNAMIC) {
            if (sh.sh_link >= sections.size()) return *error = "bad .dynamic link", false;
            const auto &strtab = sections[sh.sh_link];
            const uint64_t count = sh.sh_size / sizeof(typename T::Dyn);
            for (uint64_t i = 0; i < count; ++i) {
                typename T::Dyn dyn;
                if (!img.read(sh.sh_offset + i * sizeof(typename T::Dyn), &dyn))
                    return *error = "dynamic entry out of range", false;
                // DT_NULL ends the dynamic array; entries after it in the section are padding.
                if (dyn.d_tag == DT_NULL) break;
                if (dyn.d_tag == DT_SONAME &&
                    !img.string_at(strtab.sh_offset, strtab.sh_size, dyn.d_un.d_val, &out->soname))
                    return *error = "SONAME out of range", false;
            }
        }
    }
    if (!have_dynsym) return *error = "no .dynsym section", false;
    return true;
}

}  // namespace

bool read_dynamic_table(const std::string &path, DynamicTable *out, std::string *error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return *error = "cannot open " + path, false;
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The size test comes first, as it also makes the later reads of bytes[EI_DATA] and
    // bytes[EI_CLASS] valid.
    if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0)
        return *error = path + " is not an ELF file", false;
    if (bytes[EI_DATA] != ELFDATA2LSB && bytes[EI_DATA] != ELFDATA2MSB)
        return *error = "unknown ELF byte order", false;
    // The checked object is built on this host, so its byte order is ours.
    const bool host_little = [] {
        // On a little-endian host the first byte in memory of the 16-bit value 1 is 1, on a
        // big-endian host it is 0.
        const uint16_t one = 1;
        unsigned char first;
        std::memcpy(&first, &one, 1);
        return first == 1;
    }();
    if ((bytes[EI_DATA] == ELFDATA2LSB) != host_little)
        return *error = "ELF byte order differs from the host's", false;
    // Read before the next line moves the vector away.
    const char cls = bytes[EI_CLASS];
    Image img(std::move(bytes));
    // A local table keeps a parse that fails halfway from leaving partial lists in *out.
    DynamicTable table;
    bool ok = cls == ELFCLASS64   ? parse<Elf64Types>(img, &table, error)
              : cls == ELFCLASS32 ? parse<Elf32Types>(img, &table, error)
                                  : (*error = "unknown ELF class", false);
    if (ok) *out = std::move(table);
    return ok;
}

}  // namespace rerido::abi

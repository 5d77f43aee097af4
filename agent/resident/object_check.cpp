// The checks of object_check.h. Every field is copied out of the image
// (memcpy: the image need not be aligned) and every range is tested with
// overflow-checked arithmetic before anything at its far end is read.
#include "object_check.h"

#include <elf.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace dorv::object {

namespace {

constexpr uint64_t page_size = 4096;

struct Range {
    uint64_t at, size;
};

// [at, at + size) lies inside [0, limit).
bool inside(uint64_t at, uint64_t size, uint64_t limit) {
    uint64_t end;
    return !__builtin_add_overflow(at, size, &end) && end <= limit;
}

// [at, at + size) lies inside [outer_at, outer_at + outer_size).
bool within(uint64_t at, uint64_t size, uint64_t outer_at, uint64_t outer_size) {
    return at >= outer_at && inside(at - outer_at, size, outer_size);
}

template <typename T>
T read_at(std::span<const unsigned char> image, uint64_t at) {
    T value;
    memcpy(&value, image.data() + at, sizeof value);
    return value;
}

std::string hex(uint64_t n) {
    char text[24];
    snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(n));
    return text;
}

class Checker {
  public:
    Checker(std::span<const unsigned char> image, std::string* why) : image_(image), why_(why) {}

    bool run(std::string_view* manifest) {
        return header() && segments() && sections(manifest) && dynamic_entries();
    }

  private:
    bool fail(std::string text) {
        *why_ = std::move(text);
        return false;
    }

    bool in_file(uint64_t at, uint64_t size) const { return inside(at, size, image_.size()); }

    bool header() {
        if (image_.size() < sizeof(Elf64_Ehdr))
            return fail("it is " + std::to_string(image_.size()) +
                        " bytes, shorter than an ELF header");
        eh_ = read_at<Elf64_Ehdr>(image_, 0);
        if (memcmp(eh_.e_ident, ELFMAG, SELFMAG) != 0) return fail("it has no ELF header");
        if (eh_.e_ident[EI_CLASS] != ELFCLASS64 || eh_.e_ident[EI_DATA] != ELFDATA2LSB ||
            eh_.e_ident[EI_VERSION] != EV_CURRENT)
            return fail("its ELF header is not of a 64-bit little-endian object of version 1");
        if (eh_.e_ident[EI_OSABI] != ELFOSABI_SYSV && eh_.e_ident[EI_OSABI] != ELFOSABI_GNU)
            return fail("its ELF header names another system's ABI");
        for (int i = EI_ABIVERSION; i < EI_NIDENT; ++i)
            if (eh_.e_ident[i] != 0)
                return fail("its ELF header's identification has bytes set past the ABI");
        if (eh_.e_type != ET_DYN)
            return fail("it is not a shared object (ELF type " + std::to_string(eh_.e_type) + ")");
        if (eh_.e_machine != EM_X86_64) return fail("it is not built for x86-64");
        if (eh_.e_version != EV_CURRENT || eh_.e_ehsize != sizeof(Elf64_Ehdr) ||
            eh_.e_phentsize != sizeof(Elf64_Phdr) || eh_.e_shentsize != sizeof(Elf64_Shdr))
            return fail("its ELF header gives sizes other than those of 64-bit ELF headers");
        if (eh_.e_phnum == 0 || eh_.e_phnum == PN_XNUM)
            return fail("its ELF header lists no program headers");
        if (!in_file(eh_.e_phoff, uint64_t{eh_.e_phnum} * sizeof(Elf64_Phdr)))
            return fail("its program headers (" + std::to_string(eh_.e_phnum) + " at " +
                        hex(eh_.e_phoff) + ") lie outside the file of " +
                        std::to_string(image_.size()) + " bytes");
        if (eh_.e_shnum == 0 || eh_.e_shstrndx >= eh_.e_shnum)
            return fail("its ELF header lists no section headers, or no section of section names");
        if (!in_file(eh_.e_shoff, uint64_t{eh_.e_shnum} * sizeof(Elf64_Shdr)))
            return fail("its section headers (" + std::to_string(eh_.e_shnum) + " at " +
                        hex(eh_.e_shoff) + ") lie outside the file of " +
                        std::to_string(image_.size()) + " bytes");
        return true;
    }

    // The loaded segment whose memory holds [at, at + size), or null.
    const Elf64_Phdr* load_holding(uint64_t at, uint64_t size) const {
        for (const Elf64_Phdr& p : loads_)
            if (within(at, size, p.p_vaddr, p.p_memsz)) return &p;
        return nullptr;
    }

    // [vaddr, vaddr + size) in memory, backed by file bytes from offset: a
    // loaded segment holds it, at the same distance from its start in the
    // file as in memory, and inside the part it maps from the file.
    bool mapped_from_file(uint64_t vaddr, uint64_t offset, uint64_t size,
                          const Elf64_Phdr** holder) const {
        const Elf64_Phdr* p = load_holding(vaddr, size);
        if (p == nullptr || offset < p->p_offset || offset - p->p_offset != vaddr - p->p_vaddr)
            return false;
        if (!within(offset, size, p->p_offset, p->p_filesz)) return false;
        if (holder) *holder = p;
        return true;
    }

    bool segments() {
        phdrs_.resize(eh_.e_phnum);
        for (size_t i = 0; i < phdrs_.size(); ++i)
            phdrs_[i] = read_at<Elf64_Phdr>(image_, eh_.e_phoff + i * sizeof(Elf64_Phdr));
        int dynamic_count = 0;
        for (size_t i = 0; i < phdrs_.size(); ++i) {
            const Elf64_Phdr& p = phdrs_[i];
            const std::string which = "its program header " + std::to_string(i);
            if (!in_file(p.p_offset, p.p_filesz))
                return fail(which + " maps bytes " + hex(p.p_offset) + " to " +
                            hex(p.p_offset + p.p_filesz) + ", outside the file of " +
                            std::to_string(image_.size()) + " bytes");
            if (p.p_type == PT_DYNAMIC) ++dynamic_count;
            if (p.p_type != PT_LOAD) continue;
            if (p.p_filesz > p.p_memsz)
                return fail(which + " maps more of the file than the segment holds");
            // The dynamic linker reads every loaded segment's tables itself.
            if ((p.p_flags & PF_R) == 0)
                return fail(which + " is a loaded segment that cannot be read");
            if (p.p_align < page_size || (p.p_align & (p.p_align - 1)) != 0 ||
                (p.p_vaddr - p.p_offset) % p.p_align != 0)
                return fail(which + " has an alignment that does not fit its offset and address");
            if (!inside(p.p_vaddr, p.p_memsz, UINT64_C(1) << 47))
                return fail(which + " lies outside the address space");
            if (!loads_.empty() && p.p_vaddr < loads_.back().p_vaddr + loads_.back().p_memsz)
                return fail(which + " overlaps or comes before the loaded segment ahead of it");
            loads_.push_back(p);
        }
        if (loads_.empty()) return fail("it has no loadable segment");
        if (dynamic_count != 1)
            return fail("it has " + std::to_string(dynamic_count) + " dynamic segments, not one");
        for (size_t i = 0; i < phdrs_.size(); ++i) {
            const Elf64_Phdr& p = phdrs_[i];
            const std::string which = "its program header " + std::to_string(i);
            switch (p.p_type) {
                case PT_DYNAMIC:
                case PT_NOTE:
                case PT_GNU_PROPERTY:
                case PT_INTERP:
                case PT_PHDR:
                case PT_GNU_EH_FRAME:
                    if (p.p_filesz != p.p_memsz ||
                        !mapped_from_file(p.p_vaddr, p.p_offset, p.p_filesz, nullptr))
                        return fail(which + " (type " + hex(p.p_type) +
                                    ") is not inside a loaded segment");
                    if (p.p_type == PT_DYNAMIC) dynamic_ = p;
                    if (p.p_type == PT_PHDR &&
                        (p.p_offset != eh_.e_phoff ||
                         p.p_filesz != uint64_t{eh_.e_phnum} * sizeof(Elf64_Phdr)))
                        return fail(which + " does not describe the program headers");
                    break;
                case PT_TLS:
                    if (p.p_filesz > p.p_memsz ||
                        !mapped_from_file(p.p_vaddr, p.p_offset, p.p_filesz, nullptr))
                        return fail(which +
                                    " (the thread-local image) is not inside a loaded segment");
                    break;
                case PT_GNU_RELRO: {
                    const Elf64_Phdr* holder = load_holding(p.p_vaddr, p.p_memsz);
                    if (holder == nullptr || (holder->p_flags & PF_W) == 0)
                        return fail(
                            which +
                            " (the part made read-only after relocation) is not inside a writable "
                            "loaded segment");
                    break;
                }
                default: break;
            }
        }
        if (dynamic_.p_filesz < sizeof(Elf64_Dyn)) return fail("its dynamic segment is empty");
        return true;
    }

    bool sections(std::string_view* manifest) {
        const auto shdr = [&](size_t i) {
            return read_at<Elf64_Shdr>(image_, eh_.e_shoff + i * sizeof(Elf64_Shdr));
        };
        const Elf64_Shdr names = shdr(eh_.e_shstrndx);
        if (names.sh_type != SHT_STRTAB || names.sh_size == 0 ||
            !in_file(names.sh_offset, names.sh_size))
            return fail(
                "its section of section names lies outside the file or is not a string table");
        const std::string_view name_table(
            reinterpret_cast<const char*>(image_.data()) + names.sh_offset, names.sh_size);
        int found_manifest = 0, found_dynamic = 0;
        for (size_t i = 0; i < eh_.e_shnum; ++i) {
            const Elf64_Shdr s = shdr(i);
            if (s.sh_name >= name_table.size())
                return fail("its section " + std::to_string(i) + " has no name");
            const std::string_view rest = name_table.substr(s.sh_name);
            const size_t nul = rest.find('\0');
            if (nul == std::string_view::npos)
                return fail("its section " + std::to_string(i) + " has no name");
            const std::string_view name = rest.substr(0, nul);
            const std::string which =
                "its section " + std::string(name.empty() ? "(unnamed)" : name);
            const bool in_memory_only = s.sh_type == SHT_NOBITS;
            if (!in_memory_only && s.sh_type != SHT_NULL && !in_file(s.sh_offset, s.sh_size))
                return fail(which + " lies outside the file of " + std::to_string(image_.size()) +
                            " bytes");
            if ((s.sh_flags & SHF_ALLOC) != 0 && s.sh_size > 0 &&
                !(in_memory_only && (s.sh_flags & SHF_TLS))) {
                const Elf64_Phdr* holder = nullptr;
                const bool held =
                    in_memory_only ? (holder = load_holding(s.sh_addr, s.sh_size)) != nullptr
                                   : mapped_from_file(s.sh_addr, s.sh_offset, s.sh_size, &holder);
                if (!held) return fail(which + " is not inside a loaded segment");
                if (((s.sh_flags & SHF_WRITE) && !(holder->p_flags & PF_W)) ||
                    ((s.sh_flags & SHF_EXECINSTR) && !(holder->p_flags & PF_X)))
                    return fail(which + " lies in a loaded segment without the access it needs");
            }
            if (s.sh_type == SHT_DYNAMIC) {
                ++found_dynamic;
                if (s.sh_offset != dynamic_.p_offset || s.sh_addr != dynamic_.p_vaddr ||
                    s.sh_size != dynamic_.p_filesz)
                    return fail("its dynamic segment is not where its section .dynamic is");
            }
            if (name == manifest_section) {
                ++found_manifest;
                if (s.sh_type != SHT_PROGBITS || s.sh_size == 0)
                    return fail("its section " + std::string(manifest_section) + " holds no text");
                *manifest = std::string_view(
                    reinterpret_cast<const char*>(image_.data()) + s.sh_offset, s.sh_size);
            }
        }
        if (found_dynamic != 1)
            return fail("it has " + std::to_string(found_dynamic) + " sections .dynamic, not one");
        if (found_manifest != 1)
            return fail(found_manifest == 0
                            ? "it carries no manifest (no section " +
                                  std::string(manifest_section) + ")"
                            : "it has more than one section " + std::string(manifest_section));
        return true;
    }

    // The dynamic linker follows the dynamic entries through their
    // addresses: each table they name lies in a loaded segment, and the
    // list ends inside its segment.
    bool dynamic_entries() {
        const uint64_t count = dynamic_.p_filesz / sizeof(Elf64_Dyn);
        uint64_t address[DT_NUM] = {}, size[DT_NUM] = {};
        bool present[DT_NUM] = {}, ended = false;
        uint64_t gnu_hash = 0, versym = 0, verneed = 0, verdef = 0;
        std::vector<uint64_t> string_offsets;
        for (uint64_t k = 0; k < count; ++k) {
            const auto d = read_at<Elf64_Dyn>(image_, dynamic_.p_offset + k * sizeof(Elf64_Dyn));
            const auto tag = d.d_tag;
            const uint64_t value = d.d_un.d_val;
            if (tag == DT_NULL) {
                ended = true;
                break;
            }
            if (tag >= 0 && tag < DT_NUM) {
                present[tag] = true;
                address[tag] = size[tag] = value;
            }
            if (tag == DT_NEEDED || tag == DT_SONAME || tag == DT_RPATH || tag == DT_RUNPATH)
                string_offsets.push_back(value);
            if (tag == DT_GNU_HASH) gnu_hash = value;
            if (tag == DT_VERSYM) versym = value;
            if (tag == DT_VERNEED) verneed = value;
            if (tag == DT_VERDEF) verdef = value;
        }
        if (!ended) return fail("its dynamic entries do not end inside the dynamic segment");
        struct Table {
            int base, length;  // length -1: a table whose size is not given here
            const char* what;
        };
        constexpr Table tables[] = {
            {DT_STRTAB, DT_STRSZ, "string table"},
            {DT_SYMTAB, -1, "symbol table"},
            {DT_HASH, -1, "hash table"},
            {DT_RELA, DT_RELASZ, "relocations"},
            {DT_JMPREL, DT_PLTRELSZ, "PLT relocations"},
            {DT_INIT_ARRAY, DT_INIT_ARRAYSZ, "init array"},
            {DT_FINI_ARRAY, DT_FINI_ARRAYSZ, "fini array"},
            {DT_INIT, -1, "init function"},
            {DT_FINI, -1, "fini function"},
            {DT_PLTGOT, -1, "global offset table"},
            {DT_REL, DT_RELSZ, "relocations"},
        };
        for (const Table& t : tables) {
            if (!present[t.base]) continue;
            const uint64_t length = t.length < 0 ? 1 : size[t.length];
            if (load_holding(address[t.base], length) == nullptr)
                return fail("its dynamic entries place the " + std::string(t.what) +
                            " outside its loaded segments");
        }
        for (uint64_t at : {gnu_hash, versym, verneed, verdef})
            if (at != 0 && load_holding(at, 1) == nullptr)
                return fail("its dynamic entries place a symbol table outside its loaded segments");
        if (!present[DT_STRTAB] || !present[DT_SYMTAB])
            return fail("its dynamic entries name no symbols");
        for (uint64_t offset : string_offsets)
            if (offset >= size[DT_STRSZ])
                return fail("its dynamic entries name a text past the string table");
        return true;
    }

    std::span<const unsigned char> image_;
    std::string* why_;
    Elf64_Ehdr eh_{};
    std::vector<Elf64_Phdr> phdrs_;
    std::vector<Elf64_Phdr> loads_;
    Elf64_Phdr dynamic_{};
};

}  // namespace

bool check(std::span<const unsigned char> image, std::string_view* manifest, std::string* why) {
    return Checker(image, why).run(manifest);
}

}  // namespace dorv::object

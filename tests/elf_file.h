/*
 * elf_file.h - just enough of an ELF64 reader for the tests that check what
 * a built program or library carries: sections, symbol tables and the
 * dynamic section's NEEDED and SONAME entries.
 */
#ifndef VADMEL_TESTS_ELF_FILE_H
#define VADMEL_TESTS_ELF_FILE_H

#include <elf.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

struct Elf {
    std::string data;

    static Elf load(const char *path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return Elf{ss.str()};
    }
    bool valid() const {
        return data.size() >= sizeof(Elf64_Ehdr) && data.compare(0, 4, ELFMAG) == 0;
    }
    const Elf64_Ehdr *eh() const { return reinterpret_cast<const Elf64_Ehdr *>(data.data()); }
    const Elf64_Shdr *sections() const {
        return reinterpret_cast<const Elf64_Shdr *>(data.data() + eh()->e_shoff);
    }
    std::string section_name(const Elf64_Shdr &s) const {
        const Elf64_Shdr &names = sections()[eh()->e_shstrndx];
        return data.c_str() + names.sh_offset + s.sh_name;
    }
    const Elf64_Shdr *find(const std::string &name) const {
        for (int i = 0; i < eh()->e_shnum; i++)
            if (section_name(sections()[i]) == name) return &sections()[i];
        return nullptr;
    }
    std::string contents(const Elf64_Shdr &s) const { return data.substr(s.sh_offset, s.sh_size); }
    /* Defined symbols of a symbol table section: name -> value. */
    std::map<std::string, Elf64_Sym> symbols(const char *table) const {
        std::map<std::string, Elf64_Sym> out;
        const Elf64_Shdr *t = find(table);
        if (t == nullptr) return out;
        const Elf64_Shdr &strs = sections()[t->sh_link];
        auto *syms = reinterpret_cast<const Elf64_Sym *>(data.data() + t->sh_offset);
        for (size_t i = 0; i < t->sh_size / sizeof(Elf64_Sym); i++) {
            if (syms[i].st_shndx == SHN_UNDEF || syms[i].st_name == 0) continue;
            out[data.c_str() + strs.sh_offset + syms[i].st_name] = syms[i];
        }
        return out;
    }
    /* Entries of the dynamic section with the given tag that name a string
     * (DT_NEEDED, DT_SONAME). */
    std::vector<std::string> dynamic_strings(Elf64_Sxword tag) const {
        std::vector<std::string> out;
        const Elf64_Shdr *d = find(".dynamic");
        if (d == nullptr) return out;
        const Elf64_Shdr &strs = sections()[d->sh_link];
        auto *dyn = reinterpret_cast<const Elf64_Dyn *>(data.data() + d->sh_offset);
        for (size_t i = 0; i < d->sh_size / sizeof(Elf64_Dyn) && dyn[i].d_tag != DT_NULL; i++)
            if (dyn[i].d_tag == tag) out.push_back(data.c_str() + strs.sh_offset + dyn[i].d_un.d_val);
        return out;
    }
};

#endif

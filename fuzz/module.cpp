// A module version's two files as outside input: the object's structure
// checks (object_check.h) on any bytes, and the manifest's parser on any
// text. The first byte picks which; the rest is the file. The checks must
// read nothing outside the input (ASan sees to that) and what they accept
// must hold what they promise: every segment's file range and the manifest
// section inside the file, and a parsed manifest that names its module,
// with an object line only at its end.
#include <elf.h>

#include <cstring>
#include <string>
#include <string_view>

#include "fuzz.h"
#include "protocol/manifest.h"
#include "object_check.h"

namespace {

void object(const uint8_t* data, size_t size) {
    std::string_view section;
    std::string why;
    if (!dorv::object::check({data, size}, &section, &why)) {
        FUZZ_CHECK(!why.empty(), "a refusal without a reason");
        return;
    }
    const auto* begin = reinterpret_cast<const char*>(data);
    FUZZ_CHECK(section.data() >= begin && section.data() + section.size() <= begin + size,
               "the manifest section lies outside the file");
    Elf64_Ehdr eh;
    memcpy(&eh, data, sizeof eh);
    for (size_t i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr p;
        memcpy(&p, data + eh.e_phoff + i * sizeof p, sizeof p);
        FUZZ_CHECK(p.p_offset <= size && p.p_filesz <= size - p.p_offset,
                   "a segment outside the file");
        if (p.p_type == PT_LOAD)
            FUZZ_CHECK(p.p_filesz <= p.p_memsz && (p.p_flags & PF_R), "a loaded segment unfit");
    }
}

void manifest_text(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    dorv::manifest::Manifest m;
    std::string why;
    if (!dorv::manifest::parse(text, &m, &why)) {
        FUZZ_CHECK(!why.empty(), "a refusal without a reason");
        return;
    }
    FUZZ_CHECK(!m.module.empty(), "a manifest without its module");
    const std::string_view part = dorv::manifest::section_part(text, m);
    FUZZ_CHECK(part.size() <= text.size(), "the section part outgrows the text");
    if (m.object) {
        FUZZ_CHECK(
            m.object_line_at < text.size() && text.substr(m.object_line_at).starts_with("object "),
            "the object line is not where it was found");
        FUZZ_CHECK(m.object->sha256.size() == 64, "a digest of another length");
        // The section part parses alone to the same entries, without the object.
        dorv::manifest::Manifest again;
        FUZZ_CHECK(dorv::manifest::parse(part, &again, &why),
                   "the section part does not parse alone");
        FUZZ_CHECK(
            !again.object && again.entries.size() == m.entries.size() && again.module == m.module,
            "the section part parses to another manifest");
    }
    FUZZ_CHECK(dorv::manifest::same_section(part, part), "a section unlike itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1) manifest_text(data + 1, size - 1);
    else object(data + 1, size - 1);
    return 0;
}

// The structure of a module object, checked in memory before the dynamic
// linker maps any of it: an ELF header of a 64-bit little-endian x86-64
// shared object, program and section header tables inside the file, every
// segment's file range inside the file, the segments the dynamic linker
// reads through their addresses (dynamic, notes, TLS image, RELRO, the
// program headers) inside a loaded segment, every allocated section inside
// the loaded segment that covers it (at the same offset from the segment's
// start in the file and in memory, writable sections in writable segments,
// code in executable ones), and the dynamic segment where the section table
// says the .dynamic section is. A header byte flipped or a file cut short
// is refused here, with the reason, instead of faulting in the loader.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace dorv::object {

inline constexpr std::string_view manifest_section = ".dorv.manifest";

// Checks image (the whole file); on success *manifest is the contents of
// the section .dorv.manifest (inside image). False with *why.
bool check(std::span<const unsigned char> image, std::string_view* manifest, std::string* why);

}  // namespace dorv::object

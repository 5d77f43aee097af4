// The manifest of a loadable module version: the module it belongs to and
// the cells and globals its code asks for, by name, kind and size. Shared
// by the agent (which checks a version against the program's live name
// table before loading it) and dorv-host (which checks it against every
// version loaded so far).
//
// Format 2 is text, one entry per line, the name last so that it may hold
// blanks:
//
//   dorv-manifest 2
//   module score
//   global 8 score
//   cell best
//
// The module carries it NUL-terminated in its section .dorv.manifest (the
// symbol dorv.manifest). The build copies that section beside the module
// as NAME.vN.manifest and adds one last line, which an object cannot carry
// about itself: its size in bytes and its SHA-256, in lower-case hex.
//
//   object 15960 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08
//
// So the file beside is the section's text and that line; a version is
// whole when its object has that size and digest. A version is named
// NAME.vN.so, N a decimal number, and NAME is the module its manifest
// names.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorv::manifest {

inline constexpr int format = 2;
inline constexpr size_t file_cap = 1 << 20;
inline constexpr std::string_view header = "dorv-manifest ";

enum class Kind { cell, global };

inline const char* kind_word(Kind k) { return k == Kind::cell ? "cell" : "global"; }

struct Entry {
    std::string name;
    Kind kind = Kind::cell;
    uint64_t size = 16;  // a cell's is always 16
};

// What the build wrote about the object: only in the file beside.
struct Object {
    uint64_t size = 0;
    std::string sha256;  // 64 lower-case hex digits
};

struct Manifest {
    std::string module;
    std::vector<Entry> entries;
    std::optional<Object> object;
    size_t object_line_at = std::string::npos;  // where the object line starts in the text
};

inline bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

inline bool decimal(std::string_view text, uint64_t* out) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = n;
    return true;
}

// Parses text; false with *error saying what is wrong. The object line may
// only come last.
inline bool parse(std::string_view text, Manifest* out, std::string* error) {
    if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    if (text.size() > file_cap) return *error = "the manifest is larger than 1 MiB", false;
    if (text.find('\0') != std::string_view::npos)
        return *error = "the manifest holds a NUL byte", false;
    size_t at = 0;
    int line_number = 0;
    std::map<std::string, bool, std::less<>> seen;
    *out = Manifest{};
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const size_t line_at = at;
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++line_number;
        auto bad = [&](const std::string& why) {
            *error = "manifest line " + std::to_string(line_number) + ": " + why;
            return false;
        };
        if (line_number == 1) {
            if (!line.starts_with(header))
                return bad("not a module manifest (it starts with \"dorv-manifest 2\")");
            const std::string_view number = line.substr(header.size());
            if (number != std::to_string(format))
                return bad("built for manifest format " + std::string(number) +
                           "; this host reads format " + std::to_string(format));
            continue;
        }
        if (line.empty()) continue;
        if (out->object) return bad("the object line must be the last");
        if (line.starts_with("module ")) {
            if (!out->module.empty()) return bad("the module is named twice");
            out->module = line.substr(7);
            if (out->module.empty()) return bad("a module without a name");
            continue;
        }
        if (line.starts_with("object ")) {
            const std::string_view rest = line.substr(7);
            const size_t blank = rest.find(' ');
            Object o;
            if (blank == std::string_view::npos || !decimal(rest.substr(0, blank), &o.size) ||
                !is_sha256_hex(rest.substr(blank + 1)))
                return bad(
                    "the object line is \"object SIZE SHA256\" (bytes, then 64 lower-case hex "
                    "digits)");
            o.sha256 = rest.substr(blank + 1);
            out->object = std::move(o);
            out->object_line_at = line_at;
            continue;
        }
        Entry e;
        if (line.starts_with("cell ")) {
            e.kind = Kind::cell;
            e.name = line.substr(5);
        } else if (line.starts_with("global ")) {
            e.kind = Kind::global;
            const std::string_view rest = line.substr(7);
            const size_t blank = rest.find(' ');
            if (blank == std::string_view::npos || blank == 0)
                return bad("a global is \"global SIZE NAME\"");
            if (!decimal(rest.substr(0, blank), &e.size))
                return bad("the size is not a number of bytes");
            e.name = rest.substr(blank + 1);
        } else {
            return bad("an entry is \"module NAME\", \"cell NAME\" or \"global SIZE NAME\"");
        }
        if (e.name.empty()) return bad("an entry without a name");
        if (!seen.emplace(e.name, true).second)
            return bad("the name " + e.name + " is declared twice");
        out->entries.push_back(std::move(e));
    }
    if (line_number == 0) return *error = "the manifest is empty", false;
    if (out->module.empty())
        return *error = "the manifest names no module (a line \"module NAME\")", false;
    return true;
}

// The text of the file beside without its object line: what the module's
// section must hold (the section's NUL left off).
inline std::string_view section_part(std::string_view beside_text, const Manifest& parsed) {
    return parsed.object_line_at == std::string::npos
               ? beside_text
               : beside_text.substr(0, parsed.object_line_at);
}

// Whether a module's section text equals the file beside without its
// object line; a trailing NUL or last newline on either side does not count.
inline bool same_section(std::string_view section, std::string_view beside_part) {
    for (std::string_view* text : {&section, &beside_part}) {
        if (!text->empty() && text->back() == '\0') text->remove_suffix(1);
        if (!text->empty() && text->back() == '\n') text->remove_suffix(1);
    }
    return section == beside_part;
}

// What a name already is: its kind and size, and where that was seen.
struct Known {
    Kind kind;
    uint64_t size;
    std::string where;
};

// The first entry of m that the known names forbid, as a message naming
// the name, both kinds or both sizes and where the old one was seen; empty
// when there is none.
inline std::string conflict(const Manifest& m,
                            const std::map<std::string, Known, std::less<>>& known) {
    for (const Entry& e : m.entries) {
        auto it = known.find(e.name);
        if (it == known.end()) continue;
        const Known& k = it->second;
        if (k.kind != e.kind)
            return "the name " + e.name + " is a " + kind_word(k.kind) + " in " + k.where +
                   " and a " + kind_word(e.kind) + " here; restart to retype";
        if (e.kind == Kind::global && k.size != e.size)
            return "the global " + e.name + " is " + std::to_string(k.size) + " bytes in " +
                   k.where + " and " + std::to_string(e.size) + " bytes here; restart to retype";
    }
    return {};
}

// NAME and N of a file named NAME.vN.so (the directory left off), or nothing.
struct VersionName {
    std::string module;
    uint64_t version;
};
inline std::optional<VersionName> version_name(std::string_view path) {
    if (const size_t slash = path.rfind('/'); slash != std::string_view::npos)
        path.remove_prefix(slash + 1);
    if (!path.ends_with(".so")) return std::nullopt;
    path.remove_suffix(3);
    const size_t v = path.rfind(".v");
    if (v == std::string_view::npos || v == 0 || v + 2 == path.size() || path.size() - v > 20)
        return std::nullopt;
    uint64_t n = 0;
    for (char c : path.substr(v + 2)) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return VersionName{std::string(path.substr(0, v)), n};
}

// The manifest's path beside a module NAME.vN.so: NAME.vN.manifest.
inline std::string beside(std::string_view so_path) {
    std::string p(so_path);
    if (p.ends_with(".so")) p.resize(p.size() - 3);
    return p + ".manifest";
}

// Opens path for reading without waiting on it (a FIFO or a device named
// as a manifest or an object must not hold up the caller) and only when it
// is a regular file; -1 with *error naming the file and the reason.
inline int open_regular(const std::string& path, std::string* error,
                        struct stat* st_out = nullptr) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return *error = "cannot read " + path + ": " + strerror(errno), -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = path + " is not a regular file";
        close(fd);
        return -1;
    }
    if (st_out != nullptr) *st_out = st;
    return fd;
}

// Reads a whole regular file of at most file_cap bytes; false with *error.
inline bool read_file(const std::string& path, std::string* out, std::string* error) {
    const int fd = open_regular(path, error);
    if (fd < 0) return false;
    out->clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = "cannot read " + path + ": " + strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0) break;
        out->append(buf, static_cast<size_t>(n));
        if (out->size() > file_cap) {
            close(fd);
            return *error = path + " is larger than 1 MiB", false;
        }
    }
    close(fd);
    return true;
}

}  // namespace dorv::manifest

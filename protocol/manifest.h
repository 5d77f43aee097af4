// The manifest of a loadable module version: the cells and globals its
// code asks for, by name, kind and size. Shared by the agent (which checks
// a version against the program's live name table before loading it) and
// dorv-host (which checks it against every version loaded so far).
//
// Format 1 is text, one entry per line, the name last so that it may hold
// blanks:
//
//   dorv-manifest 1
//   global 8 score
//   cell best
//
// The module carries it NUL-terminated in its section .dorv.manifest (the
// symbol dorv.manifest), and the build copies that section beside the
// module as NAME.vN.manifest. A version is named NAME.vN.so, N a decimal
// number.
#pragma once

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

inline constexpr int format = 1;
inline constexpr size_t file_cap = 1 << 20;
inline constexpr std::string_view header = "dorv-manifest ";

enum class Kind { cell, global };

inline const char* kind_word(Kind k) { return k == Kind::cell ? "cell" : "global"; }

struct Entry {
    std::string name;
    Kind kind = Kind::cell;
    uint64_t size = 16;  // a cell's is always 16
};

struct Manifest {
    std::vector<Entry> entries;
};

// Parses text; false with *error saying what is wrong.
inline bool parse(std::string_view text, Manifest* out, std::string* error) {
    if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    if (text.size() > file_cap) return *error = "the manifest is larger than 1 MiB", false;
    if (text.find('\0') != std::string_view::npos) return *error = "the manifest holds a NUL byte", false;
    size_t at = 0;
    int line_number = 0;
    std::map<std::string, bool, std::less<>> seen;
    out->entries.clear();
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++line_number;
        auto bad = [&](const std::string& why) {
            *error = "manifest line " + std::to_string(line_number) + ": " + why;
            return false;
        };
        if (line_number == 1) {
            if (!line.starts_with(header)) return bad("not a module manifest (it starts with \"dorv-manifest 1\")");
            const std::string_view number = line.substr(header.size());
            if (number != std::to_string(format))
                return bad("built for manifest format " + std::string(number) + "; this host reads format " +
                           std::to_string(format));
            continue;
        }
        if (line.empty()) continue;
        Entry e;
        if (line.starts_with("cell ")) {
            e.kind = Kind::cell;
            e.name = line.substr(5);
        } else if (line.starts_with("global ")) {
            e.kind = Kind::global;
            const std::string_view rest = line.substr(7);
            const size_t blank = rest.find(' ');
            if (blank == std::string_view::npos || blank == 0) return bad("a global is \"global SIZE NAME\"");
            uint64_t size = 0;
            for (char c : rest.substr(0, blank)) {
                if (c < '0' || c > '9' || size > (UINT64_MAX - 9) / 10) return bad("the size is not a number of bytes");
                size = size * 10 + static_cast<uint64_t>(c - '0');
            }
            e.size = size;
            e.name = rest.substr(blank + 1);
        } else {
            return bad("an entry is \"cell NAME\" or \"global SIZE NAME\"");
        }
        if (e.name.empty()) return bad("an entry without a name");
        if (!seen.emplace(e.name, true).second) return bad("the name " + e.name + " is declared twice");
        out->entries.push_back(std::move(e));
    }
    if (line_number == 0) return *error = "the manifest is empty", false;
    return true;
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
inline std::string conflict(const Manifest& m, const std::map<std::string, Known, std::less<>>& known) {
    for (const Entry& e : m.entries) {
        auto it = known.find(e.name);
        if (it == known.end()) continue;
        const Known& k = it->second;
        if (k.kind != e.kind)
            return "the name " + e.name + " is a " + kind_word(k.kind) + " in " + k.where + " and a " +
                   kind_word(e.kind) + " here; restart to retype";
        if (e.kind == Kind::global && k.size != e.size)
            return "the global " + e.name + " is " + std::to_string(k.size) + " bytes in " + k.where + " and " +
                   std::to_string(e.size) + " bytes here; restart to retype";
    }
    return {};
}

// NAME and N of a file named NAME.vN.so (the directory left off), or nothing.
struct VersionName {
    std::string module;
    uint64_t version;
};
inline std::optional<VersionName> version_name(std::string_view path) {
    if (const size_t slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
    if (!path.ends_with(".so")) return std::nullopt;
    path.remove_suffix(3);
    const size_t v = path.rfind(".v");
    if (v == std::string_view::npos || v == 0 || v + 2 == path.size() || path.size() - v > 20) return std::nullopt;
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

// Reads a whole file of at most file_cap bytes; false with *error.
inline bool read_file(const std::string& path, std::string* out, std::string* error) {
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return *error = "cannot read " + path + ": " + strerror(errno), false;
    out->clear();
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        out->append(buf, n);
        if (out->size() > file_cap) {
            fclose(f);
            return *error = path + " is larger than 1 MiB", false;
        }
    }
    const bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) return *error = "cannot read " + path, false;
    return true;
}

}  // namespace dorv::manifest

// The file services with arbitrary path bytes and lengths. Every path the
// input makes lies inside a scratch directory the target creates (the
// input's bytes follow the scratch directory's name, and a path holding
// ".." is not run), so nothing outside it is ever written, renamed or
// removed. Each service runs on a twin of that directory as well, through a
// reference written from the services' rules (the path conversion, the
// calls and the reason codes); results, reasons, sizes, bytes read and, at
// the end of an input, the two trees must agree.
#include <dorv/file.h>
#include <dorv/vec.h>

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "fuzz.h"

namespace {

using dorv::fuzz::Input;

// Both names stay empty until make_scratch fills them; an empty first name is how it tells that
// nothing has been created yet.
std::string scratch[2];  // [0] for the runtime, [1] for the reference

// Called by nftw for each entry. ::remove takes files and empty directories alike, and a nonzero
// result makes nftw stop, leaving the rest of that subtree.
int remove_entry(const char* path, const struct stat*, int, FTW*) { return ::remove(path); }
// Deletes what is below root and keeps root itself. The names are gathered first, so no entry is
// removed while readdir is still going through the directory.
void empty_tree(const std::string& root) {
    DIR* d = opendir(root.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (const dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    // FTW_DEPTH visits children before their directory, which must be empty to be removed.
    // FTW_PHYS keeps the walk from following symbolic links out of the tree.
    for (const std::string& n : names)
        nftw((root + "/" + n).c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}
// The order matters: rmdir succeeds only on a directory that empty_tree has already cleared.
void remove_scratch() {
    for (const std::string& root : scratch) {
        empty_tree(root);
        rmdir(root.c_str());
    }
}
// Scratch directories are named after the process; the fuzzer often ends
// without running at-exit functions, so each start removes those of
// processes that are gone.
constexpr char scratch_prefix[] = "dorv-fuzz-file-";
void remove_orphans() {
    DIR* d = opendir("/tmp");
    if (d == nullptr) return;
    std::vector<std::string> orphans;
    while (const dirent* e = readdir(d)) {
        if (strncmp(e->d_name, scratch_prefix, sizeof scratch_prefix - 1) != 0) continue;
        // strtol stops at the dash before the tree number, so "dorv-fuzz-file-1234-1" gives 1234.
        const long pid = strtol(e->d_name + sizeof scratch_prefix - 1, nullptr, 10);
        // Signal 0 only probes for the process. ESRCH means it is gone, while EPERM means it lives
        // under another user and its directory stays. The test for pid > 0 matters because kill
        // treats zero and negative values as process groups.
        if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            orphans.push_back(std::string("/tmp/") + e->d_name);
    }
    closedir(d);
    for (const std::string& root : orphans) {
        empty_tree(root);
        rmdir(root.c_str());
    }
}
// Runs on every input but does its work once per process.
void make_scratch() {
    if (!scratch[0].empty()) return;
    remove_orphans();
    for (int t = 0; t < 2; ++t) {
        scratch[t] =
            dorv::fuzz::format("/tmp/%s%ld-%d", scratch_prefix, static_cast<long>(getpid()), t);
        // EEXIST is accepted because an earlier process with this same pid may have left the
        // directory; remove_orphans keeps it, as the pid is alive again. The entry point empties
        // it before use.
        if (mkdir(scratch[t].c_str(), 0700) != 0 && errno != EEXIST) abort();
    }
    atexit(remove_scratch);
}

// The tree under root: relative path -> "d" for a directory, "f" and the
// contents for a file.
void walk(const std::string& root, const std::string& rel,
          std::map<std::string, std::string>& out) {
    // rel is empty at the top and starts with a slash below it, so root + rel needs no separator.
    DIR* d = opendir((root + rel).c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (const dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    // Closed before the recursion, so a deep tree does not hold one open descriptor per level.
    closedir(d);
    for (const std::string& n : names) {
        const std::string path = rel + "/" + n;
        struct stat st;
        // lstat describes a symbolic link itself, so a link to a directory is not descended into.
        if (lstat((root + path).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            out[path] = "d";
            walk(root, path, out);
        } else {
            // The leading letter keeps the kinds apart: an empty file is "f" and a file holding
            // "d" is "fd", neither equal to a directory's "d".
            std::string contents = "f";
            if (FILE* f = fopen((root + path).c_str(), "rb")) {
                char buf[4096];
                size_t n2;
                while ((n2 = fread(buf, 1, sizeof buf, f)) > 0) contents.append(buf, n2);
                fclose(f);
            }
            out[path] = contents;
        }
    }
}

// ---- the reference ---------------------------------------------------------

int64_t reason_of(int err) {
    // Reason 2 is a refused permission, 1 a path that does not lead anywhere, 3 everything else,
    // including an errno left at 0. Reason 0 is kept for success.
    if (err == EPERM || err == EACCES) return 2;
    if (err == ENOENT || err == ENOTDIR) return 1;
    return 3;
}
// The path as the system sees it, or false when the text is refused.
bool convert(const std::string& text, int64_t len, std::string& out) {
    // The cast turns a negative length into a huge one, so a single comparison refuses both kinds:
    // -1 becomes 2^64 - 1. 4095 still passes, 4096 does not.
    if (static_cast<uint64_t>(len) > 4095) return false;
    out = text.substr(0, static_cast<size_t>(len));
    // A NUL inside the text would end the path early for the system calls, which would then act on
    // a different, shorter path.
    return out.find('\0') == std::string::npos;
}
// What a reference call gives, to be compared by same(). Failures carry a nonzero reason and word
// 0; successes carry reason 0.
struct Outcome {
    bool ok;
    int64_t reason;
    int64_t word;  // size or count
};
Outcome ref_size(const std::string& p, int64_t len) {
    std::string path;
    if (!convert(p, len, path)) return {false, 1, 0};
    // Cleared so that an old errno cannot be taken for the reason of this call.
    errno = 0;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return {false, reason_of(errno), 0};
    struct stat st;
    // On Linux, fopen in "rb" mode also opens a directory, so it has to be recognised here; it
    // fails with reason 3.
    const bool dir = fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode);
    if (dir || fseek(f, 0, SEEK_END) != 0) {
        fclose(f);
        return {false, 3, 0};
    }
    const long end = ftell(f);
    fclose(f);
    if (end < 0) return {false, 3, 0};
    return {true, 0, end};
}
// Unlike ref_size this never opens the path, so a directory succeeds and a file without read
// permission still has a size.
Outcome ref_stat(const std::string& p, int64_t len) {
    std::string path;
    if (!convert(p, len, path)) return {false, 1, 0};
    struct stat st;
    errno = 0;
    if (stat(path.c_str(), &st) != 0) return {false, reason_of(errno), 0};
    return {true, 0, st.st_size};
}
Outcome ref_read(const std::string& p, int64_t len, char* buf, int64_t cap) {
    std::string path;
    if (!convert(p, len, path)) return {false, 1, 0};
    errno = 0;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return {false, reason_of(errno), 0};
    // With cap <= 0 the file is still opened, so a missing one fails, but nothing is read. A
    // directory therefore succeeds with count 0 here, while with a positive cap its read fails and
    // gives reason 3.
    size_t got = cap > 0 ? fread(buf, 1, static_cast<size_t>(cap), f) : 0;
    // Must be asked before fclose, after which the stream may not be used.
    const bool error = ferror(f) != 0;
    fclose(f);
    if (error) return {false, 3, 0};
    return {true, 0, static_cast<int64_t>(got)};
}
Outcome ref_write(const std::string& p, int64_t len, const std::string& data, int64_t n) {
    std::string path;
    if (!convert(p, len, path)) return {false, 1, 0};
    errno = 0;
    // "wb" creates or truncates the file at once, so n <= 0 still leaves an empty file behind.
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return {false, reason_of(errno), 0};
    const size_t want = n > 0 ? static_cast<size_t>(n) : 0;
    if ((want > 0 ? fwrite(data.data(), 1, want, f) : 0) != want) {
        fclose(f);
        return {false, 3, 0};
    }
    // fclose writes out what is still buffered, so a failed write may show up only here.
    if (fclose(f) != 0) return {false, 3, 0};
    return {true, 0, 0};
}
// The common shape of delete, mkdir and rename: call receives the converted path, returns 0 on
// success and otherwise leaves its reason in errno.
template <class Call>
Outcome ref_call(const std::string& p, int64_t len, Call&& call) {
    std::string path;
    if (!convert(p, len, path)) return {false, 1, 0};
    errno = 0;
    if (call(path.c_str()) != 0) return {false, reason_of(errno), 0};
    return {true, 0, 0};
}

// ---- paths from the input --------------------------------------------------

struct Path {
    std::string text[2];  // the same path under each scratch directory
    int64_t len[2];
    bool runnable;
};

// Builds one path under both scratch directories, with the same tail and the same length, so that
// the runtime and the reference face the same case.
Path pick_path(Input& in) {
    std::string tail;
    if (in.flag()) {
        // So few names make later steps meet files and directories of earlier ones. The empty part
        // gives doubled slashes and "." a step that stays in place, both other spellings of the
        // same path.
        static const char* const parts[] = {"a", "b", "c.txt", "d", "", "."};
        const int depth = in.byte() % 4 + 1;
        for (int i = 0; i < depth; ++i)
            tail += std::string("/") + parts[in.byte() % std::size(parts)];
    } else {
        // The slash keeps the bytes below the scratch directory; without it they would extend its
        // name into that of a sibling. The larger request can take the path beyond the 4095 bytes
        // convert accepts.
        tail = "/" + in.bytes(in.flag() ? 4200 : 24);
    }
    Path p;
    p.runnable = tail.find("..") == std::string::npos;
    const uint8_t how = in.byte();
    for (int t = 0; t < 2; ++t) {
        p.text[t] = scratch[t] + tail;
        p.len[t] = static_cast<int64_t>(p.text[t].size());
    }
    // Lengths that stop inside the text, reach past the buffer or are negative.
    int64_t delta = 0;
    // For example, how = 9 gives case 1, a length that ends at the scratch directory itself, and
    // how = 10 gives case 2 with length -11. Remainders 4 to 7 keep the full length. No cut
    // reaches into the scratch directory's name.
    switch (how % 8) {
        case 0: delta = -1; break;
        case 1: delta = -static_cast<int64_t>(tail.size()); break;
        case 2:
            for (int t = 0; t < 2; ++t) p.len[t] = -1 - static_cast<int64_t>(how);
            return p;
        case 3:
            for (int t = 0; t < 2; ++t) p.len[t] = INT64_MIN + how;
            return p;
        default: break;
    }
    for (int t = 0; t < 2; ++t) p.len[t] = p.len[t] + delta < 0 ? 0 : p.len[t] + delta;
    return p;
}

// A path's bytes in a buffer of exactly its length, so that a read past
// it is caught; a negative or refused length is handed over as it is.
struct Exact {
    // No NUL follows the bytes, so a service that relied on a terminator would run off the end of
    // the vector.
    std::vector<char> bytes;
    explicit Exact(const std::string& s) : bytes(s.begin(), s.end()) {}
    const char* data() const { return bytes.data(); }
};

// Fetches the runtime's reason only now, after the reference has run, so the reference must not
// call a dorv service that could replace it. A success must report reason 0.
void same(bool ok, int64_t word, const Outcome& want, const char* what) {
    const int64_t reason = dorv_file_fail_reason();
    FUZZ_CHECK(ok == want.ok && reason == want.reason && word == want.word,
               "%s: %d reason %lld word %lld, reference %d %lld %lld", what, ok,
               static_cast<long long>(reason), static_cast<long long>(word), want.ok,
               static_cast<long long>(want.reason), static_cast<long long>(want.word));
}

// One step: the runtime acts on tree 0, then the reference on tree 1, and the outcomes are
// compared. State carries over, so a step may work on what earlier ones made.
void op(Input& in) {
    const uint8_t which = in.byte() % 9;
    Path p = pick_path(in);
    if (!p.runnable) return;
    const Exact exact(p.text[0]);
    switch (which) {
        case 0: {
            // The reference's word is 0 on failure, so a failing service that leaves the -7 in
            // place is reported.
            int64_t size = -7;
            const bool ok = dorv_file_size(exact.data(), p.len[0], &size);
            same(ok, size, ref_size(p.text[1], p.len[1]), "size");
            break;
        }
        case 1: {
            int64_t size = -7;
            const bool ok = dorv_file_stat(exact.data(), p.len[0], &size);
            const Outcome want = ref_stat(p.text[1], p.len[1]);
            // Directories of the two trees may differ in their own size.
            struct stat st;
            const bool dir = want.ok && stat(p.text[1].c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            // For a directory the reference's own word is passed, which cancels the size
            // comparison but still compares result and reason.
            same(ok, dir ? want.word : size, want, "stat");
            break;
        }
        case 2: {
            // Gives 0 to 63, or -100 to 8899, so that empty, negative and larger-than-file
            // capacities all occur.
            const int64_t cap =
                in.flag() ? in.byte() % 64 : static_cast<int64_t>(in.u16() % 9000) - 100;
            std::vector<char> got(cap > 0 ? static_cast<size_t>(cap) : 0), want(got.size());
            int64_t count = -7;
            const bool ok = dorv_file_read(exact.data(), p.len[0], got.data(), cap, &count);
            const Outcome ref = ref_read(p.text[1], p.len[1], want.data(), cap);
            same(ok, count, ref, "read");
            if (ok && count > 0)
                FUZZ_CHECK(memcmp(got.data(), want.data(), static_cast<size_t>(count)) == 0,
                           "read's bytes");
            break;
        }
        case 3: {
            const std::string data = in.bytes(in.flag() ? 5000 : 40);
            // A negative count comes with real data: the reference writes none of it but still
            // creates or truncates the file.
            const int64_t n = in.byte() == 0xFF ? -3 : static_cast<int64_t>(data.size());
            const bool ok = dorv_file_write(exact.data(), p.len[0], data.data(), n);
            same(ok, 0, ref_write(p.text[1], p.len[1], data, n), "write");
            break;
        }
        case 4: {
            // remove also takes an empty directory; one with entries fails with reason 3.
            const bool ok = dorv_file_delete(exact.data(), p.len[0]);
            same(ok, 0, ref_call(p.text[1], p.len[1], [](const char* s) { return ::remove(s); }),
                 "delete");
            break;
        }
        case 5: {
            const bool ok = dorv_file_mkdir(exact.data(), p.len[0]);
            same(ok, 0, ref_call(p.text[1], p.len[1], [](const char* s) { return mkdir(s, 0777); }),
                 "mkdir");
            break;
        }
        case 6: {
            const Path to = pick_path(in);
            if (!to.runnable) return;
            const Exact exact_to(to.text[0]);
            const bool ok = dorv_file_rename(exact.data(), p.len[0], exact_to.data(), to.len[0]);
            std::string from1;
            // This stands when the source path is refused: reason 1, and no rename is tried.
            // Otherwise ref_call converts the target and replaces it.
            Outcome want{false, 1, 0};
            if (convert(p.text[1], p.len[1], from1))
                want = ref_call(to.text[1], to.len[1],
                                [&](const char* s) { return ::rename(from1.c_str(), s); });
            same(ok, 0, want, "rename");
            break;
        }
        default: {  // a vector's storage filled from a file
            const int64_t es = static_cast<int64_t>(in.byte() % 12) - 2;
            const int64_t cap = in.flag() ? in.byte() % 40 : in.i64();
            // Holds the storage size once fits is true; cap 39 with es 9 gives 351 bytes.
            int64_t bytes = 0;
            const bool fits =
                cap >= 0 && es >= 0 && !__builtin_mul_overflow(cap, es, &bytes) && bytes <= 4096;
            std::vector<char> storage(fits ? static_cast<size_t>(bytes) : 0, '\x5A');
            Vec v{fits ? storage.data() : nullptr, 3, fits ? cap : cap, nullptr, 0};
            const int64_t reason_before = dorv_file_fail_reason();
            // Leaves out products that are valid but above 4096, such as 1000 x 9, for which no
            // storage was made. What goes on without storage is a negative value or an overflowing
            // product.
            if (!fits && !(cap < 0 || es < 0 || __builtin_mul_overflow(cap, es, &bytes))) return;
            // 14 is the length of the literal before it, without its NUL; the two must change
            // together.
            const bool ok = dorv_slurp_into(&v, exact.data(), p.len[0], es, "slurp.dorv:1:1", 14);
            if (!fits) {
                // These calls must be refused with the earlier reason and the vector's length of 3
                // both left as they were.
                FUZZ_CHECK(!ok && dorv_file_fail_reason() == reason_before && v.len == 3,
                           "slurp of %lld x %lld", static_cast<long long>(cap),
                           static_cast<long long>(es));
                return;
            }
            // Both buffers start with the same marker, so comparing the whole storage also catches
            // bytes written past the end of what was read.
            std::vector<char> want(storage.size(), '\x5A');
            const Outcome ref = ref_read(p.text[1], p.len[1], want.data(), bytes);
            // The slurp hands back no byte count, so the reference's word stands on both sides;
            // the length check below covers the amount.
            same(ok, ref.word, Outcome{ref.ok, ref.reason, ref.word}, "slurp");
            // Only whole elements count: 10 bytes with es 4 give length 2. es 0 is handled apart
            // to avoid dividing by zero, and a failure must leave the 3.
            FUZZ_CHECK(ok ? v.len == (es == 0 ? 0 : ref.word / es) : v.len == 3, "slurp's length");
            FUZZ_CHECK(storage.empty() || memcmp(storage.data(), want.data(), storage.size()) == 0,
                       "slurp's bytes");
            break;
        }
    }
}

}  // namespace

// Each input starts from two empty trees, so a failure can be reproduced from that input alone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    make_scratch();
    for (const std::string& root : scratch) {
        mkdir(root.c_str(), 0700);  // an input may have removed it
        empty_tree(root);
    }
    Input in(data, size);
    // The cap bounds the time one input can take, however long it is.
    for (int step = 0; step < 200 && !in.empty(); ++step) op(in);
    std::map<std::string, std::string> trees[2];
    walk(scratch[0], "", trees[0]);
    walk(scratch[1], "", trees[1]);
    // Finds effects that no single result showed, such as wrong contents or a stray file. The maps
    // are sorted by path, so the order readdir gives does not matter.
    FUZZ_CHECK(trees[0] == trees[1], "the trees differ: %zu and %zu entries", trees[0].size(),
               trees[1].size());
    return 0;
}

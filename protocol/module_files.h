// A module version's two files, NAME.vN.so and NAME.vN.manifest beside it,
// checked against each other before anything of the object is mapped:
// both regular files (opened without waiting, so that a FIFO cannot hold
// up the caller), the manifest whole and naming the module the file name
// says, the object of the size and SHA-256 the manifest records. Shared by
// dorv-host (which checks a version before it asks the agent to load it,
// and waits under run --watch until a version being written is whole) and
// the resident's loader (which checks the copy it will load from).
//
// SHA-256 is OpenSSL's (libcrypto); whoever includes this links it.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "protocol/manifest.h"

namespace dorv::module_files {

// Bytes read and their SHA-256 in lower-case hex.
struct Digest {
    uint64_t bytes = 0;
    std::string sha256;
};

// Reads fd to its end, or to limit bytes and one more, hashing what it
// reads and writing it to copy_fd as well when that is 0 or more; false
// with *error (shown names the file).
inline bool digest(int fd, uint64_t limit, int copy_fd, const std::string& shown, Digest* out,
                   std::string* error) {
    // The machine's OpenSSL configuration has no say in a digest, and
    // loading it would bring its modules into the watched program.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return *error = "cannot compute a digest of " + shown, false;
    out->bytes = 0;
    char buf[65536];
    while (out->bytes <= limit) {
        const uint64_t room = limit - out->bytes + 1;
        const ssize_t n = read(fd, buf, room < sizeof buf ? static_cast<size_t>(room) : sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return *error = "cannot read " + shown + ": " + strerror(errno), false;
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n)) != 1)
            return *error = "cannot compute a digest of " + shown, false;
        for (ssize_t done = 0; copy_fd >= 0 && done < n;) {
            const ssize_t w = write(copy_fd, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return *error = "cannot copy " + shown + ": " + strerror(errno), false;
            done += w;
        }
        out->bytes += static_cast<uint64_t>(n);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &md_len) != 1)
        return *error = "cannot compute a digest of " + shown, false;
    static constexpr char hex[] = "0123456789abcdef";
    out->sha256.clear();
    for (unsigned int i = 0; i < md_len; ++i) {
        out->sha256 += hex[md[i] >> 4];
        out->sha256 += hex[md[i] & 15];
    }
    return true;
}

enum class Verdict {
    whole,       // the object matches its manifest
    unfinished,  // both files are there, but the object is not (yet) the one the manifest describes
    refused,     // anything else: no manifest, a bad one, another module, not a regular file
};

struct Checked {
    Verdict verdict = Verdict::refused;
    std::string why;   // for unfinished and refused: names the file and the reason
    std::string text;  // the manifest file as read
    manifest::Manifest manifest;
};

inline std::string file_name(std::string_view path) {
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Checks the version at so_path (NAME.vN.so) and its manifest beside it;
// with copy_fd 0 or more, the object's bytes are copied there as they are
// checked, so that what was checked is what the caller keeps.
inline Checked check(const std::string& so_path, int copy_fd = -1) {
    Checked c;
    const std::string shown = file_name(so_path);
    const auto name = manifest::version_name(so_path);
    if (!name)
        return c.why = shown + " is not named NAME.vN.so: every version is a file of its own", c;
    std::string error;
    const std::string manifest_path = manifest::beside(so_path);
    if (!manifest::read_file(manifest_path, &c.text, &error))
        return c.why = shown + " has no manifest beside it (" + error + ")", c;
    if (!manifest::parse(c.text, &c.manifest, &error))
        return c.why = file_name(manifest_path) + ": " + error, c;
    if (c.manifest.module != name->module)
        return c.why = shown + " is a version of " + c.manifest.module +
                       " (its manifest says so), not of " + name->module + " as its name says",
               c;
    if (!c.manifest.object)
        return c.why = file_name(manifest_path) +
                       " records no object line (\"object SIZE SHA256\"): it was not written by "
                       "the build step "
                       "that copies a module's manifest",
               c;
    struct stat st {};
    const int fd = manifest::open_regular(so_path, &error, &st);
    if (fd < 0) return c.why = error, c;
    const manifest::Object& want = *c.manifest.object;
    Digest got;
    const bool read_whole = digest(fd, want.size, copy_fd, shown, &got, &error);
    close(fd);
    if (!read_whole) return c.why = error, c;
    c.verdict = Verdict::unfinished;
    if (got.bytes != want.size)
        return c.why = shown + " does not match its manifest: it holds " +
                       (got.bytes > want.size ? "more than " + std::to_string(want.size)
                                              : std::to_string(got.bytes)) +
                       " bytes and the manifest records " + std::to_string(want.size) +
                       " (is it still being written?)",
               c;
    if (got.sha256 != want.sha256)
        return c.why = shown + " does not match its manifest: its SHA-256 is " + got.sha256 +
                       " and the manifest records " + want.sha256,
               c;
    c.verdict = Verdict::whole;
    return c;
}

}  // namespace dorv::module_files

// Whole-file services and their one reason code. Every service opens and
// closes within the call; paths are copied into a 4096-byte stack buffer
// (NUL-terminated for the system) and never allocated.
//
// Reason codes: 0 success, 1 missing (also: path text refused), 2 denied,
// 3 any other failure. Only dorv_slurp_into's early refusals leave the
// code as it was.
#include <dorv/file.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal.h"

namespace dorv {
namespace {

constinit int64_t dorv_file_fail = 0;

enum : int64_t {
    reason_ok = 0,
    reason_missing = 1,
    reason_denied = 2,
    reason_io = 3,
};

constexpr size_t path_buffer_size = 4096;

bool fail(int64_t reason) noexcept {
    dorv_file_fail = reason;
    return false;
}

bool succeed() noexcept {
    dorv_file_fail = reason_ok;
    return true;
}

int64_t reason_from_errno(int err) noexcept {
    switch (err) {
        case EPERM:
        case EACCES: return reason_denied;
        case ENOENT:
        case ENOTDIR: return reason_missing;
        default: return reason_io;
    }
}

bool fail_from_errno() noexcept { return fail(reason_from_errno(errno)); }

// The path text as the system wants it. A length above 4095 (read as
// unsigned, so every negative one too) or a NUL inside the text is refused:
// the system would see a different path from the one the caller named.
struct PathBuffer {
    char text[path_buffer_size];
};

bool convert_path(PathBuffer& buf, const char* path, int64_t len) noexcept {
    if (static_cast<uint64_t>(len) > path_buffer_size - 1) return false;
    const size_t n = static_cast<size_t>(len);
    if (n > 0) memcpy(buf.text, path, n);
    buf.text[n] = '\0';
    return strlen(buf.text) == n;
}

FILE* open_stream(const char* path, const char* mode) noexcept {
    errno = 0;
    return fopen(path, mode);
}

bool is_directory(FILE* f) noexcept {
    struct stat st;
    return fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace
}  // namespace dorv

using namespace dorv;

extern "C" {

int64_t dorv_file_fail_reason(void) noexcept { return dorv_file_fail; }

bool dorv_file_size(const char* path, int64_t path_len, int64_t* out_size) noexcept {
    *out_size = 0;
    PathBuffer buf;
    if (!convert_path(buf, path, path_len)) return fail(reason_missing);
    FILE* f = open_stream(buf.text, "rb");
    if (f == nullptr) return fail_from_errno();
    // A directory opens like a file, but the end its stream seeks to is a
    // filesystem's cookie (INT64_MAX on some), not a size in bytes.
    if (is_directory(f)) {
        fclose(f);
        return fail(reason_io);
    }
    if (fseek(f, 0, SEEK_END) != 0) {
        fclose(f);
        return fail(reason_io);
    }
    const long end = ftell(f);
    fclose(f);
    if (end < 0) return fail(reason_io);
    *out_size = end;
    return succeed();
}

bool dorv_file_stat(const char* path, int64_t path_len, int64_t* out_size) noexcept {
    *out_size = 0;
    PathBuffer buf;
    if (!convert_path(buf, path, path_len)) return fail(reason_missing);
    struct stat st;
    errno = 0;
    if (stat(buf.text, &st) != 0) return fail_from_errno();
    *out_size = st.st_size;
    return succeed();
}

bool dorv_file_read(const char* path, int64_t path_len, void* buffer, int64_t capacity,
                    int64_t* out_count) noexcept {
    *out_count = 0;
    PathBuffer buf;
    if (!convert_path(buf, path, path_len)) return fail(reason_missing);
    FILE* f = open_stream(buf.text, "rb");
    if (f == nullptr) return fail_from_errno();
    size_t got = 0;
    if (capacity > 0) got = fread(buffer, 1, static_cast<size_t>(capacity), f);
    const bool stream_error = ferror(f) != 0;
    fclose(f);
    if (stream_error) return fail(reason_io);
    *out_count = static_cast<int64_t>(got);
    return succeed();
}

bool dorv_file_write(const char* path, int64_t path_len, const void* data, int64_t len) noexcept {
    PathBuffer buf;
    if (!convert_path(buf, path, path_len)) return fail(reason_missing);
    FILE* f = open_stream(buf.text, "wb");
    if (f == nullptr) return fail_from_errno();
    const size_t wanted = len > 0 ? static_cast<size_t>(len) : 0;
    const size_t put = wanted > 0 ? fwrite(data, 1, wanted, f) : 0;
    if (put != wanted) {
        fclose(f);
        return fail(reason_io);
    }
    // Buffered bytes reach the file only here, so a full device shows up
    // as a failed close.
    if (fclose(f) != 0) return fail(reason_io);
    return succeed();
}

bool dorv_file_delete(const char* path, int64_t path_len) noexcept {
    PathBuffer buf;
    if (!convert_path(buf, path, path_len)) return fail(reason_missing);
    errno = 0;
    if (remove(buf.text) != 0) return fail_from_errno();
    return succeed();
}

bool dorv_file_rename(const char* from, int64_t from_len, const char* to, int64_t to_len) noexcept {
    PathBuffer from_buf;
    PathBuffer to_buf;
    if (!convert_path(from_buf, from, from_len)) return fail(reason_missing);
    if (!convert_path(to_buf, to, to_len)) return fail(reason_missing);
    errno = 0;
    if (rename(from_buf.text, to_buf.text) != 0) return fail_from_errno();
    return succeed();
}

bool dorv_file_mkdir(const char* path, int64_t path_len) noexcept {
    PathBuffer buf;
    if (!convert_path(buf, path, path_len)) return fail(reason_missing);
    errno = 0;
    if (mkdir(buf.text, 0777) != 0) return fail_from_errno();
    return succeed();
}

// Fills the vector's existing storage; the vector never grows, and storage
// past the bytes read keeps what it held.
bool dorv_slurp_into(Vec* vec, const char* path, int64_t path_len, int64_t elem_size,
                     const char* site, int64_t site_len) noexcept {
    rt_check_fresh(vec->allocator, vec->epoch, site, site_len);
    int64_t capacity_bytes = 0;
    if (vec->cap < 0 || elem_size < 0 ||
        __builtin_mul_overflow(vec->cap, elem_size, &capacity_bytes))
        return false;
    int64_t count = 0;
    if (!dorv_file_read(path, path_len, vec->data, capacity_bytes, &count)) return false;
    vec->len = elem_size == 0 ? 0 : count / elem_size;
    return true;
}

}  // extern "C"

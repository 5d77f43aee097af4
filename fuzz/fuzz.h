// Shared pieces of the fuzz targets: reading operations out of the input,
// failing loudly when the runtime and a model disagree, the allocator a run
// builds its containers on, and running a call that must end the process in
// a forked child whose report is checked.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "support/recording_alloc.h"

namespace dorv::fuzz {

// The input as a stream of choices. Past its end every read gives zeros, so
// a short input is a short, well-formed run.
class Input {
  public:
    Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}

    bool empty() const { return n_ == 0; }
    size_t left() const { return n_; }

    uint8_t byte() {
        if (n_ == 0) return 0;
        --n_;
        return *p_++;
    }
    bool flag() { return (byte() & 1) != 0; }
    uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) | static_cast<uint32_t>(u16()) << 16; }
    uint64_t u64() { return static_cast<uint64_t>(u32()) | static_cast<uint64_t>(u32()) << 32; }
    int64_t i64() { return static_cast<int64_t>(u64()); }
    double f64() {
        const uint64_t bits = u64();
        double d;
        memcpy(&d, &bits, sizeof d);
        return d;
    }
    // A number below n (n > 0).
    uint64_t below(uint64_t n) { return n <= 256 ? byte() % n : u32() % n; }
    // Up to max bytes, the count chosen by the input.
    std::string bytes(size_t max) {
        size_t want = max <= 255 ? byte() % (max + 1) : u16() % (max + 1);
        if (want > n_) want = n_;
        std::string s(reinterpret_cast<const char*>(p_), want);
        p_ += want;
        n_ -= want;
        return s;
    }
    // Exactly n bytes, zero-padded past the end of the input.
    std::string exact(size_t n) {
        std::string s(n, '\0');
        const size_t have = n < n_ ? n : n_;
        if (have > 0) memcpy(s.data(), p_, have);
        p_ += have;
        n_ -= have;
        return s;
    }
    // Everything that is left.
    std::string rest() { return exact(n_); }

  private:
    const uint8_t* p_;
    size_t n_;
};

// A disagreement with the model: say what and where, then abort, which the
// fuzzer records as a crash and the replay as a failed test.
[[noreturn]] inline void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] inline void fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fputs("fuzz: model disagrees: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    abort();
}

#define FUZZ_CHECK(cond, ...)                                                \
    do {                                                                     \
        if (!(cond)) {                                                       \
            fprintf(stderr, "fuzz: %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ::dorv::fuzz::fail(__VA_ARGS__);                                 \
        }                                                                    \
    } while (0)

// The allocator a run builds on: the heap, a small arena that runs out, or a
// block allocator that refuses the requests the input picks (and any request
// over big_request). open reads the arena's size or the refusal pattern from
// the input; the destructor destroys the arena.
class Storage {
  public:
    enum class Kind { heap, arena, refusing };
    static constexpr int64_t big_request = int64_t{1} << 26;

    Storage() = default;
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
    ~Storage() {
        if (arena != nullptr) dorv_arena_destroy(arena);
    }

    void open(Input& in, Kind kind) {
        switch (kind) {
            case Kind::heap: a = dorv_heap_allocator(); break;
            case Kind::arena:
                arena = dorv_arena_new((in.u16() % 2048 + 1) * 64);
                FUZZ_CHECK(arena != nullptr, "no arena");
                a = arena;
                break;
            case Kind::refusing:
                refusals_ = in.u64();
                recording_ = std::make_unique<dorv::test::RecordingAllocator>();
                recording_->refuse = [this](const dorv::test::AllocCall& c) {
                    const uint64_t n = requests_++;
                    return c.new_size > big_request || ((refusals_ >> (n % 64)) & 1) != 0;
                };
                a = recording_->get();
                break;
        }
    }

    // Once the run has freed its containers: the refusing allocator got
    // every block back with the size it was obtained with, and holds none,
    // unless abandoned says the blocks were given up on.
    void check_returned(bool abandoned) const {
        if (!recording_) return;
        FUZZ_CHECK(recording_->size_mismatches == 0, "a block went back with another size");
        FUZZ_CHECK(abandoned || recording_->blocks.empty(), "%zu blocks left behind",
                   recording_->blocks.size());
    }

    Allocator* a = nullptr;      // the chosen allocator
    Allocator* arena = nullptr;  // the arena, when chosen

  private:
    std::unique_ptr<dorv::test::RecordingAllocator> recording_;
    uint64_t refusals_ = 0, requests_ = 0;
};

// How a child ended and what it wrote on stderr.
struct Ending {
    int status = -1;  // exit status, or -1 when a signal ended it
    int signal = 0;
    std::string err;
};

// Runs body in a forked child with stderr on a pipe; the child ends with
// _exit(0) should body return.
template <class Body>
Ending in_child(Body&& body) {
    int err[2];
    if (pipe(err) != 0) abort();
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) abort();
    if (pid == 0) {
        close(err[0]);
        dup2(err[1], 2);
        close(err[1]);
        body();
        fflush(stderr);
        _exit(0);
    }
    close(err[1]);
    Ending e;
    char buf[4096];
    ssize_t got;
    // The fuzzer's timer interrupts reads: only the end of the pipe ends this.
    while ((got = read(err[0], buf, sizeof buf)) != 0) {
        if (got > 0) e.err.append(buf, static_cast<size_t>(got));
        else if (errno != EINTR) break;
    }
    close(err[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
    }
    if (WIFEXITED(st)) e.status = WEXITSTATUS(st);
    else if (WIFSIGNALED(st)) e.signal = WTERMSIG(st);
    return e;
}

// A call that must end the process with status 134 and exactly this report.
template <class Body>
void expect_fatal(const std::string& report, Body&& body) {
    const Ending e = in_child(body);
    FUZZ_CHECK(e.status == 134 && e.err == report,
               "expected exit 134 with \"%s\", got status %d signal %d and \"%s\"", report.c_str(),
               e.status, e.signal, e.err.c_str());
}

inline std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string format(const char* fmt, ...) {
    char buf[1024];
    va_list args;
    va_start(args, fmt);
    const int n = vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return std::string(buf, n < 0                                 ? 0
                            : static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n)
                                                                  : sizeof buf - 1);
}

}  // namespace dorv::fuzz

// Whole-file services: path conversion, every reason code observed for real
// (the denied ones in a child that has dropped root), the services' results,
// and filling a vector's storage from a file.
#include <dorv/file.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/capture.h"

namespace {

using dorv::test::run_child;

// A path as compiled code passes it: bytes and a length, no terminator.
struct PathText {
    // Borrowed, not owned: the bytes belong to the string or literal it was made from, which has
    // to outlive every call made with this value.
    const char* data;
    // Signed on purpose, so that tests can hand over lengths no string has, such as -1 and
    // INT64_MIN.
    int64_t len;
};

// The result points into s. Passing text(at("dest")) straight to a service works because the
// temporary lives until the full expression ends; storing that result in a variable would leave it
// dangling.
PathText text(const std::string& s) { return {s.data(), static_cast<int64_t>(s.size())}; }

// One value shared by all the services, so it has to be read before the next call changes it. The
// tests below pin 0 for success, 1 for a missing entry or refused path text, 2 for denied
// permission and 3 for other failures.
int64_t reason() { return dorv_file_fail_reason(); }

// Not interchangeable with stat_of: this one fails on directories, pipes and unreadable files,
// while stat_of answers for a directory and for a file with mode 0000.
bool size_of(PathText p, int64_t* out) { return dorv_file_size(p.data, p.len, out); }
bool stat_of(PathText p, int64_t* out) { return dorv_file_stat(p.data, p.len, out); }
// Success does not mean a full buffer: out receives the count actually read, and the tests expect
// it to be 0 after a failure.
bool read_into(PathText p, void* buf, int64_t cap, int64_t* out) {
    return dorv_file_read(p.data, p.len, buf, cap, out);
}
// The length always comes from the string, so tests of a zero length, a negative length or null
// data call dorv_file_write directly.
bool write_text(PathText p, const std::string& data) {
    return dorv_file_write(p.data, p.len, data.data(), static_cast<int64_t>(data.size()));
}
bool remove_at(PathText p) { return dorv_file_delete(p.data, p.len); }
bool rename_to(PathText from, PathText to) {
    return dorv_file_rename(from.data, from.len, to.data, to.len);
}
bool make_dir(PathText p) { return dorv_file_mkdir(p.data, p.len); }

// A file that cannot be opened also yields an empty string, so tests that expect "" pair this with
// exists().
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the service under test looks at it. Existing contents are replaced.
void put(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

// Uses lstat, so a symbolic link counts as present whatever it points to.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A fresh directory, traversable by every user so that an unprivileged
// child reaches the entries whose own permissions are under test.
class FileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/dorv_file_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // mkdtemp creates the directory with mode 0700, which would stop the unprivileged child at
        // this level and give reason 2 for the wrong cause.
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    }
    void TearDown() override {
        std::error_code ec;
        // Undoes modes such as 0000 and 0555 left by the permission test; without root, entries
        // could not be removed from a 0555 directory. The iterator yields a directory before
        // descending into it, so each one is opened up in time.
        for (auto& e : std::filesystem::recursive_directory_iterator(dir_, ec))
            chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
        std::filesystem::remove_all(dir_, ec);
    }
    std::string at(const std::string& name) const { return dir_ + "/" + name; }

    // Leaves reason 3 behind, so a later reason is known to be fresh.
    void leave_reason_three() {
        const std::string d = dir_;
        // SetUp has already made dir_, so this mkdir has to fail, and it changes nothing on disk.
        ASSERT_FALSE(make_dir(text(d)));
        ASSERT_EQ(reason(), 3);
    }

    std::string dir_;
};

// ---- path conversion -------------------------------------------------------

// A path of exactly `len` bytes naming the entry `dir/xxx`: "./" steps pad it.
std::string padded_path(const std::string& dir, size_t len, std::string* entry) {
    // Needs len to be greater than the size of dir plus its slash, since the subtraction below is
    // unsigned.
    std::string p = dir + "/";
    const size_t rest = len - p.size();
    // Taking 1 off first keeps at least one byte for the name. With a 21-byte dir and len 4095,
    // rest is 4073 and steps is 2036, which brings p to 4094 bytes and leaves a 1-byte name; len
    // 4096 has the same steps and a 2-byte name.
    const size_t steps = (rest - 1) / 2;
    for (size_t i = 0; i < steps; ++i) p += "./";
    const std::string name(len - p.size(), 'x');
    *entry = dir + "/" + name;
    return p + name;
}

// 4095 bytes plus a terminator exactly fill Linux's 4096-byte path limit, so this is the longest
// path that can work. Checking the short name in entry proves that the whole path was resolved,
// not a shortened one.
TEST_F(FileTest, PathOf4095BytesReachesTheSystem) {
    std::string entry;
    const std::string path = padded_path(dir_, 4095, &entry);
    ASSERT_EQ(path.size(), 4095u);
    ASSERT_TRUE(write_text(text(path), "abc"));
    EXPECT_EQ(reason(), 0);
    EXPECT_EQ(contents(entry), "abc");
    int64_t size = -1;
    EXPECT_TRUE(size_of(text(path), &size));
    EXPECT_EQ(size, 3);
}

// Every service refuses these texts with reason 1 before any system call.
// The system itself would have answered a 4096-byte path with "name too long"
// (reason 3), and a text cut at its NUL names an entry that exists.
TEST_F(FileTest, RefusedPathTextsTouchNothing) {
    // A real file with known contents, so a service that wrongly accepted a bad text would visibly
    // change, move or delete it.
    const std::string keep = at("keep");
    const std::string other = at("other");
    put(keep, "kept");
    std::string entry;
    const std::string too_long = padded_path(dir_, 4096, &entry);
    // The explicit length 2 is required: built from the literal alone, the string would stop at
    // the leading NUL and add nothing.
    const std::string with_nul = keep + std::string("\0x", 2);
    const std::string other_with_nul = other + std::string("\0x", 2);
    const std::string good_dir = at("newdir");

    struct Case {
        const char* what;
        PathText path;
    };
    const Case cases[] = {
        {"4096 bytes", text(too_long)},
        {"length -1", {keep.data(), -1}},
        {"length INT64_MIN", {keep.data(), INT64_MIN}},
        {"NUL inside", text(with_nul)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Rename appears twice, with the bad text once as the source and once as the target,
        // because each path is converted separately. The lambdas hold references to c and are
        // called within the same iteration.
        const std::function<bool()> services[] = {
            [&] {
                // 77 is a value no case produces, so finding 0 afterwards shows that the failing
                // call wrote the result instead of leaving it alone.
                int64_t n = 77;
                bool ok = size_of(c.path, &n);
                EXPECT_EQ(n, 0);
                return ok;
            },
            [&] {
                int64_t n = 77;
                bool ok = stat_of(c.path, &n);
                EXPECT_EQ(n, 0);
                return ok;
            },
            [&] {
                char buf[8];
                int64_t n = 77;
                bool ok = read_into(c.path, buf, sizeof buf, &n);
                EXPECT_EQ(n, 0);
                return ok;
            },
            [&] { return write_text(c.path, "new"); },
            [&] { return remove_at(c.path); },
            [&] { return rename_to(c.path, text(other)); },
            [&] { return rename_to(text(keep), c.path); },
            [&] { return make_dir(c.path); },
        };
        for (size_t i = 0; i < std::size(services); ++i) {
            SCOPED_TRACE("service #" + std::to_string(i));
            // Repeated for every service: reason 1 left by the previous one would otherwise
            // satisfy the check below even if this call never set it.
            leave_reason_three();
            EXPECT_FALSE(services[i]());
            EXPECT_EQ(reason(), 1);
        }
    }
    // A rename to "other\0x" read up to its NUL would have moved keep away.
    EXPECT_FALSE(rename_to(text(keep), text(other_with_nul)));
    // Also covers the loop above: an accepted write would have left "new" here, and an accepted
    // delete or rename would have left nothing.
    EXPECT_EQ(contents(keep), "kept");
    EXPECT_FALSE(exists(other));
    EXPECT_FALSE(exists(entry));
    EXPECT_FALSE(exists(good_dir));
}

// ---- reason codes ------------------------------------------------------------

TEST_F(FileTest, MissingEntriesGiveReasonOne) {
    put(at("plain"), "x");
    const std::string missing = at("nope");
    const std::string under_file = at("plain/child");  // ENOTDIR
    const std::string empty;
    for (const std::string& p : {missing, under_file, empty}) {
        SCOPED_TRACE("path '" + p + "'");
        int64_t n = 77;
        leave_reason_three();
        EXPECT_FALSE(size_of(text(p), &n));
        EXPECT_EQ(reason(), 1);
        EXPECT_EQ(n, 0);
        n = 77;
        EXPECT_FALSE(stat_of(text(p), &n));
        EXPECT_EQ(reason(), 1);
        EXPECT_EQ(n, 0);
        char buf[4];
        n = 77;
        EXPECT_FALSE(read_into(text(p), buf, sizeof buf, &n));
        EXPECT_EQ(reason(), 1);
        EXPECT_EQ(n, 0);
        leave_reason_three();
        EXPECT_FALSE(remove_at(text(p)));
        EXPECT_EQ(reason(), 1);
        leave_reason_three();
        EXPECT_FALSE(rename_to(text(p), text(at("dest"))));
        EXPECT_EQ(reason(), 1);
    }
    // Writing or making a directory fails only where the parent is missing.
    for (const std::string& p : {at("nope/f"), under_file, empty}) {
        // The missing path gains a further component here, because writing or making "nope" itself
        // would succeed and only its absent parent makes the call fail.
        SCOPED_TRACE("path '" + p + "'");
        leave_reason_three();
        EXPECT_FALSE(write_text(text(p), "x"));
        EXPECT_EQ(reason(), 1);
        leave_reason_three();
        EXPECT_FALSE(make_dir(text(p)));
        EXPECT_EQ(reason(), 1);
    }
}

// Each failure here is a different road to reason 3; a success right after
// puts the reason back to 0.
TEST_F(FileTest, OtherFailuresGiveReasonThreeAndSuccessResetsIt) {
    const std::string full_dir = at("full");
    ASSERT_EQ(mkdir(full_dir.c_str(), 0755), 0);
    put(full_dir + "/f", "x");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Gives the pipe a path through Linux's /proc. Both ends stay open until the loop is over, so
    // opening it by name finds a writer and does not block.
    const std::string pipe_path = "/proc/self/fd/" + std::to_string(fds[0]);
    // 300 bytes exceed the usual 255-byte limit for one name, while the whole path stays far below
    // 4096, so the path conversion accepts it and the system is the one to refuse.
    const std::string long_name = at(std::string(300, 'n'));
    // One mebibyte is more than a stream normally buffers, so the failure shows up during the
    // write; the three-byte case fits the buffer and fails only on closing.
    const std::string big(1 << 20, 'b');

    struct Case {
        const char* what;
        std::function<bool()> call;
    };
    const Case cases[] = {
        {"mkdir of an existing directory", [&] { return make_dir(text(dir_)); }},
        {"delete of a non-empty directory", [&] { return remove_at(text(full_dir)); }},
        {"small write to /dev/full (fails at close)",
         [&] { return write_text(text("/dev/full"), "abc"); }},
        {"large write to /dev/full (short write)",
         [&] { return write_text(text("/dev/full"), big); }},
        {"read of a directory (stream error)",
         [&] {
             char b[4];
             int64_t n = 0;
             return read_into(text(dir_), b, 4, &n);
         }},
        {"size of a directory (not a size in bytes)",
         [&] {
             int64_t n = 0;
             return size_of(text(dir_), &n);
         }},
        {"size of a pipe (seek fails)",
         [&] {
             int64_t n = 0;
             return size_of(text(pipe_path), &n);
         }},
        {"name too long",
         [&] {
             int64_t n = 0;
             return stat_of(text(long_name), &n);
         }},
        {"write to a directory", [&] { return write_text(text(full_dir), "x"); }},
        {"rename a directory into itself",
         [&] { return rename_to(text(full_dir), text(full_dir + "/sub")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(reason(), 3);
        // The success between cases does double duty: it shows the reset to 0, and it ensures that
        // the next case's 3 was set by that case.
        int64_t n = 0;
        EXPECT_TRUE(stat_of(text(dir_), &n));
        EXPECT_EQ(reason(), 0);
    }
    close(fds[0]);
    close(fds[1]);
    // Neither the refused delete nor the refused rename of the directory may have disturbed its
    // contents.
    EXPECT_TRUE(exists(full_dir + "/f"));
}

// Runs as an unprivileged user: as root only permission bits would not stop
// anything. Each line of the child's output is one call and its reason.
TEST_F(FileTest, PermissionRefusalsGiveReasonTwo) {
    // Taken before the child starts and used both by the child and for the expected text, so the
    // two agree on whether the sticky case runs.
    const bool root = geteuid() == 0;
    const std::string secret = at("secret");
    put(secret, "12345");
    ASSERT_EQ(chmod(secret.c_str(), 0000), 0);
    const std::string locked = at("locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    // The file has to go in before the directory is locked, since without root its owner could not
    // create it under mode 0555.
    put(locked + "/inside", "x");
    ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
    const std::string sticky = at("sticky");
    ASSERT_EQ(mkdir(sticky.c_str(), 0755), 0);
    // A separate chmod because mkdir's mode is filtered by the umask, and world write access must
    // really be on for the sticky bit to be what refuses the delete.
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    put(sticky + "/theirs", "x");

    const auto out = run_child([&] {
        // The order matters: groups first, then the group id, then the user id, because after
        // setuid the process no longer has the right to change the other two.
        if (root && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
            printf("could not drop privileges\n");
            return;
        }
        // The service runs while the arguments are evaluated, before this body does, so the reason
        // printed belongs to exactly that call.
        auto line = [](const char* what, bool ok) {
            printf("%s %s %lld\n", what, ok ? "true" : "false",
                   static_cast<long long>(dorv_file_fail_reason()));
        };
        int64_t n = 0;
        char buf[8];
        line("size", size_of(text(secret), &n));
        line("read", read_into(text(secret), buf, sizeof buf, &n));
        line("write", write_text(text(secret), "y"));
        // Stat needs search permission on the parent directories but none on the file, so it
        // succeeds at mode 0000 and reports the 5 bytes of "12345".
        line("stat", stat_of(text(secret), &n));
        printf("stat size %lld\n", static_cast<long long>(n));
        line("create-in-locked", write_text(text(locked + "/new"), "y"));
        line("mkdir-in-locked", make_dir(text(locked + "/d")));
        line("delete-in-locked", remove_at(text(locked + "/inside")));
        line("rename-in-locked", rename_to(text(locked + "/inside"), text(locked + "/moved")));
        // Someone else's entry in a sticky directory: EPERM, not EACCES.
        if (root) line("delete-sticky", remove_at(text(sticky + "/theirs")));
    });
    ASSERT_TRUE(out.exited) << out.err;
    std::string expected =
        "size false 2\n"
        "read false 2\n"
        "write false 2\n"
        "stat true 0\n"
        "stat size 5\n"
        "create-in-locked false 2\n"
        "mkdir-in-locked false 2\n"
        "delete-in-locked false 2\n"
        "rename-in-locked false 2\n";
    if (root) expected += "delete-sticky false 2\n";
    EXPECT_EQ(out.out, expected);
    EXPECT_TRUE(exists(locked + "/inside"));
    EXPECT_TRUE(exists(sticky + "/theirs"));
}

// ---- the services' results -----------------------------------------------------

TEST_F(FileTest, SizeAndStat) {
    put(at("empty"), "");
    put(at("ten"), "0123456789");
    struct Case {
        std::string path;
        int64_t size;
    };
    for (const Case& c : {Case{at("empty"), 0}, Case{at("ten"), 10}}) {
        SCOPED_TRACE(c.path);
        int64_t n = 77;
        EXPECT_TRUE(size_of(text(c.path), &n));
        EXPECT_EQ(n, c.size);
        n = 77;
        EXPECT_TRUE(stat_of(text(c.path), &n));
        EXPECT_EQ(n, c.size);
        EXPECT_EQ(reason(), 0);
    }
    // A directory is an entry like any other for stat.
    struct stat st;
    // A directory's size depends on the filesystem, so the expected value is asked of the system
    // instead of being written down.
    ASSERT_EQ(stat(dir_.c_str(), &st), 0);
    int64_t n = -1;
    EXPECT_TRUE(stat_of(text(dir_), &n));
    EXPECT_EQ(n, st.st_size);
}

TEST_F(FileTest, ReadTakesAtMostTheCapacity) {
    const std::string ten = at("ten");
    put(ten, "0123456789");
    struct Case {
        int64_t capacity;
        int64_t count;
        const char* buffer_after;  // 12 bytes, starting as '.'
    };
    // A capacity of zero or below is a successful read of nothing, not an error. Capacity 12 is
    // larger than the file, so the count there is the file's 10 bytes.
    const Case cases[] = {
        {0, 0, "............"},   {-3, 0, "............"},  {4, 4, "0123........"},
        {10, 10, "0123456789.."}, {12, 10, "0123456789.."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity));
        char buf[12];
        memset(buf, '.', sizeof buf);
        int64_t n = 77;
        leave_reason_three();
        EXPECT_TRUE(read_into(text(ten), buf, c.capacity, &n));
        EXPECT_EQ(reason(), 0);
        EXPECT_EQ(n, c.count);
        // Compares all 12 bytes, so a write beyond the returned count shows up as a missing dot.
        EXPECT_EQ(std::string(buf, sizeof buf), c.buffer_after);
    }
}

TEST_F(FileTest, WriteCreatesOrReplaces) {
    const std::string f = at("f");
    ASSERT_TRUE(write_text(text(f), "first version"));
    EXPECT_EQ(contents(f), "first version");
    // Shorter than the first text on purpose: overwriting without truncating would leave "short
    // version".
    ASSERT_TRUE(write_text(text(f), "short"));
    EXPECT_EQ(contents(f), "short");
    // Length 0 (or below) writes nothing: the file is created or emptied.
    ASSERT_TRUE(dorv_file_write(f.data(), static_cast<int64_t>(f.size()), "zzz", 0));
    EXPECT_TRUE(exists(f));
    EXPECT_EQ(contents(f), "");
    put(f, "again");
    ASSERT_TRUE(dorv_file_write(f.data(), static_cast<int64_t>(f.size()), "zzz", -4));
    EXPECT_EQ(contents(f), "");
    const std::string fresh = at("fresh");
    // Null data is accepted when the length is 0, and the file is still created.
    ASSERT_TRUE(dorv_file_write(fresh.data(), static_cast<int64_t>(fresh.size()), nullptr, 0));
    EXPECT_TRUE(exists(fresh));
    EXPECT_EQ(contents(fresh), "");
    // A path is bytes and a length: what follows the length is not part of it.
    const std::string g = at("g");
    const std::string g_and_more = g + "-and-more";
    ASSERT_TRUE(dorv_file_write(g_and_more.data(), static_cast<int64_t>(g.size()), "G", 1));
    EXPECT_EQ(contents(g), "G");
    EXPECT_FALSE(exists(g_and_more));
}

TEST_F(FileTest, DeleteRenameAndMkdir) {
    const std::string d = at("d");
    ASSERT_TRUE(make_dir(text(d)));
    struct stat st;
    ASSERT_EQ(stat(d.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    const std::string a = at("d/a");
    const std::string b = at("d/b");
    put(a, "payload");
    put(b, "old");
    ASSERT_TRUE(rename_to(text(a), text(b)));  // replaces b
    EXPECT_FALSE(exists(a));
    EXPECT_EQ(contents(b), "payload");

    ASSERT_TRUE(remove_at(text(b)));
    EXPECT_FALSE(exists(b));
    // The same service removes files and directories, but a directory only once it is empty, so b
    // has to go first.
    ASSERT_TRUE(remove_at(text(d)));  // empty now
    EXPECT_FALSE(exists(d));
    EXPECT_EQ(reason(), 0);
}

// ---- filling a vector ------------------------------------------------------------

Vec storage_vec(unsigned char* storage, int64_t cap, int64_t len = 5) {
    // Wraps storage owned by the caller, with a null allocator and epoch 0, so these vectors are
    // never freed. The default length of 5 differs from every expected result, which makes both an
    // update and an untouched length visible.
    return Vec{storage, len, cap, nullptr, 0};
}

bool slurp(Vec* v, const std::string& path, int64_t elem_size) {
    // The final 10 is the length in bytes of the location text, which is passed like a path,
    // without relying on a terminator.
    return dorv_slurp_into(v, path.data(), static_cast<int64_t>(path.size()), elem_size,
                           "t.dorv:1:1", 10);
}

TEST_F(FileTest, SlurpFillsExistingStorageWithWholeElements) {
    const std::string ten = at("ten");
    put(ten, "0123456789");
    const std::string forty = at("forty");
    put(forty, std::string(40, 'F'));
    struct Case {
        const char* what;
        const std::string* path;
        int64_t elem_size;
        int64_t cap;
        int64_t len;
        // Bytes that land in storage, which can exceed len times elem_size: with 3-byte elements
        // all 10 bytes arrive, but only 3 whole elements, or 9 bytes, are counted. The ceiling is
        // cap times elem_size.
        int64_t bytes_read;
    };
    const Case cases[] = {
        {"10 bytes into 4-byte elements", &ten, 4, 8, 2, 10},
        {"trailing partial element not counted", &ten, 3, 8, 3, 10},
        {"file longer than the storage", &forty, 4, 8, 8, 32},
        {"element size 0 reads nothing", &ten, 0, 8, 0, 0},
        {"capacity 0 reads nothing", &ten, 4, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The largest case may fill 8 * 4 = 32 bytes, so at least 16 bytes of the 0xEE pattern
        // remain as a guard behind it.
        unsigned char storage[48];
        memset(storage, 0xEE, sizeof storage);
        Vec v = storage_vec(storage, c.cap);
        leave_reason_three();
        EXPECT_TRUE(slurp(&v, *c.path, c.elem_size));
        EXPECT_EQ(reason(), 0);
        EXPECT_EQ(v.len, c.len);
        EXPECT_EQ(v.cap, c.cap);
        // Same pointer and same capacity: the vector is filled in place and never grown, even when
        // the file is longer than its storage.
        EXPECT_EQ(v.data, storage);
        const std::string file = contents(*c.path);
        EXPECT_EQ(memcmp(storage, file.data(), static_cast<size_t>(c.bytes_read)), 0);
        for (size_t i = static_cast<size_t>(c.bytes_read); i < sizeof storage; ++i)
            ASSERT_EQ(storage[i], 0xEE) << "byte " << i << " past what was read";
    }
}

// Refused before the file is opened: the path names a missing file, which
// would have set reason 1 had it been tried.
TEST_F(FileTest, SlurpRefusesBadSizesWithoutTouchingTheReason) {
    const std::string missing = at("nope");
    unsigned char storage[8];
    struct Case {
        const char* what;
        int64_t cap;
        int64_t elem_size;
    };
    // The third case is 2^62 times 2, which is 2^63 and just one above INT64_MAX. The fourth has a
    // tiny capacity, so a check on the capacity alone would not catch it.
    const Case cases[] = {
        {"negative element size", 8, -4},
        {"negative capacity", -1, 4},
        {"capacity times element size overflows", INT64_MAX / 2 + 1, 2},
        {"overflow with a large element", 3, INT64_MAX / 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Vec v = storage_vec(storage, c.cap);
        leave_reason_three();
        EXPECT_FALSE(slurp(&v, missing, c.elem_size));
        // Still the 3 planted above, which shows that the missing file was never tried.
        EXPECT_EQ(reason(), 3);
        EXPECT_EQ(v.len, 5);
    }
    // The counterpart with valid sizes: the same path now gives reason 1, so the loop's result
    // came from the sizes. Nothing is read because the file is missing; an existing one would need
    // 8 * 4 = 32 bytes of storage here.
    Vec v = storage_vec(storage, 8);
    EXPECT_FALSE(slurp(&v, missing, 4));
    EXPECT_EQ(reason(), 1);
    EXPECT_EQ(v.len, 5);
}

TEST_F(FileTest, SlurpIntoAStaleVectorEndsWithTheStaleReport) {
    const std::string ten = at("ten");
    put(ten, "0123456789");
    // Run in a child because the stale call ends the process.
    const auto out = run_child([&] {
        Allocator* arena = dorv_arena_new(4096);
        unsigned char storage[16];
        // Records the arena's epoch at this moment, 0, to be compared on later use. The storage
        // itself is on the stack, so its memory stays valid after the release and the epoch alone
        // makes the vector stale.
        Vec v{storage, 0, 4, arena, dorv_alloc_epoch(arena)};
        // Confirms that the vector works before the release: 10 bytes make 2 whole 4-byte
        // elements. Any complaint goes to standard output, which is expected to be empty.
        if (!slurp(&v, ten, 4) || v.len != 2) printf("fresh vector refused\n");
        // Moves the arena from epoch 0 to 1, while v still carries 0.
        dorv_alloc_free_all(arena, "t.dorv:2:1", 10);
        dorv_slurp_into(&v, ten.data(), static_cast<int64_t>(ten.size()), 4, "t.dorv:3:5", 10);
        printf("returned\n");
    });
    EXPECT_TRUE(out.exited);
    EXPECT_EQ(out.status, 134);
    EXPECT_EQ(out.out, "");
    // The report has to name 3:5, the place of the stale use, and not 2:1, where the arena was
    // released.
    EXPECT_EQ(out.err,
              "t.dorv:3:5: this container's allocator was released \xE2\x80\x94 it was made at "
              "epoch 0 and the allocator is at 1 now\n");
}

}  // namespace

// The resident's loader: opening and checking versions (on whichever thread
// asks: the program thread for the first, the agent's for every later one,
// through dorv_loader_ops), the hand-over to the program thread through one
// atomic pointer, and the loader's frame, which owns the restart "reload"
// and runs each version's init and main in turn.
//
// The program thread takes no lock after the first version started: it
// meets the agent only through `pending` (the agent stores a version with
// release order, the poll handler exchanges it with acquire order) and the
// pending bit. Versions are never freed or closed.
#include "loader.h"

#include <dlfcn.h>
#include <dorv/condition.h>
#include <dorv/dev_cells.h>
#include <dorv/dev_poll.h>
#include <limits.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loader_ops.h"
#include "protocol/manifest.h"
#include "protocol/module_files.h"
#include "object_check.h"

namespace {

struct Version {
    std::string path;  // absolute, as loaded
    std::string module;
    uint64_t number = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t bytes = 0;
    timespec mtime{};
    int copy_fd = -1;  // the sealed private copy the object was loaded from
    void* handle = nullptr;
    void (*init)() = nullptr;
    int32_t (*main)(RestartNode** slot) = nullptr;
    std::string manifest_text;
    dorv::manifest::Manifest manifest;
};

struct LoadAnswer {
    Version* version = nullptr;  // null when refused
    std::string error;
    bool again = false;  // a version loaded before, unchanged: switched back to
};

namespace manifest = dorv::manifest;
namespace module_files = dorv::module_files;
namespace object = dorv::object;

void request_poll(uint32_t bit) {
    std::atomic_ref<uint32_t>(dorv_dev_poll_pending).fetch_or(bit, std::memory_order_release);
}

std::mutex load_lock;  // load_version, from either thread; guards the list
// Made at first use, and never destroyed: versions stay loaded until the
// process ends, and the agent's thread may ask before static objects exist.
std::vector<Version*>& loaded_versions() {
    static auto* const list = new std::vector<Version*>;
    return *list;
}
std::atomic<Version*> pending{nullptr};
std::atomic<Version*> running{nullptr};
std::atomic<uint64_t> switches{0};

// The program thread's own.
Version* switch_to = nullptr;
RestartNode** program_slot = nullptr;
constexpr char reload_name[] = "reload";
RestartNode reload_node{nullptr,
                        dorv_condition_id(reload_name, sizeof reload_name - 1),
                        {reload_name, sizeof reload_name - 1}};

std::string file_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool same_file(const Version& v, const struct stat& st) {
    return v.dev == st.st_dev && v.ino == st.st_ino && v.bytes == st.st_size &&
           v.mtime.tv_sec == st.st_mtim.tv_sec && v.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

// The names the program holds now and those every loaded version declared.
std::map<std::string, manifest::Known, std::less<>> known_names() {
    std::map<std::string, manifest::Known, std::less<>> known;
    for (const Version* v : loaded_versions())
        for (const manifest::Entry& e : v->manifest.entries)
            known.emplace(e.name, manifest::Known{e.kind, e.size, file_name(v->path)});
    const int64_t used = dorv_dev_names_used();
    for (int64_t i = 0; i < used; ++i) {
        int32_t kind = 0;
        uint64_t size = 0;
        const char* name = dorv_dev_name_at(i, &kind, &size);
        if (name == nullptr) continue;
        known.emplace(name, manifest::Known{kind == DORV_DEV_NAME_CELL ? manifest::Kind::cell
                                                                       : manifest::Kind::global,
                                            size, "the running program"});
    }
    return known;
}

LoadAnswer refuse(std::string why) {
    LoadAnswer a;
    a.error = std::move(why);
    return a;
}

void hand_over(Version* v) {
    pending.store(v, std::memory_order_release);
    request_poll(DORV_DEV_POLL_RELOAD);
}

// Poll handler for new code, on the program thread: take the loader's
// restart unless a transfer is already under way (one the break loop chose,
// say), and keep the bit set until the loader has switched, since such a
// transfer may still replace ours.
void code_waiting() noexcept {
    if (Version* next = pending.exchange(nullptr, std::memory_order_acq_rel)) switch_to = next;
    if (switch_to == nullptr || program_slot == nullptr) return;
    if (*program_slot == nullptr) dorv_restart_take(&reload_node, program_slot);
    request_poll(DORV_DEV_POLL_RELOAD);
}

LoadAnswer load_version(const std::string& asked) {
    std::lock_guard<std::mutex> hold(load_lock);
    char resolved[PATH_MAX];
    if (asked.empty() || realpath(asked.c_str(), resolved) == nullptr)
        return refuse("cannot read " + asked + ": " + strerror(errno));
    const std::string path = resolved;
    const std::string shown = file_name(path);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return refuse("cannot read " + path + ": " + strerror(errno));
    if (!S_ISREG(st.st_mode)) return refuse(path + " is not a regular file");
    const auto name = manifest::version_name(path);
    if (!name)
        return refuse(shown + " is not named NAME.vN.so: every version is a file of its own");
    const Version* now = running.load(std::memory_order_acquire);
    if (now == nullptr && !loaded_versions().empty()) now = loaded_versions().front();
    if (now != nullptr && name->module != now->module)
        return refuse(shown + " is a version of " + name->module + ", and the program runs " +
                      now->module);

    for (Version* v : loaded_versions()) {
        if (v->path != path) continue;
        if (!same_file(*v, st))
            return refuse(
                shown +
                " was rewritten since it was loaded; the program keeps running the code it "
                "loaded then, so build the next version under a new name (" +
                name->module + ".v" + std::to_string(name->version + 1) + ".so)");
        hand_over(v);
        LoadAnswer a;
        a.version = v;
        a.again = true;
        return a;
    }

    auto v = std::make_unique<Version>();
    v->path = path;
    v->module = name->module;
    v->number = name->version;
    v->dev = st.st_dev;
    v->ino = st.st_ino;
    v->bytes = st.st_size;
    v->mtime = st.st_mtim;

    // The object is checked and loaded from a sealed private copy, made as
    // it is read for its digest, so that what was checked is what runs and a
    // file rewritten in place later (as cp does) cannot change either.
    v->copy_fd = memfd_create(shown.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (v->copy_fd < 0) return refuse("cannot copy " + shown + ": " + strerror(errno));
    auto drop_copy_and_refuse = [&](std::string why) {
        close(v->copy_fd);
        return refuse(std::move(why));
    };
    module_files::Checked files = module_files::check(path, v->copy_fd);
    if (files.verdict != module_files::Verdict::whole) return drop_copy_and_refuse(files.why);
    v->manifest_text = std::move(files.text);
    v->manifest = std::move(files.manifest);
    if (std::string clash = manifest::conflict(v->manifest, known_names()); !clash.empty())
        return drop_copy_and_refuse(shown + " is refused: " + clash);
    if (fcntl(v->copy_fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
        0)
        return drop_copy_and_refuse("cannot seal the copy of " + shown + ": " + strerror(errno));
    {
        const size_t bytes = static_cast<size_t>(v->manifest.object->size);
        void* image =
            bytes == 0 ? MAP_FAILED : mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, v->copy_fd, 0);
        if (image == MAP_FAILED)
            return drop_copy_and_refuse(shown + " is not a loadable object (it is empty)");
        std::string_view section;
        std::string why;
        const bool sound =
            object::check({static_cast<const unsigned char*>(image), bytes}, &section, &why);
        const bool same =
            sound &&
            manifest::same_section(section, manifest::section_part(v->manifest_text, v->manifest));
        munmap(image, bytes);
        if (!sound) return drop_copy_and_refuse(shown + " is not a loadable object: " + why);
        if (!same)
            return drop_copy_and_refuse(
                shown + " carries another manifest than the one beside it; build it again");
    }
    dlerror();
    v->handle =
        dlopen(("/proc/self/fd/" + std::to_string(v->copy_fd)).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (v->handle == nullptr) {
        const char* why = dlerror();
        close(v->copy_fd);
        return refuse(shown + " cannot be loaded: " + (why ? why : "unknown reason"));
    }
    auto close_and_refuse = [&](std::string why) {
        dlclose(v->handle);
        close(v->copy_fd);
        return refuse(std::move(why));
    };
    v->main = reinterpret_cast<int32_t (*)(RestartNode**)>(dlsym(v->handle, "dorv.main"));
    if (v->main == nullptr) return close_and_refuse(shown + " has no entry symbol dorv.main");
    v->init = reinterpret_cast<void (*)()>(dlsym(v->handle, "dorv.module-init"));

    Version* kept = v.release();
    loaded_versions().push_back(kept);
    if (running.load(std::memory_order_acquire) != nullptr || loaded_versions().size() > 1)
        hand_over(kept);
    LoadAnswer a;
    a.version = kept;
    return a;
}

// ---- the table the agent's library calls -----------------------------------

int64_t ops_load(const char* path, char* why, uint64_t why_cap, int32_t* again) noexcept {
    try {
        if (running.load(std::memory_order_acquire) == nullptr) {
            snprintf(why, why_cap, "the resident has not started its first version yet");
            return -1;
        }
        const LoadAnswer a = load_version(path ? path : "");
        if (a.version == nullptr) {
            snprintf(why, why_cap, "%s", a.error.c_str());
            return -1;
        }
        if (again) *again = a.again;
        std::lock_guard<std::mutex> hold(load_lock);
        for (size_t i = 0; i < loaded_versions().size(); ++i)
            if (loaded_versions()[i] == a.version) return static_cast<int64_t>(i);
    } catch (...) {
        snprintf(why, why_cap, "out of memory");
    }
    return -1;
}

int64_t ops_version_count() noexcept {
    std::lock_guard<std::mutex> hold(load_lock);
    return static_cast<int64_t>(loaded_versions().size());
}

int32_t ops_version_info(int64_t index, DorvVersionInfo* out) noexcept {
    std::lock_guard<std::mutex> hold(load_lock);
    if (index < 0 || index >= static_cast<int64_t>(loaded_versions().size())) return 0;
    const Version* v = loaded_versions()[static_cast<size_t>(index)];
    *out = {v->path.c_str(), v->module.c_str(), v->number, v->manifest_text.c_str(),
            running.load(std::memory_order_acquire) == v};
    return 1;
}

uint64_t ops_switches() noexcept { return switches.load(std::memory_order_relaxed); }

}  // namespace

extern "C" __attribute__((visibility("default"))) const DorvLoaderOps dorv_loader_ops = {
    sizeof(DorvLoaderOps), ops_load,     ops_version_count,
    ops_version_info,      ops_switches, dorv_dev_names_used,
    DORV_DEV_NAME_SLOTS,   code_waiting,
};

int32_t dorv_loader_run(const char* path) noexcept {
    Version* v = nullptr;
    try {
        const LoadAnswer first = load_version(path ? path : "");
        if (first.version == nullptr) {
            fprintf(stderr, "dorv-resident: %s\n", first.error.c_str());
            return 127;
        }
        v = first.version;
    } catch (...) {
        fprintf(stderr, "dorv-resident: out of memory loading %s\n", path);
        return 127;
    }
    RestartNode* slot = nullptr;
    program_slot = &slot;
    for (;;) {
        running.store(v, std::memory_order_release);
        if (v->init != nullptr) v->init();
        dorv_restart_push(&reload_node);
        v->main(&slot);
        dorv_restart_pop(&reload_node);
        if (slot != &reload_node) break;  // main returned: the program is done
        slot = nullptr;
        if (switch_to != nullptr) {
            v = switch_to;
            switch_to = nullptr;
            switches.fetch_add(1, std::memory_order_relaxed);
        }
        // A version handed over after the exchange above is not lost: the
        // bit is set again when one is waiting.
        std::atomic_ref<uint32_t>(dorv_dev_poll_pending)
            .fetch_and(~DORV_DEV_POLL_RELOAD, std::memory_order_acq_rel);
        if (pending.load(std::memory_order_acquire) != nullptr) request_poll(DORV_DEV_POLL_RELOAD);
    }
    program_slot = nullptr;
    return 0;
}

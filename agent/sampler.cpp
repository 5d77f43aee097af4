// The frame chain sampled from the agent's thread; sampler.h draws the
// checks a sample passes before it is kept.
#include "sampler.h"

#include <dlfcn.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "protocol/wire.h"

namespace dorv::agent {

namespace {

// The text as UTF-8, each byte of a broken sequence shown as U+FFFD.
std::string as_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const size_t n = wire::utf8_length_at(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

// A function's name holds no control bytes; bytes read from memory that
// is no descriptor almost always do.
bool plain_text(std::string_view s) {
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

}  // namespace

std::string module_version(std::string_view path) {
    std::string name(path);
    if (name.starts_with("/proc/self/fd/")) {
        char target[512];
        const ssize_t n = readlink(name.c_str(), target, sizeof target - 1);
        if (n <= 0) return {};
        name.assign(target, static_cast<size_t>(n));
        if (name.starts_with("/memfd:")) name.erase(0, 7);
        if (name.ends_with(" (deleted)")) name.resize(name.size() - 10);
    }
    if (const size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
    if (!name.ends_with(".so")) return {};
    name.resize(name.size() - 3);
    const size_t v = name.rfind(".v");
    if (v == std::string::npos || v == 0 || v + 2 == name.size()) return {};
    for (size_t i = v + 2; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return {};
    return name;
}

Sampler::Sampler(Frame* const* head) : head_(reinterpret_cast<uintptr_t>(head)), pid_(getpid()) {
    first_.reserve(64);
    second_.reserve(64);
}

bool Sampler::peek(uintptr_t addr, void* out, size_t n) const {
    iovec local{out, n};
    iovec remote{reinterpret_cast<void*>(addr), n};
    return process_vm_readv(pid_, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(n);
}

bool Sampler::usable(std::string* why) const {
    uintptr_t word = 0;
    if (read_head(&word)) return true;
    *why = std::string("the program cannot read its own memory through process_vm_readv (") +
           strerror(errno) + ")";
    return false;
}

bool Sampler::read_head(uintptr_t* out) const { return peek(head_, out, sizeof *out); }

// Reads n bytes at addr in one call that also reads the head just before
// and just after them: true when both are the walk's head, so that what was
// read is what the chain held while that head was on top.
bool Sampler::bracketed(uintptr_t addr, void* out, size_t n) const {
    uintptr_t before = 0, after = 0;
    iovec local[3] = {{&before, sizeof before}, {out, n}, {&after, sizeof after}};
    iovec remote[3] = {{reinterpret_cast<void*>(head_), sizeof before},
                       {reinterpret_cast<void*>(addr), n},
                       {reinterpret_cast<void*>(head_), sizeof after}};
    const auto whole = static_cast<ssize_t>(n + sizeof before + sizeof after);
    return process_vm_readv(pid_, local, 3, remote, 3, 0) == whole && before == walk_head_ &&
           after == walk_head_;
}

// Frames of one walk that sit in the same page (as frames on the program's
// stack mostly do) come from one copy of that page: fewer calls, and a
// shorter window for the program to change them in.
bool Sampler::fetch(uintptr_t addr, void* out, size_t n) {
    const uintptr_t base = addr & ~static_cast<uintptr_t>(page - 1);
    if (addr - base + n > page) return bracketed(addr, out, n);
    for (Block& b : blocks_) {
        if (b.valid && b.base == base) {
            memcpy(out, b.bytes + (addr - base), n);
            return true;
        }
    }
    Block& b = blocks_[next_block_++ % std::size(blocks_)];
    b.valid = bracketed(base, b.bytes, page);
    b.base = b.valid ? base : 0;
    if (!b.valid) return bracketed(addr, out, n);  // a page only partly readable, or the head moved
    memcpy(out, b.bytes + (addr - base), n);
    return true;
}

// Starts a walk with one call that reads the head, the pages the last walk
// read (a program's frames mostly stay in the same few pages), and the head
// again: when both heads agree, the walk can go through those pages without
// another call. A page gone or a head that moved: the head alone is read,
// and the walk fetches its pages afresh.
bool Sampler::begin_walk(uintptr_t* head) {
    constexpr size_t most = block_count + 2;
    iovec local[most], remote[most];
    uintptr_t before = 0, after = 0;
    size_t n = 0, total = 2 * sizeof before;
    local[n] = {&before, sizeof before};
    remote[n++] = {reinterpret_cast<void*>(head_), sizeof before};
    for (Block& b : blocks_) {
        b.valid = false;
        if (b.base == 0) continue;
        local[n] = {b.bytes, page};
        remote[n++] = {reinterpret_cast<void*>(b.base), page};
        total += page;
    }
    local[n] = {&after, sizeof after};
    remote[n++] = {reinterpret_cast<void*>(head_), sizeof after};
    if (process_vm_readv(pid_, local, n, remote, n, 0) == static_cast<ssize_t>(total) &&
        before == after) {
        for (Block& b : blocks_) b.valid = b.base != 0;
        walk_head_ = *head = before;
        return true;
    }
    for (Block& b : blocks_) b.base = 0;
    if (!read_head(head)) return false;
    walk_head_ = *head;
    return true;
}

bool Sampler::walk(uintptr_t head, std::vector<Link>& out) {
    out.clear();
    for (uintptr_t at = head; at != 0;) {
        if (out.size() == depth_cap || at % alignof(Frame) != 0) return false;
        Frame f;
        if (!fetch(at, &f, sizeof f)) return false;
        const Link link{at, reinterpret_cast<uintptr_t>(f.desc),
                        reinterpret_cast<uintptr_t>(f.parent)};
        out.push_back(link);
        at = link.parent;
    }
    return true;
}

bool Sampler::take(std::vector<uint32_t>& stack) {
    stack.clear();
    uintptr_t h1 = 0, h2 = 0, h3 = 0;
    if (!begin_walk(&h1)) return false;
    if (h1 == 0) {
        stack.push_back(intern("(no frame)", ""));
        return true;
    }
    if (!walk(h1, first_) || !begin_walk(&h2) || h2 != h1) return false;
    if (!walk(h2, second_) || second_ != first_ || !read_head(&h3) || h3 != h1) return false;
    for (auto link = first_.rbegin(); link != first_.rend(); ++link) {
        uint32_t id = 0;
        if (!label_of(link->desc, &id)) return false;
        stack.push_back(id);
    }
    return true;
}

bool Sampler::read_desc(uintptr_t desc, Label* out) const {
    if (desc % alignof(FrameDesc) != 0) return false;
    // Compiled code's descriptors are static data of a loaded object.
    Dl_info object{};
    if (dladdr(reinterpret_cast<void*>(desc), &object) == 0 || object.dli_fname == nullptr)
        return false;
    FrameDesc d;
    if (!peek(desc, &d, sizeof d)) return false;
    // Compiled code names every function; a frame has a few slots, not millions.
    if (d.name_len < 1 || d.name_len > name_cap || d.loc_len < 0 || d.loc_len > loc_cap ||
        d.nslots < 0 || d.nslots > slot_cap)
        return false;
    if (d.name == nullptr || (d.loc == nullptr && d.loc_len > 0)) return false;
    std::string name(static_cast<size_t>(d.name_len), '\0'),
        loc(static_cast<size_t>(d.loc_len), '\0');
    if (d.name_len > 0 && !peek(reinterpret_cast<uintptr_t>(d.name), name.data(), name.size()))
        return false;
    if (d.loc_len > 0 && !peek(reinterpret_cast<uintptr_t>(d.loc), loc.data(), loc.size()))
        return false;
    if (!plain_text(name) || !plain_text(loc)) return false;
    out->text = as_utf8(name);
    if (const std::string version = module_version(object.dli_fname); !version.empty())
        out->text += " [" + version + "]";
    out->loc = as_utf8(loc);
    return true;
}

bool Sampler::label_of(uintptr_t desc, uint32_t* id) {
    if (desc == 0) {
        *id = intern("(no descriptor)", "");
        return true;
    }
    if (auto it = desc_ids_.find(desc); it != desc_ids_.end()) {
        *id = it->second;
        return true;
    }
    Label label;
    if (!read_desc(desc, &label)) return false;
    *id = intern(std::move(label.text), std::move(label.loc));
    if (desc_ids_.size() < desc_cap) desc_ids_.emplace(desc, *id);
    return true;
}

uint32_t Sampler::intern(std::string text, std::string loc) {
    if (auto it = label_ids_.find(text); it != label_ids_.end()) return it->second;
    const auto id = static_cast<uint32_t>(labels_.size());
    label_ids_.emplace(text, id);
    labels_.push_back({std::move(text), std::move(loc)});
    return id;
}

}  // namespace dorv::agent

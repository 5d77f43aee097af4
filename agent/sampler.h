// One sample of the program's frame chain, taken from another thread while
// the program runs, and the names of the functions in it.
//
// The chain has no lock: while a sample is read, the program thread may pop
// a frame and reuse its memory, or push a new one. So the sampler reads the
// program's memory only through process_vm_readv on its own process, which
// copies through the kernel: an address that is not mapped, or no longer
// is, gives an error instead of a fault, and neither ThreadSanitizer nor
// AddressSanitizer sees the copy (to them a plain read of a frame the
// program thread is writing, or of a popped frame in a stack redzone, is a
// report; atomics would quiet TSan only if compiled code wrote with them,
// and it does not). A sample is kept only when it holds together:
//
//   head h1 ─walk→ [(addr, desc, parent) ...]   the chain, capped in depth; each
//                                              page of it read between two reads
//                                              of the head in one call, both h1
//                                              (the last walk's pages with h1 itself)
//   head h2 == h1, walk again, same triples    nothing moved in between
//   head h3 == h1                              nor during the second walk
//   every desc null or a descriptor           inside a loaded object, with a
//                                             name, a sane location and slot count
//
// Anything else is a torn sample: it is dropped and counted by the caller.
// A descriptor is read once and kept by address (compiled code's
// descriptors are static data, and reloaded versions stay mapped, so an
// address keeps its meaning); its label is the function's name, with the
// module version beside it when the descriptor lives in a NAME.vN.so.
#pragma once

#include <dorv/dev_frames.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dorv::agent {

class Sampler {
  public:
    static constexpr size_t depth_cap = 4096;   // frames; a longer (or looping) chain is torn
    static constexpr int64_t name_cap = 1024;   // bytes of a descriptor's name
    static constexpr int64_t loc_cap = 4096;    // and of its location
    static constexpr int32_t slot_cap = 65536;  // slots of one frame
    static constexpr size_t desc_cap = 65536;   // descriptors kept by address

    // head: the address of the program's chain head (dorv_frame_head).
    explicit Sampler(Frame* const* head);

    // False, with the reason, when this process cannot read itself through
    // the kernel (a sandbox that forbids process_vm_readv).
    bool usable(std::string* why) const;

    // One sample: true with the stack's label ids, outermost first (an empty
    // chain gives the one label "(no frame)"); false when it was torn.
    bool take(std::vector<uint32_t>& stack);

    const std::string& label(uint32_t id) const { return labels_[id].text; }
    const std::string& location(uint32_t id) const { return labels_[id].loc; }
    size_t label_count() const { return labels_.size(); }

  private:
    struct Link {
        uintptr_t addr, desc, parent;
        bool operator==(const Link&) const = default;
    };
    struct Label {
        std::string text, loc;
    };
    static constexpr size_t page = 4096;
    struct Block {
        uintptr_t base = 0;
        bool valid = false;
        alignas(8) unsigned char bytes[page];
    };

    bool peek(uintptr_t addr, void* out, size_t n) const;
    bool bracketed(uintptr_t addr, void* out, size_t n) const;
    bool fetch(uintptr_t addr, void* out, size_t n);
    bool read_head(uintptr_t* out) const;
    bool begin_walk(uintptr_t* head);
    bool walk(uintptr_t head, std::vector<Link>& out);
    bool label_of(uintptr_t desc, uint32_t* id);
    bool read_desc(uintptr_t desc, Label* out) const;
    uint32_t intern(std::string text, std::string loc);

    uintptr_t head_;
    uintptr_t walk_head_ = 0;  // the head the walk under way started from
    int pid_;
    std::vector<Link> first_, second_;
    static constexpr size_t block_count = 4;  // pages kept from one walk to the next
    Block blocks_[block_count];
    unsigned next_block_ = 0;
    std::vector<Label> labels_;
    std::unordered_map<std::string, uint32_t> label_ids_;
    std::unordered_map<uintptr_t, uint32_t> desc_ids_;
};

// "NAME.vN" for a loaded object at path NAME.vN.so (or a memfd copy named
// so, as the resident's loader makes them), else empty.
std::string module_version(std::string_view path);

}  // namespace dorv::agent

// The frame chain. Compiled code links its frame records into
// dorv_frame_head on entry and out on return; the development host walks
// the chain and reads frames with the functions here. Every field is read
// as one whole word, so a reader racing the program thread sees an old or a
// new value, never a mixed one, and the count's cap keeps a walk of a
// changing (or looping) chain from running away.
#include <dorv/dev_frames.h>

#include "seqlock.h"

extern "C" {
constinit Frame* dorv_frame_head = nullptr;
}

namespace {

constexpr int32_t count_cap = 100000;

using dorv::seq::load;

const FrameDesc* desc_of(const Frame* f) noexcept { return f == nullptr ? nullptr : load(f->desc); }

}  // namespace

extern "C" {

void dorv_dev_frames_reset(void) noexcept {
    dorv::seq::store(dorv_frame_head, static_cast<Frame*>(nullptr));
}

int32_t dorv_dev_frame_count(void) noexcept {
    int32_t n = 0;
    for (const Frame* f = load(dorv_frame_head); f != nullptr; f = load(f->parent)) {
        if (n == count_cap) return count_cap + 1;
        ++n;
    }
    return n;
}

Frame* dorv_dev_frame_at(int32_t k) noexcept {
    Frame* f = load(dorv_frame_head);
    for (int32_t i = 0; i < k && f != nullptr; ++i) f = load(f->parent);
    return f;
}

const char* dorv_dev_frame_name(const Frame* f, int64_t* out_len) noexcept {
    const FrameDesc* d = desc_of(f);
    *out_len = d == nullptr ? 0 : load(d->name_len);
    return d == nullptr ? nullptr : load(d->name);
}

const char* dorv_dev_frame_loc(const Frame* f, int64_t* out_len) noexcept {
    const FrameDesc* d = desc_of(f);
    *out_len = d == nullptr ? 0 : load(d->loc_len);
    return d == nullptr ? nullptr : load(d->loc);
}

int32_t dorv_dev_frame_nslots(const Frame* f) noexcept {
    const FrameDesc* d = desc_of(f);
    return d == nullptr ? 0 : load(d->nslots);
}

uint32_t dorv_dev_frame_slotsig(const Frame* f) noexcept {
    const FrameDesc* d = desc_of(f);
    return d == nullptr ? 0 : load(d->slotsig);
}

uint32_t dorv_dev_frame_refsig(const Frame* f) noexcept {
    const FrameDesc* d = desc_of(f);
    return d == nullptr ? 0 : load(d->refsig);
}

uint64_t dorv_dev_frame_slot(const Frame* f, int32_t i) noexcept {
    const FrameDesc* d = desc_of(f);
    if (d == nullptr) return 0;
    const uint64_t* slots = load(f->slots);
    if (slots == nullptr || i < 0 || i >= load(d->nslots)) return 0;
    return load(slots[i]);
}

}  // extern "C"

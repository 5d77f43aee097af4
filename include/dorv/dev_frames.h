/* The frame chain: compiled code links its frame records into
 * dorv_frame_head; the development host walks and reads them. */
#ifndef DORV_DEV_FRAMES_H
#define DORV_DEV_FRAMES_H

#include "types.h"

DORV_BEGIN_DECLS

typedef struct FrameDesc {
    const char* name;
    int64_t name_len;
    const char* loc;
    int64_t loc_len;
    int32_t nslots;
    uint32_t slotsig;
    uint32_t refsig;
} FrameDesc;

typedef struct Frame {
    struct Frame* parent;
    const FrameDesc* desc;
    uint64_t* slots;
} Frame;

DORV_API extern Frame* dorv_frame_head;

DORV_API void dorv_dev_frames_reset(void) DORV_NOEXCEPT;
DORV_API int32_t dorv_dev_frame_count(void) DORV_NOEXCEPT;
DORV_API Frame* dorv_dev_frame_at(int32_t k) DORV_NOEXCEPT;
DORV_API const char* dorv_dev_frame_name(const Frame* f, int64_t* out_len) DORV_NOEXCEPT;
DORV_API const char* dorv_dev_frame_loc(const Frame* f, int64_t* out_len) DORV_NOEXCEPT;
DORV_API int32_t dorv_dev_frame_nslots(const Frame* f) DORV_NOEXCEPT;
DORV_API uint32_t dorv_dev_frame_slotsig(const Frame* f) DORV_NOEXCEPT;
DORV_API uint32_t dorv_dev_frame_refsig(const Frame* f) DORV_NOEXCEPT;
DORV_API uint64_t dorv_dev_frame_slot(const Frame* f, int32_t i) DORV_NOEXCEPT;

DORV_END_DECLS

#endif

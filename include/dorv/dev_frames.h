/** @file
 * The frame chain: the call stack as the development host sees it.
 *
 * Compiled code links a Frame record in on entry: parent = dorv_frame_head,
 * then dorv_frame_head = the frame. It links the frame out on return by
 * setting dorv_frame_head back to the parent. The records and their
 * descriptors are compiled code's, and the runtime only reads them. Frame 0
 * is the innermost; frame k + 1 is frame k's parent. The chain has no lock
 * or sequence word. A reader on another thread sees a consistent chain
 * only while the program thread is not pushing or popping (for instance
 * while it is stopped). Every field is read whole, in one access. */
#ifndef DORV_DEV_FRAMES_H
#define DORV_DEV_FRAMES_H

#include "types.h"

DORV_BEGIN_DECLS

/** What compiled code says about a function's frame; read-only to the
 *  runtime. */
typedef struct FrameDesc {
    const char* name; /**< The function's name, not NUL-terminated. */
    int64_t name_len; /**< Its length. */
    const char* loc;  /**< The source location, not NUL-terminated. */
    int64_t loc_len;  /**< Its length. */
    int32_t nslots;   /**< Slot words in the frame's slots array. */
    uint32_t slotsig; /**< Slot signature, handed to the reader unchanged. */
    uint32_t refsig;  /**< Reference signature, handed to the reader unchanged. */
} FrameDesc;

/** A frame record, in the frame of the function it describes. */
typedef struct Frame {
    struct Frame* parent;  /**< The next outer frame; null for the outermost. */
    const FrameDesc* desc; /**< The descriptor; may be null. */
    uint64_t* slots;       /**< The slot values; may be null. */
} Frame;

/** The innermost frame, or null when the chain is empty. Compiled code
 *  refers to it by this name. */
DORV_API extern Frame* dorv_frame_head;

/** Empties the chain (the head becomes null); the records are not
 *  touched. */
DORV_API void dorv_dev_frames_reset(void) DORV_NOEXCEPT;
/** Returns the number of frames. It returns 100001 for more than 100000
 *  frames, or for a chain that loops back on itself. */
DORV_API int32_t dorv_dev_frame_count(void) DORV_NOEXCEPT;
/** Returns frame k (frame 0 for k <= 0), or null past the outermost. */
DORV_API Frame* dorv_dev_frame_at(int32_t k) DORV_NOEXCEPT;
/** Returns f's function name and stores its length in *out_len
 *  (required). Returns null and length 0 for a null f or a frame without a
 *  descriptor. */
DORV_API const char* dorv_dev_frame_name(const Frame* f, int64_t* out_len) DORV_NOEXCEPT;
/** Returns f's source location and its length, as dorv_dev_frame_name
 *  does. */
DORV_API const char* dorv_dev_frame_loc(const Frame* f, int64_t* out_len) DORV_NOEXCEPT;
/** Returns f's slot count, or 0 without a frame or descriptor. */
DORV_API int32_t dorv_dev_frame_nslots(const Frame* f) DORV_NOEXCEPT;
/** Returns f's slot signature, or 0 without a frame or descriptor. */
DORV_API uint32_t dorv_dev_frame_slotsig(const Frame* f) DORV_NOEXCEPT;
/** Returns f's reference signature, or 0 without a frame or descriptor. */
DORV_API uint32_t dorv_dev_frame_refsig(const Frame* f) DORV_NOEXCEPT;
/** Returns slot word i of f. It returns 0 when i is outside [0, nslots),
 *  or when there is no frame, descriptor or slots array. */
DORV_API uint64_t dorv_dev_frame_slot(const Frame* f, int32_t i) DORV_NOEXCEPT;

DORV_END_DECLS

#endif

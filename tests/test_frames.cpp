// The frame chain: walking it, its count cap, and every accessor's empty
// result for null frames, descriptors, slots and out-of-range indexes.
#include <dorv/dev_frames.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

class Frames : public ::testing::Test {
  protected:
    void TearDown() override { dorv_dev_frames_reset(); }

    // Pushes a frame as compiled code does.
    static void push(Frame& f, const FrameDesc* desc, uint64_t* slots) {
        f.parent = dorv_frame_head;
        f.desc = desc;
        f.slots = slots;
        dorv_frame_head = &f;
    }
};

void expect_empty_accessors(const Frame* f) {
    int64_t len = 99;
    EXPECT_EQ(dorv_dev_frame_name(f, &len), nullptr);
    EXPECT_EQ(len, 0);
    len = 99;
    EXPECT_EQ(dorv_dev_frame_loc(f, &len), nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(dorv_dev_frame_nslots(f), 0);
    EXPECT_EQ(dorv_dev_frame_slotsig(f), 0u);
    EXPECT_EQ(dorv_dev_frame_refsig(f), 0u);
    EXPECT_EQ(dorv_dev_frame_slot(f, 0), 0u);
}

TEST_F(Frames, EmptyChain) {
    EXPECT_EQ(dorv_frame_head, nullptr);
    EXPECT_EQ(dorv_dev_frame_count(), 0);
    EXPECT_EQ(dorv_dev_frame_at(0), nullptr);
    EXPECT_EQ(dorv_dev_frame_at(-1), nullptr);
    expect_empty_accessors(nullptr);
}

TEST_F(Frames, WalkAndReadThreeFrames) {
    const FrameDesc main_desc{"main", 4, "app.dv:1:1", 10, 0, 0, 0};
    const FrameDesc step_desc{"step-once", 9, "app.dv:20:3", 11, 3, 0xA5A5A5A5u, 0x80000001u};
    uint64_t step_slots[3] = {7, UINT64_MAX, 0x1234};
    Frame outer{}, middle{}, inner{};
    push(outer, &main_desc, nullptr);
    push(middle, &step_desc, step_slots);
    push(inner, nullptr, step_slots);

    EXPECT_EQ(dorv_dev_frame_count(), 3);
    EXPECT_EQ(dorv_dev_frame_at(0), &inner);
    EXPECT_EQ(dorv_dev_frame_at(-5), &inner);
    EXPECT_EQ(dorv_dev_frame_at(1), &middle);
    EXPECT_EQ(dorv_dev_frame_at(2), &outer);
    EXPECT_EQ(dorv_dev_frame_at(3), nullptr);
    EXPECT_EQ(dorv_dev_frame_at(INT32_MAX), nullptr);

    int64_t len = 0;
    const char* name = dorv_dev_frame_name(&middle, &len);
    EXPECT_EQ(std::string(name, static_cast<size_t>(len)), "step-once");
    const char* loc = dorv_dev_frame_loc(&middle, &len);
    EXPECT_EQ(std::string(loc, static_cast<size_t>(len)), "app.dv:20:3");
    EXPECT_EQ(dorv_dev_frame_nslots(&middle), 3);
    EXPECT_EQ(dorv_dev_frame_slotsig(&middle), 0xA5A5A5A5u);
    EXPECT_EQ(dorv_dev_frame_refsig(&middle), 0x80000001u);

    // Slot indexes: inside, at nslots, past it, negative.
    const struct {
        int32_t index;
        uint64_t word;
    } slots[] = {{0, 7},         {1, UINT64_MAX}, {2, 0x1234},   {3, 0},
                 {INT32_MAX, 0}, {-1, 0},         {INT32_MIN, 0}};
    for (const auto& s : slots) EXPECT_EQ(dorv_dev_frame_slot(&middle, s.index), s.word) << s.index;
    // Slots change while the frame is active; reads see the new word.
    step_slots[1] = 5;
    EXPECT_EQ(dorv_dev_frame_slot(&middle, 1), 5u);

    // No slot array: every index is 0, the descriptor still answers.
    EXPECT_EQ(dorv_dev_frame_slot(&outer, 0), 0u);
    name = dorv_dev_frame_name(&outer, &len);
    EXPECT_EQ(std::string(name, static_cast<size_t>(len)), "main");

    // No descriptor: everything empty, even with a slot array.
    expect_empty_accessors(&inner);
}

TEST_F(Frames, ResetEmptiesTheChainAndLeavesRecordsAlone) {
    Frame a{}, b{};
    push(a, nullptr, nullptr);
    push(b, nullptr, nullptr);
    dorv_dev_frames_reset();
    EXPECT_EQ(dorv_frame_head, nullptr);
    EXPECT_EQ(dorv_dev_frame_count(), 0);
    EXPECT_EQ(b.parent, &a);
}

TEST_F(Frames, CountStopsAfter100000Frames) {
    std::vector<Frame> chain(100001);
    auto link = [&](size_t n) {
        for (size_t i = 0; i + 1 < n; ++i) chain[i].parent = &chain[i + 1];
        chain[n - 1].parent = nullptr;
        dorv_frame_head = &chain[0];
    };
    link(100000);
    EXPECT_EQ(dorv_dev_frame_count(), 100000);
    EXPECT_EQ(dorv_dev_frame_at(99999), &chain[99999]);
    EXPECT_EQ(dorv_dev_frame_at(100000), nullptr);
    link(100001);
    EXPECT_EQ(dorv_dev_frame_count(), 100001);
    // A loop: the last frame points back to the first.
    link(3);
    chain[2].parent = &chain[0];
    EXPECT_EQ(dorv_dev_frame_count(), 100001);
    EXPECT_EQ(dorv_dev_frame_at(4), &chain[1]);
}

}  // namespace

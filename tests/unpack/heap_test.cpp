/*
 * Tests of the allocator behind malloc and free: blocks are carved in order from heap_area on
 * 8-byte boundaries, a live count tracks them, and only freeing the last live block rewinds the
 * heap. Each test starts from test::reset_heap, so addresses are checked as offsets into
 * heap_area.
 */
#include <gtest/gtest.h>

#include "extract/core.h"
#include "tests/unpack/support.h"

namespace quarn {
namespace {

class HeapTest : public ::testing::Test {
protected:
    void SetUp() override { test::reset_heap(); }
};

TEST_F(HeapTest, BlocksFollowEachOtherOnEightByteBoundaries) {
    void* a = malloc(5);
    void* b = malloc(5);
    void* empty = malloc(0);
    EXPECT_EQ(a, heap_area);
    // Five bytes round up to eight, so each block starts eight bytes after the one before.
    EXPECT_EQ(b, heap_area + 8);
    EXPECT_EQ(empty, heap_area + 16);  // a 0-byte block is still a live block
    EXPECT_EQ(heap_live_count, 3u);

    test::reset_heap();
    // A start three bytes in is rounded up to the next boundary, offset 8.
    heap_start = reinterpret_cast<uintptr_t>(heap_area + 3);
    EXPECT_EQ(malloc(1), heap_area + 8);
}

TEST_F(HeapTest, BlockMustEndBelowTheHeapEnd) {
    EXPECT_EQ(malloc(0xffff), heap_area);
    test::reset_heap();
    EXPECT_EQ(malloc(0x10000), nullptr);
    EXPECT_EQ(heap_live_count, 0u);
}

TEST_F(HeapTest, FreeingTheLastLiveBlockStartsAfresh) {
    void* a = malloc(100);
    void* b = malloc(100);
    free(b);
    void* c = malloc(1);
    // a takes 0 to 104 and b 104 to 208; freeing b alone rewinds nothing, so c lands at 208.
    EXPECT_EQ(c, heap_area + 208);  // one block still live: no reuse
    free(a);
    free(c);
    EXPECT_EQ(heap_live_count, 0u);
    EXPECT_EQ(malloc(100), a);
}

TEST_F(HeapTest, FailedRequestExhaustsTheHeap) {
    void* a = malloc(16);
    EXPECT_EQ(malloc(0x10000), nullptr);
    EXPECT_EQ(malloc(1), nullptr);
    EXPECT_EQ(heap_live_count, 1u);
    free(a);
    EXPECT_EQ(malloc(1), heap_area);

    // With nothing live, no free ever undoes it.
    test::reset_heap();
    // With nothing live, no free can bring the count to zero, so the heap stays exhausted.
    EXPECT_EQ(malloc(0x20000), nullptr);
    EXPECT_EQ(malloc(1), nullptr);
    EXPECT_EQ(malloc(0), nullptr);
}

TEST_F(HeapTest, NegativeSizeChangesNothing) {
    ASSERT_NE(malloc(8), nullptr);
    uintptr_t next = heap_next;
    for (int32_t size : {-1, INT32_MIN}) {
        EXPECT_EQ(malloc(size), nullptr);
        EXPECT_EQ(heap_next, next);
        EXPECT_EQ(heap_live_count, 1u);
    }
}

}  // namespace
}  // namespace quarn

#include "base/Heap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace pellindrow;

// Blocks freed between blocks still in use cannot be handed back by free() itself (only
// the heap's top can); the trim must find and return their pages.
TEST(HeapTest, pagesFreedInsideTheHeapAreHandedBack)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator keeps its own heap";
#endif
    std::vector<void*> blocks;
    for (int i = 0; i < 512; ++i) {
        blocks.push_back(std::malloc(8192));  // well below the size malloc maps on its own
        std::memset(blocks.back(), 1, 8192);
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i % 10 != 0) {
            std::free(blocks[i]);
            blocks[i] = nullptr;
        }
    }
    EXPECT_TRUE(releaseFreeHeap());
    for (void* block : blocks)
        std::free(block);
}

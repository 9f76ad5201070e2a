/*
 * Exercises byte views that share one storage, and a pool that takes storage back for reuse. Views
 * can be sliced without copying, and exclusive() grants writing only to the sole remaining holder.
 * The tests therefore drop blocks and views in a deliberate order and check after each step.
 */
#include <gtest/gtest.h>

#include "Tessalink/Core/SharedBytes.hpp"

#include "tests/support/ByteLiterals.hpp"

using namespace Tessalink;
using Testing::bytes;

TEST(SharedBytes, SlicesShareTheStorageAndCompareByContent) {
    const SharedBytes whole(bytes({1, 2, 3, 4, 5}));
    const SharedBytes middle = whole.slice(1, 3);
    EXPECT_EQ(middle.data(), whole.data() + 1);
    EXPECT_EQ(middle, SharedBytes(bytes({2, 3, 4})));
    EXPECT_NE(middle, whole);
    EXPECT_TRUE(whole.slice(5, 0).empty());
    EXPECT_EQ(middle.copy(), bytes({2, 3, 4}));
}

TEST(SharedBytes, OnlyTheLastViewWritesAndOnlyWithinItsStorage) {
    ByteBlock block(16);
    SharedBytes first = block.view(2, 4);
    EXPECT_TRUE(block.isShared());
    // The block is given up too, so that second is the only other holder when exclusive() refuses.
    block = ByteBlock();
    SharedBytes second = first;
    EXPECT_FALSE(first.exclusive(0)) << "another view exists";
    second = SharedBytes();
    auto writable = first.exclusive(10);
    ASSERT_TRUE(writable);
    EXPECT_EQ(writable->data(), first.data());
    // The view starts at byte 2 of 16, so its 4 bytes plus 10 more reach the end exactly: 14.
    // Asking for 11 would need a 17th byte.
    EXPECT_EQ(writable->size(), 14u);
    EXPECT_FALSE(first.exclusive(11)) << "past the storage's end";
    // A buffer taken over has exactly its own size: no room after it.
    SharedBytes adopted(bytes({1, 2}));
    EXPECT_TRUE(adopted.exclusive(0));
    EXPECT_FALSE(adopted.exclusive(1));
}

TEST(ByteBlockPool, ABlockComesBackOnlyWhenItsLastViewIsGone) {
    auto pool = ByteBlockPool::make(2, 1 << 20);
    SharedBytes view;
    {
        ByteBlock block = pool->take(1000);
        block.data()[0] = 42;
        view = block.view(0, 1);
    }
    EXPECT_EQ(pool->idleBlocks(), 0u);
    EXPECT_EQ(view.data()[0], 42);
    const auto* storage = view.data();
    view = SharedBytes();
    EXPECT_EQ(pool->idleBlocks(), 1u);
    // The smallest idle block that fits is written again; a larger need gets a new one.
    ByteBlock again = pool->take(500);
    EXPECT_EQ(again.data(), storage);
    EXPECT_GE(again.capacity(), 1000u);
    ByteBlock larger = pool->take(5000);
    EXPECT_NE(larger.data(), storage);
}

TEST(ByteBlockPool, KeepsNoMoreThanItsLimits) {
    auto pool = ByteBlockPool::make(2, 3000);
    {
        ByteBlock a = pool->take(1000);
        ByteBlock b = pool->take(1000);
        ByteBlock c = pool->take(1000);
    }
    // The limit of two blocks is already met when the third one comes back.
    EXPECT_EQ(pool->idleBlocks(), 2u);
    auto small = ByteBlockPool::make(4, 1500);
    {
        ByteBlock a = small->take(1000);
        ByteBlock b = small->take(1000);
    }
    EXPECT_EQ(small->idleBlocks(), 1u) << "a second block would pass the byte limit";
}

TEST(ByteBlockPool, BlocksOutliveTheirPoolsOwner) {
    auto pool = ByteBlockPool::make(2, 1 << 20);
    ByteBlock block = pool->take(64);
    block.data()[3] = 7;
    const SharedBytes view = block.view(3, 1);
    block = ByteBlock();
    // The view outlives this handle, so its storage is also released after the owner has let go of
    // the pool.
    pool.reset();
    EXPECT_EQ(view.data()[0], 7);
}

// AsioRingTests.cpp - TavikAsio's routines on the self-relative
// ASIO_CHANNEL_RING: initialisation, the fill, copies that meet the end of
// the data area, and full and empty rings.
#include "AsioRing.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <vector>

namespace {

struct RingBlock {
    // The ring as it lies in the AsioSharedBuffer: header and data in one block.
    std::unique_ptr<ASIO_CHANNEL_RING> ring = std::make_unique<ASIO_CHANNEL_RING>();
    PASIO_CHANNEL_RING get() { return ring.get(); }

    RingBlock()
    {
        EXPECT_EQ(sharedRingInit(ASIO_RING_DATA_OFFSET, get(), ASIO_RING_ELEMENT_BYTES, ASIO_RING_CAPACITY), 0);
    }
    void at(ULONG readIndex, ULONG writeIndex)
    {
        ring->ReadIndex = readIndex;
        ring->WriteIndex = writeIndex;
    }
};

std::vector<LONG> Counting(ULONG count, LONG first)
{
    std::vector<LONG> values(count);
    std::iota(values.begin(), values.end(), first);
    return values;
}

TEST(AsioRingTest, InitialisesTheSelfRelativeHeaderAndRefusesOtherCapacities)
{
    RingBlock block;
    PASIO_CHANNEL_RING ring = block.get();
    EXPECT_EQ(ring->Capacity, 8192u);
    EXPECT_EQ(ring->IndexMask, 16383u);
    EXPECT_EQ(ring->SlotMask, 8191u);
    EXPECT_EQ(ring->DataOffset, 40u);
    EXPECT_EQ(ring->ElementBytes, 4u);
    EXPECT_EQ(ring->ClientData, reinterpret_cast<ULONG64>(ring->Samples));
    EXPECT_EQ(sharedRingFill(ring), 0);

    block.at(5, 9);
    ring->Samples[3] = 77;
    for (ULONG slots : {6000u, 0u, 8193u})
        EXPECT_EQ(sharedRingInit(ASIO_RING_DATA_OFFSET, ring, 4, slots), -1) << slots;
    EXPECT_EQ(ring->Capacity, 8192u);
    EXPECT_EQ(ring->WriteIndex, 9u);
    EXPECT_EQ(ring->Samples[3], 77);

    EXPECT_EQ(sharedRingFill(nullptr), -1);
    sharedRingReset(nullptr);
    sharedRingReset(ring);
    EXPECT_EQ(ring->ReadIndex, 0u);
    EXPECT_EQ(ring->WriteIndex, 0u);
}

TEST(AsioRingTest, CopiesTakeWhatTheRingHasOrHoldsAcrossItsEnd)
{
    struct Case {
        const char *what;
        ULONG readIndex, writeIndex; // before
        bool write;
        ULONG asked;
        LONG moved;
        ULONG firstSlot; // where the copy starts in the data area
    };
    const Case cases[] = {
        {"write into a ring holding 8180", 0, 8180, true, 32, 12, 8180},
        {"write into a full ring", 6, 6 + 8192, true, 5, 0, 6},
        {"write across the end of the data area", 8190, 8190, true, 5, 5, 8190},
        {"read across the end of the data area", 8190, 8190 + 100, false, 5, 5, 8190},
        {"read more than the ring holds", 16380, 16380 + 10, false, 32, 10, 8188},
        {"read from an empty ring", 16383, 16383, false, 8, 0, 8191},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RingBlock block;
        PASIO_CHANNEL_RING ring = block.get();
        block.at(c.readIndex, c.writeIndex & ring->IndexMask);
        const std::vector<LONG> source = Counting(c.asked, 1000);
        for (ULONG i = 0; i < ASIO_RING_CAPACITY; ++i)
            ring->Samples[i] = LONG(i);
        std::vector<LONG> destination(c.asked, -1);

        const LONG moved = c.write ? sharedRingWrite(ring, source.data(), c.asked)
                                   : sharedRingRead(ring, destination.data(), c.asked);
        ASSERT_EQ(moved, c.moved);
        for (LONG i = 0; i < moved; ++i) {
            const ULONG slot = (c.firstSlot + ULONG(i)) & ring->SlotMask;
            if (c.write)
                EXPECT_EQ(ring->Samples[slot], source[size_t(i)]) << "slot " << slot;
            else
                EXPECT_EQ(destination[size_t(i)], LONG(slot)) << "sample " << i;
        }
        if (!c.write) {
            for (ULONG i = ULONG(moved); i < c.asked; ++i)
                EXPECT_EQ(destination[i], -1) << "sample " << i << " is past what the ring held";
        }
        // Only the side that copied moves its index, modulo 2N.
        const ULONG expectedWrite = (c.writeIndex + (c.write ? ULONG(moved) : 0)) & ring->IndexMask;
        const ULONG expectedRead = (c.readIndex + (c.write ? 0 : ULONG(moved))) & ring->IndexMask;
        EXPECT_EQ(ring->WriteIndex, expectedWrite);
        EXPECT_EQ(ring->ReadIndex, expectedRead);
    }
}

TEST(AsioRingTest, IndicesFromTheOtherSideNeverLetACopyLeaveTheRing)
{
    // A write index more than a ring ahead of the read index: the fill is
    // taken as a full ring, so a copy stays in the data area.
    RingBlock block;
    PASIO_CHANNEL_RING ring = block.get();
    block.at(0, 12000);
    EXPECT_EQ(sharedRingFill(ring), 8192);
    std::vector<LONG> host(16384);
    EXPECT_EQ(sharedRingRead(ring, host.data(), ULONG(host.size())), 8192);
    block.at(0, 12000);
    EXPECT_EQ(sharedRingWrite(ring, host.data(), ULONG(host.size())), 0);
}

}  // namespace

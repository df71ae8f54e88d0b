// AsioRingTests.cpp - TavikAsio's routines on the self-relative
// ASIO_CHANNEL_RING: initialisation, the fill, and the copies of the table
// the kernel's ring routines pass too (copies that meet the end of the data
// area, full and empty rings, indices out of discipline).
#include "AsioRing.h"

#include <gtest/gtest.h>

#include "AsioRingCases.h"

#include <memory>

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

TEST(AsioRingTest, CopiesPassTheCasesTheKernelRoutinesPass)
{
    RingBlock block;
    ExpectAsioRingCopyCases(block.get(), [](PASIO_CHANNEL_RING ring, LONG *samples, ULONG count, bool write) {
        return write ? sharedRingWrite(ring, samples, count) : sharedRingRead(ring, samples, count);
    });

    // The fill too never says more than a ring, whatever the other side stored.
    block.at(0, 12000);
    EXPECT_EQ(sharedRingFill(block.get()), 8192);
}

}  // namespace

/*
 * AsioRingCases.h - one table of copies on an ASIO channel ring (8192
 * four-byte samples behind its header), which both sides' ring routines
 * must pass alike: the kernel's (the peeks and index moves TavikDRV uses,
 * tests/engine) and TavikAsio's user-mode copy (tests/asio). Include it
 * after TavikRing.h, in either mode.
 */
#pragma once

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

struct AsioRingCopyCase {
    const char *what;
    ULONG readIndex, writeIndex; // before; the write index is taken modulo 2N
    bool write;                  // a producer copy into the ring, else a consumer copy out
    ULONG asked;
    ULONG moved;
    ULONG firstSlot; // where the copy starts in the data area
};

inline constexpr AsioRingCopyCase kAsioRingCopyCases[] = {
    {"write into a ring holding 8180", 0, 8180, true, 32, 12, 8180},
    {"write into a full ring", 6, 6 + 8192, true, 5, 0, 6},
    {"write across the end of the data area", 8190, 8190, true, 5, 5, 8190},
    {"read across the end of the data area", 8190, 8190 + 100, false, 5, 5, 8190},
    {"read more than the ring holds", 16380, 16380 + 10, false, 32, 10, 8188},
    {"read from an empty ring", 16383, 16383, false, 8, 0, 8191},
    // A write index more than a ring ahead of the read index (the other
    // side out of discipline): taken as a full ring, so a copy stays in
    // the data area.
    {"read behind a write index more than a ring ahead", 0, 12000, false, 16384, 8192, 0},
    {"write at a write index more than a ring ahead", 0, 12000, true, 16384, 0, 12000 % 8192},
};

/*
 * Runs every case on Ring, a ring of 8192 samples whose header its owner
 * has set up: Copy(Ring, Samples, Count, Write) copies into (Write) or out
 * of the ring and returns the samples moved.
 */
template <class COPY>
void ExpectAsioRingCopyCases(PASIO_CHANNEL_RING ring, COPY copy)
{
    const ULONG indexMask = 2 * ASIO_RING_CAPACITY - 1;
    for (const AsioRingCopyCase &c : kAsioRingCopyCases) {
        SCOPED_TRACE(c.what);
        ring->ReadIndex = c.readIndex;
        ring->WriteIndex = c.writeIndex & indexMask;
        for (ULONG i = 0; i < ASIO_RING_CAPACITY; ++i)
            ring->Samples[i] = LONG(i);
        std::vector<LONG> samples(c.asked);
        if (c.write)
            std::iota(samples.begin(), samples.end(), 100000);
        else
            samples.assign(c.asked, -1);

        const ULONG moved = ULONG(copy(ring, samples.data(), c.asked, c.write));
        ASSERT_EQ(moved, c.moved);
        for (ULONG i = 0; i < moved; ++i) {
            const ULONG slot = (c.firstSlot + i) % ASIO_RING_CAPACITY;
            if (c.write)
                EXPECT_EQ(ring->Samples[slot], samples[i]) << "slot " << slot;
            else
                EXPECT_EQ(samples[i], LONG(slot)) << "sample " << i;
        }
        if (c.write) {
            for (ULONG i = 0; moved == 0 && i < ASIO_RING_CAPACITY; ++i)
                ASSERT_EQ(ring->Samples[i], LONG(i)) << "a refused write left slot " << i << " alone";
        } else {
            for (ULONG i = moved; i < c.asked; ++i)
                ASSERT_EQ(samples[i], -1) << "sample " << i << " is past what the ring held";
        }
        // Only the side that copied moves its index, modulo 2N.
        EXPECT_EQ(ring->WriteIndex, (c.writeIndex + (c.write ? moved : 0)) & indexMask);
        EXPECT_EQ(ring->ReadIndex, (c.readIndex + (c.write ? 0 : moved)) & indexMask);
    }
}

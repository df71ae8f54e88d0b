/*
 * Ring routines: index arithmetic, regions, copies, the self-relative form
 * (against the table of ASIO ring copies TavikAsio's user-mode routines
 * pass too) and the two streaming helpers. Host unit tests; no kernel
 * needed.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <vector>

#include "Ring.h"

#include "AsioRingCases.h"

namespace {

/* A ring of 8 LONG elements with guard words either side of its storage. */
struct SmallRing {
    // Storage holds the 8 ring slots plus one guard word on each side. The ring's data begins at
    // Storage + 1, so Storage[0] and Storage[kCapacity + 1] must never be written by any ring
    // routine.
    static constexpr ULONG kCapacity = 8;
    LONG Storage[kCapacity + 2];
    SHARED_RING Ring;

    SmallRing()
    {
        // Fills guards and slots with the 0x5A byte pattern. RingInit's last argument (TRUE) then
        // zeroes only the 8 slots, leaving both guards at the pattern that ExpectGuardsIntact
        // checks.
        memset(Storage, 0x5A, sizeof(Storage));
        EXPECT_EQ(RingInit(&Ring, sizeof(LONG), kCapacity, Storage + 1, 1, 4, TRUE), 0);
    }
    // Maps a slot number to its address inside Storage, skipping the leading guard word, so
    // expected peek pointers can be written as R.Slot(n).
    LONG *Slot(ULONG i) { return Storage + 1 + i; }
    // Writes the raw indices directly, bypassing the advance routines, so a test can start from
    // any index pair, including ones the routines would never produce.
    void SetIndices(ULONG Write, ULONG Read)
    {
        Ring.WriteIndex = Write;
        Ring.ReadIndex = Read;
    }
    void ExpectGuardsIntact()
    {
        EXPECT_EQ(static_cast<ULONG>(Storage[0]), 0x5A5A5A5Au);
        EXPECT_EQ(static_cast<ULONG>(Storage[kCapacity + 1]), 0x5A5A5A5Au);
    }
};

/* The result of one two-region peek. */
struct Peek {
    // Count is the total the routine returned; FirstCount and SecondCount are the element counts
    // of the two regions, the second being the part that wraps to slot 0. Comparing whole Peeks
    // needs the defaulted operator==, which is C++20.
    ULONG Count;
    PVOID First;
    ULONG FirstCount;
    PVOID Second;
    ULONG SecondCount;

    bool operator==(const Peek &) const = default;
};

// Lets gtest print both sides of a failed Peek comparison instead of raw bytes.
std::ostream &operator<<(std::ostream &Out, const Peek &P)
{
    return Out << "{count " << P.Count << ", first " << P.First << " x" << P.FirstCount << ", second " << P.Second
               << " x" << P.SecondCount << "}";
}

// Accepts any peek routine with this out-parameter shape, so the same helper drives the
// SHARED_RING routines and the self-relative ASIO ones.
template <class RING>
Peek PeekAt(ULONG (*Routine)(RING *, ULONG, PVOID *, PULONG, PVOID *, PULONG), RING *Ring, ULONG Wanted)
{
    Peek P;
    P.Count = Routine(Ring, Wanted, &P.First, &P.FirstCount, &P.Second, &P.SecondCount);
    return P;
}

struct IndexCase {
    ULONG Write, Read, Used;
};

// Indices run over 0..15, twice the capacity, so fill is (W - R) mod 16: {2, 14} gives 2 - 14 =
// -12, which is 4 mod 16, and {13, 7} gives 6. The last case gives 15, which exceeds the capacity,
// so it is expected to clamp to 8. Free space is checked through a write peek asking for 100,
// which must report 8 minus the fill.
TEST(Ring, FillAndFreeFollowTheIndicesOverTheirWholeRange)
{
    const IndexCase Cases[] = {
        {0, 0, 0}, {7, 7, 0}, {14, 6, 8}, {0, 8, 8}, {8, 0, 8}, {2, 14, 4}, {13, 7, 6},
        {15, 0, 8}, /* out of discipline (W - R > N): never more than full */
    };
    for (const IndexCase &C : Cases) {
        SmallRing R;
        R.SetIndices(C.Write, C.Read);
        EXPECT_EQ(RingFill(&R.Ring), C.Used) << "W=" << C.Write << " R=" << C.Read;
        EXPECT_EQ(PeekAt(RingWriteRegions, &R.Ring, 100).Count, 8 - C.Used) << "W=" << C.Write << " R=" << C.Read;
    }
}

TEST(Ring, FullRingAcceptsNothingAndReadsInTwoRegions)
{
    SmallRing R;
    R.SetIndices(14, 6);
    LONG Source[3] = {1, 2, 3};

    EXPECT_EQ(RingWrite(&R.Ring, Source, 3), 0u);
    EXPECT_EQ(R.Ring.WriteIndex, 14u);

    // ReadIndex 6 maps to slot 6, so a full read gives two elements (slots 6 and 7) and then six
    // from slot 0.
    EXPECT_EQ(PeekAt(RingReadRegions, &R.Ring, 8), (Peek{8, R.Slot(6), 2, R.Slot(0), 6}));
    EXPECT_EQ(R.Ring.ReadIndex, 6u) << "a peek leaves the indices alone";
}

TEST(Ring, WriteWrapsIntoSlotZeroAndPublishesOnce)
{
    SmallRing R;
    R.SetIndices(7, 7);
    LONG Source[3] = {10, 11, 12};

    // WriteIndex 7 leaves one slot before the end, so three elements split into 1 at slot 7 and 2
    // at slot 0. The write then moves WriteIndex 7 to 10 in one step.
    EXPECT_EQ(PeekAt(RingWriteRegions, &R.Ring, 3), (Peek{3, R.Slot(7), 1, R.Slot(0), 2}));

    EXPECT_EQ(RingWrite(&R.Ring, Source, 3), 3u);
    EXPECT_EQ(R.Ring.WriteIndex, 10u);
    EXPECT_EQ(*R.Slot(7), 10);
    EXPECT_EQ(*R.Slot(0), 11);
    EXPECT_EQ(*R.Slot(1), 12);

    LONG Out[8] = {};
    EXPECT_EQ(RingRead(&R.Ring, Out, 8), 3u) << "only what was written";
    EXPECT_EQ(Out[0], 10);
    EXPECT_EQ(Out[1], 11);
    EXPECT_EQ(Out[2], 12);
    EXPECT_EQ(R.Ring.ReadIndex, 10u);
    EXPECT_EQ(RingRead(&R.Ring, Out, 8), 0u) << "empty ring";
    R.ExpectGuardsIntact();
}

TEST(Ring, EmptyPeekStillPointsAtTheStartSlot)
{
    SmallRing R;
    R.SetIndices(13, 13);
    // 13 masked by the slot mask 7 is 5. An empty peek still reports slot 5 as First, with no
    // second region.
    EXPECT_EQ(PeekAt(RingReadRegions, &R.Ring, 4), (Peek{0, R.Slot(5), 0, nullptr, 0}));
}

TEST(Ring, AdvanceWrapsAtTwiceTheCapacity)
{
    SmallRing R;
    R.SetIndices(15, 15);
    // 15 + 1 = 16 wraps to 0, and 15 + 3 = 18 wraps to 2, because indices are masked with 15, not
    // 7.
    RingAdvanceWrite(&R.Ring, 1);
    RingAdvanceRead(&R.Ring, 3);
    EXPECT_EQ(R.Ring.WriteIndex, 0u);
    EXPECT_EQ(R.Ring.ReadIndex, 2u);
}

TEST(Ring, InitRefusesACapacityThatIsNotAPowerOfTwo)
{
    // None of 0, 6, 12 or 8193 is a power of two. The header is snapshotted after the 0xCD fill so
    // that memcmp proves a refused init writes nothing.
    for (ULONG Capacity : {0u, 6u, 12u, 8193u}) {
        SHARED_RING Ring;
        memset(&Ring, 0xCD, sizeof(Ring));
        SHARED_RING Before = Ring;
        LONG Data[16];
        EXPECT_EQ(RingInit(&Ring, 4, Capacity, Data, 1, 4, TRUE), -1) << Capacity;
        EXPECT_EQ(memcmp(&Ring, &Before, sizeof(Ring)), 0) << "header untouched for " << Capacity;
    }
}

TEST(Ring, InitFillsTheHeaderAndZeroesOnRequest)
{
    std::vector<LONG> Data(8192 * 2, 0x11111111);
    SHARED_RING Ring;
    memset(&Ring, 0xCD, sizeof(Ring));

    // With 8192 slots of 8 bytes the data spans 65536 bytes, which is all 16384 LONGs of Data.
    // That makes DataEnd equal to Data.data() + Data.size(), and IndexMask 2 * 8192 - 1.
    ASSERT_EQ(RingInit(&Ring, 8, 8192, Data.data(), 2, 3, TRUE), 0);
    EXPECT_EQ(Ring.Capacity, 8192u);
    EXPECT_EQ(Ring.IndexMask, 16383u);
    EXPECT_EQ(Ring.SlotMask, 8191u);
    EXPECT_EQ(Ring.ElementBytes, 8u);
    EXPECT_EQ(Ring.Channels, 2u);
    EXPECT_EQ(Ring.BytesPerSample, 3u);
    EXPECT_EQ(Ring.Data, reinterpret_cast<PUCHAR>(Data.data()));
    EXPECT_EQ(Ring.DataEnd, reinterpret_cast<PUCHAR>(Data.data() + Data.size()));
    EXPECT_EQ(Ring.WriteIndex | Ring.ReadIndex | Ring.PendingRead | Ring.PendingWrite, 0u);
    EXPECT_EQ(Ring.Reserved2C | Ring.Reserved44, 0u);
    EXPECT_EQ(Ring.Reserved48, 0u);
    // This field still holds the 0xCD fill, so RingInit is expected to leave it alone while
    // zeroing the other reserved fields.
    EXPECT_EQ(Ring.Reserved34, 0xCDCDCDCDu) << "never written";
    EXPECT_EQ(Ring.Valid, 1u);
    for (LONG Sample : Data) {
        ASSERT_EQ(Sample, 0);
    }

    Data.assign(Data.size(), 7);
    ASSERT_EQ(RingInit(&Ring, 8, 8192, Data.data(), 2, 3, FALSE), 0);
    EXPECT_EQ(Data.front(), 7) << "no zero flag, data kept";
}

TEST(Ring, ResetEmptiesAndClearZeroesIndependently)
{
    SmallRing R;
    LONG Source[5] = {1, 2, 3, 4, 5};
    RingWrite(&R.Ring, Source, 5);
    // Valid is cleared here so the later check shows that RingReset sets it back to 1.
    R.Ring.Valid = 0;

    RingClear(&R.Ring);
    EXPECT_EQ(RingFill(&R.Ring), 5u) << "clear leaves the indices";
    EXPECT_EQ(*R.Slot(0), 0);

    RingReset(&R.Ring);
    EXPECT_EQ(R.Ring.WriteIndex | R.Ring.ReadIndex, 0u);
    EXPECT_EQ(R.Ring.Valid, 1u);
    R.ExpectGuardsIntact();

    // Each of these routines must return without touching memory when passed null; the test passes
    // as long as none of them faults.
    RingReset(nullptr);
    RingResetIndices(static_cast<PSHARED_RING>(nullptr));
    RingResetIndices(static_cast<PASIO_CHANNEL_RING>(nullptr));
    RingClear(nullptr);
    RingClearRel(nullptr);
}

/* An ASIO ring as TavikAsio initialises it, inside a buffer with a guard ring after it. */
struct AsioRings {
    // Two rings are allocated, and only the first is initialised. The second stays at the 0x5A
    // pattern, and its Capacity reading 0x5A5A5A5A shows that nothing wrote past the first ring.
    std::unique_ptr<ASIO_CHANNEL_RING[]> Rings{new ASIO_CHANNEL_RING[2]};

    AsioRings()
    {
        memset(Rings.get(), 0x5A, 2 * sizeof(ASIO_CHANNEL_RING));
        ASIO_CHANNEL_RING &R = Rings[0];
        R.Capacity = ASIO_RING_CAPACITY;
        R.WriteIndex = R.ReadIndex = 0;
        R.IndexMask = 2 * ASIO_RING_CAPACITY - 1;
        R.SlotMask = ASIO_RING_CAPACITY - 1;
        R.ElementBytes = 4;
        R.DataOffset = ASIO_RING_DATA_OFFSET;
        R.PendingRead = 0;
        R.ClientData = 0x7FF000001000ull;
    }
    ASIO_CHANNEL_RING *Ring() { return &Rings[0]; }
};

TEST(RingRel, DataIsFoundBehindTheHeaderAndRegionsWrap)
{
    AsioRings A;
    PASIO_CHANNEL_RING Ring = A.Ring();
    Ring->WriteIndex = 8190;
    Ring->ReadIndex = 8190;

    // 8190 is two slots from the end, so five elements split into Samples[8190..8191] and
    // Samples[0..2].
    EXPECT_EQ(PeekAt(RingWriteRegionsRel, Ring, 5), (Peek{5, &Ring->Samples[8190], 2, &Ring->Samples[0], 3}));

    RingAdvanceWrite(Ring, 5);
    EXPECT_EQ(Ring->WriteIndex, 8195u);
    EXPECT_EQ(RingFreeRel(Ring), ASIO_RING_CAPACITY - 5);
    EXPECT_EQ(PeekAt(RingReadRegionsRel, Ring, 100).Count, 5u);
    RingAdvanceRead(Ring, 5);
    EXPECT_EQ(RingFreeRel(Ring), ASIO_RING_CAPACITY);

    // 16383 is the top of the index range, so one more element wraps WriteIndex to 0.
    Ring->WriteIndex = 16383;
    RingAdvanceWrite(Ring, 1);
    EXPECT_EQ(Ring->WriteIndex, 0u);

    RingResetIndices(Ring);
    EXPECT_EQ(Ring->WriteIndex | Ring->ReadIndex, 0u);
}

TEST(RingRel, ClearZeroesExactlyTheRingsSamples)
{
    AsioRings A;
    RingClearRel(A.Ring());
    for (LONG Sample : A.Ring()->Samples) {
        ASSERT_EQ(Sample, 0);
    }
    EXPECT_EQ(A.Ring()->ClientData, 0x7FF000001000ull);
    EXPECT_EQ(static_cast<ULONG>(A.Rings[1].Capacity), 0x5A5A5A5Au) << "next ring untouched";
}

/* TavikDRV's copy on an ASIO ring: a peek, the copy of its regions, the
 * move of the index. */
ULONG KernelAsioCopy(PASIO_CHANNEL_RING Ring, LONG *Samples, ULONG Count, bool Write)
{
    // A write peeks for free space and a read peeks for filled space. The index moves only after
    // both regions are copied, and by the peeked count, so it never moves by more than was copied.
    Peek P = PeekAt(Write ? RingWriteRegionsRel : RingReadRegionsRel, Ring, Count);
    const struct {
        PVOID Region;
        ULONG Count;
    } Parts[] = {{P.First, P.FirstCount}, {P.Second, P.SecondCount}};
    for (const auto &Part : Parts) {
        if (Part.Count != 0) {
            Write ? memcpy(Part.Region, Samples, Part.Count * sizeof(LONG))
                  : memcpy(Samples, Part.Region, Part.Count * sizeof(LONG));
        }
        // Samples advances even past an empty region; because the count is 0 this leaves the
        // pointer unchanged.
        Samples += Part.Count;
    }
    Write ? RingAdvanceWrite(Ring, P.Count) : RingAdvanceRead(Ring, P.Count);
    return P.Count;
}

TEST(RingRel, CopiesPassTheCasesTavikAsiosRoutinesPass)
{
    AsioRings A;
    ExpectAsioRingCopyCases(A.Ring(), KernelAsioCopy);
    EXPECT_EQ(static_cast<ULONG>(A.Rings[1].Capacity), 0x5A5A5A5Au) << "next ring untouched";
}

/*
 * The host process can write anything into an ASIO ring's header. The kernel
 * side must stay inside the ring's own 32808 bytes whatever it finds there.
 */
TEST(RingRel, ScribbledHeaderNeverMovesTheKernelOutsideTheRing)
{
    AsioRings A;
    PASIO_CHANNEL_RING Ring = A.Ring();
    // Every header field is set to a value far outside the ring. The checks below require the
    // peeks, free count, advance and clear to stay within Samples regardless.
    Ring->Capacity = 0x40000000;
    Ring->SlotMask = 0xFFFFFFFF;
    Ring->IndexMask = 0xFFFFFFFF;
    Ring->ElementBytes = 4096;
    Ring->DataOffset = 0x10000000;
    Ring->WriteIndex = 0x12345678;
    Ring->ReadIndex = 3;

    PUCHAR Lo = reinterpret_cast<PUCHAR>(Ring->Samples);
    PUCHAR Hi = Lo + sizeof(Ring->Samples);
    // A count of 100000 asks for far more than the ring holds, so the result must be clamped to
    // the ring's capacity.
    for (Peek P : {PeekAt(RingReadRegionsRel, Ring, 100000), PeekAt(RingWriteRegionsRel, Ring, 100000)}) {
        EXPECT_LE(P.Count, ASIO_RING_CAPACITY);
        EXPECT_GE(static_cast<PUCHAR>(P.First), Lo);
        EXPECT_LE(static_cast<PUCHAR>(P.First) + 4 * P.FirstCount, Hi);
        EXPECT_TRUE(P.SecondCount == 0 || P.Second == Lo);
        EXPECT_LE(4 * static_cast<ULONG64>(P.FirstCount + P.SecondCount), sizeof(Ring->Samples));
    }
    EXPECT_LE(RingFreeRel(Ring), ASIO_RING_CAPACITY);

    RingAdvanceRead(Ring, 5);
    // ReadIndex 3 + 5 = 8, which must stay within the 0..2 * capacity - 1 index range despite the
    // scribbled IndexMask.
    EXPECT_LE(Ring->ReadIndex, 2 * ASIO_RING_CAPACITY - 1);
    RingClearRel(Ring);
    EXPECT_EQ(static_cast<ULONG>(A.Rings[1].Capacity), 0x5A5A5A5Au);
}

TEST(Ring, CopiesKeepOrderAcrossManyWraps)
{
    LONG Storage[8];
    SHARED_RING Ring;
    ASSERT_EQ(RingInit(&Ring, sizeof(LONG), 8, Storage, 1, 4, TRUE), 0);

    LONG Next = 0, Expected = 0;
    for (ULONG Round = 0; Round < 50; Round++) {
        LONG In[5];
        // Chunks cycle through 1 to 5 while each round reads at most 3, so the ring fills and
        // writes become partial. Next advances only by what RingWrite accepted, which keeps the
        // written values consecutive.
        ULONG Chunk = 1 + Round % 5;
        for (ULONG i = 0; i < Chunk; i++) {
            In[i] = Next + static_cast<LONG>(i);
        }
        Next += static_cast<LONG>(RingWrite(&Ring, In, Chunk));

        LONG Out[8];
        ULONG Got = RingRead(&Ring, Out, 3);
        for (ULONG i = 0; i < Got; i++) {
            ASSERT_EQ(Out[i], Expected++);
        }
        ASSERT_LE(RingFill(&Ring), 8u);
    }
}

/* Frames per packet for one second of packets (8000 microframes) at a rate. */
std::vector<ULONG> PacketFrames(ULONG RateHz, ULONG Packets)
{
    std::vector<ULONG> Frames;
    ULONG Accumulator = 0;
    for (ULONG i = 0; i < Packets; i++) {
        // The integer part of RateHz / 8000 is the base frame count per packet;
        // FractionalFrameStep adds 0 or 1 from the remainder carried in Accumulator.
        Frames.push_back(RateHz / 8000 + FractionalFrameStep(RateHz % 8000, &Accumulator));
    }
    return Frames;
}

TEST(FractionalFrameStep, FirstPacketsAt44100)
{
    // 44100 gives a base of 5 with remainder 4100. The expected list has the extra frame on
    // packets 2, 4 and 6 only.
    std::vector<ULONG> Frames = PacketFrames(44100, 8);
    EXPECT_EQ(Frames, (std::vector<ULONG>{5, 5, 6, 5, 6, 5, 6, 5}));
}

TEST(FractionalFrameStep, OneSecondOfPacketsAtEveryRate)
{
    struct RateCase {
        ULONG RateHz;
        ULONG FramesPerSecond; /* the test comes before the add, so one frame short where there is a remainder */
        ULONG ExtraEveryPackets; /* 0: no extra frames; else the spacing of the extra frames once steady */
    };
    // 88200 leaves remainder 200, and 40 × 200 = 8000, hence an extra frame every 40 packets.
    // 176400 leaves 400, hence every 20. For 44100 the sum is 8000 × 5 plus 4099 extra frames. An
    // ExtraEveryPackets of 0 only skips the spacing check, so 44100's uneven extras are not
    // measured.
    const RateCase Cases[] = {
        {44100, 44099, 0}, {48000, 48000, 0}, {88200, 88199, 40},
        {96000, 96000, 0}, {176400, 176399, 20}, {192000, 192000, 0},
    };
    for (const RateCase &C : Cases) {
        std::vector<ULONG> Frames = PacketFrames(C.RateHz, 8000);
        ULONG Sum = 0;
        std::vector<ULONG> ExtraAt;
        for (ULONG i = 0; i < Frames.size(); i++) {
            Sum += Frames[i];
            // The subtraction is unsigned, so a packet below the base count would wrap to a huge
            // value and fail here too. This one check bounds the count on both sides.
            ASSERT_LE(Frames[i] - C.RateHz / 8000, 1u);
            if (Frames[i] > C.RateHz / 8000) {
                ExtraAt.push_back(i);
            }
        }
        EXPECT_EQ(Sum, C.FramesPerSecond) << C.RateHz;
        if (C.RateHz % 8000 == 0) {
            EXPECT_TRUE(ExtraAt.empty()) << C.RateHz;
        }
        for (size_t i = 1; C.ExtraEveryPackets != 0 && i < ExtraAt.size(); i++) {
            EXPECT_EQ(ExtraAt[i] - ExtraAt[i - 1], C.ExtraEveryPackets) << C.RateHz;
        }
    }
}

TEST(PacketOffsets, LaysPacketsEndToEnd)
{
    const ULONG Counts[8] = {6, 6, 6, 6, 6, 6, 6, 6};
    ULONG Offsets[8];
    // Offsets are running sums of frame counts times the last argument, 6: packet 1 starts at 6 ×
    // 6 = 36. In the mixed case the offsets are 5 × 6 = 30, then 30 + 36 = 66.
    PacketOffsets(8, Counts, Offsets, 6);
    EXPECT_EQ(std::vector<ULONG>(Offsets, Offsets + 8), (std::vector<ULONG>{0, 36, 72, 108, 144, 180, 216, 252}));

    const ULONG Mixed[3] = {5, 6, 5};
    PacketOffsets(3, Mixed, Offsets, 6);
    EXPECT_EQ(std::vector<ULONG>(Offsets, Offsets + 3), (std::vector<ULONG>{0, 30, 66}));

    // With a count of 0 or 1, only Offsets[0] is written, as 0, and the 77 in Few[1] must survive.
    for (ULONG Count : {0u, 1u}) {
        ULONG Few[2] = {77, 77};
        PacketOffsets(Count, Counts, Few, 6);
        EXPECT_EQ(Few[0], 0u);
        EXPECT_EQ(Few[1], 77u) << "only offsets[0] for a count of " << Count;
    }
}

} // namespace

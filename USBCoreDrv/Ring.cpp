/*
 * Ring.cpp - sample ring routines, built into TavikDRV and TavikWDM.
 *
 * Kernel mode, any IRQL up to DISPATCH_LEVEL. One producer and one consumer
 * per ring, possibly on two processors and, for ASIO rings, in two address
 * spaces; no lock and no interlocked instruction. Each side stores only its
 * own index, after its data copy.
 */
#include "Ring.h"

#include <string.h>

#include <type_traits>

namespace {

template <class RING>
VOID ResetIndices(RING *Ring)
{
    if (Ring == nullptr) {
        return;
    }
    StoreSharedIndex(Ring->ReadIndex, 0);
    StoreSharedIndex(Ring->WriteIndex, 0);
}

inline VOID ZeroRingData(const RING_GEOMETRY &Geometry)
{
    if (Geometry.Data != nullptr) {
        memset(Geometry.Data, 0, static_cast<SIZE_T>(Geometry.Capacity) * Geometry.ElementBytes);
    }
}

} // namespace

LONG RingInit(PSHARED_RING Ring, ULONG ElementBytes, ULONG Capacity, PVOID Data,
              ULONG Channels, ULONG BytesPerSample, BOOLEAN ZeroData)
{
    if (Capacity == 0 || (Capacity & (Capacity - 1)) != 0) {
        return -1;
    }

    Ring->Capacity = Capacity;
    Ring->SlotMask = Capacity - 1;
    Ring->IndexMask = 2 * Capacity - 1;
    Ring->ElementBytes = ElementBytes;
    Ring->Data = static_cast<PUCHAR>(Data);
    Ring->Channels = Channels;
    Ring->BytesPerSample = BytesPerSample;
    Ring->DataEnd = Ring->Data + static_cast<SIZE_T>(Capacity) * ElementBytes;
    StoreSharedIndex(Ring->WriteIndex, 0);
    StoreSharedIndex(Ring->ReadIndex, 0);
    Ring->PendingRead = 0;
    Ring->PendingWrite = 0;
    Ring->Reserved2C = 0;
    Ring->Reserved44 = 0;
    Ring->Reserved48 = 0;
    Ring->Valid = 1;

    if (ZeroData) {
        ZeroRingData(RingGeometry(Ring));
    }
    return 0;
}

VOID RingReset(PSHARED_RING Ring)
{
    if (Ring == nullptr) {
        return;
    }
    ResetIndices(Ring);
    Ring->Valid = 1;
}

VOID RingResetIndices(PSHARED_RING Ring)
{
    ResetIndices(Ring);
}

VOID RingResetIndices(PASIO_CHANNEL_RING Ring)
{
    ResetIndices(Ring);
}

VOID RingClear(PSHARED_RING Ring)
{
    if (Ring != nullptr) {
        ZeroRingData(RingGeometry(Ring));
    }
}

VOID RingClearRel(PASIO_CHANNEL_RING Ring)
{
    if (Ring != nullptr) {
        ZeroRingData(RingGeometry(Ring));
    }
}

namespace {

/*
 * The copy path runs for every block of every stream, so it reads the header
 * once and makes the peek inline rather than through the region routines:
 * one copy up to the end of the storage, a second only when the elements
 * wrap; the caller then makes the one index store that publishes them.
 * Outside is the caller's buffer: the source of a write, the destination of
 * a read.
 */
template <class BUFFER>
inline VOID CopyAtSlot(PSHARED_RING Ring, ULONG Slot, ULONG Count, BUFFER *Outside)
{
    constexpr BOOLEAN INTO_RING = std::is_const_v<BUFFER>;
    ULONG Capacity = Ring->Capacity;
    SIZE_T ElementBytes = Ring->ElementBytes;
    auto Copy = [](PUCHAR InRing, BUFFER *Caller, SIZE_T Bytes) {
        if constexpr (INTO_RING) {
            memcpy(InRing, Caller, Bytes);
        } else {
            memcpy(Caller, InRing, Bytes);
        }
    };

    if (static_cast<ULONG64>(Slot) + Count > Capacity) {
        ULONG FirstCount = Capacity - Slot;
        Copy(Ring->Data + Slot * ElementBytes, Outside, FirstCount * ElementBytes);
        Copy(Ring->Data, Outside + FirstCount * ElementBytes, (Count - FirstCount) * ElementBytes);
    } else if (Count != 0) {
        Copy(Ring->Data + Slot * ElementBytes, Outside, Count * ElementBytes);
    }
}

} // namespace

ULONG RingRead(PSHARED_RING Ring, PVOID Destination, ULONG Count)
{
    ULONG ReadIndex = LoadSharedIndex(Ring->ReadIndex);
    ULONG Available = RingUsed(RingGeometry(Ring), LoadSharedIndex(Ring->WriteIndex), ReadIndex);
    ULONG Moved = Count < Available ? Count : Available;

    CopyAtSlot(Ring, ReadIndex & Ring->SlotMask, Moved, static_cast<PUCHAR>(Destination));
    StoreSharedIndex(Ring->ReadIndex, (ReadIndex + Moved) & Ring->IndexMask);
    return Moved;
}

ULONG RingWrite(PSHARED_RING Ring, const VOID *Source, ULONG Count)
{
    ULONG WriteIndex = LoadSharedIndex(Ring->WriteIndex);
    ULONG Room = Ring->Capacity - RingUsed(RingGeometry(Ring), WriteIndex, LoadSharedIndex(Ring->ReadIndex));
    ULONG Moved = Count < Room ? Count : Room;

    CopyAtSlot(Ring, WriteIndex & Ring->SlotMask, Moved, static_cast<const UCHAR *>(Source));
    StoreSharedIndex(Ring->WriteIndex, (WriteIndex + Moved) & Ring->IndexMask);
    return Moved;
}

/*
 * The accumulator is tested before the remainder is added, so the first
 * extra frame comes one packet later than a test after adding would give;
 * over 8000 packets the counts still sum to the rate within one frame.
 */
ULONG FractionalFrameStep(ULONG Remainder, PULONG Accumulator)
{
    if (*Accumulator < 8000) {
        *Accumulator += Remainder;
        return 0;
    }
    *Accumulator = *Accumulator + Remainder - 8000;
    return 1;
}

VOID PacketOffsets(ULONG PacketCount, const ULONG *FrameCounts, PULONG Offsets, ULONG FrameBytes)
{
    Offsets[0] = 0;
    for (ULONG i = 1; i < PacketCount; i++) {
        Offsets[i] = Offsets[i - 1] + FrameCounts[i - 1] * FrameBytes;
    }
}

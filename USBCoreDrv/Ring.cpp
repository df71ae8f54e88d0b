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

/* What the routines address a ring's data with. */
struct RING_GEOMETRY {
    ULONG Capacity;
    ULONG IndexMask;
    ULONG SlotMask;
    ULONG ElementBytes;
    PUCHAR Data;
};

inline RING_GEOMETRY Geometry(PSHARED_RING Ring)
{
    return {Ring->Capacity, Ring->IndexMask, Ring->SlotMask, Ring->ElementBytes, Ring->Data};
}

/*
 * An ASIO ring's header lies in memory the host process can write, so the
 * kernel never addresses its data through the header's geometry: every ASIO
 * ring is 8192 four-byte samples right behind its 40-byte header. A host
 * that scribbles on the header can only garble its own audio.
 */
inline RING_GEOMETRY Geometry(PASIO_CHANNEL_RING Ring)
{
    return {ASIO_RING_CAPACITY, 2 * ASIO_RING_CAPACITY - 1, ASIO_RING_CAPACITY - 1,
            ASIO_RING_ELEMENT_BYTES, reinterpret_cast<PUCHAR>(Ring) + ASIO_RING_DATA_OFFSET};
}

/* Elements readable; never more than the capacity, whatever the other side stored. */
inline ULONG Used(const RING_GEOMETRY &G, ULONG WriteIndex, ULONG ReadIndex)
{
    ULONG UsedCount = (WriteIndex - ReadIndex) & G.IndexMask;
    return UsedCount > G.Capacity ? G.Capacity : UsedCount;
}

struct RING_REGIONS {
    ULONG Count;
    ULONG StartIndex;
    PVOID First;
    ULONG FirstCount;
    PVOID Second;
    ULONG SecondCount;
};

/* Split Count elements from StartIndex into the part up to the end of the
 * storage and the part that wraps to element 0. */
inline RING_REGIONS Split(const RING_GEOMETRY &G, ULONG StartIndex, ULONG Count)
{
    RING_REGIONS R;
    ULONG Slot = StartIndex & G.SlotMask;

    R.Count = Count;
    R.StartIndex = StartIndex;
    R.First = G.Data + static_cast<SIZE_T>(Slot) * G.ElementBytes;
    if (static_cast<ULONG64>(Slot) + Count > G.Capacity) {
        R.FirstCount = G.Capacity - Slot;
        R.Second = G.Data;
        R.SecondCount = Count - R.FirstCount;
    } else {
        R.FirstCount = Count;
        R.Second = nullptr;
        R.SecondCount = 0;
    }
    return R;
}

template <class RING>
RING_REGIONS ReadRegions(RING *Ring, ULONG Wanted)
{
    RING_GEOMETRY G = Geometry(Ring);
    ULONG ReadIndex = LoadSharedIndex(Ring->ReadIndex);
    ULONG Available = Used(G, LoadSharedIndex(Ring->WriteIndex), ReadIndex);
    return Split(G, ReadIndex, Wanted < Available ? Wanted : Available);
}

template <class RING>
RING_REGIONS WriteRegions(RING *Ring, ULONG Wanted)
{
    RING_GEOMETRY G = Geometry(Ring);
    ULONG WriteIndex = LoadSharedIndex(Ring->WriteIndex);
    ULONG Room = G.Capacity - Used(G, WriteIndex, LoadSharedIndex(Ring->ReadIndex));
    return Split(G, WriteIndex, Wanted < Room ? Wanted : Room);
}

inline ULONG ReturnRegions(const RING_REGIONS &R, PVOID *First, PULONG FirstCount, PVOID *Second,
                           PULONG SecondCount)
{
    *First = R.First;
    *FirstCount = R.FirstCount;
    *Second = R.Second;
    *SecondCount = R.SecondCount;
    return R.Count;
}

template <class RING>
VOID Advance(RING *Ring, ULONG RING::*Index, ULONG Count)
{
    ULONG &Field = Ring->*Index;
    StoreSharedIndex(Field, (LoadSharedIndex(Field) + Count) & Geometry(Ring).IndexMask);
}

template <class RING>
VOID ResetIndices(RING *Ring)
{
    if (Ring == nullptr) {
        return;
    }
    StoreSharedIndex(Ring->ReadIndex, 0);
    StoreSharedIndex(Ring->WriteIndex, 0);
}

inline VOID ZeroRingData(const RING_GEOMETRY &G)
{
    if (G.Data != nullptr) {
        memset(G.Data, 0, static_cast<SIZE_T>(G.Capacity) * G.ElementBytes);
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
        ZeroRingData(Geometry(Ring));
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
        ZeroRingData(Geometry(Ring));
    }
}

VOID RingClearRel(PASIO_CHANNEL_RING Ring)
{
    if (Ring != nullptr) {
        ZeroRingData(Geometry(Ring));
    }
}

ULONG RingFill(PSHARED_RING Ring)
{
    return Used(Geometry(Ring), LoadSharedIndex(Ring->WriteIndex), LoadSharedIndex(Ring->ReadIndex));
}

ULONG RingFreeRel(PASIO_CHANNEL_RING Ring)
{
    RING_GEOMETRY G = Geometry(Ring);
    return G.Capacity - Used(G, LoadSharedIndex(Ring->WriteIndex), LoadSharedIndex(Ring->ReadIndex));
}

VOID RingAdvanceRead(PSHARED_RING Ring, ULONG Count)
{
    Advance(Ring, &SHARED_RING::ReadIndex, Count);
}

VOID RingAdvanceRead(PASIO_CHANNEL_RING Ring, ULONG Count)
{
    Advance(Ring, &ASIO_CHANNEL_RING::ReadIndex, Count);
}

VOID RingAdvanceWrite(PSHARED_RING Ring, ULONG Count)
{
    Advance(Ring, &SHARED_RING::WriteIndex, Count);
}

VOID RingAdvanceWrite(PASIO_CHANNEL_RING Ring, ULONG Count)
{
    Advance(Ring, &ASIO_CHANNEL_RING::WriteIndex, Count);
}

ULONG RingReadRegions(PSHARED_RING Ring, ULONG Wanted, PVOID *First, PULONG FirstCount,
                      PVOID *Second, PULONG SecondCount)
{
    return ReturnRegions(ReadRegions(Ring, Wanted), First, FirstCount, Second, SecondCount);
}

ULONG RingReadRegionsRel(PASIO_CHANNEL_RING Ring, ULONG Wanted, PVOID *First, PULONG FirstCount,
                         PVOID *Second, PULONG SecondCount)
{
    return ReturnRegions(ReadRegions(Ring, Wanted), First, FirstCount, Second, SecondCount);
}

ULONG RingWriteRegions(PSHARED_RING Ring, ULONG Wanted, PVOID *First, PULONG FirstCount,
                       PVOID *Second, PULONG SecondCount)
{
    return ReturnRegions(WriteRegions(Ring, Wanted), First, FirstCount, Second, SecondCount);
}

ULONG RingWriteRegionsRel(PASIO_CHANNEL_RING Ring, ULONG Wanted, PVOID *First, PULONG FirstCount,
                          PVOID *Second, PULONG SecondCount)
{
    return ReturnRegions(WriteRegions(Ring, Wanted), First, FirstCount, Second, SecondCount);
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
    ULONG Available = Used(Geometry(Ring), LoadSharedIndex(Ring->WriteIndex), ReadIndex);
    ULONG Moved = Count < Available ? Count : Available;

    CopyAtSlot(Ring, ReadIndex & Ring->SlotMask, Moved, static_cast<PUCHAR>(Destination));
    StoreSharedIndex(Ring->ReadIndex, (ReadIndex + Moved) & Ring->IndexMask);
    return Moved;
}

ULONG RingWrite(PSHARED_RING Ring, const VOID *Source, ULONG Count)
{
    ULONG WriteIndex = LoadSharedIndex(Ring->WriteIndex);
    ULONG Room = Ring->Capacity - Used(Geometry(Ring), WriteIndex, LoadSharedIndex(Ring->ReadIndex));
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

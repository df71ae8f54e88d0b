/*
 * Ring.h - sample ring routines on the layouts of TavikRing.h, built into
 * TavikDRV and TavikWDM.
 *
 * Kernel mode, any IRQL up to DISPATCH_LEVEL, nonpaged memory only; nothing
 * here allocates or waits. The plain routines work on a SHARED_RING, the
 * ...Rel routines on the self-relative ASIO_CHANNEL_RING; routines on the
 * indices alone take either form.
 */
#pragma once

#include <wdm.h>
#include <string.h>

#include "TavikRing.h"

/*
 * A ring's indices are shared with another processor without a lock. A
 * plain store could be moved by the compiler ahead of the data it
 * publishes, handing the other side elements not yet written: each side
 * stores its own index with WriteULongRelease after its data copy, and the
 * other side loads it with ReadULongAcquire before its own (on x86-64 both
 * are plain moves, and the header layout is unchanged).
 */

/* 0, or -1 (ring untouched) when Capacity is not a power of two. */
LONG RingInit(PSHARED_RING Ring, ULONG ElementBytes, ULONG Capacity, PVOID Data,
              ULONG Channels, ULONG BytesPerSample, BOOLEAN ZeroData);

/* Empty the ring and mark it valid. The reset and clear routines ignore a
 * null ring. */
VOID RingReset(PSHARED_RING Ring);
VOID RingResetIndices(PSHARED_RING Ring);
VOID RingResetIndices(PASIO_CHANNEL_RING Ring);

/* Zero the data, leaving the indices alone. */
VOID RingClear(PSHARED_RING Ring);
VOID RingClearRel(PASIO_CHANNEL_RING Ring);

/*
 * The peeks, fills and index moves below run several times per block in
 * the isochronous completions, so they are inline. RING_GEOMETRY is what
 * they address a ring's data with.
 */
typedef struct _RING_GEOMETRY {
    ULONG Capacity;
    ULONG IndexMask;
    ULONG SlotMask;
    ULONG ElementBytes;
    PUCHAR Data;
} RING_GEOMETRY;

inline RING_GEOMETRY RingGeometry(PSHARED_RING Ring)
{
    return {Ring->Capacity, Ring->IndexMask, Ring->SlotMask, Ring->ElementBytes, Ring->Data};
}

/*
 * An ASIO ring's header lies in memory the host process can write, so the
 * kernel never addresses its data through the header's geometry: every ASIO
 * ring is 8192 four-byte samples right behind its 40-byte header. A host
 * that scribbles on the header can only garble its own audio.
 */
inline RING_GEOMETRY RingGeometry(PASIO_CHANNEL_RING Ring)
{
    return {ASIO_RING_CAPACITY, 2 * ASIO_RING_CAPACITY - 1, ASIO_RING_CAPACITY - 1, ASIO_RING_ELEMENT_BYTES,
            reinterpret_cast<PUCHAR>(Ring) + ASIO_RING_DATA_OFFSET};
}

/* Elements readable; never more than the capacity, whatever the other side stored. */
inline ULONG RingUsed(const RING_GEOMETRY &Geometry, ULONG WriteIndex, ULONG ReadIndex)
{
    ULONG Used = (WriteIndex - ReadIndex) & Geometry.IndexMask;
    return Used > Geometry.Capacity ? Geometry.Capacity : Used;
}

/*
 * Two-region peek of up to Wanted elements at the read (or write) position,
 * indices unchanged: Count elements, the First region running to the end of
 * the storage at most and the Second, when the count wraps, starting at
 * element 0 (else null with a count of 0). First points at the start slot
 * even for a count of 0.
 */
typedef struct _RING_REGIONS {
    ULONG Count;
    PVOID First;
    ULONG FirstCount;
    PVOID Second;
    ULONG SecondCount;
} RING_REGIONS;

inline RING_REGIONS RingSplit(const RING_GEOMETRY &Geometry, ULONG StartIndex, ULONG Count)
{
    ULONG Slot = StartIndex & Geometry.SlotMask;
    RING_REGIONS Regions = {Count, Geometry.Data + static_cast<SIZE_T>(Slot) * Geometry.ElementBytes, Count,
                            nullptr, 0};

    if (static_cast<ULONG64>(Slot) + Count > Geometry.Capacity) {
        Regions.FirstCount = Geometry.Capacity - Slot;
        Regions.Second = Geometry.Data;
        Regions.SecondCount = Count - Regions.FirstCount;
    }
    return Regions;
}

/* The peek at the read position (count = min(Wanted, used)) and at the
 * write position (count = min(Wanted, free)), either layout. */
template <class RING>
inline RING_REGIONS RingPeekRead(RING *Ring, ULONG Wanted)
{
    RING_GEOMETRY Geometry = RingGeometry(Ring);
    ULONG ReadIndex = ReadULongAcquire(&Ring->ReadIndex);
    ULONG Used = RingUsed(Geometry, ReadULongAcquire(&Ring->WriteIndex), ReadIndex);
    return RingSplit(Geometry, ReadIndex, Wanted < Used ? Wanted : Used);
}

template <class RING>
inline RING_REGIONS RingPeekWrite(RING *Ring, ULONG Wanted)
{
    RING_GEOMETRY Geometry = RingGeometry(Ring);
    ULONG WriteIndex = ReadULongAcquire(&Ring->WriteIndex);
    ULONG Free = Geometry.Capacity - RingUsed(Geometry, WriteIndex, ReadULongAcquire(&Ring->ReadIndex));
    return RingSplit(Geometry, WriteIndex, Wanted < Free ? Wanted : Free);
}

inline ULONG RingReturnRegions(const RING_REGIONS &Regions, PVOID *First, PULONG FirstCount, PVOID *Second,
                               PULONG SecondCount)
{
    *First = Regions.First;
    *FirstCount = Regions.FirstCount;
    *Second = Regions.Second;
    *SecondCount = Regions.SecondCount;
    return Regions.Count;
}

inline ULONG RingReadRegions(PSHARED_RING Ring, ULONG Wanted, PVOID *First, PULONG FirstCount, PVOID *Second,
                             PULONG SecondCount)
{
    return RingReturnRegions(RingPeekRead(Ring, Wanted), First, FirstCount, Second, SecondCount);
}

inline ULONG RingReadRegionsRel(PASIO_CHANNEL_RING Ring, ULONG Wanted, PVOID *First, PULONG FirstCount,
                                PVOID *Second, PULONG SecondCount)
{
    return RingReturnRegions(RingPeekRead(Ring, Wanted), First, FirstCount, Second, SecondCount);
}

inline ULONG RingWriteRegions(PSHARED_RING Ring, ULONG Wanted, PVOID *First, PULONG FirstCount, PVOID *Second,
                              PULONG SecondCount)
{
    return RingReturnRegions(RingPeekWrite(Ring, Wanted), First, FirstCount, Second, SecondCount);
}

inline ULONG RingWriteRegionsRel(PASIO_CHANNEL_RING Ring, ULONG Wanted, PVOID *First, PULONG FirstCount,
                                 PVOID *Second, PULONG SecondCount)
{
    return RingReturnRegions(RingPeekWrite(Ring, Wanted), First, FirstCount, Second, SecondCount);
}

/* Elements readable of a stream ring; elements writable of an ASIO ring. */
inline ULONG RingFill(PSHARED_RING Ring)
{
    return RingUsed(RingGeometry(Ring), ReadULongAcquire(&Ring->WriteIndex), ReadULongAcquire(&Ring->ReadIndex));
}

inline ULONG RingFreeRel(PASIO_CHANNEL_RING Ring)
{
    RING_GEOMETRY Geometry = RingGeometry(Ring);
    return Geometry.Capacity -
           RingUsed(Geometry, ReadULongAcquire(&Ring->WriteIndex), ReadULongAcquire(&Ring->ReadIndex));
}

/* Release (consumer) or publish (producer) Count elements: the one store
 * of the side's own index, after its data copy. */
template <class RING>
inline VOID RingAdvanceIndex(RING *Ring, ULONG &Index, ULONG Count)
{
    WriteULongRelease(&Index, (ReadULongAcquire(&Index) + Count) & RingGeometry(Ring).IndexMask);
}

inline VOID RingAdvanceRead(PSHARED_RING Ring, ULONG Count)
{
    RingAdvanceIndex(Ring, Ring->ReadIndex, Count);
}

inline VOID RingAdvanceRead(PASIO_CHANNEL_RING Ring, ULONG Count)
{
    RingAdvanceIndex(Ring, Ring->ReadIndex, Count);
}

inline VOID RingAdvanceWrite(PSHARED_RING Ring, ULONG Count)
{
    RingAdvanceIndex(Ring, Ring->WriteIndex, Count);
}

inline VOID RingAdvanceWrite(PASIO_CHANNEL_RING Ring, ULONG Count)
{
    RingAdvanceIndex(Ring, Ring->WriteIndex, Count);
}

/*
 * Copy up to Count elements out of / into the ring and move the index;
 * returns the elements moved (0 from an empty or into a full ring). A
 * stream moves a block of 32 frames in a few nanoseconds, so these are
 * inline: the geometry is read from the header once, the elements are
 * copied up to the end of the storage and, only when they wrap, on from
 * element 0; then the one store of the side's own index publishes them.
 */
template <BOOLEAN INTO_RING, class BUFFER>
inline VOID RingCopyAtSlot(const RING_GEOMETRY &Geometry, ULONG Slot, ULONG Count, BUFFER *Outside)
{
    SIZE_T ElementBytes = Geometry.ElementBytes;
    auto Copy = [](PUCHAR InRing, BUFFER *Caller, SIZE_T Bytes) {
        if constexpr (INTO_RING) {
            memcpy(InRing, Caller, Bytes);
        } else {
            memcpy(Caller, InRing, Bytes);
        }
    };

    if (static_cast<ULONG64>(Slot) + Count > Geometry.Capacity) {
        ULONG FirstCount = Geometry.Capacity - Slot;
        Copy(Geometry.Data + Slot * ElementBytes, Outside, FirstCount * ElementBytes);
        Copy(Geometry.Data, Outside + FirstCount * ElementBytes, (Count - FirstCount) * ElementBytes);
    } else if (Count != 0) {
        Copy(Geometry.Data + Slot * ElementBytes, Outside, Count * ElementBytes);
    }
}

inline ULONG RingRead(PSHARED_RING Ring, PVOID Destination, ULONG Count)
{
    RING_GEOMETRY Geometry = RingGeometry(Ring);
    ULONG ReadIndex = ReadULongAcquire(&Ring->ReadIndex);
    ULONG Available = RingUsed(Geometry, ReadULongAcquire(&Ring->WriteIndex), ReadIndex);
    ULONG Moved = Count < Available ? Count : Available;

    RingCopyAtSlot<FALSE>(Geometry, ReadIndex & Geometry.SlotMask, Moved, static_cast<PUCHAR>(Destination));
    WriteULongRelease(&Ring->ReadIndex, (ReadIndex + Moved) & Geometry.IndexMask);
    return Moved;
}

inline ULONG RingWrite(PSHARED_RING Ring, const VOID *Source, ULONG Count)
{
    RING_GEOMETRY Geometry = RingGeometry(Ring);
    ULONG WriteIndex = ReadULongAcquire(&Ring->WriteIndex);
    ULONG Room = Geometry.Capacity - RingUsed(Geometry, WriteIndex, ReadULongAcquire(&Ring->ReadIndex));
    ULONG Moved = Count < Room ? Count : Room;

    RingCopyAtSlot<TRUE>(Geometry, WriteIndex & Geometry.SlotMask, Moved, static_cast<const UCHAR *>(Source));
    WriteULongRelease(&Ring->WriteIndex, (WriteIndex + Moved) & Geometry.IndexMask);
    return Moved;
}

/*
 * Spreads the fractional part of rate / 8000 over the packets of 125 us
 * microframes: called once per packet with Remainder = rate modulo 8000,
 * returns the extra frame (0 or 1) of that packet.
 */
ULONG FractionalFrameStep(ULONG Remainder, PULONG Accumulator);

/* Byte offsets of PacketCount packets laid end to end in one transfer
 * buffer; Offsets[0] is always written. Once per render URB: inline. */
inline VOID PacketOffsets(ULONG PacketCount, const ULONG *FrameCounts, PULONG Offsets, ULONG FrameBytes)
{
    Offsets[0] = 0;
    for (ULONG i = 1; i < PacketCount; i++) {
        Offsets[i] = Offsets[i - 1] + FrameCounts[i - 1] * FrameBytes;
    }
}

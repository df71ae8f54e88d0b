/*
 * Ring.h - sample ring routines, built into TavikDRV and TavikWDM.
 *
 * Kernel mode, any IRQL up to DISPATCH_LEVEL, nonpaged memory only; nothing
 * here allocates or waits. The plain routines work on a SHARED_RING, the
 * ...Rel routines on the self-relative ASIO_CHANNEL_RING; routines on the
 * indices alone take either form.
 */
#pragma once

#include <ntdef.h>

#include <atomic>

#include "TavikRing.h"

/*
 * A 32-bit index shared with another processor without a lock. A plain
 * store could be moved by the compiler ahead of the data it publishes,
 * handing the other side elements not yet written; a release store after the
 * data and an acquire load on the other side keep the order (on x86-64 both
 * are plain moves, and the header layout is unchanged).
 */
static_assert(std::atomic_ref<ULONG>::is_always_lock_free, "shared indices are lock-free words");

inline ULONG LoadSharedIndex(ULONG &Index)
{
    return std::atomic_ref<ULONG>(Index).load(std::memory_order_acquire);
}

inline VOID StoreSharedIndex(ULONG &Index, ULONG Value)
{
    std::atomic_ref<ULONG>(Index).store(Value, std::memory_order_release);
}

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

ULONG RingFill(PSHARED_RING Ring);        /* elements readable */
ULONG RingFreeRel(PASIO_CHANNEL_RING Ring); /* elements writable */

/* Release (consumer) or publish (producer) Count elements. */
VOID RingAdvanceRead(PSHARED_RING Ring, ULONG Count);
VOID RingAdvanceRead(PASIO_CHANNEL_RING Ring, ULONG Count);
VOID RingAdvanceWrite(PSHARED_RING Ring, ULONG Count);
VOID RingAdvanceWrite(PASIO_CHANNEL_RING Ring, ULONG Count);

/*
 * Two-region peek of up to Wanted elements at the read (or write) position,
 * indices unchanged. Returns the count; the first region runs to the end of
 * the storage at most and the second, when the count wraps, starts at
 * element 0 (else null with count 0). First points at the start slot even
 * for a count of 0.
 */
ULONG RingReadRegions(PSHARED_RING Ring, ULONG Wanted, PVOID *First, PULONG FirstCount,
                      PVOID *Second, PULONG SecondCount);
ULONG RingReadRegionsRel(PASIO_CHANNEL_RING Ring, ULONG Wanted, PVOID *First, PULONG FirstCount,
                         PVOID *Second, PULONG SecondCount);
ULONG RingWriteRegions(PSHARED_RING Ring, ULONG Wanted, PVOID *First, PULONG FirstCount,
                       PVOID *Second, PULONG SecondCount);
ULONG RingWriteRegionsRel(PASIO_CHANNEL_RING Ring, ULONG Wanted, PVOID *First, PULONG FirstCount,
                          PVOID *Second, PULONG SecondCount);

/* Copy up to Count elements out of / into the ring and move the index;
 * returns the elements moved (0 from an empty or into a full ring). */
ULONG RingRead(PSHARED_RING Ring, PVOID Destination, ULONG Count);
ULONG RingWrite(PSHARED_RING Ring, const VOID *Source, ULONG Count);

/*
 * Spreads the fractional part of rate / 8000 over the packets of 125 us
 * microframes: called once per packet with Remainder = rate modulo 8000,
 * returns the extra frame (0 or 1) of that packet.
 */
ULONG FractionalFrameStep(ULONG Remainder, PULONG Accumulator);

/* Byte offsets of PacketCount packets laid end to end in one transfer
 * buffer; Offsets[0] is always written. */
VOID PacketOffsets(ULONG PacketCount, const ULONG *FrameCounts, PULONG Offsets, ULONG FrameBytes);

/*
 * Ring.cpp - sample ring routines on the layouts of TavikRing.h, built into
 * TavikDRV and TavikWDM.
 *
 * Kernel mode, any IRQL up to DISPATCH_LEVEL. One producer and one consumer
 * per ring, possibly on two processors and, for ASIO rings, in two address
 * spaces; no lock and no interlocked instruction. Each side stores only its
 * own index, after its data copy.
 */
#include "Ring.h"

#include <string.h>

namespace {

template <class RING>
VOID ResetIndices(RING *Ring)
{
    if (Ring == nullptr) {
        return;
    }
    WriteULongRelease(&Ring->ReadIndex, 0);
    WriteULongRelease(&Ring->WriteIndex, 0);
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
    WriteULongRelease(&Ring->WriteIndex, 0);
    WriteULongRelease(&Ring->ReadIndex, 0);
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

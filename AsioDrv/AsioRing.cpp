/*
 * AsioRing.cpp - the ASIO_CHANNEL_RING routines (see AsioRing.h). User mode;
 * no allocation, no lock, at most two copies per transfer.
 */
#include "AsioRing.h"

#include <string.h>

namespace {

UCHAR *RingData(PASIO_CHANNEL_RING ring)
{
    // The data lies DataOffset bytes past the header, so the same header finds its samples in
    // either process's mapping.
    return reinterpret_cast<UCHAR *>(ring) + ring->DataOffset;
}

ULONG LoadIndex(const ULONG *index)
{
    return ReadULongAcquire(index);
}

void PublishIndex(ULONG *index, ULONG value)
{
    WriteULongRelease(index, value);
}

/* Never more than the ring holds, whatever the other side stored: a copy
   stays inside the data area and the host's buffer. */
ULONG Used(PASIO_CHANNEL_RING ring)
{
    // Indices count modulo twice the slots, so a full ring is told apart from an empty one: with 8
    // slots (IndexMask 15), write 3 and read 11 give (3 - 11) & 15 = 8, which is full, not empty.
    const ULONG used = (LoadIndex(&ring->WriteIndex) - LoadIndex(&ring->ReadIndex)) & ring->IndexMask;
    return used < ring->Capacity ? used : ring->Capacity;
}

/* The samples from slot 'start' on, in at most two pieces: up to the end of
   the data area, then from slot 0. */
void CopyOut(PASIO_CHANNEL_RING ring, ULONG start, LONG *destination, ULONG count)
{
    const ULONG slot = start & ring->SlotMask;
    // The first piece runs up to the end of the data area. With Capacity 8, slot 6 and count 5, it
    // copies 2 samples (slots 6 and 7), and the remaining 3 come from slot 0.
    const ULONG first = count < ring->Capacity - slot ? count : ring->Capacity - slot;
    memcpy(destination, RingData(ring) + size_t(slot) * ring->ElementBytes, size_t(first) * ring->ElementBytes);
    if (count > first)
        memcpy(destination + first, RingData(ring), size_t(count - first) * ring->ElementBytes);
}

void CopyIn(PASIO_CHANNEL_RING ring, ULONG start, const LONG *source, ULONG count)
{
    const ULONG slot = start & ring->SlotMask;
    const ULONG first = count < ring->Capacity - slot ? count : ring->Capacity - slot;
    memcpy(RingData(ring) + size_t(slot) * ring->ElementBytes, source, size_t(first) * ring->ElementBytes);
    if (count > first)
        memcpy(RingData(ring), source + first, size_t(count - first) * ring->ElementBytes);
}

} // namespace

LONG sharedRingInit(ULONG dataOffset, PASIO_CHANNEL_RING ring, ULONG elementBytes, ULONG slots)
{
    // A power of two lets masks stand in for the modulo; 0 or 6, for example, returns -1 before
    // anything is written.
    if (slots == 0 || (slots & (slots - 1)) != 0)
        return -1;
    ring->DataOffset = dataOffset;
    ring->Capacity = slots;
    ring->ClientData = reinterpret_cast<ULONG_PTR>(ring) + dataOffset;
    ring->ReadIndex = 0;
    ring->WriteIndex = 0;
    // Indices wrap at 2 * slots to keep full and empty apart, while a slot is only the index's low
    // bits; hence two masks.
    ring->IndexMask = 2 * slots - 1;
    ring->SlotMask = slots - 1;
    ring->ElementBytes = elementBytes;
    ring->PendingRead = 0;
    memset(RingData(ring), 0, size_t(slots) * elementBytes);
    return 0;
}

void sharedRingReset(PASIO_CHANNEL_RING ring)
{
    if (ring == nullptr)
        return;
    PublishIndex(&ring->ReadIndex, 0);
    PublishIndex(&ring->WriteIndex, 0);
}

LONG sharedRingFill(PASIO_CHANNEL_RING ring)
{
    return ring == nullptr ? -1 : static_cast<LONG>(Used(ring));
}

LONG sharedRingRead(PASIO_CHANNEL_RING ring, LONG *destination, ULONG frames)
{
    const ULONG used = Used(ring);
    const ULONG count = frames < used ? frames : used;
    // This is the consumer's own index, so a plain load is enough; only the producer's index is
    // loaded with acquire, inside Used.
    const ULONG readIndex = ring->ReadIndex;
    CopyOut(ring, readIndex, destination, count);
    // Published only after the copy, so the producer never refills slots that are still being
    // read.
    PublishIndex(&ring->ReadIndex, (readIndex + count) & ring->IndexMask);
    return static_cast<LONG>(count);
}

LONG sharedRingWrite(PASIO_CHANNEL_RING ring, const LONG *source, ULONG frames)
{
    const ULONG free = ring->Capacity - Used(ring);
    const ULONG count = frames < free ? frames : free;
    const ULONG writeIndex = ring->WriteIndex;
    CopyIn(ring, writeIndex, source, count);
    // Released after the copy, so the consumer sees the samples before the index that covers them.
    PublishIndex(&ring->WriteIndex, (writeIndex + count) & ring->IndexMask);
    return static_cast<LONG>(count);
}

LONG sharedRingSkip(PASIO_CHANNEL_RING ring, ULONG frames)
{
    const ULONG used = Used(ring);
    const ULONG count = frames < used ? frames : used;
    // Advances like a read but copies nothing, discarding the oldest samples.
    PublishIndex(&ring->ReadIndex, (LoadIndex(&ring->ReadIndex) + count) & ring->IndexMask);
    return static_cast<LONG>(count);
}

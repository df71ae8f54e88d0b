/*
 * TavikRing.h - sample ring headers shared by TavikDRV, TavikWDM and TavikAsio.
 *
 * Contract header: include <wdm.h> (kernel mode) or <windows.h> (user mode)
 * first. Both ring forms are single-producer/single-consumer queues of
 * fixed-size elements with a power-of-two capacity N; the indices run over
 * 0..2N-1 so that full (W - R == N) and empty (W == R) differ without a spare
 * slot. Only the producer stores WriteIndex, only the consumer ReadIndex.
 *
 * SHARED_RING lives in kernel memory and is passed by address between the
 * two kernel drivers; ASIO_CHANNEL_RING lives inside the buffer that is mapped
 * both into the ASIO host process and into the kernel, so it finds its data
 * relative to itself and is valid at either address.
 */
#pragma once

/* Capacity of TavikWDM's stream rings, in frames. */
#define STREAM_RING_CAPACITY_FRAMES 8192u

typedef struct _SHARED_RING {
    ULONG Capacity;       /* 0x00 N, a power of two */
    ULONG WriteIndex;     /* 0x04 0..2N-1, producer only */
    ULONG ReadIndex;      /* 0x08 0..2N-1, consumer only */
    ULONG IndexMask;      /* 0x0C 2N - 1 */
    ULONG SlotMask;       /* 0x10 N - 1 */
    ULONG ElementBytes;   /* 0x14 for a stream ring: Channels x 4 */
    PUCHAR Data;          /* 0x18 kernel address of element 0 */
    ULONG Channels;       /* 0x20 interleaved channels per element */
    ULONG PendingRead;    /* 0x24 TavikDRV: frames its mix will release after the block */
    ULONG PendingWrite;   /* 0x28 TavikDRV: frames its distribution will publish after the block */
    ULONG Reserved2C;     /* 0x2C 0 */
    ULONG BytesPerSample; /* 0x30 of the stream's format; never used for addressing */
    ULONG Reserved34;     /* 0x34 not written */
    PUCHAR DataEnd;       /* 0x38 Data + N x ElementBytes */
    ULONG Valid;          /* 0x40 1 once initialised */
    ULONG Reserved44;     /* 0x44 0 */
    ULONG64 Reserved48;   /* 0x48 0 */
} SHARED_RING, *PSHARED_RING;

static_assert(sizeof(SHARED_RING) == 80, "SHARED_RING header is 80 bytes");
static_assert(FIELD_OFFSET(SHARED_RING, Capacity) == 0x00, "SHARED_RING layout");
static_assert(FIELD_OFFSET(SHARED_RING, WriteIndex) == 0x04, "SHARED_RING layout");
static_assert(FIELD_OFFSET(SHARED_RING, ReadIndex) == 0x08, "SHARED_RING layout");
static_assert(FIELD_OFFSET(SHARED_RING, IndexMask) == 0x0C, "SHARED_RING layout");
static_assert(FIELD_OFFSET(SHARED_RING, SlotMask) == 0x10, "SHARED_RING layout");
static_assert(FIELD_OFFSET(SHARED_RING, ElementBytes) == 0x14, "SHARED_RING layout");
static_assert(FIELD_OFFSET(SHARED_RING, Data) == 0x18, "SHARED_RING layout");
static_assert(FIELD_OFFSET(SHARED_RING, Channels) == 0x20, "SHARED_RING layout");
static_assert(FIELD_OFFSET(SHARED_RING, PendingRead) == 0x24, "SHARED_RING layout");
static_assert(FIELD_OFFSET(SHARED_RING, PendingWrite) == 0x28, "SHARED_RING layout");
static_assert(FIELD_OFFSET(SHARED_RING, BytesPerSample) == 0x30, "SHARED_RING layout");
static_assert(FIELD_OFFSET(SHARED_RING, DataEnd) == 0x38, "SHARED_RING layout");
static_assert(FIELD_OFFSET(SHARED_RING, Valid) == 0x40, "SHARED_RING layout");
static_assert(FIELD_OFFSET(SHARED_RING, Reserved48) == 0x48, "SHARED_RING layout");

/* One mono ASIO channel: a 40-byte header followed by its samples. */
#define ASIO_RING_CAPACITY      8192u
#define ASIO_RING_ELEMENT_BYTES 4u
#define ASIO_RING_DATA_OFFSET   40u

typedef struct _ASIO_CHANNEL_RING {
    ULONG Capacity;       /* 0x00 N = 8192 */
    ULONG WriteIndex;     /* 0x04 0..2N-1, producer only */
    ULONG ReadIndex;      /* 0x08 0..2N-1, consumer only */
    ULONG IndexMask;      /* 0x0C 2N - 1 */
    ULONG SlotMask;       /* 0x10 N - 1 */
    ULONG ElementBytes;   /* 0x14 4: one ASIOSTInt32LSB sample */
    ULONG DataOffset;     /* 0x18 40: data = this header's address + DataOffset */
    ULONG PendingRead;    /* 0x1C TavikDRV: samples its mix will release after the block */
    ULONG64 ClientData;   /* 0x20 data address in the ASIO host; never read by the kernel */
    LONG Samples[ASIO_RING_CAPACITY]; /* 0x28 */
} ASIO_CHANNEL_RING, *PASIO_CHANNEL_RING;

#define ASIO_RING_BYTES 32808u

static_assert(sizeof(ASIO_CHANNEL_RING) == ASIO_RING_BYTES, "ASIO rings lie back to back 32808 bytes apart");
static_assert(FIELD_OFFSET(ASIO_CHANNEL_RING, Capacity) == 0x00, "ASIO_CHANNEL_RING layout");
static_assert(FIELD_OFFSET(ASIO_CHANNEL_RING, WriteIndex) == 0x04, "ASIO_CHANNEL_RING layout");
static_assert(FIELD_OFFSET(ASIO_CHANNEL_RING, ReadIndex) == 0x08, "ASIO_CHANNEL_RING layout");
static_assert(FIELD_OFFSET(ASIO_CHANNEL_RING, IndexMask) == 0x0C, "ASIO_CHANNEL_RING layout");
static_assert(FIELD_OFFSET(ASIO_CHANNEL_RING, SlotMask) == 0x10, "ASIO_CHANNEL_RING layout");
static_assert(FIELD_OFFSET(ASIO_CHANNEL_RING, ElementBytes) == 0x14, "ASIO_CHANNEL_RING layout");
static_assert(FIELD_OFFSET(ASIO_CHANNEL_RING, DataOffset) == 0x18, "ASIO_CHANNEL_RING layout");
static_assert(FIELD_OFFSET(ASIO_CHANNEL_RING, PendingRead) == 0x1C, "ASIO_CHANNEL_RING layout");
static_assert(FIELD_OFFSET(ASIO_CHANNEL_RING, ClientData) == 0x20, "ASIO_CHANNEL_RING layout");
static_assert(FIELD_OFFSET(ASIO_CHANNEL_RING, Samples) == ASIO_RING_DATA_OFFSET, "ASIO_CHANNEL_RING layout");

/* The index fields sit at the same offsets in both forms, so routines on the
 * indices alone serve either layout. */
static_assert(FIELD_OFFSET(ASIO_CHANNEL_RING, ReadIndex) == FIELD_OFFSET(SHARED_RING, ReadIndex) &&
              FIELD_OFFSET(ASIO_CHANNEL_RING, WriteIndex) == FIELD_OFFSET(SHARED_RING, WriteIndex) &&
              FIELD_OFFSET(ASIO_CHANNEL_RING, IndexMask) == FIELD_OFFSET(SHARED_RING, IndexMask),
              "index fields shared by both ring forms");

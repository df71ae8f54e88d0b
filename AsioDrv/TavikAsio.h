/*
 * TavikAsio.h - what identifies TavikAsio and what it reports: its COM class,
 * names, the buffer-size and sample-rate limits, and the geometry of the
 * channel rings it lays out in the AsioSharedBuffer. User mode.
 */
#pragma once

#include <windows.h>

#include <TavikAudio.h>
#include <TavikMixer.h>
#include <TavikRing.h>

/* {A7C4A882-0146-446C-AE51-2351DEC48CCD}: the class, also asked for as the
   interface id of IASIO. */
DEFINE_GUID(CLSID_TavikAsio, 0xA7C4A882, 0x0146, 0x446C, 0xAE, 0x51, 0x23, 0x51, 0xDE, 0xC4, 0x8C, 0xCD);

#define TAVIK_ASIO_DRIVER_NAME   "Tavik ASIO DRIVER"
#define TAVIK_ASIO_CLOCK_NAME    "Tavik Clock"
#define TAVIK_ASIO_CHANNEL_NAME  "Tavik"
#define TAVIK_ASIO_VERSION       2
#define TAVIK_ASIO_TEMPLATE_NAME L"Asio 2.0"

/* Buffer sizes in frames: powers of two from 32 to 1024. */
#define ASIO_BUFFER_MIN_FRAMES       BUFFER_SIZE_MIN_FRAMES
#define ASIO_BUFFER_MAX_FRAMES       BUFFER_SIZE_MAX_FRAMES
#define ASIO_BUFFER_PREFERRED_FRAMES 256
#define ASIO_BUFFER_GRANULARITY      (-1) /* powers of two */

/* Channels per direction that one device carries. */
#define ASIO_CHANNELS_PER_DEVICE 2
/* Entries of the per-buffer tables. */
#define ASIO_MAX_BUFFERS 64

/* Each ASIO buffer's ring in the AsioSharedBuffer, back to back. */
#define ASIO_RING_SLOTS ASIO_RING_CAPACITY
static_assert(ASIO_RING_DATA_OFFSET + ASIO_RING_SLOTS * ASIO_RING_ELEMENT_BYTES == ASIO_RING_BYTES,
              "a ring is its header followed by its slots");

inline bool IsPowerOfTwo(ULONG value)
{
    return value != 0 && (value & (value - 1)) == 0;
}

inline bool IsAsioBufferSize(ULONG frames)
{
    return IsPowerOfTwo(frames) && frames >= ASIO_BUFFER_MIN_FRAMES && frames <= ASIO_BUFFER_MAX_FRAMES;
}

/*
 * AsioRing.h - TavikAsio's routines on the self-relative ASIO_CHANNEL_RING
 * (TavikRing.h): the ring of one ASIO channel inside the AsioSharedBuffer,
 * whose data lies DataOffset bytes after the header in whichever process
 * the header is seen.
 *
 * User mode, the streaming thread and the host's threads. One producer and
 * one consumer per ring, in two address spaces: TavikAsio writes output
 * rings and reads input rings, TavikDRV the opposite. Each side stores only
 * its own index, after its data copy; no lock and no interlocked
 * instruction. The index loads and stores are acquire and release, which
 * are plain moves on x86-64 and keep the copy and the index in order on
 * any processor.
 */
#pragma once

#include <windows.h>

#include <TavikRing.h>

/* 0, or -1 (nothing changed) when slots is not a power of two. */
LONG sharedRingInit(ULONG dataOffset, PASIO_CHANNEL_RING ring, ULONG elementBytes, ULONG slots);
/* Both indices 0, also the one TavikDRV moves; a null ring is ignored. */
void sharedRingReset(PASIO_CHANNEL_RING ring);
/* Samples held; -1 for a null ring. */
LONG sharedRingFill(PASIO_CHANNEL_RING ring);
/* Consumer copy out of an input ring: at most frames samples, as many as it
   holds; the samples copied. */
LONG sharedRingRead(PASIO_CHANNEL_RING ring, LONG *destination, ULONG frames);
/* Producer copy into an output ring: at most frames samples, as many as fit;
   the samples copied. */
LONG sharedRingWrite(PASIO_CHANNEL_RING ring, const LONG *source, ULONG frames);
/* Consumer skip over an input ring's oldest samples, as many as it holds;
   the samples skipped. */
LONG sharedRingSkip(PASIO_CHANNEL_RING ring, ULONG frames);

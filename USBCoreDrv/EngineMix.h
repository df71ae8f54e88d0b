/*
 * EngineMix.h - render mix, capture distribution and loopback routing.
 *
 * Kernel mode. RenderMix runs in the render completion under the render spin
 * lock, CaptureDistribute in the capture completion under the capture spin
 * lock, both at DISPATCH_LEVEL; neither allocates. The loopback pool is
 * allocated at first bring-up (PASSIVE_LEVEL) and freed at engine teardown.
 */
#pragma once

#include "Engine.h"

/* Mixes one block of the clients' playback channels and appends it to
 * RenderBlockRing (over the oldest queued block when the ring is full). */
NTSTATUS RenderMix(PUSB_AUDIO_ENGINE Engine);

/* Hands one captured block (N interleaved stereo frames: Samples at frame 0,
 * StrideSamples 2) to the clients' recording rings and the loopback slots. */
NTSTATUS CaptureDistribute(PUSB_AUDIO_ENGINE Engine, const SAMPLE_SPAN *CapturedBlock);

/* Adds render channels FirstChannel and FirstChannel + 1 of clients 0 and 2
 * into output channels 0 and 1 of Block. */
VOID MixRouteSources(PUSB_AUDIO_ENGINE Engine, PLONG Block, ULONG FirstChannel);

/* Writes the peak byte (0..127) of Count samples into the MeterBlock's
 * PeakOut (render) or PeakIn (capture) byte of Channel while meters are on. */
VOID MeterPeak(PUSB_AUDIO_ENGINE Engine, const SAMPLE_SPAN *Samples, ULONG Direction, ULONG Channel,
               ULONG Count);

/* STATUS_SUCCESS, or STATUS_NO_MEMORY when the pool cannot be allocated. */
NTSTATUS EngineAllocateLoopback(PUSB_AUDIO_ENGINE Engine);
VOID EngineFreeLoopback(PUSB_AUDIO_ENGINE Engine);

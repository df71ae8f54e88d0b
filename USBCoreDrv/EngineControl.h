/*
 * EngineControl.h - the engine's control operations: initialisation and
 * teardown, channel start and stop, the sample rate and the buffer size,
 * starting and stopping streaming, ring registration, the ASIO buffer
 * switch and the queries.
 *
 * Kernel mode. Everything but EngineAsioBufferSwitch runs at PASSIVE_LEVEL
 * in the calling thread without an engine lock; buffer changes are made
 * safe by stopping the streams first. EngineAsioBufferSwitch runs inside the
 * isochronous completions at DISPATCH_LEVEL under their spin locks.
 */
#pragma once

#include "Engine.h"

VOID EngineInitialize(PUSB_AUDIO_ENGINE Engine, PDEVICE_OBJECT FunctionalDeviceObject,
                      PDEVICE_OBJECT LowerDeviceObject, PCONTROL_CORE Core);
VOID EngineTeardown(PUSB_AUDIO_ENGINE Engine);

/* Starts or stops one channel of a client; always 0. A start that cannot
 * get streaming running leaves the channel's bit clear. */
ULONG EngineSetChannelState(PUSB_AUDIO_ENGINE Engine, ULONG Client, ULONG Direction, ULONG Channel,
                            BOOLEAN Start);
/* The rate is not checked against the table here; callers do that. */
ULONG EngineSetSampleRate(PUSB_AUDIO_ENGINE Engine, ULONG RateHz, ULONG FormatValue, BOOLEAN Forced);
/* The rate changed under TavikWDM's streams: their channels and period
 * notifications stop (the streams made for the new rate start them again). */
VOID EngineStopWaveChannels(PUSB_AUDIO_ENGINE Engine);
/* Clamps to 32..1024 frames, re-prepares the buffers and saves the
 * MixerState; running streams are stopped and restarted. Always 0. */
ULONG EngineSetBufferSize(PUSB_AUDIO_ENGINE Engine, ULONG Frames);

VOID EngineStartStreaming(PUSB_AUDIO_ENGINE Engine);
VOID EngineStopStreaming(PUSB_AUDIO_ENGINE Engine);
VOID EngineAsioBufferSwitch(PUSB_AUDIO_ENGINE Engine, ULONG Frames);

/* Ring-table entry ENGINE_RING_INDEX(Client, Direction, Channel) = Ring
 * (null unregisters); an index outside the table changes nothing. */
VOID EngineRegisterRing(PUSB_AUDIO_ENGINE Engine, ULONG Client, ULONG Direction, ULONG Channel, PSHARED_RING Ring);
VOID EngineRegisterAsioRing(PUSB_AUDIO_ENGINE Engine, ULONG Client, ULONG Direction, ULONG Channel,
                            PASIO_CHANNEL_RING Ring);
/* Every AsioRingTable entry null. Returns once no completion can still be
 * using an entry it read before, so the rings' memory may then be freed. */
VOID EngineClearAsioRings(PUSB_AUDIO_ENGINE Engine);
/* STATUS_INVALID_PARAMETER without a render stream. */
NTSTATUS EngineClearLoopback(PUSB_AUDIO_ENGINE Engine);

/* Queries; they change nothing. */
BOOLEAN EngineAnyChannelActive(PUSB_AUDIO_ENGINE Engine);
ULONG EngineChannelActive(PUSB_AUDIO_ENGINE Engine, ULONG Client, ULONG Direction, ULONG Channel);
/* MeterBlock.AsioWatchdog while an ASIO mask is set, else 0. */
LONG EngineAsioPending(PUSB_AUDIO_ENGINE Engine);
ULONG EngineChannelCount(PUSB_AUDIO_ENGINE Engine, ULONG Direction);
ULONG EngineBufferSize(PUSB_AUDIO_ENGINE Engine);
ULONG EngineQuerySampleRate(PUSB_AUDIO_ENGINE Engine, ULONG RateHz);
PMIXER_STATE EngineMixerState(PUSB_AUDIO_ENGINE Engine);

/* Render-needs-data and capture-block-ready cleared; with Restart,
 * EngineStartStreaming. */
VOID EngineResetFlags(PUSB_AUDIO_ENGINE Engine, BOOLEAN Restart);
VOID EngineSetFormatWord(PUSB_AUDIO_ENGINE Engine, ULONG Word);
/* Selector 3: both directions 3 bytes per sample; 1: capture; 0: render. */
VOID EngineSetSampleBytes(PUSB_AUDIO_ENGINE Engine, ULONG Ignored, ULONG Selector);
VOID EngineRequestRateChange(PUSB_AUDIO_ENGINE Engine);
EXT_CALLBACK EngineTimerCallback;

/* MeterBlock.PeakOut and PeakIn = 0 (nothing without a MeterBlock). */
VOID EngineZeroPeaks(PUSB_AUDIO_ENGINE Engine);

/* Streaming runs or a stream still exists (one whose URBs have all ended
 * included): the buffers are in use and must not be prepared again. */
BOOLEAN EngineStreamsExist(PUSB_AUDIO_ENGINE Engine);

/* ---- EngineMixerState.cpp: bring-up, the MixerState and the registry ---- */

NTSTATUS EngineBringUp(PUSB_AUDIO_ENGINE Engine, PVOID WorkArea, PMETER_BLOCK MeterBlock, BOOLEAN Resume);
/* Applies a copy of the 304 bytes to the engine and the device, stores it
 * as the current MixerState and saves it. */
VOID EngineApplyMixerState(PUSB_AUDIO_ENGINE Engine, const MIXER_STATE *NewState);
NTSTATUS SaveRegistry(PUSB_AUDIO_ENGINE Engine, const VOID *Data, ULONG Length);
/* SaveRegistry of the current MixerState once bring-up has put one in
 * place; before that the engine's copy is all zero and the stored one is
 * kept. */
VOID EngineSaveMixerState(PUSB_AUDIO_ENGINE Engine);

/*
 * EngineControl.h - the engine's control operations: initialisation and
 * teardown, starting and stopping streaming, the buffer size, the ASIO
 * buffer switch.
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

VOID EngineStartStreaming(PUSB_AUDIO_ENGINE Engine);
VOID EngineStopStreaming(PUSB_AUDIO_ENGINE Engine);
ULONG EngineSetBufferSize(PUSB_AUDIO_ENGINE Engine, ULONG Frames);
VOID EngineAsioBufferSwitch(PUSB_AUDIO_ENGINE Engine, ULONG Frames);

/* MeterBlock.PeakOut and PeakIn = 0 (nothing without a MeterBlock). */
VOID EngineZeroPeaks(PUSB_AUDIO_ENGINE Engine);

/* Streaming runs or a stream still exists (one whose URBs have all ended
 * included): the buffers are in use and must not be prepared again. */
BOOLEAN EngineStreamsExist(PUSB_AUDIO_ENGINE Engine);

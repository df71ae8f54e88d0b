/*
 * WaveFilters.h - TavikWDM's two wave filters as kernel streaming sees them:
 * the filter descriptors the WaveRT miniport reports, the pin format tables
 * of the endpoints (device format and signal-processing modes per pin) and
 * the create routine of the WaveRT miniport. The endpoint pairs of the
 * adapter point at these, so what PortCls sees and what the miniport counts
 * are one and the same table.
 *
 * Kernel mode. The descriptors and format tables are driver-wide and
 * writable: the miniport writes the device's current rate into the
 * streaming ranges and the device formats.
 */
#pragma once

#include "WaveCommon.h"

/* Pins of the render wave filter ("WaveSpeaker1"). */
enum SPEAKER_WAVE_PIN : ULONG {
    SpeakerWavePinStreaming = 0, /* sink of the audio engine's render stream */
    SpeakerWavePinBridge = 1,    /* to the speaker topology filter */
    SpeakerWavePinCount
};

/* Pins of the capture wave filter ("WaveMic1"). */
enum MIC_WAVE_PIN : ULONG {
    MicWavePinBridge = 0,    /* from the mic topology filter */
    MicWavePinStreaming = 1, /* sink of the audio engine's capture stream */
    MicWavePinCount
};

extern PCFILTER_DESCRIPTOR SpeakerWaveFilterDescriptor;
extern PCFILTER_DESCRIPTOR MicWaveFilterDescriptor;

/* One entry per filter pin, in pin order. */
#define WAVE_PIN_FORMAT_ENTRIES 2u
extern PIN_FORMAT_ENTRY RenderPinFormats[WAVE_PIN_FORMAT_ENTRIES];
extern PIN_FORMAT_ENTRY CapturePinFormats[WAVE_PIN_FORMAT_ENTRIES];

/* The wave-create entry of both endpoint pairs. */
NTSTATUS CreateWaveRtMiniport(PUNKNOWN *Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_TYPE PoolType,
                              PUNKNOWN UnknownAdapter, PVOID DeviceContext, PENDPOINT_PAIR Pair);

/* The handlers the wave filters' automation tables name. */
NTSTATUS WavePropertyHandler(PPCPROPERTY_REQUEST PropertyRequest);
NTSTATUS PinCapsChangeEventHandler(PPCEVENT_REQUEST EventRequest);

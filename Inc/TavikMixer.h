/*
 * TavikMixer.h - the MixerState and its route records.
 *
 * Contract header: include <wdm.h> (kernel mode) or <windows.h> (user mode)
 * first. The MixerState is the device's persistent user state: the same
 * 304 bytes cross the user/kernel boundary in control requests and are
 * stored in the registry, so every offset is fixed and reserved words are
 * kept as they come.
 */
#pragma once

#include "TavikAudio.h"

/* One routing record per client and channel (seven u32). */
typedef struct _ROUTE_RECORD {
    ULONG Send;              /* 0x00 render channel (client 3: input channel) also goes to the target's loopback slots */
    ULONG InputFromLoopback; /* 0x04 the recording channel is fed from the client's own loopback slots */
    ULONG TargetClient;      /* 0x08 0..3 */
    ULONG Reserved0C;        /* 0x0C */
    ULONG TargetChannel;     /* 0x10 0..1 */
    ULONG Exclusive;         /* 0x14 read from channel 0's record for both channels */
    ULONG Reserved18;        /* 0x18 */
} ROUTE_RECORD, *PROUTE_RECORD;

static_assert(sizeof(ROUTE_RECORD) == 28, "ROUTE_RECORD is seven u32");
static_assert(FIELD_OFFSET(ROUTE_RECORD, InputFromLoopback) == 0x04, "ROUTE_RECORD layout");
static_assert(FIELD_OFFSET(ROUTE_RECORD, TargetClient) == 0x08, "ROUTE_RECORD layout");
static_assert(FIELD_OFFSET(ROUTE_RECORD, TargetChannel) == 0x10, "ROUTE_RECORD layout");
static_assert(FIELD_OFFSET(ROUTE_RECORD, Exclusive) == 0x14, "ROUTE_RECORD layout");

/* Limits and defaults of the MixerState fields. */
#define BUFFER_SIZE_MIN_FRAMES     32u
#define BUFFER_SIZE_MAX_FRAMES     1024u
#define BUFFER_SIZE_DEFAULT_FRAMES 256u
#define USB_BUFFER_COUNT_MIN       2u
#define USB_BUFFER_COUNT_MAX       9u
#define USB_BUFFER_COUNT_DEFAULT   4u
#define USB_BUFFER_COUNT_FALLBACK  5u /* what the apply puts in place of an out-of-range count */

typedef struct _MIXER_STATE {
    ULONG SampleRate;        /* 0x00 Hz, one of SampleRateTable */
    ULONG BufferSize;        /* 0x04 frames per block */
    ULONG UsbBufferCount;    /* 0x08 render URBs in flight */
    ULONG Unit14Select;      /* 0x0C 0 sends value 1 to entity 14, else 2 */
    LONG Mute[2];            /* 0x10 left, right; non-zero = muted */
    LONG Attenuation[2];     /* 0x18 left, right; whole decibels, positive */
    ULONG MeterEnable;       /* 0x20 */
    ULONG Reserved24[4];     /* 0x24 */
    ULONG MixChannels34;     /* 0x34 mix render channels 2, 3 of clients 0 and 2 into the output */
    ULONG MixChannels56;     /* 0x38 the same for render channels 4, 5 */
    ULONG Reserved3C[2];     /* 0x3C */
    LONG Reserved44;         /* 0x44 2 or more is replaced by 0 */
    LONG Reserved48;         /* 0x48 2 or more is replaced by 1 */
    ULONG Reserved4C;        /* 0x4C */
    ROUTE_RECORD Routes[ENGINE_CLIENT_COUNT][ENGINE_CLIENT_CHANNELS]; /* 0x50 */
} MIXER_STATE, *PMIXER_STATE;

static_assert(sizeof(MIXER_STATE) == 304, "MixerState is 304 bytes");
static_assert(FIELD_OFFSET(MIXER_STATE, BufferSize) == 0x04, "MixerState layout");
static_assert(FIELD_OFFSET(MIXER_STATE, UsbBufferCount) == 0x08, "MixerState layout");
static_assert(FIELD_OFFSET(MIXER_STATE, Unit14Select) == 0x0C, "MixerState layout");
static_assert(FIELD_OFFSET(MIXER_STATE, Mute) == 0x10, "MixerState layout");
static_assert(FIELD_OFFSET(MIXER_STATE, Attenuation) == 0x18, "MixerState layout");
static_assert(FIELD_OFFSET(MIXER_STATE, MeterEnable) == 0x20, "MixerState layout");
static_assert(FIELD_OFFSET(MIXER_STATE, Reserved24) == 0x24, "MixerState layout");
static_assert(FIELD_OFFSET(MIXER_STATE, MixChannels34) == 0x34, "MixerState layout");
static_assert(FIELD_OFFSET(MIXER_STATE, MixChannels56) == 0x38, "MixerState layout");
static_assert(FIELD_OFFSET(MIXER_STATE, Reserved3C) == 0x3C, "MixerState layout");
static_assert(FIELD_OFFSET(MIXER_STATE, Reserved44) == 0x44, "MixerState layout");
static_assert(FIELD_OFFSET(MIXER_STATE, Reserved48) == 0x48, "MixerState layout");
static_assert(FIELD_OFFSET(MIXER_STATE, Reserved4C) == 0x4C, "MixerState layout");
static_assert(FIELD_OFFSET(MIXER_STATE, Routes) == 0x50, "MixerState layout");
/* Record (c, k) lies at 0x50 + 56c + 28k; client 2 channel 1 at 0xDC. */
static_assert(FIELD_OFFSET(MIXER_STATE, Routes[2][1]) == 0xDC, "MixerState route records");
static_assert(FIELD_OFFSET(MIXER_STATE, Routes[3][1]) + sizeof(ROUTE_RECORD) == sizeof(MIXER_STATE),
              "the route records end the MixerState");

/* The factory MixerState: what bring-up uses when none is stored. */
inline void MixerStateSetDefaults(PMIXER_STATE State)
{
    *State = MIXER_STATE{};
    State->SampleRate = SAMPLE_RATE_DEFAULT;
    State->BufferSize = BUFFER_SIZE_DEFAULT_FRAMES;
    State->UsbBufferCount = USB_BUFFER_COUNT_DEFAULT;
    State->MeterEnable = 1;
    State->Reserved48 = 1;
    State->Reserved4C = 1;
}

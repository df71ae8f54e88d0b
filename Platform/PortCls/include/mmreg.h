/*
 * mmreg.h - wave format records of the stand-in platform: WAVEFORMATEX and
 * WAVEFORMATEXTENSIBLE with their tags, sub-format GUIDs and speaker bits.
 *
 * Both records are byte-packed as on Windows (18 and 40 bytes): they sit
 * right after a 64-byte KSDATAFORMAT inside a kernel-streaming format and
 * cross between the audio engine, PortCls and the miniports.
 */
#pragma once

#include <ntdef.h>

#define WAVE_FORMAT_UNKNOWN    0x0000
#define WAVE_FORMAT_PCM        0x0001
#define WAVE_FORMAT_IEEE_FLOAT 0x0003
#define WAVE_FORMAT_EXTENSIBLE 0xFFFE

#pragma pack(push, 1)

typedef struct tWAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize; /* extra bytes that follow this record */
} WAVEFORMATEX, *PWAVEFORMATEX, *LPWAVEFORMATEX;
typedef const WAVEFORMATEX *PCWAVEFORMATEX;

typedef struct {
    WAVEFORMATEX Format;
    union {
        WORD wValidBitsPerSample;
        WORD wSamplesPerBlock;
        WORD wReserved;
    } Samples;
    DWORD dwChannelMask;
    GUID SubFormat;
} WAVEFORMATEXTENSIBLE, *PWAVEFORMATEXTENSIBLE;

#pragma pack(pop)

static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX is 18 bytes, packed");
static_assert(offsetof(WAVEFORMATEX, nBlockAlign) == 12, "WAVEFORMATEX.nBlockAlign");
static_assert(offsetof(WAVEFORMATEX, cbSize) == 16, "WAVEFORMATEX.cbSize");
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40, "WAVEFORMATEXTENSIBLE is 40 bytes, packed");
static_assert(offsetof(WAVEFORMATEXTENSIBLE, dwChannelMask) == 20, "WAVEFORMATEXTENSIBLE.dwChannelMask");
static_assert(offsetof(WAVEFORMATEXTENSIBLE, SubFormat) == 24, "WAVEFORMATEXTENSIBLE.SubFormat");

/* cbSize of an extensible format: the bytes after WAVEFORMATEX. */
#define WAVEFORMATEXTENSIBLE_EXTRA_BYTES (sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX))

#define SPEAKER_FRONT_LEFT   0x00000001
#define SPEAKER_FRONT_RIGHT  0x00000002
#define SPEAKER_FRONT_CENTER 0x00000004
#define SPEAKER_LOW_FREQUENCY 0x00000008
#define SPEAKER_BACK_LEFT    0x00000010
#define SPEAKER_BACK_RIGHT   0x00000020

/*
 * ksmedia.h - the audio part of kernel streaming: audio data formats and
 * ranges, the filter categories and node types, the audio, real-time audio,
 * signal-processing-mode and pin-capability sets, and the records of the
 * WaveRT buffer, notification and packet properties.
 *
 * The records cross between the audio engine, PortCls and the miniports and
 * keep their x64 Windows layouts.
 */
#pragma once

#include <ks.h>
#include <mmreg.h>

/* ------------------------------------------------------------------------ */
/* Formats                                                                  */
/* ------------------------------------------------------------------------ */

/* {73647561-0000-0010-8000-00AA00389B71} */
DEFINE_GUID(KSDATAFORMAT_TYPE_AUDIO, 0x73647561, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
/* {00000001-0000-0010-8000-00AA00389B71} */
DEFINE_GUID(KSDATAFORMAT_SUBTYPE_PCM, 0x00000001, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
/* {00000003-0000-0010-8000-00AA00389B71} */
DEFINE_GUID(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 0x00000003, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B,
            0x71);
/* {6DBA3190-67BD-11CF-A0F7-0020AFD156E4} */
DEFINE_GUID(KSDATAFORMAT_SUBTYPE_ANALOG, 0x6DBA3190, 0x67BD, 0x11CF, 0xA0, 0xF7, 0x00, 0x20, 0xAF, 0xD1, 0x56, 0xE4);
/* {05589F81-C356-11CE-BF01-00AA0055595A} */
DEFINE_GUID(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 0x05589F81, 0xC356, 0x11CE, 0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59,
            0x5A);
/* {518590A2-A184-11D0-8522-00C04FD9BAF3} */
DEFINE_GUID(KSDATAFORMAT_SPECIFIER_DSOUND, 0x518590A2, 0xA184, 0x11D0, 0x85, 0x22, 0x00, 0xC0, 0x4F, 0xD9, 0xBA, 0xF3);

/* An audio range as a pin lists it: the generic range header followed by the channel, bit-depth
   and sample-rate limits a format must fall within to match. */
typedef struct {
    KSDATARANGE DataRange;
    ULONG MaximumChannels;
    ULONG MinimumBitsPerSample;
    ULONG MaximumBitsPerSample;
    ULONG MinimumSampleFrequency;
    ULONG MaximumSampleFrequency;
} KSDATARANGE_AUDIO, *PKSDATARANGE_AUDIO;
/* The 64-byte header plus five 4-byte limits is 84 bytes; the header's LONGLONG alignment member
   gives the record 8-byte alignment, so it is padded to 88. */
static_assert(sizeof(KSDATARANGE_AUDIO) == 88, "KSDATARANGE_AUDIO is 88 bytes");
/* The limits start right after the 64-byte range header, so code can reach them from a
   PKSDATARANGE pointer that points at the start of this record. */
static_assert(offsetof(KSDATARANGE_AUDIO, MaximumChannels) == 64, "KSDATARANGE_AUDIO.MaximumChannels");

/* A format whose specifier part is a WAVEFORMATEX placed directly after the generic format header,
   with no gap. */
typedef struct {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEX WaveFormatEx;
} KSDATAFORMAT_WAVEFORMATEX, *PKSDATAFORMAT_WAVEFORMATEX;
/* The wave format sits at 64, right after the header, so its offset equals sizeof(KSDATAFORMAT). */
static_assert(offsetof(KSDATAFORMAT_WAVEFORMATEX, WaveFormatEx) == 64, "KSDATAFORMAT_WAVEFORMATEX.WaveFormatEx");

/* Like the record above, but the specifier part is the extensible wave format, whose extra fields
   include the channel mask and the sample subformat. */
typedef struct {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEXTENSIBLE WaveFormatExt;
} KSDATAFORMAT_WAVEFORMATEXTENSIBLE, *PKSDATAFORMAT_WAVEFORMATEXTENSIBLE;
/* The 64-byte header plus the 40-byte WAVEFORMATEXTENSIBLE makes 104 bytes, which is the
   FormatSize that covers this whole record. */
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) == 104, "KSDATAFORMAT_WAVEFORMATEXTENSIBLE is 104 bytes");

/* Buffer description for a format with the DSOUND specifier: two 4-byte words, then the wave
   format. */
typedef struct {
    ULONG Flags;
    ULONG Control;
    WAVEFORMATEX WaveFormatEx;
} KSDSOUND_BUFFERDESC, *PKSDSOUND_BUFFERDESC;
/* Flags and Control take 4 bytes each, so the wave format begins at offset 8. */
static_assert(offsetof(KSDSOUND_BUFFERDESC, WaveFormatEx) == 8, "KSDSOUND_BUFFERDESC.WaveFormatEx");

/* A format whose specifier part is the DSOUND buffer description. */
typedef struct {
    KSDATAFORMAT DataFormat;
    KSDSOUND_BUFFERDESC BufferDesc;
} KSDATAFORMAT_DSOUND, *PKSDATAFORMAT_DSOUND;

/* Channel masks for extensible wave formats. Mono uses only the front-center speaker bit. */
#define KSAUDIO_SPEAKER_MONO   (SPEAKER_FRONT_CENTER)
/* Stereo is the OR of the front-left and front-right bits, a two-channel mask. */
#define KSAUDIO_SPEAKER_STEREO (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT)

/* ------------------------------------------------------------------------ */
/* Categories, node types, pin names                                        */
/* ------------------------------------------------------------------------ */

/* {6994AD04-93EF-11D0-A3CC-00A0C9223196} */
DEFINE_GUID(KSCATEGORY_AUDIO, 0x6994AD04, 0x93EF, 0x11D0, 0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
/* {65E8773E-8F56-11D0-A3B9-00A0C9223196} */
DEFINE_GUID(KSCATEGORY_RENDER, 0x65E8773E, 0x8F56, 0x11D0, 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
/* {65E8773D-8F56-11D0-A3B9-00A0C9223196} */
DEFINE_GUID(KSCATEGORY_CAPTURE, 0x65E8773D, 0x8F56, 0x11D0, 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
/* {EB115FFC-10C8-4964-831D-6DCB02E6F23F} */
DEFINE_GUID(KSCATEGORY_REALTIME, 0xEB115FFC, 0x10C8, 0x4964, 0x83, 0x1D, 0x6D, 0xCB, 0x02, 0xE6, 0xF2, 0x3F);
/* {DDA54A40-1E4C-11D1-A050-405705C10000} */
DEFINE_GUID(KSCATEGORY_TOPOLOGY, 0xDDA54A40, 0x1E4C, 0x11D1, 0xA0, 0x50, 0x40, 0x57, 0x05, 0xC1, 0x00, 0x00);

/* {DFF21CE1-F70F-11D0-B917-00A0C9223196} */
DEFINE_GUID(KSNODETYPE_SPEAKER, 0xDFF21CE1, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
/* {DFF21BE1-F70F-11D0-B917-00A0C9223196} */
DEFINE_GUID(KSNODETYPE_MICROPHONE, 0xDFF21BE1, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
/* {DFF21BE5-F70F-11D0-B917-00A0C9223196} */
DEFINE_GUID(KSNODETYPE_MICROPHONE_ARRAY, 0xDFF21BE5, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31,
            0x96);
/* {DFF21FE3-F70F-11D0-B917-00A0C9223196} */
DEFINE_GUID(KSNODETYPE_LINE_CONNECTOR, 0xDFF21FE3, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
/* {4D837FE0-C555-11D0-8A2B-00A0C9255AC1} */
DEFINE_GUID(KSNODETYPE_ADC, 0x4D837FE0, 0xC555, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
/* {507AE360-C554-11D0-8A2B-00A0C9255AC1} */
DEFINE_GUID(KSNODETYPE_DAC, 0x507AE360, 0xC554, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);

/* {C62192A3-4E6C-4F4B-A56F-85CD08E11F05} */
DEFINE_GUID(KSAUDFNAME_RECORDING_CONTROL, 0xC62192A3, 0x4E6C, 0x4F4B, 0xA5, 0x6F, 0x85, 0xCD, 0x08, 0xE1, 0x1F, 0x05);

/* Pins of a node in a filter's connection list. */
#define KSNODEPIN_STANDARD_IN  1
/* The output pin of a node is numbered 0 and its input pin 1. A connection list that used the
   opposite numbers would run every node edge backwards. */
#define KSNODEPIN_STANDARD_OUT 0

/* ------------------------------------------------------------------------ */
/* Audio property set                                                       */
/* ------------------------------------------------------------------------ */

/* {45FFAAA0-6E1B-11D0-BCF2-444553540000} */
DEFINE_GUID(KSPROPSETID_Audio, 0x45FFAAA0, 0x6E1B, 0x11D0, 0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00);
/* Property id within KSPROPSETID_Audio. Its value travels in the output buffer as the
   KSAUDIO_POSITION below. */
#define KSPROPERTY_AUDIO_POSITION 5

/* Byte offsets in the cyclic buffer: where the hardware plays (render) or
   has written to (capture), and where the client may write. */
typedef struct {
    /* Position of the hardware within the buffer, in bytes. */
    ULONGLONG PlayOffset;
    /* Position up to which the client may write, in bytes. */
    ULONGLONG WriteOffset;
} KSAUDIO_POSITION, *PKSAUDIO_POSITION;
/* Two 64-bit offsets make 16 bytes with no padding. */
static_assert(sizeof(KSAUDIO_POSITION) == 16, "KSAUDIO_POSITION is 16 bytes");

typedef struct {
    ULONGLONG u64PositionInBlock; /* frames presented since the stream started */
    /* For example, one second of presented audio at 48000 Hz gives a u64PositionInBlock of 48000,
       paired with the counter value read at that moment. */
    ULONGLONG u64QPCPosition;     /* performance counter at that position */
} KSAUDIO_PRESENTATION_POSITION, *PKSAUDIO_PRESENTATION_POSITION;
/* Two 64-bit values make 16 bytes, so the layout matches on both sides. */
static_assert(sizeof(KSAUDIO_PRESENTATION_POSITION) == 16, "KSAUDIO_PRESENTATION_POSITION is 16 bytes");

/* ------------------------------------------------------------------------ */
/* Real-time audio (WaveRT) property set                                    */
/* ------------------------------------------------------------------------ */

/* {A855A48C-2F78-4729-9051-1968746B9EEF} */
DEFINE_GUID(KSPROPSETID_RtAudio, 0xA855A48C, 0x2F78, 0x4729, 0x90, 0x51, 0x19, 0x68, 0x74, 0x6B, 0x9E, 0xEF);
/* Property ids within KSPROPSETID_Rtaudio. They are numbered 0 to 12 with no gaps, and the audio
   engine sends them as numbers, so none may be renumbered. */
typedef enum {
    KSPROPERTY_RTAUDIO_GETPOSITIONFUNCTION = 0,
    KSPROPERTY_RTAUDIO_BUFFER = 1,
    KSPROPERTY_RTAUDIO_HWLATENCY = 2,
    KSPROPERTY_RTAUDIO_POSITIONREGISTER = 3,
    KSPROPERTY_RTAUDIO_CLOCKREGISTER = 4,
    KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION = 5,
    KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT = 6,
    KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT = 7,
    KSPROPERTY_RTAUDIO_QUERY_NOTIFICATION_SUPPORT = 8,
    KSPROPERTY_RTAUDIO_PACKETCOUNT = 9,
    KSPROPERTY_RTAUDIO_PRESENTATION_POSITION = 10,
    KSPROPERTY_RTAUDIO_GETREADPACKET = 11,
    KSPROPERTY_RTAUDIO_SETWRITEPACKET = 12
} KSPROPERTY_RTAUDIO;

/* Request of a polling-mode cyclic buffer. BaseAddress is not used. */
typedef struct {
    /* The request record, which is the input buffer; the answer comes back in a KSRTAUDIO_BUFFER. */
    KSPROPERTY Property;
    PVOID BaseAddress;
    ULONG RequestedBufferSize;
} KSRTAUDIO_BUFFER_PROPERTY, *PKSRTAUDIO_BUFFER_PROPERTY;
/* The 24-byte property is followed by the pointer at 24 and the size at 32; the last 4 bytes are
   padding that brings the record to 40. */
static_assert(sizeof(KSRTAUDIO_BUFFER_PROPERTY) == 40, "KSRTAUDIO_BUFFER_PROPERTY is 40 bytes");

/* Request of a notification-mode cyclic buffer of NotificationCount packets. */
typedef struct {
    /* Same layout as the polling request, but with a packet count added. */
    KSPROPERTY Property;
    PVOID BaseAddress;
    ULONG RequestedBufferSize;
    ULONG NotificationCount;
} KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION, *PKSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION;
/* NotificationCount fills the 4 bytes that are padding in the polling request, so both requests
   are 40 bytes long. */
static_assert(sizeof(KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION) == 40,
              "KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION is 40 bytes");
static_assert(offsetof(KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION, NotificationCount) == 36,
              "KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION.NotificationCount");

/* The cyclic buffer as the requester sees it: mapped into its process. */
typedef struct {
    /* The buffer's address, the size actually granted, and a flag for the requester. */
    PVOID BufferAddress;
    ULONG ActualBufferSize;
    BOOL CallMemoryBarrier;
} KSRTAUDIO_BUFFER, *PKSRTAUDIO_BUFFER;
/* An 8-byte pointer followed by two 4-byte fields makes 16 bytes with no padding. */
static_assert(sizeof(KSRTAUDIO_BUFFER) == 16, "KSRTAUDIO_BUFFER is 16 bytes");

typedef struct {
    ULONG FifoSize;     /* bytes */
    ULONG ChipsetDelay; /* 100 ns */
    ULONG CodecDelay;   /* 100 ns */
} KSRTAUDIO_HWLATENCY, *PKSRTAUDIO_HWLATENCY;
/* Three 4-byte fields make 12 bytes with no padding. */
static_assert(sizeof(KSRTAUDIO_HWLATENCY) == 12, "KSRTAUDIO_HWLATENCY is 12 bytes");

/* Describes a hardware register: where it is, how wide it is, a 64-bit numerator and denominator
   pair, and an accuracy value. */
typedef struct {
    PVOID Register;
    ULONG Width;
    ULONGLONG Numerator;
    ULONGLONG Denominator;
    ULONG Accuracy;
} KSRTAUDIO_HWREGISTER, *PKSRTAUDIO_HWREGISTER;
/* Width at offset 8 is followed by 4 bytes of padding, so Numerator sits at 16, Denominator at 24
   and Accuracy at 32, and the tail is padded to 40. */
static_assert(sizeof(KSRTAUDIO_HWREGISTER) == 40, "KSRTAUDIO_HWREGISTER is 40 bytes");

/* Registration of an event handle of the requester's process. */
typedef struct {
    /* Used both to register an event handle and to unregister it. */
    KSPROPERTY Property;
    HANDLE NotificationEvent;
} KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY, *PKSRTAUDIO_NOTIFICATION_EVENT_PROPERTY;
/* The 24-byte property and an 8-byte handle make 32 bytes. */
static_assert(sizeof(KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY) == 32, "KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY is 32 bytes");

/* Value of the SETWRITEPACKET property. */
typedef struct {
    ULONG PacketNumber;
    DWORD Flags;
    ULONG EosPacketLength;
} KSRTAUDIO_SETWRITEPACKET_INFO, *PKSRTAUDIO_SETWRITEPACKET_INFO;
/* Three 4-byte fields make 12 bytes with no padding. */
static_assert(sizeof(KSRTAUDIO_SETWRITEPACKET_INFO) == 12, "KSRTAUDIO_SETWRITEPACKET_INFO is 12 bytes");

/* Value of the GETREADPACKET property. */
typedef struct {
    ULONG PacketNumber;
    DWORD Flags;
    ULONG64 PerformanceCounterValue;
    BOOL MoreData;
} KSRTAUDIO_GETREADPACKET_INFO, *PKSRTAUDIO_GETREADPACKET_INFO;
/* The two 4-byte fields fill offsets 0 to 7, so the 64-bit counter lands aligned at 8 and MoreData
   at 16. Padding then brings the record to 24. */
static_assert(sizeof(KSRTAUDIO_GETREADPACKET_INFO) == 24, "KSRTAUDIO_GETREADPACKET_INFO is 24 bytes");
static_assert(offsetof(KSRTAUDIO_GETREADPACKET_INFO, PerformanceCounterValue) == 8,
              "KSRTAUDIO_GETREADPACKET_INFO.PerformanceCounterValue");

/* ------------------------------------------------------------------------ */
/* Pin capability changes and signal-processing modes                       */
/* ------------------------------------------------------------------------ */

/* {DD4F192E-3B78-49AD-A534-2C315B822000} */
DEFINE_GUID(KSEVENTSETID_PinCapsChange, 0xDD4F192E, 0x3B78, 0x49AD, 0xA5, 0x34, 0x2C, 0x31, 0x5B, 0x82, 0x20, 0x00);
/* Event ids within KSEVENTSETID_PinCapsChange. */
#define KSEVENT_PINCAPS_FORMATCHANGE   0
#define KSEVENT_PINCAPS_JACKINFOCHANGE 1

/* {4F67B528-30C9-40DE-B2FB-859DDD1F3470} */
DEFINE_GUID(KSPROPSETID_AudioSignalProcessing, 0x4F67B528, 0x30C9, 0x40DE, 0xB2, 0xFB, 0x85, 0x9D, 0xDD, 0x1F, 0x34,
            0x70);
/* Property id within KSPROPSETID_AudioSignalProcessing. */
#define KSPROPERTY_AUDIOSIGNALPROCESSING_MODES 0

/* {E1F89EB5-5F46-419B-967B-FF6770B98401} */
DEFINE_GUID(KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE, 0xE1F89EB5, 0x5F46, 0x419B, 0x96, 0x7B, 0xFF, 0x67, 0x70, 0xB9,
            0x84, 0x01);
/* {C18E2F7E-933D-4965-B7D1-1EEF228D2AF3} */
DEFINE_GUID(AUDIO_SIGNALPROCESSINGMODE_DEFAULT, 0xC18E2F7E, 0x933D, 0x4965, 0xB7, 0xD1, 0x1E, 0xEF, 0x22, 0x8D, 0x2A,
            0xF3);
/* {9E90EA20-B493-4FD1-A1A8-7E1361A956CF} */
DEFINE_GUID(AUDIO_SIGNALPROCESSINGMODE_RAW, 0x9E90EA20, 0xB493, 0x4FD1, 0xA1, 0xA8, 0x7E, 0x13, 0x61, 0xA9, 0x56, 0xCF);

/* Attribute that names a signal-processing mode: the generic attribute header followed by the mode
   GUID. */
typedef struct {
    KSATTRIBUTE AttributeHeader;
    GUID SignalProcessingMode;
} KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE, *PKSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE;
/* The 24-byte header plus a 16-byte GUID makes 40 bytes, a multiple of 8, so the next attribute in
   a buffered list can follow it with no gap. */
static_assert(sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE) == 40, "KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE is 40 bytes");

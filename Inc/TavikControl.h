/*
 * TavikControl.h - TavikDRV's device-control contract: the device interface,
 * IOCTL_USB_CONTROL_REQUEST and its 128-byte ControlRequest with every
 * category and command.
 *
 * Contract header: include <wdm.h> (kernel mode) or <windows.h> (user mode)
 * first. Clients zero a ControlRequest, fill the fields of their command and
 * send the whole block as input and as output of one request; the reply
 * comes back in the same block. Several offsets carry a different field per
 * command, so they are unions here; every offset is pinned below.
 *
 * Besides the statuses of the commands themselves, TavikDRV refuses a block
 * shorter than 128 bytes (STATUS_INVALID_PARAMETER for the input,
 * STATUS_BUFFER_TOO_SMALL for the output), a user address it cannot read or
 * write whole (STATUS_ACCESS_VIOLATION, nothing changed) and an event handle
 * that names no event of the caller (the reference's status, such as
 * STATUS_OBJECT_TYPE_MISMATCH).
 */
#pragma once

/* {52AE7F9B-469C-4A00-A81D-95014538CCC6}: the interface TavikDRV's FDO registers. */
DEFINE_GUID(GUID_DEVINTERFACE_USB_CONTROL, 0x52AE7F9B, 0x469C, 0x4A00, 0xA8, 0x1D, 0x95, 0x01, 0x45, 0x38, 0xCC,
            0xC6);

#define FILE_DEVICE_TAVIK_CONTROL 0x2A
#define IOCTL_USB_CONTROL_REQUEST CTL_CODE(FILE_DEVICE_TAVIK_CONTROL, 0xEEE, METHOD_BUFFERED, FILE_ANY_ACCESS)
static_assert(IOCTL_USB_CONTROL_REQUEST == 0x002A3BB8, "the one control code TavikDRV serves");

/* Categories (+0x00). */
#define CONTROL_CATEGORY_INFO  1u
#define CONTROL_CATEGORY_ASIO  2u
#define CONTROL_CATEGORY_PANEL 3u

/* Commands of CONTROL_CATEGORY_INFO (+0x08). */
#define CONTROL_INFO_HANDSHAKE          1u  /* reply +0x0C = 1, +0x10 = 0 */
#define CONTROL_INFO_GET_CHANNEL_COUNTS 6u  /* reply +0x2C, +0x30 channels per direction */
#define CONTROL_INFO_HANDSHAKE_EX       7u  /* reply +0x0C = 1, +0x10 = 1 */
#define CONTROL_INFO_GET_FLAG           11u /* reply +0x40 = 0 */
#define CONTROL_INFO_QUERY_SUPPORT      14u /* reply +0x20 = 1 */

/* Commands of CONTROL_CATEGORY_ASIO; the ASIO client is engine client 2. */
#define CONTROL_ASIO_SET_EVENT        1u
#define CONTROL_ASIO_SET_SAMPLE_RATE  2u
#define CONTROL_ASIO_LOOKUP_BUFFER    3u
#define CONTROL_ASIO_SET_CHANNEL_MASK 4u
#define CONTROL_ASIO_ALLOC_BUFFER     5u
#define CONTROL_ASIO_RUN              7u
#define CONTROL_ASIO_RESTART          8u
#define CONTROL_ASIO_QUERY_BUSY       9u
#define CONTROL_ASIO_TAKE_FLAG        11u
#define CONTROL_ASIO_MAP_METERS       14u
#define CONTROL_ASIO_SET_CHANNEL_RING 15u

/* Commands of CONTROL_CATEGORY_PANEL. */
#define CONTROL_PANEL_GET_MIXER_STATE    1u
#define CONTROL_PANEL_SET_MIXER_STATE    2u
#define CONTROL_PANEL_MAP_METERS         3u
#define CONTROL_PANEL_SET_BUFFER_SIZE    4u
#define CONTROL_PANEL_GET_BUFFER_SIZE    5u
#define CONTROL_PANEL_SET_NOTIFY_EVENT   7u
#define CONTROL_PANEL_SAVE_MIXER_STATE   9u
#define CONTROL_PANEL_QUERY_ACTIVITY     10u
#define CONTROL_PANEL_SET_REMOVAL_EVENT  16u
#define CONTROL_PANEL_STOP_STREAMING     21u

/* The map flag of CONTROL_ASIO_MAP_METERS and CONTROL_PANEL_MAP_METERS:
 * this value maps, anything else unmaps. */
#define CONTROL_MAP_VIEW 1u

typedef struct _CONTROL_REQUEST {
    ULONG Category;               /* 0x00 */
    ULONG Reserved04;             /* 0x04 clients send 0 */
    ULONG Command;                /* 0x08 */
    ULONG Flag;                   /* 0x0C reply of 1/1, 1/7; map flag of 2/14, 3/3; 2/5: 0 releases view B */
    union {                       /* 0x10 */
        ULONG Reply10;            /*      reply of 1/1, 1/7 */
        ULONG64 EventHandle10;    /*      2/1 */
        ULONG64 MixerStateAddress; /*     3/1, 3/2, 3/9: 304 bytes in the caller's process */
    };
    union {                       /* 0x18 */
        ULONG64 MeterAddress;     /*      2/14, 3/3 in and out; 2/5 in */
        struct {
            ULONG Reserved18;
            ULONG SampleRate;     /* 0x1C 2/2, Hz */
        };
    };
    union {                       /* 0x20 */
        ULONG64 MeterCookie;      /*      2/14, 3/3 in and out; 2/5 in */
        ULONG Support;            /*      reply of 1/14 */
        struct {
            ULONG RingDirection;  /*      2/15: 0 render, 1 capture */
            ULONG RingChannel;    /* 0x24 2/15 */
        };
    };
    ULONG BufferFrames;           /* 0x28 3/4 in, 3/5 out */
    union {                       /* 0x2C */
        ULONG RefuseWhileActive;  /*      3/4 */
        ULONG RenderChannels;     /*      reply of 1/6 */
    };
    union {                       /* 0x30 */
        ULONG64 RingAddress;      /*      2/3, 2/15: in the caller's process */
        ULONG CaptureChannels;    /*      reply of 1/6 */
        struct {
            ULONG ActivityClient; /*      3/10 */
            LONG DirectionSelector; /* 0x34 3/10: < 0 either, 0 render, > 0 capture */
        };
    };
    ULONG RingFlag;               /* 0x38 2/15: sent as 1, not read */
    ULONG AsioChannelMask;        /* 0x3C 2/4: bits 0-15 render, 16-31 capture channels */
    ULONG OnOff;                  /* 0x40 2/4, 2/7 in and out; 2/8 restart; reply of 1/11, 2/9, 2/11 */
    ULONG BufferBytes;            /* 0x44 2/5: 0 frees */
    ULONG64 ResultAddress;        /* 0x48 2/5: a u64 in the caller's process for the buffer's address */
    ULONG64 EventHandle;          /* 0x50 3/7, 3/16 */
    union {                       /* 0x58 */
        ULONG RenderBits;         /*      2/7 */
        ULONG ActivityReply;      /*      reply of 3/10 */
    };
    ULONG CaptureBits;            /* 0x5C 2/7 */
    ULONG64 Reserved60;           /* 0x60 */
    ULONG64 AsioClientKey;        /* 0x68 2/3, 2/5, 2/15 */
    UCHAR Reserved70[16];         /* 0x70 no command reads or writes it */
} CONTROL_REQUEST, *PCONTROL_REQUEST;

static_assert(sizeof(CONTROL_REQUEST) == 128, "ControlRequest is 128 bytes");
static_assert(FIELD_OFFSET(CONTROL_REQUEST, Category) == 0x00, "ControlRequest layout");
static_assert(FIELD_OFFSET(CONTROL_REQUEST, Reserved04) == 0x04, "ControlRequest layout");
static_assert(FIELD_OFFSET(CONTROL_REQUEST, Command) == 0x08, "ControlRequest layout");
static_assert(FIELD_OFFSET(CONTROL_REQUEST, Flag) == 0x0C, "ControlRequest layout");
static_assert(FIELD_OFFSET(CONTROL_REQUEST, Reply10) == 0x10, "ControlRequest layout");
static_assert(FIELD_OFFSET(CONTROL_REQUEST, EventHandle10) == 0x10, "ControlRequest layout");
static_assert(FIELD_OFFSET(CONTROL_REQUEST, MixerStateAddress) == 0x10, "ControlRequest layout");
static_assert(FIELD_OFFSET(CONTROL_REQUEST, MeterAddress) == 0x18, "ControlRequest layout");
static_assert(FIELD_OFFSET(CONTROL_REQUEST, SampleRate) == 0x1C, "ControlRequest layout");
static_assert(FIELD_OFFSET(CONTROL_REQUEST, MeterCookie) == 0x20, "ControlRequest layout");
static_assert(FIELD_OFFSET(CONTROL_REQUEST, Support) == 0x20, "ControlRequest layout");
static_assert(FIELD_OFFSET(CONTROL_REQUEST, RingDirection) == 0x20, "ControlRequest layout");
static_assert(FIELD_OFFSET(CONTROL_REQUEST, RingChannel) == 0x24, "ControlRequest layout");
static_assert(FIELD_OFFSET(CONTROL_REQUEST, BufferFrames) == 0x28, "ControlRequest layout");
static_assert(FIELD_OFFSET(CONTROL_REQUEST, RefuseWhileActive) == 0x2C, "ControlRequest layout");
static_assert(FIELD_OFFSET(CONTROL_REQUEST, RenderChannels) == 0x2C, "ControlRequest layout");
static_assert(FIELD_OFFSET(CONTROL_REQUEST, RingAddress) == 0x30, "ControlRequest layout");
static_assert(FIELD_OFFSET(CONTROL_REQUEST, CaptureChannels) == 0x30, "ControlRequest layout");
static_assert(FIELD_OFFSET(CONTROL_REQUEST, ActivityClient) == 0x30, "ControlRequest layout");
static_assert(FIELD_OFFSET(CONTROL_REQUEST, DirectionSelector) == 0x34, "ControlRequest layout");
static_assert(FIELD_OFFSET(CONTROL_REQUEST, RingFlag) == 0x38, "ControlRequest layout");
static_assert(FIELD_OFFSET(CONTROL_REQUEST, AsioChannelMask) == 0x3C, "ControlRequest layout");
static_assert(FIELD_OFFSET(CONTROL_REQUEST, OnOff) == 0x40, "ControlRequest layout");
static_assert(FIELD_OFFSET(CONTROL_REQUEST, BufferBytes) == 0x44, "ControlRequest layout");
static_assert(FIELD_OFFSET(CONTROL_REQUEST, ResultAddress) == 0x48, "ControlRequest layout");
static_assert(FIELD_OFFSET(CONTROL_REQUEST, EventHandle) == 0x50, "ControlRequest layout");
static_assert(FIELD_OFFSET(CONTROL_REQUEST, RenderBits) == 0x58, "ControlRequest layout");
static_assert(FIELD_OFFSET(CONTROL_REQUEST, ActivityReply) == 0x58, "ControlRequest layout");
static_assert(FIELD_OFFSET(CONTROL_REQUEST, CaptureBits) == 0x5C, "ControlRequest layout");
static_assert(FIELD_OFFSET(CONTROL_REQUEST, Reserved60) == 0x60, "ControlRequest layout");
static_assert(FIELD_OFFSET(CONTROL_REQUEST, AsioClientKey) == 0x68, "ControlRequest layout");
static_assert(FIELD_OFFSET(CONTROL_REQUEST, Reserved70) == 0x70, "ControlRequest layout");

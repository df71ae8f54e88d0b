/*
 * TavikDirect.h - the direct-call contract between TavikDRV and TavikWDM:
 * the ControlDirectInterface that TavikDRV's child device hands out for
 * IRP_MN_QUERY_INTERFACE with GUID_DEVINTERFACE_USB_CONTROL, and the message
 * codes of MessageDisPatch with their payloads.
 *
 * Contract header, kernel mode: include <wdm.h> first. TavikWDM asks its
 * child device for the record once, at its start, and from then on calls
 * MessageDisPatch(Core, code, payload) in its own threads. A call returns
 * nothing; a message with a result writes it into its payload. The record
 * stays valid while TavikDRV's FDO lives; the reference it carries keeps the
 * FDO from being stopped or removed through the query requests and is given
 * back by the child's IRP_MN_REMOVE_DEVICE.
 */
#pragma once

#include "TavikControl.h"
#include "TavikRing.h"

/* ---- the interface record ------------------------------------------------ */

#define CONTROL_DIRECT_INTERFACE_VERSION 1u

typedef VOID CONTROL_MESSAGE_DISPATCH(PVOID Core, ULONG Code, PVOID Payload);
typedef CONTROL_MESSAGE_DISPATCH *PCONTROL_MESSAGE_DISPATCH;

/* An INTERFACE record extended by TavikDRV's fields; the caller owns the
 * memory and TavikDRV fills every field but Reserved30. */
typedef struct _CONTROL_DIRECT_INTERFACE {
    USHORT Size;                                /* 0x00 64 */
    USHORT Version;                             /* 0x02 1 */
    PVOID Context;                              /* 0x08 TavikDRV's FDO extension */
    PINTERFACE_REFERENCE InterfaceReference;    /* 0x10 */
    PINTERFACE_DEREFERENCE InterfaceDereference; /* 0x18 */
    PCONTROL_MESSAGE_DISPATCH MessageDisPatch;  /* 0x20 */
    PVOID Core;                                 /* 0x28 MessageDisPatch's first argument */
    ULONG Reserved30;                           /* 0x30 not written by TavikDRV; TavikWDM writes 0 */
    ULONG ChildIndex;                           /* 0x34 the child device's index (1) */
    ULONG StartRateHz;                          /* 0x38 the rate the device started with */
    ULONG Flag;                                 /* 0x3C 1 */
} CONTROL_DIRECT_INTERFACE, *PCONTROL_DIRECT_INTERFACE;

static_assert(sizeof(CONTROL_DIRECT_INTERFACE) == 64, "ControlDirectInterface is 64 bytes");
static_assert(FIELD_OFFSET(CONTROL_DIRECT_INTERFACE, Size) == FIELD_OFFSET(INTERFACE, Size) &&
                  FIELD_OFFSET(CONTROL_DIRECT_INTERFACE, Version) == FIELD_OFFSET(INTERFACE, Version) &&
                  FIELD_OFFSET(CONTROL_DIRECT_INTERFACE, Context) == FIELD_OFFSET(INTERFACE, Context) &&
                  FIELD_OFFSET(CONTROL_DIRECT_INTERFACE, InterfaceReference) ==
                      FIELD_OFFSET(INTERFACE, InterfaceReference) &&
                  FIELD_OFFSET(CONTROL_DIRECT_INTERFACE, InterfaceDereference) ==
                      FIELD_OFFSET(INTERFACE, InterfaceDereference),
              "the record starts with an INTERFACE");
static_assert(FIELD_OFFSET(CONTROL_DIRECT_INTERFACE, MessageDisPatch) == 0x20, "ControlDirectInterface layout");
static_assert(FIELD_OFFSET(CONTROL_DIRECT_INTERFACE, Core) == 0x28, "ControlDirectInterface layout");
static_assert(FIELD_OFFSET(CONTROL_DIRECT_INTERFACE, Reserved30) == 0x30, "ControlDirectInterface layout");
static_assert(FIELD_OFFSET(CONTROL_DIRECT_INTERFACE, ChildIndex) == 0x34, "ControlDirectInterface layout");
static_assert(FIELD_OFFSET(CONTROL_DIRECT_INTERFACE, StartRateHz) == 0x38, "ControlDirectInterface layout");
static_assert(FIELD_OFFSET(CONTROL_DIRECT_INTERFACE, Flag) == 0x3C, "ControlDirectInterface layout");

/* ---- message codes ---------------------------------------------------------
 * Codes 7-11, 13-17, 21 and above 25 have no handler: TavikDRV only traces
 * them. TavikWDM sends 12 then 6 at its start and at every stream
 * initialisation, 24 when a stream's ring is created and withdrawn, 25 when a
 * notification event is registered and withdrawn, 3 when a stream runs and 4
 * when it pauses or stops. Codes 3, 5 and 23 can start the streams and so
 * send synchronous USB requests: PASSIVE_LEVEL only. */

#define CTLMSG_SET_TIMER_CALLBACK    0u  /* CTLMSG_TIMER_CALLBACK */
#define CTLMSG_SET_CLIENT_VALUES     1u  /* CTLMSG_CLIENT_VALUES */
#define CTLMSG_NOP                   2u
#define CTLMSG_START_CHANNELS        3u  /* CTLMSG_CHANNEL_INFO */
#define CTLMSG_STOP_CHANNELS         4u  /* CTLMSG_CHANNEL_INFO */
#define CTLMSG_SET_FORMAT            5u  /* CTLMSG_FORMAT_INFO */
#define CTLMSG_GET_SAMPLE_RATE       6u  /* CTLMSG_VALUE_PAIR: Second = rate */
#define CTLMSG_GET_BUFFER_SIZE       12u /* CTLMSG_VALUE_PAIR: First = frames per block */
#define CTLMSG_CLEAR_VALUE           18u /* CTLMSG_VALUE_TRIPLE: Third = 0 */
#define CTLMSG_GET_CHANNEL_COUNTS    19u /* CTLMSG_VALUE_PAIR: render, capture */
#define CTLMSG_GET_SAMPLE_BITS       20u /* CTLMSG_VALUE_PAIR: render, capture */
#define CTLMSG_TAKE_RESTART_FLAG     22u /* CTLMSG_VALUE_PAIR: First = 1 once after the device started */
#define CTLMSG_FORCE_SAMPLE_RATE     23u /* CTLMSG_VALUE_PAIR: First = rate */
#define CTLMSG_REGISTER_RING         24u /* CTLMSG_RING_INFO */
#define CTLMSG_REGISTER_NOTIFICATION 25u /* CTLMSG_EVENT_INFO */

/* Direction of CTLMSG_STOP_CHANNELS that only resets the engine's flags. */
#define CTLMSG_DIRECTION_RESET_FLAGS 4u

/* ---- payloads ---------------------------------------------------------------
 * Direction: 0 render, 1 capture. EndpointIndex 0 addresses TavikWDM's own
 * streams (engine client 1, channels 0 .. ChannelCount-1); EndpointIndex
 * e >= 1 addresses engine client 0, channels 2(e-1) onwards. */

typedef struct _CTLMSG_CHANNEL_INFO {
    ULONG Direction;     /* 0x00 (CTLMSG_DIRECTION_RESET_FLAGS with code 4 only) */
    ULONG EndpointIndex; /* 0x04 */
    ULONG PinId;         /* 0x08 not used by TavikDRV */
    ULONG ChannelCount;  /* 0x0C */
} CTLMSG_CHANNEL_INFO, *PCTLMSG_CHANNEL_INFO;
static_assert(sizeof(CTLMSG_CHANNEL_INFO) == 16, "CTLMSG_CHANNEL_INFO is 16 bytes");
static_assert(FIELD_OFFSET(CTLMSG_CHANNEL_INFO, ChannelCount) == 0x0C, "CTLMSG_CHANNEL_INFO layout");

typedef struct _CTLMSG_RING_INFO {
    ULONG Direction;     /* 0x00 */
    ULONG EndpointIndex; /* 0x04 */
    ULONG PinId;         /* 0x08 not used */
    ULONG ChannelCount;  /* 0x0C */
    PSHARED_RING Ring;   /* 0x10 null withdraws the ring */
    ULONG RingFlag;      /* 0x18 passed on to the ring registration, which ignores it */
    ULONG Reserved1C;
} CTLMSG_RING_INFO, *PCTLMSG_RING_INFO;
static_assert(sizeof(CTLMSG_RING_INFO) == 32, "CTLMSG_RING_INFO is 32 bytes");
static_assert(FIELD_OFFSET(CTLMSG_RING_INFO, Ring) == 0x10, "CTLMSG_RING_INFO layout");
static_assert(FIELD_OFFSET(CTLMSG_RING_INFO, RingFlag) == 0x18, "CTLMSG_RING_INFO layout");

typedef struct _CTLMSG_EVENT_INFO {
    ULONG Direction;    /* 0x00 */
    ULONG PeriodFrames; /* 0x04 */
    ULONG Index;        /* 0x08 entry within the direction, 0..15 */
    ULONG Reserved0C;
    PKEVENT Event;      /* 0x10 null clears the entry */
} CTLMSG_EVENT_INFO, *PCTLMSG_EVENT_INFO;
static_assert(sizeof(CTLMSG_EVENT_INFO) == 24, "CTLMSG_EVENT_INFO is 24 bytes");
static_assert(FIELD_OFFSET(CTLMSG_EVENT_INFO, Index) == 0x08, "CTLMSG_EVENT_INFO layout");
static_assert(FIELD_OFFSET(CTLMSG_EVENT_INFO, Event) == 0x10, "CTLMSG_EVENT_INFO layout");

typedef struct _CTLMSG_VALUE_PAIR {
    ULONG First;  /* 0x00 */
    ULONG Second; /* 0x04 */
} CTLMSG_VALUE_PAIR, *PCTLMSG_VALUE_PAIR;
static_assert(sizeof(CTLMSG_VALUE_PAIR) == 8, "CTLMSG_VALUE_PAIR is 8 bytes");

/* CTLMSG_CLEAR_VALUE's payload: a pair and the word it clears. */
typedef struct _CTLMSG_VALUE_TRIPLE {
    ULONG First;  /* 0x00 */
    ULONG Second; /* 0x04 */
    ULONG Third;  /* 0x08 */
} CTLMSG_VALUE_TRIPLE, *PCTLMSG_VALUE_TRIPLE;
static_assert(sizeof(CTLMSG_VALUE_TRIPLE) == 12, "CTLMSG_VALUE_TRIPLE is 12 bytes");

typedef struct _CTLMSG_FORMAT_INFO {
    ULONG Reserved00;          /* 0x00 not read */
    ULONG SampleRate;          /* 0x04 Hz */
    ULONG Reserved08;          /* 0x08 not read */
    ULONG FormatValue;         /* 0x0C passed on and ignored */
    ULONG FormatWord;          /* 0x10 stored in the engine */
    ULONG SampleBytesSelector; /* 0x14 3 both directions, 1 capture, 0 render */
    NTSTATUS Status;           /* 0x18 out */
} CTLMSG_FORMAT_INFO, *PCTLMSG_FORMAT_INFO;
static_assert(sizeof(CTLMSG_FORMAT_INFO) == 28, "CTLMSG_FORMAT_INFO is 28 bytes");
static_assert(FIELD_OFFSET(CTLMSG_FORMAT_INFO, FormatWord) == 0x10, "CTLMSG_FORMAT_INFO layout");
static_assert(FIELD_OFFSET(CTLMSG_FORMAT_INFO, Status) == 0x18, "CTLMSG_FORMAT_INFO layout");

/* A timer callback as TavikDRV would call it (its timer is never set). */
typedef VOID CTLMSG_TIMER_ROUTINE(PVOID Reserved, ULONG_PTR Code, PVOID Context, PVOID TimerArgument);

#define CTLMSG_TIMER_TABLE_A 2u  /* entries [a][b][c]: a 0..1 */
#define CTLMSG_TIMER_TABLE_B 16u /* b 0..15 */
#define CTLMSG_TIMER_TABLE_C 16u /* c 0..15 */

typedef struct _CTLMSG_TIMER_CALLBACK {
    ULONG A;                        /* 0x00 */
    ULONG B;                        /* 0x04 */
    ULONG C;                        /* 0x08 */
    ULONG Reserved0C;
    CTLMSG_TIMER_ROUTINE *Callback; /* 0x10 */
    PVOID Context;                  /* 0x18 null: the entry is inactive */
} CTLMSG_TIMER_CALLBACK, *PCTLMSG_TIMER_CALLBACK;
static_assert(sizeof(CTLMSG_TIMER_CALLBACK) == 32, "timer-callback payload is 32 bytes");
static_assert(FIELD_OFFSET(CTLMSG_TIMER_CALLBACK, Callback) == 0x10, "timer-callback payload layout");
static_assert(FIELD_OFFSET(CTLMSG_TIMER_CALLBACK, Context) == 0x18, "timer-callback payload layout");

#define CTLMSG_CLIENT_VALUE_ENTRIES 16u

typedef struct _CTLMSG_CLIENT_VALUES {
    ULONG Index;      /* 0x00 0..15 */
    ULONG Reserved04;
    ULONG64 First;    /* 0x08 */
    ULONG64 Second;   /* 0x10 */
} CTLMSG_CLIENT_VALUES, *PCTLMSG_CLIENT_VALUES;
static_assert(sizeof(CTLMSG_CLIENT_VALUES) == 24, "client-values payload is 24 bytes");
static_assert(FIELD_OFFSET(CTLMSG_CLIENT_VALUES, First) == 0x08, "client-values payload layout");

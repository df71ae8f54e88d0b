/*
 * ControlCore.h - CONTROL_CORE, TavikDRV's per-device hub between the
 * outside world and the engine: the MeterBlock and its user views, the user
 * event slots, the period notifications that wake TavikWDM.
 *
 * Kernel mode; nonpaged (tag Zel9), one per FDO. The signalling routines
 * declared here are called from the isochronous completions at
 * DISPATCH_LEVEL as well as from control paths; they take no lock.
 */
#pragma once

#include "Engine.h"

#define CONTROL_EVENT_NOTIFY        0u /* the panel: after every sampling-frequency request */
#define CONTROL_EVENT_BUFFER_SWITCH 1u /* the ASIO client: every ASIO buffer switch */
#define CONTROL_EVENT_REMOVAL       3u
#define CONTROL_EVENT_SLOT_COUNT    16u

#define CONTROL_CORE_WORK_AREA_BYTES 196660u
#define PERIOD_NOTIFICATION_ENTRIES  16u
#define TIMER_CALLBACK_ENTRIES       16u

static_assert(CONTROL_CORE_WORK_AREA_BYTES >= ENGINE_TRANSFER_BUFFER_COUNT * ENGINE_TRANSFER_BUFFER_BYTES,
              "the work area starts with the 20 transfer buffers");

/* Wakes TavikWDM's stream once per period of frames moved. */
typedef struct _PERIOD_NOTIFICATION {
    PKEVENT Event;            /* null: entry unused */
    ULONG FramesAccumulated;
    ULONG PeriodFrames;
} PERIOD_NOTIFICATION, *PPERIOD_NOTIFICATION;

typedef struct _CONTROL_CLIENT_VALUE {
    ULONG64 Value0;
    ULONG64 Value1;
} CONTROL_CLIENT_VALUE;

typedef struct _CONTROL_TIMER_CALLBACK {
    ULONG Active;             /* exactly when Context is non-null */
    PVOID Callback;
    PVOID Context;
} CONTROL_TIMER_CALLBACK;

typedef struct _CONTROL_SPARE_VIEW {
    ULONG64 UserAddress;
    PMDL Mdl;
    PVOID Block;              /* tag Zel8 */
} CONTROL_SPARE_VIEW;

struct _CONTROL_CORE {
    PVOID WorkArea;           /* CONTROL_CORE_WORK_AREA_BYTES, tag Zel8 */
    ULONG WorkAreaBytes;
    PMDL ViewAMdl;            /* the panel's mapping of the MeterBlock */
    PMETER_BLOCK MeterBlock;  /* tag Zel8 */
    ULONG64 ViewAAddress;
    PMDL ViewBMdl;            /* the ASIO client's mapping */
    ULONG64 ViewBAddress;
    CONTROL_CLIENT_VALUE ClientValues[16];
    CONTROL_TIMER_CALLBACK TimerCallbacks[2][TIMER_CALLBACK_ENTRIES][TIMER_CALLBACK_ENTRIES];
    PERIOD_NOTIFICATION PeriodNotifications[ENGINE_DIRECTION_COUNT][PERIOD_NOTIFICATION_ENTRIES];
    PKEVENT EventSlots[CONTROL_EVENT_SLOT_COUNT];
    ULONG AsioTakeFlag;
    ULONG RestartFlag;
    ULONG TeardownBusy;
    CONTROL_SPARE_VIEW SpareView;
    PUSB_AUDIO_ENGINE Engine;
};

/* Slot = Event (null empties it). */
VOID CoreSetEventSlot(PCONTROL_CORE Core, ULONG Slot, PKEVENT Event);
/* KeSetEvent of slot 0 (CONTROL_EVENT_NOTIFY), resp. slot 1, when set. */
VOID CoreSignalNotifyEvent(PCONTROL_CORE Core);
VOID CoreSignalAsioEvent(PCONTROL_CORE Core);

/* Entry [Direction][Index] = {Event, 0, PeriodFrames}; a null event clears it. */
VOID CoreRegisterPeriodNotification(PCONTROL_CORE Core, ULONG Direction, ULONG Index, PKEVENT Event,
                                    ULONG PeriodFrames);
/* Called by the completions with the frames of every URB (entries [0][0]
 * and [1][0]). */
VOID CoreNotifyRenderPeriod(PCONTROL_CORE Core, ULONG Frames);
VOID CoreNotifyCapturePeriod(PCONTROL_CORE Core, ULONG Frames);

/*
 * ControlCore.h - CONTROL_CORE, TavikDRV's per-device hub between the
 * outside world and the engine: the MeterBlock and its user views, the user
 * event slots, the period notifications that wake TavikWDM, the operations
 * behind the control requests and the direct calls, and the driver-wide
 * AsioSharedBuffer.
 *
 * Kernel mode; nonpaged (tag Zel9), one per FDO. The signalling routines
 * are called from the isochronous completions at DISPATCH_LEVEL as well as
 * from control paths; everything else runs at PASSIVE_LEVEL in the calling
 * thread. The control lock (an executive resource, held at PASSIVE_LEVEL)
 * serialises everything that stops, prepares, starts or reconfigures the
 * streams or replaces buffers, rings and mappings: the requests and direct
 * calls that do so, the bring-up again at a restart or a resume, and the
 * stop. Queries, the event slots and the completions never take it. Two
 * small locks inside it keep the kernel's own objects safe: the event lock
 * over the event slots (a completion never signals an event whose reference
 * is being dropped) and the driver-wide mapping lock over the user views and
 * the AsioSharedBuffer (one map or unmap at a time). Order: control lock,
 * mapping lock, then the spin locks.
 */
#pragma once

#include "Engine.h"

#include "TavikControl.h"
#include "TavikDirect.h"

#define CONTROL_EVENT_NOTIFY        0u /* the panel: after every sampling-frequency request */
#define CONTROL_EVENT_BUFFER_SWITCH 1u /* the ASIO client: every ASIO buffer switch */
#define CONTROL_EVENT_REMOVAL       3u /* signalled six times by CoreStop */
#define CONTROL_EVENT_SLOT_COUNT    16u
#define CONTROL_STOP_SLOT_COUNT     4u /* CoreStop empties slots 0..3 */
#define CONTROL_REMOVAL_SIGNALS     6u

#define CONTROL_CORE_WORK_AREA_BYTES 196660u
#define PERIOD_NOTIFICATION_ENTRIES  16u
#define TIMER_CALLBACK_ENTRIES       16u
#define CONTROL_CLIENT_VALUE_ENTRIES 16u

/* The MeterBlock gets whole pages of its own: its views map pages, read and
 * write, into user processes, so nothing else may live in them. */
#define METER_BLOCK_ALLOCATION_BYTES PAGE_SIZE

static_assert(CONTROL_CORE_WORK_AREA_BYTES >= ENGINE_TRANSFER_BUFFER_COUNT * ENGINE_TRANSFER_BUFFER_BYTES,
              "the work area starts with the 20 transfer buffers");
static_assert(METER_BLOCK_ALLOCATION_BYTES >= PAGE_SIZE && sizeof(METER_BLOCK) <= METER_BLOCK_ALLOCATION_BYTES,
              "a page-sized block is page-aligned and alone in its page");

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

/* A timer callback as CTLMSG_SET_TIMER_CALLBACK registers it; the engine's
 * timer is never started, so none is ever called in practice. */
typedef CTLMSG_TIMER_ROUTINE CONTROL_TIMER_ROUTINE;

typedef struct _CONTROL_TIMER_CALLBACK {
    ULONG Active;             /* exactly when Context is non-null */
    CONTROL_TIMER_ROUTINE *Callback;
    PVOID Context;
} CONTROL_TIMER_CALLBACK;

/* What a user mapping shows. */
typedef enum _CONTROL_VIEW_KIND {
    CONTROL_VIEW_PANEL,       /* view A of the MeterBlock */
    CONTROL_VIEW_ASIO,        /* view B of the MeterBlock */
    CONTROL_VIEW_ASIO_BUFFER, /* the AsioSharedBuffer */
    CONTROL_VIEW_SPARE,       /* the spare MeterBlock view */
    CONTROL_VIEW_KIND_COUNT
} CONTROL_VIEW_KIND;

/*
 * A user mapping of a nonpaged pool block, made by one request into its
 * caller's process through the file object of that request, and owned by
 * both. It is unmapped only in its owner's context: when the owner drops or
 * replaces it with a request of its own through that file object, at the
 * IRP_MJ_CLEANUP of the handle, or at the latest when the process exits,
 * which cleans up every handle it has. A client that takes a view or the
 * buffer over only detaches the earlier mapping: the tables let go of it,
 * while its pages stay mapped, and the block alive, in its owner.
 */
typedef struct _CONTROL_USER_VIEW {
    LIST_ENTRY Link;          /* in the driver's list of user mappings */
    PMDL Mdl;                 /* its address is the client's cookie */
    ULONG64 UserAddress;      /* in Owner */
    PEPROCESS Owner;          /* referenced */
    PFILE_OBJECT FileObject;  /* the handle's file object; null once it is closed */
    PVOID Block;              /* the pool block it maps */
    ULONG BlockTag;
    CONTROL_VIEW_KIND Kind;
    BOOLEAN Detached;         /* no table of the driver refers to it */
    BOOLEAN FreesBlock;       /* no table holds the block: its last mapping frees it */
} CONTROL_USER_VIEW, *PCONTROL_USER_VIEW;

struct _CONTROL_CORE {
    PVOID WorkArea;           /* CONTROL_CORE_WORK_AREA_BYTES, tag Zel8 */
    ULONG WorkAreaBytes;
    PMETER_BLOCK MeterBlock;  /* METER_BLOCK_ALLOCATION_BYTES, tag Zel8 */
    PCONTROL_USER_VIEW ViewA; /* the panel's mapping of the MeterBlock; null when none */
    PCONTROL_USER_VIEW ViewB; /* the ASIO client's mapping */
    CONTROL_CLIENT_VALUE ClientValues[CONTROL_CLIENT_VALUE_ENTRIES];
    CONTROL_TIMER_CALLBACK TimerCallbacks[2][TIMER_CALLBACK_ENTRIES][TIMER_CALLBACK_ENTRIES];
    PERIOD_NOTIFICATION PeriodNotifications[ENGINE_DIRECTION_COUNT][PERIOD_NOTIFICATION_ENTRIES];
    ERESOURCE ControlLock;    /* one stream or buffer change at a time; outermost lock */
    PKEVENT EventSlots[CONTROL_EVENT_SLOT_COUNT]; /* each holds one object reference */
    PFILE_OBJECT EventSlotFiles[CONTROL_EVENT_SLOT_COUNT]; /* the handle a slot's event came through */
    KSPIN_LOCK EventLock;     /* over EventSlots; innermost lock */
    ULONG AsioTakeFlag;
    ULONG RestartFlag;
    ULONG DeviceAsleep;       /* 1 while the device is in D1..D3: it answers no request */
    volatile LONG TeardownBusy;
    PCONTROL_USER_VIEW SpareView; /* a third MeterBlock view, over a block of its own; nothing makes it */
    PUSB_AUDIO_ENGINE Engine; /* null only while the core is being built */
    PFILE_OBJECT AsioRunFile; /* the handle that last started ASIO channels; its cleanup stops them */
};

/* The devices one driver serves at most (as many as an ASIO client's link
 * holds handles). */
#define CONTROL_MAX_SERVED_DEVICES 8u

/* The AsioSharedBuffer: one for the whole driver, mapped into the ASIO
 * client's process, holding its ASIO_CHANNEL_RINGs back to back (those of
 * every device the client streams through). */
typedef struct _ASIO_SHARED_BUFFER {
    PMDL Mdl;
    PVOID KernelAddress;      /* tag Zel2, whole pages */
    ULONG64 UserAddress;      /* in the client's process */
    ULONG64 AsioClientKey;
    ULONG BufferBytes;        /* as asked for; rings must lie inside */
    PCONTROL_USER_VIEW Mapping; /* the client's: Mdl and UserAddress are its */
} ASIO_SHARED_BUFFER, *PASIO_SHARED_BUFFER;

/* ---- driver-wide state -------------------------------------------------- */

/* DriverEntry: the mapping lock and list. DriverUnload: the AsioSharedBuffer,
 * which outlives the cores, is released, and so is any mapping left. */
VOID CoreDriverInitialize(VOID);
VOID CoreDriverUnload(VOID);
/* CoreCreate: the core joins the devices served (FALSE when there are
 * CONTROL_MAX_SERVED_DEVICES already); CoreTeardown takes it out again. */
BOOLEAN CoreJoinDriver(PCONTROL_CORE Core);
ULONG CoreServedDeviceCount(VOID);

/* ---- creation and teardown ---------------------------------------------- */

/* A new core with its engine brought up and streaming, or null. */
PCONTROL_CORE CoreCreate(PDEVICE_OBJECT FunctionalDeviceObject, PDEVICE_OBJECT LowerDeviceObject);
VOID CoreDestroy(PCONTROL_CORE Core);
/* STOP, SURPRISE_REMOVAL and REMOVE: completions stop resubmitting, the
 * MixerState is saved, CONTROL_EVENT_REMOVAL is signalled and slots 0..3
 * are emptied. */
VOID CoreStop(PCONTROL_CORE Core);
/* Return to D0: the engine is brought up again in resume mode. */
NTSTATUS CorePowerResume(PCONTROL_CORE Core);

VOID CoreConstruct(PCONTROL_CORE Core);
NTSTATUS CoreInitialize(PCONTROL_CORE Core, PDEVICE_OBJECT FunctionalDeviceObject, PDEVICE_OBJECT LowerDeviceObject);
NTSTATUS CoreReinitialize(PCONTROL_CORE Core);
VOID CoreTeardown(PCONTROL_CORE Core);

/* The device's power as the power code records it: asleep in D1..D3. */
VOID CoreSetDeviceAsleep(PCONTROL_CORE Core, BOOLEAN Asleep);
BOOLEAN CoreDeviceAsleep(PCONTROL_CORE Core);

/* The control lock, exclusive, in a critical region; PASSIVE_LEVEL. The
 * holder may wait for the device and for the streams to stop. */
VOID CoreAcquireControl(PCONTROL_CORE Core);
VOID CoreReleaseControl(PCONTROL_CORE Core);

/* ---- events and notifications (any IRQL up to DISPATCH_LEVEL) ------------ */

/* Slot = Event, whose reference the slot takes over (null empties it); the
 * reference the slot held before is released. PASSIVE_LEVEL. */
VOID CoreSetEventSlot(PCONTROL_CORE Core, ULONG Slot, PKEVENT Event);
/* The same for an event a client registered through FileObject: the
 * handle's cleanup empties the slot again (CoreReleaseFileEvents). */
VOID CoreSetClientEventSlot(PCONTROL_CORE Core, ULONG Slot, PKEVENT Event, PFILE_OBJECT FileObject);
VOID CoreReleaseFileEvents(PCONTROL_CORE Core, PFILE_OBJECT FileObject);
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
VOID CoreTimerBody(PCONTROL_CORE Core, PEX_TIMER Timer);

/* ---- operations of the request server and the direct calls -------------- */

PMIXER_STATE CoreGetMixerState(PCONTROL_CORE Core);
VOID CoreApplyMixerState(PCONTROL_CORE Core, const MIXER_STATE *State);
NTSTATUS CoreSaveMixerState(PCONTROL_CORE Core, const MIXER_STATE *State);
ULONG CoreGetBufferSize(PCONTROL_CORE Core);
ULONG CoreQuerySampleRate(PCONTROL_CORE Core);
/* STATUS_INVALID_DEVICE_STATE without engine; a rate outside the table is
 * refused (STATUS_INVALID_PARAMETER) before anything changes. */
NTSTATUS CoreSetSampleRate(PCONTROL_CORE Core, ULONG RateHz);
/* 1 done, 0 refused. */
ULONG CoreSetBufferSize(PCONTROL_CORE Core, ULONG Frames, LONG RefuseWhileActive);
ULONG CoreStopStreaming(PCONTROL_CORE Core);
ULONG CoreQueryActivity(PCONTROL_CORE Core, ULONG Client, LONG DirectionSelector);
ULONG CoreSetAsioChannelMask(PCONTROL_CORE Core, ULONG Mask, LONG On);
/* Starts (On) or stops client 2's channels; *Reply is the +0x40 reply. A
 * start whose streams did not start leaves the channels stopped and fails
 * with STATUS_DEVICE_NOT_READY, so that the ASIO client can tell its host. */
NTSTATUS CoreRunAsioChannels(PCONTROL_CORE Core, ULONG RenderBits, ULONG CaptureBits, LONG On, PULONG Reply);
ULONG CoreTakeAsioFlag(PCONTROL_CORE Core);

/* ---- ControlMappings.cpp: user addresses, views and the AsioSharedBuffer -- */

/* Whether Bytes at a user address of the caller can be written, checked by
 * reading them and writing the same bytes back: a range that fails part of
 * the way is left as it was (a copy of new data could stop half done). */
NTSTATUS CoreProbeUserWrite(ULONG64 Address, ULONG Bytes);

/*
 * Map (flag CONTROL_MAP_VIEW) or unmap the panel's view A for the client of
 * FileObject. A map releases the client's earlier view and detaches another
 * client's, then maps anew; an unmap releases the client's own views and
 * leaves another client's alone, and keeps the values the caller passed. A
 * map that succeeds gives the view's MDL as the cookie and its user
 * address; one that fails (no MeterBlock, no memory for the view, a handle
 * already cleaned up) returns its status with both set to 0, since the
 * view the caller sent is gone.
 */
NTSTATUS CoreMapMeterBlockPanel(PCONTROL_CORE Core, PFILE_OBJECT FileObject, ULONG MapFlag, PULONG64 Cookie,
                                PULONG64 UserAddress);
/* View B, the same way. */
NTSTATUS CoreMapMeterBlockAsio(PCONTROL_CORE Core, PFILE_OBJECT FileObject, ULONG MapFlag, PULONG64 Cookie,
                               PULONG64 UserAddress);
VOID CoreUnmapMeterBlockAsio(PCONTROL_CORE Core, PFILE_OBJECT FileObject);

/* IRP_MJ_CLEANUP of a handle, in its process: everything mapped through it
 * is released (the AsioSharedBuffer with the ASIO channels it fed), so are
 * the events registered through it, and no later request through it maps
 * anything. Core may be null. */
VOID CoreCleanupFile(PCONTROL_CORE Core, PFILE_OBJECT FileObject);
/* IRP_MJ_CLOSE: the file object's address is forgotten. */
VOID CoreCloseFile(PFILE_OBJECT FileObject);
/* CoreTeardown: the views leave the core; those still mapped keep the
 * MeterBlock alive until their owners release them. */
VOID CoreReleaseViews(PCONTROL_CORE Core);
VOID CoreReleaseMeterBlock(PCONTROL_CORE Core);

/* The buffer of that key, or null; a buffer of another key leaves the
 * driver (detached from its client). */
PASIO_SHARED_BUFFER AsioSharedBufferFind(PCONTROL_CORE Core, ULONG64 AsioClientKey);
/* The buffer leaves the driver, if there is one (Core may be null). */
VOID AsioSharedBufferFree(PCONTROL_CORE Core);

/* CONTROL_ASIO_LOOKUP_BUFFER, CONTROL_ASIO_ALLOC_BUFFER and
 * CONTROL_ASIO_SET_CHANNEL_RING on a request block already checked by the
 * server, sent through FileObject; user addresses in it are the caller's. */
NTSTATUS CoreLookupAsioBuffer(PCONTROL_CORE Core, PFILE_OBJECT FileObject, const CONTROL_REQUEST *Request);
NTSTATUS CoreAllocateAsioBuffer(PCONTROL_CORE Core, PFILE_OBJECT FileObject, const CONTROL_REQUEST *Request);
NTSTATUS CoreSetAsioChannelRing(PCONTROL_CORE Core, PFILE_OBJECT FileObject, const CONTROL_REQUEST *Request);
/* Whether the ASIO stream commands of FileObject (event, run, channel
 * rings) are served: while an AsioSharedBuffer exists only those of the
 * handle that owns it, so that a client whose buffer another one took over
 * cannot stop, silence or take that one's stream. */
BOOLEAN CoreAsioStreamOwner(PCONTROL_CORE Core, PFILE_OBJECT FileObject);

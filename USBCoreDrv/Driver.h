/*
 * Driver.h - TavikDRV's device extensions, the FDO's plug-and-play states
 * and the REMOVE_GUARD that keeps the FDO alive while requests run.
 *
 * Kernel mode. The guard's count changes only with interlocked operations;
 * the PnP state is a plain 32-bit store that the device-control gate reads
 * without a lock. The FDO's extension is zeroed by the system at creation.
 */
#pragma once

#include <wdm.h>

#include "ControlCore.h"

/* Bit 0 of the first word of both extensions: set for the child PDO, so the
 * shared dispatch routines can tell the two apart. */
#define DEVICE_EXTENSION_FLAG_CHILD 0x1u

#define CONTROL_MAX_CHILDREN 16u

/* The FDO's PnP states; the request gate decides by them. */
#define FDO_STATE_STOPPED          0u /* not started, or stopped */
#define FDO_STATE_STARTED          1u
#define FDO_STATE_STOP_PENDING     2u
#define FDO_STATE_REMOVE_PENDING   3u
#define FDO_STATE_SURPRISE_REMOVED 4u
#define FDO_STATE_REMOVED          5u

typedef struct _REMOVE_GUARD {
    volatile LONG Count; /* 1 for the device itself, plus one per request inside */
    UCHAR Removing;
    KEVENT RemoveEvent;  /* notification: set when Count reaches 0 */
} REMOVE_GUARD, *PREMOVE_GUARD;

typedef struct _CONTROL_DEVICE_EXTENSION {
    ULONG Flags;                         /* DEVICE_EXTENSION_FLAG_CHILD clear */
    PDEVICE_OBJECT FunctionalDeviceObject;
    PDEVICE_OBJECT LowerDeviceObject;
    PDEVICE_OBJECT PhysicalDeviceObject;
    PDRIVER_OBJECT DriverObject;
    REMOVE_GUARD RemoveGuard;
    volatile ULONG PnpState;             /* FDO_STATE_... */
    ULONG PreviousPnpState;              /* saved by QUERY_REMOVE */
    ULONG DevicePowerState;              /* 1: D0 */
    ULONG SystemPowerState;              /* 1: working */
    DEVICE_CAPABILITIES Capabilities;
    PDEVICE_OBJECT ChildDevices[CONTROL_MAX_CHILDREN];
    ULONG ChildCount;
    volatile LONG InterfaceReferenceCount; /* ControlDirectInterface holders */
    UNICODE_STRING InterfaceLink;        /* GUID_DEVINTERFACE_USB_CONTROL */
    PCONTROL_CORE Core;                  /* from the first START to REMOVE */
    ULONG StartRateHz;                   /* the core's rate right after its creation */
} CONTROL_DEVICE_EXTENSION, *PCONTROL_DEVICE_EXTENSION;

static_assert(FIELD_OFFSET(CONTROL_DEVICE_EXTENSION, Flags) == 0, "the child flag is the extension's first word");

VOID RemoveGuardInitialize(PREMOVE_GUARD Guard);
/* STATUS_SUCCESS, or STATUS_DELETE_PENDING once removal has begun. */
NTSTATUS RemoveGuardAcquire(PREMOVE_GUARD Guard);
VOID RemoveGuardRelease(PREMOVE_GUARD Guard);
/* Marks the device as being removed, gives back the caller's acquisition
 * and the initial count, and waits until every other holder has left. */
VOID RemoveGuardReleaseAndWait(PREMOVE_GUARD Guard);

/* IRP_MJ_DEVICE_CONTROL of the FDO: IOCTL_USB_CONTROL_REQUEST. */
DRIVER_DISPATCH ControlDispatchDeviceControl;
/* The category switch (STATUS_INVALID_PARAMETER without a core) and the
 * categories of the ASIO client and the panel; the info category is
 * answered inline. The block is the request's checked system buffer. */
NTSTATUS ControlRequestDispatch(PCONTROL_CORE Core, PCONTROL_REQUEST Request);
NTSTATUS AsioRequestDispatch(PCONTROL_CORE Core, PCONTROL_REQUEST Request);
NTSTATUS PanelRequestDispatch(PCONTROL_CORE Core, PCONTROL_REQUEST Request);

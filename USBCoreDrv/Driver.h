/*
 * Driver.h - TavikDRV's device extensions (the FDO and its child PDO), the
 * FDO's plug-and-play states, the REMOVE_GUARD that keeps the FDO alive
 * while requests run, and the driver's dispatch, plug-and-play, power and
 * direct-call routines.
 *
 * Kernel mode. The guard's count changes only with interlocked operations;
 * the PnP state is a plain 32-bit store that the device-control gate reads
 * without a lock. Both extensions are zeroed by the system at creation.
 */
#pragma once

#include <wdm.h>

#include "ControlCore.h"
#include "TavikDirect.h"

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
static_assert(sizeof(DEVICE_CAPABILITIES) == 64, "the capabilities copy is the 64-byte record");

/* The one child device, on which TavikWDM loads. It has no guard and no
 * state of its own: it lives from the FDO's first START to the FDO's
 * REMOVE. */
#define CHILD_DEVICE_INDEX 1u

typedef struct _CHILD_DEVICE_EXTENSION {
    ULONG Flags;           /* DEVICE_EXTENSION_FLAG_CHILD */
    ULONG ChildIndex;      /* CHILD_DEVICE_INDEX */
    PDEVICE_OBJECT Self;   /* the child PDO */
    PDEVICE_OBJECT Parent; /* the FDO */
} CHILD_DEVICE_EXTENSION, *PCHILD_DEVICE_EXTENSION;

static_assert(FIELD_OFFSET(CHILD_DEVICE_EXTENSION, Flags) == FIELD_OFFSET(CONTROL_DEVICE_EXTENSION, Flags),
              "the shared dispatch routines read the flag of either extension");

inline BOOLEAN IsChildDevice(PDEVICE_OBJECT DeviceObject)
{
    return (*static_cast<PULONG>(DeviceObject->DeviceExtension) & DEVICE_EXTENSION_FLAG_CHILD) != 0;
}

/* ---- Driver.cpp: entry, AddDevice, the small dispatch routines ----------- */

/* The loader finds the entry routine by name: the module's only export. */
extern "C" DRIVER_INITIALIZE DriverEntry;
DRIVER_ADD_DEVICE ControlAddDevice;
DRIVER_UNLOAD ControlUnload;
DRIVER_REINITIALIZE ControlReinitialize;
DRIVER_DISPATCH ControlDispatchCreate;
/* CLEANUP: what the handle's requests mapped into its process is released
 * there; CLOSE: the file object is forgotten. */
DRIVER_DISPATCH ControlDispatchCleanup;
DRIVER_DISPATCH ControlDispatchClose;
/* SYSTEM_CONTROL, the child's CLEANUP and the FDO's unhandled PnP minors. */
DRIVER_DISPATCH ControlDispatchPassDown;
DRIVER_DISPATCH ControlDispatchInternalDeviceControl;
DRIVER_DISPATCH ControlDispatchPnp;
DRIVER_DISPATCH ControlDispatchPower;

/* IoStatus = {Status, Information}, completed without boost; returns Status. */
NTSTATUS CompleteRequest(PIRP Irp, NTSTATUS Status);
NTSTATUS CompleteRequestWithInformation(PIRP Irp, NTSTATUS Status, ULONG_PTR Information);

/* ---- FdoPnp.cpp ----------------------------------------------------------- */

DRIVER_DISPATCH FdoDispatchPnp;

/* ---- ChildDevice.cpp, ChildDma.cpp: the child PDO ---------------------------- */

/* The routines of the child's interfaces that have nothing to do, in the
 * signature of each table entry they fill. */
template <class... ARGS>
VOID NoOperation(ARGS...)
{
}

/* Creates the child PDO in child slot 0 (START). */
NTSTATUS ChildCreateDevice(PCONTROL_DEVICE_EXTENSION Extension);
DRIVER_DISPATCH PdoDispatchPnp;
/* The bus interface's DMA adapter; nothing else is written. */
PDMA_ADAPTER ChildGetDmaAdapter(PVOID Context, PDEVICE_DESCRIPTION DeviceDescription,
                                PULONG NumberOfMapRegisters);

/* ---- DirectInterface.cpp: the ControlDirectInterface ------------------------ */

/* Writes every field of the record but Reserved30 and takes one interface
 * reference on the parent. */
VOID ControlFillDirectInterface(PCONTROL_DEVICE_EXTENSION Parent, ULONG ChildIndex,
                                PCONTROL_DIRECT_INTERFACE Interface);
INTERFACE_REFERENCE ControlInterfaceReference;
INTERFACE_DEREFERENCE ControlInterfaceDereference;
/* Gives back one reference unless none is held (the child's REMOVE). */
VOID ControlInterfaceRelease(PCONTROL_DEVICE_EXTENSION Extension);
CONTROL_MESSAGE_DISPATCH MessageDisPatch;

/* ---- Power.cpp ---------------------------------------------------------------- */

DRIVER_DISPATCH FdoDispatchPower;
DRIVER_DISPATCH PdoDispatchPower;

/* ---- RemoveGuard.cpp ------------------------------------------------------------ */

VOID RemoveGuardInitialize(PREMOVE_GUARD Guard);
/* STATUS_SUCCESS, or STATUS_DELETE_PENDING once removal has begun. */
NTSTATUS RemoveGuardAcquire(PREMOVE_GUARD Guard);
VOID RemoveGuardRelease(PREMOVE_GUARD Guard);
/* Marks the device as being removed, gives back the caller's acquisition
 * and the initial count, and waits until every other holder has left. */
VOID RemoveGuardReleaseAndWait(PREMOVE_GUARD Guard);

/* ---- ControlRequest.cpp --------------------------------------------------------- */

/* IRP_MJ_DEVICE_CONTROL of the FDO: IOCTL_USB_CONTROL_REQUEST. */
DRIVER_DISPATCH ControlDispatchDeviceControl;
/* The category switch (STATUS_INVALID_PARAMETER without a core) and the
 * categories of the ASIO client and the panel; the info category is
 * answered inline. The block is the request's checked system buffer;
 * FileObject is the handle it came through, which owns what it maps. */
NTSTATUS ControlRequestDispatch(PCONTROL_CORE Core, PCONTROL_REQUEST Request, PFILE_OBJECT FileObject);
NTSTATUS AsioRequestDispatch(PCONTROL_CORE Core, PCONTROL_REQUEST Request, PFILE_OBJECT FileObject);
NTSTATUS PanelRequestDispatch(PCONTROL_CORE Core, PCONTROL_REQUEST Request, PFILE_OBJECT FileObject);

/*
 * PassDriver.h - the tests' one pass-through function driver. It attaches
 * an FDO to the PDO it is given, passes every PnP, power and internal
 * request down the way a WDM function driver does, and leaves the rest to
 * what the test asks of it in a PASS_DRIVER_OPTIONS: an extension of its
 * own, a device interface (registered in AddDevice, enabled once the
 * devices below have started, disabled at stop, surprise removal and
 * removal), and hooks at the points where a driver does its own work.
 *
 * A test's driver is one line: its DriverEntry hands its options (static
 * storage: they are read while the driver is loaded) to
 * PassDriverInitialize. It works linked into a test program or built into
 * a driver module.
 *
 * Kernel-mode test code: it sees only wdm.h.
 */
#pragma once

#include <wdm.h>

typedef struct _PASS_DRIVER_OPTIONS {
    /* The test's extension, at the FDO's DeviceExtension (zeroed). */
    ULONG ExtensionBytes;
    DEVICE_TYPE DeviceType;   /* 0: FILE_DEVICE_UNKNOWN */
    ULONG Characteristics;    /* FILE_DEVICE_SECURE_OPEN ... */
    ULONG Flags;              /* DO_POWER_PAGABLE, DO_BUFFERED_IO ... set on the FDO */
    const GUID *InterfaceClass;     /* NULL: no device interface */
    const WCHAR *ReferenceString;   /* of the interface, or NULL */

    /* AddDevice, once the FDO is attached; a failure undoes it. */
    NTSTATUS (*Added)(PDEVICE_OBJECT Fdo, PDEVICE_OBJECT Pdo);
    /* Every PnP request as it arrives: STATUS_SUCCESS lets it go on; another
       status fails it with that status at once (a veto). */
    NTSTATUS (*Arrived)(PDEVICE_OBJECT Fdo, UCHAR MinorFunction);
    /* START, after the devices below started and before the interface is
       enabled; a failure fails the start. */
    NTSTATUS (*Started)(PDEVICE_OBJECT Fdo);
    /* STOP, SURPRISE_REMOVAL and REMOVE, before the request goes down. */
    VOID (*Stopping)(PDEVICE_OBJECT Fdo, UCHAR MinorFunction);
    /* REMOVE, after the devices below have it, before the FDO goes. */
    VOID (*Removed)(PDEVICE_OBJECT Fdo);
    VOID (*Unload)(PDRIVER_OBJECT Driver);

    /* Dispatch routines of the test. Without them: create, close and
       cleanup succeed, device control fails with
       STATUS_INVALID_DEVICE_REQUEST, power is passed down. */
    PDRIVER_DISPATCH Create;
    PDRIVER_DISPATCH Close;
    PDRIVER_DISPATCH Cleanup;
    PDRIVER_DISPATCH DeviceControl;
    PDRIVER_DISPATCH Power;
} PASS_DRIVER_OPTIONS;

NTSTATUS PassDriverInitialize(PDRIVER_OBJECT Driver, const PASS_DRIVER_OPTIONS *Options);

/* The FDO's lower device and PDO. */
PDEVICE_OBJECT PassLowerDevice(PDEVICE_OBJECT Fdo);
PDEVICE_OBJECT PassPdo(PDEVICE_OBJECT Fdo);
/* Enables or disables the FDO's device interface (no-op without one, or
   when it is already in that state). */
NTSTATUS PassSetInterfaceState(PDEVICE_OBJECT Fdo, BOOLEAN Enable);

/* Helpers for the test's own routines. */
NTSTATUS PassComplete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information);
/* The request to the lower device as it is. */
NTSTATUS PassDown(PDEVICE_OBJECT Fdo, PIRP Irp);
/* The request to Lower (a pass-through FDO's: PassLowerDevice), waited
   for; its status. The IRP is the caller's to complete. */
NTSTATUS PassForwardAndWait(PDEVICE_OBJECT Lower, PIRP Irp);

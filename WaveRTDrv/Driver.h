/*
 * Driver.h - TavikWDM's driver entry and unload, the AddDevice and start
 * routines it hands to PortCls, the four request hooks it places in front
 * of PortCls's dispatch, and the driver-wide state they share.
 *
 * Kernel mode. Entry, unload, AddDevice, start and PnP requests run at
 * PASSIVE_LEVEL in the PnP thread; create and device-control requests at
 * PASSIVE_LEVEL in the caller's thread, at the same time as PnP requests.
 */
#pragma once

#include "WaveCommon.h"

#include "TavikWaveRt.h"

extern "C" DRIVER_INITIALIZE DriverEntry;

NTSTATUS WaveAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
NTSTATUS WaveStartDevice(PDEVICE_OBJECT Fdo, PIRP StartIrp, PRESOURCELIST ResourceList);
/* Asks TavikDRV's child device for the ControlDirectInterface into the
 * extension; the record is left empty when it does not answer. */
NTSTATUS QueryControlDirectInterface(PDEVICE_OBJECT Fdo);

NTSTATUS WaveDispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS WaveDispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ZelDispatchControlInternal(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS WaveDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID DriverUnload(PDRIVER_OBJECT DriverObject);

NTSTATUS SaveRegistryPath(PUNICODE_STRING RegistryPath);
VOID FreeDriverGlobals();

/* Driver-wide state: one set per loaded driver. */
extern UNICODE_STRING RegistryPathCopy;    /* paged, tag KKK4 */
extern UNICODE_STRING WaveControlLinkName; /* the private interface's link, empty until AddDevice */
extern PDRIVER_UNLOAD SavedDriverUnload;   /* PortCls's */

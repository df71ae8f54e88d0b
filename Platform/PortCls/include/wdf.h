/*
 * wdf.h - the kernel-mode driver framework as an audio miniport driver uses
 * it in miniport mode: one framework driver object created without taking
 * over the driver's dispatch table, framework device objects on devices the
 * port driver owns, deletion and unload. Nothing else of the framework is
 * offered.
 *
 * Kernel mode, PASSIVE_LEVEL. On Windows the framework's loader binds the
 * driver before DriverEntry and hands it WdfDriverGlobals; here every driver
 * module carries its own globals (an inline variable, private to the module
 * as all its symbols are) and the calls below pass them to libportcls.
 * WdfDriverGlobals->Driver is the framework driver, NULL until WdfDriverCreate
 * succeeds and again after WdfDriverMiniportUnload.
 */
#pragma once

#include <wdm.h>

typedef struct WDFDRIVER__ *WDFDRIVER;
typedef struct WDFDEVICE__ *WDFDEVICE;
typedef HANDLE WDFOBJECT; /* any framework handle */
typedef struct WDFDEVICE_INIT *PWDFDEVICE_INIT;

typedef struct _WDF_OBJECT_ATTRIBUTES WDF_OBJECT_ATTRIBUTES, *PWDF_OBJECT_ATTRIBUTES;

#define WDF_NO_OBJECT_ATTRIBUTES ((PWDF_OBJECT_ATTRIBUTES)NULL)
#define WDF_NO_HANDLE NULL

typedef NTSTATUS EVT_WDF_DRIVER_DEVICE_ADD(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit);
typedef EVT_WDF_DRIVER_DEVICE_ADD *PFN_WDF_DRIVER_DEVICE_ADD;
typedef VOID EVT_WDF_DRIVER_UNLOAD(WDFDRIVER Driver);
typedef EVT_WDF_DRIVER_UNLOAD *PFN_WDF_DRIVER_UNLOAD;

typedef enum _WDF_DRIVER_INIT_FLAGS {
    WdfDriverInitNonPnpDriver = 0x00000001,
    WdfDriverInitNoDispatchOverride = 0x00000002, /* miniport mode: the port driver keeps the dispatch table */
    WdfVerifyOn = 0x00000004,
    WdfVerifierOn = 0x00000008
} WDF_DRIVER_INIT_FLAGS;

typedef struct _WDF_DRIVER_CONFIG {
    ULONG Size;
    PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
    PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
    ULONG DriverInitFlags;
    ULONG DriverPoolTag; /* tag of the framework's allocations for this driver */
} WDF_DRIVER_CONFIG, *PWDF_DRIVER_CONFIG;
static_assert(sizeof(WDF_DRIVER_CONFIG) == 32, "WDF_DRIVER_CONFIG is 32 bytes");

inline VOID WDF_DRIVER_CONFIG_INIT(PWDF_DRIVER_CONFIG Config, PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd)
{
    memset(Config, 0, sizeof(*Config));
    Config->Size = sizeof(*Config);
    Config->EvtDriverDeviceAdd = EvtDriverDeviceAdd;
}

#define WDF_DRIVER_GLOBALS_NAME_LEN 32

typedef struct _WDF_DRIVER_GLOBALS {
    WDFDRIVER Driver;
    ULONG DriverFlags;
    ULONG DriverTag;
    CHAR DriverName[WDF_DRIVER_GLOBALS_NAME_LEN];
    BOOLEAN DisplaceDriverUnload;
} WDF_DRIVER_GLOBALS, *PWDF_DRIVER_GLOBALS;

inline WDF_DRIVER_GLOBALS WdfDriverGlobalsStorage = {};
inline PWDF_DRIVER_GLOBALS WdfDriverGlobals = &WdfDriverGlobalsStorage;

extern "C" {
NTSTATUS NTAPI WdfImpDriverCreate(PWDF_DRIVER_GLOBALS Globals, PDRIVER_OBJECT DriverObject,
                                  PCUNICODE_STRING RegistryPath, PWDF_OBJECT_ATTRIBUTES DriverAttributes,
                                  PWDF_DRIVER_CONFIG DriverConfig, WDFDRIVER *Driver);
NTSTATUS NTAPI WdfImpDeviceMiniportCreate(PWDF_DRIVER_GLOBALS Globals, WDFDRIVER Driver,
                                          PWDF_OBJECT_ATTRIBUTES Attributes, PDEVICE_OBJECT DeviceObject,
                                          PDEVICE_OBJECT AttachedDeviceObject, PDEVICE_OBJECT Pdo,
                                          WDFDEVICE *Device);
VOID NTAPI WdfImpObjectDelete(PWDF_DRIVER_GLOBALS Globals, WDFOBJECT Object);
VOID NTAPI WdfImpDriverMiniportUnload(PWDF_DRIVER_GLOBALS Globals, WDFDRIVER Driver);
}

inline NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                                PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                                WDFDRIVER *Driver)
{
    return WdfImpDriverCreate(WdfDriverGlobals, DriverObject, RegistryPath, DriverAttributes, DriverConfig, Driver);
}

/* A framework device on a device object that another driver (the port
   driver) created; AttachedDeviceObject and Pdo may be NULL. */
inline NTSTATUS WdfDeviceMiniportCreate(WDFDRIVER Driver, PWDF_OBJECT_ATTRIBUTES Attributes,
                                        PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT AttachedDeviceObject,
                                        PDEVICE_OBJECT Pdo, WDFDEVICE *Device)
{
    return WdfImpDeviceMiniportCreate(WdfDriverGlobals, Driver, Attributes, DeviceObject, AttachedDeviceObject, Pdo,
                                      Device);
}

inline VOID WdfObjectDelete(WDFOBJECT Object)
{
    WdfImpObjectDelete(WdfDriverGlobals, Object);
}

inline WDFDRIVER WdfGetDriver()
{
    return WdfDriverGlobals->Driver;
}

/* Deletes the framework driver and what is left of its devices; the
   driver's unload routine calls it last. */
inline VOID WdfDriverMiniportUnload(WDFDRIVER Driver)
{
    WdfImpDriverMiniportUnload(WdfDriverGlobals, Driver);
}

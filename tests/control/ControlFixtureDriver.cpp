/*
 * ControlFixtureDriver.cpp - the tests' pass-through driver playing
 * TavikDRV's FDO on the instrument for the control tests: the FDO's
 * extension with its REMOVE_GUARD and PnP state, the device interface, the
 * core created at START and stopped and destroyed at removal, and
 * ControlDispatchDeviceControl as its device-control routine. Only what the
 * gate and the core need is here.
 *
 * Test code on the stand-in kernel.
 */
#include "ControlFixture.h"

#include "Driver.h"
#include "PassDriver.h"

namespace {

PCONTROL_DEVICE_EXTENSION Extension(PDEVICE_OBJECT Device)
{
    return static_cast<PCONTROL_DEVICE_EXTENSION>(Device->DeviceExtension);
}

NTSTATUS Added(PDEVICE_OBJECT Fdo, PDEVICE_OBJECT Pdo)
{
    ControlFixtureInitializeExtension(Fdo, Pdo);
    Extension(Fdo)->LowerDeviceObject = PassLowerDevice(Fdo);
    return STATUS_SUCCESS;
}

NTSTATUS Arrived(PDEVICE_OBJECT Fdo, UCHAR Minor)
{
    PCONTROL_DEVICE_EXTENSION E = Extension(Fdo);
    switch (Minor) {
    case IRP_MN_QUERY_REMOVE_DEVICE:
        E->PreviousPnpState = E->PnpState;
        E->PnpState = FDO_STATE_REMOVE_PENDING;
        break;
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        E->PnpState = E->PreviousPnpState;
        break;
    case IRP_MN_SURPRISE_REMOVAL:
        E->PnpState = FDO_STATE_SURPRISE_REMOVED;
        break;
    case IRP_MN_REMOVE_DEVICE:
        /* The removal holds the guard until it releases it for good. */
        return RemoveGuardAcquire(&E->RemoveGuard);
    default:
        break;
    }
    return STATUS_SUCCESS;
}

NTSTATUS Started(PDEVICE_OBJECT Fdo)
{
    PCONTROL_DEVICE_EXTENSION E = Extension(Fdo);
    if (E->Core == nullptr) {
        E->Core = CoreCreate(Fdo, E->LowerDeviceObject);
        if (E->Core == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    E->StartRateHz = CoreQuerySampleRate(E->Core);
    E->PnpState = FDO_STATE_STARTED;
    return STATUS_SUCCESS;
}

VOID Stopping(PDEVICE_OBJECT Fdo, UCHAR Minor)
{
    if (Minor != IRP_MN_STOP_DEVICE) {
        CoreStop(Extension(Fdo)->Core);
    }
}

/* The requests in flight have left the core before it goes. */
VOID Removed(PDEVICE_OBJECT Fdo)
{
    PCONTROL_DEVICE_EXTENSION E = Extension(Fdo);
    E->PnpState = FDO_STATE_REMOVED;
    RemoveGuardReleaseAndWait(&E->RemoveGuard);
    CoreDestroy(E->Core);
    E->Core = nullptr;
}

VOID Unload(PDRIVER_OBJECT)
{
    CoreDriverUnload();
}

constexpr PASS_DRIVER_OPTIONS kControlFixture = {
    .ExtensionBytes = sizeof(CONTROL_DEVICE_EXTENSION),
    .Characteristics = FILE_DEVICE_SECURE_OPEN,
    .Flags = DO_POWER_PAGABLE,
    .InterfaceClass = &GUID_DEVINTERFACE_USB_CONTROL,
    .Added = Added,
    .Arrived = Arrived,
    .Started = Started,
    .Stopping = Stopping,
    .Removed = Removed,
    .Unload = Unload,
    .Close = ControlDispatchClose,
    .Cleanup = ControlDispatchCleanup,
    .DeviceControl = ControlDispatchDeviceControl,
};

} // namespace

VOID ControlFixtureInitializeExtension(PDEVICE_OBJECT Fdo, PDEVICE_OBJECT Pdo)
{
    PCONTROL_DEVICE_EXTENSION E = Extension(Fdo);
    E->FunctionalDeviceObject = Fdo;
    E->PhysicalDeviceObject = Pdo;
    E->DriverObject = Fdo->DriverObject;
    RemoveGuardInitialize(&E->RemoveGuard);
    E->PnpState = FDO_STATE_STOPPED;
    E->DevicePowerState = E->SystemPowerState = 1;
}

NTSTATUS ControlFixtureDriverEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING)
{
    CoreDriverInitialize();
    return PassDriverInitialize(Driver, &kControlFixture);
}

/*
 * FixtureDrivers.cpp - the fixture FDO, TavikWDM's notice stand-in and the
 * kernel checks of TavikAsio's machine tests (see FixtureDrivers.h).
 * Kernel-mode test code on the stand-in kernel.
 */
#include "FixtureDrivers.h"

#include <KernelHost.h>

#include <TavikWaveRt.h>

#include <string.h>

WAVERT_NOTICE_RECORDER WaveRtNoticeRecorder = nullptr;

namespace {

NTSTATUS DispatchSucceed(PDEVICE_OBJECT Device, PIRP Irp)
{
    return FixtureComplete(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT Device, PIRP Irp)
{
    FIXTURE_FDO *E = FixtureFdo(Device);
    switch (IoGetCurrentIrpStackLocation(Irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
        /* A root PDO has nothing to start below. */
        return FixtureComplete(Irp, IoSetDeviceInterfaceState(&E->InterfaceLink, TRUE), 0);
    case IRP_MN_REMOVE_DEVICE: {
        IoSetDeviceInterfaceState(&E->InterfaceLink, FALSE);
        RtlFreeUnicodeString(&E->InterfaceLink);
        Irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(Irp);
        PDEVICE_OBJECT Lower = E->Lower;
        NTSTATUS Status = IoCallDriver(Lower, Irp);
        IoDetachDevice(Lower);
        IoDeleteDevice(Device);
        return Status;
    }
    case IRP_MN_SURPRISE_REMOVAL:
        IoSetDeviceInterfaceState(&E->InterfaceLink, FALSE);
        Irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        Irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    default:
        break;
    }
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(E->Lower, Irp);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT Device, PIRP Irp)
{
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    return PoCallDriver(FixtureFdo(Device)->Lower, Irp);
}

/* TavikWDM's private interface: every request is recorded and succeeds with
   the block going back as it came, as TavikWDM answers. */
NTSTATUS DispatchWaveRtNotice(PDEVICE_OBJECT Device, PIRP Irp)
{
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    if (Stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_WAVERT_CONTROL_REQUEST ||
        Stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(CONTROL_REQUEST)) {
        return FixtureComplete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    const auto *Block = static_cast<const UCHAR *>(Irp->AssociatedIrp.SystemBuffer);
    CONTROL_REQUEST Request;
    memcpy(&Request, Block, sizeof(Request));
    ULONG Rates[2];
    memcpy(Rates, Block + WAVERT_CONTROL_NEW_RATE_OFFSET, sizeof(Rates));
    if (WaveRtNoticeRecorder != nullptr) {
        WaveRtNoticeRecorder(Request.Category, Request.Command, Rates[0], Rates[1]);
    }
    return FixtureComplete(Irp, STATUS_SUCCESS, Stack->Parameters.DeviceIoControl.OutputBufferLength);
}

NTSTATUS AddWaveRtNoticeDevice(PDRIVER_OBJECT Driver, PDEVICE_OBJECT Pdo)
{
    UNICODE_STRING Reference;
    RtlInitUnicodeString(&Reference, WAVERT_CONTROL_REFERENCE_STRING);
    return FixtureAddDevice(Driver, Pdo, &GUID_DEVINTERFACE_WAVERT_CONTROL, &Reference, sizeof(FIXTURE_FDO), 0);
}

} // namespace

FIXTURE_FDO *FixtureFdo(PDEVICE_OBJECT Device)
{
    return static_cast<FIXTURE_FDO *>(Device->DeviceExtension);
}

NTSTATUS FixtureComplete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS FixtureAddDevice(PDRIVER_OBJECT Driver, PDEVICE_OBJECT Pdo, const GUID *InterfaceClass,
                          PUNICODE_STRING Reference, ULONG ExtensionBytes, int Index)
{
    PDEVICE_OBJECT Fdo = nullptr;
    NTSTATUS Status = IoCreateDevice(Driver, ExtensionBytes, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &Fdo);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    FIXTURE_FDO *E = FixtureFdo(Fdo);
    E->Index = Index;
    Status = IoRegisterDeviceInterface(Pdo, InterfaceClass, Reference, &E->InterfaceLink);
    if (NT_SUCCESS(Status)) {
        E->Lower = IoAttachDeviceToDeviceStack(Fdo, Pdo);
        Status = E->Lower != nullptr ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
    }
    if (!NT_SUCCESS(Status)) {
        RtlFreeUnicodeString(&E->InterfaceLink);
        IoDeleteDevice(Fdo);
        return Status;
    }
    Fdo->Flags |= DO_BUFFERED_IO;
    Fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

void FixtureSetDispatch(PDRIVER_OBJECT Driver)
{
    Driver->MajorFunction[IRP_MJ_CREATE] = DispatchSucceed;
    Driver->MajorFunction[IRP_MJ_CLOSE] = DispatchSucceed;
    Driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchSucceed;
    Driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    Driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
}

NTSTATUS WaveRtNoticeFixtureDriverEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING RegistryPath)
{
    FixtureSetDispatch(Driver);
    Driver->DriverExtension->AddDevice = AddWaveRtNoticeDevice;
    Driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchWaveRtNotice;
    return STATUS_SUCCESS;
}

void StartKernelChecks()
{
    KhReset();
    KhVerifierSetMode(KH_VERIFIER_MODE::Record);
}

std::vector<std::string> FinishKernelChecks(const char *context)
{
    KhPoolCheckLeaks({}, context);
    std::vector<std::string> reports;
    for (const KH_VIOLATION_RECORD &record : KhVerifierViolations())
        reports.push_back(std::string(KhViolationName(record.Kind)) + ": " + record.Report);
    KhReset();
    return reports;
}

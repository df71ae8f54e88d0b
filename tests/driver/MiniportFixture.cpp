/*
 * MiniportFixture.cpp - the stand-in for TavikWDM on the child device (see
 * MiniportFixture.h): AddDevice attaches to the child PDO, START queries the
 * ControlDirectInterface, REMOVE withdraws what TavikWDM would have
 * registered and gives the child its REMOVE, everything else is passed down.
 *
 * Kernel-mode test code on the stand-in kernel, PASSIVE_LEVEL.
 */
#include "MiniportFixture.h"

namespace {

MINIPORT_FIXTURE Fixture;

NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID Context)
{
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS PassDown(PIRP Irp)
{
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(Fixture.Lower, Irp);
}

NTSTATUS ForwardAndWait(PIRP Irp)
{
    KEVENT Done;
    KeInitializeEvent(&Done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, SignalDone, &Done, TRUE, TRUE, TRUE);
    IoCallDriver(Fixture.Lower, Irp);
    KeWaitForSingleObject(&Done, Executive, KernelMode, FALSE, nullptr);
    return Irp->IoStatus.Status;
}

/* IRP_MN_QUERY_INTERFACE for the direct-call record, to the child PDO. */
NTSTATUS QueryDirectInterface()
{
    PIRP Irp = IoAllocateIrp(Fixture.Lower->StackSize, FALSE);
    if (Irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KEVENT Done;
    KeInitializeEvent(&Done, NotificationEvent, FALSE);
    Irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION Stack = IoGetNextIrpStackLocation(Irp);
    Stack->MajorFunction = IRP_MJ_PNP;
    Stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
    Stack->Parameters.QueryInterface.InterfaceType = &GUID_DEVINTERFACE_USB_CONTROL;
    Stack->Parameters.QueryInterface.Size = sizeof(CONTROL_DIRECT_INTERFACE);
    Stack->Parameters.QueryInterface.Version = CONTROL_DIRECT_INTERFACE_VERSION;
    Stack->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&Fixture.Direct);
    IoSetCompletionRoutine(Irp, SignalDone, &Done, TRUE, TRUE, TRUE);
    IoCallDriver(Fixture.Lower, Irp);
    KeWaitForSingleObject(&Done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS Status = Irp->IoStatus.Status;
    IoFreeIrp(Irp);
    return Status;
}

NTSTATUS StartDevice(PIRP Irp)
{
    NTSTATUS Status = ForwardAndWait(Irp);
    if (NT_SUCCESS(Status)) {
        RtlFillMemory(&Fixture.Direct, sizeof(Fixture.Direct), 0);
        Fixture.Direct.Reserved30 = kUntouchedReserved;
        Fixture.QueryStatus = QueryDirectInterface();
        if (NT_SUCCESS(Fixture.QueryStatus)) {
            MiniportMessage(CTLMSG_GET_BUFFER_SIZE, &Fixture.BufferSize);
            MiniportMessage(CTLMSG_GET_SAMPLE_RATE, &Fixture.SampleRate);
        }
        Fixture.Starts++;
    }
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

/* What TavikWDM gives back before its streams and rings go. */
VOID WithdrawFromTheCore()
{
    if (!NT_SUCCESS(Fixture.QueryStatus) || Fixture.Direct.MessageDisPatch == nullptr) {
        return;
    }
    for (ULONG Direction = 0; Direction < 2; Direction++) {
        CTLMSG_CHANNEL_INFO Channels = {Direction, 0, 0, 2};
        MiniportMessage(CTLMSG_STOP_CHANNELS, &Channels);
        CTLMSG_RING_INFO Ring = {Direction, 0, 0, 2, nullptr, 0, 0};
        MiniportMessage(CTLMSG_REGISTER_RING, &Ring);
        CTLMSG_EVENT_INFO Event = {Direction, 0, 0, 0, nullptr};
        MiniportMessage(CTLMSG_REGISTER_NOTIFICATION, &Event);
    }
}

NTSTATUS MiniportPnp(PDEVICE_OBJECT Device, PIRP Irp)
{
    UCHAR Minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;
    Fixture.PnpSeen.push_back(Minor);
    switch (Minor) {
    case IRP_MN_START_DEVICE:
        return StartDevice(Irp);
    case IRP_MN_REMOVE_DEVICE: {
        WithdrawFromTheCore();
        Irp->IoStatus.Status = STATUS_SUCCESS;
        PDEVICE_OBJECT Lower = Fixture.Lower;
        NTSTATUS Status = PassDown(Irp);
        IoDetachDevice(Lower);
        IoDeleteDevice(Device);
        Fixture.Self = nullptr;
        return Status;
    }
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_STOP_DEVICE:
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(Irp);
    default:
        return PassDown(Irp);
    }
}

NTSTATUS MiniportPower(PDEVICE_OBJECT, PIRP Irp)
{
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    return PoCallDriver(Fixture.Lower, Irp);
}

NTSTATUS MiniportAddDevice(PDRIVER_OBJECT Driver, PDEVICE_OBJECT Pdo)
{
    PDEVICE_OBJECT Device = nullptr;
    NTSTATUS Status = IoCreateDevice(Driver, 0, nullptr, FILE_DEVICE_KS, FILE_DEVICE_SECURE_OPEN, FALSE, &Device);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    Fixture.Self = Device;
    Fixture.Lower = IoAttachDeviceToDeviceStack(Device, Pdo);
    Fixture.QueryStatus = STATUS_UNSUCCESSFUL;
    Fixture.PnpSeen.clear();
    Device->Flags |= DO_POWER_PAGABLE;
    Device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

} // namespace

MINIPORT_FIXTURE *MiniportFixture()
{
    return &Fixture;
}

NTSTATUS MiniportFixtureDriverEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING)
{
    Driver->DriverExtension->AddDevice = MiniportAddDevice;
    Driver->MajorFunction[IRP_MJ_PNP] = MiniportPnp;
    Driver->MajorFunction[IRP_MJ_POWER] = MiniportPower;
    return STATUS_SUCCESS;
}

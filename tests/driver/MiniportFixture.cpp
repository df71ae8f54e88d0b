/*
 * MiniportFixture.cpp - the stand-in for TavikWDM on the child device (see
 * MiniportFixture.h): the pass-through driver, which at START queries the
 * ControlDirectInterface and at REMOVE withdraws what TavikWDM would have
 * registered before the child gets its REMOVE.
 *
 * Kernel-mode test code on the stand-in kernel, PASSIVE_LEVEL.
 */
#include "MiniportFixture.h"

#include "PassDriver.h"

namespace {

// The single instance behind MiniportFixture() and the callbacks below. It sits at namespace
// scope, so what it recorded stays readable after the device's removal, until the next Added
// resets it.
MINIPORT_FIXTURE Fixture;

// Completion routine for the synchronous query. It wakes the waiting thread and returns
// STATUS_MORE_PROCESSING_REQUIRED, so the I/O manager stops completing the IRP; the caller still
// owns it, reads its status and frees it with IoFreeIrp.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID Context)
{
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* IRP_MN_QUERY_INTERFACE for the direct-call record, to the child PDO. */
NTSTATUS QueryDirectInterface()
{
    // The IRP gets one stack location per driver below, so Lower must already be set by Added
    // before START arrives.
    PIRP Irp = IoAllocateIrp(Fixture.Lower->StackSize, FALSE);
    if (Irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KEVENT Done;
    KeInitializeEvent(&Done, NotificationEvent, FALSE);
    // A PnP IRP starts as STATUS_NOT_SUPPORTED, so a query that no driver below handles returns
    // that status.
    Irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION Stack = IoGetNextIrpStackLocation(Irp);
    Stack->MajorFunction = IRP_MJ_PNP;
    Stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
    Stack->Parameters.QueryInterface.InterfaceType = &GUID_DEVINTERFACE_USB_CONTROL;
    Stack->Parameters.QueryInterface.Size = sizeof(CONTROL_DIRECT_INTERFACE);
    Stack->Parameters.QueryInterface.Version = CONTROL_DIRECT_INTERFACE_VERSION;
    Stack->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&Fixture.Direct);
    // The routine runs on success, error and cancel alike, so the wait below always ends and the
    // stack-resident event is never touched after return.
    IoSetCompletionRoutine(Irp, SignalDone, &Done, TRUE, TRUE, TRUE);
    IoCallDriver(Fixture.Lower, Irp);
    KeWaitForSingleObject(&Done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS Status = Irp->IoStatus.Status;
    IoFreeIrp(Irp);
    return Status;
}

NTSTATUS Added(PDEVICE_OBJECT Device, PDEVICE_OBJECT)
{
    Fixture.Self = Device;
    Fixture.Lower = PassLowerDevice(Device);
    // Reset here so that a REMOVE after a failed or missing START skips the withdrawal in
    // Stopping.
    Fixture.QueryStatus = STATUS_UNSUCCESSFUL;
    Fixture.PnpSeen.clear();
    return STATUS_SUCCESS;
}

NTSTATUS Arrived(PDEVICE_OBJECT, UCHAR Minor)
{
    Fixture.PnpSeen.push_back(Minor);
    return STATUS_SUCCESS;
}

NTSTATUS Started(PDEVICE_OBJECT)
{
    // Zeroing leaves MessageDisPatch null if the query fails, which Stopping checks. Reserved30 is
    // preset so tests can tell whether the child wrote that field.
    RtlFillMemory(&Fixture.Direct, sizeof(Fixture.Direct), 0);
    Fixture.Direct.Reserved30 = kUntouchedReserved;
    Fixture.QueryStatus = QueryDirectInterface();
    if (NT_SUCCESS(Fixture.QueryStatus)) {
        // Both messages call through the interface just returned, so they are sent only when the
        // query succeeded.
        MiniportMessage(CTLMSG_GET_BUFFER_SIZE, &Fixture.BufferSize);
        MiniportMessage(CTLMSG_GET_SAMPLE_RATE, &Fixture.SampleRate);
    }
    Fixture.Starts++;
    return STATUS_SUCCESS;
}

/* What TavikWDM gives back before its streams and rings go. */
VOID Stopping(PDEVICE_OBJECT, UCHAR Minor)
{
    if (Minor != IRP_MN_REMOVE_DEVICE || !NT_SUCCESS(Fixture.QueryStatus) ||
        Fixture.Direct.MessageDisPatch == nullptr) {
        return;
    }
    // Runs for directions 0 and 1. For each, the channels stop first, then the ring and the
    // notification event are sent again with null pointers and zero sizes.
    for (ULONG Direction = 0; Direction < 2; Direction++) {
        CTLMSG_CHANNEL_INFO Channels = {Direction, 0, 0, 2};
        MiniportMessage(CTLMSG_STOP_CHANNELS, &Channels);
        CTLMSG_RING_INFO Ring = {Direction, 0, 0, 2, nullptr, 0, 0};
        MiniportMessage(CTLMSG_REGISTER_RING, &Ring);
        CTLMSG_EVENT_INFO Event = {Direction, 0, 0, 0, nullptr};
        MiniportMessage(CTLMSG_REGISTER_NOTIFICATION, &Event);
    }
}

VOID Removed(PDEVICE_OBJECT)
{
    // Only Self is cleared; the rest of the record stays for the test to inspect.
    Fixture.Self = nullptr;
}

constexpr PASS_DRIVER_OPTIONS kMiniport = {
    .DeviceType = FILE_DEVICE_KS,
    .Characteristics = FILE_DEVICE_SECURE_OPEN,
    .Flags = DO_POWER_PAGABLE,
    .Added = Added,
    .Arrived = Arrived,
    .Started = Started,
    .Stopping = Stopping,
    .Removed = Removed,
};

} // namespace

MINIPORT_FIXTURE *MiniportFixture()
{
    return &Fixture;
}

NTSTATUS MiniportFixtureDriverEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING)
{
    return PassDriverInitialize(Driver, &kMiniport);
}

/*
 * FixtureFunction.cpp - FixFunc, the tests' pass-through driver bound to
 * FixBus's children. It registers a device interface with the reference
 * string "Ref" in AddDevice and enables it at start; at start it also asks
 * its bus for the direct-call interface and a DMA adapter and counts its
 * starts in its driver key. It answers creates and the fixture device controls, pends one
 * request until surprise removal, and keeps a simple power policy (a device
 * power request for itself before a system sleep goes down, and after a
 * system wake has come back up). Test code on the stand-in kernel; log lines
 * "funcN ...".
 */
#include "FixtureDrivers.h"

#include <KernelProcess.h>
#include <PassDriver.h>

#include <stdio.h>

namespace {

// The highest child index StartCounts can hold. Slot 0 counts as the index a device has before its
// first start.
constexpr ULONG MaxDevices = 4;

// Per-device state of FixFunc, kept in the device extension and reached through Ext.
struct FUNC_EXTENSION {
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT Pdo;
    ULONG Index; /* from the bus interface; 0 before the first start */
    FIXTURE_BUS_INTERFACE Bus;
    // The one IOCTL_FIX_PEND request. It is swapped atomically, because the dispatch routine, the
    // cancel routine and surprise removal all race to claim it.
    PIRP Pending;
    PVOID Block; /* the mapped block and its mapping */
    ULONG BlockBytes;
    PMDL Mdl;
    PVOID UserAddress;
};

// Indexed directly by child index, so it holds indices 0 to MaxDevices. It is cleared again at
// each DriverEntry.
ULONG StartCounts[MaxDevices + 1];

FUNC_EXTENSION *Ext(PDEVICE_OBJECT Device)
{
    return (FUNC_EXTENSION *)Device->DeviceExtension;
}

/* IRP_MN_QUERY_INTERFACE to the top of the own stack; the bus answers. */
NTSTATUS QueryBusInterface(PDEVICE_OBJECT Device)
{
    KEVENT Done;
    IO_STATUS_BLOCK Io;
    KeInitializeEvent(&Done, NotificationEvent, FALSE);
    // The query starts at the top of the device's own stack and travels down to the PDO. The
    // reference taken here is dropped on both return paths.
    PDEVICE_OBJECT Top = IoGetAttachedDeviceReference(Device);
    PIRP Irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, Top, nullptr, 0, nullptr, &Done, &Io);
    if (Irp == nullptr) {
        ObDereferenceObject(Top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A PnP request must start as STATUS_NOT_SUPPORTED, so if no driver answers, the query reads
    // as unsupported.
    Irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION Stack = IoGetNextIrpStackLocation(Irp);
    Stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
    Stack->Parameters.QueryInterface.InterfaceType = &GUID_FIXTURE_BUS_INTERFACE;
    Stack->Parameters.QueryInterface.Size = sizeof(FIXTURE_BUS_INTERFACE);
    Stack->Parameters.QueryInterface.Version = 1;
    // The bus writes the interface straight into the extension's Bus field, including the context
    // and the InterfaceDereference that ReleaseBusInterface calls later.
    Stack->Parameters.QueryInterface.Interface = (PINTERFACE)&Ext(Device)->Bus;
    // The wait is needed only when the request pended. Either way Io holds the final status once
    // the request has completed.
    if (IoCallDriver(Top, Irp) == STATUS_PENDING)
        KeWaitForSingleObject(&Done, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(Top);
    return Io.Status;
}

/* Reads, increments and writes the start count in the driver key. */
ULONG CountStart(FUNC_EXTENSION *E)
{
    HANDLE Key = nullptr;
    // If the key cannot be opened, the start is not counted and 0 is recorded.
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(E->Pdo, PLUGPLAY_REGKEY_DRIVER, STANDARD_RIGHTS_ALL, &Key)))
        return 0;
    UNICODE_STRING Name = RTL_CONSTANT_STRING(u"StartCount");
    UCHAR Buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
    ULONG Length = 0;
    ULONG Count = 0;
    // A missing value leaves Count at 0, so the first start writes 1, and a start that reads 1
    // writes 2.
    if (NT_SUCCESS(ZwQueryValueKey(Key, &Name, KeyValuePartialInformation, Buffer, sizeof(Buffer), &Length)))
        memcpy(&Count, ((PKEY_VALUE_PARTIAL_INFORMATION)Buffer)->Data, sizeof(Count));
    ++Count;
    ZwSetValueKey(Key, &Name, 0, REG_DWORD, &Count, sizeof(Count));
    ZwClose(Key);
    return Count;
}

// Drops the reference once and clears the pointer, so a second call does nothing. Started and the
// removal path both call it.
void ReleaseBusInterface(FUNC_EXTENSION *E)
{
    if (E->Bus.Header.InterfaceDereference != nullptr)
        E->Bus.Header.InterfaceDereference(E->Bus.Header.Context);
    E->Bus.Header.InterfaceDereference = nullptr;
}

NTSTATUS Started(PDEVICE_OBJECT Device)
{
    FUNC_EXTENSION *E = Ext(Device);
    ReleaseBusInterface(E); /* a start after a stop asks again */
    NTSTATUS Status = QueryBusInterface(Device);
    if (NT_SUCCESS(Status)) {
        // Index is taken from the bus before the FailStartChild check, so the configuration names
        // children by the bus's own numbering.
        E->Index = E->Bus.ChildIndex(E->Bus.Header.Context);
        if (FixtureConfig.FailStartChild == E->Index)
            Status = STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    // The start count and the DMA query run only when the interface query succeeded and the start
    // was not failed on purpose.
    if (NT_SUCCESS(Status)) {
        StartCounts[E->Index] = CountStart(E);
        DEVICE_DESCRIPTION Description{};
        ULONG MapRegisters = 0;
        PDMA_ADAPTER Adapter = IoGetDmaAdapter(E->Pdo, &Description, &MapRegisters);
        // The log says "adapter" only when an adapter came back together with exactly one map
        // register.
        FixtureLog("func%u DMA %s", E->Index, Adapter != nullptr && MapRegisters == 1 ? "adapter" : "none");
    }
    // If the interface query failed, Index keeps its old value, which is 0 before the first start.
    FixtureLog("func%u started 0x%08X", E->Index, (unsigned)Status);
    return Status;
}

NTSTATUS Arrived(PDEVICE_OBJECT Device, UCHAR Minor)
{
    FUNC_EXTENSION *E = Ext(Device);
    FixtureLog("func%u %s", E->Index, FixtureMinorName(Minor));
    // Fails only the configured child's query stop or query remove. Every other minor code
    // succeeds after being logged.
    if ((Minor == IRP_MN_QUERY_STOP_DEVICE && FixtureConfig.VetoQueryStopChild == E->Index) ||
        (Minor == IRP_MN_QUERY_REMOVE_DEVICE && FixtureConfig.VetoQueryRemoveChild == E->Index))
        return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

VOID Stopping(PDEVICE_OBJECT Device, UCHAR Minor)
{
    FUNC_EXTENSION *E = Ext(Device);
    if (Minor == IRP_MN_SURPRISE_REMOVAL) {
        // Taking the pointer out atomically means that only one of this path and FuncCancelPending
        // can claim the request.
        PIRP Pending = (PIRP)InterlockedExchangePointer((PVOID volatile *)&E->Pending, nullptr);
        // A null result from IoSetCancelRoutine means the cancel routine is already running and
        // will complete the request itself.
        if (Pending != nullptr && IoSetCancelRoutine(Pending, nullptr) != nullptr)
            PassComplete(Pending, STATUS_DELETE_PENDING, 0);
    } else if (Minor == IRP_MN_REMOVE_DEVICE) {
        ReleaseBusInterface(E);
    }
}

/* ---- power -------------------------------------------------------------- */

VOID DeviceDownDone(PDEVICE_OBJECT Device, UCHAR Minor, POWER_STATE State, PVOID Context, PIO_STATUS_BLOCK Io)
{
    /* The device is in D3: now the system request goes down. */
    auto SystemIrp = (PIRP)Context;
    // The system request's current stack location still belongs to this device, so its
    // DeviceObject is the FDO.
    auto Fdo = IoGetCurrentIrpStackLocation(SystemIrp)->DeviceObject;
    // The next power request is allowed before the system request is passed down; FuncPower has
    // already marked it pending.
    PoStartNextPowerIrp(SystemIrp);
    IoCopyCurrentIrpStackLocationToNext(SystemIrp);
    PoCallDriver(PassLowerDevice(Fdo), SystemIrp);
}

VOID DeviceUpDone(PDEVICE_OBJECT Device, UCHAR Minor, POWER_STATE State, PVOID Context, PIO_STATUS_BLOCK Io)
{
    auto SystemIrp = (PIRP)Context;
    // The system request ends with the status of the D0 request.
    SystemIrp->IoStatus.Status = Io->Status;
    PoStartNextPowerIrp(SystemIrp);
    // This completes the request again, which resumes the completion that SystemUpDone stopped and
    // lets it continue to the drivers above.
    IoCompleteRequest(SystemIrp, IO_NO_INCREMENT);
}

NTSTATUS SystemUpDone(PDEVICE_OBJECT Device, PIRP Irp, PVOID Context)
{
    /* The lower drivers are up: ask for D0 and complete the system request
       when the device is there. */
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    // The D0 request goes to the PDO so that it runs through the whole stack, this FDO included.
    POWER_STATE D0;
    D0.DeviceState = PowerDeviceD0;
    PoRequestPowerIrp(Ext(Device)->Pdo, IRP_MN_SET_POWER, D0, DeviceUpDone, Irp, nullptr);
    // Stops completion here. The system request is held until DeviceUpDone runs after D0.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS FuncPower(PDEVICE_OBJECT Device, PIRP Irp)
{
    FUNC_EXTENSION *E = Ext(Device);
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    FixtureLog("func%u %s", E->Index, FixturePowerText(Stack).c_str());
    // Only a system set-power request is held back. Waking sends it down first and then asks for
    // D0. Sleeping asks for D3 first and only then sends it down.
    if (Stack->MinorFunction == IRP_MN_SET_POWER && Stack->Parameters.Power.Type == SystemPowerState) {
        IoMarkIrpPending(Irp);
        if (Stack->Parameters.Power.State.SystemState == PowerSystemWorking) {
            IoCopyCurrentIrpStackLocationToNext(Irp);
            IoSetCompletionRoutine(Irp, SystemUpDone, nullptr, TRUE, TRUE, TRUE);
            PoCallDriver(PassLowerDevice(Device), Irp);
        } else {
            POWER_STATE D3;
            D3.DeviceState = PowerDeviceD3;
            PoRequestPowerIrp(E->Pdo, IRP_MN_SET_POWER, D3, DeviceDownDone, Irp, nullptr);
        }
        // Matches the IoMarkIrpPending above; DeviceDownDone or DeviceUpDone finishes the request.
        return STATUS_PENDING;
    }
    // Records this device's new power state before the device request goes on down.
    if (Stack->MinorFunction == IRP_MN_SET_POWER && Stack->Parameters.Power.Type == DevicePowerState)
        PoSetPowerState(Device, DevicePowerState, Stack->Parameters.Power.State);
    // Queries and device requests are passed down unchanged. A system query can still be vetoed
    // below by the child PDO.
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    return PoCallDriver(PassLowerDevice(Device), Irp);
}

/* ---- requests ------------------------------------------------------------ */

NTSTATUS FuncCreateClose(PDEVICE_OBJECT Device, PIRP Irp)
{
    FUNC_EXTENSION *E = Ext(Device);
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    // Anything that is not a create or a cleanup is logged as CLOSE; kFixFunc routes all three
    // here.
    const char *What = Stack->MajorFunction == IRP_MJ_CREATE    ? "CREATE"
                       : Stack->MajorFunction == IRP_MJ_CLEANUP ? "CLEANUP"
                                                                : "CLOSE";
    char Name[64] = {};
    PUNICODE_STRING FileName = &Stack->FileObject->FileName;
    // Each UTF-16 unit is cut to one byte, and at most 63 are copied so the terminator survives. A
    // 100-character name logs only its first 63.
    for (size_t I = 0; I < FileName->Length / sizeof(WCHAR) && I + 1 < sizeof(Name); ++I)
        Name[I] = (char)FileName->Buffer[I];
    /* A cleanup and a close say which process's context they run in. */
    std::string Context = Stack->MajorFunction == IRP_MJ_CREATE ? "" : " in " + KhProcessName(IoGetCurrentProcess());
    FixtureLog("func%u %s '%s' %s%s", E->Index, What, Name, Irp->RequestorMode == UserMode ? "user" : "kernel",
               Context.c_str());
    // Create, cleanup and close always succeed.
    return PassComplete(Irp, STATUS_SUCCESS, 0);
}

// Frees the MDL and the pool but does not unmap them; IOCTL_FIX_UNMAP unmaps first. Clearing all
// three fields makes Block == nullptr mean "nothing mapped".
void FreeBlock(FUNC_EXTENSION *E)
{
    if (E->Mdl != nullptr)
        IoFreeMdl(E->Mdl);
    if (E->Block != nullptr)
        ExFreePoolWithTag(E->Block, 'cnuF');
    E->Mdl = nullptr;
    E->Block = nullptr;
    E->UserAddress = nullptr;
}

/* A pending request is given back when its thread's process ends. */
VOID FuncCancelPending(PDEVICE_OBJECT Device, PIRP Irp)
{
    // The cancel spin lock is released first, so the rest of the routine runs without holding it.
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    FUNC_EXTENSION *E = Ext(Device);
    // Pending is cleared only if it still holds this request, so a request stored there later is
    // left alone.
    InterlockedCompareExchangePointer((PVOID volatile *)&E->Pending, nullptr, Irp);
    FixtureLog("func%u cancelled", E->Index);
    PassComplete(Irp, STATUS_CANCELLED, 0);
}

NTSTATUS FuncDeviceControl(PDEVICE_OBJECT Device, PIRP Irp)
{
    FUNC_EXTENSION *E = Ext(Device);
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG In = Stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG Out = Stack->Parameters.DeviceIoControl.OutputBufferLength;
    // For buffered controls, the input and the output share this one system buffer.
    auto Buffer = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    switch (Stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_FIX_ECHO: {
        // The reversal happens in place, so the output must be able to hold the whole input.
        if (Out < In)
            return PassComplete(Irp, STATUS_BUFFER_TOO_SMALL, 0);
        // Swaps from both ends. For In = 3, "abc" becomes "cba" after one swap, and the middle
        // byte stays where it is. In = 0 returns no bytes.
        for (ULONG I = 0; I < In / 2; ++I) {
            UCHAR T = Buffer[I];
            Buffer[I] = Buffer[In - 1 - I];
            Buffer[In - 1 - I] = T;
        }
        return PassComplete(Irp, STATUS_SUCCESS, In);
    }
    case IOCTL_FIX_FAIL:
        // The whole output is filled even though the request fails, and Information reports all of
        // it.
        memset(Buffer, 0xEE, Out);
        return PassComplete(Irp, STATUS_INVALID_PARAMETER, Out);
    case IOCTL_FIX_PEND:
        IoMarkIrpPending(Irp);
        // The request is stored before the cancel routine is set, so a cancel that arrives at once
        // finds it in Pending.
        InterlockedExchangePointer((PVOID volatile *)&E->Pending, Irp);
        IoSetCancelRoutine(Irp, FuncCancelPending);
        // If the request was already cancelled and the cancel routine was reclaimed, it is
        // completed here. If the routine was not reclaimed, FuncCancelPending completes it.
        if (Irp->Cancel && IoSetCancelRoutine(Irp, nullptr) != nullptr) {
            InterlockedCompareExchangePointer((PVOID volatile *)&E->Pending, nullptr, Irp);
            PassComplete(Irp, STATUS_CANCELLED, 0);
            return STATUS_PENDING;
        }
        FixtureLog("func%u pending", E->Index);
        return STATUS_PENDING;
    case IOCTL_FIX_MAP: {
        // Each device holds one block at a time, so a second MAP before an UNMAP is rejected.
        if (In < sizeof(ULONG) || Out < sizeof(FIXTURE_MAPPING) || E->Block != nullptr)
            return PassComplete(Irp, STATUS_INVALID_PARAMETER, 0);
        memcpy(&E->BlockBytes, Buffer, sizeof(ULONG));
        E->Block = ExAllocatePool2(POOL_FLAG_NON_PAGED, E->BlockBytes, 'cnuF');
        // An MDL is built only if the pool allocation succeeded.
        E->Mdl = E->Block != nullptr ? IoAllocateMdl(E->Block, E->BlockBytes, FALSE, FALSE, nullptr) : nullptr;
        if (E->Mdl != nullptr) {
            // Fills in the MDL's page array for the nonpaged block; the user mapping below needs
            // it.
            MmBuildMdlForNonPagedPool(E->Mdl);
            E->UserAddress = MmMapLockedPagesSpecifyCache(E->Mdl, UserMode, MmCached, nullptr, FALSE,
                                                          NormalPagePriority | MdlMappingNoExecute);
        }
        // Any failure in the allocate, describe and map chain leaves UserAddress null. FreeBlock
        // then releases whatever part was set up.
        if (E->UserAddress == nullptr) {
            FreeBlock(E);
            return PassComplete(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        }
        // Both addresses are returned, so a test can compare the caller's view with the kernel's.
        FIXTURE_MAPPING Mapping{(ULONG64)E->UserAddress, (ULONG64)E->Block};
        memcpy(Buffer, &Mapping, sizeof(Mapping));
        return PassComplete(Irp, STATUS_SUCCESS, sizeof(Mapping));
    }
    case IOCTL_FIX_UNMAP:
        if (E->Block == nullptr)
            return PassComplete(Irp, STATUS_INVALID_DEVICE_STATE, 0);
        // The user mapping is removed before the MDL and the pool are freed.
        MmUnmapLockedPages(E->UserAddress, E->Mdl);
        FreeBlock(E);
        return PassComplete(Irp, STATUS_SUCCESS, 0);
    case IOCTL_FIX_FILL:
        if (E->Block == nullptr || In < 1 || Out < 1)
            return PassComplete(Irp, STATUS_INVALID_DEVICE_STATE, 0);
        // The fill is written through the kernel address. The first byte is read back so the test
        // can check that its own mapping shows the same value.
        memset(E->Block, Buffer[0], E->BlockBytes);
        Buffer[0] = *(PUCHAR)E->Block;
        return PassComplete(Irp, STATUS_SUCCESS, 1);
    case IOCTL_FIX_REFERENCE: {
        if (In < sizeof(FIXTURE_REFERENCE))
            return PassComplete(Irp, STATUS_INVALID_PARAMETER, 0);
        FIXTURE_REFERENCE Request;
        memcpy(&Request, Buffer, sizeof(Request));
        PVOID Object = nullptr;
        // UserMode makes the handle be checked as the caller's. With AsEvent set to 0 the object
        // type is null, so an object of any type is accepted.
        NTSTATUS Status = ObReferenceObjectByHandle((HANDLE)Request.Handle, 0,
                                                   Request.AsEvent ? *ExEventObjectType : nullptr, UserMode, &Object,
                                                   nullptr);
        if (NT_SUCCESS(Status)) {
            // The event is set only when the reference asked for the event type.
            if (Request.AsEvent)
                KeSetEvent((PKEVENT)Object, IO_NO_INCREMENT, FALSE);
            ObDereferenceObject(Object);
        }
        // The status of the reference is returned, whether it succeeded or failed.
        return PassComplete(Irp, Status, 0);
    }
    default:
        return PassComplete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

NTSTATUS FuncAdded(PDEVICE_OBJECT Fdo, PDEVICE_OBJECT Pdo)
{
    FUNC_EXTENSION *E = Ext(Fdo);
    // Keeps the FDO and the PDO. Index is assigned only at start, so AddDevice logs without a
    // number.
    E->Self = Fdo;
    E->Pdo = Pdo;
    FixtureLog("func AddDevice");
    return STATUS_SUCCESS;
}

VOID FuncUnload(PDRIVER_OBJECT Driver)
{
    FixtureLog("func Unload");
}

// Create, close and cleanup share one handler. The interface class and the "Ref" reference string
// are handed to the pass library with these options.
constexpr PASS_DRIVER_OPTIONS kFixFunc = {
    .ExtensionBytes = sizeof(FUNC_EXTENSION),
    .Characteristics = FILE_DEVICE_SECURE_OPEN,
    .Flags = DO_POWER_PAGABLE | DO_BUFFERED_IO,
    .InterfaceClass = &GUID_FIXTURE_INTERFACE,
    .ReferenceString = u"Ref",
    .Added = FuncAdded,
    .Arrived = Arrived,
    .Started = Started,
    .Stopping = Stopping,
    .Unload = FuncUnload,
    .Create = FuncCreateClose,
    .Close = FuncCreateClose,
    .Cleanup = FuncCreateClose,
    .DeviceControl = FuncDeviceControl,
    .Power = FuncPower,
};

} // namespace

NTSTATUS FixFuncDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    FixtureLog("func DriverEntry");
    // Counts from an earlier load of the driver do not carry over into this one.
    for (ULONG &Count : StartCounts)
        Count = 0;
    return PassDriverInitialize(DriverObject, &kFixFunc);
}

ULONG FixFuncStartCount(ULONG Index)
{
    // Any index past MaxDevices reads as 0.
    return Index <= MaxDevices ? StartCounts[Index] : 0;
}

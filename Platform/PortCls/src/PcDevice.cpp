/*
 * PcDevice.cpp - the adapter-driver side of libportcls: the driver's
 * dispatch table and AddDevice, the FDO with its PortCls record, the
 * dispatch of every request (plug and play, power, kernel streaming), the
 * start routine on IRP_MN_START_DEVICE, the teardown of subdevices at stop
 * and removal, and device power through the adapter's
 * IAdapterPowerManagement.
 *
 * Kernel mode. PnP and power requests arrive at PASSIVE_LEVEL, one at a time
 * per device; the port driver is the power policy owner of its stack and
 * turns system power requests into device power requests.
 */
#include "PcPrivate.h"

#include <mutex>
#include <vector>

namespace {

/* Slot of the device extension that points to the PC_DEVICE. */
constexpr ULONG DeviceSlot = 0;

// Guards the list that HostDevices returns; PcRegisterDeviceForHost and PcForEachDevice hold it
// for every access.
std::mutex HostDevicesLock;
std::vector<PC_DEVICE *> &HostDevices()
{
    // Allocated on first use and never deleted, so no destructor runs on the list at exit and it
    // stays usable for as long as the program runs.
    static std::vector<PC_DEVICE *> *Devices = new std::vector<PC_DEVICE *>;
    return *Devices;
}

/* PortCls keeps nothing per driver: its devices are gone before the unload
   (the I/O manager checks that). */
VOID PcDriverUnload(PDRIVER_OBJECT DriverObject)
{
    PAGED_CODE();
}

// Completion routine of ForwardAndWait, with Context pointing to that function's stack event.
// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion here, so the IRP stays valid and the
// caller completes it again after the wait.
NTSTATUS SignalCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* Passes the request down and waits for the lower drivers to finish it;
   the caller completes it. */
NTSTATUS ForwardAndWait(PC_DEVICE *Device, PIRP Irp)
{
    // The event lives on this stack. The function waits for it whenever the lower driver pends, so
    // the completion routine never signals a frame that has already returned.
    KEVENT Done;
    KeInitializeEvent(&Done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, SignalCompletion, &Done, TRUE, TRUE, TRUE);
    NTSTATUS Status = IoCallDriver(Device->Lower, Irp);
    // When the lower driver does not pend, the status IoCallDriver returned is already the final
    // one and no wait is needed.
    if (Status == STATUS_PENDING) {
        KeWaitForSingleObject(&Done, Executive, KernelMode, FALSE, nullptr);
        Status = Irp->IoStatus.Status;
    }
    return Status;
}

// Passes the request down without a completion routine, and the next driver reuses this stack
// location. The request must not be touched after the call.
NTSTATUS ForwardAndForget(PC_DEVICE *Device, PIRP Irp)
{
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(Device->Lower, Irp);
}

// Information defaults to 0. StartDevice and QueryCapabilities pass on the value the lower drivers
// left, so it survives completion.
NTSTATUS CompleteRequest(PIRP Irp, NTSTATUS Status, ULONG_PTR Information = 0)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

/* Stop, surprise removal and removal: the device's subdevices, physical
   connections and power interface go. Open filters and pins keep their
   ports until their handles are closed. */
void TearDownDevice(PC_DEVICE *Device)
{
    PcUnregisterAllSubdevices(Device);
    // The pointer is cleared before Release. A removal that follows a surprise removal then finds
    // nullptr here, so the interface is released only once.
    PADAPTERPOWERMANAGEMENT PowerManagement = Device->PowerManagement;
    Device->PowerManagement = nullptr;
    if (PowerManagement != nullptr)
        PowerManagement->Release();
    // The callback pair is dropped together with the interface, so none of the adapter's power
    // handling survives a stop.
    Device->PowerControlCallback = nullptr;
    Device->PowerControlContext = nullptr;
}

NTSTATUS StartDevice(PC_DEVICE *Device, PIRP Irp)
{
    // Start goes down first. The adapter's start routine runs only after the drivers below have
    // started the hardware, and it does not run at all if they failed.
    NTSTATUS Status = ForwardAndWait(Device, Irp);
    if (NT_SUCCESS(Status)) {
        POWER_STATE D0;
        D0.DeviceState = PowerDeviceD0;
        // The device is recorded as D0 before the adapter's routine runs, so any power request
        // that arrives from within that routine compares against D0.
        PoSetPowerState(Device->Fdo, DevicePowerState, D0);
        Device->DevicePowerState = PowerDeviceD0;
        /* The lower stack has started; now the adapter builds its subdevices. */
        Status = Device->StartDevice(Device->Fdo, Irp, nullptr);
        // On failure PnpState keeps its value (NotStarted after AddDevice), so system power
        // transitions send no device power requests for this device.
        if (NT_SUCCESS(Status))
            Device->PnpState = PC_PNP_STATE::Started;
        else
            PC_TRACE(DPFLTR_WARNING_LEVEL, "start routine of FDO %p failed with 0x%08X\n", (void *)Device->Fdo,
                     (unsigned)Status);
    }
    // Completed here in every case, because ForwardAndWait's completion routine held the IRP back.
    // Information from the lower drivers is passed through.
    return CompleteRequest(Irp, Status, Irp->IoStatus.Information);
}

// Read under the same device mutex that PcKsAttachObject and PcKsClose use to update the count.
// The answer can be stale by the time the caller acts on it.
BOOLEAN HasOpenObjects(PC_DEVICE *Device)
{
    PcMutexAcquire(&Device->Lock);
    BOOLEAN Open = Device->ObjectCount != 0;
    PcMutexRelease(&Device->Lock);
    return Open;
}

NTSTATUS QueryCapabilities(PC_DEVICE *Device, PIRP Irp)
{
    // The lower drivers fill in the capabilities first, and the adapter then amends the same
    // structure in place.
    NTSTATUS Status = ForwardAndWait(Device, Irp);
    PDEVICE_CAPABILITIES Capabilities = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceCapabilities.Capabilities;
    if (NT_SUCCESS(Status)) {
        if (Device->PowerManagement != nullptr)
            Status = Device->PowerManagement->QueryDeviceCapabilities(Capabilities);
        // The copy is taken whenever the lower drivers succeeded, even if the adapter's call
        // failed. DeviceStateFor reads its DeviceState table for system power requests.
        Device->Capabilities = *Capabilities;
        Device->CapabilitiesKnown = TRUE;
    }
    return CompleteRequest(Irp, Status, Irp->IoStatus.Information);
}

NTSTATUS RemoveDevice(PC_DEVICE *Device, PIRP Irp)
{
    // Subdevices are unregistered before the request goes down to the lower drivers.
    TearDownDevice(Device);
    Device->PnpState = PC_PNP_STATE::Removed;
    PcMutexAcquire(&Device->Lock);
    PC_VERIFY(Device->ObjectCount == 0, "removal of an adapter device with open filters or pins");
    PcMutexRelease(&Device->Lock);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    NTSTATUS Status = ForwardAndForget(Device, Irp);
    // Fdo is read into a local because Device is freed before the device object is deleted.
    PDEVICE_OBJECT Fdo = Device->Fdo;
    IoDetachDevice(Device->Lower);
    PcRegisterDeviceForHost(Device, FALSE);
    ((PVOID *)Fdo->DeviceExtension)[DeviceSlot] = nullptr;
    Device->Signature = 0;
    ExFreePoolWithTag(Device, PcTagDevice);
    // Deleted last, because the device object carries the extension that held Device.
    IoDeleteDevice(Fdo);
    return Status;
}

NTSTATUS DispatchPnp(PC_DEVICE *Device, PIRP Irp)
{
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    switch (Stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return StartDevice(Device, Irp);
    case IRP_MN_QUERY_STOP_DEVICE:
    // Query stop and query remove share one veto. Any open filter or pin (ObjectCount above zero)
    // fails the query with STATUS_DEVICE_BUSY, and the request does not go down.
    case IRP_MN_QUERY_REMOVE_DEVICE:
        /* Streams in use keep the device: the audio engine closes its pins
           when its endpoints go away, not before. */
        if (HasOpenObjects(Device))
            return CompleteRequest(Irp, STATUS_DEVICE_BUSY);
        // Agreement is signalled by setting the status before passing the request down. The
        // drivers below complete it.
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return ForwardAndForget(Device, Irp);
    // The query changed nothing, so a cancel only reports success down the stack.
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return ForwardAndForget(Device, Irp);
    case IRP_MN_STOP_DEVICE:
        // Stop tears down the subdevices but keeps Device and the FDO. A later START_DEVICE runs
        // the adapter's start routine again.
        TearDownDevice(Device);
        Device->PnpState = PC_PNP_STATE::Stopped;
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return ForwardAndForget(Device, Irp);
    case IRP_MN_SURPRISE_REMOVAL:
        TearDownDevice(Device);
        // Only RemoveDevice sets Removed. After a surprise removal, Device stays alive until the
        // remove request arrives.
        Device->PnpState = PC_PNP_STATE::SurpriseRemoved;
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return ForwardAndForget(Device, Irp);
    case IRP_MN_REMOVE_DEVICE:
        return RemoveDevice(Device, Irp);
    case IRP_MN_QUERY_CAPABILITIES:
        return QueryCapabilities(Device, Irp);
    default:
        // Other PnP requests go down with their status untouched.
        return ForwardAndForget(Device, Irp);
    }
}

/* ---- power ----------------------------------------------------------------- */

struct POWER_WAIT {
    // DevicePowerDone signals this when the requested power IRP has completed, and Status carries
    // that IRP's final status back to RequestDevicePower.
    KEVENT Done;
    NTSTATUS Status;
};

VOID DevicePowerDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                     PIO_STATUS_BLOCK IoStatus)
{
    auto Wait = (POWER_WAIT *)Context;
    Wait->Status = IoStatus->Status;
    KeSetEvent(&Wait->Done, IO_NO_INCREMENT, FALSE);
}

// Maps a system power state to the device state to request. Working always gives D0. Other states
// use the cached capabilities' DeviceState entry when it is known, in range and specified, and D3
// otherwise. For example, if the capabilities map S3 to D2, S3 gives D2; before the first
// capabilities query it gives D3.
DEVICE_POWER_STATE DeviceStateFor(PC_DEVICE *Device, SYSTEM_POWER_STATE SystemState)
{
    if (SystemState == PowerSystemWorking)
        return PowerDeviceD0;
    if (Device->CapabilitiesKnown && SystemState < PowerSystemMaximum &&
        Device->Capabilities.DeviceState[SystemState] != PowerDeviceUnspecified)
        return Device->Capabilities.DeviceState[SystemState];
    return PowerDeviceD3;
}

/* Asks for the device power state (it arrives at this dispatch as a
   device power request) and waits for it. */
NTSTATUS RequestDevicePower(PC_DEVICE *Device, UCHAR MinorFunction, DEVICE_POWER_STATE State)
{
    POWER_WAIT Wait;
    KeInitializeEvent(&Wait.Done, NotificationEvent, FALSE);
    Wait.Status = STATUS_SUCCESS;
    POWER_STATE Requested;
    Requested.DeviceState = State;
    // STATUS_PENDING means the IRP was sent and DevicePowerDone will run. Any other status means
    // no IRP was sent, so that status is returned without waiting.
    NTSTATUS Status = PoRequestPowerIrp(Device->Pdo, MinorFunction, Requested, DevicePowerDone, &Wait, nullptr);
    if (Status != STATUS_PENDING)
        return Status;
    KeWaitForSingleObject(&Wait.Done, Executive, KernelMode, FALSE, nullptr);
    return Wait.Status;
}

// Device power states grow as power falls (D0 < D1 < D2 < D3), so a NewState above the current
// state is a power-down. For example, going from D0 to D3 takes the first branch and going from D3
// to D0 takes the second.
NTSTATUS SetDevicePower(PC_DEVICE *Device, PIRP Irp, DEVICE_POWER_STATE NewState)
{
    POWER_STATE State;
    State.DeviceState = NewState;
    NTSTATUS Status;
    if (NewState > Device->DevicePowerState) {
        /* Going down: the adapter first, then the lower drivers. */
        if (Device->PowerManagement != nullptr)
            Device->PowerManagement->PowerChangeState(State);
        PoSetPowerState(Device->Fdo, DevicePowerState, State);
        Device->DevicePowerState = NewState;
        // PoStartNextPowerIrp is called before passing down, and PoCallDriver hands the request on
        // without waiting. This path therefore neither completes the IRP nor learns its result.
        PoStartNextPowerIrp(Irp);
        IoSkipCurrentIrpStackLocation(Irp);
        return PoCallDriver(Device->Lower, Irp);
    }
    /* Coming up: the lower drivers first. */
    Status = ForwardAndWait(Device, Irp);
    // A request for the state already held, such as D0 while in D0, changes nothing and does not
    // call the adapter.
    if (NT_SUCCESS(Status) && NewState != Device->DevicePowerState) {
        PoSetPowerState(Device->Fdo, DevicePowerState, State);
        Device->DevicePowerState = NewState;
        if (Device->PowerManagement != nullptr)
            Device->PowerManagement->PowerChangeState(State);
    }
    PoStartNextPowerIrp(Irp);
    // Completed here after ForwardAndWait held it back. A failure from below is reported without
    // updating DevicePowerState.
    return CompleteRequest(Irp, Status, Irp->IoStatus.Information);
}

NTSTATUS DispatchPower(PC_DEVICE *Device, PIRP Irp)
{
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    // Holds either a device state or a system state depending on Type, and DeviceRequest decides
    // which member is read.
    POWER_STATE State = Stack->Parameters.Power.State;
    BOOLEAN DeviceRequest = Stack->Parameters.Power.Type == DevicePowerState;
    switch (Stack->MinorFunction) {
    case IRP_MN_QUERY_POWER: {
        POWER_STATE Asked;
        // A system query is translated with DeviceStateFor, so the adapter is always asked about a
        // device state.
        Asked.DeviceState = DeviceRequest ? State.DeviceState : DeviceStateFor(Device, State.SystemState);
        if (Device->PowerManagement != nullptr) {
            // The adapter can veto the transition. A failure completes the query here without
            // passing it down.
            NTSTATUS Status = Device->PowerManagement->QueryPowerChangeState(Asked);
            if (!NT_SUCCESS(Status)) {
                PoStartNextPowerIrp(Irp);
                return CompleteRequest(Irp, Status);
            }
        }
        // The status is set before the request goes down, marking agreement in the same way as the
        // PnP queries.
        Irp->IoStatus.Status = STATUS_SUCCESS;
        PoStartNextPowerIrp(Irp);
        IoSkipCurrentIrpStackLocation(Irp);
        return PoCallDriver(Device->Lower, Irp);
    }
    case IRP_MN_SET_POWER:
        if (DeviceRequest)
            return SetDevicePower(Device, Irp, State.DeviceState);
        {
            /* A system state: the device state that goes with it, asked for
               before sleeping and after waking. */
            DEVICE_POWER_STATE Target = DeviceStateFor(Device, State.SystemState);
            NTSTATUS Status = STATUS_SUCCESS;
            // Going to sleep (Target deeper than the current state), the device request is made
            // and waited for before the system request goes down. Only a started device gets
            // device requests; any other device only forwards.
            if (Target > Device->DevicePowerState && Device->PnpState == PC_PNP_STATE::Started)
                Status = RequestDevicePower(Device, IRP_MN_SET_POWER, Target);
            // The system request goes down only if the device request succeeded. Otherwise it is
            // completed with that failure.
            if (NT_SUCCESS(Status))
                Status = ForwardAndWait(Device, Irp);
            // Waking (Target shallower, for example D0 after S3 from D3), the device request
            // follows the completed system request. SetDevicePower updates DevicePowerState during
            // the first request, so one system request leads to at most one device request.
            if (NT_SUCCESS(Status) && Target < Device->DevicePowerState && Device->PnpState == PC_PNP_STATE::Started)
                Status = RequestDevicePower(Device, IRP_MN_SET_POWER, Target);
            PoStartNextPowerIrp(Irp);
            return CompleteRequest(Irp, Status, Irp->IoStatus.Information);
        }
    default:
        // Other power requests go down unchanged after PoStartNextPowerIrp.
        PoStartNextPowerIrp(Irp);
        IoSkipCurrentIrpStackLocation(Irp);
        return PoCallDriver(Device->Lower, Irp);
    }
}

} // namespace

// Recovers the PC_DEVICE from slot 0 of an FDO's extension. All three checks must pass: an empty
// slot, a record whose signature was cleared, or a record of another FDO each give nullptr.
PC_DEVICE *PcDeviceFromObject(PDEVICE_OBJECT DeviceObject)
{
    if (DeviceObject == nullptr || DeviceObject->DeviceExtension == nullptr)
        return nullptr;
    auto Device = (PC_DEVICE *)((PVOID *)DeviceObject->DeviceExtension)[DeviceSlot];
    if (Device == nullptr || Device->Signature != PcDeviceSignature || Device->Fdo != DeviceObject)
        return nullptr;
    return Device;
}

// Register appends without checking for duplicates. Unregister removes the first matching entry
// and ignores a device that is not listed.
void PcRegisterDeviceForHost(PC_DEVICE *Device, BOOLEAN Register)
{
    std::lock_guard<std::mutex> Guard(HostDevicesLock);
    std::vector<PC_DEVICE *> &Devices = HostDevices();
    if (Register) {
        Devices.push_back(Device);
        return;
    }
    for (auto It = Devices.begin(); It != Devices.end(); ++It)
        if (*It == Device) {
            Devices.erase(It);
            return;
        }
}

// Visit runs while HostDevicesLock is held, so it must not register or unregister a device,
// because std::mutex is not recursive.
void PcForEachDevice(void (*Visit)(PC_DEVICE *Device, void *Context), void *Context)
{
    std::lock_guard<std::mutex> Guard(HostDevicesLock);
    for (PC_DEVICE *Device : HostDevices())
        Visit(Device, Context);
}

// Every major function is routed to PcDispatchIrp, including the ones PcDispatchIrp refuses.
// RegistryPathName is not used.
extern "C" NTSTATUS NTAPI PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                                    PDRIVER_ADD_DEVICE AddDevice)
{
    PAGED_CODE();
    if (DriverObject == nullptr || AddDevice == nullptr)
        return STATUS_INVALID_PARAMETER;
    DriverObject->DriverExtension->AddDevice = AddDevice;
    DriverObject->DriverUnload = PcDriverUnload;
    for (ULONG Major = 0; Major <= IRP_MJ_MAXIMUM_FUNCTION; ++Major)
        DriverObject->MajorFunction[Major] = PcDispatchIrp;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                                             PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects,
                                             ULONG DeviceExtensionSize)
{
    PAGED_CODE();
    if (DriverObject == nullptr || PhysicalDeviceObject == nullptr || StartDevice == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Zero asks for the default size. Any explicit size must leave room for PortCls's own part,
    // whose slot 0 holds the PC_DEVICE pointer.
    if (DeviceExtensionSize == 0)
        DeviceExtensionSize = PORT_CLASS_DEVICE_EXTENSION_SIZE;
    if (DeviceExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE)
        return STATUS_INVALID_PARAMETER;

    PDEVICE_OBJECT Fdo = nullptr;
    PC_DEVICE *Device = nullptr;
    NTSTATUS Status = IoCreateDevice(DriverObject, DeviceExtensionSize, nullptr, FILE_DEVICE_KS,
                                     FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &Fdo);
    if (!NT_SUCCESS(Status)) {
        PC_TRACE(DPFLTR_WARNING_LEVEL, "PcAddAdapterDevice: IoCreateDevice failed with 0x%08X\n", (unsigned)Status);
        goto Exit;
    }
    // The record lives apart from the extension and is zeroed, so every list, count and pointer
    // not set below starts empty or null.
    Device = (PC_DEVICE *)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(PC_DEVICE), PcTagDevice);
    if (Device == nullptr) {
        Status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    RtlZeroMemory(Device, sizeof(*Device));
    Device->Signature = PcDeviceSignature;
    Device->Fdo = Fdo;
    Device->Pdo = PhysicalDeviceObject;
    Device->StartDevice = StartDevice;
    Device->MaxObjects = MaxObjects;
    Device->PnpState = PC_PNP_STATE::NotStarted;
    // D0 is assumed at creation, and StartDevice confirms it with PoSetPowerState.
    Device->DevicePowerState = PowerDeviceD0;
    PcMutexInitialize(&Device->Lock);
    InitializeListHead(&Device->Subdevices);
    InitializeListHead(&Device->Connections);
    InitializeListHead(&Device->Objects);
    // If attaching fails, the error path frees the record and deletes the FDO, so nothing stays
    // registered.
    Device->Lower = IoAttachDeviceToDeviceStack(Fdo, PhysicalDeviceObject);
    if (Device->Lower == nullptr) {
        Status = STATUS_NO_SUCH_DEVICE;
        goto Exit;
    }
    ((PVOID *)Fdo->DeviceExtension)[DeviceSlot] = Device;
    // DO_POWER_PAGABLE asks for power requests at PASSIVE_LEVEL, which the waits in the power path
    // need. Clearing DO_DEVICE_INITIALIZING lets requests reach the FDO.
    Fdo->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    Fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    PcRegisterDeviceForHost(Device, TRUE);
    return STATUS_SUCCESS;

// Reached only on failure. Device and Fdo are each nullptr unless they were created.
Exit:
    if (Device != nullptr)
        ExFreePoolWithTag(Device, PcTagDevice);
    if (Fdo != nullptr)
        IoDeleteDevice(Fdo);
    return Status;
}

extern "C" NTSTATUS NTAPI PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    // A nullptr here means the object is not a live FDO from PcAddAdapterDevice, for example one
    // whose removal has finished.
    PC_DEVICE *Device = PcDeviceFromObject(DeviceObject);
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    if (Device == nullptr) {
        PC_VERIFY(FALSE, "PcDispatchIrp for a device object that PcAddAdapterDevice did not create");
        // Even when refused, a power request must release the next power IRP before it is
        // completed with an error.
        if (Stack->MajorFunction == IRP_MJ_POWER)
            PoStartNextPowerIrp(Irp);
        return CompleteRequest(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    switch (Stack->MajorFunction) {
    case IRP_MJ_PNP:
        return DispatchPnp(Device, Irp);
    case IRP_MJ_POWER:
        return DispatchPower(Device, Irp);
    case IRP_MJ_SYSTEM_CONTROL:
        // WMI requests are not handled here and pass straight to the lower drivers.
        return ForwardAndForget(Device, Irp);
    case IRP_MJ_CREATE:
        return PcKsCreate(Device, Irp);
    case IRP_MJ_DEVICE_CONTROL:
        return PcKsDeviceControl(Device, Irp);
    case IRP_MJ_CLEANUP:
        return PcKsCleanup(Device, Irp);
    case IRP_MJ_CLOSE:
        return PcKsClose(Device, Irp);
    default:
        return CompleteRequest(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// pvContext1 is the FDO. The interface from QueryInterface carries its own reference. A second
// registration replaces the first, and the old reference is released only after the swap, so
// Device->PowerManagement never points to a released interface.
extern "C" NTSTATUS NTAPI PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext1)
{
    PAGED_CODE();
    PC_DEVICE *Device = PcDeviceFromObject((PDEVICE_OBJECT)pvContext1);
    if (Device == nullptr || Unknown == nullptr)
        return STATUS_INVALID_PARAMETER;
    PADAPTERPOWERMANAGEMENT PowerManagement = nullptr;
    NTSTATUS Status = Unknown->QueryInterface(IID_IAdapterPowerManagement, (PVOID *)&PowerManagement);
    if (!NT_SUCCESS(Status))
        return Status;
    PADAPTERPOWERMANAGEMENT Previous = Device->PowerManagement;
    Device->PowerManagement = PowerManagement;
    if (Previous != nullptr)
        Previous->Release();
    return STATUS_SUCCESS;
}

// Returns the PDO given to PcAddAdapterDevice, not Lower, the device the FDO attached to; the two
// differ when filter drivers sit between them.
extern "C" NTSTATUS NTAPI PcGetPhysicalDeviceObject(PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT *PhysicalDeviceObject)
{
    PC_DEVICE *Device = PcDeviceFromObject(DeviceObject);
    if (Device == nullptr || PhysicalDeviceObject == nullptr)
        return STATUS_INVALID_PARAMETER;
    *PhysicalDeviceObject = Device->Pdo;
    return STATUS_SUCCESS;
}

/*
 * Driver.cpp - TavikWDM's driver entry and unload, AddDevice, the start
 * routine that builds the adapter and both endpoints, the query for
 * TavikDRV's direct-call interface, and the request hooks: the private
 * rate-change request, creates on the private interface, and the teardown
 * of the adapter before PortCls sees a stop or a removal.
 *
 * Kernel mode, PASSIVE_LEVEL (see Driver.h for the threads). The adapter
 * slot of the extension is published by the start, cleared by a stop or a
 * removal and read by the rate-change request: AdapterSlotLock keeps the
 * cleanup and release of the adapter from running while a format-change
 * notice walks its cache.
 */
#include "Driver.h"

#include "AdapterCore.h"
#include "Endpoints.h"
#include "WaveRtMiniport.h"

UNICODE_STRING RegistryPathCopy;
UNICODE_STRING WaveControlLinkName;
PDRIVER_UNLOAD SavedDriverUnload;

namespace {

/* The four subdevices of the two endpoints. */
constexpr ULONG WaveMaxSubdevices = 4;

/* TavikWDM serves one device at a time: the private interface's link name,
 * the endpoint name buffers and the runtime topology descriptors are the
 * driver's, so a second device would take them over under the first one's
 * endpoints. A device added while another is served is declined (its
 * instrument still streams through TavikDRV's ASIO client); the flag falls
 * at the served device's removal, and the next device added is served.
 * AddDevice and the removal both run in the PnP thread. */
volatile LONG DeviceServed;

/* A passive-level lock: an auto-reset event that starts signalled. One per
 * driver, as the rest of the driver-wide state; a rate-change notice is
 * short and rare. */
KEVENT AdapterSlotLock;

VOID AcquireAdapterSlot()
{
    KeWaitForSingleObject(&AdapterSlotLock, Executive, KernelMode, FALSE, nullptr);
}

VOID ReleaseAdapterSlot()
{
    KeSetEvent(&AdapterSlotLock, IO_NO_INCREMENT, FALSE);
}

NTSTATUS CompleteRequest(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

} // namespace

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    PAGED_CODE();

    /* The load and unload banners are news, not errors. */
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_INFO_LEVEL,
               "[WaveRT Built version - %s %s %s]----------------------------------\n", __DATE__, __TIME__,
               "CORVANEL Tavik");
    KeInitializeEvent(&AdapterSlotLock, SynchronizationEvent, TRUE);
    DeviceServed = 0;

    WDF_DRIVER_CONFIG Config;
    NTSTATUS Status = SaveRegistryPath(RegistryPath);
    if (!NT_SUCCESS(Status)) {
        WDM_TRACE(WDM_TRACE_ERROR, "DriverEntry: SaveRegistryPath failed %X\n", Status);
        goto Exit;
    }
    WDF_DRIVER_CONFIG_INIT(&Config, nullptr);
    Config.DriverInitFlags = WdfDriverInitNoDispatchOverride;
    Config.DriverPoolTag = POOL_TAG_FRAMEWORK;
    Status = WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &Config, WDF_NO_HANDLE);
    if (!NT_SUCCESS(Status)) {
        WDM_TRACE(WDM_TRACE_ERROR, "DriverEntry: WdfDriverCreate failed %X\n", Status);
        goto Exit;
    }
    Status = PcInitializeAdapterDriver(DriverObject, RegistryPath, WaveAddDevice);
    if (!NT_SUCCESS(Status)) {
        WDM_TRACE(WDM_TRACE_ERROR, "DriverEntry: PcInitializeAdapterDriver failed %X\n", Status);
        goto Exit;
    }

    /* In front of PortCls's dispatch; every other request stays PortCls's. */
    DriverObject->MajorFunction[IRP_MJ_PNP] = WaveDispatchPnp;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = WaveDispatchDeviceControl;
    DriverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = ZelDispatchControlInternal;
    DriverObject->MajorFunction[IRP_MJ_CREATE] = WaveDispatchCreate;
    SavedDriverUnload = DriverObject->DriverUnload;
    DriverObject->DriverUnload = DriverUnload;
    return STATUS_SUCCESS;

Exit:
    if (WdfGetDriver() != nullptr)
        WdfDriverMiniportUnload(WdfGetDriver());
    FreeDriverGlobals();
    return Status;
}

NTSTATUS SaveRegistryPath(PUNICODE_STRING RegistryPath)
{
    PAGED_CODE();

    RegistryPathCopy.Length = 0;
    RegistryPathCopy.MaximumLength = static_cast<USHORT>(RegistryPath->Length + sizeof(WCHAR));
    RegistryPathCopy.Buffer = static_cast<PWSTR>(
        ExAllocatePoolWithTag(PagedPool, RegistryPathCopy.MaximumLength, POOL_TAG_REGISTRY_PATH));
    if (RegistryPathCopy.Buffer == nullptr) {
        RegistryPathCopy.MaximumLength = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyUnicodeString(&RegistryPathCopy, RegistryPath);
    RegistryPathCopy.Buffer[RegistryPathCopy.Length / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

VOID FreeDriverGlobals()
{
    if (RegistryPathCopy.Buffer != nullptr)
        ExFreePoolWithTag(RegistryPathCopy.Buffer, POOL_TAG_REGISTRY_PATH);
    RegistryPathCopy.Buffer = nullptr;
    RegistryPathCopy.Length = RegistryPathCopy.MaximumLength = 0;
    RtlFreeUnicodeString(&WaveControlLinkName);
}

VOID DriverUnload(PDRIVER_OBJECT DriverObject)
{
    PAGED_CODE();

    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_INFO_LEVEL, "CORVANEL Tavik WDM MME [DriverUnload] >>>>>> \n");
    IoSetDeviceInterfaceState(&WaveControlLinkName, FALSE);
    FreeDriverGlobals();
    if (SavedDriverUnload != nullptr)
        SavedDriverUnload(DriverObject);
    if (WdfGetDriver() != nullptr)
        WdfDriverMiniportUnload(WdfGetDriver());
}

NTSTATUS WaveAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    PAGED_CODE();

    if (InterlockedCompareExchange(&DeviceServed, 1, 0) != 0) {
        WDM_TRACE(WDM_TRACE_WARNING, "WaveAddDevice: another device is served; this one gets no endpoints\n");
        return STATUS_NOT_SUPPORTED;
    }
    /* A device added again after a removal registers the interface anew;
     * the link of the earlier registration is given back first. */
    RtlFreeUnicodeString(&WaveControlLinkName);
    UNICODE_STRING ReferenceString;
    RtlInitUnicodeString(&ReferenceString, WAVERT_CONTROL_REFERENCE_STRING);
    NTSTATUS Status = IoRegisterDeviceInterface(PhysicalDeviceObject, &GUID_DEVINTERFACE_WAVERT_CONTROL,
                                                &ReferenceString, &WaveControlLinkName);
    if (!NT_SUCCESS(Status))
        WDM_TRACE(WDM_TRACE_WARNING, "WaveAddDevice: IoRegisterDeviceInterface failed %X\n", Status);
    Status = PcAddAdapterDevice(DriverObject, PhysicalDeviceObject, WaveStartDevice, WaveMaxSubdevices,
                                WAVE_DEVICE_EXTENSION_SIZE);
    if (!NT_SUCCESS(Status))
        InterlockedExchange(&DeviceServed, 0);
    return Status;
}

NTSTATUS QueryControlDirectInterface(PDEVICE_OBJECT Fdo)
{
    PAGED_CODE();

    PCONTROL_DIRECT_INTERFACE Record = WaveExtensionDirectInterface(Fdo);
    KEVENT Done;
    IO_STATUS_BLOCK IoStatus = {};
    /* An earlier start's record must not outlive a query that fails. */
    RtlZeroMemory(Record, sizeof(*Record));
    KeInitializeEvent(&Done, NotificationEvent, FALSE);
    PIRP Irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, Fdo, nullptr, 0, nullptr, &Done, &IoStatus);
    if (Irp == nullptr) {
        WDM_TRACE(WDM_TRACE_ERROR, "QueryControlDirectInterface: IoBuildSynchronousFsdRequest failed\n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Irp->RequestorMode = KernelMode;
    Irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION Stack = IoGetNextIrpStackLocation(Irp);
    Stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
    Stack->Parameters.QueryInterface.InterfaceType = &GUID_DEVINTERFACE_USB_CONTROL;
    Stack->Parameters.QueryInterface.Size = sizeof(CONTROL_DIRECT_INTERFACE);
    Stack->Parameters.QueryInterface.Version = CONTROL_DIRECT_INTERFACE_VERSION;
    Stack->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(Record);
    Stack->Parameters.QueryInterface.InterfaceSpecificData = nullptr;

    /* Through this driver's own stack: PortCls passes it down to TavikDRV's
     * child device. */
    NTSTATUS Status = IoCallDriver(Fdo, Irp);
    if (Status == STATUS_PENDING) {
        KeWaitForSingleObject(&Done, Executive, KernelMode, FALSE, nullptr);
        Status = IoStatus.Status;
    }
    if (!NT_SUCCESS(Status))
        WDM_TRACE(WDM_TRACE_WARNING, "QueryControlDirectInterface: the child device refused %X\n", Status);
    return Status;
}

NTSTATUS WaveStartDevice(PDEVICE_OBJECT Fdo, PIRP StartIrp, PRESOURCELIST ResourceList)
{
    PAGED_CODE();

    PUNKNOWN Unknown = nullptr;
    PADAPTERCORE Adapter = nullptr;
    PCONTROL_DIRECT_INTERFACE Record = WaveExtensionDirectInterface(Fdo);
    NTSTATUS Status;

    QueryControlDirectInterface(Fdo);
    Record->Reserved30 = 0;
    if (Record->MessageDisPatch != nullptr && Record->Core != nullptr) {
        /* Asked once at every start; the streams ask again when they need
         * the values. */
        CTLMSG_VALUE_PAIR Values = {};
        Record->MessageDisPatch(Record->Core, CTLMSG_GET_BUFFER_SIZE, &Values);
        Record->MessageDisPatch(Record->Core, CTLMSG_GET_SAMPLE_RATE, &Values);
    }

    Status = NewAdapter(&Unknown, IID_IAdapterCore, nullptr, NonPagedPool);
    if (!NT_SUCCESS(Status)) {
        WDM_TRACE(WDM_TRACE_ERROR, "WaveStartDevice: NewAdapter failed %X\n", Status);
        goto Exit;
    }
    Status = Unknown->QueryInterface(IID_IAdapterCore, reinterpret_cast<PVOID *>(&Adapter));
    if (!NT_SUCCESS(Status)) {
        WDM_TRACE(WDM_TRACE_ERROR, "WaveStartDevice: QueryInterface IAdapterCore failed %X\n", Status);
        goto Exit;
    }
    Status = Adapter->InitAdapter(Fdo);
    if (!NT_SUCCESS(Status)) {
        WDM_TRACE(WDM_TRACE_ERROR, "WaveStartDevice: InitAdapter failed %X\n", Status);
        goto Exit;
    }
    Status = PcRegisterAdapterPowerManagement(static_cast<PUNKNOWN>(Adapter), Fdo);
    if (!NT_SUCCESS(Status)) {
        WDM_TRACE(WDM_TRACE_ERROR, "WaveStartDevice: PcRegisterAdapterPowerManagement failed %X\n", Status);
        goto Exit;
    }
    Status = InstallMicEndpoints(Fdo, nullptr, Adapter);
    if (!NT_SUCCESS(Status)) {
        WDM_TRACE(WDM_TRACE_ERROR, "WaveStartDevice: InstallMicEndpoints failed %X\n", Status);
        goto Exit;
    }
    Status = InstallSpeakerEndpoints(Fdo, StartIrp, Adapter);
    if (!NT_SUCCESS(Status)) {
        WDM_TRACE(WDM_TRACE_ERROR, "WaveStartDevice: InstallSpeakerEndpoints failed %X\n", Status);
        goto Exit;
    }
    Status = IoSetDeviceInterfaceState(&WaveControlLinkName, TRUE);
    if (!NT_SUCCESS(Status))
        WDM_TRACE(WDM_TRACE_ERROR, "WaveStartDevice: IoSetDeviceInterfaceState failed %X\n", Status);

Exit:
    /* Whatever was built stays with the device until its stop or removal:
     * the adapter is published, with the reference of the query. */
    if (Adapter != nullptr) {
        AcquireAdapterSlot();
        WaveExtension(Fdo)->Adapter = Adapter;
        Adapter->NotifyFormatChange();
        ReleaseAdapterSlot();
    }
    if (Unknown != nullptr)
        Unknown->Release();
    return Status;
}

NTSTATUS WaveDispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PAGED_CODE();

    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    if (Stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_WAVERT_CONTROL_REQUEST)
        return PcDispatchIrp(DeviceObject, Irp);

    /* Category and Command are read, nothing else; a block that does not
     * hold them is refused. */
    auto Request = static_cast<PCONTROL_REQUEST>(Irp->AssociatedIrp.SystemBuffer);
    if (Request == nullptr || Stack->Parameters.DeviceIoControl.InputBufferLength < WAVERT_CONTROL_MINIMUM_BYTES)
        return CompleteRequest(Irp, STATUS_INVALID_PARAMETER);

    /* The engine hears of the new format, and the streams of the old rate
     * stop at once, so that nothing of them plays at the new rate; what
     * they refuse from then on the engine knows to be the format change.
     * A notice for the rate already in effect is not announced: it would
     * only have the engine stop and restart every stream. */
    if (Request->Category == WAVERT_CONTROL_CATEGORY && Request->Command == WAVERT_CONTROL_RATE_CHANGED) {
        AcquireAdapterSlot();
        PADAPTERCORE Adapter = WaveExtensionAdapter(DeviceObject);
        if (Adapter != nullptr) {
            PUNKNOWN WaveMiniports[] = {nullptr, nullptr};
            PENDPOINT_PAIR Pairs[] = {&SpeakerEndpointPair, &MicEndpointPair};
            BOOLEAN RateChanged = FALSE;
            for (ULONG Index = 0; Index < SIZEOF_ARRAY(Pairs); Index++) {
                if (!NT_SUCCESS(Adapter->FindEndpointInterfaces(Pairs[Index], nullptr, nullptr, nullptr,
                                                                &WaveMiniports[Index])) ||
                    WaveMiniports[Index] == nullptr) {
                    WaveMiniports[Index] = nullptr;
                    RateChanged = TRUE;
                } else if (WaveMiniportTakeRateChange(WaveMiniports[Index])) {
                    RateChanged = TRUE;
                }
            }
            if (RateChanged)
                Adapter->NotifyFormatChange();
            for (PUNKNOWN WaveMiniport : WaveMiniports) {
                if (WaveMiniport != nullptr) {
                    WaveMiniportStopStreamsOffRate(WaveMiniport);
                    WaveMiniport->Release();
                }
            }
        }
        ReleaseAdapterSlot();
    }
    return CompleteRequest(Irp, STATUS_SUCCESS);
}

NTSTATUS WaveDispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PAGED_CODE();

    PFILE_OBJECT FileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    UNICODE_STRING ReferenceName;
    RtlInitUnicodeString(&ReferenceName, L"\\" WAVERT_CONTROL_REFERENCE_STRING);
    /* A handle on the private interface has no state of its own. */
    if (FileObject != nullptr && RtlCompareUnicodeString(&FileObject->FileName, &ReferenceName, TRUE) == 0)
        return CompleteRequest(Irp, STATUS_SUCCESS);
    return PcDispatchIrp(DeviceObject, Irp);
}

NTSTATUS ZelDispatchControlInternal(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_INFO_LEVEL, "\nWDM: ZelDispatchControlInternal YESSSSS");
    return PcDispatchIrp(DeviceObject, Irp);
}

NTSTATUS WaveDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PAGED_CODE();

    UCHAR Minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;
    if (Minor == IRP_MN_REMOVE_DEVICE || Minor == IRP_MN_STOP_DEVICE || Minor == IRP_MN_SURPRISE_REMOVAL) {
        /* The adapter goes before PortCls tears the subdevices down. */
        AcquireAdapterSlot();
        PADAPTERCORE Adapter = WaveExtensionAdapter(DeviceObject);
        WaveExtension(DeviceObject)->Adapter = nullptr;
        if (Adapter != nullptr)
            Adapter->CleanupAdapter();
        ReleaseAdapterSlot();
        if (Adapter != nullptr)
            Adapter->Release();
    }
    /* Only the served device has a device object of this driver. */
    if (Minor == IRP_MN_REMOVE_DEVICE)
        InterlockedExchange(&DeviceServed, 0);
    return PcDispatchIrp(DeviceObject, Irp);
}

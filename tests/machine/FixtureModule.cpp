/*
 * FixtureModule.cpp - FixMod, a function driver built as a driver module (a
 * shared object that exports only DriverEntry) for the machine's loader
 * tests. It keeps one pool block per device from AddDevice to removal; a
 * device whose Device Parameters key has "Leak" = 1 forgets to free it, for
 * the leak check at unload. Kernel-mode test code: it sees only wdm.h.
 */
#include <wdm.h>

namespace {

constexpr ULONG FixModTag = 'doMF';

struct MOD_EXTENSION {
    PDEVICE_OBJECT Lower;
    PVOID Block;
    BOOLEAN Leak;
};

BOOLEAN ReadLeakFlag(PDEVICE_OBJECT Pdo)
{
    HANDLE Key = nullptr;
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(Pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &Key)))
        return FALSE;
    UNICODE_STRING Name = RTL_CONSTANT_STRING(u"Leak");
    UCHAR Buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)] = {};
    ULONG Length = 0;
    ULONG Value = 0;
    if (NT_SUCCESS(ZwQueryValueKey(Key, &Name, KeyValuePartialInformation, Buffer, sizeof(Buffer), &Length)))
        memcpy(&Value, ((PKEY_VALUE_PARTIAL_INFORMATION)Buffer)->Data, sizeof(Value));
    ZwClose(Key);
    return Value == 1;
}

NTSTATUS ModPnp(PDEVICE_OBJECT Device, PIRP Irp)
{
    auto E = (MOD_EXTENSION *)Device->DeviceExtension;
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    if (Stack->MinorFunction == IRP_MN_REMOVE_DEVICE) {
        if (!E->Leak)
            ExFreePoolWithTag(E->Block, FixModTag);
        Irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(Irp);
        NTSTATUS Status = IoCallDriver(E->Lower, Irp);
        IoDetachDevice(E->Lower);
        IoDeleteDevice(Device);
        return Status;
    }
    switch (Stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        Irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    default:
        break;
    }
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(E->Lower, Irp);
}

NTSTATUS ModPower(PDEVICE_OBJECT Device, PIRP Irp)
{
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    return PoCallDriver(((MOD_EXTENSION *)Device->DeviceExtension)->Lower, Irp);
}

NTSTATUS ModAddDevice(PDRIVER_OBJECT Driver, PDEVICE_OBJECT Pdo)
{
    PDEVICE_OBJECT Fdo = nullptr;
    NTSTATUS Status = IoCreateDevice(Driver, sizeof(MOD_EXTENSION), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &Fdo);
    if (!NT_SUCCESS(Status))
        return Status;
    auto E = (MOD_EXTENSION *)Fdo->DeviceExtension;
    E->Block = ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, FixModTag);
    if (E->Block == nullptr) {
        IoDeleteDevice(Fdo);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    E->Leak = ReadLeakFlag(Pdo);
    E->Lower = IoAttachDeviceToDeviceStack(Fdo, Pdo);
    Fdo->Flags |= DO_POWER_PAGABLE;
    Fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

VOID ModUnload(PDRIVER_OBJECT Driver)
{
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_INFO_LEVEL, "FixMod unload\n");
}

} // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject,
                                                                       PUNICODE_STRING RegistryPath)
{
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_INFO_LEVEL, "FixMod DriverEntry %wZ\n", RegistryPath);
    DriverObject->DriverExtension->AddDevice = ModAddDevice;
    DriverObject->DriverUnload = ModUnload;
    DriverObject->MajorFunction[IRP_MJ_PNP] = ModPnp;
    DriverObject->MajorFunction[IRP_MJ_POWER] = ModPower;
    return STATUS_SUCCESS;
}

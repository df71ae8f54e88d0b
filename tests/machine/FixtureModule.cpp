/*
 * FixtureModule.cpp - FixMod, the tests' pass-through driver built as a
 * driver module (a shared object that exports only DriverEntry) for the
 * machine's loader tests. It keeps one pool block per device from
 * AddDevice to removal; a device whose Device Parameters key has "Leak" = 1
 * forgets to free it, for the leak check at unload. Kernel-mode test code:
 * it sees only wdm.h.
 */
#include <wdm.h>

#include <PassDriver.h>

namespace {

constexpr ULONG FixModTag = 'doMF';

struct MOD_EXTENSION {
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

NTSTATUS ModAdded(PDEVICE_OBJECT Fdo, PDEVICE_OBJECT Pdo)
{
    auto E = (MOD_EXTENSION *)Fdo->DeviceExtension;
    E->Block = ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, FixModTag);
    if (E->Block == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    E->Leak = ReadLeakFlag(Pdo);
    return STATUS_SUCCESS;
}

VOID ModStopping(PDEVICE_OBJECT Fdo, UCHAR Minor)
{
    auto E = (MOD_EXTENSION *)Fdo->DeviceExtension;
    if (Minor == IRP_MN_REMOVE_DEVICE && !E->Leak)
        ExFreePoolWithTag(E->Block, FixModTag);
}

VOID ModUnload(PDRIVER_OBJECT Driver)
{
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_INFO_LEVEL, "FixMod unload\n");
}

constexpr PASS_DRIVER_OPTIONS kFixMod = {
    .ExtensionBytes = sizeof(MOD_EXTENSION),
    .Flags = DO_POWER_PAGABLE,
    .Added = ModAdded,
    .Stopping = ModStopping,
    .Unload = ModUnload,
};

} // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject,
                                                                       PUNICODE_STRING RegistryPath)
{
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_INFO_LEVEL, "FixMod DriverEntry %wZ\n", RegistryPath);
    return PassDriverInitialize(DriverObject, &kFixMod);
}

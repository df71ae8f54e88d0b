/*
 * Unimplemented.cpp - placeholders for the kernel services that later
 * platform layers provide: the PnP and power managers, device interfaces,
 * the registry, handles and processes. Host code.
 *
 * Each placeholder is a weak symbol, so a unit of libntoskrnl that defines
 * the real routine replaces it without touching this file. Until then a
 * call fails cleanly (STATUS_NOT_IMPLEMENTED, NULL) and leaves one warning
 * in the kernel log, so drivers link and their failure paths can run.
 */
#include "KernelPrivate.h"

// Supplies weak default definitions of object, device-interface, registry, DMA, power and process
// routines, so a strong definition elsewhere in the link replaces any one of them. Most log a
// warning through NotProvided on every call and return STATUS_NOT_IMPLEMENTED,
// STATUS_INVALID_HANDLE or NULL. PoCallDriver forwards the IRP, and the process queries return
// NULL without logging.
#define KH_WEAK extern "C" __attribute__((weak))

namespace {

// Logs at warning level on every call, not once per routine.
void NotProvided(const char *Routine)
{
    KH_TRACE(DPFLTR_WARNING_LEVEL, "kernel", "%s is not provided by this kernel build\n", Routine);
}

} // namespace

// Every handle is reported invalid, and *Object is cleared so the out pointer is null after the
// failure.
KH_WEAK NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                                 KPROCESSOR_MODE AccessMode, PVOID *Object,
                                                 POBJECT_HANDLE_INFORMATION HandleInformation)
{
    NotProvided("ObReferenceObjectByHandle");
    *Object = nullptr;
    return STATUS_INVALID_HANDLE;
}

// Nothing is registered, and SymbolicLinkName is left unwritten.
KH_WEAK NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, CONST GUID *InterfaceClassGuid,
                                                 PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName)
{
    NotProvided("IoRegisterDeviceInterface");
    return STATUS_NOT_IMPLEMENTED;
}

// Returns an error without changing any interface state.
KH_WEAK NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable)
{
    NotProvided("IoSetDeviceInterfaceState");
    return STATUS_NOT_IMPLEMENTED;
}

KH_WEAK NTSTATUS NTAPI IoOpenDeviceInterfaceRegistryKey(PUNICODE_STRING SymbolicLinkName, ACCESS_MASK DesiredAccess,
                                                        PHANDLE DeviceInterfaceKey)
{
    NotProvided("IoOpenDeviceInterfaceRegistryKey");
    return STATUS_NOT_IMPLEMENTED;
}

// DevInstRegKey is left unwritten, so the caller gets no handle to close.
KH_WEAK NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                               ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey)
{
    NotProvided("IoOpenDeviceRegistryKey");
    return STATUS_NOT_IMPLEMENTED;
}

// Only logs; the call has no other effect.
KH_WEAK VOID NTAPI IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type)
{
    NotProvided("IoInvalidateDeviceRelations");
}

// Returns no adapter, and NumberOfMapRegisters is left unwritten.
KH_WEAK PDMA_ADAPTER NTAPI IoGetDmaAdapter(PDEVICE_OBJECT PhysicalDeviceObject, PDEVICE_DESCRIPTION DeviceDescription,
                                           PULONG NumberOfMapRegisters)
{
    NotProvided("IoGetDmaAdapter");
    return nullptr;
}

// No handle is produced, matching ZwClose, which treats every handle as invalid.
KH_WEAK NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes)
{
    NotProvided("ZwOpenKey");
    return STATUS_NOT_IMPLEMENTED;
}

KH_WEAK NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                   ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition)
{
    NotProvided("ZwCreateKey");
    return STATUS_NOT_IMPLEMENTED;
}

// ResultLength is left unwritten, so a caller cannot size a buffer from it.
KH_WEAK NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                       KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                       PVOID KeyValueInformation, ULONG Length, PULONG ResultLength)
{
    NotProvided("ZwQueryValueKey");
    return STATUS_NOT_IMPLEMENTED;
}

KH_WEAK NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type,
                                     PVOID Data, ULONG DataSize)
{
    NotProvided("ZwSetValueKey");
    return STATUS_NOT_IMPLEMENTED;
}

KH_WEAK NTSTATUS NTAPI ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName)
{
    NotProvided("ZwDeleteValueKey");
    return STATUS_NOT_IMPLEMENTED;
}

// Every handle is invalid here, since none of these routines ever returns one.
KH_WEAK NTSTATUS NTAPI ZwClose(HANDLE Handle)
{
    NotProvided("ZwClose");
    return STATUS_INVALID_HANDLE;
}

/* Since Windows Vista these two are what the power manager does anyway. */
KH_WEAK VOID NTAPI PoStartNextPowerIrp(PIRP Irp)
{
}

// Passes the IRP straight to IofCallDriver.
KH_WEAK NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return IofCallDriver(DeviceObject, Irp);
}

// Hands back the requested state without recording it anywhere.
KH_WEAK POWER_STATE NTAPI PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State)
{
    NotProvided("PoSetPowerState");
    return State;
}

// No power IRP is built, so *Irp is not set and CompletionFunction is never called.
KH_WEAK NTSTATUS NTAPI PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                         PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP *Irp)
{
    NotProvided("PoRequestPowerIrp");
    return STATUS_NOT_IMPLEMENTED;
}

// Returns no process object.
KH_WEAK PEPROCESS NTAPI IoGetCurrentProcess(VOID)
{
    return nullptr;
}

// Calls IoGetCurrentProcess, so a strong definition of that routine changes this one too.
KH_WEAK PEPROCESS NTAPI PsGetCurrentProcess(VOID)
{
    return IoGetCurrentProcess();
}

// Returns a null process id.
KH_WEAK HANDLE NTAPI PsGetCurrentProcessId(VOID)
{
    return nullptr;
}

/*
 * AdapterNameCalls.cpp - see AdapterNameCalls.h. Built with -fshort-wchar,
 * as TavikWDM is: no standard library wide string or C library wide routine
 * is used here.
 */
#include "AdapterNameCalls.h"

// DriverName reinterprets a char16_t pointer as the driver's wide-character pointer. The two only
// read the same code units if both types are two bytes wide, and this assertion checks that when
// the file is built.
static_assert(sizeof(WCHAR) == sizeof(char16_t), "the test units' char16_t is the driver's WCHAR");

namespace {

// Only the pointer type changes: the characters are neither copied nor converted, so Name must
// stay valid for the whole call it is passed to.
PCWSTR DriverName(const char16_t *Name)
{
    return reinterpret_cast<PCWSTR>(Name);
}

} // namespace

// Each wrapper hands its arguments to the CAdapterCore method of the same name unchanged and
// returns that method's status as is.
NTSTATUS AdapterCacheSubdevice(CAdapterCore *Adapter, const char16_t *Name, PUNKNOWN Port, PUNKNOWN Miniport)
{
    return Adapter->CacheSubdevice(DriverName(Name), Port, Miniport);
}

NTSTATUS AdapterFindCachedSubdevice(CAdapterCore *Adapter, const char16_t *Name, PUNKNOWN *OutPort,
                                    PUNKNOWN *OutMiniport)
{
    return Adapter->FindCachedSubdevice(DriverName(Name), OutPort, OutMiniport);
}

NTSTATUS AdapterRemoveCachedSubdevice(CAdapterCore *Adapter, const char16_t *Name)
{
    return Adapter->RemoveCachedSubdevice(DriverName(Name));
}

NTSTATUS AdapterRegisterSubdeviceInterface(CAdapterCore *Adapter, const char16_t *Name, const char16_t *TemplateName,
                                           ULONG PropertyCount, PENDPOINT_INTERFACE_PROPERTY Properties,
                                           PUNICODE_STRING SymbolicLink)
{
    return Adapter->RegisterSubdeviceInterface(DriverName(Name), DriverName(TemplateName), PropertyCount, Properties,
                                               SymbolicLink);
}

/*
 * AdapterNameCalls.h - the adapter's routines that take a name, as the test
 * units call them. TavikWDM is built with Windows' 16-bit wchar_t, so its
 * PCWSTR is a wchar_t pointer; a test unit keeps the C library's wchar_t and
 * spells the same UTF-16 unit char16_t. AdapterNameCalls.cpp is built as
 * the driver is and passes the units on unchanged.
 */
#pragma once

#include "AdapterCore.h"

NTSTATUS AdapterCacheSubdevice(CAdapterCore *Adapter, const char16_t *Name, PUNKNOWN Port, PUNKNOWN Miniport);
NTSTATUS AdapterFindCachedSubdevice(CAdapterCore *Adapter, const char16_t *Name, PUNKNOWN *OutPort,
                                    PUNKNOWN *OutMiniport);
NTSTATUS AdapterRemoveCachedSubdevice(CAdapterCore *Adapter, const char16_t *Name);
NTSTATUS AdapterRegisterSubdeviceInterface(CAdapterCore *Adapter, const char16_t *Name, const char16_t *TemplateName,
                                           ULONG PropertyCount, PENDPOINT_INTERFACE_PROPERTY Properties,
                                           PUNICODE_STRING SymbolicLink);

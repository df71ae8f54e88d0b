/*
 * setupapi.h - the SetupDi subset for finding device interfaces of a class:
 * a snapshot of the present interfaces, enumeration by index and the device
 * path of each. User mode; needs <windows.h> first.
 */
#pragma once

#include <windef.h>

/* A device information set is passed around as an untyped pointer; the one SetupDiGetClassDevsA
   returns goes to the enumeration and detail calls and is released with
   SetupDiDestroyDeviceInfoList. */
typedef PVOID HDEVINFO;

/* SetupDiGetClassDevsA flags. */
#define DIGCF_DEFAULT         0x00000001
/* The flags are single bits combined with OR: present device interfaces of one class are
   DIGCF_PRESENT | DIGCF_DEVICEINTERFACE, 0x02 | 0x10 = 0x12. */
#define DIGCF_PRESENT         0x00000002
#define DIGCF_ALLCLASSES      0x00000004
#define DIGCF_PROFILE         0x00000008
#define DIGCF_DEVICEINTERFACE 0x00000010

/* SP_DEVICE_INTERFACE_DATA.Flags. */
#define SPINT_ACTIVE  0x00000001
#define SPINT_DEFAULT 0x00000002
#define SPINT_REMOVED 0x00000004

typedef struct _SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;
/* On x64 cbSize takes 4 bytes, the GUID 16 and DevInst 4, so Reserved starts 8-aligned at offset
   24 and the structure is 32 bytes. */
static_assert(sizeof(SP_DEVINFO_DATA) == 32, "x64 SP_DEVINFO_DATA");

typedef struct _SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32, "x64 SP_DEVICE_INTERFACE_DATA");

typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize;
    CHAR DevicePath[ANYSIZE_ARRAY];
} SP_DEVICE_INTERFACE_DETAIL_DATA_A, *PSP_DEVICE_INTERFACE_DETAIL_DATA_A;
/* Only the first path character is counted here: 4 bytes of cbSize plus 1 round up to a sizeof of
   8, while a buffer for a 40-character path needs 4 + 40 + 1 = 45 bytes. */
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 8, "x64 SP_DEVICE_INTERFACE_DETAIL_DATA_A");
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) == 4, "SP_DEVICE_INTERFACE_DETAIL_DATA_A layout");

WINSETUPAPI HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID *ClassGuid, PCSTR Enumerator, HWND hwndParent, DWORD Flags);
WINSETUPAPI BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                    const GUID *InterfaceClassGuid, DWORD MemberIndex,
                                                    PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
WINSETUPAPI BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet,
                                                         PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                                         PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                                         DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                                         PSP_DEVINFO_DATA DeviceInfoData);
WINSETUPAPI BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);

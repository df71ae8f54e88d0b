/*
 * dbt.h - WM_DEVICECHANGE event codes and the device-interface broadcast
 * that comes with an arrival or a removal. User mode.
 */
#pragma once

#include <windef.h>

/* wParam of WM_DEVICECHANGE. */
#define DBT_DEVNODES_CHANGED        0x0007
#define DBT_QUERYCHANGECONFIG       0x0017
#define DBT_CONFIGCHANGED           0x0018
#define DBT_CONFIGCHANGECANCELED    0x0019
#define DBT_DEVICEARRIVAL           0x8000
#define DBT_DEVICEQUERYREMOVE       0x8001
#define DBT_DEVICEQUERYREMOVEFAILED 0x8002
#define DBT_DEVICEREMOVEPENDING     0x8003
#define DBT_DEVICEREMOVECOMPLETE    0x8004
#define DBT_DEVICETYPESPECIFIC      0x8005
#define DBT_CUSTOMEVENT             0x8006
#define DBT_USERDEFINED             0xFFFF

#define DBT_DEVTYP_DEVICEINTERFACE 0x00000005
#define DBT_DEVTYP_HANDLE          0x00000006

typedef struct _DEV_BROADCAST_HDR {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
} DEV_BROADCAST_HDR, *PDEV_BROADCAST_HDR;

typedef struct _DEV_BROADCAST_DEVICEINTERFACE_A {
    DWORD dbcc_size;       /* up to and with the name's NUL */
    DWORD dbcc_devicetype; /* DBT_DEVTYP_DEVICEINTERFACE */
    DWORD dbcc_reserved;
    GUID dbcc_classguid;
    char dbcc_name[1];     /* the interface's device path */
} DEV_BROADCAST_DEVICEINTERFACE_A, *PDEV_BROADCAST_DEVICEINTERFACE_A;
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) == 32, "x64 DEV_BROADCAST_DEVICEINTERFACE_A");
static_assert(offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_classguid) == 12, "DEV_BROADCAST_DEVICEINTERFACE_A layout");
static_assert(offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) == 28, "DEV_BROADCAST_DEVICEINTERFACE_A layout");

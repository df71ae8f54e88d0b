/*
 * cfgmgr32.h - the configuration-manager subset for listing device
 * interfaces of a class as one multi-string (paths separated by NUL, ended
 * by an empty string), and the mapping of its CONFIGRET codes to Win32
 * errors. User mode; needs <windows.h> first.
 */
#pragma once

#include <windef.h>

typedef DWORD CONFIGRET;
typedef CHAR *DEVINSTID_A;
typedef HANDLE HMACHINE;

#define CR_SUCCESS                  0x00000000
#define CR_OUT_OF_MEMORY            0x00000002
#define CR_INVALID_POINTER          0x00000003
#define CR_INVALID_FLAG             0x00000004
#define CR_INVALID_DEVNODE          0x00000005
#define CR_INVALID_DEVINST          CR_INVALID_DEVNODE
#define CR_NO_SUCH_DEVNODE          0x0000000D
#define CR_NO_SUCH_DEVINST          CR_NO_SUCH_DEVNODE
#define CR_FAILURE                  0x00000013
#define CR_BUFFER_SMALL             0x0000001A
#define CR_INVALID_DATA             0x0000001F
#define CR_NO_SUCH_VALUE            0x00000025
#define CR_INVALID_MACHINENAME      0x0000002F
#define CR_ACCESS_DENIED            0x00000033
#define CR_CALL_NOT_IMPLEMENTED     0x00000034
#define CR_NO_SUCH_DEVICE_INTERFACE 0x00000037

/* CM_Get_Device_Interface_List flags. */
#define CM_GET_DEVICE_INTERFACE_LIST_PRESENT     0x00000000
#define CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES 0x00000001

/* Length in characters, the terminating empty string included. */
CMAPI CONFIGRET WINAPI CM_Get_Device_Interface_List_Size_ExA(PULONG pulLen, LPGUID InterfaceClassGuid,
                                                             DEVINSTID_A pDeviceID, ULONG ulFlags, HMACHINE hMachine);
CMAPI CONFIGRET WINAPI CM_Get_Device_Interface_List_ExA(LPGUID InterfaceClassGuid, DEVINSTID_A pDeviceID, PCHAR Buffer,
                                                        ULONG BufferLen, ULONG ulFlags, HMACHINE hMachine);
CMAPI DWORD WINAPI CM_MapCrToWin32Err(CONFIGRET CmReturnCode, DWORD DefaultErr);

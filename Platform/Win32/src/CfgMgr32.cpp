/*
 * CfgMgr32.cpp - the configuration-manager subset of the user-mode
 * stand-in: the enabled interfaces of a class as one multi-string, and the
 * Win32 error of a CONFIGRET. Host code; runs in the calling thread.
 */
#include "Win32Private.h"
#include <cfgmgr32.h>

#include <string.h>

using namespace tavik::win32;

namespace {

/* The list the two calls agree on: each path with its NUL, then one more. */
std::string InterfaceList(const GUID &classGuid, const char *deviceId)
{
    std::string list;
    for (const std::string &path : PresentInterfacePaths(classGuid, deviceId))
        list.append(path).push_back('\0');
    list.push_back('\0');
    return list;
}

CONFIGRET CheckListArguments(LPGUID classGuid, ULONG flags, HMACHINE machine)
{
    if (classGuid == nullptr)
        return CR_INVALID_POINTER;
    if (flags & ~ULONG(CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES))
        return CR_INVALID_FLAG;
    /* Only the local machine is reachable. */
    if (machine != nullptr)
        return CR_INVALID_MACHINENAME;
    return CR_SUCCESS;
}

} // namespace

CMAPI CONFIGRET WINAPI CM_Get_Device_Interface_List_Size_ExA(PULONG pulLen, LPGUID InterfaceClassGuid,
                                                             DEVINSTID_A pDeviceID, ULONG ulFlags, HMACHINE hMachine)
{
    if (pulLen == nullptr)
        return CR_INVALID_POINTER;
    *pulLen = 0;
    const CONFIGRET check = CheckListArguments(InterfaceClassGuid, ulFlags, hMachine);
    if (check != CR_SUCCESS)
        return check;
    *pulLen = static_cast<ULONG>(InterfaceList(*InterfaceClassGuid, pDeviceID).size());
    return CR_SUCCESS;
}

CMAPI CONFIGRET WINAPI CM_Get_Device_Interface_List_ExA(LPGUID InterfaceClassGuid, DEVINSTID_A pDeviceID, PCHAR Buffer,
                                                        ULONG BufferLen, ULONG ulFlags, HMACHINE hMachine)
{
    if (Buffer == nullptr || BufferLen == 0)
        return CR_INVALID_POINTER;
    Buffer[0] = '\0';
    const CONFIGRET check = CheckListArguments(InterfaceClassGuid, ulFlags, hMachine);
    if (check != CR_SUCCESS)
        return check;
    /* An interface may have arrived since the size was asked for. */
    const std::string list = InterfaceList(*InterfaceClassGuid, pDeviceID);
    if (list.size() > BufferLen)
        return CR_BUFFER_SMALL;
    memcpy(Buffer, list.data(), list.size());
    return CR_SUCCESS;
}

CMAPI DWORD WINAPI CM_MapCrToWin32Err(CONFIGRET CmReturnCode, DWORD DefaultErr)
{
    switch (CmReturnCode) {
    case CR_SUCCESS:
        return ERROR_SUCCESS;
    case CR_OUT_OF_MEMORY:
        return ERROR_NOT_ENOUGH_MEMORY;
    case CR_INVALID_POINTER:
        return ERROR_INVALID_USER_BUFFER;
    case CR_INVALID_FLAG:
        return ERROR_INVALID_FLAGS;
    case CR_INVALID_DEVNODE:
    case CR_INVALID_DATA:
        return ERROR_INVALID_DATA;
    case CR_NO_SUCH_DEVNODE:
    case CR_NO_SUCH_VALUE:
    case CR_NO_SUCH_DEVICE_INTERFACE:
        return ERROR_NOT_FOUND;
    case CR_BUFFER_SMALL:
        return ERROR_INSUFFICIENT_BUFFER;
    case CR_ACCESS_DENIED:
        return ERROR_ACCESS_DENIED;
    case CR_CALL_NOT_IMPLEMENTED:
        return ERROR_CALL_NOT_IMPLEMENTED;
    default:
        return DefaultErr;
    }
}

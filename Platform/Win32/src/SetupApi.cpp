/*
 * SetupApi.cpp - the SetupDi subset of the user-mode stand-in: a device
 * information set is a snapshot of the enabled interfaces of one class on
 * the machine, taken by SetupDiGetClassDevsA. Host code; runs in the
 * calling thread.
 */
#include "PortBridge.h"
#include "Win32Private.h"
#include <setupapi.h>

#include <string.h>


namespace tavik::win32 {

namespace {

// The paths are taken once, converted to ANSI, and filtered by enumerator at creation. The
// position of a path in `paths` is the member index used by SetupDiEnumDeviceInterfaces.
struct DEVICE_INFO_SET {
    GUID classGuid;
    std::vector<std::string> paths;
};

// The handle table is allocated on first use and never destroyed. `add` hands out the HDEVINFO,
// `find` looks it up, and `take` removes the set.
LIVE_OBJECTS<DEVICE_INFO_SET> &Sets()
{
    static auto *live = new LIVE_OBJECTS<DEVICE_INFO_SET>;
    return *live;
}

DEVICE_INFO_SET *LiveSet(HDEVINFO handle)
{
    return Sets().find(handle);
}

// This handles ASCII only and does not depend on the locale.
char Upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool SameText(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Upper(a[i]) != Upper(b[i]))
            return false;
    return true;
}

/* "\\?\USB#VID_7A1C&PID_0001#5&1#{guid}" belongs to the instance
   "USB\VID_7A1C&PID_0001\5&1" of the enumerator "USB". */
std::string InstanceOfPath(const std::string &path)
{
    // The first four characters are the `\\?\` prefix, and the class part starts at the last `#{`.
    // A path without one yields an empty instance, so it can only match an empty instance or
    // enumerator.
    const size_t classStart = path.rfind("#{");
    if (path.size() < 4 || classStart == std::string::npos || classStart < 4)
        return std::string();
    std::string instance = path.substr(4, classStart - 4);
    for (char &c : instance)
        if (c == '#')
            c = '\\';
    return instance;
}

} // namespace

// Each call asks the machine anew, and the result is empty without a machine. A null
// `instancePath` keeps every interface; otherwise the instance is compared without regard to case.
std::vector<std::string> PresentInterfacePaths(const GUID &classGuid, const char *instancePath)
{
    PortGuid guid;
    memcpy(guid.bytes, &classGuid, sizeof(guid.bytes));
    std::vector<std::string> paths;
    for (const std::u16string &wide : PortDeviceInterfaces(guid)) {
        std::string path = AnsiFromDevicePath(wide);
        if (instancePath == nullptr || SameText(InstanceOfPath(path), instancePath))
            paths.push_back(std::move(path));
    }
    return paths;
}

} // namespace tavik::win32

using namespace tavik::win32;

WINSETUPAPI HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID *ClassGuid, PCSTR Enumerator, HWND hwndParent, DWORD Flags)
{
    /* Interface sets of one class are what this system keeps; device setup
       classes and all-class sets are not. */
    if (!(Flags & DIGCF_DEVICEINTERFACE) || (Flags & DIGCF_ALLCLASSES)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    if (ClassGuid == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // A class with no matching interfaces still yields a valid, empty set.
    auto set = std::make_unique<DEVICE_INFO_SET>(DEVICE_INFO_SET{*ClassGuid, {}});
    for (std::string &path : PresentInterfacePaths(*ClassGuid)) {
        const std::string instance = InstanceOfPath(path);
        // The enumerator is the text before the first backslash of the instance, for example "USB"
        // for "USB\VID_7A1C&PID_0001\5&1". An instance without a backslash is taken whole.
        const std::string enumerator = instance.substr(0, instance.find('\\'));
        if (Enumerator == nullptr || SameText(enumerator, Enumerator))
            set->paths.push_back(std::move(path));
    }
    return Sets().add(std::move(set));
}

WINSETUPAPI BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                    const GUID *InterfaceClassGuid, DWORD MemberIndex,
                                                    PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData)
{
    DEVICE_INFO_SET *set = LiveSet(DeviceInfoSet);
    if (set == nullptr)
        return FailWith(ERROR_INVALID_HANDLE);
    if (DeviceInterfaceData == nullptr || DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return FailWith(ERROR_INVALID_USER_BUFFER);
    /* Interfaces of one device of the set are not kept apart here. */
    if (InterfaceClassGuid == nullptr || DeviceInfoData != nullptr)
        return FailWith(ERROR_INVALID_PARAMETER);
    // A different class GUID ends the enumeration just as running past the end does. For example,
    // with 3 paths, MemberIndex 3 gives ERROR_NO_MORE_ITEMS.
    if (*InterfaceClassGuid != set->classGuid || MemberIndex >= set->paths.size())
        return FailWith(ERROR_NO_MORE_ITEMS);
    DeviceInterfaceData->InterfaceClassGuid = set->classGuid;
    DeviceInterfaceData->Flags = SPINT_ACTIVE;
    DeviceInterfaceData->Reserved = MemberIndex + 1; /* which member, for the detail call */
    return TRUE;
}

WINSETUPAPI BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet,
                                                         PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                                         PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                                         DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                                         PSP_DEVINFO_DATA DeviceInfoData)
{
    DEVICE_INFO_SET *set = LiveSet(DeviceInfoSet);
    if (set == nullptr)
        return FailWith(ERROR_INVALID_HANDLE);
    if (DeviceInterfaceData == nullptr || DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return FailWith(ERROR_INVALID_USER_BUFFER);
    const ULONG_PTR member = DeviceInterfaceData->Reserved;
    // Zero means the data was not filled in by SetupDiEnumDeviceInterfaces. Numbers beyond this
    // set's size are refused as well.
    if (member == 0 || member > set->paths.size())
        return FailWith(ERROR_INVALID_PARAMETER);
    const std::string &path = set->paths[member - 1];
    // The size is the fixed head plus the path and its terminator. With DevicePath at offset 4, a
    // 40-character path needs 45 bytes.
    const DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
    if (RequiredSize != nullptr)
        *RequiredSize = needed;
    // This is the size probe of the usual two-call pattern. With a null buffer and size 0,
    // RequiredSize is already set and the error is ERROR_INSUFFICIENT_BUFFER.
    if (DeviceInterfaceDetailData == nullptr)
        return FailWith(DeviceInterfaceDetailDataSize == 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_USER_BUFFER);
    if (DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
        return FailWith(ERROR_INVALID_USER_BUFFER);
    if (DeviceInterfaceDetailDataSize < needed)
        return FailWith(ERROR_INSUFFICIENT_BUFFER);
    if (DeviceInfoData != nullptr) {
        if (DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
            return FailWith(ERROR_INVALID_USER_BUFFER);
        DeviceInfoData->ClassGuid = GUID{};
        // No setup class is kept, so ClassGuid is zeroed, and the member number stands in as the
        // device instance.
        DeviceInfoData->DevInst = static_cast<DWORD>(member);
    }
    memcpy(DeviceInterfaceDetailData->DevicePath, path.c_str(), path.size() + 1);
    return TRUE;
}

WINSETUPAPI BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet)
{
    // The set is removed from the table, so destroying the same handle twice fails the second
    // time.
    return Sets().take(DeviceInfoSet) != nullptr ? TRUE : FailWith(ERROR_INVALID_HANDLE);
}

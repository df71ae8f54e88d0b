/*
 * DeviceNotify.cpp - RegisterDeviceNotificationA in the user-mode stand-in:
 * a window registered for a device-interface class receives WM_DEVICECHANGE
 * with DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE and a
 * DEV_BROADCAST_DEVICEINTERFACE_A naming the interface, as a sent notice
 * handed over by its thread's GetMessageA/PeekMessageA. Host code; the
 * notices come from a transport thread.
 */
#include "PortBridge.h"
#include "Win32Private.h"
#include <dbt.h>

#include <string.h>


namespace tavik::win32 {

namespace {

// Pairs the recipient window with the port subscription id that feeds it; the address of each
// registration is the HDEVNOTIFY handed back to the caller.
struct REGISTRATION {
    HWND window;
    uint64_t subscription;
};

LIVE_OBJECTS<REGISTRATION> &Registrations()
{
    static auto *live = new LIVE_OBJECTS<REGISTRATION>;
    return *live;
}

void Deliver(HWND handle, const GUID &classGuid, bool arrival, const std::u16string &path)
{
    // Runs on the transport thread and looks the window up anew for each notice, so a notice for a
    // window destroyed since registration is dropped.
    std::shared_ptr<WINDOW> window = FindWindowObject(handle);
    if (window == nullptr)
        return;
    const std::string name = AnsiFromDevicePath(path);
    // Bytes used up to and including the name's NUL: a 40-character name gives offset of dbcc_name
    // + 41. The buffer is at least the struct size and zero-filled, so a short name still leaves a
    // whole struct behind lParam, while dbcc_size reports only the bytes used.
    const size_t usedBytes = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) + name.size() + 1;
    auto payload =
        std::make_shared<std::vector<uint8_t>>(std::max(usedBytes, sizeof(DEV_BROADCAST_DEVICEINTERFACE_A)), 0);
    auto *broadcast = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A *>(payload->data());
    broadcast->dbcc_size = static_cast<DWORD>(usedBytes);
    broadcast->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    broadcast->dbcc_classguid = classGuid;
    memcpy(broadcast->dbcc_name, name.c_str(), name.size() + 1);
    // The shared payload is kept alive by the queue until the window's thread hands the notice to
    // the window procedure.
    QueueSend(*window->queue, handle, WM_DEVICECHANGE, arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE,
              std::move(payload));
}

} // namespace

} // namespace tavik::win32

using namespace tavik::win32;

WINUSERAPI HDEVNOTIFY WINAPI RegisterDeviceNotificationA(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags)
{
    /* Window recipients of one interface class are what this system
       notifies; services and all-class registrations are not. */
    if ((Flags & DEVICE_NOTIFY_SERVICE_HANDLE) || (Flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    // The window must be live when registering.
    const HWND window = static_cast<HWND>(hRecipient);
    if (FindWindowObject(window) == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    const auto *filter = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_A *>(NotificationFilter);
    if (filter == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (filter->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    // Checked before the GUID is read, so a short filter is never read past its stated size.
    if (filter->dbcc_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_A)) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    const GUID classGuid = filter->dbcc_classguid;
    PortGuid guid;
    memcpy(guid.bytes, &classGuid, sizeof(guid.bytes));
    // The lambda holds the handle and GUID by value; it never holds the window object.
    const uint64_t subscription = PortSubscribe(guid, [window, classGuid](bool arrival, const std::u16string &path) {
        Deliver(window, classGuid, arrival, path);
    });
    // A zero id means the port took no subscription.
    if (subscription == 0) {
        SetLastError(ERROR_SERVICE_NOT_ACTIVE);
        return nullptr;
    }
    return Registrations().add(std::make_unique<REGISTRATION>(REGISTRATION{window, subscription}));
}

WINUSERAPI BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle)
{
    std::unique_ptr<REGISTRATION> registration = Registrations().take(Handle);
    if (registration == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The registration is already out of the live set, so a second call with this handle fails.
    PortUnsubscribe(registration->subscription);
    return TRUE;
}

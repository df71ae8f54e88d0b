// Win32TestSupport.h - what the user-mode stand-in's tests share: finding
// the interfaces of a class the way the driver link does (SetupDi with the
// detail buffer sized by a first call), a hidden window that records what
// its procedure is given, pumping its thread's queue, and the event
// behaviour every kind of event must show. User-mode test code; included
// after <windows.h>.
#pragma once

#include <windows.h>
#include <dbt.h>
#include <setupapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <vector>

// SetupDiGetClassDevsA / SetupDiEnumDeviceInterfaces /
// SetupDiGetDeviceInterfaceDetailA, as a program enumerates.
inline std::vector<std::string> SetupDiPaths(const GUID &classGuid)
{
    std::vector<std::string> paths;
    HDEVINFO set = SetupDiGetClassDevsA(&classGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    EXPECT_NE(set, INVALID_HANDLE_VALUE);
    if (set == INVALID_HANDLE_VALUE)
        return paths;
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof(data);
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &classGuid, index, &data)) {
            EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_ITEMS));
            break;
        }
        DWORD required = 0;
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
        std::vector<char> buffer(required);
        auto *detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr));
        EXPECT_EQ(required, DWORD(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + strlen(detail->DevicePath) + 1));
        paths.emplace_back(detail->DevicePath);
    }
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    return paths;
}

// One message a window procedure was given.
struct SEEN_MESSAGE {
    HWND window;
    UINT message;
    WPARAM wParam;
    std::string detail; // WM_DEVICECHANGE: the broadcast's device path
    GUID classGuid;     // WM_DEVICECHANGE: the broadcast's class
    DWORD broadcastSize;
};

// Every window of the class "TestListener" records into Seen.
inline std::vector<SEEN_MESSAGE> &Seen()
{
    static std::vector<SEEN_MESSAGE> seen;
    return seen;
}

inline LRESULT CALLBACK RecordingProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    SEEN_MESSAGE seen{window, message, wParam, {}, {}, 0};
    if (message == WM_DEVICECHANGE && lParam != 0) {
        const auto *broadcast = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A *>(lParam);
        EXPECT_EQ(broadcast->dbcc_devicetype, DWORD(DBT_DEVTYP_DEVICEINTERFACE));
        seen.detail = broadcast->dbcc_name;
        seen.classGuid = broadcast->dbcc_classguid;
        seen.broadcastSize = broadcast->dbcc_size;
    }
    if (message == WM_CREATE && reinterpret_cast<const CREATESTRUCTA *>(lParam)->lpCreateParams == (void *)-1) {
        Seen().push_back(seen);
        return -1;
    }
    Seen().push_back(seen);
    return DefWindowProcA(window, message, wParam, lParam);
}

inline HWND CreateListener()
{
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = RecordingProcedure;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "TestListener";
    if (RegisterClassA(&windowClass) == 0) {
        EXPECT_EQ(GetLastError(), DWORD(ERROR_CLASS_ALREADY_EXISTS));
    }
    return CreateWindowExA(0, "TestListener", "", 0, 0, 0, 0, 0, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
}

// Pumps the thread's queue until the predicate holds over what the windows
// saw, or the time is up.
inline bool PumpUntil(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageA(&message);
        if (!done())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline size_t CountSeen(UINT message, WPARAM wParam)
{
    size_t count = 0;
    for (const SEEN_MESSAGE &seen : Seen())
        count += seen.message == message && seen.wParam == wParam;
    return count;
}

// Set, reset and wait on an event of either reset kind, as every event of
// the stand-in must behave (local or mirrored from the kernel).
inline void ExpectEventBehaviour(HANDLE event, bool manualReset)
{
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(event));
    ASSERT_TRUE(SetEvent(event)); // a second set before the wait changes nothing
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), manualReset ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    ASSERT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    // A set from another thread wakes a waiter that waits with a timeout.
    std::thread setter([event] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        SetEvent(event);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    setter.join();
    ResetEvent(event);
}

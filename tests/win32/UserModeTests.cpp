// UserModeTests.cpp - the user-mode stand-in on its own, with no machine to
// attach to: window classes and windows, the thread's message queue
// (filters, sent notices, timers, the pollable fd, posting across threads),
// local events, the answers of the device calls without a machine, and the
// small kernel32 and cfgmgr32 helpers.
#include "Win32TestSupport.h"

#include <cfgmgr32.h>

#include <Win32Host.h>

#include <poll.h>

#include <cstring>
#include <thread>

namespace {

class UserModeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // No machine answers here, whatever runs on this host.
        Win32HostUseRuntimeFolder("/nonexistent/tavik-machine-for-tests");
        Seen().clear();
    }
    void TearDown() override { Win32HostUseRuntimeFolder(""); }
};

bool QueueReadable(int timeoutMs)
{
    pollfd queue{Win32HostThreadQueueFd(), POLLIN, 0};
    return poll(&queue, 1, timeoutMs) == 1;
}

std::vector<UINT> SeenMessages()
{
    std::vector<UINT> messages;
    for (const SEEN_MESSAGE &seen : Seen())
        messages.push_back(seen.message);
    return messages;
}

TEST_F(UserModeTest, WindowsAreMadeAndEndedThroughTheirProcedure)
{
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = RecordingProcedure;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "LifeCycle";
    ASSERT_NE(RegisterClassA(&windowClass), 0);
    EXPECT_EQ(RegisterClassA(&windowClass), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_CLASS_ALREADY_EXISTS));

    EXPECT_EQ(CreateWindowExA(0, "NoSuchClass", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_CANNOT_FIND_WND_CLASS));

    // Class names are case-insensitive; WM_CREATE refusing ends the window.
    EXPECT_EQ(CreateWindowExA(0, "lifecycle", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, (void *)-1), nullptr);
    EXPECT_EQ(SeenMessages(), (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}));

    Seen().clear();
    HWND window = CreateWindowExA(0, "LifeCycle", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    // DefWindowProcA answers WM_CLOSE by destroying the window.
    DefWindowProcA(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(SeenMessages(), (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
    EXPECT_FALSE(DestroyWindow(window));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_FALSE(PostMessageA(window, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));

    // A window belongs to its thread: another thread may post but not destroy.
    window = CreateListener();
    std::thread([window] {
        EXPECT_FALSE(DestroyWindow(window));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
        EXPECT_TRUE(PostMessageA(window, WM_USER + 7, 0, 0));
    }).join();
    MSG message;
    ASSERT_EQ(GetMessageA(&message, nullptr, 0, 0), TRUE);
    EXPECT_EQ(message.message, UINT(WM_USER + 7));
    EXPECT_TRUE(DestroyWindow(window));
}

TEST_F(UserModeTest, TheQueueHandsOverSentNoticesFirstThenFilteredPostedMessages)
{
    HWND first = CreateListener();
    HWND second = CreateListener();
    EXPECT_FALSE(QueueReadable(0));
    ASSERT_TRUE(PostMessageA(first, WM_USER + 1, 11, 0));
    ASSERT_TRUE(PostMessageA(second, WM_USER + 2, 22, 0));
    ASSERT_TRUE(PostMessageA(nullptr, WM_APP, 33, 0));
    EXPECT_TRUE(QueueReadable(0));

    MSG message{};
    // PM_NOREMOVE leaves it; a window filter and a range filter pick.
    ASSERT_TRUE(PeekMessageA(&message, second, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(message.wParam, 22u);
    ASSERT_TRUE(PeekMessageA(&message, second, 0, 0, PM_REMOVE));
    EXPECT_EQ(message.wParam, 22u);
    EXPECT_FALSE(PeekMessageA(&message, second, 0, 0, PM_REMOVE));
    ASSERT_TRUE(PeekMessageA(&message, nullptr, WM_APP, WM_APP, PM_REMOVE));
    EXPECT_EQ(message.hwnd, nullptr);
    EXPECT_EQ(message.wParam, 33u);

    // A power notice is sent: the retrieving call runs the procedure itself
    // and then returns the posted message still waiting.
    Seen().clear();
    Win32HostBroadcastPower(PBT_APMRESUMESUSPEND);
    ASSERT_TRUE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(message.message, UINT(WM_USER + 1));
    EXPECT_EQ(CountSeen(WM_POWERBROADCAST, PBT_APMRESUMESUSPEND), 2u); // both windows
    EXPECT_TRUE(Seen().size() == 2 && Seen()[0].message == WM_POWERBROADCAST);
    EXPECT_EQ(DispatchMessageA(&message), 0);
    EXPECT_EQ(Seen().back().message, UINT(WM_USER + 1));
    EXPECT_EQ(Seen().back().wParam, 11u);
    EXPECT_FALSE(QueueReadable(0));

    // A post to a destroyed window's queue is dropped with the window.
    ASSERT_TRUE(PostMessageA(first, WM_USER + 3, 0, 0));
    EXPECT_TRUE(DestroyWindow(first));
    EXPECT_FALSE(PeekMessageA(&message, nullptr, WM_USER, WM_USER + 10, PM_REMOVE));

    // GetMessageA blocks until another thread posts; WM_QUIT ends a loop.
    std::thread poster([second] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        PostMessageA(second, WM_USER + 4, 0, 0);
        PostMessageA(second, WM_QUIT, 5, 0);
    });
    ASSERT_EQ(GetMessageA(&message, nullptr, 0, 0), TRUE);
    EXPECT_EQ(message.message, UINT(WM_USER + 4));
    EXPECT_EQ(GetMessageA(&message, nullptr, 0, 0), FALSE);
    EXPECT_EQ(message.wParam, 5u);
    poster.join();
    EXPECT_TRUE(DestroyWindow(second));
}

std::vector<UINT_PTR> gTimerProcIds;
VOID CALLBACK CountTimer(HWND, UINT, UINT_PTR id, DWORD)
{
    gTimerProcIds.push_back(id);
}

TEST_F(UserModeTest, TimersComeDueAsWmTimerAndMakeTheQueueFdReadable)
{
    HWND window = CreateListener();
    ASSERT_EQ(SetTimer(window, 4711, 20, nullptr), 4711u);
    // Not yet due, then due: the fd wakes a poller without any message.
    EXPECT_FALSE(QueueReadable(0));
    EXPECT_TRUE(QueueReadable(2000));
    MSG message{};
    ASSERT_TRUE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(message.message, UINT(WM_TIMER));
    EXPECT_EQ(message.hwnd, window);
    EXPECT_EQ(message.wParam, 4711u);
    // It repeats; replacing it keeps one timer; killing it stops it.
    ASSERT_EQ(GetMessageA(&message, window, WM_TIMER, WM_TIMER), TRUE);
    EXPECT_EQ(message.wParam, 4711u);
    EXPECT_EQ(SetTimer(window, 4711, 30, nullptr), 4711u);
    EXPECT_TRUE(KillTimer(window, 4711));
    EXPECT_FALSE(KillTimer(window, 4711));
    EXPECT_FALSE(QueueReadable(100));

    // A thread timer gets an id of its own; DispatchMessageA calls its procedure.
    const UINT_PTR id = SetTimer(nullptr, 1, 10, CountTimer);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, 1u);
    gTimerProcIds.clear();
    ASSERT_TRUE(PumpUntil([] { return !gTimerProcIds.empty(); }));
    EXPECT_EQ(gTimerProcIds.front(), id);
    EXPECT_TRUE(KillTimer(nullptr, id));
    EXPECT_TRUE(DestroyWindow(window));
}

TEST_F(UserModeTest, WithoutAMachineEventsAreLocalAndDevicesAbsent)
{
    for (bool manualReset : {true, false}) {
        HANDLE event = CreateEventA(nullptr, manualReset, FALSE, nullptr);
        ASSERT_NE(event, nullptr);
        ExpectEventBehaviour(event, manualReset);
        EXPECT_TRUE(CloseHandle(event));
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    }
    HANDLE initiallySet = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(initiallySet, 0), WAIT_OBJECT_0);
    CloseHandle(initiallySet);
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));

    EXPECT_FALSE(Win32HostMachineAvailable());
    const GUID anyClass = {0x52AE7F9B, 0x469C, 0x4A00, {0xA8, 0x1D, 0x95, 0x01, 0x45, 0x38, 0xCC, 0xC6}};
    EXPECT_TRUE(SetupDiPaths(anyClass).empty());
    ULONG chars = 0;
    GUID guid = anyClass;
    EXPECT_EQ(CM_Get_Device_Interface_List_Size_ExA(&chars, &guid, nullptr, 0, nullptr), DWORD(CR_SUCCESS));
    EXPECT_EQ(chars, 1u);
    EXPECT_EQ(CreateFileA("\\\\?\\USB#VID_7A1C&PID_0001#1#{52ae7f9b-469c-4a00-a81d-95014538ccc6}",
                          GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    HWND window = CreateListener();
    DEV_BROADCAST_DEVICEINTERFACE_A filter{sizeof(filter), DBT_DEVTYP_DEVICEINTERFACE, 0, anyClass, {0}};
    EXPECT_EQ(RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_NOT_ACTIVE));
    DestroyWindow(window);
}

TEST_F(UserModeTest, ConfigManagerErrorsLocalMemoryAndDebugOutput)
{
    const struct {
        CONFIGRET code;
        DWORD error;
    } cases[] = {
        {CR_SUCCESS, ERROR_SUCCESS},
        {CR_OUT_OF_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
        {CR_INVALID_POINTER, ERROR_INVALID_USER_BUFFER},
        {CR_INVALID_FLAG, ERROR_INVALID_FLAGS},
        {CR_BUFFER_SMALL, ERROR_INSUFFICIENT_BUFFER},
        {CR_NO_SUCH_DEVICE_INTERFACE, ERROR_NOT_FOUND},
        {CR_FAILURE, ERROR_UNIDENTIFIED_ERROR}, // no mapping: the caller's default
    };
    for (const auto &c : cases)
        EXPECT_EQ(CM_MapCrToWin32Err(c.code, ERROR_UNIDENTIFIED_ERROR), c.error) << c.code;

    auto *zeroed = static_cast<unsigned char *>(LocalAlloc(LMEM_ZEROINIT, 4096));
    ASSERT_NE(zeroed, nullptr);
    EXPECT_EQ(zeroed[0] | zeroed[2048] | zeroed[4095], 0);
    EXPECT_EQ(LocalFree(zeroed), nullptr);

    Win32HostClearDebugOutput();
    OutputDebugStringA("DBT_CONFIGCHANGED\n");
    EXPECT_EQ(Win32HostDebugOutput(), std::vector<std::string>{"DBT_CONFIGCHANGED\n"});
    SetLastError(1234);
    EXPECT_EQ(GetLastError(), 1234u);
    std::thread([] { EXPECT_EQ(GetLastError(), 0u); }).join(); // per thread
}

}  // namespace

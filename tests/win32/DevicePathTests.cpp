// DevicePathTests.cpp - the user-mode stand-in against a machine in the
// test process (InProcessMachine, W32Fix on root devices): finding
// interfaces with SetupDi and CM_Get_Device_Interface_List, opening them,
// DeviceIoControl round trips and the Win32 errors of failing statuses,
// pool pages mapped into the program, events a driver sets, and
// WM_DEVICECHANGE at a listener window.
#include "InProcessMachine.h"
#include "Win32TestSupport.h"

#include <cfgmgr32.h>

#include "fixture/W32Fix.h"

#include <poll.h>

#include <Win32Host.h>

#include <cstring>
#include <thread>

namespace {

// Fixture that gives each test a fresh machine and turns the verifier reports gathered while that
// machine is torn down into failures of the same test.
class DevicePathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        machine = std::make_unique<InProcessMachine>();
        Seen().clear();
    }

    void TearDown() override
    {
        // The machine must be destroyed before TakeReports runs: its destructor unloads the
        // driver, checks pool leaks and collects verifier violations into the list TakeReports
        // empties, so reading first would miss them and leave them to the next test.
        machine.reset();
        for (const std::string &report : InProcessMachine::TakeReports())
            ADD_FAILURE() << report;
    }

    // Opens the first present W32Fix interface for read and write with FILE_FLAG_OVERLAPPED; with
    // no device added it returns INVALID_HANDLE_VALUE, the same value a failed CreateFileA gives,
    // so callers make one check.
    HANDLE OpenFirst()
    {
        std::vector<std::string> paths = SetupDiPaths(GUID_DEVINTERFACE_W32FIX);
        if (paths.empty())
            return INVALID_HANDLE_VALUE;
        return CreateFileA(paths.front().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    }

    std::unique_ptr<InProcessMachine> machine;
};

// Asks the size in characters, then fills a string of exactly that size prefilled with 'X', so a
// character the call leaves unwritten shows in a comparison; the whole buffer comes back with its
// NULs, e.g. an empty list is one NUL and a size of 1. The fill status goes to *result for the
// caller to check.
std::string CmList(const GUID &classGuid, const char *deviceId, CONFIGRET *result)
{
    ULONG chars = 0;
    GUID guid = classGuid;
    EXPECT_EQ(CM_Get_Device_Interface_List_Size_ExA(&chars, &guid, const_cast<char *>(deviceId),
                                                    CM_GET_DEVICE_INTERFACE_LIST_PRESENT, nullptr),
              DWORD(CR_SUCCESS));
    std::string list(chars, 'X');
    *result = CM_Get_Device_Interface_List_ExA(&guid, const_cast<char *>(deviceId), list.data(), chars,
                                               CM_GET_DEVICE_INTERFACE_LIST_PRESENT, nullptr);
    return list;
}

TEST_F(DevicePathTest, SetupDiAndTheConfigManagerListThePresentInterfaces)
{
    // None yet: an empty set and a list of one NUL.
    EXPECT_TRUE(SetupDiPaths(GUID_DEVINTERFACE_W32FIX).empty());
    // Starts at CR_FAILURE so the check below shows that the list call really wrote a status.
    CONFIGRET result = CR_FAILURE;
    EXPECT_EQ(CmList(GUID_DEVINTERFACE_W32FIX, nullptr, &result), std::string(1, '\0'));
    EXPECT_EQ(result, DWORD(CR_SUCCESS));

    // Paths come back in the order the devices were added, so paths[0] belongs to the first device
    // and paths[1] to the second.
    const std::string first = machine->addDevice("0000");
    const std::string second = machine->addDevice("0001");
    ASSERT_EQ(first, "ROOT\\W32FIX\\0000");
    std::vector<std::string> paths = SetupDiPaths(GUID_DEVINTERFACE_W32FIX);
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0], "\\\\?\\ROOT#W32FIX#0000#{6c1a8e2d-3b7f-4c55-9a10-2f4e6d8b7c01}");

    // The same paths as one multi-string, and those of one device only.
    const std::string all = CmList(GUID_DEVINTERFACE_W32FIX, nullptr, &result);
    EXPECT_EQ(result, DWORD(CR_SUCCESS));
    // Each path ends with its own NUL and one more NUL ends the list; passing the second device's
    // instance path narrows the list to its path alone.
    EXPECT_EQ(all, paths[0] + '\0' + paths[1] + '\0' + '\0');
    EXPECT_EQ(CmList(GUID_DEVINTERFACE_W32FIX, second.c_str(), &result), paths[1] + '\0' + '\0');

    // Misuse gets the documented answers.
    GUID guid = GUID_DEVINTERFACE_W32FIX;
    // Eight characters cannot hold a path, giving CR_BUFFER_SMALL; a null size pointer gives
    // CR_INVALID_POINTER; flag value 0x10 is refused with CR_INVALID_FLAG.
    char small[8];
    EXPECT_EQ(CM_Get_Device_Interface_List_ExA(&guid, nullptr, small, sizeof(small), 0, nullptr), DWORD(CR_BUFFER_SMALL));
    EXPECT_EQ(CM_Get_Device_Interface_List_Size_ExA(nullptr, &guid, nullptr, 0, nullptr), DWORD(CR_INVALID_POINTER));
    ULONG chars = 0;
    EXPECT_EQ(CM_Get_Device_Interface_List_Size_ExA(&chars, &guid, nullptr, 0x10, nullptr), DWORD(CR_INVALID_FLAG));

    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_W32FIX, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data{};
    // A cbSize four bytes short of the structure is refused with ERROR_INVALID_USER_BUFFER; with
    // the right size, index 1 is the second device's interface.
    data.cbSize = sizeof(data) - 4;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_W32FIX, 0, &data));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_USER_BUFFER));
    data.cbSize = sizeof(data);
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_W32FIX, 1, &data));
    EXPECT_EQ(data.Flags, DWORD(SPINT_ACTIVE));
    char buffer[256];
    auto *detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer);
    detail->cbSize = 5; // the size of the whole buffer is a classic mistake
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, sizeof(buffer), nullptr, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_USER_BUFFER));
    // cbSize must be the fixed header size; then 10 bytes are too small for the path and give
    // ERROR_INSUFFICIENT_BUFFER, while the full 256-byte buffer gets the second device's path.
    detail->cbSize = sizeof(*detail);
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, 10, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, sizeof(buffer), nullptr, nullptr));
    EXPECT_EQ(detail->DevicePath, paths[1]);
    // Once destroyed, the set's handle is refused by later calls with ERROR_INVALID_HANDLE.
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_W32FIX, 0, &data));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));

    // An enumerator narrows the set to the devices it enumerated.
    HDEVINFO usbOnly = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_W32FIX, "USB", nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    // Both devices are root devices, so a "USB" enumerator leaves the set empty and even index 0
    // gives ERROR_NO_MORE_ITEMS.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(usbOnly, nullptr, &GUID_DEVINTERFACE_W32FIX, 0, &data));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_ITEMS));
    SetupDiDestroyDeviceInfoList(usbOnly);

    // A device that is removed leaves the lists.
    machine->removeDevice(first);
    // removeDevice waits until the machine is idle, so the first device is already gone from the
    // lists when this runs.
    EXPECT_EQ(SetupDiPaths(GUID_DEVINTERFACE_W32FIX), std::vector<std::string>{paths[1]});
}

TEST_F(DevicePathTest, DeviceIoControlRoundTripsAndFailingStatusesBecomeWin32Errors)
{
    machine->addDevice("0000");
    HANDLE file = OpenFirst();
    ASSERT_NE(file, INVALID_HANDLE_VALUE);

    // The echo request returns its input reversed, and the byte count is the 6 input bytes, not
    // the 8-byte output buffer.
    char echo[8] = "abcdef";
    char reply[8] = {};
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(file, IOCTL_W32FIX_ECHO, echo, 6, reply, sizeof(reply), &returned, nullptr));
    EXPECT_EQ(returned, 6u);
    EXPECT_EQ(std::string(reply, 6), "fedcba");

    // The driver completes with the status asked for and fills the output
    // with 0xEE: an error copies nothing back, a warning does and still fails.
    const struct {
        uint32_t status;
        DWORD error;
        bool copied;
    } cases[] = {
        {0xC000000D, ERROR_INVALID_PARAMETER, false},   // STATUS_INVALID_PARAMETER
        {0xC0000010, ERROR_INVALID_FUNCTION, false},    // STATUS_INVALID_DEVICE_REQUEST
        {0xC0000056, ERROR_ACCESS_DENIED, false},       // STATUS_DELETE_PENDING
        {0xC0000001, ERROR_GEN_FAILURE, false},         // STATUS_UNSUCCESSFUL
        {0xC0000184, ERROR_BAD_COMMAND, false},         // STATUS_INVALID_DEVICE_STATE
        {0xC000009A, ERROR_NO_SYSTEM_RESOURCES, false}, // STATUS_INSUFFICIENT_RESOURCES
        {0xC00000BB, ERROR_NOT_SUPPORTED, false},       // STATUS_NOT_SUPPORTED
        {0xC0009999, ERROR_MR_MID_NOT_FOUND, false},    // a status without an error
        {0x80000005, ERROR_MORE_DATA, true},            // STATUS_BUFFER_OVERFLOW
    };
    // Output is prefilled with 'U' and returned set to 12345, so an untouched buffer or an
    // unchanged count shows; SetLastError(0) makes the error come from this call. An error returns
    // 0 and leaves 'U', while the warning copies all 16 bytes and reports 16 yet DeviceIoControl
    // still returns FALSE.
    for (const auto &c : cases) {
        unsigned char output[16];
        memset(output, 'U', sizeof(output));
        returned = 12345;
        SetLastError(0);
        EXPECT_FALSE(DeviceIoControl(file, IOCTL_W32FIX_STATUS, (void *)&c.status, sizeof(c.status), output,
                                     sizeof(output), &returned, nullptr));
        EXPECT_EQ(GetLastError(), c.error) << std::hex << c.status;
        EXPECT_EQ(output[0], c.copied ? 0xEE : 'U') << std::hex << c.status;
        EXPECT_EQ(returned, c.copied ? sizeof(output) : 0u) << std::hex << c.status;
    }
    // Function code 0x999 is not one the driver handles, so the request ends with
    // ERROR_INVALID_FUNCTION.
    EXPECT_FALSE(DeviceIoControl(file, CTL_CODE(FILE_DEVICE_UNKNOWN, 0x999, METHOD_BUFFERED, FILE_ANY_ACCESS), nullptr,
                                 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));

    // Addresses the program does not have fail the request, whether the
    // I/O manager reads them (the input) or the driver writes through them.
    EXPECT_FALSE(DeviceIoControl(file, IOCTL_W32FIX_ECHO, (void *)0x10, 4, reply, sizeof(reply), &returned, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOACCESS));
    unsigned char target[64] = {};
    // Asks the driver to write 40 bytes of 0x7C from target+8: bytes 8 through 47 change while 7
    // and 48 stay zero, so the write stays inside its range; address 0x1000, not mapped in the
    // program, then fails with ERROR_NOACCESS.
    W32FIX_WRITE write{reinterpret_cast<uintptr_t>(target) + 8, 40, 0x7C, {}};
    ASSERT_TRUE(DeviceIoControl(file, IOCTL_W32FIX_WRITE_USER, &write, sizeof(write), nullptr, 0, &returned, nullptr));
    EXPECT_EQ(target[7], 0);
    EXPECT_EQ(target[8], 0x7C);
    EXPECT_EQ(target[47], 0x7C);
    EXPECT_EQ(target[48], 0);
    write.Address = 0x1000;
    EXPECT_FALSE(DeviceIoControl(file, IOCTL_W32FIX_WRITE_USER, &write, sizeof(write), nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOACCESS));

    // With an OVERLAPPED record the request still completes at once and says so.
    OVERLAPPED overlapped{};
    // A manual-reset event starting unset: the call returns TRUE at once, the byte count lands in
    // InternalHigh because lpBytesReturned is null, and the event is already signalled.
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(DeviceIoControl(file, IOCTL_W32FIX_ECHO, echo, 3, reply, sizeof(reply), nullptr, &overlapped));
    EXPECT_EQ(overlapped.InternalHigh, 3u);
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), WAIT_OBJECT_0);
    CloseHandle(overlapped.hEvent);

    // A second close of the same handle fails, and the closed handle is refused for I/O with
    // ERROR_INVALID_HANDLE.
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_FALSE(CloseHandle(file));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(DeviceIoControl(file, IOCTL_W32FIX_ECHO, echo, 1, reply, 1, &returned, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));

    // Paths that name nothing.
    EXPECT_EQ(CreateFileA("\\\\?\\ROOT#W32FIX#0009#{6c1a8e2d-3b7f-4c55-9a10-2f4e6d8b7c01}", GENERIC_READ, 0, nullptr,
                          OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    // A well-formed interface path of a device never added gives ERROR_FILE_NOT_FOUND; a path that
    // is no device path gives ERROR_PATH_NOT_FOUND.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(CreateFileA("C:\\tavik.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
}

TEST_F(DevicePathTest, MappedPoolPagesAppearAtTheProgramsOwnAddressAndGoWithTheHandleOrTheProcess)
{
    machine->addDevice("0000");
    // Blocks of the fixture's tag are counted against this baseline, because the device itself may
    // already hold blocks under that tag.
    const uint64_t baseline = machine->poolBlocks(W32FIX_POOL_TAG_TEXT);
    // Two rounds on the same device, one ending by closing the handle and one by ending the
    // process; both must drop the mapping and bring the pool back to the baseline.
    for (bool byExit : {false, true}) {
        HANDLE file = OpenFirst();
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        // Three pages plus 100 bytes, so the buffer ends 100 bytes into a fourth page and
        // view[bytes - 1] checks that partly used last page.
        const ULONG bytes = 3 * 4096 + 100;
        W32FIX_MAPPING mapping{};
        DWORD returned = 0;
        ASSERT_TRUE(DeviceIoControl(file, IOCTL_W32FIX_MAP, (void *)&bytes, sizeof(bytes), &mapping, sizeof(mapping),
                                    &returned, nullptr));
        ASSERT_NE(mapping.UserAddress, 0u);
        EXPECT_NE(mapping.UserAddress, mapping.KernelAddress);
        EXPECT_EQ(machine->mappings(), 1u);
        EXPECT_EQ(machine->poolBlocks(W32FIX_POOL_TAG_TEXT), baseline + 2);
        // What the kernel writes is there at the program's address.
        const UCHAR fill = 0x5A;
        ASSERT_TRUE(DeviceIoControl(file, IOCTL_W32FIX_FILL, (void *)&fill, 1, nullptr, 0, &returned, nullptr));
        // UserAddress is a 64-bit field; it goes through uintptr_t to become a pointer in this
        // process.
        const auto *view = reinterpret_cast<const UCHAR *>(static_cast<uintptr_t>(mapping.UserAddress));
        EXPECT_EQ(view[0], 0x5A);
        EXPECT_EQ(view[bytes - 1], 0x5A);
        if (byExit) {
            // The program ends holding the handle and the mapping.
            machine->exitProcess();
        } else {
            EXPECT_TRUE(CloseHandle(file));
        }
        EXPECT_EQ(machine->mappings(), 0u);
        EXPECT_EQ(machine->poolBlocks(W32FIX_POOL_TAG_TEXT), baseline);
    }
}

TEST_F(DevicePathTest, EventsAreKernelObjectsADriverCanSetWithoutARoundTrip)
{
    machine->addDevice("0000");
    for (bool manualReset : {true, false}) {
        HANDLE event = CreateEventA(nullptr, manualReset, FALSE, nullptr);
        ASSERT_NE(event, nullptr);
        ExpectEventBehaviour(event, manualReset);
        CloseHandle(event);
    }
    // Named events are not supported: the call returns null with ERROR_NOT_SUPPORTED.
    EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "Global\\Named"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));

    HANDLE file = OpenFirst();
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    DWORD returned = 0;
    // Set inside the request, and later from a timer at DISPATCH_LEVEL
    // while the program waits.
    W32FIX_EVENT now{reinterpret_cast<uintptr_t>(event), 0, 0};
    ASSERT_TRUE(DeviceIoControl(file, IOCTL_W32FIX_SET_EVENT, &now, sizeof(now), nullptr, 0, &returned, nullptr));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    W32FIX_EVENT later{reinterpret_cast<uintptr_t>(event), 50, 0};
    ASSERT_TRUE(DeviceIoControl(file, IOCTL_W32FIX_SET_EVENT, &later, sizeof(later), nullptr, 0, &returned, nullptr));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);

    // A handle that names no event is refused by the reference.
    W32FIX_EVENT notAnEvent{reinterpret_cast<uintptr_t>(file), 0, 0};
    EXPECT_FALSE(DeviceIoControl(file, IOCTL_W32FIX_SET_EVENT, &notAnEvent, sizeof(notAnEvent), nullptr, 0, &returned,
                                 nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    CloseHandle(event);
    CloseHandle(file);
    // After both closes the program's kernel process holds no handles, so neither the request nor
    // its timer kept a reference.
    EXPECT_EQ(machine->handles(), 0u);
}

TEST_F(DevicePathTest, AListenerWindowHearsArrivalAndRemovalOfItsClassOnly)
{
    HWND window = CreateListener();
    ASSERT_NE(window, nullptr);
    DEV_BROADCAST_DEVICEINTERFACE_A filter{};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = GUID_DEVINTERFACE_W32FIX;
    HDEVNOTIFY notification = RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    ASSERT_NE(notification, nullptr);
    // A registration for another class hears nothing of this one.
    DEV_BROADCAST_DEVICEINTERFACE_A other = filter;
    // Flipping one bit of Data1 gives another class; its registration must add no messages, which
    // the counts of exactly 1 below check.
    other.dbcc_classguid.Data1 ^= 1;
    HDEVNOTIFY otherNotification = RegisterDeviceNotificationA(window, &other, DEVICE_NOTIFY_WINDOW_HANDLE);
    ASSERT_NE(otherNotification, nullptr);
    DEV_BROADCAST_DEVICEINTERFACE_A tooSmall = filter;
    // A dbcc_size of 12 ends before the class GUID, and the registration is refused with
    // ERROR_INVALID_DATA.
    tooSmall.dbcc_size = 12;
    EXPECT_EQ(RegisterDeviceNotificationA(window, &tooSmall, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_DATA));

    const std::string device = machine->addDevice("0000");
    // The notice waits in the window thread's queue: its fd says so.
    pollfd queue{Win32HostThreadQueueFd(), POLLIN, 0};
    EXPECT_EQ(poll(&queue, 1, 1000), 1);
    ASSERT_TRUE(PumpUntil([] { return CountSeen(WM_DEVICECHANGE, DBT_DEVICEARRIVAL) == 1; }));
    const std::string path = SetupDiPaths(GUID_DEVINTERFACE_W32FIX).at(0);
    EXPECT_EQ(Seen().back().detail, path);
    EXPECT_EQ(Seen().back().classGuid, GUID_DEVINTERFACE_W32FIX);
    // The broadcast size counts the header up to dbcc_name plus the path and its NUL.
    EXPECT_EQ(Seen().back().broadcastSize, offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) + path.size() + 1);
    EXPECT_EQ(poll(&queue, 1, 0), 0);

    // Surprise removal gives DBT_DEVICEREMOVECOMPLETE carrying the same path as the arrival.
    machine->unplugDevice(device);
    ASSERT_TRUE(PumpUntil([] { return CountSeen(WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE) == 1; }));
    EXPECT_EQ(Seen().back().detail, path);

    // Unregistered: the next arrival passes the window by.
    EXPECT_TRUE(UnregisterDeviceNotification(notification));
    EXPECT_TRUE(UnregisterDeviceNotification(otherNotification));
    machine->addDevice("0001");
    // The predicate is never true, so this pumps for the full 50 ms; the arrival count staying at
    // 1 shows no notice reached the window.
    PumpUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(CountSeen(WM_DEVICECHANGE, DBT_DEVICEARRIVAL), 1u);
    EXPECT_TRUE(DestroyWindow(window));
}

}  // namespace

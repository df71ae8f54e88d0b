// SystemClient.cpp - a user program for the system tests: it attaches to
// the running tavik-machine (TAVIK_MACHINE_RUNTIME) through the Win32
// stand-in, exactly as TavikAsio and TavikPan do, and plays one scenario
// given on its command line. It reports on standard output, one line per
// fact ("ok ...", "fail ...", "mapped ...", "arrival <path>", ...), and
// exits 0 when the scenario held.
//
// User-mode test program: it sees <windows.h> and the contract headers only.
#include <windows.h>
#include <dbt.h>
#include <setupapi.h>

#include <TavikControl.h>
#include <TavikMeter.h>
#include <TavikMixer.h>
#include <TavikRing.h>

#include "../win32/fixture/W32Fix.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts failed checks. Every scenario's final line and exit code test it for zero, so one failure
// anywhere fails the scenario.
int gFailures = 0;

// The format attribute lets the compiler check the arguments against the format string.
void Report(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Report(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vprintf(format, arguments);
    va_end(arguments);
    putchar('\n');
    // Standard output is a pipe to the harness and would otherwise be buffered. Flushing each line
    // lets the test see "mapped" or "ready" at once, and keeps lines printed before a SIGKILL.
    fflush(stdout);
}

void Check(bool condition, const char *what)
{
    // A failed check is reported with the last error and counted, but the scenario goes on, so the
    // later checks still run.
    if (!condition) {
        Report("fail %s (last error %u)", what, unsigned(GetLastError()));
        ++gFailures;
    }
}

// The driver link's enumeration: every interface of the class, opened.
std::vector<std::string> InterfacePaths(const GUID &classGuid)
{
    std::vector<std::string> paths;
    HDEVINFO set = SetupDiGetClassDevsA(&classGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return paths;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    // Enumeration ends when SetupDiEnumDeviceInterfaces fails for an index past the last
    // interface.
    for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &classGuid, index, &data); ++index) {
        DWORD required = 0;
        // The first call, with no buffer, only asks for the required size. cbSize is then set to
        // the fixed structure's size, not the buffer's, as SetupAPI requires.
        SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr);
        std::vector<char> buffer(required);
        auto *detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
        detail->cbSize = sizeof(*detail);
        // A failed detail stops the enumeration, and the paths found so far are returned.
        if (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr))
            break;
        paths.emplace_back(detail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

// Opens only the first interface found. With none, CreateFileA is not called and the caller gets
// INVALID_HANDLE_VALUE.
HANDLE OpenFirst(const GUID &classGuid)
{
    std::vector<std::string> paths = InterfacePaths(classGuid);
    if (paths.empty())
        return INVALID_HANDLE_VALUE;
    return CreateFileA(paths.front().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

// One ControlRequest, zero-filled, as input and output of one request.
bool Control(HANDLE device, CONTROL_REQUEST &request)
{
    // The same structure is input and output, so the machine's answers come back in the request's
    // own fields, such as the handshake's Flag and Reply10 or MapMeters' MeterAddress.
    DWORD returned = 0;
    return DeviceIoControl(device, IOCTL_USB_CONTROL_REQUEST, &request, sizeof(request), &request, sizeof(request),
                           &returned, nullptr) != FALSE;
}

CONTROL_REQUEST Request(ULONG category, ULONG command)
{
    CONTROL_REQUEST request;
    // Every field not set afterwards is zero, and callers rely on that: an unmap sends Flag 0, and
    // TavikKeep's free sends BufferBytes 0.
    memset(&request, 0, sizeof(request));
    request.Category = category;
    request.Command = command;
    return request;
}

// Keeps the process alive, with its handles and mapped views, until the test kills it.
[[noreturn]] void SleepForever()
{
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

// ---- W32Fix scenarios ------------------------------------------------------

int FixtureSession()
{
    // Each step is checked separately, so one failure does not skip the rest; "ok fixture-session"
    // is reported only when gFailures stayed zero.
    HANDLE device = OpenFirst(GUID_DEVINTERFACE_W32FIX);
    Check(device != INVALID_HANDLE_VALUE, "open the W32Fix interface");
    if (device == INVALID_HANDLE_VALUE)
        return 1;
    DWORD returned = 0;
    char echo[6] = {'t', 'a', 'v', 'i', 'k', '!'};
    char reply[8] = {};
    // The fixture answers with the bytes in reverse order, so "tavik!" must come back as "!kivat",
    // exactly 6 bytes in the 8-byte reply.
    Check(DeviceIoControl(device, IOCTL_W32FIX_ECHO, echo, sizeof(echo), reply, sizeof(reply), &returned, nullptr) &&
              returned == 6 && memcmp(reply, "!kivat", 6) == 0,
          "echo round trip");

    // Pool pages of the machine, at an address of this process.
    const ULONG bytes = 2 * 4096;
    W32FIX_MAPPING mapping{};
    // The mapping reports both this process's address and the machine's address for the same
    // pages. A zero user address counts as failure even when the call succeeded.
    Check(DeviceIoControl(device, IOCTL_W32FIX_MAP, (void *)&bytes, sizeof(bytes), &mapping, sizeof(mapping), &returned,
                          nullptr) &&
              mapping.UserAddress != 0,
          "map two pages");
    if (mapping.UserAddress != 0) {
        const UCHAR fill = 0xA5;
        DeviceIoControl(device, IOCTL_W32FIX_FILL, (void *)&fill, 1, nullptr, 0, &returned, nullptr);
        const auto *view = reinterpret_cast<const UCHAR *>(static_cast<uintptr_t>(mapping.UserAddress));
        // Checking 0xA5 at byte 0 and byte 8191 covers both ends of the two pages.
        Check(view[0] == 0xA5 && view[bytes - 1] == 0xA5, "the kernel's writes show in the mapping");
        Report("mapped user 0x%llx kernel 0x%llx", (unsigned long long)mapping.UserAddress,
               (unsigned long long)mapping.KernelAddress);
    }

    // The kernel writes into this process, and refuses an address it lacks.
    unsigned char target[32] = {};
    W32FIX_WRITE write{reinterpret_cast<uintptr_t>(target), 16, 0x3C, {}};
    // 16 bytes of 0x3C are asked for in a 32-byte array, so target[16] staying 0 shows that the
    // write stops at the given length.
    Check(DeviceIoControl(device, IOCTL_W32FIX_WRITE_USER, &write, sizeof(write), nullptr, 0, &returned, nullptr) &&
              target[0] == 0x3C && target[15] == 0x3C && target[16] == 0,
          "the kernel writes at an address of this process");
    write.Address = 0x1000;
    // Only the address changes; the length and fill byte are reused, and the failed call must
    // leave ERROR_NOACCESS as the last error.
    Check(!DeviceIoControl(device, IOCTL_W32FIX_WRITE_USER, &write, sizeof(write), nullptr, 0, &returned, nullptr) &&
              GetLastError() == ERROR_NOACCESS,
          "a bad address fails with ERROR_NOACCESS");
    unsigned int status = 0xC0000010;
    Check(!DeviceIoControl(device, IOCTL_W32FIX_STATUS, &status, sizeof(status), reply, sizeof(reply), &returned,
                           nullptr) &&
              GetLastError() == ERROR_INVALID_FUNCTION,
          "STATUS_INVALID_DEVICE_REQUEST becomes ERROR_INVALID_FUNCTION");

    // An event the driver sets from a timer while this thread waits.
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    W32FIX_EVENT later{reinterpret_cast<uintptr_t>(event), 30, 0};
    Check(DeviceIoControl(device, IOCTL_W32FIX_SET_EVENT, &later, sizeof(later), nullptr, 0, &returned, nullptr),
          "hand the event to the driver");
    // The event is auto-reset. A zero-timeout wait tests it without blocking, so it must not be
    // set the moment the request returns.
    Check(WaitForSingleObject(event, 0) == WAIT_TIMEOUT, "the event is not set yet");
    Check(WaitForSingleObject(event, 5000) == WAIT_OBJECT_0, "the driver's timer sets the event");
    CloseHandle(event);
    Check(CloseHandle(device) != FALSE, "close");
    Report(gFailures == 0 ? "ok fixture-session" : "failed fixture-session");
    return gFailures == 0 ? 0 : 1;
}

// Lengths far beyond the buffers, a buffer larger than the machine's pool,
// and a large buffer the driver fails: each request fails cleanly, and the
// machine holds none of the memory afterwards (the test reads its size).
int FixtureHugeLengths()
{
    HANDLE device = OpenFirst(GUID_DEVINTERFACE_W32FIX);
    Check(device != INVALID_HANDLE_VALUE, "open the W32Fix interface");
    if (device == INVALID_HANDLE_VALUE)
        return 1;
    const ULONG status = 0xC0000010; // STATUS_INVALID_DEVICE_REQUEST
    struct Case {
        const char *what;
        size_t bufferBytes;
        DWORD lengths;
        DWORD error;
    } cases[] = {
        {"1 GB lengths on a 4 KB buffer", 4096, 0x40000000, ERROR_NOACCESS},
        {"512 MB, more than the machine's pool", size_t(512) << 20, 512u << 20, ERROR_NO_SYSTEM_RESOURCES},
        {"64 MB, beyond what one buffered request may hold", size_t(64) << 20, 64u << 20, ERROR_NO_SYSTEM_RESOURCES},
        {"1 MB the driver fails", size_t(1) << 20, 1u << 20, ERROR_INVALID_FUNCTION},
    };
    for (const Case &c : cases) {
        // Left uninitialised: untouched pages cost this program nothing.
        std::unique_ptr<char[]> buffer(new char[c.bufferBytes]);
        // Only the first four bytes are written: the status the driver is to fail with.
        memcpy(buffer.get(), &status, sizeof(status));
        DWORD returned = 0;
        // Both lengths are the case's lengths, not the buffer's; in the first case 1 GB is claimed
        // on a 4 KB buffer.
        const BOOL done = DeviceIoControl(device, IOCTL_W32FIX_STATUS, buffer.get(), c.lengths, buffer.get(),
                                          c.lengths, &returned, nullptr);
        // The last error is read right after the call, before Report can change it.
        const DWORD error = GetLastError();
        // A call that succeeds, or fails with another error, counts once, and the loop moves on to
        // the next case.
        if (done || error != c.error) {
            Report("fail %s: %s, error %u (expected %u)", c.what, done ? "done" : "failed", unsigned(error),
                   unsigned(c.error));
            ++gFailures;
        }
    }
    CloseHandle(device);
    Report(gFailures == 0 ? "ok fixture-huge-lengths" : "failed fixture-huge-lengths");
    return gFailures == 0 ? 0 : 1;
}

// Maps three pages and reports their address before sleeping, so the test can kill it while the
// mapping is held. A failed open or map exits with 1.
int FixtureHold()
{
    HANDLE device = OpenFirst(GUID_DEVINTERFACE_W32FIX);
    const ULONG bytes = 3 * 4096;
    W32FIX_MAPPING mapping{};
    DWORD returned = 0;
    // The map request is sent only when the open succeeded.
    if (device == INVALID_HANDLE_VALUE || !DeviceIoControl(device, IOCTL_W32FIX_MAP, (void *)&bytes, sizeof(bytes),
                                                           &mapping, sizeof(mapping), &returned, nullptr)) {
        Report("fail map (last error %u)", unsigned(GetLastError()));
        return 1;
    }
    Report("mapped user 0x%llx", (unsigned long long)mapping.UserAddress);
    SleepForever();
}

// Round trips from several threads of this process for a while, each thread
// on its own connection to the machine.
int FixtureLoop(double seconds)
{
    HANDLE device = OpenFirst(GUID_DEVINTERFACE_W32FIX);
    if (device == INVALID_HANDLE_VALUE) {
        Report("fail open (last error %u)", unsigned(GetLastError()));
        return 1;
    }
    // Shared by the three threads, each of which adds to them.
    std::atomic<unsigned> done{0}, wrong{0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            // Each thread has its own auto-reset event, so one thread's wait cannot consume a
            // signal meant for another.
            HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
            while (std::chrono::steady_clock::now() < end) {
                unsigned char echo[4] = {uint8_t(t), 1, 2, 3};
                unsigned char reply[4] = {};
                DWORD returned = 0;
                W32FIX_EVENT now{reinterpret_cast<uintptr_t>(event), 0, 0};
                // The echo comes back reversed, so {t, 1, 2, 3} returns as {3, 2, 1, t}, and
                // reply[3] == t shows the thread got its own answer. The thread then hands its
                // event to the driver and waits up to 2 s for it.
                const bool ok = DeviceIoControl(device, IOCTL_W32FIX_ECHO, echo, 4, reply, 4, &returned, nullptr) &&
                                reply[3] == t &&
                                DeviceIoControl(device, IOCTL_W32FIX_SET_EVENT, &now, sizeof(now), nullptr, 0,
                                                &returned, nullptr) &&
                                WaitForSingleObject(event, 2000) == WAIT_OBJECT_0;
                // The conditional picks which counter is incremented.
                ++(ok ? done : wrong);
            }
            CloseHandle(event);
        });
    for (std::thread &thread : threads)
        thread.join();
    CloseHandle(device);
    // Passes only with at least one round trip and none wrong.
    Report("%s fixture-loop %u round trips, %u wrong", wrong == 0 && done > 0 ? "ok" : "fail", done.load(), wrong.load());
    return wrong == 0 && done > 0 ? 0 : 1;
}

// ---- listener ------------------------------------------------------------------

GUID gListenClass;

// Only device-interface broadcasts of the listened class are reported: arrivals and completed
// removals, each with its path. Any device change message with a non-zero lParam returns 0 without
// reaching the default procedure. Power broadcasts are reported and still passed on.
LRESULT CALLBACK ListenerProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_DEVICECHANGE && lParam != 0) {
        const auto *broadcast = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A *>(lParam);
        // dbcc_classguid is read only after dbcc_devicetype shows the header is an interface
        // broadcast.
        if (broadcast->dbcc_devicetype == DBT_DEVTYP_DEVICEINTERFACE && broadcast->dbcc_classguid == gListenClass) {
            if (wParam == DBT_DEVICEARRIVAL)
                Report("arrival %s", broadcast->dbcc_name);
            else if (wParam == DBT_DEVICEREMOVECOMPLETE)
                Report("removal %s", broadcast->dbcc_name);
        }
        return 0;
    }
    if (message == WM_POWERBROADCAST)
        Report("power %u", unsigned(wParam));
    return DefWindowProcA(window, message, wParam, lParam);
}

// The panel's listener: a hidden window of its own class, a 500 ms timer,
// and a device notification for one class; runs until killed.
int Listen(const GUID &classGuid)
{
    // ListenerProcedure reads the class from this global, so it is set before the window exists.
    gListenClass = classGuid;
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = ListenerProcedure;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "ZELDeviceListener";
    if (RegisterClassA(&windowClass) == 0)
        return 1;
    // No visible style and zero size: the window exists only to receive messages.
    HWND window = CreateWindowExA(0, "ZELDeviceListener", "", 0, 0, 0, 0, 0, nullptr, nullptr,
                                  GetModuleHandleA(nullptr), nullptr);
    // Each WM_TIMER passes through ListenerProcedure to DefWindowProcA.
    SetTimer(window, 4711, 500, nullptr);
    DEV_BROADCAST_DEVICEINTERFACE_A filter{};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = classGuid;
    // A failed registration exits with 1 after a fail line; a failed RegisterClassA exits with 1
    // silently.
    if (RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE) == nullptr) {
        Report("fail register (last error %u)", unsigned(GetLastError()));
        return 1;
    }
    // Tells the test that the listener is registered, with the number of interfaces present at
    // that point.
    Report("ready %zu", InterfacePaths(classGuid).size());
    MSG message;
    // The loop runs until GetMessageA returns 0 or -1. Nothing here posts WM_QUIT, so the listener
    // normally ends by being killed.
    while (GetMessageA(&message, nullptr, 0, 0) > 0)
        DispatchMessageA(&message);
    return 0;
}

// ---- TavikDRV scenarios ------------------------------------------------------------

// Enumeration with the version handshake the driver link makes (1/1 with
// 0xFF, 0xFF; accepted for the reply 1, 0).
HANDLE OpenTavik()
{
    HANDLE device = OpenFirst(GUID_DEVINTERFACE_USB_CONTROL);
    if (device == INVALID_HANDLE_VALUE)
        return device;
    // Flag and Reply10 are preset to 0xFF, so the reply 1, 0 can only come from the machine
    // writing them back.
    CONTROL_REQUEST handshake = Request(CONTROL_CATEGORY_INFO, CONTROL_INFO_HANDSHAKE);
    handshake.Flag = 0xFF;
    handshake.Reply10 = 0xFF;
    if (!Control(device, handshake) || handshake.Flag != 1 || handshake.Reply10 != 0) {
        Report("fail handshake (last error %u, reply %u %u)", unsigned(GetLastError()), handshake.Flag,
               handshake.Reply10);
        // A refused handshake closes the handle, so callers see INVALID_HANDLE_VALUE, just as when
        // there is no interface.
        CloseHandle(device);
        return INVALID_HANDLE_VALUE;
    }
    return device;
}

bool ReadMixerState(HANDLE device, MIXER_STATE &state)
{
    CONTROL_REQUEST request = Request(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_GET_MIXER_STATE);
    // The request carries the address of the caller's MIXER_STATE, and the machine writes the
    // state there, inside this process.
    request.MixerStateAddress = reinterpret_cast<uintptr_t>(&state);
    return Control(device, request);
}

volatile METER_BLOCK *MapMeters(HANDLE device, ULONG64 *cookie, ULONG category = CONTROL_CATEGORY_PANEL)
{
    // The panel category uses CONTROL_PANEL_MAP_METERS and any other category
    // CONTROL_ASIO_MAP_METERS. Flag CONTROL_MAP_VIEW asks for a view, while Flag 0 to the same
    // command unmaps.
    CONTROL_REQUEST request = Request(category, category == CONTROL_CATEGORY_PANEL ? CONTROL_PANEL_MAP_METERS
                                                                                  : CONTROL_ASIO_MAP_METERS);
    request.Flag = CONTROL_MAP_VIEW;
    // A successful request with MeterAddress 0 also counts as failure, and the cookie is written
    // only on success.
    if (!Control(device, request) || request.MeterAddress == 0)
        return nullptr;
    *cookie = request.MeterCookie;
    return reinterpret_cast<volatile METER_BLOCK *>(static_cast<uintptr_t>(request.MeterAddress));
}

// The ASIO client's way: view B, its cookie as the key of a buffer of four
// rings, the first ring of each direction registered.
volatile ULONG *MapAsioBuffer(HANDLE device, bool registerRings)
{
    // Only view B's cookie is kept, as the key; the view itself stays mapped.
    ULONG64 key = 0;
    if (MapMeters(device, &key, CONTROL_CATEGORY_ASIO) == nullptr)
        return nullptr;
    ULONG64 address = 0;
    CONTROL_REQUEST allocation = Request(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_ALLOC_BUFFER);
    allocation.BufferBytes = 4 * ASIO_RING_BYTES;
    allocation.ResultAddress = reinterpret_cast<uintptr_t>(&address);
    allocation.AsioClientKey = key;
    // The machine writes the buffer's address into address through ResultAddress; a zero address
    // counts as failure.
    if (!Control(device, allocation) || address == 0)
        return nullptr;
    for (ULONG direction = 0; registerRings && direction < 2; ++direction) {
        CONTROL_REQUEST ring = Request(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_SET_CHANNEL_RING);
        ring.RingDirection = direction;
        // Direction 0 starts at the buffer and direction 1 two rings further on: for direction 1
        // the address is address + 2 * ASIO_RING_BYTES, the third of the four rings.
        ring.RingAddress = address + 2 * direction * ASIO_RING_BYTES;
        ring.AsioClientKey = key;
        // A failed ring registration is only counted in gFailures; the buffer is still returned.
        Check(Control(device, ring), "CONTROL_ASIO_SET_CHANNEL_RING");
    }
    return reinterpret_cast<volatile ULONG *>(static_cast<uintptr_t>(address));
}

int TavikSession(ULONG newRate)
{
    // Reads the state, maps view A and registers a notify event, then writes a new rate and
    // watches it reach the event and the view. Finally it drops the registration and the mapping.
    HANDLE device = OpenTavik();
    Check(device != INVALID_HANDLE_VALUE, "open and handshake TavikDRV");
    if (device == INVALID_HANDLE_VALUE)
        return 1;
    MIXER_STATE state{};
    Check(ReadMixerState(device, state), "CONTROL_PANEL_GET_MIXER_STATE");
    Report("mixer rate %u buffer %u", state.SampleRate, state.BufferSize);
    ULONG64 cookie = 0;
    volatile METER_BLOCK *meters = MapMeters(device, &cookie);
    Check(meters != nullptr, "CONTROL_PANEL_MAP_METERS");
    if (meters == nullptr)
        return 1;
    // The view must agree with the MixerState read just before.
    Check(meters->SampleRate == state.SampleRate && meters->BufferSize == state.BufferSize,
          "the MeterBlock shows the rate at offset 8 and the buffer size at offset 0");
    HANDLE notify = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    CONTROL_REQUEST registration = Request(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_SET_NOTIFY_EVENT);
    registration.EventHandle = reinterpret_cast<uintptr_t>(notify);
    Check(Control(device, registration), "CONTROL_PANEL_SET_NOTIFY_EVENT");

    // The panel's way: read the whole state, change one field, write it back.
    const ULONG oldRate = state.SampleRate;
    // The whole MixerState goes back with only SampleRate changed.
    state.SampleRate = newRate;
    CONTROL_REQUEST change = Request(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_SET_MIXER_STATE);
    change.MixerStateAddress = reinterpret_cast<uintptr_t>(&state);
    Check(Control(device, change), "CONTROL_PANEL_SET_MIXER_STATE");
    Check(WaitForSingleObject(notify, 5000) == WAIT_OBJECT_0, "the notify event is set after the rate request");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The event can come before the view shows the new rate, so the view is polled every 5 ms for
    // up to 5 s.
    while (meters->SampleRate != newRate && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Check(meters->SampleRate == newRate, "offset 8 of the MeterBlock shows the new rate");
    Report("meter rate %u -> %u", oldRate, meters->SampleRate);

    // The same registration request with EventHandle 0 drops the event before its handle is
    // closed.
    registration.EventHandle = 0;
    Check(Control(device, registration), "drop the notify event");
    CloseHandle(notify);
    CONTROL_REQUEST unmap = Request(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_MAP_METERS);
    // Flag 0 on the map command unmaps.
    unmap.Flag = 0;
    Check(Control(device, unmap), "unmap the MeterBlock");
    CloseHandle(device);
    Report(gFailures == 0 ? "ok tavik-session" : "failed tavik-session");
    return gFailures == 0 ? 0 : 1;
}

// Maps what it is told to hold (the panel's view, the ASIO client's view,
// or its view with a streaming buffer), reports and waits to be killed.
int TavikHold(const std::string &holding)
{
    HANDLE device = OpenTavik();
    ULONG64 cookie = 0;
    const void *mapped = nullptr;
    // Each mode needs an open device. An unknown mode or a failed open leaves mapped null, and the
    // program exits 1 after a fail line.
    if (device != INVALID_HANDLE_VALUE && holding == "panel") {
        // const_cast drops volatile so the pointer fits a const void *, which is used only to
        // report the address.
        mapped = const_cast<const METER_BLOCK *>(MapMeters(device, &cookie));
    } else if (device != INVALID_HANDLE_VALUE && holding == "asio") {
        mapped = const_cast<const METER_BLOCK *>(MapMeters(device, &cookie, CONTROL_CATEGORY_ASIO));
    } else if (device != INVALID_HANDLE_VALUE && holding == "stream") {
        mapped = const_cast<const ULONG *>(MapAsioBuffer(device, true));
        // The run request sets RenderBits and CaptureBits to 0x1 and OnOff to 1. Its result and
        // the ring registrations' results all feed gFailures.
        CONTROL_REQUEST run = Request(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_RUN);
        run.RenderBits = 0x1;
        run.CaptureBits = 0x1;
        run.OnOff = 1;
        Check(mapped != nullptr && Control(device, run), "CONTROL_ASIO_RUN");
    }
    // Any failed check, not only a missing mapping, fails the hold before "mapped" is printed.
    if (mapped == nullptr || gFailures != 0) {
        Report("fail map %s (last error %u)", holding.c_str(), unsigned(GetLastError()));
        return 1;
    }
    Report("mapped %s at 0x%llx", holding.c_str(), (unsigned long long)reinterpret_cast<uintptr_t>(mapped));
    SleepForever();
}

// Holds both views and a buffer and keeps reading and writing them while
// other programs take them over; every page must stay its own.
int TavikKeep(double seconds)
{
    HANDLE device = OpenTavik();
    ULONG64 cookie = 0;
    // View A is mapped first, and the buffer with its view B only when view A came. The rings are
    // not registered here.
    volatile METER_BLOCK *panel = device != INVALID_HANDLE_VALUE ? MapMeters(device, &cookie) : nullptr;
    volatile ULONG *buffer = panel != nullptr ? MapAsioBuffer(device, false) : nullptr;
    if (buffer == nullptr) {
        Report("fail map (last error %u)", unsigned(GetLastError()));
        return 1;
    }
    // The rate seen at the start is the reference: it must not change while this program holds its
    // views.
    const ULONG rate = panel->SampleRate;
    Report("mapped");
    unsigned rounds = 0, wrong = 0;
    // words is the number of ULONGs in four rings, so value % words walks the whole buffer and
    // wraps.
    const ULONG words = 4 * ASIO_RING_BYTES / sizeof(ULONG);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (ULONG value = 1; std::chrono::steady_clock::now() < end; ++value, ++rounds) {
        buffer[value % words] = value;
        panel->MeterEnable = 1;
        // A word that does not read back what was just written, or a rate that moved, counts as
        // wrong: a page of this program no longer holds what it should.
        wrong += buffer[value % words] != value || panel->SampleRate != rate ? 1 : 0;
    }
    // Its own free and unmaps release what the others took from it.
    ULONG64 address = 0;
    // CONTROL_ASIO_ALLOC_BUFFER with the BufferBytes of 0 that Request leaves is the free;
    // ResultAddress still points at a variable for the answer.
    CONTROL_REQUEST release = Request(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_ALLOC_BUFFER);
    release.ResultAddress = reinterpret_cast<uintptr_t>(&address);
    Check(Control(device, release), "free the buffer");
    // The Flag of 0 that Request leaves makes these map commands unmap.
    CONTROL_REQUEST unmap = Request(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_MAP_METERS);
    Check(Control(device, unmap), "unmap view A");
    unmap = Request(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_MAP_METERS);
    Check(Control(device, unmap), "unmap view B");
    CloseHandle(device);
    // The program held only with at least one round, no wrong one, and no failed check, including
    // the free and the unmaps.
    const bool held = wrong == 0 && rounds > 0 && gFailures == 0;
    Report("%s tavik-keep %u rounds, %u wrong", held ? "ok" : "fail", rounds, wrong);
    return held ? 0 : 1;
}

// Takes both views and the buffer over, then ends (exit releases them).
int TavikTake()
{
    // Maps both views and a buffer with its rings, then returns without freeing or closing
    // anything. A failed open makes both checks fail.
    HANDLE device = OpenTavik();
    ULONG64 cookie = 0;
    Check(device != INVALID_HANDLE_VALUE && MapMeters(device, &cookie) != nullptr, "map view A");
    Check(device != INVALID_HANDLE_VALUE && MapAsioBuffer(device, true) != nullptr, "view B and a buffer");
    Report("%s tavik-take", gFailures == 0 ? "ok" : "fail");
    return gFailures == 0 ? 0 : 1;
}

int TavikLoop(double seconds)
{
    HANDLE device = OpenTavik();
    if (device == INVALID_HANDLE_VALUE)
        return 1;
    unsigned done = 0, wrong = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        MIXER_STATE state{};
        CONTROL_REQUEST size = Request(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_GET_BUFFER_SIZE);
        // A round is right only when both requests succeed and the buffer-size request reports the
        // MixerState's BufferSize.
        const bool ok = ReadMixerState(device, state) && Control(device, size) && size.BufferFrames == state.BufferSize;
        ++(ok ? done : wrong);
    }
    CloseHandle(device);
    Report("%s tavik-loop %u requests, %u wrong", wrong == 0 && done > 0 ? "ok" : "fail", done, wrong);
    return wrong == 0 && done > 0 ? 0 : 1;
}

// Changes the streams in a loop for the given seconds, as a panel changing
// the buffer size ("size", 64 and 128 frames) or an ASIO client changing the
// rate ("rate", 44100 and 48000 Hz) does; every request must succeed.
int TavikChange(double seconds, const std::string &what)
{
    HANDLE device = OpenTavik();
    if (device == INVALID_HANDLE_VALUE)
        return 1;
    unsigned done = 0, wrong = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (unsigned turn = 0; std::chrono::steady_clock::now() < end; turn++) {
        // "rate" sends ASIO sample-rate requests; any other mode sends panel buffer-size requests.
        CONTROL_REQUEST change = what == "rate" ? Request(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_SET_SAMPLE_RATE)
                                                : Request(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_SET_BUFFER_SIZE);
        // Both fields are set on every turn, whichever request is sent: even turns get 44100 Hz
        // and 64 frames, odd turns 48000 Hz and 128 frames.
        change.SampleRate = turn % 2 == 0 ? 44100 : 48000;
        change.BufferFrames = turn % 2 == 0 ? 64 : 128;
        // A failed request is counted, not reported, and the loop goes on.
        ++(Control(device, change) ? done : wrong);
    }
    CloseHandle(device);
    Report("%s tavik-change %u requests, %u wrong", wrong == 0 && done > 0 ? "ok" : "fail", done, wrong);
    return wrong == 0 && done > 0 ? 0 : 1;
}

// Short visits for the given seconds, each from a new thread and so on a
// connection of its own: enumerate, open, read the MixerState, close. Every
// visit must succeed while other programs come, go and are killed.
int TavikVisits(double seconds)
{
    unsigned done = 0, failed = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        bool ok = false;
        // ok is written by the visiting thread and read only after join.
        std::thread visit([&ok] {
            HANDLE device = OpenTavik();
            MIXER_STATE state{};
            // A visit needs the enumeration, the open, the handshake and the MixerState read to
            // succeed.
            ok = device != INVALID_HANDLE_VALUE && ReadMixerState(device, state);
            if (!ok)
                Report("fail visit (last error %u)", unsigned(GetLastError()));
            // A failed close also fails the visit.
            if (device != INVALID_HANDLE_VALUE && !CloseHandle(device))
                ok = false;
        });
        visit.join();
        ++(ok ? done : failed);
    }
    Report("%s tavik-visits %u visits, %u failed", failed == 0 && done > 0 ? "ok" : "fail", done, failed);
    return failed == 0 && done > 0 ? 0 : 1;
}

// Holds the panel's view and a buffer and keeps using them while the
// machine goes away (the test kills it after "mapped"): its requests fail
// with an error from then on, and its views stay its own memory.
int TavikOutlive()
{
    HANDLE device = OpenTavik();
    ULONG64 cookie = 0;
    volatile METER_BLOCK *panel = device != INVALID_HANDLE_VALUE ? MapMeters(device, &cookie) : nullptr;
    volatile ULONG *buffer = panel != nullptr ? MapAsioBuffer(device, false) : nullptr;
    if (buffer == nullptr) {
        Report("fail map (last error %u)", unsigned(GetLastError()));
        return 1;
    }
    Report("mapped");
    const ULONG words = 4 * ASIO_RING_BYTES / sizeof(ULONG);
    DWORD error = ERROR_SUCCESS;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Keeps touching both views and sends a request every 2 ms until the first request fails, or
    // for 30 s at most. If none fails, error stays ERROR_SUCCESS and the check below fails.
    for (ULONG value = 1; error == ERROR_SUCCESS && std::chrono::steady_clock::now() < end; ++value) {
        panel->MeterEnable = 1;
        buffer[value % words] = value;
        CONTROL_REQUEST size = Request(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_GET_BUFFER_SIZE);
        // GetLastError is read right after the failed request.
        if (!Control(device, size))
            error = GetLastError();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Check(error != ERROR_SUCCESS, "a request fails once the machine is gone");
    Report("first failure, error %u", unsigned(error));
    // Later requests look for the machine again, and find none.
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        CONTROL_REQUEST size = Request(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_GET_BUFFER_SIZE);
        // Each of five later attempts, 20 ms apart, must fail and leave a non-zero last error.
        Check(!Control(device, size) && GetLastError() != ERROR_SUCCESS, "requests keep failing");
    }
    unsigned wrong = 0;
    // value runs from 1 to 2 * words, so value % words reaches every word of the buffer twice.
    // MeterEnable is written and read back on the same pass.
    for (ULONG value = 1; value <= 2 * words; ++value) {
        panel->MeterEnable = value;
        buffer[value % words] = value;
        wrong += buffer[value % words] != value || panel->MeterEnable != value ? 1 : 0;
    }
    Check(wrong == 0, "the views keep what is written to them");
    Report(gFailures == 0 ? "ok tavik-outlive" : "failed tavik-outlive");
    return gFailures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    // With no argument the name is empty; it matches no scenario and ends in the usage text with
    // exit code 2.
    const std::string scenario = argc > 1 ? argv[1] : "";
    // argv[2] is read as seconds with atof, 1.0 when absent. Text that is not a number gives 0, so
    // a looping scenario runs no round and reports fail.
    const double seconds = argc > 2 ? atof(argv[2]) : 1.0;
    if (scenario == "fixture-session")
        return FixtureSession();
    if (scenario == "fixture-hold")
        return FixtureHold();
    if (scenario == "fixture-huge-lengths")
        return FixtureHugeLengths();
    if (scenario == "fixture-loop")
        return FixtureLoop(seconds);
    if (scenario == "listen-fixture")
        return Listen(GUID_DEVINTERFACE_W32FIX);
    if (scenario == "listen-tavik")
        return Listen(GUID_DEVINTERFACE_USB_CONTROL);
    // tavik-session reads argv[2] as the new rate instead, 96000 when absent.
    if (scenario == "tavik-session")
        return TavikSession(argc > 2 ? ULONG(atoi(argv[2])) : 96000);
    if (scenario == "tavik-hold")
        return TavikHold(argc > 2 ? argv[2] : "panel");
    if (scenario == "tavik-keep")
        return TavikKeep(seconds);
    if (scenario == "tavik-take")
        return TavikTake();
    if (scenario == "tavik-loop")
        return TavikLoop(seconds);
    // tavik-change takes its mode from argv[3]; argv[2] is still the seconds.
    if (scenario == "tavik-change")
        return TavikChange(seconds, argc > 3 ? argv[3] : "size");
    if (scenario == "tavik-visits")
        return TavikVisits(seconds);
    if (scenario == "tavik-outlive")
        return TavikOutlive();
    fprintf(stderr, "usage: system_client fixture-session | fixture-hold | fixture-huge-lengths | fixture-loop S |\n"
                    "                     listen-fixture | listen-tavik | tavik-session RATE |\n"
                    "                     tavik-hold panel|asio|stream | tavik-keep S | tavik-take | tavik-loop S |\n"
                    "                     tavik-change S size|rate | tavik-visits S | tavik-outlive\n");
    return 2;
}

// Win32AdditionsTests.cpp - the parts of the Win32 stand-in TavikAsio stands
// on: named pipes between ends that may sit in different programs, threads
// and their ending, the multimedia class scheduler, modules, starting a
// program from the program folder, finding windows and the text routines.
#include "AsioTestSupport.h"

#include <avrt.h>

#include <fstream>
#include <thread>

#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;

// The pipe name the tests serve and open unless told otherwise; Serve and Open both default to it,
// so each test ends with every instance closed and leaves the name free for the next.
constexpr const char *kPipe = "\\\\.\\rbrj\\TestPipe";

class Win32AdditionsTest : public ::testing::Test {
protected:
    void SetUp() override { Win32HostUseRuntimeFolder(IsolatedRuntimeFolder()); }
};

// A duplex byte pipe allowing one instance, with 20-byte buffers and a 120000 ms default wait;
// that limit of one is why a second Serve of the same name fails as busy.
HANDLE Serve(const char *name = kPipe)
{
    return CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 20, 20,
                            120000, nullptr);
}

// The client end with no sharing and OPEN_EXISTING, so it fails unless a server instance already
// listens under the name.
HANDLE Open(const char *name = kPipe)
{
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Reads up to 64 bytes; a failed read returns the error code in angle brackets, so data and
// failure compare as one string, as the broken-pipe check below expects.
std::string ReadSome(HANDLE pipe)
{
    char buffer[64];
    DWORD bytes = 0;
    if (!ReadFile(pipe, buffer, sizeof(buffer), &bytes, nullptr))
        return "<" + std::to_string(GetLastError()) + ">";
    return std::string(buffer, bytes);
}

TEST_F(Win32AdditionsTest, APipeHasOneInstanceThatServesOneClientAtATime)
{
    HANDLE missing = Open();
    EXPECT_EQ(missing, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND)) << "no server: the name is taken as a device path";
    EXPECT_EQ(CreateFileA("\\\\.\\pipe\\nobody", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));

    HANDLE server = Serve();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    // The name differs only in case, so it names the same pipe, and its limit of one instance
    // refuses the second server.
    HANDLE second = Serve("\\\\.\\RBRJ\\testpipe"); // names are case-insensitive
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PIPE_BUSY));

    // A client that came before ConnectNamedPipe is served all the same.
    HANDLE client = Open();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    // The client opened first, so ConnectNamedPipe returns FALSE with ERROR_PIPE_CONNECTED; that
    // failure code is the success case here.
    EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PIPE_CONNECTED));
    // The only instance is held by the first client, so a second client is refused as busy rather
    // than not found.
    HANDLE busy = Open();
    EXPECT_EQ(busy, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PIPE_BUSY));

    DWORD written = 0;
    ASSERT_TRUE(WriteFile(client, "sr48000", 7, &written, nullptr));
    EXPECT_EQ(written, 7u);
    EXPECT_EQ(ReadSome(server), "sr48000");
    ASSERT_TRUE(WriteFile(server, "ok", 2, &written, nullptr));
    EXPECT_EQ(ReadSome(client), "ok");
    EXPECT_TRUE(CloseHandle(client));
    // Once the client's end is closed, the server's read fails with the broken-pipe code instead
    // of returning zero bytes.
    EXPECT_EQ(ReadSome(server), "<" + std::to_string(ERROR_BROKEN_PIPE) + ">");

    // Disconnected, the instance takes the next client.
    ASSERT_TRUE(DisconnectNamedPipe(server));
    // A second disconnect of an instance already disconnected fails.
    EXPECT_FALSE(DisconnectNamedPipe(server));
    client = Open();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    // The client is already there, so ConnectNamedPipe returns at once on the other thread and the
    // join cannot hang.
    std::thread connector([server] { EXPECT_FALSE(ConnectNamedPipe(server, nullptr)); });
    connector.join();
    EXPECT_TRUE(CloseHandle(server));
    // With the server end closed, the client's write fails with ERROR_NO_DATA.
    EXPECT_FALSE(WriteFile(client, "x", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_DATA));
    CloseHandle(client);

    // Closed, the name is free for the next server.
    server = Serve();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    CloseHandle(server);
}

// A name with several instances (in one program here; the same across
// programs): a client goes to one that listens, and is refused as busy only
// while every instance is taken; no more instances than the limit exist.
TEST_F(Win32AdditionsTest, APipeWithSeveralInstancesServesAClientWhileOneListens)
{
    // Like Serve but with the instance limit as a parameter; every call passes 2, so a third
    // instance is refused.
    const auto serve = [](DWORD instances) {
        return CreateNamedPipeA(kPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, instances,
                                20, 20, 120000, nullptr);
    };
    HANDLE first = serve(2);
    HANDLE second = serve(2);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(serve(2), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PIPE_BUSY));

    HANDLE a = Open();
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(ConnectNamedPipe(first, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PIPE_CONNECTED));
    // The first instance is taken: the next client goes to the second.
    HANDLE b = Open();
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    // The second instance already has client b, so this connect also reports the client as
    // connected.
    EXPECT_FALSE(ConnectNamedPipe(second, nullptr));
    // Both instances are taken, so a third client is refused as busy.
    HANDLE c = Open();
    EXPECT_EQ(c, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PIPE_BUSY));
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(a, "lc256", 5, &written, nullptr));
    ASSERT_TRUE(WriteFile(b, "sr44100", 7, &written, nullptr));
    // Each server end reads only what its own client wrote: first gets "lc256", second gets
    // "sr44100".
    EXPECT_EQ(ReadSome(first), "lc256");
    EXPECT_EQ(ReadSome(second), "sr44100");

    // With the first instance gone, its place is free again.
    CloseHandle(a);
    CloseHandle(first);
    // Closing the first instance and its client frees one of the two places, so a new instance
    // fits and client c now connects.
    first = serve(2);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    c = Open();
    EXPECT_NE(c, INVALID_HANDLE_VALUE);
    for (HANDLE handle : {b, c, first, second})
        CloseHandle(handle);
    // With every handle closed no instance remains, so the name is not found again.
    HANDLE missing = Open();
    EXPECT_EQ(missing, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

// Blocks in ConnectNamedPipe until a client arrives; the test terminates it first, so its exit
// code becomes 0x666 and 7 is never returned.
DWORD WINAPI ServeOnePipeConnection(LPVOID parameter)
{
    HANDLE server = static_cast<HANDLE>(parameter);
    ConnectNamedPipe(server, nullptr);
    return 7;
}

// Sleeps 20 ms so the thread is still running while the test sets its priority, then returns its
// parameter as the exit code: 42 in, 42 out.
DWORD WINAPI ReturnParameter(LPVOID parameter)
{
    Sleep(20);
    return DWORD(reinterpret_cast<uintptr_t>(parameter));
}

TEST_F(Win32AdditionsTest, ThreadsEndWithTheirCodeOrAtTheirNextPipeWaitWhenTerminated)
{
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 4096, ReturnParameter, reinterpret_cast<LPVOID>(42), 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(GetThreadId(thread), id);
    DWORD code = 0;
    EXPECT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL));
    EXPECT_FALSE(SetThreadPriority(thread, 7));
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_TIME_CRITICAL);
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0) << "stays signalled";
    EXPECT_TRUE(CloseHandle(thread));
    // The handle is already closed, so a second close fails.
    EXPECT_FALSE(CloseHandle(thread));

    // A thread waiting for a pipe client ends at once, its pipe still usable.
    HANDLE server = Serve();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    thread = CreateThread(nullptr, 0, ServeOnePipeConnection, server, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // No client has come, so a 50 ms wait times out and the exit code reads STILL_ACTIVE.
    EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT);
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, DWORD(STILL_ACTIVE));
    EXPECT_TRUE(TerminateThread(thread, 0x666));
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 0x666u);
    CloseHandle(thread);
    // The thread that waited on the pipe ended, yet the instance still accepts a client.
    HANDLE client = Open();
    EXPECT_NE(client, INVALID_HANDLE_VALUE);
    CloseHandle(client);
    CloseHandle(server);
}

// Joins the "Pro Audio" task through functions looked up by name, raises it to high, waits on the
// stop event passed by address, then leaves; the task index becomes the exit code.
DWORD WINAPI JoinProAudio(LPVOID parameter)
{
    auto *stop = static_cast<HANDLE *>(parameter);
    HMODULE avrt = LoadLibraryA("AVRT.dll");
    auto join = reinterpret_cast<PAV_SET_MM_THREAD_CHARACTERISTICS_A>(GetProcAddress(avrt, "AvSetMmThreadCharacteristicsA"));
    auto raise = reinterpret_cast<PAV_SET_MM_THREAD_PRIORITY>(GetProcAddress(avrt, "AvSetMmThreadPriority"));
    auto leave = reinterpret_cast<PAV_REVERT_MM_THREAD_CHARACTERISTICS>(GetProcAddress(avrt, "AvRevertMmThreadCharacteristics"));
    DWORD index = 0;
    HANDLE task = join("Pro Audio", &index);
    raise(task, AVRT_PRIORITY_HIGH);
    WaitForSingleObject(*stop, INFINITE);
    leave(task);
    return index;
}

TEST_F(Win32AdditionsTest, TheSchedulerRecordsWhichThreadJoinedWhichTask)
{
    DWORD index = 0;
    // An unknown task name is refused with ERROR_INVALID_TASK_NAME.
    EXPECT_EQ(AvSetMmThreadCharacteristicsA("Concert Hall", &index), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_TASK_NAME));
    HMODULE avrt = LoadLibraryA("avrt.dll");
    ASSERT_NE(avrt, nullptr);
    EXPECT_EQ(GetProcAddress(avrt, "AvQuerySystemResponsiveness"), nullptr);
    EXPECT_TRUE(FreeLibrary(avrt));

    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, JoinProAudio, &stop, 0, nullptr);
    SetThreadPriority(thread, THREAD_PRIORITY_LOWEST);
    const DWORD id = GetThreadId(thread);
    const auto seen = [id](const char *task) {
        for (const Win32HostThread &t : Win32HostThreads())
            if (t.id == id)
                return t.mmTask == task && t.mmPriority == AVRT_PRIORITY_HIGH && t.priority == THREAD_PRIORITY_LOWEST;
        return false;
    };
    // The thread joins the task on its own schedule, so the test polls for up to 5 s.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!seen("Pro Audio") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(seen("Pro Audio"));
    SetEvent(stop);
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    EXPECT_NE(code, 0u) << "a new task index";
    // An ended thread's id must be gone from the list.
    for (const Win32HostThread &t : Win32HostThreads())
        EXPECT_NE(t.id, id) << "an ended thread is not listed";
    CloseHandle(thread);
    CloseHandle(stop);
}

TEST_F(Win32AdditionsTest, ModulesAreNamedByAnyAddressInThem)
{
    HMODULE self = nullptr;
    // Any address inside the test program, here Serve's, names its module; UNCHANGED_REFCOUNT
    // leaves the module's count as it was.
    ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCSTR>(&Serve), &self));
    char name[MAX_PATH];
    ASSERT_GT(GetModuleFileNameA(self, name, sizeof(name)), 0u);
    EXPECT_NE(std::string(name).find("asio_unit_tests"), std::string::npos) << name;
    // The stand-in's own module is another one.
    HMODULE win32 = nullptr;
    ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&CreateThread), &win32));
    EXPECT_NE(win32, self);
    ASSERT_GT(GetModuleFileNameA(win32, name, sizeof(name)), 0u);
    EXPECT_NE(std::string(name).find("libwin32"), std::string::npos) << name;
    // A 4-byte buffer takes three characters and the terminator: the call returns 4, sets
    // ERROR_INSUFFICIENT_BUFFER and leaves a 3-character string.
    EXPECT_EQ(GetModuleFileNameA(win32, name, 4), 4u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(strlen(name), 3u);
    EXPECT_EQ(LoadLibraryA("/nowhere/none.so"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
}

TEST_F(Win32AdditionsTest, ShellExecuteStartsProgramsOfTheProgramFolderOnly)
{
    // The record file is removed first so that only this run's starts are counted.
    const std::string folder = IsolatedRuntimeFolder() + "/programs";
    std::filesystem::create_directories(folder);
    const std::string record = folder + "/started.txt";
    std::filesystem::remove(record);
    {
        // A shell script named Recorder that appends its arguments as one line per start.
        std::ofstream script(folder + "/Recorder");
        script << "#!/bin/sh\necho \"$@\" >> " << record << "\n";
    }
    chmod((folder + "/Recorder").c_str(), 0755);
    // Points ShellExecute's lookup at this folder; it is unset at the end so later tests don't see
    // it.
    setenv("TAVIK_PROGRAM_FOLDER", folder.c_str(), 1);

    // "Recorder.exe" starts the script Recorder; a result above 32 is success. The double space
    // comes back as one, since echo joins its arguments with single spaces.
    EXPECT_GT(reinterpret_cast<INT_PTR>(ShellExecuteA(nullptr, nullptr, "Recorder.exe", "/TOFRONT  one", nullptr, SW_SHOWNORMAL)), 32);
    SHELLEXECUTEINFOA execute{};
    execute.cbSize = sizeof(execute);
    execute.lpVerb = "open";
    execute.lpFile = "Recorder";
    execute.lpParameters = "/TOFRONT";
    EXPECT_TRUE(ShellExecuteExA(&execute));
    EXPECT_GT(reinterpret_cast<INT_PTR>(execute.hInstApp), 32);

    struct Refused {
        const char *verb;
        const char *file;
        INT_PTR result;
    };
    // Missing files, a relative path out of the folder and an absolute path are all not found; the
    // "print" verb has no association.
    for (const Refused r : {Refused{nullptr, "Missing.exe", SE_ERR_FNF}, Refused{nullptr, "../bin/sh", SE_ERR_FNF},
                            Refused{nullptr, "/bin/sh", SE_ERR_FNF}, Refused{"print", "Recorder", SE_ERR_NOASSOC}})
        EXPECT_EQ(reinterpret_cast<INT_PTR>(ShellExecuteA(nullptr, r.verb, r.file, nullptr, nullptr, SW_SHOWNORMAL)), r.result)
            << r.file;
    execute.lpFile = "Missing";
    EXPECT_FALSE(ShellExecuteExA(&execute));
    // A cbSize other than the structure's size is refused.
    execute.cbSize = 100;
    EXPECT_FALSE(ShellExecuteExA(&execute));

    std::string lines;
    // The programs run on their own, so the test polls up to 10 s for both lines.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream file(record);
        lines.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        if (std::count(lines.begin(), lines.end(), '\n') >= 2)
            break;
        std::this_thread::sleep_for(10ms);
    }
    // The programs' order is theirs; both came with their arguments.
    EXPECT_NE(lines.find("/TOFRONT one\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("/TOFRONT\n"), std::string::npos) << lines;
    unsetenv("TAVIK_PROGRAM_FOLDER");
}

LRESULT CALLBACK PlainProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcA(window, message, wParam, lParam);
}

TEST_F(Win32AdditionsTest, WindowsAreFoundByClassAndTitle)
{
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = PlainProcedure;
    windowClass.lpszClassName = "FindMe Class";
    RegisterClassA(&windowClass);
    EXPECT_EQ(FindWindowExA(nullptr, nullptr, "FindMe Class", nullptr), nullptr);
    HWND first = CreateWindowExA(0, "FindMe Class", "one", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    HWND second = CreateWindowExA(0, "FindMe Class", "two", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    // Class names match without regard to case, the first window created is found first, and
    // passing it as the start finds the second.
    EXPECT_EQ(FindWindowExA(nullptr, nullptr, "findme class", nullptr), first);
    EXPECT_EQ(FindWindowExA(nullptr, first, "FindMe Class", nullptr), second);
    EXPECT_EQ(FindWindowA("FindMe Class", "two"), second);
    EXPECT_EQ(FindWindowA(nullptr, "one"), first);
    EXPECT_TRUE(SetForegroundWindow(second));
    DestroyWindow(first);
    DestroyWindow(second);
    // A destroyed window can no longer be brought to the front.
    EXPECT_FALSE(SetForegroundWindow(second));
    EXPECT_EQ(FindWindowA("FindMe Class", nullptr), nullptr);
}

TEST_F(Win32AdditionsTest, TextsAreFormattedWithinTheirLimits)
{
    char out[1100];
    // The return counts the characters written without the terminator: 14 for "In Tavik 1/2:L".
    EXPECT_EQ(wsprintfA(out, "In %s %d/%d:L", "Tavik", 1, 2), 14);
    EXPECT_STREQ(out, "In Tavik 1/2:L");
    const std::string longText(2000, 'a');
    // Output is cut at 1024 characters even though the argument holds 2000.
    EXPECT_EQ(wsprintfA(out, "%s", longText.c_str()), 1024);
    EXPECT_EQ(strlen(out), 1024u);

    LPSTR text = nullptr;
    // With ALLOCATE_BUFFER the text is allocated for the caller and freed below with LocalFree.
    ASSERT_GT(FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, ERROR_INVALID_TASK_NAME, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                             reinterpret_cast<LPSTR>(&text), 0, nullptr),
              0u);
    EXPECT_STREQ(text, "No multimedia task of that name.\r\n");
    LocalFree(text);
    const DWORD before = timeGetTime();
    Sleep(20);
    // 19 rather than 20 leaves a millisecond for the timer's rounding.
    EXPECT_GE(timeGetTime() - before, 19u);
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    // A second CoInitialize on the same thread returns S_FALSE, and each successful call takes its
    // own CoUninitialize, hence two.
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    CoUninitialize();
    CoUninitialize();
}

}  // namespace

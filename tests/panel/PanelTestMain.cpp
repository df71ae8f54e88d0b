// PanelTestMain.cpp - main of the panel's test programs: an X server of its
// own (Xvfb, display chosen by the server), a home folder of its own for
// the settings file, a runtime folder of its own for pipes and the
// single-instance claim, and the framework initialised on this thread.
//
// Test code. Listing the tests needs none of it.
#include "PanelTestSupport.h"

#include <PanelHost.h>

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>


namespace {

std::filesystem::path testFolder;

// Starts Xvfb on a display it picks itself (-displayfd) and points DISPLAY
// at it. The server ends with this process, however that ends.
pid_t startXServer()
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t parent = getpid();
    const pid_t server = fork();
    if (server == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(1);
        close(fds[0]);
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, STDERR_FILENO);
        const std::string displayFd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", displayFd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
               static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string display;
    char c;
    while (server > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
        display += c;
    close(fds[0]);
    if (display.empty())
        return -1;
    setenv("DISPLAY", (":" + display).c_str(), 1);
    return server;
}

}  // namespace

std::string panel_test::runtimeFolder()
{
    return (testFolder / "run").string();
}

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();

    testFolder = std::filesystem::temp_directory_path() / ("tavik-panel-" + std::to_string(getpid()));
    std::filesystem::create_directories(testFolder / "home");
    std::filesystem::create_directories(testFolder / "run");
    setenv("HOME", (testFolder / "home").c_str(), 1);
    setenv("TAVIK_MACHINE_RUNTIME", panel_test::runtimeFolder().c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");

    const pid_t server = startXServer();
    if (server < 0) {
        fprintf(stderr, "panel tests: no X server (is Xvfb installed? run scripts/setup-deps)\n");
        return 1;
    }
    // A desktop session has the window-manager protocol atoms before any
    // program starts; a bare X server has none, and the framework, which
    // only looks them up, would then not know a close request. The
    // connection stays open: the server forgets its atoms when its last
    // client leaves.
    Display *session = XOpenDisplay(nullptr);
    if (session != nullptr)
        for (const char *name : {"WM_PROTOCOLS", "WM_DELETE_WINDOW", "WM_TAKE_FOCUS", "_NET_WM_PING", "WM_STATE",
                                 "WM_CHANGE_STATE", "_NET_WM_STATE", "_NET_WM_WINDOW_TYPE"})
            XInternAtom(session, name, False);
    // Counting as a stand-alone program gives the framework's X error
    // handlers (the X server has no window manager, so some window
    // properties are missing) and its X thread set-up, as in TavikPan.
    juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase * { return nullptr; };
    int result = 0;
    {
        const juce::ScopedJuceInitialiser_GUI framework;
        PanelHostAttachMessageQueue();
        PanelHostAttachDesktopShell(); // as TavikPan's start-up does
        PanelHostAttachDisplay();
        result = RUN_ALL_TESTS();
        PanelHostDetachDisplay();
        PanelHostDetachDesktopShell();
        PanelHostDetachMessageQueue();
    }
    if (session != nullptr)
        XCloseDisplay(session);
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    std::error_code error;
    std::filesystem::remove_all(testFolder, error);
    return result;
}

// PanelHostMain.cpp - what this platform adds around TavikPan's WinMain,
// in the place of Windows' C run-time start-up and the framework's Windows
// message loop:
//   - the single-instance claim on the machine, and the relay of a second
//     start's command line to the running panel's anotherInstanceStarted
//     (the framework does both through a named lock and window messages on
//     Windows, and neither on this platform);
//   - the Win32 message queue of the main thread, pumped from the
//     framework's event loop (PanelHost.h).
//
// Platform glue of the panel program (host code): it may use the stand-in's
// host API and the framework's Linux event loop; the panel's sources never
// include it.
#include "PanelHost.h"

#include <juce_events/juce_events.h>

#include <windows.h>

#include <Win32HostInstance.h>

#include <string>

namespace juce {
extern const char *const *juce_argv;
extern int juce_argc;
}  // namespace juce

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show);

namespace {

constexpr const char *kInstanceName = "TavikPan";

void takeRelayedCommandLine(int instanceFd)
{
    std::string commandLine;
    if (!Win32HostTakeRelayedCommandLine(instanceFd, &commandLine))
        return;
    if (auto *app = juce::JUCEApplicationBase::getInstance())
        app->anotherInstanceStarted(juce::String::fromUTF8(commandLine.data(), static_cast<int>(commandLine.size())));
}

}  // namespace

int main(int argc, char *argv[])
{
    juce::juce_argc = argc;
    juce::juce_argv = const_cast<const char *const *>(argv);
    const juce::String parameters = juce::JUCEApplicationBase::getCommandLineParameters();
    std::string commandLine = parameters.toStdString();

    const int instanceFd = Win32HostClaimInstance(kInstanceName);
    if (instanceFd < 0)
        return Win32HostRelayToInstance(kInstanceName, commandLine) ? 0 : 1;

    int exitCode = 0;
    {
        const juce::ScopedJuceInitialiser_GUI framework;
        PanelHostAttachMessageQueue();
        PanelHostAttachDesktopShell();
        PanelHostAttachDisplay();
        juce::LinuxEventLoop::registerFdCallback(instanceFd, [](int fd) { takeRelayedCommandLine(fd); });
        exitCode = WinMain(GetModuleHandleA(nullptr), nullptr, commandLine.data(), SW_SHOWDEFAULT);
        juce::LinuxEventLoop::unregisterFdCallback(instanceFd);
        PanelHostDetachDisplay();
        PanelHostDetachDesktopShell();
        PanelHostDetachMessageQueue();
    }
    Win32HostReleaseInstance(instanceFd);
    return exitCode;
}

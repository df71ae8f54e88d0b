// Main.cpp - the program entry of the tray control panel: WinMain hands the
// framework its application factory and runs the framework's main loop,
// which reads the command line itself.
//
// TavikPan, the program's main thread (the framework's message thread).
#include "TavikApplication.h"

#include <windows.h>

namespace {

juce::JUCEApplicationBase *createApplication()
{
    return new TavikApplication();
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    juce::JUCEApplicationBase::createInstance = &createApplication;
    return juce::JUCEApplicationBase::main();
}

/*
 * Win32HostInstance.h - single-instance programs on the stand-in: what a
 * framework's named lock and window-message relay do for a program that
 * runs once per Windows session. The session here is the machine the
 * program attaches to (its runtime folder, MachineWire.h), so programs of
 * different machines never meet.
 *
 * Host code: the start-up glue of a single-instance program; deliverable
 * code never includes it. No Windows types.
 */
#pragma once

#include <string>

#define WIN32_HOST_API __attribute__((visibility("default")))

// Claims the instance of this name for the calling process. Returns a file
// descriptor that polls readable when a later start relays its command
// line (take it with Win32HostTakeRelayedCommandLine), or -1 when another
// living process holds the instance. The claim ends with the process or
// with Win32HostReleaseInstance.
WIN32_HOST_API int Win32HostClaimInstance(const std::string &name);

// Hands a command line to the process that holds the instance, waiting up
// to two seconds for one that is still starting; false when none took it.
WIN32_HOST_API bool Win32HostRelayToInstance(const std::string &name, const std::string &commandLine);

// One relayed command line, read whole from the claim's descriptor; false
// when nothing complete arrived.
WIN32_HOST_API bool Win32HostTakeRelayedCommandLine(int instanceFd, std::string *commandLine);

WIN32_HOST_API void Win32HostReleaseInstance(int instanceFd);

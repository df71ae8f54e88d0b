// InProcessMachine.h - a machine in the test process for the tests of the
// user-mode stand-in: the stand-in kernel with W32Fix (the fixture driver
// module) bound to root devices, and this program attached to it as a user
// process through the in-process transport (DirectUserPort), so that the
// Win32 calls under test reach the kernel in the calling thread.
//
// Test code with plain types only: the tests include <windows.h>, the
// implementation the kernel's headers, and the two never meet.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class InProcessMachine {
public:
    // Resets the kernel (verifier fatal), boots the machine in a fresh
    // state folder and points the Win32 stand-in at it.
    InProcessMachine();
    // Detaches the Win32 stand-in, removes the devices (W32Fix unloads and
    // is leak-checked) and resets the kernel.
    ~InProcessMachine();

    // Adds the root device ROOT\W32FIX\<instanceId>; its instance path.
    std::string addDevice(const std::string &instanceId);
    // Surprise removal (the device is gone), or orderly removal.
    void unplugDevice(const std::string &instancePath);
    void removeDevice(const std::string &instancePath);

    // Blocks and bytes of a pool tag allocated now.
    uint64_t poolBlocks(const char *tag) const;
    // User mappings and handles the program's kernel process holds.
    size_t mappings() const;
    size_t handles() const;
    // Ends the program's kernel process as if the program had exited.
    void exitProcess();

    // Verifier reports and pool blocks left, taken at the end of the machine
    // (pool leaks are checked when the driver unloads).
    static std::vector<std::string> TakeReports();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

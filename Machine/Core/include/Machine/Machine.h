// Machine.h - the simulated PC: one stand-in kernel with its PnP device tree,
// the binding table that plays the role of the installation files, the state
// folder that holds the registry, and the user processes that talk to its
// drivers.
//
// Host code. A Machine owns the process's one kernel while it lives, so only
// one exists at a time; destroying it ends the processes still connected,
// removes every device (drivers unload, each followed by the verifier's leak
// check), stops the kernel's workers and detaches the registry, after which a
// new Machine on the same state folder boots with the same registry.
//
// Devices: the machine adds root devices (a USB host controller, a test
// bus); their bus drivers report the devices below. A device gets the driver
// bound to the first of its hardware IDs (then compatible IDs) found in the
// binding table: a driver linked into this program (a platform driver or a
// test fixture, given by its DriverEntry) or a driver module (a shared object
// exporting DriverEntry, loaded with dlopen). A driver is loaded once,
// DriverEntry runs once, and it unloads after its last device is removed.
//
// All operations are synchronous: they return once the PnP manager has done
// the work and what followed from it.
#pragma once

#include <KernelPnp.h>
#include <KernelProcess.h>

#include <UserPort.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavik::machine {

// {4d36e97d-e325-11ce-bfc1-08002be10318}, the "System" setup class.
inline constexpr GUID kSystemClassGuid = {0x4D36E97D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
// {4d36e96c-e325-11ce-bfc1-08002be10318}, sound, video and game controllers.
inline constexpr GUID kMediaClassGuid = {0x4D36E96C, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

struct DriverBinding {
    std::u16string serviceName;          // \Driver\<name>, service key <name>
    PDRIVER_INITIALIZE entry = nullptr;  // a driver linked into this program, or
    std::string modulePath;              // a shared object exporting DriverEntry
    GUID classGuid = kSystemClassGuid;   // setup class: where its devices' driver keys live
    // Leak-checked when the driver unloads. Without tags a module is checked
    // for every block allocated from its own code.
    std::vector<ULONG> poolTags;
};

struct DriverStats {
    unsigned loads = 0;    // DriverEntry calls
    unsigned unloads = 0;  // DriverUnload calls
    bool loaded = false;
    PDRIVER_OBJECT driver = nullptr;
};

class DirectUserPort;

class Machine {
public:
    struct Options {
        std::filesystem::path stateFolder;  // created when missing; holds registry.txt
    };

    explicit Machine(Options options);
    ~Machine();
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    const std::filesystem::path &stateFolder() const;
    std::filesystem::path registryFile() const;
    // What loading the registry file dropped and where the damaged file was
    // kept; empty when it loaded whole.
    const std::string &registryReport() const;

    // The binding table: a hardware or compatible ID (case-insensitive) and
    // the driver to load for it. Bind before the device appears.
    void bindDriver(const std::u16string &hardwareId, DriverBinding binding);
    DriverStats driverStats(const std::u16string &serviceName) const;

    // Device tree. Paths are device instance paths.
    std::u16string addRootDevice(const KH_ROOT_DEVICE &device);  // "" when refused
    NTSTATUS unplugRootDevice(const std::u16string &instancePath);  // surprise removal
    NTSTATUS removeDevice(const std::u16string &instancePath);      // query-remove, remove
    NTSTATUS enableDevice(const std::u16string &instancePath);
    NTSTATUS rebalance(const std::vector<std::u16string> &instancePaths);
    void waitIdle();
    std::vector<KH_DEVNODE_INFO> devices() const;
    std::optional<KH_DEVNODE_INFO> device(const std::u16string &instancePath) const;
    // The first device whose hardware IDs include this one.
    std::optional<KH_DEVNODE_INFO> deviceByHardwareId(const std::u16string &hardwareId) const;
    // Only its PDO and state, without a copy of its record (for frequent looks).
    bool devicePdoByHardwareId(std::u16string_view hardwareId, PDEVICE_OBJECT *pdo, KH_DEVNODE_STATE *state) const;

    // System power: to a sleeping state and back to working.
    NTSTATUS sleep(SYSTEM_POWER_STATE state = PowerSystemSleeping3);
    NTSTATUS wake();

    // A user process in this program (the in-process transport). It ends
    // when the port is destroyed, or with the machine.
    std::unique_ptr<DirectUserPort> connectProcess(const std::string &name);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The in-process transport: a user process of the machine whose requests
// run in the calling thread, attached to that process.
class DirectUserPort final : public UserPort {
public:
    ~DirectUserPort() override;

    NTSTATUS openDevice(const std::u16string &path, ACCESS_MASK access, HANDLE *handle) override;
    NTSTATUS deviceIoControl(HANDLE handle, ULONG code, const void *input, ULONG inputBytes, void *output,
                             ULONG outputBytes, ULONG *bytesReturned) override;
    NTSTATUS closeHandle(HANDLE handle) override;
    HANDLE createEvent(bool manualReset, bool initialState) override;
    NTSTATUS setEvent(HANDLE event) override;
    NTSTATUS resetEvent(HANDLE event) override;
    NTSTATUS waitEvent(HANDLE event, uint32_t timeoutMs) override;
    std::vector<std::u16string> deviceInterfaces(const GUID &classGuid) override;
    uint64_t subscribeInterfaceChanges(const GUID &classGuid, InterfaceChange callback) override;
    void unsubscribe(uint64_t subscription) override;

    // The kernel's process object, for host-side checks; NULL once ended.
    PEPROCESS process() const;
    // Ends the process now (handles closed, mappings released).
    void exit();

private:
    friend class Machine;
    struct Shared;
    explicit DirectUserPort(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

}  // namespace tavik::machine

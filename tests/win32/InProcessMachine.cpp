// InProcessMachine.cpp - the machine in the test process for the Win32
// stand-in's tests (see InProcessMachine.h). Test code on the stand-in
// kernel.
#include "InProcessMachine.h"

#include <KernelHost.h>
#include <KernelProcess.h>
#include <Utf16.h>
#include <Machine/Machine.h>
#include <Win32Host.h>

#include <unistd.h>

#include <filesystem>

namespace {

// Reports collected by the destructor; they live at file scope so they outlive the machine until
// TakeReports empties them.
std::vector<std::string> gReports;

}  // namespace

struct InProcessMachine::Impl {
    std::filesystem::path folder;
    std::unique_ptr<tavik::machine::Machine> machine;
    std::unique_ptr<tavik::machine::DirectUserPort> port;
};

InProcessMachine::InProcessMachine() : impl_(std::make_unique<Impl>())
{
    // The kernel is reset first so nothing from an earlier machine carries over; the state folder
    // is named by process id and cleared so each machine boots fresh.
    KhReset();
    impl_->folder = std::filesystem::temp_directory_path() / ("tavik-win32-" + std::to_string(getpid()));
    std::filesystem::remove_all(impl_->folder);
    impl_->machine = std::make_unique<tavik::machine::Machine>(tavik::machine::Machine::Options{impl_->folder});
    // W32Fix is bound to ROOT\W32FIX, the hardware id addDevice gives every root device.
    impl_->machine->bindDriver(u"ROOT\\W32FIX", {u"W32Fix", nullptr, W32FIX_MODULE_PATH});
    impl_->port = impl_->machine->connectProcess("win32_tests");
    Win32HostUsePort(impl_->port.get());
}

InProcessMachine::~InProcessMachine()
{
    Win32HostUsePort(nullptr);
    // Leaks and violations at the end are reported to the test, not fatal.
    KhVerifierSetMode(KH_VERIFIER_MODE::Record);
    // The port goes before the machine, whose teardown unloads the driver; leaks and violations
    // are read only after that, and before KhReset.
    impl_->port.reset();
    impl_->machine.reset();
    KhPoolCheckLeaks({}, "end of the in-process machine");
    for (const KH_VIOLATION_RECORD &record : KhVerifierViolations())
        gReports.push_back(std::string(KhViolationName(record.Kind)) + ": " + record.Report);
    KhReset();
    std::filesystem::remove_all(impl_->folder);
}

std::string InProcessMachine::addDevice(const std::string &instanceId)
{
    KH_ROOT_DEVICE device;
    device.DeviceId = u"ROOT\\W32FIX";
    device.InstanceId = Utf8ToUtf16(instanceId);
    device.HardwareIds = {u"ROOT\\W32FIX"};
    return Utf16ToUtf8(impl_->machine->addRootDevice(device));
}

void InProcessMachine::unplugDevice(const std::string &instancePath)
{
    impl_->machine->unplugRootDevice(Utf8ToUtf16(instancePath));
    impl_->machine->waitIdle();
}

void InProcessMachine::removeDevice(const std::string &instancePath)
{
    impl_->machine->removeDevice(Utf8ToUtf16(instancePath));
    impl_->machine->waitIdle();
}

uint64_t InProcessMachine::poolBlocks(const char *tag) const
{
    // A tag with no statistics entry counts as 0 blocks.
    for (const KH_POOL_TAG_STATS &stats : KhPoolStats())
        if (KhTagText(stats.Tag) == tag)
            return stats.Blocks;
    return 0;
}

size_t InProcessMachine::mappings() const
{
    // With no kernel process behind the port, both counts are 0.
    PEPROCESS process = impl_->port->process();
    return process == nullptr ? 0 : KhProcessMappings(process).size();
}

size_t InProcessMachine::handles() const
{
    PEPROCESS process = impl_->port->process();
    return process == nullptr ? 0 : KhProcessHandleCount(process);
}

void InProcessMachine::exitProcess()
{
    impl_->port->exit();
}

std::vector<std::string> InProcessMachine::TakeReports()
{
    std::vector<std::string> reports;
    // Swapping hands the reports over and empties the list in one step, so each report is returned
    // only once.
    reports.swap(gReports);
    return reports;
}

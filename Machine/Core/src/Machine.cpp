// Machine.cpp - the simulated PC: state folder and registry, the binding
// table and the driver loader behind the PnP manager, the device-tree and
// power operations, and the bookkeeping of connected user processes.
//
// Host code. The loader runs on the kernel's PnP worker (the PnP manager asks
// it for a driver when a device appears and tells it when a driver has no
// devices left); everything else runs in the caller's thread.
#include <Machine/Machine.h>

#include <Utf16.h>

#include <dlfcn.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>

namespace tavik::machine {

namespace {

// Set by the constructor with exchange and cleared at the very end of the destructor, so a second
// Machine built while one lives throws before touching the registry or PnP.
std::atomic<bool> gMachineAlive{false};

const std::u16string kServicesKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";

// Upcases only ASCII a-z and leaves every other character as is, so the case-insensitive matching
// of IDs and service names covers ASCII letters only, e.g. u"usb\\vid_12ab" becomes
// u"USB\\VID_12AB".
std::u16string upcase(const std::u16string &text)
{
    std::u16string out = text;
    for (char16_t &c : out)
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - u'a' + u'A');
    return out;
}

// Returns the UTF-16 code units as raw bytes including the terminating null, e.g. "ab" gives 6
// bytes: two characters and the terminator, two bytes each.
std::vector<UCHAR> registryString(const std::u16string &text)
{
    const auto *bytes = reinterpret_cast<const UCHAR *>(text.c_str());
    return std::vector<UCHAR>(bytes, bytes + (text.size() + 1) * sizeof(char16_t));
}

}  // namespace

// Held by the port and weakly by the Machine, so either side can end the process; `process` is
// null once it has ended, and every port call checks it through `current()`.
struct DirectUserPort::Shared {
    std::mutex lock;
    PEPROCESS process = nullptr;
    std::vector<uint64_t> subscriptions;

    // Takes the subscriptions and process under the lock but unsubscribes and exits outside it,
    // since process exit reaches drivers. A second call finds an empty list and a null process and
    // does nothing, so `exit()`, the port's destructor and the Machine's destructor can all call
    // it.
    void end()
    {
        std::vector<uint64_t> ended;
        PEPROCESS exiting = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock);
            ended.swap(subscriptions);
            exiting = process;
            process = nullptr;
        }
        for (uint64_t id : ended)
            KhDeviceInterfaceUnsubscribe(id);
        if (exiting != nullptr)
            KhProcessExit(exiting);
    }

    // Returns a snapshot; callers use it without holding the lock, so a request that started
    // before `end()` may still run with the old pointer.
    PEPROCESS current()
    {
        std::lock_guard<std::mutex> guard(lock);
        return process;
    }
};

// The lock guards only the four maps and the port list and is never held across dlopen,
// DriverEntry or an unload. The binder lambdas hold a raw pointer to this object, so it must
// outlive the PnP manager.
struct Machine::Impl {
    struct Loaded {
        DriverBinding binding;
        PDRIVER_OBJECT driver = nullptr;
        void *library = nullptr;
        PDRIVER_INITIALIZE entry = nullptr;
    };

    std::filesystem::path stateFolder;
    std::string registryReport;
    mutable std::mutex lock;
    // `bindDriver` overwrites an earlier binding for the same ID in any case.
    std::map<std::u16string, DriverBinding> bindings;  // by upcased ID
    std::map<std::u16string, Loaded> loaded;           // by upcased service name
    std::map<std::u16string, DriverStats> stats;       // by upcased service name
    // Weak, so the Machine does not keep a port's state alive; expired entries are skipped when
    // the Machine is destroyed.
    std::vector<std::weak_ptr<DirectUserPort::Shared>> ports;

    // Searches hardware IDs first, then compatible IDs, each in the device's own order, and takes
    // the first bound one: with hardware IDs {A, B}, compatible ID {C} and bindings for B and C,
    // B's driver wins. The binding is copied under the lock and loaded outside it. `out` is filled
    // only on success; STATUS_NOT_FOUND when no ID is bound.
    NTSTATUS findDriver(const KH_DEVNODE_INFO &node, KH_DRIVER_BINDING *out)
    {
        std::vector<std::u16string> ids = node.HardwareIds;
        ids.insert(ids.end(), node.CompatibleIds.begin(), node.CompatibleIds.end());
        DriverBinding binding;
        bool found = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            for (const std::u16string &id : ids) {
                auto it = bindings.find(upcase(id));
                if (it != bindings.end()) {
                    binding = it->second;
                    found = true;
                    break;
                }
            }
        }
        if (!found)
            return STATUS_NOT_FOUND;
        PDRIVER_OBJECT driver = nullptr;
        NTSTATUS status = load(binding, &driver);
        if (NT_SUCCESS(status)) {
            out->Driver = driver;
            out->ClassGuid = binding.classGuid;
        }
        return status;
    }

    // Keyed by upcased service name, so IDs bound to the same service share one driver object and
    // its DriverEntry runs only once while loaded. When a module path is given, the module's
    // exported DriverEntry is used instead of `binding.entry`.
    NTSTATUS load(const DriverBinding &binding, PDRIVER_OBJECT *driver)
    {
        const std::u16string key = upcase(binding.serviceName);
        {
            std::lock_guard<std::mutex> guard(lock);
            auto it = loaded.find(key);
            if (it != loaded.end()) {
                *driver = it->second.driver;
                return STATUS_SUCCESS;
            }
        }
        Loaded module;
        module.binding = binding;
        module.entry = binding.entry;
        if (!binding.modulePath.empty()) {
            module.library = dlopen(binding.modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (module.library == nullptr) {
                KH_TRACE(DPFLTR_ERROR_LEVEL, "machine", "cannot load %s: %s\n", binding.modulePath.c_str(),
                         dlerror());
                return STATUS_DLL_NOT_FOUND;
            }
            module.entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(module.library, "DriverEntry"));
            if (module.entry == nullptr) {
                KH_TRACE(DPFLTR_ERROR_LEVEL, "machine", "%s exports no DriverEntry\n", binding.modulePath.c_str());
                dlclose(module.library);
                return STATUS_ENTRYPOINT_NOT_FOUND;
            }
        }
        // Neither a linked entry nor a module path was given.
        if (module.entry == nullptr)
            return STATUS_NOT_FOUND;

        // The service key, as the installation would have written it.
        const std::u16string serviceKey = kServicesKey + binding.serviceName;
        const ULONG kernelDriver = 1, demandStart = 3;
        KhRegistrySetValue(serviceKey, u"Type", REG_DWORD, &kernelDriver, sizeof(kernelDriver));
        KhRegistrySetValue(serviceKey, u"Start", REG_DWORD, &demandStart, sizeof(demandStart));
        // Only modules get an ImagePath, stored as a null-terminated UTF-16 string.
        if (!binding.modulePath.empty()) {
            const std::vector<UCHAR> image = registryString(Utf8ToUtf16(binding.modulePath));
            KhRegistrySetValue(serviceKey, u"ImagePath", REG_EXPAND_SZ, image.data(), static_cast<ULONG>(image.size()));
        }

        // On failure the module is closed again so a later attempt starts from scratch.
        module.driver = KhCreateDriverObject((u"\\Driver\\" + binding.serviceName).c_str());
        if (module.driver == nullptr) {
            if (module.library != nullptr)
                dlclose(module.library);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        NTSTATUS status = KhCallDriverEntry(module.driver, module.entry, serviceKey.c_str());
        {
            std::lock_guard<std::mutex> guard(lock);
            // Counted whether or not DriverEntry succeeds: a failed entry leaves loads = 1,
            // unloads = 0 and loaded = false.
            ++stats[key].loads;
        }
        if (!NT_SUCCESS(status)) {
            // A driver whose entry failed is not unloaded: it never ran.
            KH_TRACE(DPFLTR_WARNING_LEVEL, "machine", "DriverEntry of %s failed 0x%08X\n",
                     Utf16ToUtf8(binding.serviceName).c_str(), static_cast<unsigned>(status));
            // Clearing DriverUnload keeps `finishUnload` from calling it, while the leak check and
            // dlclose still run for what DriverEntry allocated before failing.
            module.driver->DriverUnload = nullptr;
            finishUnload(module);
            return status;
        }
        *driver = module.driver;
        std::lock_guard<std::mutex> guard(lock);
        stats[key].loaded = true;
        stats[key].driver = module.driver;
        // Recorded only on success, so a failed driver is loaded again when its next device
        // appears.
        loaded[key] = module;
        return STATUS_SUCCESS;
    }

    // Finds the entry by driver object pointer; an unknown driver (already unloaded) returns with
    // no effect, so the destructor's sweep and a PnP idle call for the same driver unload it only
    // once. Stats change under the lock, the unload runs outside it.
    void driverIdle(PDRIVER_OBJECT driver)
    {
        Loaded module;
        {
            std::lock_guard<std::mutex> guard(lock);
            auto it = loaded.begin();
            while (it != loaded.end() && it->second.driver != driver)
                ++it;
            if (it == loaded.end())
                return;
            module = it->second;
            loaded.erase(it);
            DriverStats &s = stats[upcase(module.binding.serviceName)];
            ++s.unloads;
            s.loaded = false;
            s.driver = nullptr;
        }
        finishUnload(module);
    }

    // DriverUnload, the leak check of what the driver allocated, and the
    // module's own unload, so that a later load starts it afresh.
    void finishUnload(const Loaded &module)
    {
        // DriverUnload runs before the leak check so what it frees is not counted, and dlclose
        // comes last because the driver's code must stay mapped through DriverUnload and `entry`
        // identifies the module's code for the check.
        KhUnloadDriver(module.driver);
        const std::string context = Utf16ToUtf8(module.binding.serviceName) + " unload";
        // Tags take precedence; a linked driver without tags has no leak check.
        if (!module.binding.poolTags.empty())
            KhPoolCheckLeaks(module.binding.poolTags, context.c_str());
        else if (module.library != nullptr)
            KhPoolCheckModuleLeaks(reinterpret_cast<const void *>(module.entry), context.c_str());
        if (module.library != nullptr)
            dlclose(module.library);
    }
};

// ---- Machine ---------------------------------------------------------------

Machine::Machine(Options options) : impl_(std::make_shared<Impl>())
{
    if (gMachineAlive.exchange(true))
        throw std::logic_error("only one Machine may exist at a time: it owns the process's kernel");
    impl_->stateFolder = options.stateFolder;
    std::filesystem::create_directories(impl_->stateFolder);
    // Attached before PnP starts so the service keys and device keys written during boot go into
    // this file; the report is filled here and read by `registryReport()`.
    KhRegistryAttachFile(registryFile().string(), &impl_->registryReport);
    Impl *impl = impl_.get();
    KH_PNP_BINDER binder;
    binder.FindDriver = [impl](const KH_DEVNODE_INFO &node, KH_DRIVER_BINDING *out) {
        return impl->findDriver(node, out);
    };
    binder.DriverIdle = [impl](PDRIVER_OBJECT driver) { impl->driverIdle(driver); };
    KhPnpStart(binder);
}

Machine::~Machine()
{
    // Live ports are collected under the lock but ended outside it, since process exit sends
    // cleanup and close requests to drivers. A port destroyed later finds its process already
    // null.
    std::vector<std::shared_ptr<DirectUserPort::Shared>> ports;
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        for (auto &weak : impl_->ports)
            if (auto port = weak.lock())
                ports.push_back(port);
        impl_->ports.clear();
    }
    for (auto &port : ports)
        port->end();
    // Removes the devices and stops the workers; the sweep below then picks up only what is still
    // in `loaded`.
    KhPnpShutdown();
    // Drivers whose last device went without the PnP manager noticing (none
    // when the drivers behave) are unloaded and checked here.
    std::vector<PDRIVER_OBJECT> remaining;
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        for (auto &entry : impl_->loaded)
            remaining.push_back(entry.second.driver);
    }
    for (PDRIVER_OBJECT driver : remaining)
        impl_->driverIdle(driver);
    // Detached after every unload so registry writes made during DriverUnload still land in the
    // file; only then may a new Machine be constructed.
    KhRegistryDetach();
    gMachineAlive = false;
}

const std::filesystem::path &Machine::stateFolder() const
{
    return impl_->stateFolder;
}

std::filesystem::path Machine::registryFile() const
{
    return impl_->stateFolder / "registry.txt";
}

const std::string &Machine::registryReport() const
{
    return impl_->registryReport;
}

void Machine::bindDriver(const std::u16string &hardwareId, DriverBinding binding)
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->bindings[upcase(hardwareId)] = std::move(binding);
}

DriverStats Machine::driverStats(const std::u16string &serviceName) const
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    auto it = impl_->stats.find(upcase(serviceName));
    return it == impl_->stats.end() ? DriverStats{} : it->second;
}

std::u16string Machine::addRootDevice(const KH_ROOT_DEVICE &device)
{
    // The PnP manager returns the PDO; its instance path is found by matching that PDO in the
    // device list, and an empty string means refused or not found.
    PDEVICE_OBJECT pdo = KhPnpAddRootDevice(device);
    if (pdo == nullptr)
        return std::u16string();
    for (const KH_DEVNODE_INFO &info : KhPnpDevices())
        if (info.Pdo == pdo)
            return info.InstancePath;
    return std::u16string();
}

NTSTATUS Machine::unplugRootDevice(const std::u16string &instancePath)
{
    return KhPnpUnplugRootDevice(instancePath);
}

NTSTATUS Machine::removeDevice(const std::u16string &instancePath)
{
    return KhPnpRemoveDevice(instancePath);
}

NTSTATUS Machine::enableDevice(const std::u16string &instancePath)
{
    return KhPnpEnableDevice(instancePath);
}

NTSTATUS Machine::rebalance(const std::vector<std::u16string> &instancePaths)
{
    return KhPnpRebalance(instancePaths);
}

void Machine::waitIdle()
{
    KhPnpWaitIdle();
}

std::vector<KH_DEVNODE_INFO> Machine::devices() const
{
    return KhPnpDevices();
}

std::optional<KH_DEVNODE_INFO> Machine::device(const std::u16string &instancePath) const
{
    KH_DEVNODE_INFO info;
    if (!KhPnpFindDevice(instancePath, &info))
        return std::nullopt;
    return info;
}

std::optional<KH_DEVNODE_INFO> Machine::deviceByHardwareId(const std::u16string &hardwareId) const
{
    // Walks devices in the order KhPnpDevices returns them and compares upcased IDs, so the first
    // device listing the ID in any case wins.
    for (const KH_DEVNODE_INFO &info : KhPnpDevices())
        for (const std::u16string &id : info.HardwareIds)
            if (upcase(id) == upcase(hardwareId))
                return info;
    return std::nullopt;
}

bool Machine::devicePdoByHardwareId(std::u16string_view hardwareId, PDEVICE_OBJECT *pdo,
                                    KH_DEVNODE_STATE *state) const
{
    return KhPnpFindByHardwareId(hardwareId, pdo, state) != FALSE;
}

NTSTATUS Machine::sleep(SYSTEM_POWER_STATE state)
{
    return KhPoSetSystemPowerState(state);
}

NTSTATUS Machine::wake()
{
    return KhPoSetSystemPowerState(PowerSystemWorking);
}

// Returns null when the kernel refuses the process. The port is registered so the Machine can end
// it if it outlives the port.
std::unique_ptr<DirectUserPort> Machine::connectProcess(const std::string &name)
{
    auto shared = std::make_shared<DirectUserPort::Shared>();
    shared->process = KhProcessCreate(name.c_str());
    if (shared->process == nullptr)
        return nullptr;
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        impl_->ports.push_back(shared);
    }
    return std::unique_ptr<DirectUserPort>(new DirectUserPort(shared));
}

// ---- DirectUserPort --------------------------------------------------------

DirectUserPort::DirectUserPort(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

// Ends the process unless `exit()` or the Machine already did.
DirectUserPort::~DirectUserPort()
{
    shared_->end();
}

PEPROCESS DirectUserPort::process() const
{
    return shared_->current();
}

void DirectUserPort::exit()
{
    shared_->end();
}

// The handle is cleared first so the caller sees null on every failure, including a process that
// has already ended.
NTSTATUS DirectUserPort::openDevice(const std::u16string &path, ACCESS_MASK access, HANDLE *handle)
{
    *handle = nullptr;
    PEPROCESS process = shared_->current();
    return process == nullptr ? STATUS_PROCESS_IS_TERMINATING : KhProcessOpenDevice(process, path, access, handle);
}

NTSTATUS DirectUserPort::deviceIoControl(HANDLE handle, ULONG code, const void *input, ULONG inputBytes, void *output,
                                         ULONG outputBytes, ULONG *bytesReturned)
{
    PEPROCESS process = shared_->current();
    if (process == nullptr)
        return STATUS_PROCESS_IS_TERMINATING;
    // The kernel call takes a non-const input pointer.
    return KhProcessDeviceIoControl(process, handle, code, const_cast<void *>(input), inputBytes, output, outputBytes,
                                    bytesReturned);
}

NTSTATUS DirectUserPort::closeHandle(HANDLE handle)
{
    PEPROCESS process = shared_->current();
    // Handles of an ended process were closed with it, hence STATUS_INVALID_HANDLE.
    return process == nullptr ? STATUS_INVALID_HANDLE : KhProcessCloseHandle(process, handle);
}

HANDLE DirectUserPort::createEvent(bool manualReset, bool initialState)
{
    PEPROCESS process = shared_->current();
    if (process == nullptr)
        return nullptr;
    // A manual-reset event maps to a notification event, an auto-reset one to a synchronization
    // event; null once the process has ended.
    return KhProcessCreateEvent(process, manualReset ? NotificationEvent : SynchronizationEvent,
                                initialState ? TRUE : FALSE);
}

namespace {

// Runs an operation on the event behind a handle, holding a reference so
// that a concurrent close cannot free it underneath.
NTSTATUS withEvent(PEPROCESS process, HANDLE handle, const std::function<NTSTATUS(PKEVENT)> &operation)
{
    if (process == nullptr)
        return STATUS_INVALID_HANDLE;
    // Attaches the calling thread to the process so the handle is looked up in that process's
    // table, with a user-mode access check for both SYNCHRONIZE and EVENT_MODIFY_STATE; handles to
    // other object types fail the type check.
    KhProcessScope scope(process);
    PVOID object = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(handle, SYNCHRONIZE | EVENT_MODIFY_STATE, *ExEventObjectType,
                                                UserMode, &object, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    status = operation(static_cast<PKEVENT>(object));
    ObDereferenceObject(object);
    return status;
}

}  // namespace

NTSTATUS DirectUserPort::setEvent(HANDLE event)
{
    return withEvent(shared_->current(), event, [](PKEVENT e) {
        KeSetEvent(e, IO_NO_INCREMENT, FALSE);
        return STATUS_SUCCESS;
    });
}

NTSTATUS DirectUserPort::resetEvent(HANDLE event)
{
    return withEvent(shared_->current(), event, [](PKEVENT e) {
        KeResetEvent(e);
        return STATUS_SUCCESS;
    });
}

NTSTATUS DirectUserPort::waitEvent(HANDLE event, uint32_t timeoutMs)
{
    return withEvent(shared_->current(), event, [timeoutMs](PKEVENT e) {
        LARGE_INTEGER timeout;
        // A negative value is a relative timeout in 100-ns units: 250 ms gives -2,500,000.
        // UINT32_MAX passes no timeout, so the wait has no limit; the wait's own status (such as
        // STATUS_TIMEOUT) is returned.
        timeout.QuadPart = -static_cast<LONGLONG>(timeoutMs) * 10000;
        return KeWaitForSingleObject(e, UserRequest, UserMode, FALSE, timeoutMs == UINT32_MAX ? nullptr : &timeout);
    });
}

std::vector<std::u16string> DirectUserPort::deviceInterfaces(const GUID &classGuid)
{
    std::vector<std::u16string> paths;
    for (const KH_DEVICE_INTERFACE &entry : KhDeviceInterfaces(&classGuid, TRUE))
        paths.push_back(UserPathFromSymbolicLink(entry.SymbolicLink));
    return paths;
}

uint64_t DirectUserPort::subscribeInterfaceChanges(const GUID &classGuid, InterfaceChange callback)
{
    // The id is recorded in the shared state so ending the process also unsubscribes; the callback
    // runs with the arrival flag as a bool and the user form of the link.
    uint64_t id = KhDeviceInterfaceSubscribe(classGuid, [callback](BOOLEAN arrival, const GUID &, const std::u16string &link) {
        callback(arrival != FALSE, UserPathFromSymbolicLink(link));
    });
    std::lock_guard<std::mutex> guard(shared_->lock);
    shared_->subscriptions.push_back(id);
    return id;
}

void DirectUserPort::unsubscribe(uint64_t subscription)
{
    {
        // Dropped from the list first so `end()` will not unsubscribe it a second time; an unknown
        // id leaves the list unchanged.
        std::lock_guard<std::mutex> guard(shared_->lock);
        auto &ids = shared_->subscriptions;
        ids.erase(std::remove(ids.begin(), ids.end(), subscription), ids.end());
    }
    KhDeviceInterfaceUnsubscribe(subscription);
}

}  // namespace tavik::machine

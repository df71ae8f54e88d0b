// LinkPeer.cpp - the stand-ins for TavikDRV's control interface and their
// machine (see LinkPeer.h). Kernel-mode test code on the stand-in kernel.
#include "LinkPeer.h"

#include "FixtureDrivers.h"

#include <PassDriver.h>

#include <Machine/Machine.h>
#include <Win32Host.h>

#include <TavikControl.h>
#include <TavikMixer.h>

#include <unistd.h>

#include <filesystem>
#include <mutex>

namespace {

constexpr const char16_t *kPeerId = u"ROOT\\TAVIKLINKPEER";

struct PEERS {
    std::mutex lock;
    std::vector<LinkPeerDevice> devices;
    std::vector<LinkPeerEvent> events;
    // The next index handed to a new FDO; the LinkPeerMachine constructor sets it back to 0.
    int added = 0; // devices that AddDevice has seen
};

PEERS &Peers()
{
    // Allocated on the first call and never deleted; each LinkPeerMachine clears it instead of
    // making a new one.
    static PEERS *state = new PEERS;
    return *state;
}

// Kernel-check reports queued by LinkPeerMachine's destructor until TakeReports hands them out.
std::vector<std::string> gReports;

/* The extension of a stand-in's FDO: the stand-ins in the order they were
   added. */
struct PEER_FDO {
    // Matches the position in PEERS::devices and the device number in recorded events.
    int Index;
};

int PeerIndex(PDEVICE_OBJECT Device)
{
    return static_cast<PEER_FDO *>(Device->DeviceExtension)->Index;
}

// Notices are recorded with device -1. When a block is given, a full event-sized copy is taken, so
// later changes to the block are not seen.
void Record(int device, const char *what, const void *request = nullptr)
{
    LinkPeerEvent event{device, what, {}};
    if (request != nullptr)
        memcpy(event.request.data(), request, event.request.size());
    PEERS &p = Peers();
    std::lock_guard<std::mutex> guard(p.lock);
    p.events.push_back(event);
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT Device, PIRP Irp)
{
    Record(PeerIndex(Device), "open");
    return PassComplete(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT Device, PIRP Irp)
{
    Record(PeerIndex(Device), "close");
    return PassComplete(Irp, STATUS_SUCCESS, 0);
}

/* What TavikDRV would answer, as far as the driver link reads it. */
NTSTATUS Answer(const LinkPeerDevice &Device, CONTROL_REQUEST *Request)
{
    // A listed code fails the request before any field is touched, and DispatchDeviceControl then
    // returns no output bytes.
    for (uint32_t Failing : Device.failing) {
        if (Failing == Request->Category * 100 + Request->Command) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    if (Request->Category == CONTROL_CATEGORY_INFO && Request->Command == CONTROL_INFO_HANDSHAKE) {
        Request->Flag = Device.handshake0C;
        Request->Reply10 = Device.handshake10;
    } else if (Request->Category == CONTROL_CATEGORY_PANEL && Request->Command == CONTROL_PANEL_GET_MIXER_STATE) {
        MIXER_STATE State{};
        State.SampleRate = Device.sampleRate;
        State.BufferSize = Device.bufferFrames;
        State.UsbBufferCount = Device.usbBufferCount;
        // The state goes to the caller's memory at MixerStateAddress, not into the block, and the
        // copy's status becomes the result.
        return MmCopyToUserAddress(reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(Request->MixerStateAddress)), &State,
                                   sizeof(State));
    } else if (Request->Category == CONTROL_CATEGORY_PANEL && Request->Command == CONTROL_PANEL_GET_BUFFER_SIZE) {
        Request->BufferFrames = Device.bufferFrames;
    } else if (Request->Category == CONTROL_CATEGORY_ASIO && Request->Command == CONTROL_ASIO_RUN) {
        Request->OnOff = 0;
    }
    return STATUS_SUCCESS;
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT Device, PIRP Irp)
{
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    // Other codes, and blocks shorter than CONTROL_REQUEST in either direction, are rejected
    // unrecorded.
    if (Stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_USB_CONTROL_REQUEST ||
        Stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(CONTROL_REQUEST) ||
        Stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(CONTROL_REQUEST)) {
        return PassComplete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    auto *Request = static_cast<CONTROL_REQUEST *>(Irp->AssociatedIrp.SystemBuffer);
    const int Index = PeerIndex(Device);
    // Recording comes before answering, so failing requests still appear with the fields they were
    // sent with.
    Record(Index, "request", Request);
    LinkPeerDevice Behaviour;
    {
        PEERS &p = Peers();
        std::lock_guard<std::mutex> guard(p.lock);
        // The behaviour is copied under the lock so Answer runs unlocked; addDevice pushes the
        // entry before the device exists, so Index is always in range.
        Behaviour = p.devices[size_t(Index)];
    }
    const NTSTATUS Status = Answer(Behaviour, Request);
    // On success the whole block goes back; on failure no bytes go back.
    return PassComplete(Irp, Status, NT_SUCCESS(Status) ? sizeof(CONTROL_REQUEST) : 0);
}

NTSTATUS AddPeerDevice(PDEVICE_OBJECT Device, PDEVICE_OBJECT)
{
    PEERS &p = Peers();
    std::lock_guard<std::mutex> guard(p.lock);
    // AddRootDevice waits for the machine to go idle after each device, so indexes follow the
    // order of addDevice calls.
    static_cast<PEER_FDO *>(Device->DeviceExtension)->Index = p.added++;
    return STATUS_SUCCESS;
}

constexpr PASS_DRIVER_OPTIONS kPeer = {
    .ExtensionBytes = sizeof(PEER_FDO),
    .Flags = DO_BUFFERED_IO,
    .InterfaceClass = &GUID_DEVINTERFACE_USB_CONTROL,
    .Added = AddPeerDevice,
    .Create = DispatchCreate,
    .Close = DispatchClose,
    .DeviceControl = DispatchDeviceControl,
};

NTSTATUS PeerDriverEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING RegistryPath)
{
    return PassDriverInitialize(Driver, &kPeer);
}

void RecordNotice(ULONG Category, ULONG Command, ULONG NewRate, ULONG OldRate)
{
    CONTROL_REQUEST Request{};
    Request.Category = Category;
    Request.Command = Command;
    Request.BufferBytes = NewRate;
    Request.ResultAddress = OldRate;
    // NewRate and OldRate are stored in the block's BufferBytes and ResultAddress fields, recorded
    // as device -1.
    Record(-1, "notice", &Request);
}

void AddRootDevice(tavik::machine::Machine &machine, const char16_t *id, std::u16string instance)
{
    KH_ROOT_DEVICE root;
    root.DeviceId = id;
    root.InstanceId = std::move(instance);
    root.HardwareIds = {id};
    machine.addRootDevice(root);
    // Waiting idle makes sure the device and its interface exist before the caller goes on.
    machine.waitIdle();
}

}  // namespace

struct LinkPeerMachine::Impl {
    std::filesystem::path folder;
    std::unique_ptr<tavik::machine::Machine> machine;
    std::unique_ptr<tavik::machine::DirectUserPort> port;
    unsigned devices = 0;
};

// Kernel checks start before anything kernel-side is built; then the shared state is cleared, the
// machine is built in a fresh folder, both drivers are bound, the recorder is set, and Win32Host
// is pointed at this process's port.
LinkPeerMachine::LinkPeerMachine() : impl_(std::make_unique<Impl>())
{
    StartKernelChecks();
    {
        PEERS &p = Peers();
        std::lock_guard<std::mutex> guard(p.lock);
        p.devices.clear();
        p.events.clear();
        p.added = 0;
    }
    // The process id keeps test processes that run in parallel out of each other's folders.
    impl_->folder = std::filesystem::temp_directory_path() / ("tavik-asio-link-" + std::to_string(getpid()));
    std::filesystem::remove_all(impl_->folder);
    impl_->machine = std::make_unique<tavik::machine::Machine>(tavik::machine::Machine::Options{impl_->folder});
    impl_->machine->bindDriver(kPeerId, {u"LinkPeer", PeerDriverEntry});
    impl_->machine->bindDriver(kWaveRtNoticeFixtureId, {u"WaveRtNoticeFix", WaveRtNoticeFixtureDriverEntry});
    WaveRtNoticeRecorder = RecordNotice;
    impl_->port = impl_->machine->connectProcess("asio_link_tests");
    Win32HostUseRuntimeFolder((impl_->folder / "runtime").string());
    Win32HostUsePort(impl_->port.get());
}

// Teardown runs in reverse order. Win32Host drops the port before the port goes, and the kernel
// checks run only after the machine is gone, so leaks are counted at the end.
LinkPeerMachine::~LinkPeerMachine()
{
    Win32HostUsePort(nullptr);
    WaveRtNoticeRecorder = nullptr;
    impl_->port.reset();
    impl_->machine.reset();
    for (std::string &report : FinishKernelChecks("end of the link test machine"))
        gReports.push_back(std::move(report));
    std::filesystem::remove_all(impl_->folder);
}

void LinkPeerMachine::addDevice(const LinkPeerDevice &device)
{
    {
        PEERS &p = Peers();
        std::lock_guard<std::mutex> guard(p.lock);
        p.devices.push_back(device);
    }
    // The behaviour is pushed before the root device is added, so its dispatch lookup finds it;
    // instance ids are '0' plus the number of devices added before.
    AddRootDevice(*impl_->machine, kPeerId, std::u16string(1, char16_t(u'0' + impl_->devices++)));
}

void LinkPeerMachine::addWaveRtNoticeInterface()
{
    // One notice interface under an empty instance id.
    AddRootDevice(*impl_->machine, kWaveRtNoticeFixtureId, u"");
}

std::vector<LinkPeerEvent> LinkPeerMachine::events() const
{
    PEERS &p = Peers();
    std::lock_guard<std::mutex> guard(p.lock);
    return p.events;
}

void LinkPeerMachine::clearEvents()
{
    PEERS &p = Peers();
    std::lock_guard<std::mutex> guard(p.lock);
    p.events.clear();
}

std::vector<std::string> LinkPeerMachine::TakeReports()
{
    std::vector<std::string> reports;
    // The swap leaves gReports empty, so each report is handed out once.
    reports.swap(gReports);
    return reports;
}

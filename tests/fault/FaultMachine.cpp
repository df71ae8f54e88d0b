/*
 * FaultMachine.cpp - boot, cable and lookups of the fault matrix's machine.
 *
 * Host code on the stand-in kernel.
 */
#include "FaultMachine.h"

#include "IsoStream.h"

#include <Machine/UserPort.h>

namespace tavik::fault {

FaultMachine::FaultMachine(std::filesystem::path StateFolder, instrument::InstrumentConfig Config)
    : Folder_(std::move(StateFolder)), Device_(std::make_unique<instrument::Instrument>(std::move(Config)))
{
    std::filesystem::remove_all(Folder_);
}

FaultMachine::~FaultMachine()
{
    Shutdown();
}

void FaultMachine::Boot(bool PluggedIn)
{
    using usb::UsbBus;

    /* The bus first: the drivers the machine loads serve it until they
     * unload. */
    Bus_ = std::make_unique<UsbBus>(*Device_);
    if (!PluggedIn) {
        Bus_->unplug();
    }
    Machine_ = std::make_unique<machine::Machine>(machine::Machine::Options{Folder_});
    Machine_->bindDriver(UsbBus::kControllerDeviceId,
                         {UsbBus::kControllerService, &UsbBus::controllerDriverEntry, {}, UsbBus::kUsbClassGuid});
    Machine_->bindDriver(UsbBus::kRootHubHardwareId,
                         {UsbBus::kHubService, &UsbBus::hubDriverEntry, {}, UsbBus::kUsbClassGuid});
    Machine_->bindDriver(kInstrumentHardwareId, {u"TavikDRV", DriverEntry, {}, machine::kMediaClassGuid, kTavikDrvTags});
    KH_ROOT_DEVICE Controller;
    Controller.DeviceId = UsbBus::kControllerDeviceId;
    Controller.HardwareIds = {UsbBus::kControllerDeviceId};
    Machine_->addRootDevice(Controller);
    Machine_->waitIdle();
}

void FaultMachine::Shutdown()
{
    Machine_.reset();
    Bus_.reset();
}

void FaultMachine::Unplug()
{
    Bus_->unplug();
    Machine_->waitIdle();
}

void FaultMachine::PlugIn()
{
    Bus_->plugIn();
    Machine_->waitIdle();
}

std::optional<KH_DEVNODE_INFO> FaultMachine::InstrumentNode() const
{
    return Machine_ != nullptr ? Machine_->deviceByHardwareId(kInstrumentHardwareId) : std::nullopt;
}

bool FaultMachine::Started() const
{
    std::optional<KH_DEVNODE_INFO> Node = InstrumentNode();
    return Node.has_value() && Node->State == KH_DEVNODE_STATE::Started;
}

PDEVICE_OBJECT FaultMachine::Fdo() const
{
    std::optional<KH_DEVNODE_INFO> Node = InstrumentNode();
    if (!Node.has_value() || Node->Pdo == nullptr || Node->State != KH_DEVNODE_STATE::Started) {
        return nullptr;
    }
    return IoGetAttachedDevice(Node->Pdo);
}

PCONTROL_DEVICE_EXTENSION FaultMachine::Extension() const
{
    PDEVICE_OBJECT Device = Fdo();
    return Device != nullptr ? static_cast<PCONTROL_DEVICE_EXTENSION>(Device->DeviceExtension) : nullptr;
}

PCONTROL_CORE FaultMachine::Core() const
{
    PCONTROL_DEVICE_EXTENSION E = Extension();
    return E != nullptr ? E->Core : nullptr;
}

PUSB_AUDIO_ENGINE FaultMachine::Engine() const
{
    PCONTROL_CORE C = Core();
    return C != nullptr ? C->Engine : nullptr;
}

std::u16string FaultMachine::ControlInterfacePath() const
{
    for (const KH_DEVICE_INTERFACE &Interface : KhDeviceInterfaces(&GUID_DEVINTERFACE_USB_CONTROL, TRUE)) {
        return machine::UserPathFromSymbolicLink(Interface.SymbolicLink);
    }
    return u"";
}

bool FaultMachine::QueryDirectInterface(PCONTROL_DIRECT_INTERFACE Interface) const
{
    PCONTROL_DEVICE_EXTENSION Parent = Extension();
    PDEVICE_OBJECT Child = Parent != nullptr ? Parent->ChildDevices[0] : nullptr;
    *Interface = CONTROL_DIRECT_INTERFACE{};
    if (Child == nullptr) {
        return false;
    }
    IO_STATUS_BLOCK Io = KhSendIrpSynchronous(Child, [Interface](PIO_STACK_LOCATION Stack) {
        Stack->MajorFunction = IRP_MJ_PNP;
        Stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
        Stack->Parameters.QueryInterface.InterfaceType = &GUID_DEVINTERFACE_USB_CONTROL;
        Stack->Parameters.QueryInterface.Size = sizeof(*Interface);
        Stack->Parameters.QueryInterface.Version = CONTROL_DIRECT_INTERFACE_VERSION;
        Stack->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(Interface);
    });
    return NT_SUCCESS(Io.Status) && Interface->MessageDisPatch != nullptr;
}

LONG CaptureUrbsInFlight(PUSB_AUDIO_ENGINE Engine)
{
    return Engine != nullptr && Engine->CaptureStream != nullptr ? Engine->CaptureStream->InFlightCount : 0;
}

LONG RenderUrbsInFlight(PUSB_AUDIO_ENGINE Engine)
{
    return Engine != nullptr && Engine->RenderStream != nullptr ? Engine->RenderStream->InFlightCount : 0;
}

} // namespace tavik::fault

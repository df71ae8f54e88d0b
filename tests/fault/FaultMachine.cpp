/*
 * FaultMachine.cpp - boot, cable and lookups of the fault matrix's machine.
 *
 * Host code on the stand-in kernel.
 */
#include "FaultMachine.h"

#include "IsoStream.h"

#include <UserPort.h>

#include <cstring>

namespace tavik::fault {

namespace {

// The folder is emptied here, before the machine is constructed, so every FaultMachine boots from
// the factory MixerState. An empty module path binds the DriverEntry linked into the program;
// otherwise the driver module at that path is bound. Both bindings leak-check the kTavikDrvTags
// pool tags when TavikDRV unloads.
machine::InstrumentMachine::Options MachineOptions(std::filesystem::path StateFolder,
                                                   instrument::InstrumentConfig Config, std::string DriverModulePath)
{
    std::filesystem::remove_all(StateFolder);
    machine::InstrumentMachine::Options Options;
    Options.stateFolder = std::move(StateFolder);
    Options.instrument = std::move(Config);
    Options.instrumentDriver =
        DriverModulePath.empty()
            ? machine::DriverBinding{u"TavikDRV", DriverEntry, {}, machine::kMediaClassGuid, kTavikDrvTags}
            : machine::ModuleBinding(u"TavikDRV", DriverModulePath, kTavikDrvTags);
    return Options;
}

} // namespace

FaultMachine::FaultMachine(std::filesystem::path StateFolder, instrument::InstrumentConfig Config,
                           std::string DriverModulePath)
    : Pc_(MachineOptions(std::move(StateFolder), std::move(Config), std::move(DriverModulePath)))
{
}

void FaultMachine::Boot(bool PluggedIn)
{
    // This option stays set in the machine's options and therefore also applies to any later Boot.
    Pc_.options().pluggedIn = PluggedIn;
    Pc_.boot();
}

PDEVICE_OBJECT FaultMachine::Fdo(unsigned Index) const
{
    /* Looked up on every call without copying the device's record: the
     * fuzzers ask for it several times per input, and a pointer kept from
     * an earlier look would outlive a removal on another thread. */
    PDEVICE_OBJECT Pdo = Pc_.startedInstrumentPdo(Index);
    // IoGetAttachedDevice returns the top of the PDO's device stack, which is taken here as
    // TavikDRV's FDO.
    return Pdo != nullptr ? IoGetAttachedDevice(Pdo) : nullptr;
}

PCONTROL_DEVICE_EXTENSION FaultMachine::Extension(unsigned Index) const
{
    // Each lookup in this chain passes null through, so Engine() is null whenever any link above
    // it is missing.
    PDEVICE_OBJECT Device = Fdo(Index);
    return Device != nullptr ? static_cast<PCONTROL_DEVICE_EXTENSION>(Device->DeviceExtension) : nullptr;
}

PCONTROL_CORE FaultMachine::Core(unsigned Index) const
{
    PCONTROL_DEVICE_EXTENSION E = Extension(Index);
    return E != nullptr ? E->Core : nullptr;
}

PUSB_AUDIO_ENGINE FaultMachine::Engine(unsigned Index) const
{
    PCONTROL_CORE C = Core(Index);
    return C != nullptr ? C->Engine : nullptr;
}

std::u16string FaultMachine::ControlInterfacePath() const
{
    // Returns the first enabled control interface only; with several instruments, which one comes
    // first depends on KhDeviceInterfaces' order.
    for (const KH_DEVICE_INTERFACE &Interface : KhDeviceInterfaces(&GUID_DEVINTERFACE_USB_CONTROL, TRUE)) {
        return machine::UserPathFromSymbolicLink(Interface.SymbolicLink);
    }
    return u"";
}

bool FaultMachine::QueryDirectInterface(PCONTROL_DIRECT_INTERFACE Interface) const
{
    PCONTROL_DEVICE_EXTENSION Parent = Extension();
    // The query goes to TavikDRV's first child device, the one TavikWDM would sit on.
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
    // Success needs both a good IRP status and a filled dispatch routine; *Interface was zeroed
    // beforehand, so a failed query leaves MessageDisPatch null.
    return NT_SUCCESS(Io.Status) && Interface->MessageDisPatch != nullptr;
}

NTSTATUS StartAsioStream(ControlProcess &Asio, PULONG64 Key, PULONG64 Buffer, PMETER_BLOCK *View)
{
    *Key = *Buffer = 0;
    PMETER_BLOCK Meters = Asio.MapMeters(CONTROL_CATEGORY_ASIO, Key);
    if (View != nullptr) {
        *View = Meters;
    }
    if (Meters == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }

    CONTROL_REQUEST Alloc = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_ALLOC_BUFFER);
    Alloc.BufferBytes = 4 * ASIO_RING_BYTES;
    // ResultAddress points at the caller's *Buffer in this process, where the driver writes the
    // buffer's address. A success that leaves it at 0 still counts as a failure.
    Alloc.ResultAddress = reinterpret_cast<ULONG64>(Buffer);
    Alloc.AsioClientKey = *Key;
    NTSTATUS Status = Asio.Send(Alloc);
    if (Status != STATUS_SUCCESS) {
        return Status;
    }
    if (*Buffer == 0) {
        return STATUS_UNSUCCESSFUL;
    }

    for (ULONG k = 0; k < 4; k++) {
        // The rings sit back to back, each ASIO_RING_BYTES long, so ring k starts at Buffer plus k
        // times ASIO_RING_BYTES.
        auto *Ring = reinterpret_cast<PASIO_CHANNEL_RING>(*Buffer + k * ASIO_RING_BYTES);
        // Only the header up to DataOffset is cleared, which starts both indices at 0; the sample
        // area is left as allocated.
        memset(Ring, 0, ASIO_RING_DATA_OFFSET);
        Ring->Capacity = ASIO_RING_CAPACITY;
        Ring->IndexMask = 2 * ASIO_RING_CAPACITY - 1;
        Ring->SlotMask = ASIO_RING_CAPACITY - 1;
        Ring->ElementBytes = ASIO_RING_ELEMENT_BYTES;
        Ring->DataOffset = ASIO_RING_DATA_OFFSET;
        // ClientData records the sample area's address as the host process sees it.
        Ring->ClientData = reinterpret_cast<ULONG64>(Ring->Samples);

        CONTROL_REQUEST Set = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_SET_CHANNEL_RING);
        // Ring k serves direction k/2 and channel k%2, so k=3 registers direction 1, channel 1.
        Set.RingDirection = k / 2;
        Set.RingChannel = k % 2;
        Set.RingAddress = reinterpret_cast<ULONG64>(Ring);
        Set.RingFlag = 1;
        Set.AsioClientKey = *Key;
        Status = Asio.Send(Set);
        if (Status != STATUS_SUCCESS) {
            return Status;
        }
    }
    // Both channels (bits 0x3) in both directions start only after all four rings are registered.
    CONTROL_REQUEST Run = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_RUN);
    Run.RenderBits = 0x3;
    Run.CaptureBits = 0x3;
    Run.OnOff = 1;
    return Asio.Send(Run);
}

NTSTATUS RegisterAsioSwitchEvent(ControlProcess &Asio, HANDLE *Switch)
{
    *Switch = Asio.CreateEvent();
    CONTROL_REQUEST SetEvent = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_SET_EVENT);
    // The event is created in the ASIO host's process, and its handle is passed as a 64-bit
    // integer.
    SetEvent.EventHandle10 = reinterpret_cast<ULONG64>(*Switch);
    return Asio.Send(SetEvent);
}

VOID RegisterWaveRings(const CONTROL_DIRECT_INTERFACE &Direct, PSHARED_RING Playback, PSHARED_RING Recording)
{
    for (ULONG Direction = 0; Direction < ENGINE_DIRECTION_COUNT; Direction++) {
        CTLMSG_RING_INFO Info{};
        Info.Direction = Direction;
        Info.ChannelCount = 2;
        // The render direction gets Playback and the other gets Recording. The dispatch result is
        // not checked.
        Info.Ring = Direction == ENGINE_DIRECTION_RENDER ? Playback : Recording;
        Direct.MessageDisPatch(Direct.Core, CTLMSG_REGISTER_RING, &Info);
    }
}

VOID SendWaveChannels(const CONTROL_DIRECT_INTERFACE &Direct, ULONG Code)
{
    for (ULONG Direction = 0; Direction < ENGINE_DIRECTION_COUNT; Direction++) {
        CTLMSG_CHANNEL_INFO Info{};
        Info.Direction = Direction;
        Info.ChannelCount = 2;
        // The same message code goes to each direction for a two-channel stream.
        Direct.MessageDisPatch(Direct.Core, Code, &Info);
    }
}

LONG CaptureUrbsInFlight(PUSB_AUDIO_ENGINE Engine)
{
    // Yields 0 both without an engine and after a stop has cleared the stream.
    return Engine != nullptr && Engine->CaptureStream != nullptr ? Engine->CaptureStream->InFlightCount : 0;
}

LONG RenderUrbsInFlight(PUSB_AUDIO_ENGINE Engine)
{
    return Engine != nullptr && Engine->RenderStream != nullptr ? Engine->RenderStream->InFlightCount : 0;
}

} // namespace tavik::fault

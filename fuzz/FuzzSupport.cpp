/*
 * FuzzSupport.cpp - the fuzzers' machine, input reader and sandboxed user
 * process.
 *
 * Host code on the stand-in kernel.
 */
#include "FuzzSupport.h"

#include "FaultMachine.h"
#include "IsoStream.h"
#include "TavikControl.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tavik::fuzz {

namespace {

/* Where TavikDRV keeps the MixerState in its device's driver key. */
constexpr const char16_t *kStoredStateValue = u"MixerTavik112";

/* A key by its absolute path ("\\Registry\\Machine\\..."). */
HANDLE OpenKey(const std::u16string &Path)
{
    // UNICODE_STRING lengths are in bytes, not characters: a 40-character path gives Length and
    // MaximumLength 80.
    UNICODE_STRING Name{static_cast<USHORT>(Path.size() * sizeof(char16_t)),
                        static_cast<USHORT>(Path.size() * sizeof(char16_t)), const_cast<PWSTR>(Path.data())};
    OBJECT_ATTRIBUTES Attributes;
    // OBJ_KERNEL_HANDLE makes this a kernel handle, not one of a process's handles.
    InitializeObjectAttributes(&Attributes, &Name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE Key = nullptr;
    // On failure the status is dropped and null is returned, which callers treat as the key being
    // gone.
    return NT_SUCCESS(ZwOpenKey(&Key, KEY_ALL_ACCESS, &Attributes)) ? Key : nullptr;
}

/* Where the panel's requests put the MixerState in its window. */
constexpr uint64_t kPanelStateOffset = 0x2000;

/* A request (a panel's unless said) from Panel's request block; the reply is left in Request. */
NTSTATUS PanelRequest(SandboxProcess &Panel, CONTROL_REQUEST &Request, ULONG Category = CONTROL_CATEGORY_PANEL)
{
    // Category and MixerStateAddress are always overwritten, so callers fill in only the command
    // and its operands.
    Request.Category = Category;
    Request.MixerStateAddress = Panel.Address(kPanelStateOffset);
    uint64_t Block = Panel.Address(SandboxProcess::kRequestOffset);
    // The request goes in and comes out through the same block in the window. The block is copied
    // back whatever the status, so Request holds what the driver left there even on failure.
    memcpy(Panel.At(Block, sizeof(Request)), &Request, sizeof(Request));
    ULONG Returned = 0;
    NTSTATUS Status = Panel.DeviceControl(IOCTL_USB_CONTROL_REQUEST, Block, sizeof(Request), Block, sizeof(Request),
                                          &Returned);
    memcpy(&Request, Panel.At(Block, sizeof(Request)), sizeof(Request));
    return Status;
}

/* The IRPs the engine keeps for its URBs (they stay once made). */
ULONG IrpsKept(PUSB_AUDIO_ENGINE Engine)
{
    // Counts the non-null entries of every row. SendRestSettings compares the count with the most
    // URBs there may be.
    ULONG Kept = 0;
    for (const auto &Row : Engine->IrpTable) {
        for (PIRP Irp : Row) {
            Kept += Irp != nullptr ? 1 : 0;
        }
    }
    return Kept;
}

// Gives 0 or 1, so RestState compares whether something exists, not its address, which changes
// with every start.
uint64_t Present(const void *Pointer)
{
    return Pointer != nullptr ? 1 : 0;
}

} // namespace

// The first call's Fuzzer and Rest fix the machine for the whole process; later arguments are
// ignored.
FuzzMachine &FuzzMachine::Get(const char *Fuzzer, REST Rest)
{
    /* Never destroyed: the process ends with its machine at rest. */
    static FuzzMachine *Machine = new FuzzMachine(Fuzzer, Rest);
    return *Machine;
}

FuzzMachine::FuzzMachine(const char *Fuzzer, REST Rest) : Rest_(Rest)
{
    // A fresh kernel, and the verifier set to its fatal mode before anything boots.
    KhReset();
    KhVerifierSetMode(KH_VERIFIER_MODE::Fatal);
    /* The bus is stepped: a driver's stalls and timed waits see nothing
       move however long they last. */
    KhClockSetWaitDivisor(1000);
    // The divisor is set before the machine is made, so the boot's own waits already use it.
    Machine_ = std::make_unique<tavik::fault::FaultMachine>(StateFolder(Fuzzer));
    Machine_->Boot(true);
    // Without a first start no input could run, so the oracle aborts.
    if (!Machine_->Started()) {
        Fail("the instrument did not start");
    }
    /* Nothing of it needs to outlive the process. */
    KhRegistryHoldWrites(TRUE);
    DriverKey_ = KhRegistryDriverKeyPath(Machine_->InstrumentNode()->InstancePath);
    std::vector<UCHAR> Stored;
    // When the value does not exist StoredState_ stays empty, and PutBackStoredState then deletes
    // the value instead of writing it.
    if (KhRegistryQueryValue(DriverKey_, kStoredStateValue, &StoredType_, &Stored)) {
        StoredState_ = Stored;
    }
    // Tracing only adds messages; it never changes what Restore does.
    Trace_ = getenv("TAVIK_FUZZ_TRACE_REST") != nullptr;
    // RestMixerState_ is still empty here, so this restart plugs the instrument in without sending
    // settings.
    RestartToRest();
    if (Rest_ == REST::Started) {
        // The MixerState and buffer size the freshly started driver reports become the settings
        // every later restore sends back.
        SandboxProcess Panel(Machine_->ControlInterfacePath());
        CONTROL_REQUEST Request{};
        Request.Command = CONTROL_PANEL_GET_MIXER_STATE;
        if (!Panel.Opened() || PanelRequest(Panel, Request) != STATUS_SUCCESS) {
            Fail("the MixerState at rest cannot be read");
        }
        const uint8_t *State = Panel.At(Panel.Address(kPanelStateOffset), sizeof(MIXER_STATE));
        RestMixerState_.assign(State, State + sizeof(MIXER_STATE));
        Request = CONTROL_REQUEST{};
        Request.Command = CONTROL_PANEL_GET_BUFFER_SIZE;
        if (PanelRequest(Panel, Request) != STATUS_SUCCESS) {
            Fail("the buffer size at rest cannot be read");
        }
        RestBufferFrames_ = Request.BufferFrames;
        // The meter and the ASIO period are copied straight from the driver's structures, for
        // SendRestSettings and RestWithoutRestart to compare against.
        RestMeter_ = *Machine_->Core()->MeterBlock;
        RestAsioPeriodFrames_ = Machine_->Engine()->AsioPeriodFrames;
    }
    /* To rest once the way every later input gets there when it must. */
    RestartToRest();
    Baseline_ = PoolInUse();
    RestValues_ = RestState();
    // Restore ends with the same flush, so later inputs are measured from a like state.
    KhVerifierFlushQuarantines();
}

std::map<ULONG, std::pair<ULONG64, ULONG64>> FuzzMachine::PoolInUse() const
{
    std::map<ULONG, std::pair<ULONG64, ULONG64>> InUse;
    for (const KH_POOL_TAG_STATS &Tag : KhPoolStats()) {
        // Tags back at zero are left out, so a tag freed to nothing compares equal to one never
        // used.
        if (Tag.Blocks != 0 || Tag.Bytes != 0) {
            InUse[Tag.Tag] = {Tag.Blocks, Tag.Bytes};
        }
    }
    return InUse;
}

void FuzzMachine::PutBackStoredState()
{
    HANDLE Key = OpenKey(DriverKey_);
    if (Key == nullptr) {
        Fail("the instrument's driver key is gone");
    }
    UNICODE_STRING Name;
    RtlInitUnicodeString(&Name, kStoredStateValue);
    // With a stored value it goes back with its own type; without one the value is deleted.
    // STATUS_OBJECT_NAME_NOT_FOUND, nothing to delete, is not a failure.
    NTSTATUS Status = StoredState_ ? ZwSetValueKey(Key, &Name, 0, StoredType_, StoredState_->data(),
                                                   static_cast<ULONG>(StoredState_->size()))
                                   : ZwDeleteValueKey(Key, &Name);
    ZwClose(Key);
    if (!NT_SUCCESS(Status) && Status != STATUS_OBJECT_NAME_NOT_FOUND) {
        Fail("the stored MixerState cannot be put back");
    }
}

void FuzzMachine::Restore()
{
    // The in-place path comes first. Only when it fails is the instrument pulled and started
    // again, and then the pool must match the baseline exactly.
    if (!RestWithoutRestart()) {
        RestartToRest();
        if (PoolInUse() != Baseline_) {
            Fail("the pool is not back where it was after the boot:" + PoolDifference());
        }
        // A fresh start that differs from RestValues_ is only reported, under trace; it does not
        // fail.
        if (Trace_ && Rest_ == REST::Started && RestState() != RestValues_) {
            fprintf(stderr, "fuzz rest: a new start differs from the rest\n");
        }
    }
    /* What the input freed goes back now, and the instrument forgets its
       requests, so that the host heap is where it was before the input
       (libFuzzer's leak check counts on that). */
    Machine_->Device().clearControlLog();
    KhVerifierFlushQuarantines();
}

bool FuzzMachine::RestWithoutRestart()
{
    tavik::fault::FaultMachine &M = *Machine_;
    // A cable-out rest, or a machine that has not yet taken its rest values, always takes the full
    // restart.
    if (Rest_ != REST::Started || RestValues_.empty()) {
        return false;
    }
    /* A removal that waited for the input's last handle ends now. */
    M.Machine().waitIdle();
    // An input that pulled the cable or left the driver stopped needs the full restart.
    if (!M.Bus().pluggedIn() || !M.Started()) {
        return false;
    }
    {
        SandboxProcess Panel(M.ControlInterfacePath());
        if (!Panel.Opened()) {
            return false;
        }
        PCONTROL_CORE Core = M.Core();
        PMETER_BLOCK Meter = Core != nullptr ? Core->MeterBlock : nullptr;
        // Without a MeterBlock or an engine there is nothing to put back in place.
        if (Meter == nullptr || Core->Engine == nullptr) {
            return false;
        }
        /* An ASIO client's channels run on after it has gone. */
        CONTROL_REQUEST Request{};
        if (Core->Engine->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_RENDER] != 0 ||
            Core->Engine->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_CAPTURE] != 0) {
            Request.Command = CONTROL_ASIO_RUN;
            // Every client channel bit in both directions: were ENGINE_CLIENT_CHANNELS 8, the mask
            // would be 0xFF.
            Request.RenderBits = Request.CaptureBits = (1u << ENGINE_CLIENT_CHANNELS) - 1;
            Request.OnOff = 0;
            PanelRequest(Panel, Request, CONTROL_CATEGORY_ASIO);
        }
        /* Streams an input stopped start again as a restart request
         * starts them. */
        if (Core->Engine->RenderStream == nullptr && Core->Engine->CaptureStream == nullptr) {
            Request = CONTROL_REQUEST{};
            Request.Command = CONTROL_ASIO_RESTART;
            Request.OnOff = 1;
            PanelRequest(Panel, Request, CONTROL_CATEGORY_ASIO);
        }
        if (!SendRestSettings(Panel)) {
            return false;
        }
        /* What a client may have written into its view of the MeterBlock
         * goes back as a panel writes its view (the peaks are the running
         * audio's); what TavikDRV put there is compared below. */
        METER_BLOCK Rest = RestMeter_;
        // The saved meter goes over the live one, but with the live peaks, so running audio does
        // not make the comparison below fail.
        memcpy(Rest.PeakOut, Meter->PeakOut, sizeof(Rest.PeakOut));
        memcpy(Rest.PeakIn, Meter->PeakIn, sizeof(Rest.PeakIn));
        memcpy(Meter, &Rest, sizeof(Rest));
    }
    // Whatever the requests set going finishes before the registry value is put back and the state
    // is read.
    M.Machine().waitIdle();
    PutBackStoredState();
    KhLogClear();

    StateValues Now = RestState();
    // Any difference at all falls back to the full restart. Under trace each differing entry is
    // printed with its value now and, in parentheses, at rest.
    if (Now != RestValues_) {
        if (Trace_) {
            std::string Difference;
            // Entries are compared by position, since RestState builds both lists in one order. A
            // list cut short by a missing extension, core or engine is compared here only over the
            // common part; the != above already saw the lengths differ.
            for (size_t k = 0; k < Now.size() && k < RestValues_.size(); k++) {
                if (Now[k].second != RestValues_[k].second) {
                    Difference += std::string(" ") + Now[k].first + " " + std::to_string(Now[k].second) + " (" +
                                  std::to_string(RestValues_[k].second) + ")";
                }
            }
            fprintf(stderr, "fuzz rest: a new start, as%s\n", Difference.c_str());
        }
        return false;
    }
    // The pool must also match its baseline; otherwise the full restart runs.
    if (PoolInUse() != Baseline_) {
        if (Trace_) {
            fprintf(stderr, "fuzz rest: a new start, as the pool holds%s\n", PoolDifference().c_str());
        }
        return false;
    }
    return true;
}

void FuzzMachine::RestartToRest()
{
    tavik::fault::FaultMachine &M = *Machine_;
    // Unplugging first removes the driver before faults are cleared and the registry value is put
    // back.
    if (M.Bus().pluggedIn()) {
        M.Unplug();
    }
    /* A removal that waited for the input's last handle ends now (it
       saves the MixerState one last time). */
    M.Machine().waitIdle();
    // Faults the input armed on the instrument are cleared before the next plug-in.
    M.Device().clearFaults();
    // The value goes back before the plug-in, so the driver starts from the boot's stored
    // MixerState.
    PutBackStoredState();
    /* The capture of the kernel's log would grow with every input. */
    KhLogClear();
    if (Rest_ == REST::Started) {
        M.PlugIn();
        if (!M.Started()) {
            Fail("the instrument did not start again");
        }
        // Skipped by the constructor's first restart, which runs before RestMixerState_ is read.
        if (!RestMixerState_.empty()) {
            {
                // The panel is scoped so that its handle closes before the registry value is put
                // back again.
                SandboxProcess Panel(M.ControlInterfacePath());
                if (!SendRestSettings(Panel)) {
                    Fail("the settings of the rest cannot be sent");
                }
            }
            /* The settings were saved as they went in. */
            PutBackStoredState();
            KhLogClear();
        }
    }
}

bool FuzzMachine::SendRestSettings(SandboxProcess &Panel)
{
    PUSB_AUDIO_ENGINE Engine = Machine_->Engine();
    // Without an open panel or an engine it reports failure, and callers restart or abort.
    if (!Panel.Opened() || Engine == nullptr) {
        return false;
    }
    auto SetMixerState = [&Panel](const MIXER_STATE &State) {
        memcpy(Panel.At(Panel.Address(kPanelStateOffset), sizeof(State)), &State, sizeof(State));
        CONTROL_REQUEST Request{};
        Request.Command = CONTROL_PANEL_SET_MIXER_STATE;
        // Only the MixerState's status is checked; the buffer size request's status is ignored,
        // and a mismatch shows up later in RestState.
        return PanelRequest(Panel, Request) == STATUS_SUCCESS;
    };
    auto SetBufferSize = [&Panel, this] {
        CONTROL_REQUEST Request{};
        Request.Command = CONTROL_PANEL_SET_BUFFER_SIZE;
        Request.BufferFrames = RestBufferFrames_;
        PanelRequest(Panel, Request);
    };
    MIXER_STATE Rest;
    memcpy(&Rest, RestMixerState_.data(), sizeof(Rest));
    /* The engine keeps the IRPs of the most URBs it ever ran until it is
     * removed: at rest it holds them for the most there may be, so that
     * an input that ran more leaves no more behind. */
    bool Grow = IrpsKept(Engine) < ENGINE_URBS_PER_DIRECTION + USB_BUFFER_COUNT_MAX;
    // A resize is needed when either the buffer size or the ASIO period differs from the rest.
    bool Resize = Engine->MixerState.BufferSize != RestBufferFrames_ || Engine->AsioPeriodFrames != RestAsioPeriodFrames_;
    if (Grow && Resize) {
        /* Stopped, the new buffer size is only prepared, and the streams
         * start once, on the most URBs, instead of restarting three times. */
        CONTROL_REQUEST Request{};
        Request.Command = CONTROL_PANEL_STOP_STREAMING;
        PanelRequest(Panel, Request);
        SetBufferSize();
        // Cleared so that the buffer size is not sent a second time after the MixerState.
        Resize = false;
    }
    if (Grow) {
        // The only change from the rest state is UsbBufferCount at USB_BUFFER_COUNT_MAX. The rest
        // state follows, so the engine ends at the rest's count while keeping the IRPs for the
        // most.
        MIXER_STATE Most = Rest;
        Most.UsbBufferCount = USB_BUFFER_COUNT_MAX;
        if (!SetMixerState(Most)) {
            return false;
        }
    }
    if (!SetMixerState(Rest)) {
        return false;
    }
    // Without Grow, the buffer size goes after the MixerState.
    if (Resize) {
        SetBufferSize();
    }
    return true;
}

std::string FuzzMachine::PoolDifference() const
{
    std::map<ULONG, std::pair<ULONG64, ULONG64>> InUse = PoolInUse();
    std::string Difference;
    // Lists each tag that is new or has changed, with its count after the boot in parentheses,
    // then each tag of the baseline that is now absent as "gone". A tag now at 3 blocks of 96
    // bytes that held 2 of 64 reads "3 blocks/96 bytes (2/64 after the boot)".
    for (const auto &[Tag, Now] : InUse) {
        auto Then = Baseline_.find(Tag);
        if (Then == Baseline_.end() || Then->second != Now) {
            Difference += " " + KhTagText(Tag) + " " + std::to_string(Now.first) + " blocks/" +
                          std::to_string(Now.second) + " bytes";
            if (Then != Baseline_.end()) {
                Difference += " (" + std::to_string(Then->second.first) + "/" + std::to_string(Then->second.second) +
                              " after the boot)";
            }
        }
    }
    for (const auto &[Tag, Then] : Baseline_) {
        if (InUse.find(Tag) == InUse.end()) {
            Difference += " " + KhTagText(Tag) + " gone";
        }
    }
    return Difference;
}

FuzzMachine::StateValues FuzzMachine::RestState()
{
    tavik::fault::FaultMachine &M = *Machine_;
    StateValues Values;
    // Each entry is a name and a 64-bit value; the list's length and order take part in the
    // comparison too.
    auto Add = [&Values](const char *Name, uint64_t Value) { Values.emplace_back(Name, Value); };
    auto AddBytes = [&Values](const char *Name, const void *Data, size_t Bytes) {
        const uint8_t *Byte = static_cast<const uint8_t *>(Data);
        // Splits a byte range into 8-byte words, the last one zero-padded: 20 bytes give three
        // entries, the third holding 4 bytes.
        for (size_t k = 0; k < Bytes; k += sizeof(uint64_t)) {
            uint64_t Word = 0;
            memcpy(&Word, Byte + k, std::min(sizeof(Word), Bytes - k));
            Values.emplace_back(Name, Word);
        }
    };

    instrument::Instrument &Device = M.Device();
    Add("instrument configuration", Device.configuration());
    Add("instrument OUT alternate setting", Device.alternateSetting(2));
    Add("instrument IN alternate setting", Device.alternateSetting(3));
    Add("instrument OUT rate", Device.sampleRate(instrument::kOutEndpoint));
    Add("instrument IN rate", Device.sampleRate(instrument::kInEndpoint));
    Add("instrument mute", Device.mute());
    // Only the low 16 bits of each volume are compared, whatever type volume() returns.
    Add("instrument volume 1", static_cast<uint16_t>(Device.volume(1)));
    Add("instrument volume 2", static_cast<uint16_t>(Device.volume(2)));
    Add("instrument unit 14", Device.unit14Value());
    Add("instrument responding", Device.responding());

    PCONTROL_DEVICE_EXTENSION Extension = M.Extension();
    Add("started", Present(Extension));
    // Each missing level ends the list early, so a state without a core differs in length from the
    // rest.
    if (Extension == nullptr) {
        return Values;
    }
    Add("PnP state", Extension->PnpState);
    Add("device power", Extension->DevicePowerState);
    Add("system power", Extension->SystemPowerState);
    Add("children", Extension->ChildCount);
    Add("child device", Present(Extension->ChildDevices[0]));
    Add("direct interface holders", static_cast<uint64_t>(Extension->InterfaceReferenceCount));
    /* Not the rate at the start (StartRateHz), which only the callers of
     * the ControlDirectInterface see: their fuzzer never restarts TavikDRV
     * in an input, so for them it is always the boot's. */

    PCONTROL_CORE Core = Extension->Core;
    Add("core", Present(Core));
    if (Core == nullptr) {
        return Values;
    }
    AddBytes("client values", Core->ClientValues, sizeof(Core->ClientValues));
    for (const auto &Table : Core->TimerCallbacks) {
        for (const auto &Row : Table) {
            for (const CONTROL_TIMER_CALLBACK &Entry : Row) {
                // Active is ORed into the low bits, with the callback's presence as 2 and the
                // context's as 4.
                Add("timer callback",
                    Entry.Active | (Entry.Callback != nullptr ? 2u : 0u) | Present(Entry.Context) << 2);
            }
        }
    }
    for (const auto &Direction : Core->PeriodNotifications) {
        for (const PERIOD_NOTIFICATION &Entry : Direction) {
            // The event's presence is in bit 0, with the period frames shifted above it.
            Add("period notification", Present(Entry.Event) | uint64_t(Entry.PeriodFrames) << 1);
        }
    }
    for (ULONG Slot = 0; Slot < CONTROL_EVENT_SLOT_COUNT; Slot++) {
        Add("event slot", Present(Core->EventSlots[Slot]) | Present(Core->EventSlotFiles[Slot]) << 1);
    }
    // Views are compared by presence only, since their addresses differ in every process.
    Add("panel view", Present(Core->ViewA));
    Add("ASIO view", Present(Core->ViewB));
    Add("spare view", Present(Core->SpareView));
    Add("ASIO take flag", Core->AsioTakeFlag);
    Add("restart flag", Core->RestartFlag);
    Add("asleep", Core->DeviceAsleep);
    Add("teardown", static_cast<uint64_t>(Core->TeardownBusy));

    PMETER_BLOCK Meter = Core->MeterBlock;
    Add("MeterBlock", Present(Meter));
    if (Meter != nullptr) {
        Add("MeterBlock BufferSize", Meter->BufferSize);
        Add("MeterBlock Reserved04", Meter->Reserved04);
        Add("MeterBlock SampleRate", Meter->SampleRate);
        Add("MeterBlock UsbBufferCount", Meter->UsbBufferCount);
        AddBytes("MeterBlock Reserved10", Meter->Reserved10, sizeof(Meter->Reserved10));
        Add("MeterBlock AsioWatchdog", static_cast<uint32_t>(Meter->AsioWatchdog));
        Add("MeterBlock MeterEnable", Meter->MeterEnable);
        Add("MeterBlock RoutingActive", Meter->RoutingActive);
        Add("MeterBlock RateChangeRequest", Meter->RateChangeRequest);
        Add("MeterBlock AsioFrames", Meter->AsioFrames);
    }

    PUSB_AUDIO_ENGINE Engine = Core->Engine;
    Add("engine", Present(Engine));
    if (Engine == nullptr) {
        return Values;
    }
    AddBytes("MixerState", &Engine->MixerState, sizeof(Engine->MixerState));
    AddBytes("channel masks", Engine->ChannelMask, sizeof(Engine->ChannelMask));
    for (ULONG Index = 0; Index < ENGINE_RING_TABLE_SIZE; Index++) {
        // For each ring index, the plain and ASIO rings share one entry and the break count takes
        // another.
        Add("ring", Present(Engine->RingTable[Index]) | Present(Engine->AsioRingTable[Index]) << 1);
        Add("ring breaks", Engine->RingBreaks[Index]);
    }
    Add("ASIO period", static_cast<uint32_t>(Engine->AsioPeriodFrames));
    Add("manufacturer match", Engine->ManufacturerMatch);
    Add("product match", Engine->ProductMatch);
    Add("pipes", Engine->PipeCount);
    Add("render stream", Present(Engine->RenderStream));
    Add("capture stream", Present(Engine->CaptureStream));
    Add("render URBs", static_cast<uint32_t>(tavik::fault::RenderUrbsInFlight(Engine)));
    Add("capture URBs", static_cast<uint32_t>(tavik::fault::CaptureUrbsInFlight(Engine)));
    Add("stopping", Engine->Stopping);
    Add("unconfigure", Engine->Unconfigure);
    Add("render channels", Engine->RenderChannelCount);
    Add("capture channels", Engine->CaptureChannelCount);
    Add("mix render channels", Engine->MixRenderChannels);
    Add("mix capture channels", Engine->MixCaptureChannels);
    Add("capture sample bytes", Engine->CaptureBytesPerSample);
    Add("render sample bytes", Engine->RenderBytesPerSample);
    Add("capture packet bytes", Engine->CaptureMaxPacketBytes);
    Add("render packet bytes", Engine->RenderMaxPacketBytes);
    Add("capture alternate setting", Engine->CaptureAlternateSetting);
    Add("render alternate setting", Engine->RenderAlternateSetting);
    Add("capture interface", Engine->CaptureInterfaceNumber);
    Add("render interface", Engine->RenderInterfaceNumber);
    Add("stored format value", Engine->StoredFormatValue);
    Add("stored format word", Engine->StoredFormatWord);
    Add("render packets per URB", Engine->RenderPacketsPerUrb);
    Add("capture packets per URB", Engine->CapturePacketsPerUrb);
    Add("capture URB bytes", Engine->CaptureUrbBufferBytes);
    Add("render frame bytes", Engine->RenderFrameBytes);
    Add("capture frame bytes", Engine->CaptureFrameBytes);
    Add("frames per packet", Engine->NominalFramesPerPacket);
    Add("frames per packet remainder", Engine->FramesPerPacketRemainder);
    Add("streaming", Engine->Streaming);
    Add("render running", Engine->RenderRunning);
    Add("capture running", Engine->CaptureRunning);
    Add("control resend", Engine->ControlResendFlag);
    Add("timer", Present(Engine->Timer));
    return Values;
}

std::filesystem::path StateFolder(const char *Fuzzer)
{
    /* One per fuzzer process, emptied by every input's machine and removed
     * when the process ends. */
    struct STATE_FOLDER {
        std::filesystem::path Path;
        ~STATE_FOLDER()
        {
            std::error_code Ignored;
            // The error_code form keeps a failed removal at exit from throwing.
            std::filesystem::remove_all(Path, Ignored);
        }
    };
    // Built once per process from the fuzzer's name and the pid. At a normal exit the static's
    // destructor removes the folder.
    static const STATE_FOLDER Folder{std::filesystem::temp_directory_path() /
                                     ("tavik-fuzz-" + std::string(Fuzzer) + "-" + std::to_string(getpid()))};
    return Folder.Path;
}

void Fail(const std::string &What)
{
    fprintf(stderr, "fuzz oracle: %s\n", What.c_str());
    // The abort makes the input a crash for libFuzzer.
    abort();
}

uint8_t ByteReader::U8()
{
    // Past the end every read gives 0, never a failure.
    return Offset_ < Size_ ? Data_[Offset_++] : 0;
}

uint16_t ByteReader::U16()
{
    return static_cast<uint16_t>(U8() | U8() << 8);
}

uint32_t ByteReader::U32()
{
    return U16() | static_cast<uint32_t>(U16()) << 16;
}

uint64_t ByteReader::U64()
{
    return U32() | static_cast<uint64_t>(U32()) << 32;
}

std::vector<uint8_t> ByteReader::Bytes(size_t Count)
{
    // The count is clipped to what is left, so the vector may be shorter than asked for, or empty.
    Count = std::min(Count, Left());
    std::vector<uint8_t> Out(Data_ + Offset_, Data_ + Offset_ + Count);
    Offset_ += Count;
    return Out;
}

/* The window, plus the views the kernel maps in (through the in-process
 * space, which knows how to map pool pages). Nothing else of this program
 * is the fuzzed process's memory. */
struct SandboxProcess::Space final : KH_USER_ADDRESS_SPACE {
    uint8_t *Window = nullptr;
    std::mutex Lock;
    std::vector<View> Maps;

    Space()
    {
        // The first try is at kSandboxBase, without replacing any mapping that is already there.
        void *Fixed = mmap(reinterpret_cast<void *>(kSandboxBase), kSandboxBytes, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (Fixed == MAP_FAILED) {
            /* Taken: the window works anywhere, only the input's literal
             * addresses no longer land in it. */
            Fixed = mmap(nullptr, kSandboxBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        }
        // If both mmaps fail, Window stays null. Inside then accepts only views, and Address
        // returns bare offsets.
        Window = Fixed != MAP_FAILED ? static_cast<uint8_t *>(Fixed) : nullptr;
    }
    ~Space() override
    {
        if (Window != nullptr) {
            munmap(Window, kSandboxBytes);
        }
    }

    PVOID MapPages(int Fd, const ULONG64 *FileOffsets, SIZE_T Pages) override
    {
        // The in-process space does the mapping. A view is recorded, as Pages * PAGE_SIZE bytes,
        // only when the mapping succeeds.
        PVOID Base = KhInProcessAddressSpace()->MapPages(Fd, FileOffsets, Pages);
        if (Base != nullptr) {
            std::lock_guard<std::mutex> Guard(Lock);
            Maps.push_back({reinterpret_cast<uint64_t>(Base), Pages * PAGE_SIZE});
        }
        return Base;
    }
    void UnmapPages(PVOID Base, SIZE_T Pages) override
    {
        {
            std::lock_guard<std::mutex> Guard(Lock);
            // Every record with this base is dropped before the pages go, so no lookup finds a
            // view while it is being unmapped.
            std::erase_if(Maps, [Base](const View &V) { return V.UserAddress == reinterpret_cast<uint64_t>(Base); });
        }
        KhInProcessAddressSpace()->UnmapPages(Base, Pages);
    }

    /* Called with the lock held. */
    bool InsideLocked(ULONG_PTR Address, SIZE_T Bytes) const
    {
        auto Within = [Address, Bytes](uint64_t Base, size_t Size) {
            // Bytes <= Size is checked before Size - Bytes is taken, and Address - Base is used
            // instead of Address + Bytes, so nothing overflows. With Base 0x1000, Size 0x100 and
            // Address 0x10F8, 8 bytes pass and 9 fail. A range that spans two regions fails.
            return Address >= Base && Bytes <= Size && Address - Base <= Size - Bytes;
        };
        if (Window != nullptr && Within(reinterpret_cast<uint64_t>(Window), kSandboxBytes)) {
            return true;
        }
        return std::any_of(Maps.begin(), Maps.end(), [&](const View &V) { return Within(V.UserAddress, V.Bytes); });
    }
    bool Inside(ULONG_PTR Address, SIZE_T Bytes)
    {
        std::lock_guard<std::mutex> Guard(Lock);
        return InsideLocked(Address, Bytes);
    }
    /* The kernel's copies hold the lock, so that no view goes while one
     * runs (a request from another thread of the process may unmap it). */
    BOOLEAN Read(ULONG_PTR Address, PVOID Buffer, SIZE_T Bytes) override
    {
        std::lock_guard<std::mutex> Guard(Lock);
        if (!InsideLocked(Address, Bytes)) {
            return FALSE;
        }
        memcpy(Buffer, reinterpret_cast<const void *>(Address), Bytes);
        return TRUE;
    }
    BOOLEAN Write(ULONG_PTR Address, const VOID *Buffer, SIZE_T Bytes) override
    {
        std::lock_guard<std::mutex> Guard(Lock);
        if (!InsideLocked(Address, Bytes)) {
            return FALSE;
        }
        memcpy(reinterpret_cast<void *>(Address), Buffer, Bytes);
        return TRUE;
    }
};

SandboxProcess::SandboxProcess(const std::u16string &ControlInterfacePath) : Space_(new Space)
{
    // The process is made on this space, so every user address the kernel reads or writes for it
    // goes through Space's checks.
    Process_ = KhProcessCreate("fuzz-client", Space_);
    // An empty path gives a process without a device handle.
    if (!ControlInterfacePath.empty()) {
        KhProcessOpenDevice(Process_, ControlInterfacePath, GENERIC_READ | GENERIC_WRITE, &Device_);
    }
    // Events_[0] is auto-reset and Events_[1] manual-reset, as PatchEvent's operands 0 and 1 name
    // them.
    Events_[0] = KhProcessCreateEvent(Process_, SynchronizationEvent, FALSE);
    Events_[1] = KhProcessCreateEvent(Process_, NotificationEvent, FALSE);
}

SandboxProcess::~SandboxProcess()
{
    // The process exits while its space still exists; the space is deleted last.
    KhProcessExit(Process_);
    delete Space_;
}

uint8_t *SandboxProcess::At(uint64_t UserAddress, size_t Bytes) const
{
    // Gives a pointer only for a range wholly inside the window or a single view; otherwise null.
    return Space_->Inside(UserAddress, Bytes) ? reinterpret_cast<uint8_t *>(UserAddress) : nullptr;
}

uint64_t SandboxProcess::Address(uint64_t Offset) const
{
    // The offset is not checked; At decides whether the address is usable.
    return reinterpret_cast<uint64_t>(Space_->Window) + Offset;
}

std::vector<SandboxProcess::View> SandboxProcess::Views() const
{
    std::lock_guard<std::mutex> Guard(Space_->Lock);
    // Returns a copy taken under the lock, so the caller's list stays usable while views come and
    // go.
    return Space_->Maps;
}

void SandboxProcess::WriteView(unsigned Which, uint32_t Offset, uint32_t Value)
{
    std::lock_guard<std::mutex> Guard(Space_->Lock);
    if (Space_->Maps.empty()) {
        return;
    }
    const View &Target = Space_->Maps[Which % Space_->Maps.size()];
    // The view is picked modulo the view count, and the offset modulo the room for a 4-byte value:
    // in a 4096-byte view, offset 0xFFFF lands at 47.
    uint64_t Address = Target.UserAddress + Offset % (Target.Bytes - sizeof(Value) + 1);
    memcpy(reinterpret_cast<void *>(Address), &Value, sizeof(Value));
}

NTSTATUS SandboxProcess::DeviceControl(ULONG Code, uint64_t Input, ULONG InputBytes, uint64_t Output,
                                       ULONG OutputBytes, ULONG *Returned)
{
    // The addresses reach the kernel as raw user pointers, through the process's handle on the
    // device.
    return KhProcessDeviceIoControl(Process_, Device_, Code, reinterpret_cast<PVOID>(Input), InputBytes,
                                    reinterpret_cast<PVOID>(Output), OutputBytes, Returned);
}

} // namespace tavik::fuzz

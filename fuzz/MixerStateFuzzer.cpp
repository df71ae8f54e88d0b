/*
 * MixerStateFuzzer.cpp - arbitrary 304 bytes as a MixerState through
 * CONTROL_PANEL_SET_MIXER_STATE on a started TavikDRV. Streaming goes on
 * in full in both directions, the state read back keeps the validity rules
 * the apply enforces (a rate of the table, 2..9 render URBs, route targets
 * inside the tables), and the next bring-up, which loads the stored copy,
 * starts streaming with a MeterBlock inside its limits.
 *
 * Input: the MixerState (shorter inputs are padded with zeros).
 *
 * Host code on the stand-in kernel (a libFuzzer target).
 */
#include "FaultMachine.h"
#include "FuzzSupport.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "TavikControl.h"

namespace {

using tavik::fault::FaultMachine;
using tavik::fuzz::Fail;
using tavik::fuzz::SandboxProcess;

constexpr uint64_t kStateOffset = 0x2000;
constexpr uint64_t kReadBackOffset = 0x3000;

/* The bus settles for a few frames, then every microframe of the next 20
 * frames carries a packet both ways. */
void ExpectStreamsInFull(FaultMachine &Machine, const char *When)
{
    Machine.Bus().step(10);
    tavik::instrument::StreamStats In = Machine.Device().streamStats(tavik::instrument::kInEndpoint);
    tavik::instrument::StreamStats Out = Machine.Device().streamStats(tavik::instrument::kOutEndpoint);
    Machine.Bus().step(20);
    uint64_t InPackets = Machine.Device().streamStats(tavik::instrument::kInEndpoint).packets - In.packets;
    uint64_t OutPackets = Machine.Device().streamStats(tavik::instrument::kOutEndpoint).packets - Out.packets;
    if (InPackets != 160 || OutPackets != 160) {
        Fail(std::string(When) + ": " + std::to_string(InPackets) + " IN and " + std::to_string(OutPackets) +
             " OUT packets in 20 frames");
    }
}

NTSTATUS SendPanelRequest(SandboxProcess &Panel, ULONG Command, uint64_t StateOffset)
{
    CONTROL_REQUEST Request{};
    Request.Category = CONTROL_CATEGORY_PANEL;
    Request.Command = Command;
    Request.MixerStateAddress = Panel.Address(StateOffset);
    uint64_t Block = Panel.Address(SandboxProcess::kRequestOffset);
    memcpy(Panel.At(Block, sizeof(Request)), &Request, sizeof(Request));
    ULONG Returned = 0;
    return Panel.DeviceControl(IOCTL_USB_CONTROL_REQUEST, Block, sizeof(Request), Block, sizeof(Request), &Returned);
}

void ExpectValidState(const MIXER_STATE &State)
{
    if (!IsValidSampleRate(State.SampleRate)) {
        Fail("stored SampleRate " + std::to_string(State.SampleRate));
    }
    if (State.UsbBufferCount < USB_BUFFER_COUNT_MIN || State.UsbBufferCount > USB_BUFFER_COUNT_MAX) {
        Fail("stored UsbBufferCount " + std::to_string(State.UsbBufferCount));
    }
    for (const auto &ClientRoutes : State.Routes) {
        for (const ROUTE_RECORD &Route : ClientRoutes) {
            if (Route.TargetClient >= ENGINE_CLIENT_COUNT || Route.TargetChannel >= ENGINE_CLIENT_CHANNELS) {
                Fail("stored route target " + std::to_string(Route.TargetClient) + "/" +
                     std::to_string(Route.TargetChannel));
            }
        }
    }
}

void ExpectMeterBlockInLimits(FaultMachine &Machine)
{
    PMETER_BLOCK Meter = Machine.Core()->MeterBlock;
    if (!IsValidSampleRate(Meter->SampleRate) || Meter->BufferSize < BUFFER_SIZE_MIN_FRAMES ||
        Meter->BufferSize > BUFFER_SIZE_MAX_FRAMES || Meter->UsbBufferCount < USB_BUFFER_COUNT_MIN ||
        Meter->UsbBufferCount > USB_BUFFER_COUNT_MAX) {
        Fail("MeterBlock after the bring-up: rate " + std::to_string(Meter->SampleRate) + ", block " +
             std::to_string(Meter->BufferSize) + ", URBs " + std::to_string(Meter->UsbBufferCount));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    using namespace tavik::fuzz;

    FuzzMachine &Fuzz = FuzzMachine::Get("mixer_state");
    FaultMachine &Machine = Fuzz.Machine();
    {
        SandboxProcess Panel(Machine.ControlInterfacePath());
        MIXER_STATE State{};
        memcpy(&State, Data, std::min(Size, sizeof(State)));
        memcpy(Panel.At(Panel.Address(kStateOffset), sizeof(State)), &State, sizeof(State));
        if (SendPanelRequest(Panel, CONTROL_PANEL_SET_MIXER_STATE, kStateOffset) != STATUS_SUCCESS) {
            Fail("CONTROL_PANEL_SET_MIXER_STATE refused");
        }
        ExpectStreamsInFull(Machine, "after the apply");

        if (SendPanelRequest(Panel, CONTROL_PANEL_GET_MIXER_STATE, kReadBackOffset) != STATUS_SUCCESS) {
            Fail("CONTROL_PANEL_GET_MIXER_STATE refused");
        }
        memcpy(&State, Panel.At(Panel.Address(kReadBackOffset), sizeof(State)), sizeof(State));
        ExpectValidState(State);
    }

    /* The stored copy at the device's next first bring-up. */
    Machine.Unplug();
    Machine.PlugIn();
    if (!Machine.Started()) {
        Fail("the instrument did not start on the stored MixerState");
    }
    ExpectMeterBlockInLimits(Machine);
    ExpectStreamsInFull(Machine, "after the next bring-up");
    Fuzz.Restore();
    return 0;
}

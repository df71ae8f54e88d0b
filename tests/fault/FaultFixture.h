/*
 * FaultFixture.h - the fault matrix's GoogleTest fixture: a FaultMachine
 * with the verifier in record mode (a violation fails the test with its
 * report instead of aborting the run), the clients that stream while the
 * faults hit - a panel process holding a MeterBlock view, an ASIO host
 * process streaming through its AsioSharedBuffer, and WaveRT-style rings
 * registered with the engine the way TavikWDM's direct calls do - and the
 * checks every fault case ends with.
 *
 * Host test code on the stand-in kernel.
 */
#pragma once

#include "../control/ControlFixture.h"
#include "FaultMachine.h"

#include <Instrument/Audio.h>

#include <memory>
#include <string>
#include <vector>

using tavik::fault::WaveRing;

class FaultTest : public KernelTest {
protected:
    std::unique_ptr<tavik::fault::FaultMachine> M;
    std::unique_ptr<ControlClient> Panel;
    std::unique_ptr<ControlClient> Asio;
    PMETER_BLOCK PanelView = nullptr;
    ULONG64 AsioKey = 0;
    ULONG64 AsioBuffer = 0;
    WaveRing Playback;
    WaveRing Recording;
    CONTROL_DIRECT_INTERFACE Direct{}; /* MessageDisPatch null: no rings registered */

    void SetUp() override;
    void TearDown() override;

    /* Processes end first (their handles and views go with them), then the
     * machine. */
    void EndClients();
    void Shutdown();
    /* The cable pulled while the clients stream: TavikWDM's rings are
     * withdrawn first (its child device goes before the parent), then the
     * client processes end and the removal completes. */
    void UnplugWithClients();

    tavik::instrument::Instrument &Device() { return M->Device(); }
    PUSB_AUDIO_ENGINE Engine() const { return M->Engine(); }
    PMETER_BLOCK Meter() const { return M->Core() != nullptr ? M->Core()->MeterBlock : nullptr; }

    /* The panel with its MeterBlock view, the ASIO host streaming both
     * channels both ways, and the WaveRT rings playing and recording. */
    void StartClients();
    void OpenPanelWithView();
    void StartAsioStream();
    /* CONTROL_ASIO_SET_EVENT with a new auto-reset event of the ASIO host. */
    HANDLE RegisterAsioSwitchEvent();
    void AttachWaveRings();
    void DetachWaveRings();
    void RegisterWaveRings(BOOLEAN Register);
    void SendWaveChannels(ULONG Code);
    /* Keeps the playback ring fed and the recording ring drained, as
     * TavikWDM's streams do between the bus's frames. */
    void Run(ULONG Frames);

    /* Both streams move every microframe's packet with every URB in
     * flight (capture 10, render the MeterBlock's count). */
    void ExpectStreaming(const std::string &When);
    /* After a removal: TavikDRV unloaded without a leak or a violation,
     * and the device plugged in again starts and streams in full. */
    void ExpectUnloadedAndBackInFull();
    /* Text of every violation the verifier recorded since the last call
     * (cleared), "" when there was none. */
    static std::string TakeViolationText();
};

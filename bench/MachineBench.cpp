/*
 * MachineBench.cpp - the whole machine streaming, in simulated milliseconds
 * per wall-clock millisecond.
 *
 * Host-side benchmark (Google Benchmark) on the stepped in-process machine
 * of the fault matrix: the instrument on the USB bus looping its OUT stream
 * back into its IN stream, TavikDRV loaded from its driver module, and every
 * client streaming:
 *   - a WaveRT-like client on the child device's direct-call interface, with
 *     a stereo render and capture ring and a period notification event per
 *     direction registered and its channels started, feeding and draining
 *     its rings a period at a time when its events fire, as the audio engine
 *     does through TavikWDM;
 *   - an ASIO host with its AsioSharedBuffer of four rings, both channels
 *     run both ways, moving one buffer of each ring when its buffer-switch
 *     event fires;
 *   - a panel holding a MeterBlock view, reading its meters every 60 ms.
 * One iteration is one millisecond of the bus (one frame: eight microframes,
 * one IN and one OUT URB completed and resubmitted) with the clients' share
 * of the work. The verifier runs as on the machine program (record mode:
 * IRQL and spin-lock rules, pool tags, IRP handling, checked on every call);
 * a run with a violation, or whose streams or clients did not move their
 * audio in full, is reported as an error.
 *
 * The counter sim_ms_per_wall_ms is the simulated milliseconds one
 * wall-clock millisecond runs: above 1 the machine streams faster than real
 * time.
 */
#include <benchmark/benchmark.h>

#include <KernelHost.h>

#include <Instrument/Audio.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "FaultMachine.h"

namespace {

constexpr ULONG BLOCK_FRAMES[] = {32, 256};
/* The loopback's internal delay: longer than a packet, so the IN stream
 * carries what was played. */
constexpr uint32_t LOOPBACK_DELAY_FRAMES = 256;
/* The audio engine's period on the WaveRT rings. */
constexpr ULONG WAVE_PERIOD_MS = 10;
constexpr ULONG PANEL_METER_MS = 60;
constexpr ULONG WARM_UP_MS = 100;

using tavik::fault::WaveRing;

/* A ring's readable (or writable) elements as one or two regions, copied
 * from or into a client's buffer: the client's side of a ring. */
template <class RING>
ULONG ClientWrite(RING *Ring, const LONG *Samples, ULONG Wanted, ULONG ElementSamples)
{
    RING_REGIONS Free = RingPeekWrite(Ring, Wanted);
    SIZE_T ElementBytes = ElementSamples * sizeof(LONG);
    memcpy(Free.First, Samples, Free.FirstCount * ElementBytes);
    if (Free.SecondCount != 0) {
        memcpy(Free.Second, Samples + Free.FirstCount * ElementSamples, Free.SecondCount * ElementBytes);
    }
    RingAdvanceWrite(Ring, Free.Count);
    return Free.Count;
}

template <class RING>
ULONG ClientRead(RING *Ring, LONG *Samples, ULONG Wanted, ULONG ElementSamples)
{
    RING_REGIONS Held = RingPeekRead(Ring, Wanted);
    SIZE_T ElementBytes = ElementSamples * sizeof(LONG);
    memcpy(Samples, Held.First, Held.FirstCount * ElementBytes);
    if (Held.SecondCount != 0) {
        memcpy(Samples + Held.FirstCount * ElementSamples, Held.Second, Held.SecondCount * ElementBytes);
    }
    RingAdvanceRead(Ring, Held.Count);
    return Held.Count;
}

/* What the clients moved, to check that every one of them streamed. */
struct CLIENT_COUNTS {
    ULONG64 WaveFramesOut = 0, WaveFramesIn = 0, AsioSamplesOut = 0, AsioSamplesIn = 0, MeterReads = 0;
};

class MachineRig {
public:
    MachineRig()
        : Folder(std::filesystem::temp_directory_path() / ("tavik-machine-bench-" + std::to_string(getpid()))),
          M(Folder, {}, TAVIKDRV_MODULE_PATH)
    {
        /* As the machine program runs: every check on, violations recorded. */
        KhReset();
        KhVerifierSetMode(KH_VERIFIER_MODE::Record);
        M.Boot();
        M.Device().setSource(tavik::instrument::makeLoopbackSource(LOOPBACK_DELAY_FRAMES));
        Error = Start();
    }

    ~MachineRig()
    {
        if (Direct.MessageDisPatch != nullptr) {
            tavik::fault::SendWaveChannels(Direct, CTLMSG_STOP_CHANNELS);
            tavik::fault::RegisterWaveRings(Direct, nullptr, nullptr);
            RegisterPeriodEvents(FALSE);
        }
        Panel.reset();
        Asio.reset();
        M.Shutdown();
        std::filesystem::remove_all(Folder);
    }

    MachineRig(const MachineRig &) = delete;
    MachineRig &operator=(const MachineRig &) = delete;

    /* "" when the machine streams with every client, else what failed. */
    const std::string &StartError() const { return Error; }

    /* Rate and block size as the clients set them: the ASIO host the rate,
     * the panel the buffer size (each restarts the streams). */
    std::string Configure(ULONG RateHz, ULONG Frames)
    {
        if (PanelView->SampleRate != RateHz) {
            CONTROL_REQUEST Rate = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_SET_SAMPLE_RATE);
            Rate.SampleRate = RateHz;
            if (Asio->Send(Rate) != STATUS_SUCCESS) {
                return "the sample rate was refused";
            }
        }
        if (PanelView->BufferSize != Frames) {
            CONTROL_REQUEST Size = MakeRequest(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_SET_BUFFER_SIZE);
            Size.BufferFrames = Frames;
            if (Panel->Send(Size) != STATUS_SUCCESS) {
                return "the buffer size was refused";
            }
        }
        BOOLEAN NewRate = RateHz != RateHz_;
        RateHz_ = RateHz;
        BlockFrames_ = Frames;
        if (NewRate) {
            /* TavikDRV stops the WaveRT channels at a new rate and drops
             * their notifications: the audio engine's stream for the old
             * format goes and one for the new rate starts. */
            StartWaveStream();
        } else {
            /* The period counts start again with the new buffer size. */
            RegisterPeriodEvents(TRUE);
        }
        for (ULONG Ms = 0; Ms < WARM_UP_MS; Ms++) {
            Millisecond();
        }
        return "";
    }

    /* One millisecond of the bus and the clients' work in it. */
    void Millisecond()
    {
        WaveClient();
        AsioHost();
        if (++Ms_ % PANEL_METER_MS == 0) {
            PanelMeters();
        }
        M.Bus().step(1);
    }

    uint64_t InPackets() { return M.Device().streamStats(tavik::instrument::kInEndpoint).packets; }
    uint64_t OutPackets() { return M.Device().streamStats(tavik::instrument::kOutEndpoint).packets; }
    const CLIENT_COUNTS &Counts() const { return Counts_; }

    /* Text of the violations recorded since the last call (cleared). */
    static std::string TakeViolations()
    {
        std::string Text;
        for (const KH_VIOLATION_RECORD &V : KhVerifierViolations()) {
            Text += std::string(KhViolationName(V.Kind)) + ": " + V.Title + "\n";
        }
        KhVerifierClear();
        return Text;
    }

private:
    std::string Start()
    {
        if (!M.Started()) {
            return "TavikDRV did not start on the instrument";
        }
        Panel = std::make_unique<ControlProcess>(M.Machine(), "TavikPan");
        PanelView = Panel->Opened() ? Panel->MapMeters(CONTROL_CATEGORY_PANEL) : nullptr;
        if (PanelView == nullptr) {
            return "the panel has no MeterBlock view";
        }
        Asio = std::make_unique<ControlProcess>(M.Machine(), "AsioHost");
        if (!Asio->Opened() ||
            tavik::fault::StartAsioStream(*Asio, &AsioKey, &AsioBuffer, &AsioView) != STATUS_SUCCESS ||
            tavik::fault::RegisterAsioSwitchEvent(*Asio, &AsioSwitch) != STATUS_SUCCESS) {
            return "the ASIO host did not start streaming";
        }
        if (!M.QueryDirectInterface(&Direct)) {
            return "no direct-call interface on the child device";
        }
        KeInitializeEvent(&PeriodEvent[ENGINE_DIRECTION_RENDER], SynchronizationEvent, FALSE);
        KeInitializeEvent(&PeriodEvent[ENGINE_DIRECTION_CAPTURE], SynchronizationEvent, FALSE);
        tavik::fault::RegisterWaveRings(Direct, &Playback->Ring, &Recording->Ring);
        tavik::fault::SendWaveChannels(Direct, CTLMSG_START_CHANNELS);
        return "";
    }

    /* The WaveRT stream for the current rate, as TavikWDM makes one: the
     * old one's channels stopped and its rings withdrawn, then new empty
     * rings registered, the period events registered with two periods
     * queued and the channels started. */
    VOID StartWaveStream()
    {
        tavik::fault::SendWaveChannels(Direct, CTLMSG_STOP_CHANNELS);
        RegisterPeriodEvents(FALSE);
        tavik::fault::RegisterWaveRings(Direct, nullptr, nullptr);
        Playback = std::make_unique<WaveRing>();
        Recording = std::make_unique<WaveRing>();
        KeClearEvent(&PeriodEvent[ENGINE_DIRECTION_RENDER]);
        KeClearEvent(&PeriodEvent[ENGINE_DIRECTION_CAPTURE]);
        tavik::fault::RegisterWaveRings(Direct, &Playback->Ring, &Recording->Ring);
        RegisterPeriodEvents(TRUE);
        tavik::fault::SendWaveChannels(Direct, CTLMSG_START_CHANNELS);
    }

    VOID RegisterPeriodEvents(BOOLEAN Register)
    {
        for (ULONG Direction = 0; Direction < ENGINE_DIRECTION_COUNT; Direction++) {
            CTLMSG_EVENT_INFO Info{};
            Info.Direction = Direction;
            Info.PeriodFrames = RateHz_ * WAVE_PERIOD_MS / 1000;
            Info.Event = Register ? &PeriodEvent[Direction] : nullptr;
            Direct.MessageDisPatch(Direct.Core, CTLMSG_REGISTER_NOTIFICATION, &Info);
        }
        /* Two periods queued ahead, as the audio engine starts a stream. */
        if (Register) {
            Counts_.WaveFramesOut +=
                ClientWrite(&Playback->Ring, Samples.data(), 2 * RateHz_ * WAVE_PERIOD_MS / 1000, 2);
        }
    }

    /* The audio engine behind TavikWDM: a period into the render ring and
     * everything recorded out of the capture ring when their events fire. */
    void WaveClient()
    {
        if (KeReadStateEvent(&PeriodEvent[ENGINE_DIRECTION_RENDER]) != 0) {
            KeClearEvent(&PeriodEvent[ENGINE_DIRECTION_RENDER]);
            Counts_.WaveFramesOut +=
                ClientWrite(&Playback->Ring, Samples.data(), RateHz_ * WAVE_PERIOD_MS / 1000, 2);
        }
        if (KeReadStateEvent(&PeriodEvent[ENGINE_DIRECTION_CAPTURE]) != 0) {
            KeClearEvent(&PeriodEvent[ENGINE_DIRECTION_CAPTURE]);
            Counts_.WaveFramesIn += ClientRead(&Recording->Ring, Samples.data(), STREAM_RING_CAPACITY_FRAMES, 2);
        }
    }

    /* TavikAsio's streaming thread on its wake: the client marked busy,
     * then as many buffer switches as both input rings hold whole buffers
     * (at most those of one millisecond, as periods that passed while it
     * slept collapse into one wake), each moving one buffer into every
     * output ring and out of every input ring. */
    void AsioHost()
    {
        if (!Asio->Signalled(AsioSwitch)) {
            return;
        }
        AsioView->AsioWatchdog = 20;
        PASIO_CHANNEL_RING Rings[4];
        for (ULONG k = 0; k < 4; k++) {
            Rings[k] = reinterpret_cast<PASIO_CHANNEL_RING>(AsioBuffer + k * ASIO_RING_BYTES);
        }
        ULONG Available = RingPeekRead(Rings[2], ASIO_RING_CAPACITY).Count;
        Available = std::min(Available, RingPeekRead(Rings[3], ASIO_RING_CAPACITY).Count);
        ULONG PeriodsPerWake = (RateHz_ / 1000 + BlockFrames_ - 1) / BlockFrames_;
        for (ULONG Period = 0; Period < std::min(Available / BlockFrames_, PeriodsPerWake); Period++) {
            for (ULONG k = 0; k < 4; k++) {
                if (k < 2) {
                    Counts_.AsioSamplesOut += ClientWrite(Rings[k], Samples.data(), BlockFrames_, 1);
                } else {
                    Counts_.AsioSamplesIn += ClientRead(Rings[k], Samples.data(), BlockFrames_, 1);
                }
            }
        }
    }

    /* The panel's meter timer: one byte at a time through its view. */
    void PanelMeters()
    {
        volatile METER_BLOCK *View = PanelView;
        ULONG Sum = View->SampleRate;
        for (ULONG k = 0; k < 2; k++) {
            Sum += static_cast<UCHAR>(View->PeakOut[k]) + static_cast<UCHAR>(View->PeakIn[k]);
        }
        benchmark::DoNotOptimize(Sum);
        Counts_.MeterReads += 1;
    }

    std::filesystem::path Folder;
    tavik::fault::FaultMachine M;
    std::string Error;

    std::unique_ptr<ControlProcess> Panel, Asio;
    PMETER_BLOCK PanelView = nullptr, AsioView = nullptr;
    ULONG64 AsioKey = 0, AsioBuffer = 0;
    HANDLE AsioSwitch = nullptr;
    CONTROL_DIRECT_INTERFACE Direct{};
    std::unique_ptr<WaveRing> Playback = std::make_unique<WaveRing>(), Recording = std::make_unique<WaveRing>();
    KEVENT PeriodEvent[ENGINE_DIRECTION_COUNT]{};

    std::vector<LONG> Samples = std::vector<LONG>(2 * STREAM_RING_CAPACITY_FRAMES);
    ULONG RateHz_ = SAMPLE_RATE_DEFAULT, BlockFrames_ = 0;
    ULONG64 Ms_ = 0;
    CLIENT_COUNTS Counts_;
};

/* One machine for every benchmark of the run: a boot costs far more than a
 * rate or buffer change. */
std::unique_ptr<MachineRig> Rig;

void Streaming(benchmark::State &State, ULONG RateHz, ULONG Frames)
{
    if (!Rig) {
        Rig = std::make_unique<MachineRig>();
    }
    if (!Rig->StartError().empty()) {
        State.SkipWithError(Rig->StartError().c_str());
        return;
    }
    std::string Error = Rig->Configure(RateHz, Frames);
    if (!Error.empty()) {
        State.SkipWithError(Error.c_str());
        return;
    }
    MachineRig::TakeViolations();
    CLIENT_COUNTS Before = Rig->Counts();
    uint64_t InBefore = Rig->InPackets(), OutBefore = Rig->OutPackets();

    auto Start = std::chrono::steady_clock::now();
    for (auto _ : State) {
        Rig->Millisecond();
    }
    std::chrono::duration<double, std::milli> Wall = std::chrono::steady_clock::now() - Start;

    /* Eight packets a millisecond each way, and every client's audio in
     * full: the frames of the run's milliseconds at the rate, to within the
     * WaveRT client's two periods queued ahead and a millisecond, and the
     * ASIO host's two blocks and a millisecond on each of its two channels
     * (the WaveRT client's period is 10 ms). */
    uint64_t Ms = State.iterations();
    const CLIENT_COUNTS &After = Rig->Counts();
    uint64_t RunFrames = Ms * RateHz / 1000, MsFrames = (RateHz + 999) / 1000;
    auto Full = [](ULONG64 Moved, uint64_t Expected, uint64_t Slack) {
        return Moved != 0 && Moved + Slack >= Expected && Moved <= Expected + Slack;
    };
    uint64_t WaveSlack = 2 * RateHz * WAVE_PERIOD_MS / 1000 + MsFrames, AsioSlack = 2 * (2 * Frames + MsFrames);
    std::string Violations = MachineRig::TakeViolations();
    if (!Violations.empty()) {
        Error = "verifier: " + Violations;
    } else if (Rig->InPackets() - InBefore != 8 * Ms || Rig->OutPackets() - OutBefore != 8 * Ms) {
        Error = "the streams did not move every packet";
    } else if (Ms >= 2 * WAVE_PERIOD_MS &&
               (!Full(After.WaveFramesOut - Before.WaveFramesOut, RunFrames, WaveSlack) ||
                !Full(After.WaveFramesIn - Before.WaveFramesIn, RunFrames, WaveSlack) ||
                !Full(After.AsioSamplesOut - Before.AsioSamplesOut, 2 * RunFrames, AsioSlack) ||
                !Full(After.AsioSamplesIn - Before.AsioSamplesIn, 2 * RunFrames, AsioSlack))) {
        Error = "a client's audio did not move in full";
    }
    if (!Error.empty()) {
        State.SkipWithError(Error.c_str());
        return;
    }
    State.counters["sim_ms_per_wall_ms"] = static_cast<double>(Ms) / Wall.count();
}

} // namespace

int main(int argc, char **argv)
{
    for (ULONG RateHz : SampleRateTable) {
        for (ULONG Frames : BLOCK_FRAMES) {
            std::string Name = "machine/stream/tavik/" + std::to_string(RateHz) + "/" + std::to_string(Frames);
            benchmark::RegisterBenchmark(Name.c_str(), [=](benchmark::State &S) { Streaming(S, RateHz, Frames); })
                ->UseRealTime();
        }
    }
    int Result = bench::RunRegisteredBenchmarks(argc, argv);
    /* TavikDRV's unload is leak-checked like every other step. */
    Rig.reset();
    std::string Violations = MachineRig::TakeViolations();
    if (!Violations.empty()) {
        fprintf(stderr, "machine_bench: verifier at shutdown:\n%s", Violations.c_str());
        Result = 1;
    }
    return Result;
}

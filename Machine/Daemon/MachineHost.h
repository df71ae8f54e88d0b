// MachineHost.h - the simulated PC that tavik-machine runs: the instrument
// on a paced USB bus, the machine with its state folder and binding table
// (the bus drivers, TavikDRV on the instrument, TavikWDM on TavikDRV's
// child when its module is built, and any extra drivers the command line
// binds), the commands that act on it and its status snapshot.
//
// Host code. The commands may come from several threads at once; they run
// one at a time.
#pragma once

#include "Breaks.h"
#include "Status.h"

#include <Machine/InstrumentMachine.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavik::daemon {

// wParam codes of WM_POWERBROADCAST.
inline constexpr uint32_t kPbtApmSuspend = 0x0004;
inline constexpr uint32_t kPbtApmResumeSuspend = 0x0007;
inline constexpr uint32_t kPbtApmResumeAutomatic = 0x0012;

struct HostOptions {
    std::filesystem::path stateFolder;
    std::filesystem::path modulesFolder; // TavikDRV.so, TavikWDM.so
    double speed = 1.0;                  // bus pace, 1 = real time
    double clockPpm = 0;                 // the instrument's clock against the bus's
    unsigned instruments = 1;            // plugged in, each on a bus of its own
    struct ExtraDriver {
        std::u16string id;               // hardware ID it binds to
        std::string modulePath;
        bool addRootDevice = false;      // also add a root device with this ID
    };
    std::vector<ExtraDriver> extraDrivers;
};

class MachineHost {
public:
    struct Result {
        int exitCode = 0;
        std::string text;
    };

    // PBT_xxx notices go to the attached programs through this.
    MachineHost(HostOptions options, std::function<void(uint32_t)> powerNotice);
    // Removes every device (drivers unload and are leak-checked), stops the
    // bus. Programs must be detached first.
    ~MachineHost();

    bool boot(std::string *error);

    // Instrument i (from 0) plugged in, or its cable pulled.
    Result plug(unsigned index = 0);
    Result unplug(unsigned index = 0);
    unsigned instrumentCount() const { return pc_ != nullptr ? pc_->instrumentCount() : 0; }
    Result sleep();
    Result wake();

    // sampleLevel: take the instrument's output peak since the last sample
    // as the level (the live status line does, once per refresh).
    StatusSnapshot snapshot(bool sampleLevel);

    // What was bound at boot, for the start-up banner.
    const std::vector<std::string> &bindings() const { return bindings_; }

    // For the audio engine the daemon runs on this machine (after boot).
    machine::Machine &machine() { return pc_->machine(); }
    instrument::Instrument &instrument(unsigned index = 0) { return pc_->instrument(index); }
    // Where the audio's breaks and their causes are gathered (after boot).
    BreakJournal &journal() { return *journal_; }

private:
    Result setCable(unsigned index, bool pluggedIn);
    // The MixerState of the device whose instance path is given, or of the
    // first device listed.
    std::optional<MixerStatus> queryMixerState(const std::u16string &instancePath = {});
    InstrumentStatus instrumentStatus(unsigned index, bool sampleLevel);

    HostOptions options_;
    std::function<void(uint32_t)> powerNotice_;
    std::mutex commandLock_;
    std::mutex levelLock_;
    // Per instrument: its level and its counts up to the last level sample.
    struct LevelCarry {
        double levelDb[2] = {-144.0, -144.0};
        uint64_t framesBefore = 0;
        uint64_t xrunsBefore = 0;
    };
    std::vector<LevelCarry> levels_;
    std::chrono::steady_clock::time_point bootTime_;
    std::vector<std::string> bindings_;
    std::vector<std::u16string> services_;
    std::unique_ptr<BreakJournal> journal_;
    std::unique_ptr<machine::InstrumentMachine> pc_;
    std::unique_ptr<machine::DirectUserPort> self_; // the machine's own queries (MixerState)
};

}  // namespace tavik::daemon

/*
 * ControlSession.h - a hostile user process at TavikDRV's control request
 * gate, playing the operations of ControlRequestInput.h: requests with
 * arbitrary blocks, lengths, codes and buffer addresses, writes into the
 * views the driver maps into it and into its own memory, frames on the bus,
 * a new process in place of the old one, and the cable. Sessions may run
 * at once from several threads, each on its own part of a process's window.
 *
 * Host code on the stand-in kernel.
 */
#pragma once

#include "ControlRequestInput.h"
#include "FuzzSupport.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "TavikControl.h"

namespace tavik::fault {
class FaultMachine;
}

namespace tavik::fuzz {

class ControlSession {
public:
    static constexpr ULONG kBlockBytes = sizeof(CONTROL_REQUEST);

    /* Alone, in a process of its own. */
    explicit ControlSession(tavik::fault::FaultMachine &Machine);
    /* Beside other sessions: Bus serialises the bus's frames and the cable
     * between them. With a Shared process the session works in it from
     * WindowBase on and never replaces it; else in a process of its own. */
    ControlSession(tavik::fault::FaultMachine &Machine, std::mutex &Bus, SandboxProcess *Shared, uint64_t WindowBase);
    ~ControlSession();
    ControlSession(const ControlSession &) = delete;
    ControlSession &operator=(const ControlSession &) = delete;

    /* At most MaxOperations operations of the input. */
    void Run(ByteReader &In, unsigned MaxOperations = 64);

private:
    void Spawn();
    uint64_t Address(uint64_t Offset) const;
    void Patch(uint8_t *Block, ByteReader &In);
    void SendRequest(ByteReader &In);
    void Poke(ByteReader &In);
    void WriteWindow(ByteReader &In);
    void RunFrames(uint32_t Frames);
    void PullOrPlug();

    tavik::fault::FaultMachine &Machine_;
    std::mutex *Bus_ = nullptr;
    std::unique_ptr<SandboxProcess> Own_;
    SandboxProcess *Process_ = nullptr;
    uint64_t WindowBase_ = 0;
    std::array<uint8_t, kBlockBytes> LastReply_{};
};

} // namespace tavik::fuzz

/*
 * FuzzSupport.h - what every TavikDRV fuzzer shares: the machine of the
 * fuzzing process (booted once, brought back to the same state after every
 * input, its pool checked against the state after the boot), a reader over
 * the input's bytes, and a hostile user process whose memory the kernel
 * reaches only inside a fixed window, so that the addresses an input names
 * are the same in every run.
 *
 * Host code on the stand-in kernel. The fuzz targets are built twice: with
 * libFuzzer in the fuzz preset, and in every build as a replay program that
 * runs the committed corpus through the same entry point.
 */
#pragma once

#include <KernelProcess.h>

#include "TavikMeter.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavik::fault {
class FaultMachine;
}

namespace tavik::fuzz {

class SandboxProcess;

/*
 * The machine of a fuzzing process. The first input boots it (verifier
 * fatal, so that a violation is a crash) and brings it to rest: TavikDRV
 * started on the instrument, or the cable out for a fuzzer that plugs in a
 * device of its own. After every input Restore brings it back there.
 *
 * At rest the pool holds exactly what it held after the boot, tag by tag:
 * what an input leaves behind is its finding, so that a finding replays
 * from its input alone. TavikDRV's settings and its clients' registrations
 * are those of the boot as well, and so are the instrument's.
 *
 * Restore first tries the driver's own requests: when TavikDRV is still
 * started, a panel process sends the MixerState (and buffer size) of the
 * rest, and if then the settings and registrations read back (RestState)
 * and the pool match the rest, the machine is at rest without a new start.
 * Only the running audio is not put back (ring and block positions, the
 * samples in flight). Otherwise, and always for the cable-out rest, the
 * cable is pulled (TavikDRV is removed and unloads, its pool leak-checked),
 * the instrument's faults and replaced descriptors go, the MixerState
 * stored at the boot is put back, the cable goes in again and TavikDRV
 * starts anew; then the pool must match or it is a finding.
 */
class FuzzMachine {
public:
    enum class REST { Started, CableOut };

    /* This process's machine (Fuzzer names its state folder), at rest. */
    static FuzzMachine &Get(const char *Fuzzer, REST Rest = REST::Started);

    tavik::fault::FaultMachine &Machine() { return *Machine_; }
    /* After an input whose user processes have ended and whose callers
     * have given back the ControlDirectInterface. It also lets go of what
     * the verifier kept of the input's freed blocks and IRPs and of the
     * instrument's request log, so that the input frees on the host heap
     * what it allocated there. */
    void Restore();

    /* What of TavikDRV and the instrument must be as at rest: settings,
     * registrations and states, by name, without pointers (a TavikDRV
     * started anew has the same), nothing that moves while audio streams. */
    using StateValues = std::vector<std::pair<const char *, uint64_t>>;
    StateValues RestState();

private:
    FuzzMachine(const char *Fuzzer, REST Rest);
    bool RestWithoutRestart();
    void RestartToRest();
    bool SendRestSettings(SandboxProcess &Panel);
    void PutBackStoredState();
    std::map<ULONG, std::pair<ULONG64, ULONG64>> PoolInUse() const;
    std::string PoolDifference() const;

    REST Rest_;
    std::unique_ptr<tavik::fault::FaultMachine> Machine_;
    std::u16string DriverKey_;
    std::optional<std::vector<UCHAR>> StoredState_;
    ULONG StoredType_ = 0;
    std::map<ULONG, std::pair<ULONG64, ULONG64>> Baseline_;
    /* The rest's MixerState as TavikDRV reads it back, and its buffer size. */
    std::vector<uint8_t> RestMixerState_;
    ULONG RestBufferFrames_ = 0;
    LONG RestAsioPeriodFrames_ = 0;
    METER_BLOCK RestMeter_{};
    StateValues RestValues_;
    bool Trace_ = false;
};

/* The state folder of this process's machines (the first name given). */
std::filesystem::path StateFolder(const char *Fuzzer);

/* Aborts with the text: a broken oracle is a finding like a crash. */
[[noreturn]] void Fail(const std::string &What);

/* Little-endian values off the front of the input; zeros once it is used up. */
class ByteReader {
public:
    ByteReader(const uint8_t *Data, size_t Size) : Data_(Data), Size_(Size) {}
    bool Empty() const { return Offset_ >= Size_; }
    size_t Left() const { return Size_ - Offset_; }
    uint8_t U8();
    uint16_t U16();
    uint32_t U32();
    uint64_t U64();
    std::vector<uint8_t> Bytes(size_t Count);

private:
    const uint8_t *Data_;
    size_t Size_;
    size_t Offset_ = 0;
};

/*
 * The user side of a fuzzer: a user process of the machine whose address
 * space is a window of kSandboxBytes at kSandboxBase (the only memory its
 * addresses reach, besides the views the kernel maps into it), with the
 * control interface open and two events (auto-reset and manual-reset).
 */
class SandboxProcess {
public:
    static constexpr uint64_t kSandboxBase = 0x0000600000000000ULL;
    static constexpr size_t kSandboxBytes = 1u << 20;
    /* Where the request block lies in the window (input and output). */
    static constexpr uint64_t kRequestOffset = 0x1000;

    explicit SandboxProcess(const std::u16string &ControlInterfacePath);
    ~SandboxProcess(); /* ends the process: handles closed, views released */
    SandboxProcess(const SandboxProcess &) = delete;
    SandboxProcess &operator=(const SandboxProcess &) = delete;

    bool Opened() const { return Device_ != nullptr; }
    PEPROCESS Process() const { return Process_; }
    HANDLE Event(unsigned Index) const { return Events_[Index % 2]; }
    /* Its handle on the control interface (a handle, but of no event). */
    HANDLE DeviceHandle() const { return Device_; }

    /* The window at a user address, or null outside it. */
    uint8_t *At(uint64_t UserAddress, size_t Bytes) const;
    /* User address of a window offset (kSandboxBase + Offset unless that
     * range was taken in this program). */
    uint64_t Address(uint64_t Offset) const;

    /* The views the kernel has mapped into the process, newest last. */
    struct View {
        uint64_t UserAddress;
        size_t Bytes;
    };
    std::vector<View> Views() const;
    /* Writes the value into view Which (modulo their count) at Offset
     * (modulo its size); nothing without views. A view the kernel unmaps
     * meanwhile (another thread's request) goes only after the write. */
    void WriteView(unsigned Which, uint32_t Offset, uint32_t Value);

    NTSTATUS DeviceControl(ULONG Code, uint64_t Input, ULONG InputBytes, uint64_t Output, ULONG OutputBytes,
                           ULONG *Returned);

private:
    struct Space;
    Space *Space_;
    PEPROCESS Process_ = nullptr;
    HANDLE Device_ = nullptr;
    HANDLE Events_[2] = {};
};

} // namespace tavik::fuzz

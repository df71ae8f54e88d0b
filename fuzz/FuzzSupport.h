/*
 * FuzzSupport.h - what every TavikDRV fuzzer shares: one input's kernel
 * (reset before, leak-checked after, verifier fatal so that a violation is
 * a crash), a reader over the input's bytes, and a hostile user process
 * whose memory the kernel reaches only inside a fixed window, so that the
 * addresses an input names are the same in every run.
 *
 * Host code on the stand-in kernel. The fuzz targets are built twice: with
 * libFuzzer in the fuzz preset, and in every build as a replay program that
 * runs the committed corpus through the same entry point.
 */
#pragma once

#include <KernelProcess.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tavik::fuzz {

/* Reset, verifier fatal and quiet log at the start of an input; at its end
 * every pool block must be gone (a leak aborts like any violation) and the
 * kernel is reset again. */
class KernelRound {
public:
    KernelRound();
    ~KernelRound();
    KernelRound(const KernelRound &) = delete;
    KernelRound &operator=(const KernelRound &) = delete;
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

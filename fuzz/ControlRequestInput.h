/*
 * ControlRequestInput.h - the input format of the control request fuzzer,
 * shared by the fuzzer that reads it and the seed writer that writes it.
 *
 * Operations, each an opcode byte (modulo the count) and its operands:
 *   Request    flags u8, input bytes u16, output bytes u16, [code u32 with
 *              RequestOtherCode], literal count u8 and that many bytes laid
 *              over the block's start, patch count u8 (modulo 8) and patches
 *              {offset u8, kind u8, operand u16}
 *   Frames     count u8: the bus runs count % 64 frames
 *   PokeView   view u8, offset u16, value u32: the process writes into a
 *              view the driver mapped into it (MeterBlock, AsioSharedBuffer)
 *   PokeWindow offset u16, count u8, bytes: the process writes its memory
 *              behind the request block
 *   Respawn    the process ends, a new one opens the interface
 *   Cable      pulled when plugged in, plugged in when pulled
 *
 * Host code.
 */
#pragma once

#include <cstdint>
#include <vector>

namespace tavik::fuzz::control_input {

enum OPERATION : uint8_t { Request, Frames, PokeView, PokeWindow, Respawn, Cable, OperationCount };

/* Request flags. */
constexpr uint8_t RequestReuseReply = 1;  /* start from the last reply, as clients reuse their block */
constexpr uint8_t RequestBadInput = 2;    /* the input is read from a kernel address */
constexpr uint8_t RequestOtherOutput = 4; /* the output lands elsewhere in the window */
constexpr uint8_t RequestOtherCode = 8;   /* a control code follows */

/* Patch kinds: the field written at the patch's offset (8 bytes unless said). */
enum PATCH_KIND : uint8_t {
    PatchWindowAddress, /* window address + operand */
    PatchEvent,         /* event handle number operand (auto-reset 0, manual-reset 1) */
    PatchNewestView,    /* newest view's address + operand */
    PatchFileHandle,    /* the process's handle on the device */
    PatchKernelAddress, /* a kernel address + operand */
    PatchFromReply,     /* the 8 bytes at offset operand of the last reply (a cookie, an address) */
    PatchFromWindow,    /* the 8 bytes at window offset operand (what the kernel wrote there) */
    PatchValue,         /* and every higher kind: the operand as a 4-byte value */
};

/* Window offsets the seeds use for what requests point at. */
constexpr uint16_t kMixerStateOffset = 0x2000;
constexpr uint16_t kResultOffset = 0x2200;

/* Writes operations in the fuzzer's format. */
class Writer {
public:
    struct PATCH {
        uint8_t Offset;
        uint8_t Kind;
        uint16_t Operand;
    };

    void U8(uint8_t Value) { Bytes.push_back(Value); }
    void U16(uint16_t Value)
    {
        U8(static_cast<uint8_t>(Value));
        U8(static_cast<uint8_t>(Value >> 8));
    }
    void U32(uint32_t Value)
    {
        U16(static_cast<uint16_t>(Value));
        U16(static_cast<uint16_t>(Value >> 16));
    }

    /* A 128-byte block both ways, its first words given, then patches. */
    void SendRequest(uint8_t Flags, const std::vector<uint32_t> &Words, const std::vector<PATCH> &Patches = {})
    {
        U8(Request);
        U8(Flags);
        U16(128);
        U16(128);
        U8(static_cast<uint8_t>(Words.size() * 4));
        for (uint32_t Word : Words) {
            U32(Word);
        }
        U8(static_cast<uint8_t>(Patches.size()));
        for (const PATCH &Patch : Patches) {
            U8(Patch.Offset);
            U8(Patch.Kind);
            U16(Patch.Operand);
        }
    }
    void RunFrames(uint8_t Count)
    {
        U8(Frames);
        U8(Count);
    }

    std::vector<uint8_t> Bytes;
};

} // namespace tavik::fuzz::control_input

/*
 * ControlSession.cpp - the hostile user process of the control request
 * fuzzers (see ControlSession.h).
 *
 * Host code on the stand-in kernel.
 */
#include "ControlSession.h"

#include "FaultMachine.h"

#include <algorithm>
#include <cstring>

namespace tavik::fuzz {

namespace {

using namespace control_input;

// Where RequestOtherOutput points the output buffer, counted like every window offset from the
// session's WindowBase_; it lies past the seeds' kMixerStateOffset and kResultOffset.
constexpr uint64_t kOtherOutputOffset = 0x3000;
// A kernel-half address handed to the driver as if it were a user pointer, by RequestBadInput and
// by PatchKernelAddress plus its operand.
constexpr uint64_t kKernelAddress = 0xFFFF800000000000ULL;
// The Frames operand is taken modulo this, so one operation runs 0 to 63 frames.
constexpr uint32_t kMaxFramesPerRun = 64;

} // namespace

ControlSession::ControlSession(tavik::fault::FaultMachine &Machine) : Machine_(Machine)
{
    // Alone, the session owns its process, and Bus_ stays null, so its frames and cable operations
    // take no lock.
    Spawn();
}

ControlSession::ControlSession(tavik::fault::FaultMachine &Machine, std::mutex &Bus, SandboxProcess *Shared,
                               uint64_t WindowBase)
    : Machine_(Machine), Bus_(&Bus), Process_(Shared), WindowBase_(WindowBase)
{
    // With a shared process Own_ stays null, and Run's Respawn case reads that as "leave the
    // process alone".
    if (Process_ == nullptr) {
        Spawn();
    }
}

ControlSession::~ControlSession() = default;

void ControlSession::Run(ByteReader &In, unsigned MaxOperations)
{
    // Stops at MaxOperations or once the input is used up; reads past the end give zeros, so a
    // cut-off last operation still runs with zero operands.
    for (unsigned Count = 0; Count < MaxOperations && !In.Empty(); Count++) {
        // Every byte maps to an operation: with six of them, 0x07 is Frames.
        switch (In.U8() % OperationCount) {
        case Request: SendRequest(In); break;
        case Frames: RunFrames(In.U8() % kMaxFramesPerRun); break;
        case PokeView: Poke(In); break;
        case PokeWindow: WriteWindow(In); break;
        case Respawn:
            /* A process another session works in stays. */
            if (Own_ != nullptr) {
                Spawn();
            }
            break;
        case Cable: PullOrPlug(); break;
        }
    }
}

void ControlSession::Spawn()
{
    // The old process exits and drops its handle before the new one opens the interface, so the
    // driver sees the close first.
    Own_.reset();
    Own_ = std::make_unique<SandboxProcess>(Machine_.ControlInterfacePath());
    Process_ = Own_.get();
    // The reply belonged to the ended process, so RequestReuseReply and PatchFromReply start from
    // zeros again.
    LastReply_.fill(0);
}

uint64_t ControlSession::Address(uint64_t Offset) const
{
    // Two sessions in one process thus work in separate parts of its window, the second from
    // 0x40000.
    return Process_->Address(WindowBase_ + Offset);
}

void ControlSession::Patch(uint8_t *Block, ByteReader &In)
{
    // Any offset inside the block is allowed; a field that runs past the block's end is cut short
    // by the final memcpy.
    uint8_t Offset = In.U8() % kBlockBytes;
    uint8_t Kind = In.U8();
    uint16_t Operand = In.U16();
    uint64_t Value = 0;
    size_t Bytes = sizeof(uint64_t);
    switch (Kind) {
    case PatchWindowAddress: Value = Address(Operand); break;
    case PatchEvent: Value = reinterpret_cast<uint64_t>(Process_->Event(Operand)); break;
    case PatchNewestView: {
        std::vector<SandboxProcess::View> Views = Process_->Views();
        Value = (Views.empty() ? 0 : Views.back().UserAddress) + Operand;
        break;
    }
    case PatchFileHandle: Value = reinterpret_cast<uint64_t>(Process_->DeviceHandle()); break;
    case PatchKernelAddress: Value = kKernelAddress + Operand; break;
    case PatchFromReply:
        // The modulus makes the offset at most kBlockBytes - 8, so all 8 bytes come from inside
        // the reply.
        memcpy(&Value, LastReply_.data() + Operand % (kBlockBytes - sizeof(Value) + 1), sizeof(Value));
        break;
    case PatchFromWindow:
        // An address outside the process's memory leaves Value at 0.
        if (const uint8_t *Stored = Process_->At(Address(Operand), sizeof(Value))) {
            memcpy(&Value, Stored, sizeof(Value));
        }
        break;
    default:
        // Any kind above PatchFromWindow writes the operand as a 4-byte value.
        Value = Operand;
        Bytes = sizeof(uint32_t);
        break;
    }
    memcpy(Block + Offset, &Value, std::min<size_t>(Bytes, kBlockBytes - Offset));
}

void ControlSession::SendRequest(ByteReader &In)
{
    uint8_t Flags = In.U8();
    ULONG InputBytes = In.U16();
    ULONG OutputBytes = In.U16();
    ULONG Code = (Flags & RequestOtherCode) != 0 ? In.U32() : IOCTL_USB_CONTROL_REQUEST;

    std::array<uint8_t, kBlockBytes> Block{};
    if ((Flags & RequestReuseReply) != 0) {
        Block = LastReply_;
    }
    // Up to the whole block; a short input gives fewer bytes.
    std::vector<uint8_t> Literal = In.Bytes(In.U8() % (kBlockBytes + 1));
    std::copy(Literal.begin(), Literal.end(), Block.begin());
    for (unsigned Patches = In.U8() % 8; Patches > 0; Patches--) {
        Patch(Block.data(), In);
    }

    // The block is always written at the request offset. RequestBadInput only changes the pointer
    // handed over, so the block is still there when Output aliases it.
    uint64_t Input = Address(SandboxProcess::kRequestOffset);
    uint64_t Output = (Flags & RequestOtherOutput) != 0 ? Address(kOtherOutputOffset) : Input;
    memcpy(Process_->At(Input, kBlockBytes), Block.data(), kBlockBytes);
    if ((Flags & RequestBadInput) != 0) {
        Input = kKernelAddress;
    }
    ULONG Returned = 0;
    // InputBytes and OutputBytes go as read, not as kBlockBytes, and the status is ignored.
    Process_->DeviceControl(Code, Input, InputBytes, Output, OutputBytes, &Returned);
    // If the output lies outside the process's memory, LastReply_ keeps the previous reply.
    if (uint8_t *Reply = Process_->At(Output, kBlockBytes)) {
        memcpy(LastReply_.data(), Reply, kBlockBytes);
    }
}

void ControlSession::Poke(ByteReader &In)
{
    uint8_t Which = In.U8();
    uint16_t Offset = In.U16();
    uint32_t Value = In.U32();
    Process_->WriteView(Which, Offset, Value);
}

void ControlSession::WriteWindow(ByteReader &In)
{
    // Offsets count from just past the request block, so these writes never land in the block
    // itself.
    uint64_t Target = Address(SandboxProcess::kRequestOffset + kBlockBytes + In.U16());
    std::vector<uint8_t> Bytes = In.Bytes(In.U8());
    // A range that runs out of the process's memory is dropped whole, not cut.
    if (uint8_t *At = Process_->At(Target, Bytes.size())) {
        std::copy(Bytes.begin(), Bytes.end(), At);
    }
}

void ControlSession::RunFrames(uint32_t Frames)
{
    // The lock stays empty when the session is alone. Paired sessions step the bus one at a time,
    // while their requests overlap.
    std::unique_lock<std::mutex> Guard;
    if (Bus_ != nullptr) {
        Guard = std::unique_lock<std::mutex>(*Bus_);
    }
    Machine_.Bus().step(Frames);
}

void ControlSession::PullOrPlug()
{
    std::unique_lock<std::mutex> Guard;
    if (Bus_ != nullptr) {
        Guard = std::unique_lock<std::mutex>(*Bus_);
    }
    if (Machine_.Bus().pluggedIn()) {
        Machine_.Unplug();
    } else {
        Machine_.PlugIn();
    }
}

} // namespace tavik::fuzz

/*
 * ControlRequestFuzzer.cpp - the control request gate from a hostile user
 * process. TavikDRV is started on the machine; a process sends
 * IOCTL_USB_CONTROL_REQUEST (or another code) with arbitrary blocks,
 * lengths and buffer addresses - categories, commands, user addresses,
 * event and file handles, ring and channel indices - scribbles on the
 * views the driver maps into it, lets the bus run, ends and comes back, and
 * pulls the cable.
 *
 * Input: operations with their operands, as ControlRequestInput.h gives
 * them.
 *
 * Host code on the stand-in kernel (a libFuzzer target).
 */
#include "ControlRequestInput.h"
#include "FaultMachine.h"
#include "FuzzSupport.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "TavikControl.h"

namespace {

using namespace tavik::fuzz::control_input;
using tavik::fuzz::ByteReader;
using tavik::fuzz::SandboxProcess;

constexpr unsigned kMaxOperations = 64;
constexpr uint64_t kOtherOutputOffset = 0x3000;
constexpr uint64_t kKernelAddress = 0xFFFF800000000000ULL;
constexpr uint32_t kMaxFramesPerRun = 64;
constexpr ULONG kBlockBytes = sizeof(CONTROL_REQUEST);

class Session {
public:
    Session(tavik::fault::FaultMachine &Machine) : Machine_(Machine) { Spawn(); }

    void Run(ByteReader &In)
    {
        for (unsigned Count = 0; Count < kMaxOperations && !In.Empty(); Count++) {
            switch (In.U8() % OperationCount) {
            case Request: SendRequest(In); break;
            case Frames: Machine_.Bus().step(In.U8() % kMaxFramesPerRun); break;
            case PokeView: Poke(In); break;
            case PokeWindow: WriteWindow(In); break;
            case Respawn: Spawn(); break;
            case Cable: PullOrPlug(); break;
            }
        }
    }

private:
    void Spawn()
    {
        Process_.reset();
        Process_ = std::make_unique<SandboxProcess>(Machine_.ControlInterfacePath());
        LastReply_.fill(0);
    }

    void Patch(uint8_t *Block, ByteReader &In)
    {
        uint8_t Offset = In.U8() % kBlockBytes;
        uint8_t Kind = In.U8();
        uint16_t Operand = In.U16();
        uint64_t Value = 0;
        size_t Bytes = sizeof(uint64_t);
        switch (Kind) {
        case PatchWindowAddress: Value = Process_->Address(Operand); break;
        case PatchEvent: Value = reinterpret_cast<uint64_t>(Process_->Event(Operand)); break;
        case PatchNewestView: {
            std::vector<SandboxProcess::View> Views = Process_->Views();
            Value = (Views.empty() ? 0 : Views.back().UserAddress) + Operand;
            break;
        }
        case PatchFileHandle: Value = reinterpret_cast<uint64_t>(Process_->DeviceHandle()); break;
        case PatchKernelAddress: Value = kKernelAddress + Operand; break;
        case PatchFromReply:
            memcpy(&Value, LastReply_.data() + Operand % (kBlockBytes - sizeof(Value) + 1), sizeof(Value));
            break;
        case PatchFromWindow:
            if (const uint8_t *Stored = Process_->At(Process_->Address(Operand), sizeof(Value))) {
                memcpy(&Value, Stored, sizeof(Value));
            }
            break;
        default:
            Value = Operand;
            Bytes = sizeof(uint32_t);
            break;
        }
        memcpy(Block + Offset, &Value, std::min<size_t>(Bytes, kBlockBytes - Offset));
    }

    void SendRequest(ByteReader &In)
    {
        uint8_t Flags = In.U8();
        ULONG InputBytes = In.U16();
        ULONG OutputBytes = In.U16();
        ULONG Code = (Flags & RequestOtherCode) != 0 ? In.U32() : IOCTL_USB_CONTROL_REQUEST;

        std::array<uint8_t, kBlockBytes> Block{};
        if ((Flags & RequestReuseReply) != 0) {
            Block = LastReply_;
        }
        std::vector<uint8_t> Literal = In.Bytes(In.U8() % (kBlockBytes + 1));
        std::copy(Literal.begin(), Literal.end(), Block.begin());
        for (unsigned Patches = In.U8() % 8; Patches > 0; Patches--) {
            Patch(Block.data(), In);
        }

        uint64_t Input = Process_->Address(SandboxProcess::kRequestOffset);
        uint64_t Output = (Flags & RequestOtherOutput) != 0 ? Process_->Address(kOtherOutputOffset) : Input;
        memcpy(Process_->At(Input, kBlockBytes), Block.data(), kBlockBytes);
        if ((Flags & RequestBadInput) != 0) {
            Input = kKernelAddress;
        }
        ULONG Returned = 0;
        Process_->DeviceControl(Code, Input, InputBytes, Output, OutputBytes, &Returned);
        if (uint8_t *Reply = Process_->At(Output, kBlockBytes)) {
            memcpy(LastReply_.data(), Reply, kBlockBytes);
        }
    }

    void Poke(ByteReader &In)
    {
        uint8_t Which = In.U8();
        uint16_t Offset = In.U16();
        uint32_t Value = In.U32();
        std::vector<SandboxProcess::View> Views = Process_->Views();
        if (Views.empty()) {
            return;
        }
        const SandboxProcess::View &View = Views[Which % Views.size()];
        uint64_t Address = View.UserAddress + Offset % (View.Bytes - sizeof(Value) + 1);
        memcpy(reinterpret_cast<void *>(Address), &Value, sizeof(Value));
    }

    void WriteWindow(ByteReader &In)
    {
        uint64_t Address = Process_->Address(SandboxProcess::kRequestOffset + kBlockBytes + In.U16());
        std::vector<uint8_t> Bytes = In.Bytes(In.U8());
        if (uint8_t *Target = Process_->At(Address, Bytes.size())) {
            std::copy(Bytes.begin(), Bytes.end(), Target);
        }
    }

    void PullOrPlug()
    {
        if (Machine_.Bus().pluggedIn()) {
            Machine_.Unplug();
        } else {
            Machine_.PlugIn();
        }
    }

    tavik::fault::FaultMachine &Machine_;
    std::unique_ptr<SandboxProcess> Process_;
    std::array<uint8_t, kBlockBytes> LastReply_{};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    using namespace tavik::fuzz;

    KernelRound Round;
    tavik::fault::FaultMachine Machine(StateFolder("control_request"));
    Machine.Boot();
    if (!Machine.Started()) {
        Fail("the instrument did not start");
    }
    {
        ByteReader In(Data, Size);
        Session Client(Machine);
        Client.Run(In);
    }
    Machine.Shutdown();
    return 0;
}

/*
 * MessageDisPatchFuzzer.cpp - the direct calls from a child-side caller.
 * TavikDRV is started on the machine, its child device is asked for the
 * ControlDirectInterface the way TavikWDM asks, and MessageDisPatch is
 * called with arbitrary codes and payloads while the bus runs and the
 * caller's rings are fed and drained. A pointer in a payload names one of
 * the caller's own objects (two stereo stream rings, a notification event,
 * a timer routine) or is null: the caller is kernel code and passes what
 * it owns, so only which object, not its address, is the input's.
 *
 * Input: operations, an opcode byte (modulo the count) and its operands:
 *   Message      code u8 (0xFF: a u32 code follows), 32 payload bytes and a
 *                pointer choice u8 for the code's pointer fields
 *   Frames       count u8: the bus runs count % 64 frames around the rings
 *   NullPayload  code u8: the message without a payload
 *
 * Host code on the stand-in kernel (a libFuzzer target).
 */
#include "FaultMachine.h"
#include "FuzzSupport.h"

#include <cstring>
#include <vector>

#include "Ring.h"
#include "TavikDirect.h"

namespace {

using tavik::fuzz::ByteReader;
using tavik::fuzz::Fail;

enum OPERATION : uint8_t { Message, Frames, NullPayload, OperationCount };

constexpr unsigned kMaxOperations = 64;
constexpr uint32_t kMaxFramesPerRun = 64;
constexpr size_t kPayloadBytes = 32;

/* A timer routine TavikDRV may keep (its timer is never set). */
VOID TimerRoutine(PVOID, ULONG_PTR, PVOID, PVOID) {}

/* What TavikWDM owns and hands over by address. */
struct CallerObjects {
    std::vector<LONG> Storage[2];
    SHARED_RING Rings[2]{};
    KEVENT Period{};

    CallerObjects()
    {
        for (int k = 0; k < 2; k++) {
            Storage[k].resize(2 * STREAM_RING_CAPACITY_FRAMES);
            RingInit(&Rings[k], 2 * sizeof(LONG), STREAM_RING_CAPACITY_FRAMES, Storage[k].data(), 2, 3, TRUE);
        }
        KeInitializeEvent(&Period, NotificationEvent, FALSE);
    }

    /* Ring 0 plays and ring 1 records, as far as the engine uses them. */
    void Stream()
    {
        std::vector<LONG> Block(2 * 512);
        RingWrite(&Rings[0], Block.data(), 512);
        RingRead(&Rings[1], Block.data(), 512);
    }

    /* A kernel caller hands over objects of the type a field names (or
     * none); a ring field never carries the event, nor the reverse. */
    PVOID ChooseRing(uint8_t Choice)
    {
        switch (Choice % 3) {
        case 0: return &Rings[0];
        case 1: return &Rings[1];
        default: return nullptr;
        }
    }
    PVOID ChooseEvent(uint8_t Choice) { return (Choice % 2) == 0 ? &Period : nullptr; }
};

/* Where a code's payload carries pointers (offsets), per its layout. */
void PlacePointers(ULONG Code, uint8_t Choice, CallerObjects &Objects, uint8_t *Payload)
{
    PVOID Pointer = Objects.ChooseRing(Choice);
    switch (Code) {
    case CTLMSG_REGISTER_RING:
        memcpy(Payload + FIELD_OFFSET(CTLMSG_RING_INFO, Ring), &Pointer, sizeof(Pointer));
        break;
    case CTLMSG_REGISTER_NOTIFICATION:
        Pointer = Objects.ChooseEvent(Choice);
        memcpy(Payload + FIELD_OFFSET(CTLMSG_EVENT_INFO, Event), &Pointer, sizeof(Pointer));
        break;
    case CTLMSG_SET_TIMER_CALLBACK: {
        CTLMSG_TIMER_ROUTINE *Routine = (Choice & 4) != 0 ? TimerRoutine : nullptr;
        memcpy(Payload + FIELD_OFFSET(CTLMSG_TIMER_CALLBACK, Callback), &Routine, sizeof(Routine));
        memcpy(Payload + FIELD_OFFSET(CTLMSG_TIMER_CALLBACK, Context), &Pointer, sizeof(Pointer));
        break;
    }
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    using namespace tavik::fuzz;

    FuzzMachine &Fuzz = FuzzMachine::Get("message_dispatch");
    tavik::fault::FaultMachine &Machine = Fuzz.Machine();
    /* The engine may hold them until the machine is at rest again. */
    CallerObjects Objects;
    CONTROL_DIRECT_INTERFACE Interface;
    if (!Machine.QueryDirectInterface(&Interface)) {
        Fail("the child device gave no ControlDirectInterface");
    }

    ByteReader In(Data, Size);
    for (unsigned Count = 0; Count < kMaxOperations && !In.Empty(); Count++) {
        switch (In.U8() % OperationCount) {
        case Message: {
            uint8_t Short = In.U8();
            ULONG Code = Short == 0xFF ? In.U32() : Short;
            std::vector<uint8_t> Payload = In.Bytes(kPayloadBytes);
            Payload.resize(kPayloadBytes);
            PlacePointers(Code, In.U8(), Objects, Payload.data());
            Interface.MessageDisPatch(Interface.Core, Code, Payload.data());
            break;
        }
        case Frames: {
            uint32_t Frames = In.U8() % kMaxFramesPerRun;
            for (uint32_t Done = 0; Done < Frames; Done += 2) {
                Objects.Stream();
                Machine.Bus().step(2);
            }
            break;
        }
        case NullPayload:
            Interface.MessageDisPatch(Interface.Core, In.U8(), nullptr);
            break;
        }
    }
    Fuzz.Restore();
    return 0;
}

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

#include <algorithm>
#include <cstring>
#include <vector>

#include "ControlCore.h"
#include "Ring.h"
#include "TavikDirect.h"

namespace {

using tavik::fuzz::ByteReader;
using tavik::fuzz::Fail;

enum OPERATION : uint8_t { Message, Frames, NullPayload, OperationCount };

constexpr unsigned kMaxOperations = 64;
constexpr uint32_t kMaxFramesPerRun = 64;
constexpr uint32_t kFramesWithoutCaller = 4;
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
        RingWrite(&Rings[0], Block.data(), 512);
        RingRead(&Rings[1], Block.data(), 512);
    }

    /* Whether the engine holds anything of the caller's that frames move:
     * a ring, a running channel, a period event. */
    static bool InEngine(PCONTROL_CORE Core)
    {
        PUSB_AUDIO_ENGINE Engine = Core != nullptr ? Core->Engine : nullptr;
        if (Engine == nullptr) {
            return false;
        }
        for (PSHARED_RING Ring : Engine->RingTable) {
            if (Ring != nullptr) {
                return true;
            }
        }
        for (ULONG Client = CLIENT_WAVERT_EXTRA; Client <= CLIENT_WAVERT; Client++) {
            for (ULONG Direction = 0; Direction < ENGINE_DIRECTION_COUNT; Direction++) {
                if (Engine->ChannelMask[Client][Direction] != 0) {
                    return true;
                }
            }
        }
        for (const auto &Direction : Core->PeriodNotifications) {
            for (const PERIOD_NOTIFICATION &Entry : Direction) {
                if (Entry.Event != nullptr) {
                    return true;
                }
            }
        }
        return false;
    }

    std::vector<LONG> Block = std::vector<LONG>(2 * 512);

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

/* What the rest's engine holds of a format, for a caller's last word. */
struct RestFormat {
    ULONG FormatWord;
    ULONG CaptureBytes;
    ULONG RenderBytes;
};

/*
 * The caller leaves as TavikWDM leaves at its stop: its channels stopped,
 * its rings, period events, timer routines and values withdrawn, the
 * format of the rest set again, the interface given back. What it cannot
 * take back (the restart flag once taken) makes the machine start anew.
 */
void LeaveAsCaller(const CONTROL_DIRECT_INTERFACE &Interface, PCONTROL_CORE Core, const RestFormat &Rest)
{
    auto Send = [&Interface](ULONG Code, auto Payload) { Interface.MessageDisPatch(Interface.Core, Code, &Payload); };
    PUSB_AUDIO_ENGINE Engine = Core != nullptr ? Core->Engine : nullptr;
    if (Engine != nullptr) {
        /* Only the channels that run: a stop once none runs clears the
         * routed audio again. Endpoint 0 is client 1's channels from 0 on,
         * endpoint e client 0's from 2(e-1) on. */
        for (ULONG Direction = 0; Direction < ENGINE_DIRECTION_COUNT; Direction++) {
            for (ULONG Channel = 0; Channel < 32; Channel++) {
                if ((Engine->ChannelMask[CLIENT_WAVERT_EXTRA][Direction] >> Channel & 1) != 0) {
                    Send(CTLMSG_STOP_CHANNELS, CTLMSG_CHANNEL_INFO{Direction, Channel / 2 + 1, 0, Channel % 2 + 1});
                }
            }
            ULONG Own = Engine->ChannelMask[CLIENT_WAVERT][Direction];
            if (Own != 0) {
                ULONG Count = 32;
                while ((Own >> (Count - 1) & 1) == 0) {
                    Count--;
                }
                Send(CTLMSG_STOP_CHANNELS, CTLMSG_CHANNEL_INFO{Direction, 0, 0, Count});
            }
        }
        /* Client 0's render channels from 0 on reach every entry of the
         * ring table. */
        for (PSHARED_RING Ring : Engine->RingTable) {
            if (Ring != nullptr) {
                Send(CTLMSG_REGISTER_RING, CTLMSG_RING_INFO{ENGINE_DIRECTION_RENDER, 1, 0, ENGINE_RING_TABLE_SIZE,
                                                            nullptr, 0, 0});
                break;
            }
        }
        if (Engine->StoredFormatWord != Rest.FormatWord || Engine->CaptureBytesPerSample != Rest.CaptureBytes ||
            Engine->RenderBytesPerSample != Rest.RenderBytes) {
            CTLMSG_FORMAT_INFO Format{};
            Format.SampleRate = Engine->MixerState.SampleRate;
            Format.FormatWord = Rest.FormatWord;
            Format.SampleBytesSelector = 3;
            Send(CTLMSG_SET_FORMAT, Format);
        }
    }
    if (Core != nullptr) {
        for (ULONG Direction = 0; Direction < ENGINE_DIRECTION_COUNT; Direction++) {
            for (ULONG Index = 0; Index < PERIOD_NOTIFICATION_ENTRIES; Index++) {
                const PERIOD_NOTIFICATION &Entry = Core->PeriodNotifications[Direction][Index];
                if (Entry.Event != nullptr || Entry.PeriodFrames != 0) {
                    Send(CTLMSG_REGISTER_NOTIFICATION, CTLMSG_EVENT_INFO{Direction, 0, Index, 0, nullptr});
                }
            }
        }
        for (ULONG A = 0; A < CTLMSG_TIMER_TABLE_A; A++) {
            for (ULONG B = 0; B < CTLMSG_TIMER_TABLE_B; B++) {
                for (ULONG C = 0; C < CTLMSG_TIMER_TABLE_C; C++) {
                    const CONTROL_TIMER_CALLBACK &Entry = Core->TimerCallbacks[A][B][C];
                    if (Entry.Active != 0 || Entry.Callback != nullptr || Entry.Context != nullptr) {
                        Send(CTLMSG_SET_TIMER_CALLBACK, CTLMSG_TIMER_CALLBACK{A, B, C, 0, nullptr, nullptr});
                    }
                }
            }
        }
        for (ULONG Index = 0; Index < CTLMSG_CLIENT_VALUE_ENTRIES; Index++) {
            if (Core->ClientValues[Index].Value0 != 0 || Core->ClientValues[Index].Value1 != 0) {
                Send(CTLMSG_SET_CLIENT_VALUES, CTLMSG_CLIENT_VALUES{Index, 0, 0, 0});
            }
        }
    }
    Interface.InterfaceDereference(Interface.Context);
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
    /* The first input meets the machine as it is at rest. */
    static const RestFormat Rest{Machine.Engine()->StoredFormatWord, Machine.Engine()->CaptureBytesPerSample,
                                 Machine.Engine()->RenderBytesPerSample};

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
            /* With nothing of the caller's in the engine, frames only run
             * the streams on: a few show what a message changed there. */
            if (!CallerObjects::InEngine(Machine.Core())) {
                Frames = std::min(Frames, kFramesWithoutCaller);
            }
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
    LeaveAsCaller(Interface, Machine.Core(), Rest);
    Fuzz.Restore();
    return 0;
}

/*
 * DirectInterface.cpp - the ControlDirectInterface that the child device
 * hands to TavikWDM, its reference counting, and MessageDisPatch, the
 * message switch TavikWDM calls through it.
 *
 * Kernel mode. MessageDisPatch runs synchronously in TavikWDM's threads,
 * concurrently with device-control requests and with the isochronous
 * completions; a ring or event pointer it registers is one 64-bit store
 * that a completion sees whole, old or new. The codes that start or stop
 * channels, change the format or the rate or register a ring (3, 4, 5, 23,
 * 24) run under the core's control lock, one at a time with the control
 * requests that change the streams; they send synchronous USB requests and
 * so come at PASSIVE_LEVEL only. The other codes take no lock. The reference count changes only with interlocked
 * operations.
 */
#include "Driver.h"

#include "EngineControl.h"

namespace {

/* Channel numbers a message may address: the bits of a channel mask. The
 * ring registration bounds its table index itself. */
constexpr ULONG MessageChannelLimit = RTL_FIELD_SIZE(USB_AUDIO_ENGINE, ChannelMask[0][0]) * 8;

constexpr SIZE_T TimerEntryBytes = sizeof(CONTROL_TIMER_CALLBACK);
static_assert(RTL_FIELD_SIZE(CONTROL_CORE, TimerCallbacks) ==
                      CTLMSG_TIMER_TABLE_A * CTLMSG_TIMER_TABLE_B * CTLMSG_TIMER_TABLE_C * TimerEntryBytes &&
                  RTL_FIELD_SIZE(CONTROL_CORE, TimerCallbacks[0]) ==
                      CTLMSG_TIMER_TABLE_B * CTLMSG_TIMER_TABLE_C * TimerEntryBytes &&
                  RTL_FIELD_SIZE(CONTROL_CORE, TimerCallbacks[0][0]) == CTLMSG_TIMER_TABLE_C * TimerEntryBytes,
              "the timer-callback payload addresses the core's table");
static_assert(CTLMSG_CLIENT_VALUE_ENTRIES == CONTROL_CLIENT_VALUE_ENTRIES, "client-values entries");
static_assert(CTLMSG_DIRECTION_RESET_FLAGS >= ENGINE_DIRECTION_COUNT, "the reset direction is no direction");

/* The engine's channels a message addresses. */
struct MESSAGE_CHANNELS {
    ULONG Client;
    ULONG FirstChannel;
    ULONG Count;
};

/*
 * Endpoint 0 is TavikWDM's own streams (client 1 from channel 0); endpoint
 * e >= 1 is client 0 from channel 2(e-1). Channels past the mask are not
 * addressed, which also keeps a huge endpoint index or channel count from
 * wrapping back onto real channels.
 */
MESSAGE_CHANNELS MapEndpoint(ULONG EndpointIndex, ULONG ChannelCount)
{
    MESSAGE_CHANNELS Channels = {CLIENT_WAVERT, 0, 0};
    ULONG64 First = 0;
    if (EndpointIndex != 0) {
        Channels.Client = CLIENT_WAVERT_EXTRA;
        First = 2ull * (EndpointIndex - 1);
    }
    if (First < MessageChannelLimit) {
        Channels.FirstChannel = static_cast<ULONG>(First);
        Channels.Count = static_cast<ULONG>(
            ChannelCount < MessageChannelLimit - First ? ChannelCount : MessageChannelLimit - First);
    }
    return Channels;
}

VOID SetChannels(PUSB_AUDIO_ENGINE Engine, const CTLMSG_CHANNEL_INFO *Info, BOOLEAN Start)
{
    MESSAGE_CHANNELS Channels = MapEndpoint(Info->EndpointIndex, Info->ChannelCount);
    for (ULONG i = 0; i < Channels.Count; i++) {
        EngineSetChannelState(Engine, Channels.Client, Info->Direction, Channels.FirstChannel + i, Start);
    }
}

VOID RegisterRings(PUSB_AUDIO_ENGINE Engine, const CTLMSG_RING_INFO *Info)
{
    MESSAGE_CHANNELS Channels = MapEndpoint(Info->EndpointIndex, Info->ChannelCount);
    for (ULONG i = 0; i < Channels.Count; i++) {
        EngineRegisterRing(Engine, Channels.Client, Info->Direction, Channels.FirstChannel + i, Info->Ring);
    }
}

/* A format may change the rate only when nothing runs; a rate that the
 * device does not run is refused before anything changes, as it would
 * stop the streams for good and be saved as the device's state. */
NTSTATUS SetFormat(PUSB_AUDIO_ENGINE Engine, const CTLMSG_FORMAT_INFO *Info)
{
    if (Engine == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (!IsValidSampleRate(Info->SampleRate)) {
        return STATUS_INVALID_PARAMETER;
    }
    EngineSetFormatWord(Engine, Info->FormatWord);
    BOOLEAN Active = EngineAnyChannelActive(Engine);
    if (Active && Info->SampleRate != EngineQuerySampleRate(Engine, 0)) {
        /* The panel is asked to change the rate for everyone. */
        EngineRequestRateChange(Engine);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!Active) {
        EngineSetSampleRate(Engine, Info->SampleRate, Info->FormatWord, Info->SampleBytesSelector == 3);
    }
    EngineSetSampleBytes(Engine, 0, Info->SampleBytesSelector);
    return STATUS_SUCCESS;
}

VOID SetTimerCallback(PCONTROL_CORE Core, const CTLMSG_TIMER_CALLBACK *Info)
{
    if (Info->A >= CTLMSG_TIMER_TABLE_A || Info->B >= CTLMSG_TIMER_TABLE_B || Info->C >= CTLMSG_TIMER_TABLE_C) {
        return;
    }
    CONTROL_TIMER_CALLBACK &Entry = Core->TimerCallbacks[Info->A][Info->B][Info->C];
    Entry.Active = Info->Context != nullptr ? 1 : 0;
    Entry.Callback = Info->Callback;
    Entry.Context = Info->Context;
}

/* The codes with a handler that reads or writes a payload. */
BOOLEAN ReadsPayload(ULONG Code)
{
    switch (Code) {
    case CTLMSG_SET_TIMER_CALLBACK:
    case CTLMSG_SET_CLIENT_VALUES:
    case CTLMSG_START_CHANNELS:
    case CTLMSG_STOP_CHANNELS:
    case CTLMSG_SET_FORMAT:
    case CTLMSG_GET_SAMPLE_RATE:
    case CTLMSG_GET_BUFFER_SIZE:
    case CTLMSG_CLEAR_VALUE:
    case CTLMSG_GET_CHANNEL_COUNTS:
    case CTLMSG_GET_SAMPLE_BITS:
    case CTLMSG_TAKE_RESTART_FLAG:
    case CTLMSG_FORCE_SAMPLE_RATE:
    case CTLMSG_REGISTER_RING:
    case CTLMSG_REGISTER_NOTIFICATION:
        return TRUE;
    default:
        return FALSE;
    }
}


/* The codes that stop, start or reconfigure the streams or replace a ring. */
BOOLEAN NeedsControlLock(ULONG Code)
{
    switch (Code) {
    case CTLMSG_START_CHANNELS:
    case CTLMSG_STOP_CHANNELS:
    case CTLMSG_SET_FORMAT:
    case CTLMSG_FORCE_SAMPLE_RATE:
    case CTLMSG_REGISTER_RING:
        return TRUE;
    default:
        return FALSE;
    }
}

VOID MessageSwitch(PCONTROL_CORE Core, ULONG Code, PVOID Payload)
{
    PUSB_AUDIO_ENGINE Engine = Core != nullptr ? Core->Engine : nullptr;

    switch (Code) {
    case CTLMSG_SET_TIMER_CALLBACK:
        if (Core != nullptr) {
            SetTimerCallback(Core, static_cast<PCTLMSG_TIMER_CALLBACK>(Payload));
        }
        break;
    case CTLMSG_SET_CLIENT_VALUES: {
        PCTLMSG_CLIENT_VALUES Values = static_cast<PCTLMSG_CLIENT_VALUES>(Payload);
        if (Core != nullptr && Values->Index < CTLMSG_CLIENT_VALUE_ENTRIES) {
            Core->ClientValues[Values->Index].Value0 = Values->First;
            Core->ClientValues[Values->Index].Value1 = Values->Second;
        }
        break;
    }
    case CTLMSG_NOP:
        break;
    case CTLMSG_START_CHANNELS: {
        PCTLMSG_CHANNEL_INFO Info = static_cast<PCTLMSG_CHANNEL_INFO>(Payload);
        if (Engine == nullptr) {
            break;
        }
        if (Info->EndpointIndex == 0) {
            CoreSignalNotifyEvent(Core);
        }
        SetChannels(Engine, Info, TRUE);
        break;
    }
    case CTLMSG_STOP_CHANNELS: {
        PCTLMSG_CHANNEL_INFO Info = static_cast<PCTLMSG_CHANNEL_INFO>(Payload);
        if (Engine == nullptr) {
            break;
        }
        if (Info->Direction == CTLMSG_DIRECTION_RESET_FLAGS) {
            EngineResetFlags(Engine, FALSE);
        } else {
            SetChannels(Engine, Info, FALSE);
        }
        break;
    }
    case CTLMSG_SET_FORMAT: {
        PCTLMSG_FORMAT_INFO Info = static_cast<PCTLMSG_FORMAT_INFO>(Payload);
        Info->Status = SetFormat(Engine, Info);
        break;
    }
    case CTLMSG_GET_SAMPLE_RATE:
        static_cast<PCTLMSG_VALUE_PAIR>(Payload)->Second = Engine != nullptr ? EngineQuerySampleRate(Engine, 0) : 0;
        break;
    case CTLMSG_GET_BUFFER_SIZE:
        static_cast<PCTLMSG_VALUE_PAIR>(Payload)->First = Engine != nullptr ? EngineBufferSize(Engine) : 0;
        break;
    case CTLMSG_CLEAR_VALUE:
        static_cast<PCTLMSG_VALUE_TRIPLE>(Payload)->Third = 0;
        break;
    case CTLMSG_GET_CHANNEL_COUNTS:
        static_cast<PCTLMSG_VALUE_PAIR>(Payload)->First = ENGINE_CLIENT_CHANNELS;
        static_cast<PCTLMSG_VALUE_PAIR>(Payload)->Second = ENGINE_CLIENT_CHANNELS;
        break;
    case CTLMSG_GET_SAMPLE_BITS:
        static_cast<PCTLMSG_VALUE_PAIR>(Payload)->First = 32;
        static_cast<PCTLMSG_VALUE_PAIR>(Payload)->Second = 32;
        break;
    case CTLMSG_TAKE_RESTART_FLAG: {
        /* Set at the core's creation: the first caller learns that the
         * device (re)started. */
        ULONG Taken = Core != nullptr ? static_cast<ULONG>(InterlockedExchange(
                                            reinterpret_cast<volatile LONG *>(&Core->RestartFlag), 0))
                                      : 0;
        static_cast<PCTLMSG_VALUE_PAIR>(Payload)->First = Taken != 0 ? 1 : 0;
        break;
    }
    case CTLMSG_FORCE_SAMPLE_RATE: {
        ULONG RateHz = static_cast<PCTLMSG_VALUE_PAIR>(Payload)->First;
        if (Engine != nullptr && IsValidSampleRate(RateHz)) {
            EngineSetSampleRate(Engine, RateHz, 0, TRUE);
        }
        break;
    }
    case CTLMSG_REGISTER_RING:
        if (Engine != nullptr) {
            RegisterRings(Engine, static_cast<PCTLMSG_RING_INFO>(Payload));
        }
        break;
    case CTLMSG_REGISTER_NOTIFICATION: {
        PCTLMSG_EVENT_INFO Info = static_cast<PCTLMSG_EVENT_INFO>(Payload);
        CoreRegisterPeriodNotification(Core, Info->Direction, Info->Index, Info->Event, Info->PeriodFrames);
        break;
    }
    default:
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "No address in MessageDisPatch %i\n", Code);
        break;
    }
}

} // namespace

VOID ControlFillDirectInterface(PCONTROL_DEVICE_EXTENSION Parent, ULONG ChildIndex, PCONTROL_DIRECT_INTERFACE Interface)
{
    Interface->Size = sizeof(CONTROL_DIRECT_INTERFACE);
    Interface->Version = CONTROL_DIRECT_INTERFACE_VERSION;
    Interface->Context = Parent;
    Interface->InterfaceReference = ControlInterfaceReference;
    Interface->InterfaceDereference = ControlInterfaceDereference;
    Interface->MessageDisPatch = MessageDisPatch;
    Interface->Core = Parent->Core;
    Interface->ChildIndex = ChildIndex;
    Interface->StartRateHz = Parent->StartRateHz;
    Interface->Flag = 1;
    InterlockedIncrement(&Parent->InterfaceReferenceCount);
}

VOID ControlInterfaceReference(PVOID Context)
{
    InterlockedIncrement(&static_cast<PCONTROL_DEVICE_EXTENSION>(Context)->InterfaceReferenceCount);
}

VOID ControlInterfaceDereference(PVOID Context)
{
    InterlockedDecrement(&static_cast<PCONTROL_DEVICE_EXTENSION>(Context)->InterfaceReferenceCount);
}

VOID ControlInterfaceRelease(PCONTROL_DEVICE_EXTENSION Extension)
{
    LONG Count = InterlockedCompareExchange(&Extension->InterfaceReferenceCount, 0, 0);
    while (Count > 0) {
        LONG Seen = InterlockedCompareExchange(&Extension->InterfaceReferenceCount, Count - 1, Count);
        if (Seen == Count) {
            break;
        }
        Count = Seen;
    }
}

VOID MessageDisPatch(PVOID CorePointer, ULONG Code, PVOID Payload)
{
    PCONTROL_CORE Core = static_cast<PCONTROL_CORE>(CorePointer);

    if (Payload == nullptr && ReadsPayload(Code)) {
        return;
    }
    BOOLEAN Locked = Core != nullptr && NeedsControlLock(Code);
    if (Locked) {
        CoreAcquireControl(Core);
    }
    MessageSwitch(Core, Code, Payload);
    if (Locked) {
        CoreReleaseControl(Core);
    }
}
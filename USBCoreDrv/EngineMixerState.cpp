/*
 * EngineMixerState.cpp - engine bring-up (first and resume), the MixerState
 * apply, and the MixerState's registry value under the device's driver key.
 *
 * Kernel mode, PASSIVE_LEVEL in the calling thread (START, the return to D0,
 * device-control requests); registry access needs it. The apply takes no
 * lock on the MixerState: the completions read the route records and the
 * MixChannels flags while it writes them, one aligned word at a time.
 *
 * Registry form: value "MixerTavik112" of type 4 holding the 304 bytes, under
 * the driver key of the device below the FDO. A reader takes any type and
 * any length up to 304 bytes and lays it over the start of the defaults.
 */
#include "EngineControl.h"

#include "ControlCore.h"
#include "EngineMix.h"
#include "IsoStream.h"
#include "PoolTags.h"
#include "Ring.h"
#include "Trace.h"
#include "UsbRequests.h"

#include <ntstrsafe.h>

namespace {

/* The device's volume is a 16-bit whole-decibel value, 0 dB at its top:
 * attenuations run from 0 to the largest it carries. */
constexpr LONG ATTENUATION_MAX_DB = 0x7FFF;

/* "MixerTavik" followed by 1, 1 and 2: the 1.1.2 layout of the state. */
constexpr SIZE_T VALUE_NAME_CHARS = 28;
constexpr ULONG REGISTRY_QUERY_BYTES = 384;
constexpr ULONG MIXER_STATE_VALUE_TYPE = REG_DWORD;

static_assert(REGISTRY_QUERY_BYTES >= FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name) +
                                          VALUE_NAME_CHARS * sizeof(WCHAR) + sizeof(MIXER_STATE),
              "a whole stored MixerState fits the query buffer with its name");

/* The registry texts, printed as they stand: at the error level for a
 * failure, at the info level for a success and for a value that is not
 * there yet (a device never set, whose defaults stand). */
#define TRACE_TEXT(...) DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, __VA_ARGS__)
#define TRACE_STATUS_TEXT(Status, ...) \
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, RegistryTraceLevel(Status), __VA_ARGS__)

inline ULONG RegistryTraceLevel(NTSTATUS Status)
{
    return NT_SUCCESS(Status) || Status == STATUS_OBJECT_NAME_NOT_FOUND ? DPFLTR_INFO_LEVEL : DPFLTR_ERROR_LEVEL;
}

/* The value name, wide for the registry and narrow for the messages. */
struct VALUE_NAME {
    WCHAR Wide[VALUE_NAME_CHARS];
    CHAR Narrow[VALUE_NAME_CHARS];
    UNICODE_STRING String;
};

VOID BuildValueName(VALUE_NAME *Name)
{
    RtlZeroMemory(Name, sizeof(*Name));
    RtlStringCchPrintfW(Name->Wide, VALUE_NAME_CHARS, L"%ls%d%d%d", L"MixerTavik", 1, 1, 2);
    for (SIZE_T i = 0; i + 1 < VALUE_NAME_CHARS && Name->Wide[i] != 0; i++) {
        Name->Narrow[i] = static_cast<CHAR>(Name->Wide[i]);
    }
    RtlInitUnicodeString(&Name->String, Name->Wide);
}

/* Overlays the stored value on Working. A missing or unreadable value
 * leaves it as it is; nothing here fails the bring-up. */
VOID LoadRegistry(PUSB_AUDIO_ENGINE Engine, PMIXER_STATE Working)
{
    PAGED_CODE();

    VALUE_NAME Name;
    HANDLE Key = nullptr;
    PKEY_VALUE_FULL_INFORMATION Info = nullptr;
    ULONG ResultBytes = 0;
    NTSTATUS Status;

    BuildValueName(&Name);
    Status = IoOpenDeviceRegistryKey(Engine->LowerDeviceObject, PLUGPLAY_REGKEY_DRIVER, STANDARD_RIGHTS_ALL, &Key);
    if (!NT_SUCCESS(Status)) {
        TRACE_TEXT("IoOpenDeviceRegistryKey failed %X\n", Status);
        goto Exit;
    }
    Info = static_cast<PKEY_VALUE_FULL_INFORMATION>(
        ExAllocatePool2(POOL_FLAG_PAGED, REGISTRY_QUERY_BYTES, POOL_TAG_USB));
    if (Info == nullptr) {
        Status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }

    /* A value longer than the buffer still fills the fixed part and comes
     * back as STATUS_BUFFER_OVERFLOW: its DataLength tells the size. */
    Status = ZwQueryValueKey(Key, &Name.String, KeyValueFullInformation, Info, REGISTRY_QUERY_BYTES, &ResultBytes);
    if (!NT_SUCCESS(Status) && Status != STATUS_BUFFER_OVERFLOW) {
        TRACE_STATUS_TEXT(Status, "ZwQueryValueKey - %X %s\n", Status, Name.Narrow);
        goto Exit;
    }
    if (Info->DataLength > sizeof(MIXER_STATE) || Info->DataOffset > REGISTRY_QUERY_BYTES ||
        Info->DataLength > REGISTRY_QUERY_BYTES - Info->DataOffset) {
        TRACE_TEXT("LoadRegistry - STATUS_BUFFER_TOO_SMALL\n");
        Status = STATUS_BUFFER_TOO_SMALL;
        goto Exit;
    }
    /* A shorter value replaces only the fields it holds; its type is not
     * looked at. */
    RtlCopyMemory(Working, reinterpret_cast<PUCHAR>(Info) + Info->DataOffset, Info->DataLength);
    Status = STATUS_SUCCESS;

Exit:
    if (Info != nullptr) {
        ExFreePoolWithTag(Info, POOL_TAG_USB);
    }
    if (Key != nullptr) {
        ZwClose(Key);
    }
    TRACE_STATUS_TEXT(Status, "LoadRegistry returns %X\n", Status);
}

/* The replacements of the two reserved words that are not kept as sent. */
VOID ReplaceReservedWords(PMIXER_STATE State)
{
    if (State->Reserved44 >= 2) {
        State->Reserved44 = 0;
    }
    if (State->Reserved48 >= 2) {
        State->Reserved48 = 1;
    }
}

inline ULONG ValidUsbBufferCount(ULONG Count)
{
    return Count >= USB_BUFFER_COUNT_MIN && Count <= USB_BUFFER_COUNT_MAX ? Count : USB_BUFFER_COUNT_FALLBACK;
}

/* First bring-up: the MeterBlock and the engine's buffers from the loaded
 * state, replacing the fields that are out of range in both. */
VOID PrepareFirstBringUp(PUSB_AUDIO_ENGINE Engine, PVOID WorkArea, PMETER_BLOCK Meter, PMIXER_STATE Working)
{
    Engine->CoreWorkArea = WorkArea;
    Engine->MeterBlock = Meter;
    EngineZeroPeaks(Engine);
    Meter->MeterEnable = Working->MeterEnable;
    ReplaceReservedWords(Working);

    if (!IsValidSampleRate(Working->SampleRate)) {
        Working->SampleRate = SAMPLE_RATE_DEFAULT;
    }
    Meter->SampleRate = Working->SampleRate;
    if (Working->BufferSize < BUFFER_SIZE_MIN_FRAMES || Working->BufferSize > BUFFER_SIZE_MAX_FRAMES) {
        Working->BufferSize = BUFFER_SIZE_DEFAULT_FRAMES;
    }
    Meter->BufferSize = Working->BufferSize;
    WriteRelease(&Meter->AsioWatchdog, 0);
    Meter->Reserved04 = 0;
    Working->UsbBufferCount = ValidUsbBufferCount(Working->UsbBufferCount);
    Meter->UsbBufferCount = Working->UsbBufferCount;

    /* Its result is not used: a device that refuses keeps its own rate and
     * the streams start anyway. */
    SetSampleRateRequest(Engine, Meter->SampleRate);

    for (ULONG i = 0; i < ENGINE_TRANSFER_BUFFER_COUNT; i++) {
        Engine->TransferBuffers[i] = static_cast<PUCHAR>(WorkArea) + i * ENGINE_TRANSFER_BUFFER_BYTES;
    }
    Engine->CapturePositionFrames = 0;
    Engine->RenderPositionFrames = 0;
}

/* Mute and volume of output channel Channel (0 left, 1 right). A volume
 * change while muted reaches the device as the mute only, so the device
 * keeps the volume it had. */
VOID ApplyOutputChannel(PUSB_AUDIO_ENGINE Engine, const MIXER_STATE &Working, ULONG Channel)
{
    const MIXER_STATE &Current = Engine->MixerState;

    if (Working.Attenuation[Channel] != Current.Attenuation[Channel] || Engine->ControlResendFlag != 0) {
        if (Working.Mute[Channel] != 0) {
            SetFeatureUnitControl(Engine, 0, Working.Mute[Channel], Channel, TRUE);
        } else {
            /* Negated without overflow: only the low 16 bits reach the wire. */
            SetFeatureUnitControl(Engine, 0, static_cast<LONG>(0u - static_cast<ULONG>(Working.Attenuation[Channel])),
                                  Channel, FALSE);
        }
    }
    if (Working.Mute[Channel] != Current.Mute[Channel] || Engine->ControlResendFlag != 0) {
        /* The mute request addresses the master channel. */
        SetFeatureUnitControl(Engine, 0, Working.Mute[Channel], Channel, TRUE);
    }
}

/* Route targets outside the tables are cleared (and their sends dropped);
 * returns whether any route is in use. */
BOOLEAN ValidateRoutes(PMIXER_STATE Working)
{
    BOOLEAN Active = FALSE;
    for (auto &ClientRoutes : Working->Routes) {
        for (ROUTE_RECORD &Route : ClientRoutes) {
            if (Route.TargetChannel >= ENGINE_CLIENT_CHANNELS) {
                Route.TargetChannel = 0;
                Route.Send = 0;
            }
            if (Route.TargetClient >= ENGINE_CLIENT_COUNT) {
                Route.TargetClient = 0;
                Route.Send = 0;
            }
            if (Route.Send != 0 || Route.InputFromLoopback != 0) {
                Active = TRUE;
            }
        }
    }
    return Active;
}

/* A recording channel whose loopback input changed starts its loopback
 * queue over; one that left loopback has its ring emptied and silenced. */
VOID ApplyLoopbackInputs(PUSB_AUDIO_ENGINE Engine, const MIXER_STATE &Working)
{
    const MIXER_STATE &Current = Engine->MixerState;

    for (ULONG Client = 0; Client < ENGINE_CLIENT_COUNT; Client++) {
        for (ULONG Channel = 0; Channel < ENGINE_CLIENT_CHANNELS; Channel++) {
            ULONG NowFromLoopback = Working.Routes[Client][Channel].InputFromLoopback;
            if (NowFromLoopback == Current.Routes[Client][Channel].InputFromLoopback) {
                continue;
            }
            /* Read by the completions with acquire loads, like ring indices. */
            WriteULongRelease(&Engine->LoopbackWriteIndex[Client][ENGINE_DIRECTION_CAPTURE][Channel], 0);
            WriteULongRelease(&Engine->LoopbackReadIndex[Client][ENGINE_DIRECTION_CAPTURE][Channel], 0);
            if (NowFromLoopback != 0) {
                continue;
            }
            ULONG Index = ENGINE_RING_INDEX(Client, ENGINE_DIRECTION_CAPTURE, Channel);
            if (Client == CLIENT_ASIO) {
                PASIO_CHANNEL_RING Ring = Engine->AsioRingTable[Index];
                if (Ring != nullptr) {
                    RingResetIndices(Ring);
                    RingClearRel(Ring);
                }
            } else {
                RingReset(Engine->RingTable[Index]);
                RingClear(Engine->RingTable[Index]);
            }
        }
    }
}

/* The completions read the route records and the MixChannels flags while
 * the apply stores the new state: word by word, each word stored whole. */
VOID StoreMixerState(PMIXER_STATE Current, const MIXER_STATE &Working)
{
    static_assert(sizeof(MIXER_STATE) % sizeof(ULONG) == 0, "the MixerState is whole 32-bit words");
    const ULONG *From = reinterpret_cast<const ULONG *>(&Working);
    ULONG volatile *To = reinterpret_cast<ULONG volatile *>(Current);
    for (SIZE_T Word = 0; Word < sizeof(MIXER_STATE) / sizeof(ULONG); Word++) {
        WriteULongRelease(&To[Word], From[Word]);
    }
}

BOOLEAN RenderChannelsOfMixersRun(PUSB_AUDIO_ENGINE Engine)
{
    for (ULONG Client = CLIENT_WAVERT_EXTRA; Client <= CLIENT_ASIO; Client++) {
        for (ULONG Channel = 0; Channel < ENGINE_CLIENT_CHANNELS; Channel++) {
            if (EngineChannelActive(Engine, Client, ENGINE_DIRECTION_RENDER, Channel) != 0) {
                return TRUE;
            }
        }
    }
    return FALSE;
}

} // namespace

NTSTATUS EngineBringUp(PUSB_AUDIO_ENGINE Engine, PVOID WorkArea, PMETER_BLOCK MeterBlock, BOOLEAN Resume)
{
    PAGED_CODE();

    MIXER_STATE Working;
    NTSTATUS Status;

    /* A resume finds the streams of before, their URBs ended with the
     * device's power or still running: the schedule they use is replaced
     * below, so they go first. */
    if (Resume && EngineStreamsExist(Engine)) {
        EngineStopStreaming(Engine);
    }
    Status = EngineAllocatePacketSchedule(Engine);
    if (!NT_SUCCESS(Status)) {
        DRV_TRACE(DRV_TRACE_ERROR, "EngineBringUp: no packet schedule storage %X\n", Status);
        return Status;
    }
    if (!Resume) {
        Status = EngineConfigureDevice(Engine);
        if (!NT_SUCCESS(Status)) {
            return Status;
        }
    }

    if (Resume) {
        Working = Engine->MixerState;
        /* A rate written while the device slept is in the state, not in the
         * device: the device is brought to the rate the state says. One it
         * refuses gives way to the rate it runs. */
        PMETER_BLOCK Meter = Engine->MeterBlock;
        if (Meter != nullptr && IsValidSampleRate(Working.SampleRate) && Working.SampleRate != Meter->SampleRate) {
            if (NT_SUCCESS(SetSampleRateRequest(Engine, Working.SampleRate))) {
                EngineStopWaveChannels(Engine);
            } else {
                Working.SampleRate = Meter->SampleRate;
            }
        }
    } else {
        MixerStateSetDefaults(&Working);
        LoadRegistry(Engine, &Working);
        PrepareFirstBringUp(Engine, WorkArea, MeterBlock, &Working);
    }
    EngineApplyMixerState(Engine, &Working);

    if (!Resume && !NT_SUCCESS(EngineAllocateLoopback(Engine))) {
        return STATUS_NO_MEMORY;
    }
    EngineStartStreaming(Engine);
    return STATUS_SUCCESS;
}

VOID EngineApplyMixerState(PUSB_AUDIO_ENGINE Engine, const MIXER_STATE *NewState)
{
    PAGED_CODE();

    PMETER_BLOCK Meter = Engine->MeterBlock;
    PMIXER_STATE Current = &Engine->MixerState;
    MIXER_STATE Working;

    RtlCopyMemory(&Working, NewState, sizeof(Working));
    /* Outside the device's range an attenuation would wrap on the wire
     * (INT_MIN or 65536 reach it as 0 dB, full volume): it is clamped, and
     * stored and saved clamped. */
    for (LONG &Attenuation : Working.Attenuation) {
        Attenuation = Attenuation < 0 ? 0 : Attenuation > ATTENUATION_MAX_DB ? ATTENUATION_MAX_DB : Attenuation;
    }
    SetUnit14Request(Engine, Working.Unit14Select == 0 ? 1 : 2);
    ReplaceReservedWords(&Working);

    /* A failed request sets ControlResendFlag, so the next apply sends mute
     * and volume again; only a fresh stream start clears it. */
    ApplyOutputChannel(Engine, Working, 0);
    ApplyOutputChannel(Engine, Working, 1);

    BOOLEAN RoutingActive = Working.MixChannels34 != 0 || Working.MixChannels56 != 0;
    if (ValidateRoutes(&Working)) {
        RoutingActive = TRUE;
    }
    if (Meter != nullptr) {
        Meter->RoutingActive = RoutingActive ? 1 : 0;
    }

    if (Working.UsbBufferCount != Current->UsbBufferCount) {
        if (Meter != nullptr) {
            ULONG Count = ValidUsbBufferCount(Working.UsbBufferCount);
            EngineStopStreaming(Engine);
            Meter->UsbBufferCount = Count;
            Working.UsbBufferCount = Count;
            Current->UsbBufferCount = Count;
            EngineStartStreaming(Engine);
        } else {
            Working.UsbBufferCount = Current->UsbBufferCount;
        }
    }

    if (Working.SampleRate != Current->SampleRate) {
        if (!IsValidSampleRate(Working.SampleRate)) {
            Working.SampleRate = SAMPLE_RATE_DEFAULT;
        }
        EngineSetSampleRate(Engine, Working.SampleRate, Engine->StoredFormatValue, FALSE);
        /* What the engine settled on: the rate the device took, or one kept
         * for the resume while it sleeps. */
        if (Meter != nullptr) {
            Working.SampleRate = Current->SampleRate;
        }
    }

    ApplyLoopbackInputs(Engine, Working);

    if ((Working.MixChannels34 != Current->MixChannels34 || Working.MixChannels56 != Current->MixChannels56) &&
        !RenderChannelsOfMixersRun(Engine)) {
        RingReset(&Engine->RenderBlockRing);
        RingClear(&Engine->RenderBlockRing);
    }

    StoreMixerState(Current, Working);
    SaveRegistry(Engine, Current, sizeof(MIXER_STATE));
    EngineZeroPeaks(Engine);
}

NTSTATUS SaveRegistry(PUSB_AUDIO_ENGINE Engine, const VOID *Data, ULONG Length)
{
    PAGED_CODE();

    VALUE_NAME Name;
    HANDLE Key = nullptr;

    BuildValueName(&Name);
    NTSTATUS Status =
        IoOpenDeviceRegistryKey(Engine->LowerDeviceObject, PLUGPLAY_REGKEY_DRIVER, STANDARD_RIGHTS_ALL, &Key);
    if (NT_SUCCESS(Status)) {
        Status = ZwSetValueKey(Key, &Name.String, 0, MIXER_STATE_VALUE_TYPE, const_cast<PVOID>(Data), Length);
        ZwClose(Key);
    }
    if (!NT_SUCCESS(Status)) {
        TRACE_TEXT("SaveRegistry %X\n", Status);
    }
    return Status;
}

VOID EngineSaveMixerState(PUSB_AUDIO_ENGINE Engine)
{
    PAGED_CODE();

    /* Every MixerState bring-up puts in place has a rate from the table. */
    if (Engine->MixerState.SampleRate != 0) {
        SaveRegistry(Engine, &Engine->MixerState, sizeof(MIXER_STATE));
    }
}

/*
 * ControlCore.cpp - the control core's life (creation, stop, resume,
 * teardown), its event slots and period notifications, and the small
 * operations behind the control requests and the direct calls.
 *
 * Kernel mode. Creation, stop, teardown and the operations run at
 * PASSIVE_LEVEL in the calling thread, the stop and the bring-up again
 * under the control lock; the signalling routines also run in
 * the isochronous completions at DISPATCH_LEVEL (under the direction's
 * engine spin lock) and KeSetEvent is called without boost and without wait
 * so that either is allowed. The event lock is taken last, never with
 * anything else requested inside it.
 */
#include "ControlCore.h"

#include "EngineControl.h"
#include "PoolTags.h"
#include "Trace.h"

namespace {

/*
 * One signal at most per call, so a backlog of several periods (a URB of
 * many frames against a short period) drains one signal per URB. The sums
 * are unsigned 32-bit, as TavikWDM's period is.
 */
VOID NotifyPeriod(PPERIOD_NOTIFICATION Entry, ULONG Frames)
{
    PKEVENT Event = static_cast<PKEVENT>(ReadPointerAcquire(reinterpret_cast<PVOID const volatile *>(&Entry->Event)));
    if (Event == nullptr) {
        return;
    }
    ULONG Accumulated = ReadULongAcquire(&Entry->FramesAccumulated) + Frames;
    ULONG Period = ReadULongAcquire(&Entry->PeriodFrames);
    if (Accumulated >= Period) {
        KeSetEvent(Event, IO_NO_INCREMENT, FALSE);
        Accumulated -= Period;
    }
    WriteULongRelease(&Entry->FramesAccumulated, Accumulated);
}

/* KeSetEvent of a slot's event Times times, under the event lock so the
 * reference cannot be dropped meanwhile. */
VOID SignalSlot(PCONTROL_CORE Core, ULONG Slot, ULONG Times = 1)
{
    if (Core == nullptr) {
        return;
    }
    KIRQL OldIrql = KeAcquireSpinLockRaiseToDpc(&Core->EventLock);
    PKEVENT Event = Core->EventSlots[Slot];
    for (ULONG i = 0; Event != nullptr && i < Times; i++) {
        KeSetEvent(Event, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&Core->EventLock, OldIrql);
}

VOID ReleaseEventSlots(PCONTROL_CORE Core, ULONG Count)
{
    for (ULONG Slot = 0; Slot < Count; Slot++) {
        CoreSetEventSlot(Core, Slot, nullptr);
    }
}

BOOLEAN ClientChannelActive(PUSB_AUDIO_ENGINE Engine, ULONG Client, ULONG Direction)
{
    return EngineChannelActive(Engine, Client, Direction, 0) != 0 ||
           EngineChannelActive(Engine, Client, Direction, 1) != 0;
}

VOID FreeWorkAreaBlock(PVOID *Block)
{
    if (*Block != nullptr) {
        ExFreePoolWithTag(*Block, POOL_TAG_WORK_AREA);
        *Block = nullptr;
    }
}

} // namespace

/* ---- creation and teardown ---------------------------------------------- */

PCONTROL_CORE CoreCreate(PDEVICE_OBJECT FunctionalDeviceObject, PDEVICE_OBJECT LowerDeviceObject)
{
    PAGED_CODE();

    PCONTROL_CORE Core =
        static_cast<PCONTROL_CORE>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(CONTROL_CORE), POOL_TAG_CONTROL_CORE));
    if (Core == nullptr) {
        DRV_TRACE(DRV_TRACE_ERROR, "CoreCreate: no memory for the core\n");
        return nullptr;
    }
    CoreConstruct(Core);
    NTSTATUS Status = CoreInitialize(Core, FunctionalDeviceObject, LowerDeviceObject);
    if (!NT_SUCCESS(Status)) {
        DRV_TRACE(DRV_TRACE_ERROR, "CoreCreate: bring-up failed %X\n", Status);
        CoreTeardown(Core);
        ExDeleteResourceLite(&Core->ControlLock);
        ExFreePoolWithTag(Core, POOL_TAG_CONTROL_CORE);
        return nullptr;
    }
    if (!CoreJoinDriver(Core)) {
        DRV_TRACE(DRV_TRACE_ERROR, "CoreCreate: the driver serves as many devices as it can\n");
        CoreDestroy(Core);
        return nullptr;
    }
    return Core;
}

VOID CoreConstruct(PCONTROL_CORE Core)
{
    Core->RestartFlag = 1;
    Core->TeardownBusy = 0;
    KeInitializeSpinLock(&Core->EventLock);
    ExInitializeResourceLite(&Core->ControlLock);
}

VOID CoreAcquireControl(PCONTROL_CORE Core)
{
    PAGED_CODE();

    ExEnterCriticalRegionAndAcquireResourceExclusive(&Core->ControlLock);
}

VOID CoreReleaseControl(PCONTROL_CORE Core)
{
    ExReleaseResourceAndLeaveCriticalRegion(&Core->ControlLock);
}

VOID CoreSetDeviceAsleep(PCONTROL_CORE Core, BOOLEAN Asleep)
{
    WriteULongRelease(&Core->DeviceAsleep, Asleep ? 1u : 0u);
}

BOOLEAN CoreDeviceAsleep(PCONTROL_CORE Core)
{
    return Core != nullptr && ReadULongAcquire(&Core->DeviceAsleep) != 0;
}

NTSTATUS CoreInitialize(PCONTROL_CORE Core, PDEVICE_OBJECT FunctionalDeviceObject, PDEVICE_OBJECT LowerDeviceObject)
{
    PAGED_CODE();

    Core->AsioTakeFlag = 0;
    RtlZeroMemory(Core->TimerCallbacks, sizeof(Core->TimerCallbacks));
    RtlZeroMemory(Core->ClientValues, sizeof(Core->ClientValues));
    RtlZeroMemory(Core->PeriodNotifications, sizeof(Core->PeriodNotifications));
    ReleaseEventSlots(Core, CONTROL_EVENT_SLOT_COUNT);

    PUSB_AUDIO_ENGINE Engine =
        static_cast<PUSB_AUDIO_ENGINE>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(USB_AUDIO_ENGINE), POOL_TAG_ENGINE));
    if (Engine == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Core->Engine = Engine;
    EngineInitialize(Engine, FunctionalDeviceObject, LowerDeviceObject, Core);

    Core->WorkArea = ExAllocatePool2(POOL_FLAG_NON_PAGED, CONTROL_CORE_WORK_AREA_BYTES, POOL_TAG_WORK_AREA);
    Core->WorkAreaBytes = CONTROL_CORE_WORK_AREA_BYTES;
    Core->MeterBlock = static_cast<PMETER_BLOCK>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, METER_BLOCK_ALLOCATION_BYTES, POOL_TAG_WORK_AREA));
    if (Core->WorkArea == nullptr || Core->MeterBlock == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Core->ViewA = nullptr;
    Core->ViewB = nullptr;
    Core->SpareView = nullptr;

    /* No request reaches the core before CoreCreate returns it: the first
     * bring-up needs no control lock. */
    return EngineBringUp(Engine, Core->WorkArea, Core->MeterBlock, FALSE);
}

NTSTATUS CoreReinitialize(PCONTROL_CORE Core)
{
    PAGED_CODE();

    if (Core->Engine == nullptr || Core->MeterBlock == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    /* A restart or a resume brings the engine up under the clients' feet. */
    CoreAcquireControl(Core);
    NTSTATUS Status = EngineBringUp(Core->Engine, Core->WorkArea, Core->MeterBlock, TRUE);
    CoreReleaseControl(Core);
    return Status;
}

NTSTATUS CorePowerResume(PCONTROL_CORE Core)
{
    PAGED_CODE();

    return Core != nullptr ? CoreReinitialize(Core) : STATUS_INVALID_DEVICE_STATE;
}

VOID CoreTeardown(PCONTROL_CORE Core)
{
    PAGED_CODE();

    if (InterlockedCompareExchange(&Core->TeardownBusy, 1, 0) != 0) {
        return;
    }
    if (Core->Engine != nullptr) {
        EngineResetFlags(Core->Engine, FALSE);
    }
    /* The teardown runs in no client's context: views still mapped stay
     * with their owners until their handles are cleaned up. */
    CoreReleaseViews(Core);
    if (Core->Engine != nullptr) {
        EngineTeardown(Core->Engine);
        ExFreePoolWithTag(Core->Engine, POOL_TAG_ENGINE);
        Core->Engine = nullptr;
    }
    /* The completions have ended with the engine: no slot is signalled
     * any more. */
    ReleaseEventSlots(Core, CONTROL_EVENT_SLOT_COUNT);
    CoreReleaseMeterBlock(Core);
    FreeWorkAreaBlock(&Core->WorkArea);
    InterlockedExchange(&Core->TeardownBusy, 0);
}

VOID CoreDestroy(PCONTROL_CORE Core)
{
    PAGED_CODE();

    if (Core != nullptr) {
        CoreTeardown(Core);
        ExDeleteResourceLite(&Core->ControlLock);
        ExFreePoolWithTag(Core, POOL_TAG_CONTROL_CORE);
    }
}

VOID CoreStop(PCONTROL_CORE Core)
{
    PAGED_CODE();

    if (Core == nullptr) {
        return;
    }
    /* After a request that was starting the streams, not in its middle:
     * its start would clear the stopping flag again. */
    CoreAcquireControl(Core);
    if (Core->Engine != nullptr) {
        /* Completions end their URBs instead of resubmitting them. */
        InterlockedExchange(reinterpret_cast<volatile LONG *>(&Core->Engine->Stopping), 1);
        EngineSaveMixerState(Core->Engine);
    }
    CoreReleaseControl(Core);
    SignalSlot(Core, CONTROL_EVENT_REMOVAL, CONTROL_REMOVAL_SIGNALS);
    ReleaseEventSlots(Core, CONTROL_STOP_SLOT_COUNT);
}

/* ---- events and notifications ------------------------------------------- */

VOID CoreSetEventSlot(PCONTROL_CORE Core, ULONG Slot, PKEVENT Event)
{
    CoreSetClientEventSlot(Core, Slot, Event, nullptr);
}

VOID CoreSetClientEventSlot(PCONTROL_CORE Core, ULONG Slot, PKEVENT Event, PFILE_OBJECT FileObject)
{
    if (Core == nullptr || Slot >= CONTROL_EVENT_SLOT_COUNT) {
        if (Event != nullptr) {
            ObDereferenceObject(Event);
        }
        return;
    }
    KIRQL OldIrql = KeAcquireSpinLockRaiseToDpc(&Core->EventLock);
    PKEVENT Previous = Core->EventSlots[Slot];
    Core->EventSlots[Slot] = Event;
    Core->EventSlotFiles[Slot] = Event != nullptr ? FileObject : nullptr;
    KeReleaseSpinLock(&Core->EventLock, OldIrql);
    if (Previous != nullptr) {
        ObDereferenceObject(Previous);
    }
}

VOID CoreReleaseFileEvents(PCONTROL_CORE Core, PFILE_OBJECT FileObject)
{
    PAGED_CODE();

    for (ULONG Slot = 0; Slot < CONTROL_EVENT_SLOT_COUNT; Slot++) {
        PKEVENT Event = nullptr;
        KIRQL OldIrql = KeAcquireSpinLockRaiseToDpc(&Core->EventLock);
        if (Core->EventSlotFiles[Slot] == FileObject) {
            Event = Core->EventSlots[Slot];
            Core->EventSlots[Slot] = nullptr;
            Core->EventSlotFiles[Slot] = nullptr;
        }
        KeReleaseSpinLock(&Core->EventLock, OldIrql);
        if (Event != nullptr) {
            ObDereferenceObject(Event);
        }
    }
}

VOID CoreSignalNotifyEvent(PCONTROL_CORE Core)
{
    SignalSlot(Core, CONTROL_EVENT_NOTIFY);
}

VOID CoreSignalAsioEvent(PCONTROL_CORE Core)
{
    SignalSlot(Core, CONTROL_EVENT_BUFFER_SWITCH);
}

VOID CoreRegisterPeriodNotification(PCONTROL_CORE Core, ULONG Direction, ULONG Index, PKEVENT Event,
                                    ULONG PeriodFrames)
{
    if (Core == nullptr || Direction >= ENGINE_DIRECTION_COUNT || Index >= PERIOD_NOTIFICATION_ENTRIES) {
        return;
    }
    PPERIOD_NOTIFICATION Entry = &Core->PeriodNotifications[Direction][Index];
    /* The completions read the event first: clear it before the counts
     * change and publish it after them. */
    WritePointerRelease(reinterpret_cast<PVOID volatile *>(&Entry->Event), nullptr);
    WriteULongRelease(&Entry->FramesAccumulated, 0);
    WriteULongRelease(&Entry->PeriodFrames, PeriodFrames);
    WritePointerRelease(reinterpret_cast<PVOID volatile *>(&Entry->Event), Event);
}

VOID CoreNotifyRenderPeriod(PCONTROL_CORE Core, ULONG Frames)
{
    if (Core != nullptr) {
        NotifyPeriod(&Core->PeriodNotifications[ENGINE_DIRECTION_RENDER][0], Frames);
    }
}

VOID CoreNotifyCapturePeriod(PCONTROL_CORE Core, ULONG Frames)
{
    if (Core != nullptr) {
        NotifyPeriod(&Core->PeriodNotifications[ENGINE_DIRECTION_CAPTURE][0], Frames);
    }
}

VOID CoreTimerBody(PCONTROL_CORE Core, PEX_TIMER Timer)
{
    if (Core == nullptr) {
        return;
    }
    const CONTROL_TIMER_CALLBACK &First = Core->TimerCallbacks[0][0][0];
    if (First.Active != 0 && First.Callback != nullptr) {
        First.Callback(nullptr, 0, First.Context, Timer);
    }
    const CONTROL_TIMER_CALLBACK &Second = Core->TimerCallbacks[0][0][6];
    if (Second.Active != 0 && Second.Callback != nullptr) {
        Second.Callback(nullptr, 6, Second.Context, nullptr);
    }
}

/* ---- operations ----------------------------------------------------------- */

PMIXER_STATE CoreGetMixerState(PCONTROL_CORE Core)
{
    return Core->Engine != nullptr ? EngineMixerState(Core->Engine) : nullptr;
}

VOID CoreApplyMixerState(PCONTROL_CORE Core, const MIXER_STATE *State)
{
    PAGED_CODE();

    if (Core->Engine != nullptr) {
        EngineApplyMixerState(Core->Engine, State);
    }
}

NTSTATUS CoreSaveMixerState(PCONTROL_CORE Core, const MIXER_STATE *State)
{
    PAGED_CODE();

    if (Core->Engine == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    return SaveRegistry(Core->Engine, State, sizeof(MIXER_STATE));
}

ULONG CoreGetBufferSize(PCONTROL_CORE Core)
{
    return Core->Engine != nullptr ? EngineBufferSize(Core->Engine) : 0;
}

ULONG CoreQuerySampleRate(PCONTROL_CORE Core)
{
    return Core->Engine != nullptr ? EngineQuerySampleRate(Core->Engine, 0) : 0;
}

NTSTATUS CoreSetSampleRate(PCONTROL_CORE Core, ULONG RateHz)
{
    PAGED_CODE();

    PUSB_AUDIO_ENGINE Engine = Core->Engine;
    if (Engine == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    /* A rate the device cannot run would stop the streams for good and be
     * saved as the device's state. */
    if (!IsValidSampleRate(RateHz)) {
        return STATUS_INVALID_PARAMETER;
    }
    EngineSetSampleBytes(Engine, 0, 3);
    EngineSetSampleRate(Engine, RateHz, Engine->StoredFormatValue, TRUE);
    return STATUS_SUCCESS;
}

ULONG CoreSetBufferSize(PCONTROL_CORE Core, ULONG Frames, LONG RefuseWhileActive)
{
    PAGED_CODE();

    PUSB_AUDIO_ENGINE Engine = Core->Engine;
    if (Engine == nullptr) {
        return 0;
    }
    if (RefuseWhileActive == 1 && EngineAnyChannelActive(Engine)) {
        return 0;
    }
    if (Frames < BUFFER_SIZE_MIN_FRAMES) {
        return 0;
    }
    EngineSetBufferSize(Engine, Frames);
    return 1;
}

ULONG CoreStopStreaming(PCONTROL_CORE Core)
{
    PAGED_CODE();

    if (Core->Engine == nullptr) {
        return 0;
    }
    EngineStopStreaming(Core->Engine);
    return 1;
}

ULONG CoreQueryActivity(PCONTROL_CORE Core, ULONG Client, LONG DirectionSelector)
{
    PUSB_AUDIO_ENGINE Engine = Core->Engine;
    if (Engine == nullptr) {
        return 0;
    }
    if (Client >= ENGINE_CLIENT_COUNT) {
        for (ULONG c = 0; c < ENGINE_CLIENT_COUNT; c++) {
            if (ClientChannelActive(Engine, c, ENGINE_DIRECTION_RENDER) ||
                ClientChannelActive(Engine, c, ENGINE_DIRECTION_CAPTURE)) {
                return 1 + c;
            }
        }
        return 0;
    }
    BOOLEAN Render = ClientChannelActive(Engine, Client, ENGINE_DIRECTION_RENDER);
    BOOLEAN Capture = ClientChannelActive(Engine, Client, ENGINE_DIRECTION_CAPTURE);
    if (DirectionSelector < 0) {
        return Render || Capture ? 1 : 0;
    }
    return (DirectionSelector == 0 ? Render : Capture) ? 1 : 0;
}

ULONG CoreSetAsioChannelMask(PCONTROL_CORE Core, ULONG Mask, LONG On)
{
    PAGED_CODE();

    PUSB_AUDIO_ENGINE Engine = Core->Engine;
    ULONG Result = 0;
    if (Engine == nullptr) {
        return 0;
    }
    for (ULONG Channel = 0; Channel < 16; Channel++) {
        if ((Mask >> Channel & 1) != 0) {
            Result = EngineSetChannelState(Engine, CLIENT_ASIO, ENGINE_DIRECTION_RENDER, Channel, On != 0);
        }
        if ((Mask >> (16 + Channel) & 1) != 0) {
            Result = EngineSetChannelState(Engine, CLIENT_ASIO, ENGINE_DIRECTION_CAPTURE, Channel, On != 0);
        }
    }
    return Result;
}

NTSTATUS CoreRunAsioChannels(PCONTROL_CORE Core, ULONG RenderBits, ULONG CaptureBits, LONG On, PULONG Reply)
{
    PAGED_CODE();

    PUSB_AUDIO_ENGINE Engine = Core->Engine;
    ULONG Result = 0;
    *Reply = 0;
    if (Engine == nullptr) {
        return STATUS_SUCCESS;
    }
    /* The client's output is placed anew from its next input block. */
    WriteULong64Release(&Engine->AsioInputAnchor, 0);
    for (ULONG Channel = 0; Channel < ENGINE_CLIENT_CHANNELS; Channel++) {
        if ((RenderBits >> Channel & 1) != 0) {
            Result = EngineSetChannelState(Engine, CLIENT_ASIO, ENGINE_DIRECTION_RENDER, Channel, On != 0);
        }
        if ((CaptureBits >> Channel & 1) != 0) {
            Result = EngineSetChannelState(Engine, CLIENT_ASIO, ENGINE_DIRECTION_CAPTURE, Channel, On != 0);
        }
    }
    *Reply = Result;
    if (On != 0 && (RenderBits | CaptureBits) != 0 && Engine->Streaming == 0) {
        /* The streams did not start: reported, not hidden behind a client
         * that would wait for switches that never come. */
        DRV_TRACE(DRV_TRACE_ERROR, "ASIO channels not started: the streams do not run\n");
        WriteULongRelease(&Engine->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_RENDER], 0);
        WriteULongRelease(&Engine->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_CAPTURE], 0);
        return STATUS_DEVICE_NOT_READY;
    }
    if (On == 0 && (RenderBits | CaptureBits) != 0) {
        /* A client whose rings ran dry just before this ended its run
         * there; whoever reads the log can tell that from a break. */
        const ULONG Client = CLIENT_ASIO;
        DRV_TRACE(DRV_TRACE_INFO, "client %u channels stopped\n", Client);
        DrvWriteEvent(TAVIK_EVENT_CHANNELS_STOPPED, WINEVENT_LEVEL_INFO, &Client, TAVIK_EVENT_CHANNELS_STOPPED_FIELDS);
    }
    if (On != 0) {
        /* The ASIO client's masks are exactly what it runs. */
        WriteULongRelease(&Engine->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_RENDER], RenderBits);
        WriteULongRelease(&Engine->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_CAPTURE], CaptureBits);
        SignalSlot(Core, CONTROL_EVENT_BUFFER_SWITCH);
    }
    return STATUS_SUCCESS;
}

ULONG CoreTakeAsioFlag(PCONTROL_CORE Core)
{
    return static_cast<ULONG>(InterlockedExchange(reinterpret_cast<volatile LONG *>(&Core->AsioTakeFlag), 0));
}

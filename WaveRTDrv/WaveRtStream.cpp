/*
 * WaveRtStream.cpp - the WaveRT stream (WaveRtStream.h): creation, the
 * interfaces PortCls drives it through, the cyclic buffer in polling and
 * notification mode, the ring and event registration with TavikDRV, and the
 * transfer steps.
 *
 * Kernel mode. Nothing moves audio on its own: every transfer step runs
 * inside a call of the audio engine, under the stream spin lock at
 * DISPATCH_LEVEL, and allocates nothing and calls nothing of TavikDRV.
 * Registration, allocation and state calls run at PASSIVE_LEVEL.
 */
#include "WaveRtStream.h"

#include "WaveRtMiniport.h"

namespace {

constexpr ULONG64 HnsPerSecond = 10000000;
constexpr ULONG64 HnsPerMillisecond = 10000;
constexpr ULONG NoPacket = 0xFFFFFFFF;

/* The largest block TavikDRV mixes (frames); assumed when it did not say. */
constexpr ULONG DeviceBlockFramesLimit = 1024;

/* A polling render step tops the ring up only while TavikDRV has no more
 * than this much left to play, so the ring's latency stays bounded: 1024
 * frames at 48 kHz, the same time (21.3 ms) at every rate. A fixed count
 * would be 5.3 ms at 192 kHz, less than the engine's polling period, and
 * the ring would run dry between two looks. Above 96 kHz the limit plus a
 * step (4096 frames) still fits the ring. */
constexpr ULONG PollingRenderFillLimitFrames = 1024;
constexpr ULONG PollingRenderFillLimitRateHz = 48000;

/* Engine events written through the adapter's ETW helper. */
constexpr ULONG EngineEventWritePosition = eMINIPORT_SET_WAVERT_BUFFER_WRITE_POS; /* 4 */
constexpr ULONG EngineEventGlitch = eMINIPORT_GLITCH_REPORT;                     /* 7 */
constexpr ULONG64 GlitchRepeatedWritePosition = 3;

/*
 * Value x Multiplier / Divisor in two 32-bit halves, so that the product
 * never overflows 64 bits: the high half's quotient goes up by 32 bits and
 * its remainder joins the low half. Exact while Multiplier and Divisor are
 * below 2^31 and the result fits in 64 bits.
 */
ULONG64 ScaleByHalves(ULONG64 Value, ULONG64 Multiplier, ULONG64 Divisor)
{
    ULONG64 High = (Value >> 32) * Multiplier;
    ULONG64 Quotient = High / Divisor;
    ULONG64 Remainder = High % Divisor;
    return (Quotient << 32) + ((Remainder << 32) + (Value & 0xFFFFFFFF) * Multiplier) / Divisor;
}

} // namespace

ULONG PollingRenderFillLimit(ULONG SamplesPerSec)
{
    return (ULONG)((ULONG64)PollingRenderFillLimitFrames * SamplesPerSec / PollingRenderFillLimitRateHz);
}

ULONG PollingPacketFrames(ULONG SamplesPerSec)
{
    if (SamplesPerSec <= 48000) {
        return 768;
    }
    if (SamplesPerSec < 96000) {
        return 1024;
    }
    if (SamplesPerSec == 96000) {
        return 1536;
    }
    return 4096;
}

ULONG64 PerformanceCounterToHns(ULONG64 Counter, ULONG64 Frequency)
{
    return ScaleByHalves(Counter, HnsPerSecond, Frequency);
}

/* ---- creation and destruction ----------------------------------------------- */

NTSTATUS CWaveRtStream::InitStream(CWaveRtMiniport *Miniport, PPORTWAVERTSTREAM PortStream, ULONG Pin,
                                   ULONG EndpointIndex, BOOLEAN Capture, PKSDATAFORMAT DataFormat,
                                   const GUID &SignalProcessingMode)
{
    PAGED_CODE();
    PWAVEFORMATEX Wave = nullptr;
    ULONG WaveOffset = 0;
    ULONG WaveBytes = 0;
    LARGE_INTEGER Frequency;
    NTSTATUS Status;

    m_PortStream = PortStream;
    m_LastReadPacket = NoPacket;
    KeQueryPerformanceCounter(&Frequency);
    m_CounterFrequency = (ULONG64)Frequency.QuadPart;
    m_SignalProcessingMode = SignalProcessingMode;
    m_State = KSSTATE_STOP;
    m_RingCapacity = WAVE_STREAM_RING_CAPACITY_FRAMES;
    InitializeListHead(&m_NotificationList);
    KeInitializeSpinLock(&m_Lock);

    m_Timer = ExAllocateTimer(StreamTimerCallback, this, EX_TIMER_HIGH_RESOLUTION);
    if (m_Timer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    /* The wave format follows the KSDATAFORMAT header, or the Flags and
     * Control words of a DirectSound buffer description; it must lie inside
     * the format with its extra bytes. */
    if (DataFormat == nullptr || DataFormat->MajorFormat != KSDATAFORMAT_TYPE_AUDIO) {
        return STATUS_UNSUCCESSFUL;
    }
    if (DataFormat->Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) {
        WaveOffset = sizeof(KSDATAFORMAT);
    } else if (DataFormat->Specifier == KSDATAFORMAT_SPECIFIER_DSOUND) {
        WaveOffset = FIELD_OFFSET(KSDATAFORMAT_DSOUND, BufferDesc.WaveFormatEx);
    } else {
        return STATUS_UNSUCCESSFUL;
    }
    if (DataFormat->FormatSize < WaveOffset + sizeof(WAVEFORMATEX)) {
        return STATUS_UNSUCCESSFUL;
    }
    Wave = (PWAVEFORMATEX)((PUCHAR)DataFormat + WaveOffset);
    WaveBytes = sizeof(WAVEFORMATEX) + Wave->cbSize;
    if (DataFormat->FormatSize - WaveOffset < WaveBytes) {
        return STATUS_UNSUCCESSFUL;
    }

    if (Miniport == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    m_Miniport = Miniport;
    ((PMINIPORTWAVERT)m_Miniport)->AddRef();

    m_Capture = Capture;
    m_Pin = Pin;
    m_EndpointIndex = EndpointIndex != 0 ? EndpointIndex + 1 : 0;
    m_AvgBytesPerSec = Wave->nAvgBytesPerSec;
    m_SamplesPerSec = Wave->nSamplesPerSec;
    m_Channels = Wave->nChannels;
    m_BitsPerSample = Wave->wBitsPerSample;
    m_BytesPerSample = Wave->wBitsPerSample / 8;
    m_BlockAlign = Wave->nBlockAlign;
    ChooseCopyRoutines();

    m_WaveFormat = (PWAVEFORMATEX)ExAllocatePoolWithTag(NonPagedPoolNx, WaveBytes, POOL_TAG_STREAM_DATA);
    if (m_WaveFormat == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(m_WaveFormat, Wave, WaveBytes);

    /* TavikDRV's entry as the device's record holds it. */
    if (m_Miniport->Adapter() != nullptr &&
        NT_SUCCESS(m_Miniport->Adapter()->QueryInterface(IID_IAdapterCore, (PVOID *)&m_Adapter))) {
        PDEVICE_OBJECT Fdo = m_Adapter->GetDeviceObject();
        if (Fdo != nullptr) {
            m_MessageDisPatch = WaveExtensionDirectInterface(Fdo)->MessageDisPatch;
            m_Core = WaveExtensionDirectInterface(Fdo)->Core;
        }
    }

    /* Asked as TavikWDM asks at every stream's start; the stream's sizes and
     * times come from its own format, whose rate the miniport forced to
     * TavikDRV's, and from the audio engine's buffer request. */
    if (m_Miniport->MessageDisPatch() != nullptr && m_Miniport->Core() != nullptr) {
        CTLMSG_VALUE_PAIR Values = {0, 0};
        m_Miniport->MessageDisPatch()(m_Miniport->Core(), CTLMSG_GET_BUFFER_SIZE, &Values);
        m_DeviceBlockFrames = Values.First;
        m_Miniport->MessageDisPatch()(m_Miniport->Core(), CTLMSG_GET_SAMPLE_RATE, &Values);
    }

    if (m_Capture) {
        Status = m_SineSource.Prepare(0, 0, 0, m_BlockAlign);
        if (!NT_SUCCESS(Status)) {
            return Status;
        }
    }

    Status = m_Miniport->RegisterStream(m_Pin, this);
    if (NT_SUCCESS(Status)) {
        m_Registered = TRUE;
    }
    return Status;
}

CWaveRtStream::~CWaveRtStream()
{
    PAGED_CODE();
    if (m_Registered) {
        m_Miniport->UnregisterStream(m_Pin, this);
    }
    if (m_Miniport != nullptr) {
        ((PMINIPORTWAVERT)m_Miniport)->Release();
    }
    if (m_WaveFormat != nullptr) {
        ExFreePoolWithTag(m_WaveFormat, POOL_TAG_STREAM_DATA);
    }
    if (m_Timer != nullptr) {
        ExDeleteTimer(m_Timer, TRUE, TRUE, nullptr);
    }
    /* TavikDRV may touch the ring until it has been told it is gone. */
    if (m_RingData != nullptr) {
        UnregisterStreamRing();
    }
    /* PortCls frees the buffer before the stream goes; pages it left are
     * given back here rather than kept by the port stream. */
    if (m_BufferMdl != nullptr) {
        FreeBuffer(m_BufferMdl);
    }
    KeFlushQueuedDpcs();
    m_SineSource.Free();
    FreeNotificationList();
    if (m_Adapter != nullptr) {
        m_Adapter->Release();
    }
}

VOID CWaveRtStream::FreeNotificationList()
{
    /* An event still listed may still be set by TavikDRV; its entry is
     * cleared before the nodes go, as the caller will not unregister it. */
    if (!IsListEmpty(&m_NotificationList)) {
        SendNotificationEvent(nullptr, 0);
    }
    while (!IsListEmpty(&m_NotificationList)) {
        auto Node = CONTAINING_RECORD(RemoveHeadList(&m_NotificationList), NOTIFICATION_NODE, Links);
        ExFreePoolWithTag(Node, POOL_TAG_STREAM_DATA);
    }
}

STDMETHODIMP CWaveRtStream::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID *Interface)
{
    if (InterfaceId == IID_IUnknown || InterfaceId == IID_IMiniportWaveRTStream ||
        InterfaceId == IID_IMiniportWaveRTStreamNotification) {
        *Interface = (PMINIPORTWAVERTSTREAMNOTIFICATION)this;
    } else if (InterfaceId == IID_IMiniportWaveRTInputStream && m_Capture) {
        *Interface = (PMINIPORTWAVERTINPUTSTREAM)this;
    } else if (InterfaceId == IID_IMiniportWaveRTOutputStream) {
        *Interface = (PMINIPORTWAVERTOUTPUTSTREAM)this;
    } else if (InterfaceId == IID_IDrmAudioStream) {
        *Interface = (PDRMAUDIOSTREAM)this;
    } else {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
}

/* ---- TavikDRV ------------------------------------------------------------------ */

VOID CWaveRtStream::SendMessage(ULONG Code, PVOID Payload)
{
    if (HasDirectInterface()) {
        m_MessageDisPatch(m_Core, Code, Payload);
    }
}

/* The record as the device holds it now: the stop messages go only while
 * TavikDRV has marked it live. */
BOOLEAN CWaveRtStream::LiveDirectInterfaceFlag()
{
    PDEVICE_OBJECT Fdo = m_Adapter != nullptr ? m_Adapter->GetDeviceObject() : nullptr;
    if (Fdo == nullptr) {
        return FALSE;
    }
    PCONTROL_DIRECT_INTERFACE Record = WaveExtensionDirectInterface(Fdo);
    return Record->MessageDisPatch != nullptr && Record->Core != nullptr && Record->Flag != 0;
}

VOID CWaveRtStream::SendChannels(ULONG Code)
{
    CTLMSG_CHANNEL_INFO Channels = {m_Capture ? 1u : 0u, m_EndpointIndex, m_Pin, m_Channels};
    SendMessage(Code, &Channels);
}

/* START_CHANNELS; a rate change or a stop that lands while they start
 * stops them again, so that no channel plays a stream that left RUN or a
 * rate TavikDRV left. */
VOID CWaveRtStream::StartChannels()
{
    SendChannels(CTLMSG_START_CHANNELS);
    KIRQL Irql = KeAcquireSpinLockRaiseToDpc(&m_Lock);
    BOOLEAN Unwanted = m_FormatGone || !m_ChannelsWanted;
    KeReleaseSpinLock(&m_Lock, Irql);
    if (Unwanted) {
        SendChannels(CTLMSG_STOP_CHANNELS);
    }
}

/*
 * What a polling render stream's ring holds before TavikDRV's channels
 * start: two of its blocks and a URB, what it takes ahead of playing, or
 * the fill the polling steps keep when that is less. A polling step moves
 * less than one buffer, and the engine looks at the position only every
 * period: a short buffer at a high rate (2 ms, 383 frames at 192 kHz) is
 * less than two blocks, and channels started with it in the ring found the
 * second block short before the engine's next look, half a block of
 * silence at the session's start.
 */
ULONG CWaveRtStream::PollingStartFrames() const
{
    ULONG64 Frames = DeviceLeadFrames();
    ULONG64 FillLimit = PollingRenderFillLimit(m_SamplesPerSec);
    return (ULONG)(Frames < FillLimit ? Frames : FillLimit);
}

/* What TavikDRV takes ahead of playing: two of its blocks (the largest it
 * mixes when it did not say) and a URB. */
ULONG64 CWaveRtStream::DeviceLeadFrames() const
{
    ULONG64 BlockFrames = m_DeviceBlockFrames != 0 ? m_DeviceBlockFrames : DeviceBlockFramesLimit;
    return 2 * BlockFrames + ((ULONG64)m_SamplesPerSec + 999) / 1000;
}

/* A position request's polling step, the lock held: a stream in RUN moves
 * what is due (unless TavikDRV left its rate); TRUE when the channels are
 * to start now (the caller starts them after releasing the lock). */
BOOLEAN CWaveRtStream::PollingStep(ULONG64 PerformanceCounter)
{
    if (!NotificationMode() && m_State == KSSTATE_RUN && !m_FormatGone) {
        AdvanceTransfer(PerformanceCounter);
    }
    return TakePendingStart();
}

/* The lock held: a pending start whose ring now holds enough is taken
 * (once); the caller starts the channels after releasing the lock. */
BOOLEAN CWaveRtStream::TakePendingStart()
{
    if (!m_StartPending || m_FormatGone || RingFill(&m_Ring) < PollingStartFrames()) {
        return FALSE;
    }
    m_StartPending = FALSE;
    return TRUE;
}

VOID CWaveRtStream::SendNotificationEvent(PKEVENT Event, ULONG PeriodFrames)
{
    CTLMSG_EVENT_INFO Info = {m_Capture ? 1u : 0u, PeriodFrames, m_EndpointIndex, 0, Event};
    SendMessage(CTLMSG_REGISTER_NOTIFICATION, &Info);
}

NTSTATUS CWaveRtStream::RegisterStreamRing()
{
    PAGED_CODE();
    /* A ring registered before is withdrawn, never overwritten in place. */
    if (m_RingData != nullptr) {
        UnregisterStreamRing();
    }
    ULONG ElementBytes = m_Channels * WAVE_RING_SAMPLE_BYTES;
    auto Data = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, (SIZE_T)ElementBytes * m_RingCapacity,
                                              POOL_TAG_STREAM_DATA);
    if (Data == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (RingInit(&m_Ring, ElementBytes, m_RingCapacity, Data, m_Channels, m_BytesPerSample, TRUE) != 0) {
        ExFreePoolWithTag(Data, POOL_TAG_STREAM_DATA);
        return STATUS_UNSUCCESSFUL;
    }
    KIRQL Irql = KeAcquireSpinLockRaiseToDpc(&m_Lock);
    m_RingData = Data;
    KeReleaseSpinLock(&m_Lock, Irql);

    CTLMSG_RING_INFO Info = {m_Capture ? 1u : 0u, m_EndpointIndex, m_Pin, m_Channels, &m_Ring, m_Channels, 0};
    SendMessage(CTLMSG_REGISTER_RING, &Info);
    return STATUS_SUCCESS;
}

VOID CWaveRtStream::UnregisterStreamRing()
{
    PAGED_CODE();
    CTLMSG_RING_INFO Info = {m_Capture ? 1u : 0u, m_EndpointIndex, m_Pin, m_Channels, nullptr, 0, 0};
    SendMessage(CTLMSG_REGISTER_RING, &Info);

    /* TavikDRV has let go; no transfer step finds the data after this. */
    KIRQL Irql = KeAcquireSpinLockRaiseToDpc(&m_Lock);
    PUCHAR Data = m_RingData;
    m_RingData = nullptr;
    KeReleaseSpinLock(&m_Lock, Irql);
    if (Data != nullptr) {
        ExFreePoolWithTag(Data, POOL_TAG_STREAM_DATA);
    }
}

/* ---- IDrmAudioStream ----------------------------------------------------------- */

STDMETHODIMP CWaveRtStream::SetContentId(ULONG ContentId, PCDRMRIGHTS DrmRights)
{
    PAGED_CODE();
    m_ContentId = ContentId;
    return m_Miniport->RecomputeContentRights();
}

/* ---- format, state, position ------------------------------------------------------- */

STDMETHODIMP CWaveRtStream::SetFormat(PKSDATAFORMAT DataFormat)
{
    return STATUS_NOT_SUPPORTED;
}

STDMETHODIMP CWaveRtStream::SetState(KSSTATE State)
{
    PAGED_CODE();
    KIRQL Irql;
    switch (State) {
    case KSSTATE_STOP:
        Irql = KeAcquireSpinLockRaiseToDpc(&m_Lock);
        m_ChannelsWanted = FALSE;
        m_StartPending = FALSE;
        m_PacketCounter = 0;
        m_LastReadPacket = NoPacket;
        m_BufferOffset = 0;
        m_BytesMoved = 0;
        m_LastWritePosition = 0;
        KeReleaseSpinLock(&m_Lock, Irql);
        if (LiveDirectInterfaceFlag()) {
            SendChannels(CTLMSG_STOP_CHANNELS);
        }
        break;
    case KSSTATE_PAUSE:
        if (m_State == KSSTATE_RUN) {
            Irql = KeAcquireSpinLockRaiseToDpc(&m_Lock);
            m_ChannelsWanted = FALSE;
            m_StartPending = FALSE;
            KeReleaseSpinLock(&m_Lock, Irql);
            if (LiveDirectInterfaceFlag()) {
                SendChannels(CTLMSG_STOP_CHANNELS);
            }
            if (m_NotificationPeriodMs != 0) {
                ExCancelTimer(m_Timer, nullptr);
                KeFlushQueuedDpcs();
            }
        }
        /* A polling stream leaving RUN makes its last step here. */
        GetStreamPositions(nullptr, nullptr, nullptr);
        break;
    case KSSTATE_RUN: {
        LARGE_INTEGER Frequency;
        LARGE_INTEGER Counter = KeQueryPerformanceCounter(&Frequency);
        Irql = KeAcquireSpinLockRaiseToDpc(&m_Lock);
        m_CounterFrequency = (ULONG64)Frequency.QuadPart;
        m_LastTransferHns = PerformanceCounterToHns((ULONG64)Counter.QuadPart, m_CounterFrequency);
        BOOLEAN FormatGone = m_FormatGone;
        m_ChannelsWanted = TRUE;
        /* A polling render stream starts its channels at the position
         * request whose step leaves enough in the ring (one resumed with
         * enough there starts now). */
        m_StartPending = !FormatGone && !NotificationMode() && !m_Capture &&
                         RingFill(&m_Ring) < PollingStartFrames();
        BOOLEAN StartNow = !FormatGone && !m_StartPending;
        KeReleaseSpinLock(&m_Lock, Irql);
        /* TavikDRV counts the frames of a notification period from the
         * event's registration; registered again here, its periods start
         * with the stream, so that a notification comes when a packet has
         * played, not a fraction of one. */
        if (NotificationMode() && !IsListEmpty(&m_NotificationList)) {
            SendNotificationEvent(CONTAINING_RECORD(m_NotificationList.Blink, NOTIFICATION_NODE, Links)->Event,
                                  m_PacketFrames);
        }
        /* A stream whose rate TavikDRV left does not start its channels. */
        if (HasDirectInterface() && StartNow) {
            StartChannels();
        }
        break;
    }
    case KSSTATE_ACQUIRE:
    default:
        break;
    }
    Irql = KeAcquireSpinLockRaiseToDpc(&m_Lock);
    m_State = State;
    KeReleaseSpinLock(&m_Lock, Irql);
    return STATUS_SUCCESS;
}

/*
 * After a rate change TavikDRV plays the new rate; frames of this stream's
 * format would play at the wrong speed, and those already in the ring would
 * follow into the new stream's first moments. The stream's channels stop
 * at once, so nothing of it plays after the change, and the stream moves no
 * more audio: the packet calls and polling steps refuse or do nothing until
 * the engine, told of the format change, closes it.
 */
VOID CWaveRtStream::StopForFormatChange(ULONG DeviceRateHz)
{
    PAGED_CODE();
    if (DeviceRateHz == 0 || DeviceRateHz == m_SamplesPerSec) {
        return;
    }
    KIRQL Irql = KeAcquireSpinLockRaiseToDpc(&m_Lock);
    BOOLEAN AlreadyGone = m_FormatGone;
    m_FormatGone = TRUE;
    KeReleaseSpinLock(&m_Lock, Irql);
    if (!AlreadyGone && HasDirectInterface()) {
        SendChannels(CTLMSG_STOP_CHANNELS);
    }
}

ULONG64 CWaveRtStream::ReadPerformanceCounter()
{
    return (ULONG64)KeQueryPerformanceCounter(nullptr).QuadPart;
}

/* Position requests come at PASSIVE_LEVEL through the pin's property
 * handler; a polling step there may start the channels. */
STDMETHODIMP CWaveRtStream::GetPosition(PKSAUDIO_POSITION Position)
{
    KIRQL Irql = KeAcquireSpinLockRaiseToDpc(&m_Lock);
    BOOLEAN Start = PollingStep(ReadPerformanceCounter());
    Position->PlayOffset = m_BufferOffset;
    Position->WriteOffset = m_BufferOffset;
    KeReleaseSpinLock(&m_Lock, Irql);
    if (Start) {
        StartChannels();
    }
    return STATUS_SUCCESS;
}

NTSTATUS CWaveRtStream::GetStreamPositions(PULONG64 BytesMoved, PULONG64 PresentationBytes,
                                           PULONG64 PerformanceCounter)
{
    KIRQL Irql = KeAcquireSpinLockRaiseToDpc(&m_Lock);
    ULONG64 Counter = ReadPerformanceCounter();
    BOOLEAN Start = PollingStep(Counter);
    ULONG64 Moved = m_BytesMoved;
    KeReleaseSpinLock(&m_Lock, Irql);
    if (Start) {
        StartChannels();
    }
    if (BytesMoved != nullptr) {
        *BytesMoved = Moved;
    }
    if (PresentationBytes != nullptr) {
        *PresentationBytes = Moved;
    }
    if (PerformanceCounter != nullptr) {
        *PerformanceCounter = Counter;
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(VOID) CWaveRtStream::GetHWLatency(PKSRTAUDIO_HWLATENCY HwLatency)
{
    HwLatency->FifoSize = 0;
    HwLatency->ChipsetDelay = 0;
    HwLatency->CodecDelay = 0;
}

STDMETHODIMP CWaveRtStream::GetPositionRegister(PKSRTAUDIO_HWREGISTER Register)
{
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP CWaveRtStream::GetClockRegister(PKSRTAUDIO_HWREGISTER Register)
{
    return STATUS_NOT_IMPLEMENTED;
}

/* ---- cyclic buffer ------------------------------------------------------------------ */

NTSTATUS CWaveRtStream::AllocatePages(ULONG Bytes, PMDL *Mdl, PUCHAR *Mapping)
{
    PHYSICAL_ADDRESS HighAddress;
    HighAddress.QuadPart = 0xFFFFFFFF;
    *Mdl = m_PortStream->AllocatePagesForMdl(HighAddress, Bytes);
    if (*Mdl == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    /* The stream never copies through a missing mapping: pages it cannot
     * reach are given back. */
    *Mapping = (PUCHAR)m_PortStream->MapAllocatedPages(*Mdl, MmCached);
    if (*Mapping == nullptr) {
        m_PortStream->FreePagesFromMdl(*Mdl);
        *Mdl = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

VOID CWaveRtStream::FreePages(PMDL Mdl, PUCHAR Mapping)
{
    if (Mapping != nullptr) {
        m_PortStream->UnmapAllocatedPages(Mapping, Mdl);
    }
    m_PortStream->FreePagesFromMdl(Mdl);
}

/*
 * A notification buffer TavikDRV can play whole; the engine takes the size
 * it is given, as on Windows. TavikDRV takes the ring's frames a block at a
 * time, up to a URB before it plays them, and behind the blocks it mixed
 * before the stream started (two at most); it signals the engine once per
 * packet of frames played.
 * - Whole frames in every packet.
 * - At most half the ring, less those two blocks and a URB, per packet: a
 *   render packet goes into the ring whole while the one before it still
 *   plays, and capture needs a whole packet in the ring while the next one
 *   arrives. A longer packet would lose frames or never be ready.
 * - At least two blocks and a URB per packet: the engine writes one packet
 *   per packet played, and TavikDRV has taken up to a block and a URB more
 *   than it played when it signals; the second block is the time the
 *   engine's thread has to write the next packet before TavikDRV takes
 *   another block. With shorter packets a thread a millisecond late, which
 *   nothing would call late, leaves less than a block in the ring; the rest
 *   of that block plays as silence.
 * - No more packets than the ring holds packets of that least length: with
 *   more, the buffer would grow with every packet lengthened to a size no
 *   engine asked for, or be cut to 32 bits in the product. Such a count is
 *   refused, never given a shorter buffer.
 */
NTSTATUS CWaveRtStream::NotificationBufferBytes(ULONG NotificationCount, ULONG RequestedSize,
                                                ULONG *BufferBytes) const
{
    ULONG64 PacketFrames = RequestedSize / NotificationCount / FrameBytes();
    ULONG64 MinPacketFrames = m_DeviceBlockFrames != 0 ? DeviceLeadFrames() : 1;
    ULONG64 MaxPacketFrames = (m_RingCapacity - DeviceLeadFrames()) / 2;
    if ((ULONG64)NotificationCount * MinPacketFrames > m_RingCapacity) {
        return STATUS_INVALID_PARAMETER;
    }
    if (PacketFrames < MinPacketFrames) {
        PacketFrames = MinPacketFrames;
    }
    if (PacketFrames > MaxPacketFrames) {
        PacketFrames = MaxPacketFrames;
    }
    ULONG64 Bytes = PacketFrames * FrameBytes() * NotificationCount;
    if (PacketFrames == 0 || Bytes > MAXULONG) {
        return STATUS_INVALID_PARAMETER;
    }
    *BufferBytes = (ULONG)Bytes;
    return STATUS_SUCCESS;
}

/* 16- or 32-bit samples and at least one whole block. */
BOOLEAN CWaveRtStream::AcceptsBufferRequest(ULONG RequestedSize) const
{
    return (m_BitsPerSample == 16 || m_BitsPerSample == 32) && FrameBytes() != 0 && m_BlockAlign != 0 &&
           RequestedSize != 0 && RequestedSize >= m_BlockAlign;
}

/*
 * Both buffer requests. Polling mode (NotificationCount 0) registers the
 * ring before the pages and withdraws it when there are none; notification
 * mode registers it after the pages and gives the pages back when it fails,
 * so that no failed request leaves a ring with TavikDRV or pages with the
 * port stream.
 */
NTSTATUS CWaveRtStream::AllocateBuffer(ULONG NotificationCount, ULONG RequestedSize, PMDL *AudioBufferMdl,
                                       ULONG *ActualSize, ULONG *OffsetFromFirstPage, MEMORY_CACHING_TYPE *CacheType)
{
    PAGED_CODE();
    BOOLEAN Notification = NotificationCount != 0;
    ULONG Bytes = RequestedSize - RequestedSize % m_BlockAlign;
    BOOLEAN RingRegistered = FALSE;
    PMDL Mdl = nullptr;
    PUCHAR Mapping = nullptr;
    NTSTATUS Status;
    KIRQL Irql;

    /* A refused count leaves the buffer before it in place. */
    if (Notification) {
        Status = NotificationBufferBytes(NotificationCount, RequestedSize, &Bytes);
        if (!NT_SUCCESS(Status)) {
            return Status;
        }
    }
    /* A buffer replaces the one before it; nothing of the old one stays. */
    if (m_BufferMdl != nullptr) {
        FreeAudioBuffer(m_BufferMdl, m_BufferBytes);
    }
    if (!Notification) {
        m_PacketFrames = PollingPacketFrames(m_SamplesPerSec);
        Status = RegisterStreamRing();
        if (!NT_SUCCESS(Status)) {
            goto Exit;
        }
        RingRegistered = TRUE;
    }
    Status = AllocatePages(Bytes, &Mdl, &Mapping);
    if (!NT_SUCCESS(Status)) {
        goto Exit;
    }

    Irql = KeAcquireSpinLockRaiseToDpc(&m_Lock);
    m_Buffer = Mapping;
    m_BufferMdl = Mdl;
    m_BufferBytes = Bytes;
    m_NotificationCount = NotificationCount;
    if (Notification) {
        m_NotificationPeriodMs =
            m_AvgBytesPerSec != 0 ? (ULONG)((ULONG64)Bytes * 1000 / m_AvgBytesPerSec / NotificationCount) : 0;
        m_PacketFrames = Bytes / NotificationCount / FrameBytes();
    }
    KeReleaseSpinLock(&m_Lock, Irql);

    if (Notification) {
        Status = RegisterStreamRing();
        if (!NT_SUCCESS(Status)) {
            goto Exit;
        }
    }
    *AudioBufferMdl = Mdl;
    *ActualSize = Bytes;
    *OffsetFromFirstPage = 0;
    *CacheType = MmCached;

Exit:
    if (!NT_SUCCESS(Status)) {
        if (RingRegistered) {
            UnregisterStreamRing();
        }
        if (Mdl != nullptr) {
            FreeBuffer(Mdl);
        }
    }
    return Status;
}

/* The buffer fields go under the lock first, so that no transfer step uses
 * the pages while they are given back. */
VOID CWaveRtStream::FreeBuffer(PMDL AudioBufferMdl)
{
    KIRQL Irql = KeAcquireSpinLockRaiseToDpc(&m_Lock);
    PUCHAR Mapping = m_Buffer;
    m_Buffer = nullptr;
    m_BufferMdl = nullptr;
    m_BufferBytes = 0;
    m_NotificationCount = 0;
    KeReleaseSpinLock(&m_Lock, Irql);
    if (AudioBufferMdl != nullptr) {
        FreePages(AudioBufferMdl, Mapping);
    }
}

STDMETHODIMP CWaveRtStream::AllocateAudioBuffer(ULONG RequestedSize, PMDL *AudioBufferMdl, ULONG *ActualSize,
                                                ULONG *OffsetFromFirstPage, MEMORY_CACHING_TYPE *CacheType)
{
    if (!AcceptsBufferRequest(RequestedSize)) {
        return STATUS_UNSUCCESSFUL;
    }
    return AllocateBuffer(0, RequestedSize, AudioBufferMdl, ActualSize, OffsetFromFirstPage, CacheType);
}

STDMETHODIMP CWaveRtStream::AllocateBufferWithNotification(ULONG NotificationCount, ULONG RequestedSize,
                                                           PMDL *AudioBufferMdl, ULONG *ActualSize,
                                                           ULONG *OffsetFromFirstPage,
                                                           MEMORY_CACHING_TYPE *CacheType)
{
    if (!AcceptsBufferRequest(RequestedSize)) {
        return STATUS_UNSUCCESSFUL;
    }
    if (NotificationCount == 0 || RequestedSize % NotificationCount != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    return AllocateBuffer(NotificationCount, RequestedSize, AudioBufferMdl, ActualSize, OffsetFromFirstPage,
                          CacheType);
}

STDMETHODIMP_(VOID) CWaveRtStream::FreeAudioBuffer(PMDL AudioBufferMdl, ULONG BufferSize)
{
    PAGED_CODE();
    UnregisterStreamRing();
    FreeBuffer(AudioBufferMdl);
}

STDMETHODIMP_(VOID) CWaveRtStream::FreeBufferWithNotification(PMDL AudioBufferMdl, ULONG BufferSize)
{
    FreeAudioBuffer(AudioBufferMdl, BufferSize);
}

/* ---- notification events -------------------------------------------------------------- */

/* The node exists before TavikDRV is told, so a failed registration
 * leaves no event with TavikDRV that the caller would not unregister. */
STDMETHODIMP CWaveRtStream::RegisterNotificationEvent(PKEVENT NotificationEvent)
{
    PAGED_CODE();
    auto Node = (NOTIFICATION_NODE *)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(NOTIFICATION_NODE),
                                                            POOL_TAG_STREAM_DATA);
    if (Node == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (PLIST_ENTRY Link = m_NotificationList.Flink; Link != &m_NotificationList; Link = Link->Flink) {
        if (CONTAINING_RECORD(Link, NOTIFICATION_NODE, Links)->Event == NotificationEvent) {
            ExFreePoolWithTag(Node, POOL_TAG_STREAM_DATA);
            return STATUS_UNSUCCESSFUL;
        }
    }
    Node->Event = NotificationEvent;
    InsertTailList(&m_NotificationList, &Node->Links);
    SendNotificationEvent(NotificationEvent, m_PacketFrames);
    return STATUS_SUCCESS;
}

/* TavikDRV keeps one event per direction and entry: it is cleared whichever
 * event is named. */
STDMETHODIMP CWaveRtStream::UnregisterNotificationEvent(PKEVENT NotificationEvent)
{
    PAGED_CODE();
    SendNotificationEvent(nullptr, 0);
    for (PLIST_ENTRY Link = m_NotificationList.Flink; Link != &m_NotificationList; Link = Link->Flink) {
        auto Node = CONTAINING_RECORD(Link, NOTIFICATION_NODE, Links);
        if (Node->Event == NotificationEvent) {
            RemoveEntryList(&Node->Links);
            ExFreePoolWithTag(Node, POOL_TAG_STREAM_DATA);
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NOT_FOUND;
}

/* Nothing starts the timer; were it started, each period would make one
 * step, count a packet, report a glitch when no packet was announced since
 * the last period, and set the registered events. */
VOID CWaveRtStream::StreamTimerCallback(PEX_TIMER Timer, PVOID Context)
{
    auto Stream = static_cast<CWaveRtStream *>(Context);
    KIRQL Irql = KeAcquireSpinLockRaiseToDpc(&Stream->m_Lock);
    ULONG64 Moved = Stream->m_BytesMoved;
    ULONG LastWrite = Stream->m_LastWritePosition;
    BOOLEAN Unannounced = !Stream->m_WritePositionSet;
    Stream->m_WritePositionSet = FALSE;
    Stream->AdvanceTransfer(Stream->ReadPerformanceCounter());
    Stream->m_PacketCounter++;
    if (Unannounced) {
        Stream->TraceEngineEvent(EngineEventGlitch, Moved, LastWrite, GlitchRepeatedWritePosition, LastWrite);
    }
    KeReleaseSpinLock(&Stream->m_Lock, Irql);
    for (PLIST_ENTRY Link = Stream->m_NotificationList.Flink; Link != &Stream->m_NotificationList;
         Link = Link->Flink) {
        KeSetEvent(CONTAINING_RECORD(Link, NOTIFICATION_NODE, Links)->Event, IO_NO_INCREMENT, FALSE);
    }
}

/* ---- packets ----------------------------------------------------------------------------- */

STDMETHODIMP CWaveRtStream::GetReadPacket(ULONG *PacketNumber, DWORD *Flags, ULONG64 *PerformanceCounterValue,
                                          BOOL *MoreData)
{
    if (!NotificationMode()) {
        return STATUS_NOT_SUPPORTED;
    }
    *Flags = 0;
    ULONG64 Counter = ReadPerformanceCounter();
    NTSTATUS Status = STATUS_SUCCESS;
    KIRQL Irql = KeAcquireSpinLockRaiseToDpc(&m_Lock);
    if (m_State < KSSTATE_PAUSE || m_FormatGone) {
        Status = STATUS_INVALID_DEVICE_STATE;
    } else if (m_RingData == nullptr || RingFill(&m_Ring) < m_PacketFrames) {
        Status = STATUS_DEVICE_NOT_READY;
    } else {
        AdvanceTransfer(Counter);
        m_PacketCounter++;
    }
    KeReleaseSpinLock(&m_Lock, Irql);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }

    Irql = KeAcquireSpinLockRaiseToDpc(&m_Lock);
    ULONG64 BytesPerPacket = PacketBytes();
    ULONG64 Packets = m_PacketCounter;
    ULONG64 Moved = m_BytesMoved;
    ULONG64 RemainderHns = m_RemainderHns;
    ULONG64 TransferHns = m_LastTransferHns;
    ULONG Packet = (ULONG)(Packets - 1);
    BOOLEAN Repeated = Packet == m_LastReadPacket;
    if (!Repeated) {
        m_LastReadPacket = Packet;
    }
    KeReleaseSpinLock(&m_Lock, Irql);
    if (Repeated) {
        return STATUS_DEVICE_NOT_READY;
    }

    /*
     * The packet's time: the last transfer, less the time the bytes moved
     * lead the packet boundary by (with the sub-millisecond remainder of
     * the transfer times counted as bytes). The lead is signed, and the
     * conversion back to counter units goes by halves, so neither wraps.
     */
    ULONG64 AvgBytesPerSec = m_AvgBytesPerSec;
    LONGLONG LeadBytes = (LONGLONG)(Moved + AvgBytesPerSec * RemainderHns / HnsPerSecond) -
                         (LONGLONG)(Packets * BytesPerPacket);
    LONGLONG PacketHns = (LONGLONG)TransferHns;
    if (AvgBytesPerSec != 0) {
        PacketHns -= LeadBytes * (LONGLONG)HnsPerSecond / (LONGLONG)AvgBytesPerSec;
    }
    *PacketNumber = Packet;
    *PerformanceCounterValue =
        PacketHns > 0 ? ScaleByHalves((ULONG64)PacketHns, m_CounterFrequency, HnsPerSecond) : 0;
    *Flags = 0;
    *MoreData = FALSE;
    return STATUS_SUCCESS;
}

/*
 * The audio engine writes a packet into the buffer and announces it here.
 * The step that follows copies that packet - from its own offset - into the
 * ring, so that each announced packet reaches TavikDRV once and in order,
 * whatever the stream's running offset says.
 */
STDMETHODIMP CWaveRtStream::SetWritePacket(ULONG PacketNumber, DWORD Flags, ULONG EosPacketLength)
{
    /* The packet after the last one announced: in RUN that is the count
     * (GetPacketCount) + 1, before it packet 0. */
    KIRQL Irql = KeAcquireSpinLockRaiseToDpc(&m_Lock);
    ULONG Expected = (ULONG)m_PacketCounter;
    ULONG PacketCount = m_NotificationCount;
    ULONG BufferBytes = m_BufferBytes;
    BOOLEAN FormatGone = m_FormatGone;
    KeReleaseSpinLock(&m_Lock, Irql);
    if (PacketCount == 0) {
        return STATUS_NOT_SUPPORTED;
    }
    if (FormatGone) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    LONG Difference = (LONG)(PacketNumber - Expected);
    if (Difference < 0) {
        return STATUS_DATA_LATE_ERROR;
    }
    if (Difference > 0) {
        return STATUS_DATA_OVERRUN;
    }
    ULONG Offset = BufferBytes / PacketCount * (PacketNumber % PacketCount);
    if (Flags & KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM) {
        return STATUS_INVALID_PARAMETER;
    }

    Irql = KeAcquireSpinLockRaiseToDpc(&m_Lock);
    NTSTATUS Status = SetWritePosition(Offset);
    KeReleaseSpinLock(&m_Lock, Irql);

    /* A packet the ring cannot take whole is not taken at all: TavikDRV is
     * more than a packet behind, and the engine learns it here instead of
     * losing the packet's frames. Buffers are sized so that this does not
     * happen while TavikDRV plays. */
    Irql = KeAcquireSpinLockRaiseToDpc(&m_Lock);
    if (m_RingData != nullptr && m_RingCapacity - RingFill(&m_Ring) < m_PacketFrames) {
        Status = STATUS_DATA_OVERRUN;
    } else {
        AdvanceTransferFrom(ReadPerformanceCounter(), Offset);
        m_PacketCounter++;
    }
    KeReleaseSpinLock(&m_Lock, Irql);
    return Status;
}

NTSTATUS CWaveRtStream::SetWritePosition(ULONG Offset)
{
    if (Offset > m_BufferBytes) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    TraceEngineEvent(EngineEventWritePosition, m_BytesMoved, m_LastWritePosition, Offset, 0);
    if (NotificationMode() && m_NotificationPeriodMs != 0 && Offset == m_LastWritePosition) {
        TraceEngineEvent(EngineEventGlitch, m_BytesMoved, m_LastWritePosition, GlitchRepeatedWritePosition, Offset);
    }
    m_LastWritePosition = Offset;
    m_WritePositionSet = TRUE;
    return STATUS_SUCCESS;
}

VOID CWaveRtStream::TraceEngineEvent(ULONG EventType, ULONG64 Data1, ULONG64 Data2, ULONG64 Data3, ULONG64 Data4)
{
    if (m_Adapter != nullptr) {
        m_Adapter->TraceEngineEvent(EventType, Data1, Data2, Data3, Data4);
    }
}

STDMETHODIMP CWaveRtStream::GetOutputStreamPresentationPosition(PKSAUDIO_PRESENTATION_POSITION PresentationPosition)
{
    if (!NotificationMode()) {
        return STATUS_NOT_SUPPORTED;
    }
    ULONG64 Moved = 0;
    ULONG64 Counter = 0;
    GetStreamPositions(&Moved, nullptr, &Counter);
    PresentationPosition->u64PositionInBlock =
        m_AvgBytesPerSec != 0 ? (ULONG64)m_SamplesPerSec * Moved / m_AvgBytesPerSec : 0;
    PresentationPosition->u64QPCPosition = Counter;
    return STATUS_SUCCESS;
}

/*
 * Windows' audio engine reads the count as the packets the device has
 * completely taken from the buffer: packet `count` is the one it is taking
 * now, and the engine writes count + 1 next. Here the device takes a packet
 * from the buffer when it is announced, and TavikDRV signals the engine
 * once per packet it has played; so of the packets taken, the newest is the
 * one in progress, and the count is one less than the packets announced.
 * With it the engine's numbers run on without a gap: packet 0 before RUN,
 * then 1, 2, ... one per notification. A step here would copy a packet the
 * engine has not written yet, so the count is only read.
 */
STDMETHODIMP CWaveRtStream::GetPacketCount(ULONG *PacketCount)
{
    if (!NotificationMode()) {
        return STATUS_NOT_SUPPORTED;
    }
    KIRQL Irql = KeAcquireSpinLockRaiseToDpc(&m_Lock);
    *PacketCount = m_PacketCounter != 0 ? (ULONG)(m_PacketCounter - 1) : 0;
    KeReleaseSpinLock(&m_Lock, Irql);
    return STATUS_SUCCESS;
}

/* ---- transfer steps ---------------------------------------------------------------------------- */

/* What one step moves, in bytes of the cyclic buffer. No buffer or no ring
 * moves nothing. */
ULONG CWaveRtStream::TransferBytes()
{
    if (m_BufferBytes == 0 || m_Buffer == nullptr || m_RingData == nullptr) {
        return 0;
    }
    ULONG Fill = RingFill(&m_Ring);
    ULONG PacketBytes = m_PacketFrames * FrameBytes();
    if (NotificationMode()) {
        if (m_Capture) {
            return Fill >= m_PacketFrames ? PacketBytes : 0;
        }
        return PacketBytes;
    }
    ULONG Bytes = m_Capture ? Fill * FrameBytes() : (Fill <= PollingRenderFillLimit(m_SamplesPerSec) ? PacketBytes : 0);
    /* A polling step stays below one buffer: a longer run would copy buffer
     * bytes twice, and a whole buffer would leave the position where it was,
     * so the engine could not see it move. What capture leaves in the ring
     * goes at the next step. */
    ULONG StepLimit = (m_BufferBytes - 1) / FrameBytes() * FrameBytes();
    return Bytes < StepLimit ? Bytes : StepLimit;
}

VOID CWaveRtStream::AdvanceTransfer(ULONG64 PerformanceCounter)
{
    AdvanceTransferFrom(PerformanceCounter, m_BytesMoved);
}

VOID CWaveRtStream::AdvanceTransferFrom(ULONG64 PerformanceCounter, ULONG64 StartByte)
{
    ULONG64 Hns = PerformanceCounterToHns(PerformanceCounter, m_CounterFrequency);
    m_RemainderHns = (Hns - m_LastTransferHns + m_RemainderHns) % HnsPerMillisecond;
    ULONG Bytes = TransferBytes();
    if (Bytes != 0) {
        (this->*(m_Capture ? m_CaptureCopy : m_RenderCopy))(StartByte, Bytes);
        m_BufferOffset = (m_BufferOffset + Bytes) % m_BufferBytes;
        m_BytesMoved += Bytes;
    }
    m_LastTransferHns = Hns;
}

/* ---- copy routines ------------------------------------------------------------------------------- */

namespace {

/* The cyclic buffer from StartByte on, in pieces that end where the buffer
 * wraps, each handed over as whole frames. */
template <typename PIECE>
VOID ForEachBufferPiece(PUCHAR Buffer, ULONG BufferBytes, ULONG FrameBytes, ULONG64 StartByte, ULONG Bytes,
                        PIECE &&Piece)
{
    while (Bytes != 0 && BufferBytes != 0) {
        ULONG Offset = (ULONG)(StartByte % BufferBytes);
        ULONG PieceBytes = Bytes < BufferBytes - Offset ? Bytes : BufferBytes - Offset;
        Piece(Buffer + Offset, PieceBytes / FrameBytes);
        StartByte += PieceBytes;
        Bytes -= PieceBytes;
    }
}

VOID ReportShortRead(ULONG Asked, ULONG Read)
{
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "Input Read Error soll %d  aber nicht ist %d\n", Asked, Read);
}

/* A 16-bit sample travels as the upper two bytes of its 32-bit ring slot. */
inline LONG RingSampleFrom16(SHORT Sample)
{
    return (LONG)((ULONG)(USHORT)Sample << 16);
}

inline SHORT SampleFromRing(LONG Sample)
{
    return (SHORT)((ULONG)Sample >> 16);
}

/* The samples of the Frame-th element of a two-region peek. */
inline PLONG RingFrameSamples(const RING_REGIONS &Regions, ULONG Frame, ULONG ElementBytes)
{
    PUCHAR Element = Frame < Regions.FirstCount
                         ? (PUCHAR)Regions.First + (SIZE_T)Frame * ElementBytes
                         : (PUCHAR)Regions.Second + (SIZE_T)(Frame - Regions.FirstCount) * ElementBytes;
    return (PLONG)Element;
}

} // namespace

VOID CWaveRtStream::ChooseCopyRoutines()
{
    if (m_BitsPerSample >= 32) {
        m_RenderCopy = &CWaveRtStream::CopyBufferToRing32;
        m_CaptureCopy = &CWaveRtStream::CopyRingToBuffer32;
        return;
    }
    /* Below 32 bits one member serves every channel count; the count only
     * names the layout in the trace. */
    m_RenderCopy = &CWaveRtStream::CopyBufferToRing16;
    m_CaptureCopy = &CWaveRtStream::CopyRingToBuffer16;
    PCSTR Layout;
    switch (m_Channels) {
    case 2:
        Layout = "Bit %d STERO NEU %d\n";
        break;
    case 4:
        Layout = "Bit %d QUADRO %d\n";
        break;
    case 6:
        Layout = "Bit %d 5.1 %d\n";
        break;
    case 8:
        Layout = "Bit %d 7.1 %d\n";
        break;
    default:
        Layout = "Bit %d STERO %d\n";
        break;
    }
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_INFO_LEVEL, Layout, m_BitsPerSample, m_Channels);
}

/* Frames beyond the ring's free space are dropped: TavikDRV is behind. */
VOID CWaveRtStream::CopyBufferToRing32(ULONG64 StartByte, ULONG Bytes)
{
    ForEachBufferPiece(m_Buffer, m_BufferBytes, FrameBytes(), StartByte, Bytes,
                       [this](PUCHAR Piece, ULONG Frames) { RingWrite(&m_Ring, Piece, Frames); });
}

VOID CWaveRtStream::CopyRingToBuffer32(ULONG64 StartByte, ULONG Bytes)
{
    ForEachBufferPiece(m_Buffer, m_BufferBytes, FrameBytes(), StartByte, Bytes, [this](PUCHAR Piece, ULONG Frames) {
        ULONG Read = RingRead(&m_Ring, Piece, Frames);
        if (Read < Frames) {
            ReportShortRead(Frames, Read);
        }
    });
}

VOID CWaveRtStream::CopyBufferToRing16(ULONG64 StartByte, ULONG Bytes)
{
    ULONG Channels = m_Channels;
    ForEachBufferPiece(m_Buffer, m_BufferBytes, FrameBytes(), StartByte, Bytes,
                       [this, Channels](PUCHAR Piece, ULONG Frames) {
                           RING_REGIONS Regions = RingPeekWrite(&m_Ring, Frames);
                           auto Source = (const SHORT *)Piece;
                           for (ULONG Frame = 0; Frame < Regions.Count; Frame++) {
                               PLONG Slot = RingFrameSamples(Regions, Frame, m_Ring.ElementBytes);
                               for (ULONG Channel = 0; Channel < Channels; Channel++) {
                                   Slot[Channel] = RingSampleFrom16(Source[(SIZE_T)Frame * Channels + Channel]);
                               }
                           }
                           RingAdvanceWrite(&m_Ring, Regions.Count);
                       });
}

VOID CWaveRtStream::CopyRingToBuffer16(ULONG64 StartByte, ULONG Bytes)
{
    ULONG Channels = m_Channels;
    ForEachBufferPiece(m_Buffer, m_BufferBytes, FrameBytes(), StartByte, Bytes,
                       [this, Channels](PUCHAR Piece, ULONG Frames) {
                           RING_REGIONS Regions = RingPeekRead(&m_Ring, Frames);
                           auto Target = (SHORT *)Piece;
                           for (ULONG Frame = 0; Frame < Regions.Count; Frame++) {
                               const LONG *Slot = RingFrameSamples(Regions, Frame, m_Ring.ElementBytes);
                               for (ULONG Channel = 0; Channel < Channels; Channel++) {
                                   Target[(SIZE_T)Frame * Channels + Channel] = SampleFromRing(Slot[Channel]);
                               }
                           }
                           RingAdvanceRead(&m_Ring, Regions.Count);
                           if (Regions.Count < Frames) {
                               ReportShortRead(Frames, Regions.Count);
                           }
                       });
}

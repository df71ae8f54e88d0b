/*
 * WaveRtUnitFixture.cpp - the fakes and helpers of WaveRtUnitFixture.h.
 *
 * Host test code on the stand-in kernel.
 */
#include "WaveRtUnitFixture.h"

#include <KernelHost.h>
#include <KsClient.h>

#include <cstring>

namespace {

bool IsLivePoolBlock(const void *Address)
{
    for (const KH_POOL_BLOCK_INFO &Block : KhPoolBlocks()) {
        // The range is half-open: for a block at 0x1000 of 0x100 bytes, 0x10FF counts as live and
        // 0x1100 does not.
        if (Address >= Block.Address && (const UCHAR *)Address < (const UCHAR *)Block.Address + Block.Bytes) {
            return true;
        }
    }
    return false;
}

} // namespace

/* ---- FakeTavikDrv ------------------------------------------------------------------ */

CONTROL_DIRECT_INTERFACE FakeTavikDrv::Interface()
{
    // Core is this, so Dispatch can get back to the fake; the record is only valid while the fake
    // lives. StartRateHz copies RateHz now, so a later change to RateHz reaches only the
    // GET_SAMPLE_RATE answers, not this record.
    CONTROL_DIRECT_INTERFACE Record{};
    Record.Size = sizeof(Record);
    Record.Version = CONTROL_DIRECT_INTERFACE_VERSION;
    Record.MessageDisPatch = Dispatch;
    Record.Core = this;
    Record.StartRateHz = RateHz;
    Record.Flag = 1;
    return Record;
}

// Every call appends one message carrying its code, including unknown codes, so Codes() shows the
// exact call order. Payloads are copied only for the codes handled below.
VOID FakeTavikDrv::Dispatch(PVOID Core, ULONG Code, PVOID Payload)
{
    auto Drv = static_cast<FakeTavikDrv *>(Core);
    DIRECT_MESSAGE Message{};
    Message.Code = Code;
    switch (Code) {
    case CTLMSG_GET_SAMPLE_RATE:
        // The rate is written into Second and the buffer size (below) into First; the other half
        // of the pair is left as the caller set it.
        static_cast<PCTLMSG_VALUE_PAIR>(Payload)->Second = Drv->RateHz;
        break;
    case CTLMSG_GET_BUFFER_SIZE:
        static_cast<PCTLMSG_VALUE_PAIR>(Payload)->First = Drv->BufferFrames;
        break;
    case CTLMSG_START_CHANNELS:
    case CTLMSG_STOP_CHANNELS:
        Message.Channels = *static_cast<PCTLMSG_CHANNEL_INFO>(Payload);
        break;
    // The low bit of Direction picks the slot; TearDown treats slot 0 as render and slot 1 as
    // capture. A null Ring withdraws the registration.
    case CTLMSG_REGISTER_RING: {
        Message.Ring = *static_cast<PCTLMSG_RING_INFO>(Payload);
        PSHARED_RING &Slot = Drv->Rings[Message.Ring.Direction & 1];
        // The ring already in the slot is being let go here, whether it is withdrawn or replaced,
        // so its data must still be a live pool block at this moment.
        if (Slot != nullptr && !IsLivePoolBlock(Slot->Data)) {
            Drv->Faults.push_back("a ring was withdrawn after its data was freed");
        }
        if (Message.Ring.Ring != nullptr && !IsLivePoolBlock(Message.Ring.Ring->Data)) {
            Drv->Faults.push_back("a ring was registered without live data");
        }
        // Slot refers into Rings, so this assignment changes the fake's state. TearDown expects
        // both slots to be null again by the end of each test.
        Slot = Message.Ring.Ring;
        break;
    }
    case CTLMSG_REGISTER_NOTIFICATION:
        Message.Event = *static_cast<PCTLMSG_EVENT_INFO>(Payload);
        // Events are kept per direction in the same way; registering a null event clears the slot,
        // and TearDown checks that both slots end up null.
        Drv->Events[Message.Event.Direction & 1] = Message.Event.Event;
        break;
    default:
        break;
    }
    Drv->Messages.push_back(Message);
}

// Returns the codes in the order Dispatch received them. Clear() empties this history but leaves
// Rings and Events untouched.
std::vector<ULONG> FakeTavikDrv::Codes() const
{
    std::vector<ULONG> Codes;
    for (const DIRECT_MESSAGE &Message : Messages) {
        Codes.push_back(Message.Code);
    }
    return Codes;
}

/* ---- adapter, port, port stream --------------------------------------------------------- */

STDMETHODIMP FakeAdapter::QueryInterface(REFIID InterfaceId, PVOID *Interface)
{
    // Each successful query adds a reference, so every one must be matched by a Release for
    // TearDown's References == 0 check to pass.
    if (InterfaceId == IID_IUnknown || InterfaceId == IID_IAdapterCore) {
        *Interface = (PADAPTERCORE)this;
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP FakePort::QueryInterface(REFIID InterfaceId, PVOID *Interface)
{
    // The DRM and event interfaces are handed out only while their Offer flags are set, which lets
    // a test withhold either one. Any match adds exactly one reference.
    if (InterfaceId == IID_IUnknown || InterfaceId == IID_IPort || InterfaceId == IID_IPortWaveRT) {
        *Interface = (PPORTWAVERT)this;
    } else if (OfferDrm && (InterfaceId == IID_IDrmPort || InterfaceId == IID_IDrmPort2)) {
        *Interface = (PDRMPORT2)this;
    } else if (OfferEvents && InterfaceId == IID_IPortEvents) {
        *Interface = (PPORTEVENTS)this;
    } else {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP FakePortStream::QueryInterface(REFIID InterfaceId, PVOID *Interface)
{
    if (InterfaceId == IID_IUnknown || InterfaceId == IID_IPortWaveRTStream) {
        *Interface = (PPORTWAVERTSTREAM)this;
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// FailPages or a zero size returns null before anything is allocated. The pool block is rounded up
// to whole pages while the MDL covers only TotalBytes: with 4096-byte pages, 5000 bytes allocates
// 8192 and describes 5000.
STDMETHODIMP_(PMDL) FakePortStream::AllocatePagesForMdl(PHYSICAL_ADDRESS HighAddress, SIZE_T TotalBytes)
{
    if (FailPages || TotalBytes == 0) {
        return nullptr;
    }
    PVOID Pages = ExAllocatePoolWithTag(NonPagedPoolNx, ROUND_TO_PAGES(TotalBytes), FakeTag);
    PMDL Mdl = Pages != nullptr ? IoAllocateMdl(Pages, (ULONG)TotalBytes, FALSE, FALSE, nullptr) : nullptr;
    // If the MDL cannot be made, the pages are freed here, so Allocated only ever counts buffers
    // that were actually returned.
    if (Mdl == nullptr) {
        if (Pages != nullptr) {
            ExFreePoolWithTag(Pages, FakeTag);
        }
        return nullptr;
    }
    /* Stale bytes, not zeros: a copy of a packet the engine never wrote
     * shows up as garbage. */
    memset(Pages, 0xA5, ROUND_TO_PAGES(TotalBytes));
    MmBuildMdlForNonPagedPool(Mdl);
    Allocated++;
    return Mdl;
}

// Pool is already mapped, so mapping just hands back the MDL's own virtual address and ignores
// CacheType; Mapped counts the mappings that are still open.
STDMETHODIMP_(PVOID) FakePortStream::MapAllocatedPages(PMDL Mdl, MEMORY_CACHING_TYPE CacheType)
{
    if (FailMapping) {
        return nullptr;
    }
    Mapped++;
    return MmGetMdlVirtualAddress(Mdl);
}

STDMETHODIMP_(VOID) FakePortStream::UnmapAllocatedPages(PVOID BaseAddress, PMDL Mdl)
{
    EXPECT_EQ(BaseAddress, MmGetMdlVirtualAddress(Mdl)) << "unmapped at another address than mapped";
    Mapped--;
}

STDMETHODIMP_(VOID) FakePortStream::FreePagesFromMdl(PMDL Mdl)
{
    // This works because AllocatePagesForMdl built the MDL at the start of the pool block, so the
    // MDL's virtual address is the block to free.
    ExFreePoolWithTag(MmGetMdlVirtualAddress(Mdl), FakeTag);
    IoFreeMdl(Mdl);
    Allocated--;
}

/* ---- formats and samples -------------------------------------------------------------------- */

std::vector<UCHAR> MakeModeList(const GUID &Mode)
{
    // Builds a list whose Size covers the whole struct and whose Count is 1, followed by one
    // attribute sized as the attribute itself, with flags 0, carrying Mode.
    struct {
        KSMULTIPLE_ITEM List;
        KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE Attribute;
    } Bytes = {{sizeof(Bytes), 1}, {{sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE}, Mode}};
    // The assertion checks there is no padding: an 8-byte list header plus a 24-byte attribute
    // header and a 16-byte mode GUID.
    static_assert(sizeof(Bytes) == 48, "list header and one mode attribute");
    const UCHAR *Start = (const UCHAR *)&Bytes;
    return std::vector<UCHAR>(Start, Start + sizeof(Bytes));
}

std::vector<UCHAR> MakeFormat(const WAVE_FORMAT_SPEC &Spec, const GUID *Mode)
{
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE Format{};
    // FormatSize is chosen by Extensible, not taken from sizeof(Format). The byte vector below
    // always holds the whole extensible struct; only FormatSize, wFormatTag and cbSize tell the
    // two forms apart.
    Format.DataFormat.FormatSize = Spec.Extensible ? WAVE_EXTENSIBLE_FORMAT_BYTES : WAVE_PLAIN_FORMAT_BYTES;
    Format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    Format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    Format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    WAVEFORMATEXTENSIBLE &Wave = Format.WaveFormatExt;
    Wave.Format.wFormatTag = Spec.Extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM;
    Wave.Format.nChannels = Spec.Channels;
    Wave.Format.nSamplesPerSec = Spec.RateHz;
    // With the defaults this is 48000 * 8 = 384000 bytes per second.
    Wave.Format.nAvgBytesPerSec = Spec.RateHz * Spec.BlockAlign;
    Wave.Format.nBlockAlign = Spec.BlockAlign;
    Wave.Format.wBitsPerSample = Spec.BitsPerSample;
    Wave.Format.cbSize = Spec.Extensible ? WAVEFORMATEXTENSIBLE_EXTRA_BYTES : 0;
    if (Spec.Extensible) {
        Wave.Samples.wValidBitsPerSample = Spec.ValidBitsPerSample;
        Wave.dwChannelMask = Spec.ChannelMask;
        Wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    }
    std::vector<UCHAR> Bytes((const UCHAR *)&Format, (const UCHAR *)&Format + sizeof(Format));
    // With a Mode, the bytes are passed through tavik::ks::withModeAttribute; otherwise they are
    // returned as built.
    return Mode != nullptr ? tavik::ks::withModeAttribute(std::move(Bytes), *Mode) : Bytes;
}

// Writes interleaved stereo 32-bit samples, frame f at indices 2f and 2f + 1, so Destination must
// hold 8 * Frames bytes. Starting at FirstFrame 10, the first frame holds 20 << 8 = 5120 and 21 <<
// 8 = 5376.
void FillCounterFrames(PUCHAR Destination, ULONG64 FirstFrame, ULONG Frames)
{
    auto Samples = (PLONG)Destination;
    for (ULONG Frame = 0; Frame < Frames; Frame++) {
        Samples[2 * Frame] = CounterRingSample(FirstFrame + Frame, 0);
        Samples[2 * Frame + 1] = CounterRingSample(FirstFrame + Frame, 1);
    }
}

ULONG FirstCounterBreak(const LONG *Samples, ULONG64 FirstFrame, ULONG Frames)
{
    for (ULONG Frame = 0; Frame < Frames; Frame++) {
        if (Samples[2 * Frame] != CounterRingSample(FirstFrame + Frame, 0) ||
            Samples[2 * Frame + 1] != CounterRingSample(FirstFrame + Frame, 1)) {
            // The result is an index counted from Samples, not an absolute frame number.
            return Frame;
        }
    }
    return Frames;
}

/* ---- the fixture ------------------------------------------------------------------------------- */

void STREAM_HANDLES::Release()
{
    // Releases each interface that is not null once, with Stream released last.
    for (PUNKNOWN Interface : {(PUNKNOWN)Drm, (PUNKNOWN)Input, (PUNKNOWN)Output, (PUNKNOWN)Notification,
                               (PUNKNOWN)Stream}) {
        if (Interface != nullptr) {
            Interface->Release();
        }
    }
    *this = STREAM_HANDLES{};
}

void WaveRtUnitTest::SetUp()
{
    KernelTest::SetUp();
    Fdo.DeviceExtension = &Extension;
    Extension.ControlDirectInterface = Drv.Interface();
    RenderPair.DeviceType = ENDPOINT_DEVICE_TYPE_RENDER;
    RenderPair.WaveCreate = CreateWaveRtMiniport;
    RenderPair.WaveDescriptor = &SpeakerWaveFilterDescriptor;
    RenderPair.MaxChannels = 2;
    RenderPair.PinFormats = RenderPinFormats;
    RenderPair.PinFormatCount = SIZEOF_ARRAY(RenderPinFormats);
    // The capture pair is copied only after the render fields are set, so it shares WaveCreate and
    // MaxChannels and overrides the type, the descriptor and the pin formats.
    CapturePair = RenderPair;
    CapturePair.DeviceType = ENDPOINT_DEVICE_TYPE_CAPTURE;
    CapturePair.WaveDescriptor = &MicWaveFilterDescriptor;
    CapturePair.PinFormats = CapturePinFormats;
    CapturePair.PinFormatCount = SIZEOF_ARRAY(CapturePinFormats);
}

void WaveRtUnitTest::TearDown()
{
    // The miniports are released first, so the references, rings and events they hold are given
    // back before the counts below are checked.
    for (PMINIPORTWAVERT Interface : Miniports) {
        Interface->Release();
    }
    Miniports.clear();
    EXPECT_EQ(Adapter.References, 0) << "references on the adapter left";
    EXPECT_EQ(Port.References, 0) << "references on the port left";
    EXPECT_EQ(PortStream.References, 0) << "references on the port stream left";
    EXPECT_EQ(PortStream.Allocated, 0) << "cyclic buffer pages not given back";
    EXPECT_EQ(PortStream.Mapped, 0) << "cyclic buffer mappings not undone";
    EXPECT_EQ(Drv.Rings[0], nullptr) << "a render ring left with TavikDRV";
    EXPECT_EQ(Drv.Rings[1], nullptr) << "a capture ring left with TavikDRV";
    EXPECT_EQ(Drv.Events[0], nullptr) << "a render event left with TavikDRV";
    EXPECT_EQ(Drv.Events[1], nullptr) << "a capture event left with TavikDRV";
    for (const std::string &Fault : Drv.Faults) {
        ADD_FAILURE() << "TavikDRV: " << Fault;
    }
    // The base TearDown runs last, so its pool leak check comes after the fakes' own checks.
    KernelTest::TearDown();
}

PMINIPORTWAVERT WaveRtUnitTest::CreateMiniport(bool Capture)
{
    PUNKNOWN Unknown = nullptr;
    PMINIPORTWAVERT Interface = nullptr;
    EXPECT_EQ(CreateWaveRtMiniport(&Unknown, CLSID_PortWaveRT, nullptr, NonPagedPoolNx, (PUNKNOWN)&Adapter, nullptr,
                                   Capture ? &CapturePair : &RenderPair),
              STATUS_SUCCESS);
    if (Unknown == nullptr) {
        return nullptr;
    }
    // The creation reference is dropped after the query, leaving only the queried one, which
    // TearDown releases.
    EXPECT_EQ(Unknown->QueryInterface(IID_IMiniportWaveRT, (PVOID *)&Interface), STATUS_SUCCESS);
    Unknown->Release();
    EXPECT_EQ(Interface->Init((PUNKNOWN)&Adapter, nullptr, &Port), STATUS_SUCCESS);
    Miniports.push_back(Interface);
    return Interface;
}

NTSTATUS WaveRtUnitTest::NewStream(PMINIPORTWAVERT Miniport, bool Capture, const std::vector<UCHAR> &Format,
                                   STREAM_HANDLES *Handles)
{
    *Handles = STREAM_HANDLES{};
    ULONG Pin = Capture ? (ULONG)MicWavePinStreaming : (ULONG)SpeakerWavePinStreaming;
    // NewStream takes a non-const format pointer, so the miniport gets a copy and the caller's
    // vector stays untouched.
    std::vector<UCHAR> Copy = Format;
    NTSTATUS Status = Miniport->NewStream(&Handles->Stream, &PortStream, Pin, Capture, (PKSDATAFORMAT)Copy.data());
    if (!NT_SUCCESS(Status)) {
        EXPECT_EQ(Handles->Stream, nullptr) << "a failed NewStream handed out a stream";
        return Status;
    }
    // These four interfaces are optional; each one that is handed out holds its own reference,
    // which STREAM_HANDLES::Release gives back.
    Handles->Stream->QueryInterface(IID_IMiniportWaveRTStreamNotification, (PVOID *)&Handles->Notification);
    Handles->Stream->QueryInterface(IID_IMiniportWaveRTOutputStream, (PVOID *)&Handles->Output);
    Handles->Stream->QueryInterface(IID_IMiniportWaveRTInputStream, (PVOID *)&Handles->Input);
    Handles->Stream->QueryInterface(IID_IDrmAudioStream, (PVOID *)&Handles->Drm);
    return Status;
}

STREAM_HANDLES WaveRtUnitTest::OpenStream(PMINIPORTWAVERT Miniport, bool Capture)
{
    WAVE_FORMAT_SPEC Spec;
    // The default spec is stereo, a 32-bit container with 24 valid bits, in the extensible form,
    // at the fake driver's rate.
    Spec.RateHz = Drv.RateHz;
    STREAM_HANDLES Handles;
    EXPECT_EQ(NewStream(Miniport, Capture, MakeFormat(Spec, &AUDIO_SIGNALPROCESSINGMODE_RAW), &Handles),
              STATUS_SUCCESS);
    return Handles;
}

NTSTATUS WaveRtUnitTest::AllocateNotification(const STREAM_HANDLES &Handles, ULONG Count, ULONG Bytes,
                                              CYCLIC_BUFFER *Buffer)
{
    ULONG Offset = 0;
    // The cache type starts as MmNonCached, so the check below proves the miniport actually wrote
    // MmCached.
    MEMORY_CACHING_TYPE CacheType = MmNonCached;
    NTSTATUS Status = Handles.Notification->AllocateBufferWithNotification(Count, Bytes, &Buffer->Mdl, &Buffer->Bytes,
                                                                           &Offset, &CacheType);
    if (NT_SUCCESS(Status)) {
        EXPECT_EQ(CacheType, MmCached);
        // The engine's view of the buffer starts Offset bytes into the MDL's mapping.
        Buffer->Address = (PUCHAR)MmGetMdlVirtualAddress(Buffer->Mdl) + Offset;
    }
    return Status;
}

NTSTATUS WaveRtUnitTest::AllocatePolling(const STREAM_HANDLES &Handles, ULONG Bytes, CYCLIC_BUFFER *Buffer)
{
    ULONG Offset = 0;
    MEMORY_CACHING_TYPE CacheType = MmNonCached;
    NTSTATUS Status =
        Handles.Stream->AllocateAudioBuffer(Bytes, &Buffer->Mdl, &Buffer->Bytes, &Offset, &CacheType);
    if (NT_SUCCESS(Status)) {
        Buffer->Address = (PUCHAR)MmGetMdlVirtualAddress(Buffer->Mdl) + Offset;
    }
    return Status;
}

void WaveRtUnitTest::SetState(const STREAM_HANDLES &Handles, KSSTATE State)
{
    EXPECT_EQ(Handles.Stream->SetState(State), STATUS_SUCCESS);
}

void WaveRtUnitTest::ExpectRegisteredRingsAlive()
{
    // Unlike Dispatch, which checks only at registration and withdrawal, this checks the rings
    // that are still registered at the moment it is called.
    for (PSHARED_RING Ring : Drv.Rings) {
        if (Ring != nullptr) {
            EXPECT_TRUE(IsLivePoolBlock(Ring->Data)) << "TavikDRV holds a ring whose data is gone";
        }
    }
}

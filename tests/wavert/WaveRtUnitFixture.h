/*
 * WaveRtUnitFixture.h - the WaveRT miniport and its streams on their own:
 * a fake TavikDRV behind a ControlDirectInterface that records every
 * MessageDisPatch call, a functional device object whose extension holds
 * that record, a fake adapter, WaveRT port and port stream, and helpers that
 * build formats and drive streams the way the audio engine does.
 *
 * Host test code on the stand-in kernel, verifier on: every test ends with
 * the pool checked for leaks (KernelTest) and the fakes' references back
 * where they started.
 */
#pragma once

#include <KernelTestFixture.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WaveRtMiniport.h"
#include "WaveRtStream.h"

/* The fakes' own allocations. */
constexpr ULONG FakeTag = 'ekaF'; /* Fake */

/* ---- TavikDRV -------------------------------------------------------------- */

struct DIRECT_MESSAGE {
    ULONG Code;
    CTLMSG_CHANNEL_INFO Channels; /* codes 3 and 4 */
    CTLMSG_RING_INFO Ring;        /* code 24 */
    CTLMSG_EVENT_INFO Event;      /* code 25 */
};

/* What TavikDRV's MessageDisPatch would see: the messages in order, the ring
 * and event registered per direction, the answers to the value queries. A
 * ring withdrawn or replaced must still be alive when TavikDRV lets go of
 * it: the fake checks its data is a pool block at that moment. */
class FakeTavikDrv {
public:
    ULONG RateHz = 48000;
    ULONG BufferFrames = 128; /* two blocks and a URB (304 frames) fit a 10 ms packet at 48 kHz */
    std::vector<DIRECT_MESSAGE> Messages;
    PSHARED_RING Rings[2] = {};
    PKEVENT Events[2] = {};
    std::vector<std::string> Faults; /* what TavikDRV would have suffered */

    CONTROL_DIRECT_INTERFACE Interface();
    static VOID Dispatch(PVOID Core, ULONG Code, PVOID Payload);
    std::vector<ULONG> Codes() const;
    void Clear() { Messages.clear(); }
};

/* ---- the adapter and its device ----------------------------------------------- */

struct ENGINE_EVENT {
    ULONG Type;
    ULONG64 Data[4];
};

class FakeAdapter final : public IAdapterCore {
public:
    explicit FakeAdapter(PDEVICE_OBJECT Fdo) : m_Fdo(Fdo) {}
    LONG References = 0;
    std::vector<ENGINE_EVENT> EngineEvents;

    STDMETHODIMP QueryInterface(REFIID InterfaceId, PVOID *Interface) override;
    STDMETHODIMP_(ULONG) AddRef() override { return (ULONG)InterlockedIncrement(&References); }
    STDMETHODIMP_(ULONG) Release() override { return (ULONG)InterlockedDecrement(&References); }
    STDMETHODIMP InitAdapter(PDEVICE_OBJECT) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(PDEVICE_OBJECT) GetDeviceObject() override { return m_Fdo; }
    STDMETHODIMP_(PDEVICE_OBJECT) GetPhysicalDeviceObject() override { return nullptr; }
    STDMETHODIMP_(WDFDEVICE) GetWdfDevice() override { return nullptr; }
    STDMETHODIMP_(VOID) SetHeldInterface(PUNKNOWN) override {}
    STDMETHODIMP_(BOOL) GetMixerDeviceSpecificBool() override { return FALSE; }
    STDMETHODIMP_(VOID) SetMixerDeviceSpecificBool(BOOL) override {}
    STDMETHODIMP_(LONG) GetMixerDeviceSpecificSigned() override { return 0; }
    STDMETHODIMP_(VOID) SetMixerDeviceSpecificSigned(LONG) override {}
    STDMETHODIMP_(ULONG) GetMixerDeviceSpecificUnsigned() override { return 0; }
    STDMETHODIMP_(VOID) SetMixerDeviceSpecificUnsigned(ULONG) override {}
    STDMETHODIMP_(BOOL) GetMixerMute(ULONG) override { return FALSE; }
    STDMETHODIMP_(VOID) SetMixerMute(ULONG, BOOL) override {}
    STDMETHODIMP_(ULONG) GetMixerMux() override { return 0; }
    STDMETHODIMP_(VOID) SetMixerMux(ULONG) override {}
    STDMETHODIMP_(LONG) GetMixerVolume(ULONG) override { return 0; }
    STDMETHODIMP_(VOID) SetMixerVolume(ULONG, LONG) override {}
    STDMETHODIMP_(LONG) GetMixerPeakMeter(ULONG) override { return 0; }
    STDMETHODIMP_(VOID) MixerReset() override {}
    STDMETHODIMP TraceEngineEvent(ULONG EventType, ULONGLONG Data1, ULONGLONG Data2, ULONGLONG Data3,
                                  ULONGLONG Data4) override
    {
        EngineEvents.push_back({EventType, {Data1, Data2, Data3, Data4}});
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(VOID) AttachEtwHelper(PPORTCLSETWHELPER) override {}
    STDMETHODIMP AddSubdevice(PIRP, PCWSTR, ULONG, PCWSTR, REFCLSID, REFCLSID, PFNCREATEMINIPORT, ULONG,
                              PENDPOINT_INTERFACE_PROPERTY, PVOID, PENDPOINT_PAIR, PRESOURCELIST, REFGUID, PVOID *,
                              PUNKNOWN *, PUNKNOWN *) override
    {
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP RemoveSubdevice(PUNKNOWN) override { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP LinkFilters(PUNKNOWN, PUNKNOWN, PENDPOINT_CONNECTION, ULONG) override { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP UnlinkFilters(PUNKNOWN, PUNKNOWN, PENDPOINT_CONNECTION, ULONG) override
    {
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP InstallEndpoint(PIRP, PENDPOINT_PAIR, ULONG, PVOID, PUNKNOWN *, PUNKNOWN *, PUNKNOWN *,
                                 PUNKNOWN *) override
    {
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP InstallMidiSubdevice(PIRP, PVOID, PVOID) override { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP_(VOID) RemoveEndpointByPorts(PENDPOINT_PAIR, PUNKNOWN, PUNKNOWN) override {}
    STDMETHODIMP RemoveEndpointByName(PENDPOINT_PAIR) override { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP_(VOID) NotifyFormatChange() override {}
    STDMETHODIMP FindEndpointInterfaces(PENDPOINT_PAIR, PUNKNOWN *, PUNKNOWN *, PUNKNOWN *, PUNKNOWN *) override
    {
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP SetEndpointInUse(PENDPOINT_PAIR, BOOL) override { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP_(VOID) CleanupAdapter() override {}

private:
    PDEVICE_OBJECT m_Fdo;
};

/* ---- the WaveRT port ------------------------------------------------------------------ */

/* The port services the miniport asks for at Init: content rights and the
 * event list. Either can be withheld. */
class FakePort final : public IPortWaveRT, public IDrmPort2, public IPortEvents {
public:
    LONG References = 0;
    bool OfferDrm = true;
    bool OfferEvents = true;
    NTSTATUS RightsStatus = STATUS_SUCCESS;
    std::vector<std::vector<ULONG>> Mixes; /* CreateContentMixed's ids */
    std::vector<ULONG> Destroyed;
    std::vector<PKSEVENT_ENTRY> AddedEvents;
    ULONG NextContentId = 100;

    STDMETHODIMP QueryInterface(REFIID InterfaceId, PVOID *Interface) override;
    STDMETHODIMP_(ULONG) AddRef() override { return (ULONG)InterlockedIncrement(&References); }
    STDMETHODIMP_(ULONG) Release() override { return (ULONG)InterlockedDecrement(&References); }
    STDMETHODIMP Init(PDEVICE_OBJECT, PIRP, PUNKNOWN, PUNKNOWN, PRESOURCELIST) override { return STATUS_SUCCESS; }
    STDMETHODIMP CreateContentMixed(PULONG ContentIds, ULONG ContentIdCount, PULONG MixedContentId) override
    {
        Mixes.emplace_back(ContentIds, ContentIds + ContentIdCount);
        *MixedContentId = NextContentId++;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP DestroyContent(ULONG ContentId) override
    {
        Destroyed.push_back(ContentId);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP GetContentRights(ULONG ContentId, PDRMRIGHTS DrmRights) override
    {
        *DrmRights = {FALSE, 0, FALSE};
        return RightsStatus;
    }
    STDMETHODIMP_(void) AddEventToEventList(PKSEVENT_ENTRY EventEntry) override { AddedEvents.push_back(EventEntry); }
    STDMETHODIMP_(void) GenerateEventList(GUID *, ULONG, BOOL, ULONG, BOOL, ULONG) override {}
};

/* Pages of a cyclic buffer from pool, described by an MDL; the page
 * allocation or the mapping can be made to fail. */
class FakePortStream final : public IPortWaveRTStream {
public:
    LONG References = 0;
    bool FailPages = false;
    bool FailMapping = false;
    LONG Allocated = 0; /* page blocks not yet freed */
    LONG Mapped = 0;    /* mappings not yet undone */

    STDMETHODIMP QueryInterface(REFIID InterfaceId, PVOID *Interface) override;
    STDMETHODIMP_(ULONG) AddRef() override { return (ULONG)InterlockedIncrement(&References); }
    STDMETHODIMP_(ULONG) Release() override { return (ULONG)InterlockedDecrement(&References); }
    STDMETHODIMP_(PMDL) AllocatePagesForMdl(PHYSICAL_ADDRESS HighAddress, SIZE_T TotalBytes) override;
    STDMETHODIMP_(PMDL) AllocateContiguousPagesForMdl(PHYSICAL_ADDRESS, PHYSICAL_ADDRESS HighAddress,
                                                      SIZE_T TotalBytes) override
    {
        return AllocatePagesForMdl(HighAddress, TotalBytes);
    }
    STDMETHODIMP_(PVOID) MapAllocatedPages(PMDL Mdl, MEMORY_CACHING_TYPE CacheType) override;
    STDMETHODIMP_(VOID) UnmapAllocatedPages(PVOID BaseAddress, PMDL Mdl) override;
    STDMETHODIMP_(VOID) FreePagesFromMdl(PMDL Mdl) override;
    STDMETHODIMP_(ULONG) GetPhysicalPagesCount(PMDL) override { return 0; }
    STDMETHODIMP_(PHYSICAL_ADDRESS) GetPhysicalPageAddress(PMDL, ULONG) override { return {}; }
};

/* ---- formats ------------------------------------------------------------------------ */

struct WAVE_FORMAT_SPEC {
    ULONG RateHz = 48000;
    USHORT Channels = 2;
    USHORT BitsPerSample = 32;
    USHORT ValidBitsPerSample = 24;
    USHORT BlockAlign = 8;
    ULONG ChannelMask = KSAUDIO_SPEAKER_STEREO;
    bool Extensible = true;
};

/* A KSDATAFORMAT_WAVEFORMATEXTENSIBLE-shaped format (FormatSize 82 for the
 * plain form), optionally followed by a mode attribute list. */
std::vector<UCHAR> MakeFormat(const WAVE_FORMAT_SPEC &Spec, const GUID *Mode = nullptr);
/* The list a client appends: KSMULTIPLE_ITEM and one mode attribute. */
std::vector<UCHAR> MakeModeList(const GUID &Mode);

/* ---- the fixture ---------------------------------------------------------------------- */

/* The stream's interfaces, each with a reference of its own. */
struct STREAM_HANDLES {
    PMINIPORTWAVERTSTREAM Stream = nullptr;
    PMINIPORTWAVERTSTREAMNOTIFICATION Notification = nullptr;
    PMINIPORTWAVERTOUTPUTSTREAM Output = nullptr;
    PMINIPORTWAVERTINPUTSTREAM Input = nullptr;
    PDRMAUDIOSTREAM Drm = nullptr;
    void Release();
};

/* A cyclic buffer as the port hands it to the audio engine. */
struct CYCLIC_BUFFER {
    PMDL Mdl = nullptr;
    ULONG Bytes = 0;
    PUCHAR Address = nullptr;
};

class WaveRtUnitTest : public KernelTest {
protected:
    FakeTavikDrv Drv;
    WAVE_DEVICE_EXTENSION Extension{};
    DEVICE_OBJECT Fdo{};
    FakeAdapter Adapter{&Fdo};
    FakePort Port;
    FakePortStream PortStream;
    ENDPOINT_PAIR RenderPair{};
    ENDPOINT_PAIR CapturePair{};
    std::vector<PMINIPORTWAVERT> Miniports;

    void SetUp() override;
    void TearDown() override;

    /* The device without TavikDRV's record (the query at start failed). */
    void WithoutDirectInterface() { Extension.ControlDirectInterface = CONTROL_DIRECT_INTERFACE{}; }

    /* Created and initialised on the fake port; released at the end. */
    PMINIPORTWAVERT CreateMiniport(bool Capture);
    static CWaveRtMiniport *AsMiniport(PMINIPORTWAVERT Interface) { return static_cast<CWaveRtMiniport *>(Interface); }

    NTSTATUS NewStream(PMINIPORTWAVERT Miniport, bool Capture, const std::vector<UCHAR> &Format,
                       STREAM_HANDLES *Handles);
    /* A stream of the device format with the RAW mode; fails the test otherwise. */
    STREAM_HANDLES OpenStream(PMINIPORTWAVERT Miniport, bool Capture);

    /* Buffer requests as the port makes them. */
    static NTSTATUS AllocateNotification(const STREAM_HANDLES &Handles, ULONG Count, ULONG Bytes,
                                         CYCLIC_BUFFER *Buffer);
    static NTSTATUS AllocatePolling(const STREAM_HANDLES &Handles, ULONG Bytes, CYCLIC_BUFFER *Buffer);
    static void SetState(const STREAM_HANDLES &Handles, KSSTATE State);

    /* Every registered ring's data is a live pool block. */
    void ExpectRegisteredRingsAlive();
};

/* The counter pattern as ring samples: frame f holds 2f and 2f + 1 as
 * 24-bit values left-justified in 32 bits. */
inline LONG CounterRingSample(ULONG64 Frame, int Channel)
{
    return (LONG)((ULONG)((Frame * 2 + Channel) & 0xFFFFFF) << 8);
}
void FillCounterFrames(PUCHAR Destination, ULONG64 FirstFrame, ULONG Frames);
/* The first frame whose samples break the pattern that starts at
 * FirstFrame, or Frames when all of them hold it. */
ULONG FirstCounterBreak(const LONG *Samples, ULONG64 FirstFrame, ULONG Frames);

/*
 * WaveRtMiniport.h - CWaveRtMiniport, the WaveRT miniport behind each wave
 * filter: the filter's description, the single device format (stereo, 32-bit
 * container, 24 valid bits, at TavikDRV's current rate) and the checks of
 * proposed formats, stream creation with one stream per streaming pin, and
 * the content rights of the open render streams.
 *
 * Kernel mode. PortCls and kernel-streaming threads call it at PASSIVE_LEVEL,
 * several at once. The miniport spin lock guards every rewrite and read of
 * the pin format table and the rate stored with a patch; the direct call
 * that reads the rate from TavikDRV is made before the lock is taken. The
 * stream count and the render stream table change only while streams are
 * created and destroyed, and have no lock of their own.
 */
#pragma once

#include "WaveCommon.h"
#include "WaveFilters.h"

#include <drmk.h>
#include <stdunk.h>

class CWaveRtStream;

/* The rate the miniport assumes until TavikDRV has been asked. */
#define WAVE_DEFAULT_RATE_HZ 48000u

/* Bytes of the wave formats the filters speak. */
#define WAVE_EXTENSIBLE_FORMAT_BYTES ((ULONG)sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE))
#define WAVE_PLAIN_FORMAT_BYTES ((ULONG)(sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX)))

/* The signal-processing mode of an attribute list (a KSMULTIPLE_ITEM of
 * KSATTRIBUTEs); the last mode attribute wins, DEFAULT without one. */
NTSTATUS ParseSignalProcessingMode(const KSMULTIPLE_ITEM *AttributeList, ULONG ListBytes, GUID *Mode);

/* Writes the device's current format into the pin format table: the
 * streaming entry's format 0 (and format 1) become stereo at RateHz. */
VOID PatchPinFormats(PPIN_FORMAT_ENTRY PinFormats, ULONG PinFormatCount, USHORT *MaxChannels, ULONG RateHz);

class CWaveRtMiniport final : public IMiniportWaveRT, public IMiniportAudioSignalProcessing, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CWaveRtMiniport(PUNKNOWN UnknownOuter, PUNKNOWN UnknownAdapter, PENDPOINT_PAIR Pair);
    ~CWaveRtMiniport() override;

    IMP_IMiniportWaveRT;
    IMP_IMiniportAudioSignalProcessing;

    /* Services to the streams. */
    NTSTATUS RegisterStream(ULONG Pin, CWaveRtStream *Stream);
    NTSTATUS UnregisterStream(ULONG Pin, CWaveRtStream *Stream);
    NTSTATUS RecomputeContentRights();
    /* After a rate change: stops the streams whose rate TavikDRV left. */
    VOID StopStreamsOffRate();
    /* At a rate notice: whether TavikDRV's rate is another than the one
     * this filter last announced, or than a live stream's; the rate read
     * becomes the one announced. TRUE when the rate cannot be read. */
    BOOLEAN TakeRateChange();
    PCONTROL_MESSAGE_DISPATCH MessageDisPatch() const { return m_MessageDisPatch; }
    PVOID Core() const { return m_Core; }
    PUNKNOWN Adapter() const { return m_UnknownAdapter; }
    ULONG EndpointIndex() const { return m_EndpointIndex; }

    /* The filter automation of the wave filters. */
    NTSTATUS ProposeDataFormat(PPCPROPERTY_REQUEST PropertyRequest);
    NTSTATUS ProposeDataFormat2(PPCPROPERTY_REQUEST PropertyRequest);
    NTSTATUS AddPinCapsChangeEvent(PKSEVENT_ENTRY EventEntry);

private:
    BOOLEAN IsRender() const { return m_DeviceType == ENDPOINT_DEVICE_TYPE_RENDER; }
    ULONG PinCount() const;
    ULONG PinType(ULONG Pin) const;
    PKSDATARANGE_AUDIO StreamingRange() const;

    /* The rate from TavikDRV, or 0 without the direct-call interface. */
    ULONG ReadRate();
    /* Reads the rate and patches the pin formats with it under the lock. */
    VOID RefreshPinFormats();
    NTSTATUS GetPinModes(ULONG Pin, PPIN_MODE_ENTRY *Modes, PULONG ModeCount);
    NTSTATUS CheckStreamLimit(ULONG Pin, BOOLEAN Capture);
    NTSTATUS ValidateStreamFormat(ULONG Pin, PKSDATAFORMAT Format);
    BOOLEAN FormatMatches(const KSDATAFORMAT_WAVEFORMATEXTENSIBLE *Proposed,
                          const KSDATAFORMAT_WAVEFORMATEXTENSIBLE *Device, USHORT MaxChannels) const;

    ULONG m_StreamCount;
    ULONG m_StreamLimit;
    CWaveRtStream **m_RenderStreams; /* m_StreamLimit entries, MNWR; render only */
    PPIN_FORMAT_ENTRY m_PinFormats;
    ULONG m_PinFormatCount;
    KSPIN_LOCK m_Lock;
    KIRQL m_LockIrql;
    USHORT m_MaxChannels;
    PDRMPORT2 m_DrmPort;
    ULONG m_MixedContentId;
    DRMRIGHTS m_MixedRights;
    PCONTROL_MESSAGE_DISPATCH m_MessageDisPatch;
    PVOID m_Core;
    ULONG m_RateHz;
    ULONG m_AnnouncedRateHz; /* the rate the filter's clients last heard of */
    ULONG m_EndpointIndex;
    PUNKNOWN m_UnknownAdapter; /* as given; PortCls keeps the adapter alive */
    ULONG m_DeviceType;        /* ENDPOINT_DEVICE_TYPE_xxx */
    PPORTEVENTS m_PortEvents;
    PENDPOINT_PAIR m_Pair;
    /* The streams alive now, both directions, for StopStreamsOffRate. A
     * synchronization event serves as their lock: the walk calls TavikDRV,
     * which no spin lock may be held across, and a stream's destructor
     * waits here until the walk is done with it. */
    CWaveRtStream *m_LiveStreams[2];
    KEVENT m_LiveStreamsLock;
};

/* StopStreamsOffRate and TakeRateChange of a wave miniport given by its
 * IUnknown. */
VOID WaveMiniportStopStreamsOffRate(PUNKNOWN Miniport);
BOOLEAN WaveMiniportTakeRateChange(PUNKNOWN Miniport);

typedef CWaveRtMiniport *PCWAVERTMINIPORT;

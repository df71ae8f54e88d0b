/*
 * WaveRtStream.h - CWaveRtStream, the one stream of a WaveRT pin: the cyclic
 * buffer the audio engine reads or writes, the SHARED_RING registered with
 * TavikDRV, and the transfer steps that move samples between the two.
 *
 * Kernel mode. PortCls calls the stream at PASSIVE_LEVEL from several
 * threads at once; the stream spin lock (DISPATCH_LEVEL) guards every
 * transfer step and every read or change of the packet counter, the
 * positions, the remainder and the last read packet. No MessageDisPatch call
 * is made under it. The ring is shared with TavikDRV's completions without a
 * lock: the stream is the only producer of a render ring and the only
 * consumer of a capture ring.
 */
#pragma once

#include "WaveCommon.h"

#include <drmk.h>
#include <stdunk.h>

#include "Ring.h"
#include "SineSource.h"

class CWaveRtMiniport;

/* The stream ring's geometry: 8192 interleaved frames of 32-bit samples. */
#define WAVE_STREAM_RING_CAPACITY_FRAMES STREAM_RING_CAPACITY_FRAMES
#define WAVE_RING_SAMPLE_BYTES 4u

/* Packet frames of a polling-mode transfer step, by rate. */
ULONG PollingPacketFrames(ULONG SamplesPerSec);
/* The most a render ring may hold for a polling step to top it up. */
ULONG PollingRenderFillLimit(ULONG SamplesPerSec);

/* 100-nanosecond units of a performance-counter value at Frequency. */
ULONG64 PerformanceCounterToHns(ULONG64 Counter, ULONG64 Frequency);

class CWaveRtStream final : public IDrmAudioStream,
                            public IMiniportWaveRTStreamNotification,
                            public IMiniportWaveRTInputStream,
                            public IMiniportWaveRTOutputStream,
                            public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    DEFINE_STD_CONSTRUCTOR(CWaveRtStream);
    ~CWaveRtStream() override;

    NTSTATUS InitStream(CWaveRtMiniport *Miniport, PPORTWAVERTSTREAM PortStream, ULONG Pin, ULONG EndpointIndex,
                        BOOLEAN Capture, PKSDATAFORMAT DataFormat, const GUID &SignalProcessingMode);

    IMP_IDrmAudioStream;
    IMP_IMiniportWaveRTStreamNotification;
    IMP_IMiniportWaveRTInputStream;
    IMP_IMiniportWaveRTOutputStream;

    /* The miniport's view: the content id of a render stream. */
    ULONG ContentId() const { return m_ContentId; }
    /* The rate of the stream's format, fixed at creation. */
    ULONG SamplesPerSec() const { return m_SamplesPerSec; }
    /* TavikDRV now runs at DeviceRateHz. A stream of another rate is done:
     * its channels stop and it moves no more audio, until the engine opens
     * a stream in the new format. */
    VOID StopForFormatChange(ULONG DeviceRateHz);

private:
    typedef VOID (CWaveRtStream::*COPY_ROUTINE)(ULONG64 StartByte, ULONG Bytes);

    struct NOTIFICATION_NODE {
        LIST_ENTRY Links;
        PKEVENT Event;
    };

    /* Frames, bytes and times of the transfer steps. */
    ULONG FrameBytes() const { return m_BytesPerSample * m_Channels; }
    BOOLEAN NotificationMode() const { return m_NotificationCount != 0; }
    ULONG PacketBytes() const { return m_NotificationCount != 0 ? m_BufferBytes / m_NotificationCount : 0; }

    /* TavikDRV's direct calls; each is skipped when the device has no
     * direct-call interface. */
    BOOLEAN HasDirectInterface() const { return m_MessageDisPatch != nullptr && m_Core != nullptr; }
    VOID SendMessage(ULONG Code, PVOID Payload);
    VOID SendChannels(ULONG Code);
    VOID SendNotificationEvent(PKEVENT Event, ULONG PeriodFrames);
    VOID StartChannels();
    ULONG PollingStartFrames() const;
    ULONG64 DeviceLeadFrames() const;
    BOOLEAN TakePendingStart();
    BOOLEAN PollingStep(ULONG64 PerformanceCounter);
    BOOLEAN LiveDirectInterfaceFlag();

    NTSTATUS RegisterStreamRing();
    VOID UnregisterStreamRing();
    BOOLEAN AcceptsBufferRequest(ULONG RequestedSize) const;
    NTSTATUS NotificationBufferBytes(ULONG NotificationCount, ULONG RequestedSize, ULONG *BufferBytes) const;
    NTSTATUS AllocateBuffer(ULONG NotificationCount, ULONG RequestedSize, PMDL *AudioBufferMdl, ULONG *ActualSize,
                            ULONG *OffsetFromFirstPage, MEMORY_CACHING_TYPE *CacheType);
    VOID FreeBuffer(PMDL AudioBufferMdl);
    NTSTATUS AllocatePages(ULONG Bytes, PMDL *Mdl, PUCHAR *Mapping);
    VOID FreePages(PMDL Mdl, PUCHAR Mapping);

    NTSTATUS GetStreamPositions(PULONG64 BytesMoved, PULONG64 PresentationBytes, PULONG64 PerformanceCounter);
    NTSTATUS SetWritePosition(ULONG Offset);
    VOID TraceEngineEvent(ULONG EventType, ULONG64 Data1, ULONG64 Data2, ULONG64 Data3, ULONG64 Data4);
    ULONG64 ReadPerformanceCounter();
    /* One transfer step, the stream lock held. A render packet step names
     * the packet's own offset; every other step starts where the last one
     * ended. */
    VOID AdvanceTransfer(ULONG64 PerformanceCounter);
    VOID AdvanceTransferFrom(ULONG64 PerformanceCounter, ULONG64 StartByte);
    ULONG TransferBytes();

    VOID ChooseCopyRoutines();
    VOID CopyBufferToRing32(ULONG64 StartByte, ULONG Bytes);
    VOID CopyRingToBuffer32(ULONG64 StartByte, ULONG Bytes);
    VOID CopyBufferToRing16(ULONG64 StartByte, ULONG Bytes);
    VOID CopyRingToBuffer16(ULONG64 StartByte, ULONG Bytes);

    static EXT_CALLBACK StreamTimerCallback;
    VOID FreeNotificationList();

    PPORTWAVERTSTREAM m_PortStream; /* not referenced */
    LIST_ENTRY m_NotificationList;  /* NOTIFICATION_NODE, MWRS */
    PEX_TIMER m_Timer;              /* never started */
    ULONG m_NotificationPeriodMs;   /* 0 in a stream without a notification buffer */
    ULONG m_LastWritePosition;      /* byte offset of the last announced render packet */
    BOOLEAN m_WritePositionSet;     /* a packet was announced since the timer's last period */
    CWaveRtMiniport *m_Miniport;    /* referenced */
    PADAPTERCORE m_Adapter;         /* referenced; for the engine events and the live record */
    ULONG m_Pin;
    ULONG m_EndpointIndex; /* as sent to TavikDRV */
    BOOLEAN m_Capture;
    BOOLEAN m_Registered; /* counted by the miniport */
    ULONG m_BufferBytes;
    PUCHAR m_Buffer;
    PMDL m_BufferMdl;
    ULONG m_NotificationCount; /* 0 in polling mode */
    ULONG m_PacketFrames;
    KSSTATE m_State;
    ULONG64 m_BufferOffset;     /* below the buffer size; play and write offset */
    ULONG64 m_BytesMoved;       /* since the last STOP */
    ULONG m_LastReadPacket;     /* 0xFFFFFFFF after STOP */
    ULONG64 m_PacketCounter;    /* since the last STOP */
    ULONG64 m_LastTransferHns;
    ULONG64 m_CounterFrequency;
    ULONG64 m_RemainderHns;     /* 0..9999 */
    ULONG m_AvgBytesPerSec;
    ULONG m_SamplesPerSec;
    ULONG m_Channels;
    ULONG m_BitsPerSample;
    ULONG m_BytesPerSample;
    ULONG m_BlockAlign;
    PWAVEFORMATEX m_WaveFormat; /* private copy with its extra bytes, MWRS */
    ULONG m_ContentId;
    CSineSource m_SineSource;
    GUID m_SignalProcessingMode;
    KSPIN_LOCK m_Lock;
    PCONTROL_MESSAGE_DISPATCH m_MessageDisPatch;
    PVOID m_Core;
    SHARED_RING m_Ring;   /* the header TavikDRV is given */
    PUCHAR m_RingData;    /* MWRS; non-null while registered with TavikDRV */
    ULONG m_RingCapacity; /* frames */
    COPY_ROUTINE m_CaptureCopy;
    COPY_ROUTINE m_RenderCopy;
    BOOLEAN m_FormatGone; /* TavikDRV left this stream's rate; under the lock */
    BOOLEAN m_ChannelsWanted; /* from RUN until the stream leaves it; under the lock */
    BOOLEAN m_StartPending;   /* a polling render stream waits to start its channels; under the lock */
    ULONG m_DeviceBlockFrames; /* TavikDRV's block when the stream was made, 0 unknown */
};

typedef CWaveRtStream *PCWAVERTSTREAM;

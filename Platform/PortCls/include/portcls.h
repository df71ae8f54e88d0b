/*
 * portcls.h - the port class driver of the stand-in platform (libportcls):
 * adapter driver entry points, subdevice and physical-connection
 * registration, the filter descriptor records a miniport reports, the
 * WaveRT and topology ports with the interfaces their miniports implement,
 * and the port services (events, ETW, runtime power, stream resources).
 *
 * Kernel mode. Entry points run at PASSIVE_LEVEL unless noted. Descriptor
 * records keep their x64 Windows layouts; item tables may use item sizes
 * larger than the records (the port walks them by the size given).
 *
 * What the port does with a driver's objects, in short:
 * - PcAddAdapterDevice makes the FDO with PortCls's context in the first
 *   PORT_CLASS_DEVICE_EXTENSION_SIZE bytes of the extension; PortCls uses
 *   pointer slot 0 of it only (slot 5, bytes 0x28-0x2F, is the driver's).
 * - IRP_MN_START_DEVICE is passed down first; the start routine runs once
 *   the lower stack has started.
 * - A registered subdevice becomes one device interface per category (the
 *   descriptor's, or KSCATEGORY_AUDIO with REALTIME, RENDER and CAPTURE for
 *   a WaveRT port and TOPOLOGY for a topology port) with its name as
 *   reference string, enabled at registration and disabled when it is
 *   unregistered: by the driver, or by PortCls at stop, surprise removal and
 *   removal.
 * - A port keeps its miniport and the adapter given to Init until its
 *   subdevice is unregistered and its last filter or pin is closed; then it
 *   lets them go, which ends the reference cycles of miniports and adapters
 *   that keep port interfaces.
 */
#pragma once

#include <wdm.h>

#include <drmk.h>
#include <ks.h>
#include <ksmedia.h>
#include <punknown.h>

/* PortCls's part of an adapter's device extension. */
#define PORT_CLASS_DEVICE_EXTENSION_SIZE (64 * sizeof(ULONG_PTR))

/* ------------------------------------------------------------------------ */
/* Class and interface ids                                                  */
/* ------------------------------------------------------------------------ */

/* {CC9BE57A-EB9E-42B4-94FC-0CAD3DBCE7FA} */
DEFINE_GUID(CLSID_PortWaveRT, 0xCC9BE57A, 0xEB9E, 0x42B4, 0x94, 0xFC, 0x0C, 0xAD, 0x3D, 0xBC, 0xE7, 0xFA);
/* {B4C90A32-5791-11D0-86F9-00A0C911B544} */
DEFINE_GUID(CLSID_PortTopology, 0xB4C90A32, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);

/* {B4C90A25-5791-11D0-86F9-00A0C911B544} */
DEFINE_GUID(IID_IPort, 0xB4C90A25, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
/* {B4C90A24-5791-11D0-86F9-00A0C911B544} */
DEFINE_GUID(IID_IMiniport, 0xB4C90A24, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
/* {B4C90A30-5791-11D0-86F9-00A0C911B544} */
DEFINE_GUID(IID_IPortTopology, 0xB4C90A30, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
/* {B4C90A31-5791-11D0-86F9-00A0C911B544} */
DEFINE_GUID(IID_IMiniportTopology, 0xB4C90A31, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
/* {339FF909-68A9-4310-B09B-274E96EE4CBD} */
DEFINE_GUID(IID_IPortWaveRT, 0x339FF909, 0x68A9, 0x4310, 0xB0, 0x9B, 0x27, 0x4E, 0x96, 0xEE, 0x4C, 0xBD);
/* {0F9FC4D6-6061-4F3C-B1FC-075E35F7960A} */
DEFINE_GUID(IID_IMiniportWaveRT, 0x0F9FC4D6, 0x6061, 0x4F3C, 0xB1, 0xFC, 0x07, 0x5E, 0x35, 0xF7, 0x96, 0x0A);
/* {1809CE5A-64BC-4E62-BD7D-95BCE43DE393} */
DEFINE_GUID(IID_IPortWaveRTStream, 0x1809CE5A, 0x64BC, 0x4E62, 0xBD, 0x7D, 0x95, 0xBC, 0xE4, 0x3D, 0xE3, 0x93);
/* {000AC9AB-FAAB-4F3D-9455-6FF8306A74A0} */
DEFINE_GUID(IID_IMiniportWaveRTStream, 0x000AC9AB, 0xFAAB, 0x4F3D, 0x94, 0x55, 0x6F, 0xF8, 0x30, 0x6A, 0x74, 0xA0);
/* {23759128-96F1-423B-AB4D-81635BCF8CA1} */
DEFINE_GUID(IID_IMiniportWaveRTStreamNotification, 0x23759128, 0x96F1, 0x423B, 0xAB, 0x4D, 0x81, 0x63, 0x5B, 0xCF,
            0x8C, 0xA1);
/* {8E358CAF-CE16-48F6-9528-3A71EE39E17F} */
DEFINE_GUID(IID_IMiniportWaveRTInputStream, 0x8E358CAF, 0xCE16, 0x48F6, 0x95, 0x28, 0x3A, 0x71, 0xEE, 0x39, 0xE1,
            0x7F);
/* {7E9EA7F3-53DD-4F29-87F9-B22BC05E4F5A} */
DEFINE_GUID(IID_IMiniportWaveRTOutputStream, 0x7E9EA7F3, 0x53DD, 0x4F29, 0x87, 0xF9, 0xB2, 0x2B, 0xC0, 0x5E, 0x4F,
            0x5A);
/* {A03CE2DA-385A-4083-87E9-BAA733C850D6} */
DEFINE_GUID(IID_IMiniportAudioSignalProcessing, 0xA03CE2DA, 0x385A, 0x4083, 0x87, 0xE9, 0xBA, 0xA7, 0x33, 0xC8, 0x50,
            0xD6);
/* {A80F29C4-5498-11D2-95D9-00C04FB925D3} */
DEFINE_GUID(IID_IPortEvents, 0xA80F29C4, 0x5498, 0x11D2, 0x95, 0xD9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
/* {793417D0-35FE-11D1-AD08-00A0C90AB1B0} */
DEFINE_GUID(IID_IAdapterPowerManagement, 0x793417D0, 0x35FE, 0x11D1, 0xAD, 0x08, 0x00, 0xA0, 0xC9, 0x0A, 0xB1, 0xB0);
/* {33C6BE9D-9C22-467F-A4B0-717BB27B8851} */
DEFINE_GUID(IID_IUnregisterSubdevice, 0x33C6BE9D, 0x9C22, 0x467F, 0xA4, 0xB0, 0x71, 0x7B, 0xB2, 0x7B, 0x88, 0x51);
/* {EE897F34-E31D-41A0-AC46-FA2679AF03C8} */
DEFINE_GUID(IID_IUnregisterPhysicalConnection, 0xEE897F34, 0xE31D, 0x41A0, 0xAC, 0x46, 0xFA, 0x26, 0x79, 0xAF, 0x03,
            0xC8);
/* {A4AD686A-A746-4083-9851-E3BFC14639C8} */
DEFINE_GUID(IID_IPortClsEtwHelper, 0xA4AD686A, 0xA746, 0x4083, 0x98, 0x51, 0xE3, 0xBF, 0xC1, 0x46, 0x39, 0xC8);
/* {6865672A-3ED4-466B-8B1E-4DDAC12E1E3A} */
DEFINE_GUID(IID_IPortClsRuntimePower, 0x6865672A, 0x3ED4, 0x466B, 0x8B, 0x1E, 0x4D, 0xDA, 0xC1, 0x2E, 0x1E, 0x3A);
/* {CA3B6CF9-3DA6-49DD-A8A3-574BCF97F5B1} */
DEFINE_GUID(IID_IPortClsStreamResourceManager, 0xCA3B6CF9, 0x3DA6, 0x49DD, 0xA8, 0xA3, 0x57, 0x4B, 0xCF, 0x97, 0xF5,
            0xB1);
/* {13BB3732-8AFC-4959-87DF-C994253EBDE6} */
DEFINE_GUID(IID_IPortClsStreamResourceManager2, 0x13BB3732, 0x8AFC, 0x4959, 0x87, 0xDF, 0xC9, 0x94, 0x25, 0x3E, 0xBD,
            0xE6);
/* {B107860E-4E2C-45E1-8816-9BF7B1CC04F4} */
DEFINE_GUID(IID_IResourceList, 0xB107860E, 0x4E2C, 0x45E1, 0x88, 0x16, 0x9B, 0xF7, 0xB1, 0xCC, 0x04, 0xF4);

/* ------------------------------------------------------------------------ */
/* Filter descriptors                                                       */
/* ------------------------------------------------------------------------ */

#define PCFILTER_NODE KSFILTER_NODE

typedef struct _PCPROPERTY_REQUEST PCPROPERTY_REQUEST, *PPCPROPERTY_REQUEST;
typedef struct _PCEVENT_REQUEST PCEVENT_REQUEST, *PPCEVENT_REQUEST;
typedef NTSTATUS (*PCPFNPROPERTY_HANDLER)(PPCPROPERTY_REQUEST PropertyRequest);
typedef NTSTATUS (*PCPFNEVENT_HANDLER)(PPCEVENT_REQUEST EventRequest);
typedef NTSTATUS (*PCPFNMETHOD_HANDLER)(PVOID MethodRequest);

typedef struct {
    const GUID *Set;
    ULONG Id;
    ULONG Flags; /* PCPROPERTY_ITEM_FLAG_xxx: the verbs the handler serves */
    PCPFNPROPERTY_HANDLER Handler;
} PCPROPERTY_ITEM, *PPCPROPERTY_ITEM;
static_assert(sizeof(PCPROPERTY_ITEM) == 24, "PCPROPERTY_ITEM is 24 bytes");

#define PCPROPERTY_ITEM_FLAG_GET          KSPROPERTY_TYPE_GET
#define PCPROPERTY_ITEM_FLAG_SET          KSPROPERTY_TYPE_SET
#define PCPROPERTY_ITEM_FLAG_BASICSUPPORT KSPROPERTY_TYPE_BASICSUPPORT
#define PCPROPERTY_ITEM_FLAG_DEFAULTVALUES KSPROPERTY_TYPE_DEFAULTVALUES
#define PCPROPERTY_ITEM_FLAG_SERIALIZESET KSPROPERTY_TYPE_SERIALIZESET

typedef struct {
    const GUID *Set;
    ULONG Id;
    ULONG Flags;
    PCPFNMETHOD_HANDLER Handler;
} PCMETHOD_ITEM, *PPCMETHOD_ITEM;

typedef struct {
    const GUID *Set;
    ULONG Id;
    ULONG Flags; /* PCEVENT_ITEM_FLAG_xxx */
    PCPFNEVENT_HANDLER Handler;
} PCEVENT_ITEM, *PPCEVENT_ITEM;
static_assert(sizeof(PCEVENT_ITEM) == 24, "PCEVENT_ITEM is 24 bytes");

#define PCEVENT_ITEM_FLAG_ENABLE       KSEVENT_TYPE_ENABLE
#define PCEVENT_ITEM_FLAG_ONESHOT      KSEVENT_TYPE_ONESHOT
#define PCEVENT_ITEM_FLAG_BASICSUPPORT KSEVENT_TYPE_BASICSUPPORT

typedef struct {
    ULONG PropertyItemSize;
    ULONG PropertyCount;
    const PCPROPERTY_ITEM *Properties;
    ULONG MethodItemSize;
    ULONG MethodCount;
    const PCMETHOD_ITEM *Methods;
    ULONG EventItemSize;
    ULONG EventCount;
    const PCEVENT_ITEM *Events;
    ULONG Reserved;
} PCAUTOMATION_TABLE, *PPCAUTOMATION_TABLE;
static_assert(sizeof(PCAUTOMATION_TABLE) == 56, "PCAUTOMATION_TABLE is 56 bytes");
static_assert(offsetof(PCAUTOMATION_TABLE, Events) == 40, "PCAUTOMATION_TABLE.Events");

#define DEFINE_PCAUTOMATION_TABLE_PROP(AutomationTable, PropertyTable)                                    \
    const PCAUTOMATION_TABLE AutomationTable = {sizeof(PropertyTable[0]), SIZEOF_ARRAY(PropertyTable),   \
                                                (const PCPROPERTY_ITEM *)PropertyTable, 0, 0, NULL, 0, 0, \
                                                NULL, 0}

#define DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(AutomationTable, PropertyTable, EventTable)                   \
    const PCAUTOMATION_TABLE AutomationTable = {sizeof(PropertyTable[0]), SIZEOF_ARRAY(PropertyTable),   \
                                                (const PCPROPERTY_ITEM *)PropertyTable, 0, 0, NULL,       \
                                                sizeof(EventTable[0]), SIZEOF_ARRAY(EventTable),          \
                                                (const PCEVENT_ITEM *)EventTable, 0}

typedef struct {
    ULONG MaxGlobalInstanceCount; /* pins of this factory on the whole device */
    ULONG MaxFilterInstanceCount; /* pins of this factory on one filter */
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE *AutomationTable;
    KSPIN_DESCRIPTOR KsPinDescriptor;
} PCPIN_DESCRIPTOR, *PPCPIN_DESCRIPTOR;
static_assert(sizeof(PCPIN_DESCRIPTOR) == 112, "PCPIN_DESCRIPTOR is 112 bytes");
static_assert(offsetof(PCPIN_DESCRIPTOR, KsPinDescriptor) == 24, "PCPIN_DESCRIPTOR.KsPinDescriptor");

typedef struct {
    ULONG Flags;
    const PCAUTOMATION_TABLE *AutomationTable;
    const GUID *Type;
    const GUID *Name;
} PCNODE_DESCRIPTOR, *PPCNODE_DESCRIPTOR;
static_assert(sizeof(PCNODE_DESCRIPTOR) == 32, "PCNODE_DESCRIPTOR is 32 bytes");

typedef struct {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
} PCCONNECTION_DESCRIPTOR, *PPCCONNECTION_DESCRIPTOR;
static_assert(sizeof(PCCONNECTION_DESCRIPTOR) == 16, "PCCONNECTION_DESCRIPTOR is 16 bytes");

typedef struct {
    ULONG Version;
    const PCAUTOMATION_TABLE *AutomationTable;
    ULONG PinSize;
    ULONG PinCount;
    const PCPIN_DESCRIPTOR *Pins;
    ULONG NodeSize;
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR *Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR *Connections;
    ULONG CategoryCount;
    const GUID *Categories;
} PCFILTER_DESCRIPTOR, *PPCFILTER_DESCRIPTOR;
static_assert(sizeof(PCFILTER_DESCRIPTOR) == 80, "PCFILTER_DESCRIPTOR is 80 bytes");
static_assert(offsetof(PCFILTER_DESCRIPTOR, Pins) == 24, "PCFILTER_DESCRIPTOR.Pins");
static_assert(offsetof(PCFILTER_DESCRIPTOR, Connections) == 56, "PCFILTER_DESCRIPTOR.Connections");
static_assert(offsetof(PCFILTER_DESCRIPTOR, Categories) == 72, "PCFILTER_DESCRIPTOR.Categories");

/* A property request the port hands to a miniport's handler. MajorTarget is
   the miniport (the interface the port was initialised with), MinorTarget
   the stream for a pin's property, Node the node or PCFILTER_NODE. Instance
   is the request after its KSPROPERTY (after KSP_NODE for a node); Value
   is the caller's value buffer, whose size the handler sets on return. */
struct _PCPROPERTY_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCPROPERTY_ITEM *PropertyItem;
    ULONG Verb; /* KSPROPERTY_TYPE_xxx */
    ULONG InstanceSize;
    PVOID Instance;
    ULONG ValueSize;
    PVOID Value;
    PIRP Irp;
};
static_assert(sizeof(PCPROPERTY_REQUEST) == 72, "PCPROPERTY_REQUEST is 72 bytes");
static_assert(offsetof(PCPROPERTY_REQUEST, Verb) == 32, "PCPROPERTY_REQUEST.Verb");
static_assert(offsetof(PCPROPERTY_REQUEST, ValueSize) == 48, "PCPROPERTY_REQUEST.ValueSize");

#define PCEVENT_VERB_NONE    0
#define PCEVENT_VERB_ADD     1
#define PCEVENT_VERB_REMOVE  2
#define PCEVENT_VERB_SUPPORT 4

struct _PCEVENT_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCEVENT_ITEM *EventItem;
    PKSEVENT_ENTRY EventEntry;
    ULONG Verb; /* PCEVENT_VERB_xxx */
    PIRP Irp;
};
static_assert(sizeof(PCEVENT_REQUEST) == 56, "PCEVENT_REQUEST is 56 bytes");

/* ------------------------------------------------------------------------ */
/* Ports and miniports                                                      */
/* ------------------------------------------------------------------------ */

/* The adapter's resources. The stand-in's devices have none: the start
   routine and the ports receive NULL. */
DECLARE_INTERFACE_(IResourceList, IUnknown) {};
typedef IResourceList *PRESOURCELIST;

DECLARE_INTERFACE_(IPort, IUnknown)
{
    STDMETHOD(Init)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                    PRESOURCELIST ResourceList) PURE;
};
typedef IPort *PPORT;

DECLARE_INTERFACE_(IMiniport, IUnknown)
{
    STDMETHOD(GetDescription)(PPCFILTER_DESCRIPTOR *Description) PURE;
    STDMETHOD(DataRangeIntersection)(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                     ULONG OutputBufferLength, PVOID ResultantFormat,
                                     PULONG ResultantFormatLength) PURE;
};
typedef IMiniport *PMINIPORT;

#define IMP_IMiniport                                                                                 \
    STDMETHODIMP GetDescription(PPCFILTER_DESCRIPTOR *Description) override;                          \
    STDMETHODIMP DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange, \
                                       ULONG OutputBufferLength, PVOID ResultantFormat,               \
                                       PULONG ResultantFormatLength) override

DECLARE_INTERFACE_(IPortTopology, IPort) {};
typedef IPortTopology *PPORTTOPOLOGY;

DECLARE_INTERFACE_(IMiniportTopology, IMiniport)
{
    STDMETHOD(Init)(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) PURE;
};
typedef IMiniportTopology *PMINIPORTTOPOLOGY;

#define IMP_IMiniportTopology \
    IMP_IMiniport;            \
    STDMETHODIMP Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) override

DECLARE_INTERFACE_(IPortWaveRT, IPort) {};
typedef IPortWaveRT *PPORTWAVERT;

/* The port's services to one stream: memory for its cyclic buffer. Pages
   come from nonpaged pool, zero-filled, described by an MDL the port owns;
   mapping them gives the kernel address, and the port maps the same pages
   into the audio engine's process at another address. */
DECLARE_INTERFACE_(IPortWaveRTStream, IUnknown)
{
    STDMETHOD_(PMDL, AllocatePagesForMdl)(PHYSICAL_ADDRESS HighAddress, SIZE_T TotalBytes) PURE;
    STDMETHOD_(PMDL, AllocateContiguousPagesForMdl)(PHYSICAL_ADDRESS LowAddress, PHYSICAL_ADDRESS HighAddress,
                                                    SIZE_T TotalBytes) PURE;
    STDMETHOD_(PVOID, MapAllocatedPages)(PMDL MemoryDescriptorList, MEMORY_CACHING_TYPE CacheType) PURE;
    STDMETHOD_(VOID, UnmapAllocatedPages)(PVOID BaseAddress, PMDL MemoryDescriptorList) PURE;
    STDMETHOD_(VOID, FreePagesFromMdl)(PMDL MemoryDescriptorList) PURE;
    STDMETHOD_(ULONG, GetPhysicalPagesCount)(PMDL MemoryDescriptorList) PURE;
    STDMETHOD_(PHYSICAL_ADDRESS, GetPhysicalPageAddress)(PMDL MemoryDescriptorList, ULONG Index) PURE;
};
typedef IPortWaveRTStream *PPORTWAVERTSTREAM;

DECLARE_INTERFACE_(IMiniportWaveRTStream, IUnknown)
{
    STDMETHOD(SetFormat)(PKSDATAFORMAT DataFormat) PURE;
    STDMETHOD(SetState)(KSSTATE State) PURE;
    STDMETHOD(GetPosition)(PKSAUDIO_POSITION Position) PURE;
    STDMETHOD(AllocateAudioBuffer)(ULONG RequestedSize, PMDL *AudioBufferMdl, ULONG *ActualSize,
                                   ULONG *OffsetFromFirstPage, MEMORY_CACHING_TYPE *CacheType) PURE;
    STDMETHOD_(VOID, FreeAudioBuffer)(PMDL AudioBufferMdl, ULONG BufferSize) PURE;
    STDMETHOD_(VOID, GetHWLatency)(PKSRTAUDIO_HWLATENCY HwLatency) PURE;
    STDMETHOD(GetPositionRegister)(PKSRTAUDIO_HWREGISTER Register) PURE;
    STDMETHOD(GetClockRegister)(PKSRTAUDIO_HWREGISTER Register) PURE;
};
typedef IMiniportWaveRTStream *PMINIPORTWAVERTSTREAM;

#define IMP_IMiniportWaveRTStream                                                                        \
    STDMETHODIMP SetFormat(PKSDATAFORMAT DataFormat) override;                                           \
    STDMETHODIMP SetState(KSSTATE State) override;                                                       \
    STDMETHODIMP GetPosition(PKSAUDIO_POSITION Position) override;                                       \
    STDMETHODIMP AllocateAudioBuffer(ULONG RequestedSize, PMDL *AudioBufferMdl, ULONG *ActualSize,       \
                                     ULONG *OffsetFromFirstPage, MEMORY_CACHING_TYPE *CacheType) override; \
    STDMETHODIMP_(VOID) FreeAudioBuffer(PMDL AudioBufferMdl, ULONG BufferSize) override;                 \
    STDMETHODIMP_(VOID) GetHWLatency(PKSRTAUDIO_HWLATENCY HwLatency) override;                           \
    STDMETHODIMP GetPositionRegister(PKSRTAUDIO_HWREGISTER Register) override;                           \
    STDMETHODIMP GetClockRegister(PKSRTAUDIO_HWREGISTER Register) override

/* Notification mode: the buffer is split into NotificationCount packets and
   the stream sets every registered event once per packet. */
DECLARE_INTERFACE_(IMiniportWaveRTStreamNotification, IMiniportWaveRTStream)
{
    STDMETHOD(AllocateBufferWithNotification)(ULONG NotificationCount, ULONG RequestedSize, PMDL *AudioBufferMdl,
                                              ULONG *ActualSize, ULONG *OffsetFromFirstPage,
                                              MEMORY_CACHING_TYPE *CacheType) PURE;
    STDMETHOD_(VOID, FreeBufferWithNotification)(PMDL AudioBufferMdl, ULONG BufferSize) PURE;
    STDMETHOD(RegisterNotificationEvent)(PKEVENT NotificationEvent) PURE;
    STDMETHOD(UnregisterNotificationEvent)(PKEVENT NotificationEvent) PURE;
};
typedef IMiniportWaveRTStreamNotification *PMINIPORTWAVERTSTREAMNOTIFICATION;

#define IMP_IMiniportWaveRTStreamNotification                                                                 \
    IMP_IMiniportWaveRTStream;                                                                                \
    STDMETHODIMP AllocateBufferWithNotification(ULONG NotificationCount, ULONG RequestedSize,                 \
                                                PMDL *AudioBufferMdl, ULONG *ActualSize,                      \
                                                ULONG *OffsetFromFirstPage, MEMORY_CACHING_TYPE *CacheType)   \
        override;                                                                                             \
    STDMETHODIMP_(VOID) FreeBufferWithNotification(PMDL AudioBufferMdl, ULONG BufferSize) override;           \
    STDMETHODIMP RegisterNotificationEvent(PKEVENT NotificationEvent) override;                               \
    STDMETHODIMP UnregisterNotificationEvent(PKEVENT NotificationEvent) override

/* Packet interface of a capture stream: the oldest completed packet. */
DECLARE_INTERFACE_(IMiniportWaveRTInputStream, IUnknown)
{
    STDMETHOD(GetReadPacket)(ULONG *PacketNumber, DWORD *Flags, ULONG64 *PerformanceCounterValue,
                             BOOL *MoreData) PURE;
};
typedef IMiniportWaveRTInputStream *PMINIPORTWAVERTINPUTSTREAM;

#define IMP_IMiniportWaveRTInputStream \
    STDMETHODIMP GetReadPacket(ULONG *PacketNumber, DWORD *Flags, ULONG64 *PerformanceCounterValue, BOOL *MoreData) override

/* Packet interface of a render stream: the engine announces each packet it
   has written. */
DECLARE_INTERFACE_(IMiniportWaveRTOutputStream, IUnknown)
{
    STDMETHOD(SetWritePacket)(ULONG PacketNumber, DWORD Flags, ULONG EosPacketLength) PURE;
    STDMETHOD(GetOutputStreamPresentationPosition)(PKSAUDIO_PRESENTATION_POSITION PresentationPosition) PURE;
    STDMETHOD(GetPacketCount)(ULONG *PacketCount) PURE;
};
typedef IMiniportWaveRTOutputStream *PMINIPORTWAVERTOUTPUTSTREAM;

#define IMP_IMiniportWaveRTOutputStream                                                                      \
    STDMETHODIMP SetWritePacket(ULONG PacketNumber, DWORD Flags, ULONG EosPacketLength) override;            \
    STDMETHODIMP GetOutputStreamPresentationPosition(PKSAUDIO_PRESENTATION_POSITION PresentationPosition)    \
        override;                                                                                            \
    STDMETHODIMP GetPacketCount(ULONG *PacketCount) override

DECLARE_INTERFACE_(IMiniportWaveRT, IMiniport)
{
    STDMETHOD(Init)(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVERT Port) PURE;
    STDMETHOD(NewStream)(PMINIPORTWAVERTSTREAM *Stream, PPORTWAVERTSTREAM PortStream, ULONG Pin, BOOLEAN Capture,
                         PKSDATAFORMAT DataFormat) PURE;
    STDMETHOD(GetDeviceDescription)(PDEVICE_DESCRIPTION DeviceDescription) PURE;
};
typedef IMiniportWaveRT *PMINIPORTWAVERT;

#define IMP_IMiniportWaveRT                                                                                  \
    IMP_IMiniport;                                                                                           \
    STDMETHODIMP Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVERT Port) override;       \
    STDMETHODIMP NewStream(PMINIPORTWAVERTSTREAM *Stream, PPORTWAVERTSTREAM PortStream, ULONG Pin,           \
                           BOOLEAN Capture, PKSDATAFORMAT DataFormat) override;                              \
    STDMETHODIMP GetDeviceDescription(PDEVICE_DESCRIPTION DeviceDescription) override

/* Signal-processing modes of a pin (KSPROPERTY_AUDIOSIGNALPROCESSING_MODES). */
DECLARE_INTERFACE_(IMiniportAudioSignalProcessing, IUnknown)
{
    STDMETHOD(GetModes)(ULONG Pin, GUID *SignalProcessingMode, ULONG *NumSignalProcessingModes) PURE;
};
typedef IMiniportAudioSignalProcessing *PMINIPORTAUDIOSIGNALPROCESSING;

#define IMP_IMiniportAudioSignalProcessing \
    STDMETHODIMP GetModes(ULONG Pin, GUID *SignalProcessingMode, ULONG *NumSignalProcessingModes) override

/* ------------------------------------------------------------------------ */
/* Port services                                                            */
/* ------------------------------------------------------------------------ */

/* The port's list of enabled events (any IRQL up to DISPATCH_LEVEL). */
DECLARE_INTERFACE_(IPortEvents, IUnknown)
{
    STDMETHOD_(void, AddEventToEventList)(PKSEVENT_ENTRY EventEntry) PURE;
    STDMETHOD_(void, GenerateEventList)(GUID *Set, ULONG EventId, BOOL PinEvent, ULONG PinId, BOOL NodeEvent,
                                        ULONG NodeId) PURE;
};
typedef IPortEvents *PPORTEVENTS;

DECLARE_INTERFACE_(IAdapterPowerManagement, IUnknown)
{
    STDMETHOD_(void, PowerChangeState)(POWER_STATE NewState) PURE;
    STDMETHOD(QueryPowerChangeState)(POWER_STATE NewStateQuery) PURE;
    STDMETHOD(QueryDeviceCapabilities)(PDEVICE_CAPABILITIES PowerDeviceCaps) PURE;
};
typedef IAdapterPowerManagement *PADAPTERPOWERMANAGEMENT;

#define IMP_IAdapterPowerManagement                                              \
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE NewState) override;         \
    STDMETHODIMP QueryPowerChangeState(POWER_STATE NewStateQuery) override;      \
    STDMETHODIMP QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) override

DECLARE_INTERFACE_(IUnregisterSubdevice, IUnknown)
{
    STDMETHOD(UnregisterSubdevice)(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) PURE;
};
typedef IUnregisterSubdevice *PUNREGISTERSUBDEVICE;

DECLARE_INTERFACE_(IUnregisterPhysicalConnection, IUnknown)
{
    STDMETHOD(UnregisterPhysicalConnection)(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                            PUNKNOWN ToUnknown, ULONG ToPin) PURE;
};
typedef IUnregisterPhysicalConnection *PUNREGISTERPHYSICALCONNECTION;

/* Engine events a miniport reports through the port's ETW helper. */
typedef enum {
    eMINIPORT_IHV_DEFINED = 0,
    eMINIPORT_BUFFER_COMPLETE,
    eMINIPORT_PIN_STATE,
    eMINIPORT_GET_STREAM_POS,
    eMINIPORT_SET_WAVERT_BUFFER_WRITE_POS,
    eMINIPORT_GET_PRESENTATION_POS,
    eMINIPORT_PROGRAM_DMA,
    eMINIPORT_GLITCH_REPORT,
    eMINIPORT_LAST_BUFFER_RENDERED,
    eMINIPORT_PROCESSING_MODE,
    eMINIPORT_FX_CLSID
} EPcMiniportEngineEvent;

DECLARE_INTERFACE_(IPortClsEtwHelper, IUnknown)
{
    STDMETHOD(MiniportWriteEtwEvent)(EPcMiniportEngineEvent MiniportEventType, ULONGLONG Data1, ULONGLONG Data2,
                                     ULONGLONG Data3, ULONGLONG Data4) PURE;
};
typedef IPortClsEtwHelper *PPORTCLSETWHELPER;

typedef NTSTATUS (*PCPFNRUNTIME_POWER_CONTROL_CALLBACK)(PVOID Context, LPCGUID PowerControlCode, PVOID InBuffer,
                                                         SIZE_T InBufferSize, PVOID OutBuffer, SIZE_T OutBufferSize,
                                                         PSIZE_T BytesReturned);

/* Runtime power control. The stand-in has no power framework: control
   requests are answered STATUS_NOT_SUPPORTED; one callback per device may be
   registered. */
DECLARE_INTERFACE_(IPortClsRuntimePower, IUnknown)
{
    STDMETHOD(RegisterAdapterPowerControlCallback)(PDEVICE_OBJECT DeviceObject,
                                                   PCPFNRUNTIME_POWER_CONTROL_CALLBACK Callback, PVOID Context) PURE;
    STDMETHOD(UnregisterAdapterPowerControlCallback)(PDEVICE_OBJECT DeviceObject) PURE;
    STDMETHOD(SendPowerControl)(PDEVICE_OBJECT DeviceObject, LPCGUID PowerControlCode, PVOID InBuffer,
                                SIZE_T InBufferSize, PVOID OutBuffer, SIZE_T OutBufferSize,
                                PSIZE_T BytesReturned) PURE;
};
typedef IPortClsRuntimePower *PPORTCLSRUNTIMEPOWER;

typedef enum {
    eStreamResourceType_Invalid = 0,
    eStreamResourceType_Thread = 1,
    eStreamResourceType_Interrupt = 2
} STREAM_RESOURCE_TYPE;

typedef struct _STREAM_RESOURCE_DESCRIPTOR {
    ULONG Size;
    PDEVICE_OBJECT Pdo;
    STREAM_RESOURCE_TYPE Type;
    union {
        PKTHREAD Thread;
        PVOID Interrupt;
    } Resource;
    ULONG Flags;
} STREAM_RESOURCE_DESCRIPTOR, *PSTREAM_RESOURCE_DESCRIPTOR;
static_assert(sizeof(STREAM_RESOURCE_DESCRIPTOR) == 40, "STREAM_RESOURCE_DESCRIPTOR is 40 bytes");
static_assert(offsetof(STREAM_RESOURCE_DESCRIPTOR, Resource) == 24, "STREAM_RESOURCE_DESCRIPTOR.Resource");

typedef PVOID PCSTREAMRESOURCE;

/* Resources (threads, interrupts) that serve a device's streams. */
DECLARE_INTERFACE_(IPortClsStreamResourceManager, IUnknown)
{
    STDMETHOD(AddStreamResource)(PUNKNOWN Unknown, PSTREAM_RESOURCE_DESCRIPTOR ResourceDescriptor,
                                 PCSTREAMRESOURCE *ResourceHandle) PURE;
    STDMETHOD(RemoveStreamResource)(PCSTREAMRESOURCE ResourceHandle) PURE;
};
typedef IPortClsStreamResourceManager *PPORTCLSSTREAMRESOURCEMANAGER;

DECLARE_INTERFACE_(IPortClsStreamResourceManager2, IPortClsStreamResourceManager)
{
    STDMETHOD(AddStreamResource2)(PDEVICE_OBJECT PhysicalDeviceObject, PUNKNOWN Unknown,
                                  PSTREAM_RESOURCE_DESCRIPTOR ResourceDescriptor,
                                  PCSTREAMRESOURCE *ResourceHandle) PURE;
};
typedef IPortClsStreamResourceManager2 *PPORTCLSSTREAMRESOURCEMANAGER2;

/* ------------------------------------------------------------------------ */
/* Entry points                                                             */
/* ------------------------------------------------------------------------ */

typedef NTSTATUS (*PCPFNSTARTDEVICE)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);

#define PORTCLASSAPI extern "C"

/* Fills the driver's dispatch table with PcDispatchIrp, sets its AddDevice
   routine and PortCls's unload routine. */
PORTCLASSAPI NTSTATUS NTAPI PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                                      PDRIVER_ADD_DEVICE AddDevice);
/* Creates the FDO (extension of DeviceExtensionSize bytes, 0 meaning
   PORT_CLASS_DEVICE_EXTENSION_SIZE), attaches it and keeps the start
   routine; at most MaxObjects subdevices may be registered on it. */
PORTCLASSAPI NTSTATUS NTAPI PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                                               PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects,
                                               ULONG DeviceExtensionSize);
PORTCLASSAPI NTSTATUS NTAPI PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
/* From now on device power requests reach Unknown's IAdapterPowerManagement
   (pvContext1 is the FDO). */
PORTCLASSAPI NTSTATUS NTAPI PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext1);
PORTCLASSAPI NTSTATUS NTAPI PcGetPhysicalDeviceObject(PDEVICE_OBJECT DeviceObject,
                                                      PDEVICE_OBJECT *PhysicalDeviceObject);
PORTCLASSAPI NTSTATUS NTAPI PcNewPort(PPORT *OutPort, REFCLSID ClassId);
/* PortCls has no miniports of its own here: any class id is refused. */
PORTCLASSAPI NTSTATUS NTAPI PcNewMiniport(PMINIPORT *OutMiniport, REFCLSID ClassId);
PORTCLASSAPI NTSTATUS NTAPI PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown);
PORTCLASSAPI NTSTATUS NTAPI PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown,
                                                         ULONG FromPin, PUNKNOWN ToUnknown, ULONG ToPin);

/*
 * WaveCommon.h - what TavikWDM's adapter, topology, wave filters and streams
 * share: the device extension of the functional device object, the adapter's
 * IAdapterCore interface, the static endpoint descriptions (ENDPOINT_PAIR
 * with its pin format and connection tables), the miniport create routine
 * type, the basic-support reply of the property handlers and the pool tags.
 *
 * Kernel mode. The extension and the IAdapterCore pointer in it are read by
 * the miniports and streams through the accessors below; nothing else of the
 * extension is theirs to touch.
 */
#pragma once

#include <wdm.h>

#include <devpropdef.h>
#include <ksmedia.h>
#include <mmreg.h>
#include <portcls.h>
#include <wdf.h>

#include "TavikDirect.h"

/* ---- tracing ----------------------------------------------------------------
 * One macro, any IRQL. The driver's own diagnostics carry the "TavikWDM: "
 * prefix; texts the design fixes are printed with DbgPrintEx as they stand. */

#define WDM_TRACE(Level, Format, ...) \
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, (Level), "TavikWDM: " Format __VA_OPT__(, ) __VA_ARGS__)

#define WDM_TRACE_ERROR   DPFLTR_ERROR_LEVEL
#define WDM_TRACE_WARNING DPFLTR_WARNING_LEVEL
#define WDM_TRACE_INFO    DPFLTR_INFO_LEVEL

/* ---- pool tags ------------------------------------------------------------
 * One per kind of allocation; every block is freed with its own tag. */

#define POOL_TAG_ADAPTER       '1KKK' /* KKK1: CAdapterCore */
#define POOL_TAG_CACHE_ENTRY   '3KKK' /* KKK3: SUBDEVICE_CACHE_ENTRY */
#define POOL_TAG_REGISTRY_PATH '4KKK' /* KKK4: the copy of the registry path */
#define POOL_TAG_MINIPORT      'RWNM' /* MNWR: WaveRT miniports, streams, the render topology miniport */
#define POOL_TAG_MIC_TOPOLOGY  'RTNM' /* MNTR: the capture topology miniport */
#define POOL_TAG_STREAM_DATA   'SRWM' /* MWRS: what a stream allocates (ring data, format copy, event nodes) */
#define POOL_TAG_SINE_SOURCE   'weNT' /* TNew: the stream's test-tone source */
#define POOL_TAG_FRAMEWORK     'uAyS' /* SyAu: the framework driver object's allocations */

static_assert(POOL_TAG_ADAPTER == 0x314B4B4B, "pool tags spell their text low byte first");

/* ---- device extension ----------------------------------------------------- */

struct IAdapterCore;
typedef IAdapterCore *PADAPTERCORE;

/* The extension of the FDO that PcAddAdapterDevice creates: PortCls's 64
 * pointer slots, of which slot 5 is the driver's adapter, then the
 * direct-call record that TavikDRV's child fills at every start. */
typedef struct _WAVE_DEVICE_EXTENSION {
    PVOID PortClassSlots0To4[5];                     /* 0x000 PortCls's */
    PADAPTERCORE Adapter;                            /* 0x028 one reference; NULL when not started */
    PVOID PortClassSlots6To63[58];                   /* 0x030 PortCls's */
    CONTROL_DIRECT_INTERFACE ControlDirectInterface; /* 0x200 Reserved30 = 0 at start, ChildIndex = endpoint index */
} WAVE_DEVICE_EXTENSION, *PWAVE_DEVICE_EXTENSION;

#define WAVE_DEVICE_EXTENSION_SIZE 576u

static_assert(sizeof(WAVE_DEVICE_EXTENSION) == WAVE_DEVICE_EXTENSION_SIZE, "WAVE_DEVICE_EXTENSION is 576 bytes");
static_assert(FIELD_OFFSET(WAVE_DEVICE_EXTENSION, Adapter) == 0x28, "the adapter is PortCls's pointer slot 5");
static_assert(FIELD_OFFSET(WAVE_DEVICE_EXTENSION, ControlDirectInterface) == PORT_CLASS_DEVICE_EXTENSION_SIZE,
              "the direct-call record follows PortCls's context");
static_assert(FIELD_OFFSET(WAVE_DEVICE_EXTENSION, ControlDirectInterface) == 0x200, "WAVE_DEVICE_EXTENSION layout");
static_assert(FIELD_OFFSET(WAVE_DEVICE_EXTENSION, ControlDirectInterface.Reserved30) == 0x230,
              "WAVE_DEVICE_EXTENSION layout");
static_assert(FIELD_OFFSET(WAVE_DEVICE_EXTENSION, ControlDirectInterface.ChildIndex) == 0x234,
              "the endpoint-index word");

inline PWAVE_DEVICE_EXTENSION WaveExtension(PDEVICE_OBJECT FunctionalDeviceObject)
{
    return static_cast<PWAVE_DEVICE_EXTENSION>(FunctionalDeviceObject->DeviceExtension);
}

/* The adapter the start published, without a reference of its own. */
inline PADAPTERCORE WaveExtensionAdapter(PDEVICE_OBJECT FunctionalDeviceObject)
{
    return WaveExtension(FunctionalDeviceObject)->Adapter;
}

/* TavikDRV's direct-call record; MessageDisPatch and Core are NULL when the
 * query at start failed. */
inline PCONTROL_DIRECT_INTERFACE WaveExtensionDirectInterface(PDEVICE_OBJECT FunctionalDeviceObject)
{
    return &WaveExtension(FunctionalDeviceObject)->ControlDirectInterface;
}

/* The endpoint being installed (the record's child-index word); 0 during and
 * after every installation. */
inline ULONG WaveExtensionEndpointIndex(PDEVICE_OBJECT FunctionalDeviceObject)
{
    return WaveExtension(FunctionalDeviceObject)->ControlDirectInterface.ChildIndex;
}

/* ---- endpoint descriptions ----------------------------------------------- */

enum PIN_TYPE : ULONG {
    PIN_TYPE_BRIDGE = 1,
    PIN_TYPE_RENDER_STREAMING = 2,
    PIN_TYPE_CAPTURE_STREAMING = 3,
};

typedef struct _PIN_MODE_ENTRY {
    GUID SignalProcessingMode;
    PKSDATAFORMAT_WAVEFORMATEXTENSIBLE DefaultFormat;
} PIN_MODE_ENTRY, *PPIN_MODE_ENTRY;

/* One per filter pin, in pin order. The device formats are rewritten when
 * the rate changes, so the tables are writable. */
typedef struct _PIN_FORMAT_ENTRY {
    ULONG PinType;                              /* PIN_TYPE */
    PKSDATAFORMAT_WAVEFORMATEXTENSIBLE Formats; /* device formats */
    ULONG FormatCount;
    PPIN_MODE_ENTRY Modes;
    ULONG ModeCount;
} PIN_FORMAT_ENTRY, *PPIN_FORMAT_ENTRY;

#define ENDPOINT_CONNECTION_TOPOLOGY_TO_WAVE 0u
#define ENDPOINT_CONNECTION_WAVE_TO_TOPOLOGY 1u

/* A physical connection between the bridge pins of an endpoint's filters;
 * other directions are skipped. */
typedef struct _ENDPOINT_CONNECTION {
    ULONG TopologyPin;
    ULONG WavePin;
    ULONG Direction; /* ENDPOINT_CONNECTION_xxx */
} ENDPOINT_CONNECTION, *PENDPOINT_CONNECTION;

/* A property written on a subdevice's interface when it is registered. */
typedef struct _ENDPOINT_INTERFACE_PROPERTY {
    const DEVPROPKEY *PropertyKey;
    DEVPROPTYPE Type;
    ULONG Bytes;
    PVOID Data;
} ENDPOINT_INTERFACE_PROPERTY, *PENDPOINT_INTERFACE_PROPERTY;

#define ENDPOINT_DEVICE_TYPE_RENDER  0u
#define ENDPOINT_DEVICE_TYPE_CAPTURE 1u

typedef struct _ENDPOINT_PAIR ENDPOINT_PAIR, *PENDPOINT_PAIR;

/* Creates a topology or wave miniport for one endpoint. The class id is not
 * used; the adapter is the adapter's IUnknown; Pair gives the descriptor,
 * channel count, device type and pin format table. */
typedef NTSTATUS (*PFNCREATEMINIPORT)(PUNKNOWN *Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter,
                                      POOL_TYPE PoolType, PUNKNOWN UnknownAdapter, PVOID DeviceContext,
                                      PENDPOINT_PAIR Pair);

/* One endpoint: a topology filter and a wave filter joined by physical
 * connections. The names are set at installation. */
struct _ENDPOINT_PAIR {
    ULONG DeviceType;                                  /* ENDPOINT_DEVICE_TYPE_xxx */
    PCWSTR TopologyName;
    PCWSTR TopologyTemplateName;                       /* NULL: no template */
    PFNCREATEMINIPORT TopologyCreate;
    PPCFILTER_DESCRIPTOR TopologyDescriptor;
    ULONG TopologyInterfacePropertyCount;
    PENDPOINT_INTERFACE_PROPERTY TopologyInterfaceProperties;
    PCWSTR WaveName;
    PCWSTR WaveTemplateName;
    PFNCREATEMINIPORT WaveCreate;
    PPCFILTER_DESCRIPTOR WaveDescriptor;
    ULONG WaveInterfacePropertyCount;
    PENDPOINT_INTERFACE_PROPERTY WaveInterfaceProperties;
    USHORT MaxChannels;
    PPIN_FORMAT_ENTRY PinFormats;
    ULONG PinFormatCount;
    PENDPOINT_CONNECTION PhysicalConnections;
    ULONG PhysicalConnectionCount;
    ULONG EndpointFlags;
};

/* ---- the adapter ---------------------------------------------------------- */

/* {7EDA2950-BF9F-11D0-871F-00A0C911B544} */
DEFINE_GUID(IID_IAdapterCore, 0x7EDA2950, 0xBF9F, 0x11D0, 0x87, 0x1F, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);

/* Per-node accessors take node indices below this. */
#define ADAPTER_NODE_COUNT 20u

DECLARE_INTERFACE_(IAdapterCore, IUnknown)
{
    STDMETHOD(InitAdapter)(PDEVICE_OBJECT FunctionalDeviceObject) PURE;
    STDMETHOD_(PDEVICE_OBJECT, GetDeviceObject)(THIS) PURE;
    STDMETHOD_(PDEVICE_OBJECT, GetPhysicalDeviceObject)(THIS) PURE;
    STDMETHOD_(WDFDEVICE, GetWdfDevice)(THIS) PURE;
    STDMETHOD_(VOID, SetHeldInterface)(PUNKNOWN Unknown) PURE;

    /* Node controls: with no node-control block every get is 0 and every
       set is dropped. */
    STDMETHOD_(BOOL, GetMixerDeviceSpecificBool)(THIS) PURE;
    STDMETHOD_(VOID, SetMixerDeviceSpecificBool)(BOOL Value) PURE;
    STDMETHOD_(LONG, GetMixerDeviceSpecificSigned)(THIS) PURE;
    STDMETHOD_(VOID, SetMixerDeviceSpecificSigned)(LONG Value) PURE;
    STDMETHOD_(ULONG, GetMixerDeviceSpecificUnsigned)(THIS) PURE;
    STDMETHOD_(VOID, SetMixerDeviceSpecificUnsigned)(ULONG Value) PURE;
    STDMETHOD_(BOOL, GetMixerMute)(ULONG Node) PURE;
    STDMETHOD_(VOID, SetMixerMute)(ULONG Node, BOOL Mute) PURE;
    STDMETHOD_(ULONG, GetMixerMux)(THIS) PURE;
    STDMETHOD_(VOID, SetMixerMux)(ULONG Source) PURE;
    STDMETHOD_(LONG, GetMixerVolume)(ULONG Node) PURE;
    STDMETHOD_(VOID, SetMixerVolume)(ULONG Node, LONG Volume) PURE;
    STDMETHOD_(LONG, GetMixerPeakMeter)(ULONG Node) PURE;
    STDMETHOD_(VOID, MixerReset)(THIS) PURE;

    STDMETHOD(TraceEngineEvent)(ULONG EventType, ULONGLONG Data1, ULONGLONG Data2, ULONGLONG Data3,
                                ULONGLONG Data4) PURE;
    STDMETHOD_(VOID, AttachEtwHelper)(PPORTCLSETWHELPER EtwHelper) PURE;

    STDMETHOD(AddSubdevice)(PIRP Irp, PCWSTR Name, ULONG EndpointIndex, PCWSTR TemplateName, REFCLSID PortClassId,
                            REFCLSID MiniportClassId, PFNCREATEMINIPORT MiniportCreate, ULONG PropertyCount,
                            PENDPOINT_INTERFACE_PROPERTY Properties, PVOID DeviceContext, PENDPOINT_PAIR Pair,
                            PRESOURCELIST ResourceList, REFGUID PortInterfaceId, PVOID *OutPortInterface,
                            PUNKNOWN *OutPortUnknown, PUNKNOWN *OutMiniportUnknown) PURE;
    STDMETHOD(RemoveSubdevice)(PUNKNOWN PortUnknown) PURE;
    STDMETHOD(LinkFilters)(PUNKNOWN TopologyPort, PUNKNOWN WavePort, PENDPOINT_CONNECTION Connections,
                           ULONG ConnectionCount) PURE;
    STDMETHOD(UnlinkFilters)(PUNKNOWN TopologyPort, PUNKNOWN WavePort, PENDPOINT_CONNECTION Connections,
                             ULONG ConnectionCount) PURE;
    STDMETHOD(InstallEndpoint)(PIRP Irp, PENDPOINT_PAIR Pair, ULONG EndpointIndex, PVOID DeviceContext,
                               PUNKNOWN *OutTopologyPort, PUNKNOWN *OutWavePort, PUNKNOWN *OutTopologyMiniport,
                               PUNKNOWN *OutWaveMiniport) PURE;
    STDMETHOD(InstallMidiSubdevice)(PIRP Irp, PVOID MidiDescription, PVOID DeviceContext) PURE;
    STDMETHOD_(VOID, RemoveEndpointByPorts)(PENDPOINT_PAIR Pair, PUNKNOWN TopologyPort, PUNKNOWN WavePort) PURE;
    STDMETHOD(RemoveEndpointByName)(PENDPOINT_PAIR Pair) PURE;
    STDMETHOD_(VOID, NotifyFormatChange)(THIS) PURE;
    STDMETHOD(FindEndpointInterfaces)(PENDPOINT_PAIR Pair, PUNKNOWN *OutTopologyPort, PUNKNOWN *OutWavePort,
                                      PUNKNOWN *OutTopologyMiniport, PUNKNOWN *OutWaveMiniport) PURE;
    STDMETHOD(SetEndpointInUse)(PENDPOINT_PAIR Pair, BOOL Release) PURE;
    STDMETHOD_(VOID, CleanupAdapter)(THIS) PURE;
};

/* ---- property helpers ------------------------------------------------------ */

#define BASIC_SUPPORT_NO_VALUE_TYPE 0xFFFFu

/* The basic-support reply of a property: a 40-byte KSPROPERTY_DESCRIPTION
 * when the value buffer holds one, the access flags alone when it holds 4 to
 * 39 bytes, STATUS_BUFFER_TOO_SMALL below that. ValueType
 * BASIC_SUPPORT_NO_VALUE_TYPE names no type. */
NTSTATUS BasicSupportReply(PPCPROPERTY_REQUEST PropertyRequest, ULONG AccessFlags, ULONG ValueType);

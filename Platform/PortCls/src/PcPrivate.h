/*
 * PcPrivate.h - internals of libportcls shared by its units: pool tags,
 * the per-device record behind an adapter's FDO, subdevice and connection
 * records, the port base class with its filter-side kernel streaming, the
 * KS file objects (filters and pins) and the request helpers.
 *
 * Platform code on the stand-in kernel; it runs in the threads of the
 * drivers and clients that call it. Lists of a device change at
 * PASSIVE_LEVEL under the device's mutex; a port's event list is also walked
 * at DISPATCH_LEVEL and has a spin lock of its own.
 */
#pragma once

#include <portcls.h>
#include <stdunk.h>

#include <KernelHost.h>
#include <string.h>
#include <Utf16.h>

#define PC_TRACE(Level, ...) KH_TRACE((Level), "portcls", __VA_ARGS__)

/* A broken rule of the port interface by a driver: the verifier reports it
   (a bug check on Windows) and the port goes on in the least harmful way. */
#define PC_VERIFY(Condition, Message)                                           \
    ((Condition) ? TRUE                                                         \
                 : (RtlAssert((PVOID) #Condition, (PVOID)__FILE__, __LINE__,    \
                              (PSTR)(Message)),                                 \
                    FALSE))

/* A name as UTF-8 text in Buffer, cut at a whole character where it does
   not fit. */
inline const char *PcNarrow(PCUNICODE_STRING Text, char *Buffer, size_t Bytes)
{
    const std::string Utf8 = Utf16ToUtf8({Text->Buffer, Text->Length / sizeof(WCHAR)});
    size_t Length = Utf8.size();
    if (Length >= Bytes) {
        Length = Bytes - 1;
        while (Length > 0 && (Utf8[Length] & 0xC0) == 0x80)
            --Length;
    }
    memcpy(Buffer, Utf8.data(), Length);
    Buffer[Length] = 0;
    return Buffer;
}

/* Pool tags of PortCls's own allocations. */
constexpr ULONG PcTagDevice = 'vDcP';     /* PcDv: the record behind an FDO */
constexpr ULONG PcTagSubdevice = 'dScP';  /* PcSd: subdevice and connection records */
constexpr ULONG PcTagObject = 'jOcP';     /* PcOj: ports, port streams, filters, pins */
constexpr ULONG PcTagBuffer = 'fBcP';     /* PcBf: cyclic-buffer pages and their records */
constexpr ULONG PcTagRequest = 'qRcP';    /* PcRq: captured request buffers and format copies */
constexpr ULONG PcTagEvent = 'vEcP';      /* PcEv: enabled events and notification registrations */
constexpr ULONG PcTagResource = 'sRcP';   /* PcRs: stream resources */

/* ---- pool objects ------------------------------------------------------ */

/* Pool blocks that remember their tag, so that a C++ delete frees with it. */
void *PcAllocateObject(size_t Bytes, POOL_TYPE PoolType, ULONG Tag) noexcept;
void PcFreeObject(void *Object);

class PcPoolObject {
public:
    virtual ~PcPoolObject() = default;
    static void *operator new(size_t Bytes, POOL_TYPE PoolType, ULONG Tag) noexcept
    {
        return PcAllocateObject(Bytes, PoolType, Tag);
    }
    static void operator delete(void *Object) { PcFreeObject(Object); }
    static void operator delete(void *Object, POOL_TYPE, ULONG) { PcFreeObject(Object); }
};

/* A passive-level lock: an auto-reset event that starts signalled. */
struct PC_MUTEX {
    KEVENT Event;
};
inline void PcMutexInitialize(PC_MUTEX *Mutex)
{
    KeInitializeEvent(&Mutex->Event, SynchronizationEvent, TRUE);
}
inline void PcMutexAcquire(PC_MUTEX *Mutex)
{
    KeWaitForSingleObject(&Mutex->Event, Executive, KernelMode, FALSE, nullptr);
}
inline void PcMutexRelease(PC_MUTEX *Mutex)
{
    KeSetEvent(&Mutex->Event, IO_NO_INCREMENT, FALSE);
}

/* ---- devices, subdevices, connections ----------------------------------- */

class CPcPort;
class CPcKsObject;

enum class PC_PNP_STATE { NotStarted, Started, Stopped, SurpriseRemoved, Removed };

constexpr ULONG PcDeviceSignature = 'vDcP';
constexpr ULONG PcMaxCategories = 8;

struct PC_DEVICE {
    ULONG Signature;
    PDEVICE_OBJECT Fdo;
    PDEVICE_OBJECT Pdo;
    PDEVICE_OBJECT Lower;
    PCPFNSTARTDEVICE StartDevice;
    ULONG MaxObjects;
    PC_MUTEX Lock;            /* the three lists and their counts */
    LIST_ENTRY Subdevices;    /* PC_SUBDEVICE */
    ULONG SubdeviceCount;
    LIST_ENTRY Connections;   /* PC_CONNECTION */
    LIST_ENTRY Objects;       /* open CPcKsObject: filters and pins */
    ULONG ObjectCount;
    PC_PNP_STATE PnpState;
    PADAPTERPOWERMANAGEMENT PowerManagement; /* referenced */
    DEVICE_POWER_STATE DevicePowerState;
    DEVICE_CAPABILITIES Capabilities;
    BOOLEAN CapabilitiesKnown;
    PCPFNRUNTIME_POWER_CONTROL_CALLBACK PowerControlCallback;
    PVOID PowerControlContext;
};

struct PC_SUBDEVICE {
    LIST_ENTRY Link;
    CPcPort *Port; /* referenced */
    UNICODE_STRING Name; /* buffer in the same block */
    ULONG InterfaceCount;
    GUID Categories[PcMaxCategories];
    UNICODE_STRING Interfaces[PcMaxCategories]; /* symbolic links, enabled */
};

struct PC_CONNECTION {
    LIST_ENTRY Link;
    CPcPort *From;
    ULONG FromPin;
    CPcPort *To;
    ULONG ToPin;
};

/* The record behind an FDO made by PcAddAdapterDevice, or NULL. */
PC_DEVICE *PcDeviceFromObject(PDEVICE_OBJECT DeviceObject);

/* The subdevice a port is registered as, looked up under the device lock
   (held by the caller). */
PC_SUBDEVICE *PcFindSubdeviceByPortLocked(PC_DEVICE *Device, CPcPort *Port);
PC_SUBDEVICE *PcFindSubdeviceByNameLocked(PC_DEVICE *Device, PCUNICODE_STRING Name);
/* Unregisters every subdevice and connection of the device (stop, removal). */
void PcUnregisterAllSubdevices(PC_DEVICE *Device);
NTSTATUS PcUnregisterSubdevicePort(PC_DEVICE *Device, CPcPort *Port);
NTSTATUS PcUnregisterConnection(PC_DEVICE *Device, CPcPort *From, ULONG FromPin, CPcPort *To, ULONG ToPin);
/* The other end of a physical connection of the port's pin: its pin and
   the KSCATEGORY_AUDIO link of its filter. */
NTSTATUS PcFindPhysicalConnection(PC_DEVICE *Device, CPcPort *Port, ULONG Pin, ULONG *OtherPin,
                                  UNICODE_STRING *OtherLink /* pool copy, PcTagRequest */);

/* ---- requests ------------------------------------------------------------- */

/* A captured KS property request: kernel copies of the request and of the
   value buffer, whatever mode the caller was in. */
struct PC_PROPERTY {
    PIRP Irp;
    PKSPROPERTY Property;
    ULONG InputBytes; /* the whole request, KSPROPERTY included */
    PVOID Value;
    ULONG ValueBytes;    /* the caller's value buffer */
    ULONG ValueReturned; /* becomes Information */
    ULONG Verb() const { return Property->Flags & ~KSPROPERTY_TYPE_TOPOLOGY; }
    PUCHAR Instance() const { return (PUCHAR)Property + sizeof(KSPROPERTY); }
    ULONG InstanceBytes() const { return InputBytes - (ULONG)sizeof(KSPROPERTY); }
    bool Is(const GUID &Set, ULONG Id) const { return Property->Set == Set && Property->Id == Id; }
};

/* The KS size rule for a GET of Bytes bytes: no buffer asks the size
   (STATUS_BUFFER_OVERFLOW), a short one is refused, else the bytes go out. */
NTSTATUS PcReturnValue(PC_PROPERTY &Request, const void *Data, ULONG Bytes);
/* A request's fixed-size value for a SET or a GET: NULL when too short. */
template <typename T>
T *PcValueAs(PC_PROPERTY &Request)
{
    return Request.ValueBytes >= sizeof(T) ? (T *)Request.Value : nullptr;
}
/* The KSP_PIN of a pin-factory property, or NULL when the request is short. */
inline PKSP_PIN PcPinRequest(PC_PROPERTY &Request)
{
    return Request.InputBytes >= sizeof(KSP_PIN) ? (PKSP_PIN)Request.Property : nullptr;
}

/* Copies of the caller's METHOD_NEITHER buffers (user addresses are read
   through the validating copy routines). */
NTSTATUS PcCaptureBuffer(PIRP Irp, const void *Source, ULONG Bytes, PVOID *Copy);
NTSTATUS PcReturnBuffer(PIRP Irp, PVOID Destination, const void *Copy, ULONG Bytes);
void PcFreeCapture(PVOID Copy);

/* A miniport's property item for the request in a table, or NULL. */
const PCPROPERTY_ITEM *PcFindPropertyItem(const PCAUTOMATION_TABLE *Table, const GUID &Set, ULONG Id);
const PCEVENT_ITEM *PcFindEventItem(const PCAUTOMATION_TABLE *Table, const GUID &Set, ULONG Id);
/* Calls a miniport property handler with the request (Node: PCFILTER_NODE
   or the node; Instance after the node header for a node). */
NTSTATUS PcCallPropertyHandler(const PCPROPERTY_ITEM *Item, PUNKNOWN MajorTarget, PUNKNOWN MinorTarget, ULONG Node,
                               PC_PROPERTY &Request, ULONG InstanceOffset);

/* ---- KS objects -------------------------------------------------------------- */

enum class PC_KS_KIND { Filter, Pin };
constexpr ULONG PcKsObjectSignature = 'bOsK';

/* A filter or pin: the FsContext of its file object. It holds a reference
   on its port; the device's object list keeps it until IRP_MJ_CLOSE. */
class CPcKsObject : public PcPoolObject {
public:
    CPcKsObject(PC_KS_KIND Kind, PC_DEVICE *Device, CPcPort *Port, PFILE_OBJECT FileObject);
    ~CPcKsObject() override;

    virtual NTSTATUS Property(PC_PROPERTY &Request) = 0;
    virtual NTSTATUS EnableEvent(PIRP Irp) { return STATUS_NOT_FOUND; }
    virtual NTSTATUS DisableEvent(PIRP Irp) { return STATUS_NOT_FOUND; }
    /* IRP_MJ_CLEANUP: give up what belongs to the caller's process. */
    virtual void Cleanup() {}

    ULONG Signature;
    PC_KS_KIND Kind;
    struct {
        LIST_ENTRY Link; /* in the device's object list */
        CPcKsObject *Object;
    } DeviceLink;
    PC_DEVICE *Device;
    CPcPort *Port;
    PFILE_OBJECT FileObject;
};

/* One event a client enabled on a filter; the miniport sees Entry. */
struct PC_EVENT_ENTRY {
    KSEVENT_ENTRY Entry;
    ULONG Signature;
    LIST_ENTRY FilterLink;
    BOOLEAN InPortList;
    KSEVENT_ITEM Item;
    KSEVENTDATA Data;
    GUID Set;
    BOOLEAN PinEvent;
    ULONG PinId;
    BOOLEAN NodeEvent;
    ULONG NodeId;
    PKEVENT Event;          /* referenced */
    PVOID ClientEventData;  /* the client's KSEVENTDATA: the event's identity */
    const PCEVENT_ITEM *PcItem;
};
constexpr ULONG PcEventSignature = 'nEcP';

class CPcFilter final : public CPcKsObject {
public:
    CPcFilter(PC_DEVICE *Device, CPcPort *Port, PFILE_OBJECT FileObject);
    ~CPcFilter() override;
    NTSTATUS Property(PC_PROPERTY &Request) override;
    NTSTATUS EnableEvent(PIRP Irp) override;
    NTSTATUS DisableEvent(PIRP Irp) override;
    void Cleanup() override;

private:
    void DisableEntry(PC_EVENT_ENTRY *Entry, PIRP Irp);
    PC_MUTEX m_Lock;
    LIST_ENTRY m_Events; /* PC_EVENT_ENTRY.FilterLink */
};

/* Entry points of the KS side, called by PcDispatchIrp. */
NTSTATUS PcKsCreate(PC_DEVICE *Device, PIRP Irp);
NTSTATUS PcKsDeviceControl(PC_DEVICE *Device, PIRP Irp);
NTSTATUS PcKsCleanup(PC_DEVICE *Device, PIRP Irp);
NTSTATUS PcKsClose(PC_DEVICE *Device, PIRP Irp);
/* Records a new KS object in the device and its file object. */
void PcKsAttachObject(CPcKsObject *Object);

/* ---- ports -------------------------------------------------------------------- */

/* {2CEE9B1A-2DB3-43FC-A0C9-D247A703D84A}: a port of this library (QueryInterface
   gives the CPcPort itself, with a reference). */
DEFINE_GUID(IID_IPcPortPrivate, 0x2CEE9B1A, 0x2DB3, 0x43FC, 0xA0, 0xC9, 0xD2, 0x47, 0xA7, 0x03, 0xD8, 0x4A);

enum class PC_PORT_KIND { WaveRT, Topology };

class CPcPort : public CUnknown,
                public IPortEvents,
                public IUnregisterSubdevice,
                public IUnregisterPhysicalConnection {
public:
    CPcPort(PUNKNOWN UnknownOuter, PC_PORT_KIND Kind);
    ~CPcPort() override;

    /* IPort::Init of both ports. */
    NTSTATUS InitPort(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                      PRESOURCELIST ResourceList);

    /* IPortEvents */
    STDMETHODIMP_(void) AddEventToEventList(PKSEVENT_ENTRY EventEntry) override;
    STDMETHODIMP_(void) GenerateEventList(GUID *Set, ULONG EventId, BOOL PinEvent, ULONG PinId, BOOL NodeEvent,
                                          ULONG NodeId) override;
    /* IUnregisterSubdevice, IUnregisterPhysicalConnection */
    STDMETHODIMP UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) override;
    STDMETHODIMP UnregisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                              PUNKNOWN ToUnknown, ULONG ToPin) override;

    /* Interfaces common to both ports for NonDelegatingQueryInterface. */
    NTSTATUS QueryCommonInterface(REFIID InterfaceId, PVOID *Interface);

    PC_PORT_KIND Kind() const { return m_Kind; }
    /* The name the port is registered under (set by PcRegisterSubdevice,
       kept afterwards) for traces and the host's records. */
    void SetName(PCUNICODE_STRING Name);
    const char *NameText() const { return m_NameText; }
    PC_DEVICE *Device() const { return m_Device; }
    BOOLEAN Initialized() const { return m_Miniport != nullptr; }
    const PCFILTER_DESCRIPTOR *Descriptor() const { return m_Descriptor; }
    PUNKNOWN MajorTarget() const { return (PUNKNOWN)m_Miniport; }
    /* Asks the miniport for its descriptor again (at each filter open): a
       miniport may patch its ranges in place between calls. */
    void RefreshDescriptor();
    void DefaultCategories(GUID *Categories, ULONG *Count);

    /* Pin-factory properties of a filter, and the miniport's filter items. */
    NTSTATUS FilterProperty(PC_PROPERTY &Request);
    /* A pin instance of the factory, counted against its limits. */
    NTSTATUS AcquirePinInstance(ULONG PinId);
    void ReleasePinInstance(ULONG PinId);

    /* Pin creation; only the WaveRT port has streaming pins. */
    virtual NTSTATUS CreatePin(PC_DEVICE *Device, PFILE_OBJECT FileObject, PKSPIN_CONNECT Connect, ULONG ConnectBytes,
                               PIRP Irp, CPcKsObject **Pin);

    void ReferencePort() { NonDelegatingAddRef(); }
    void ReleasePort() { NonDelegatingRelease(); }

    /* A miniport keeps interfaces of its port (events, DRM) from its Init
       on, and an adapter may keep some (the ETW helper) while the port keeps
       the miniport and the adapter. PortCls breaks these cycles by letting
       the port's children go once its subdevice is unregistered and its
       last filter or pin is closed, and, for a port never registered, once
       only the miniport's own references are left. */
    void SetRegistered(BOOLEAN Registered);
    /* A filter or pin of the port begins (refused once the children are
       gone) or ends. */
    NTSTATUS OpenObject();
    void CloseObject();

    /* The port counts its own references for the last rule above. */
    STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

    /* Takes an entry out of the event list, if the miniport put it there. */
    void RemoveEventEntry(PC_EVENT_ENTRY *Entry);

protected:
    virtual NTSTATUS InitMiniport(PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList,
                                  PMINIPORT *Miniport) = 0;
    /* Which pins of the descriptor a client may instantiate. */
    static BOOLEAN PinIsInstantiable(const PCPIN_DESCRIPTOR *Pin);
    const PCPIN_DESCRIPTOR *PinDescriptor(ULONG PinId) const;
    static ULONG PinInstanceLimit(const PCPIN_DESCRIPTOR *Pin);
    /* A connect format checked against the pin's ranges: size and wave
       format consistent, major, sub-format and specifier matching a range. */
    NTSTATUS ValidateConnectFormat(ULONG PinId, PKSDATAFORMAT Format, ULONG FormatBytes);
    NTSTATUS PinFactoryProperty(PC_PROPERTY &Request);
    NTSTATUS DataIntersection(PC_PROPERTY &Request, ULONG PinId);
    NTSTATUS DataRanges(PC_PROPERTY &Request, ULONG PinId);
    NTSTATUS PhysicalConnection(PC_PROPERTY &Request, ULONG PinId);
    NTSTATUS SignalProcessingModes(PC_PROPERTY &Request, ULONG PinId);

    void ReleaseChildren();

    PC_PORT_KIND m_Kind;
    volatile LONG m_References;
    LONG m_ChildReferences; /* taken by the miniport during its Init */
    ULONG m_OpenObjects;    /* filters and pins; with the flags under m_Lock */
    BOOLEAN m_Registered;
    BOOLEAN m_WasRegistered;
    PC_DEVICE *m_Device;
    PDEVICE_OBJECT m_DeviceObject;
    PUNKNOWN m_Adapter;   /* referenced */
    PMINIPORT m_Miniport; /* referenced; the port's own miniport interface */
    PMINIPORTAUDIOSIGNALPROCESSING m_SignalProcessing; /* referenced, optional */
    const PCFILTER_DESCRIPTOR *m_Descriptor;
    PC_MUTEX m_Lock; /* pin instance counts, open objects, registration */
    ULONG *m_PinInstances;
    ULONG m_PinInstanceSlots;
    KSPIN_LOCK m_EventLock;
    LIST_ENTRY m_EventList; /* PC_EVENT_ENTRY.Entry.ListEntry */
    char m_NameText[64];
};

/* The port behind an IUnknown of this library, referenced, or NULL. */
CPcPort *PcPortFromUnknown(PUNKNOWN Unknown);

NTSTATUS PcCreateWaveRTPort(PUNKNOWN *Unknown);
NTSTATUS PcCreateTopologyPort(PUNKNOWN *Unknown);

/* A new port object with one reference, as the IUnknown of its primary
   interface. */
template <class PORT, class PRIMARY>
NTSTATUS PcNewPortObject(PUNKNOWN *Unknown)
{
    auto Port = new (NonPagedPoolNx, PcTagObject) PORT(nullptr);
    if (Port == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    *Unknown = (PUNKNOWN)(PRIMARY *)Port;
    Port->AddRef();
    return STATUS_SUCCESS;
}

/* Host-side record of ETW events written by miniports. */
void PcRecordEtwEvent(CPcPort *Port, ULONG Type, ULONGLONG Data1, ULONGLONG Data2, ULONGLONG Data3,
                      ULONGLONG Data4);
/* Devices for the host API: registered while their FDO lives; Visit runs
   under the host's device list lock. */
void PcRegisterDeviceForHost(PC_DEVICE *Device, BOOLEAN Register);
void PcForEachDevice(void (*Visit)(PC_DEVICE *Device, void *Context), void *Context);

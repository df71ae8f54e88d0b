/*
 * wdm.h - kernel-mode interface of the stand-in Windows kernel (libntoskrnl).
 *
 * Driver sources include this header exactly as they would on Windows. Layouts
 * that cross a driver boundary (DEVICE_CAPABILITIES, INTERFACE,
 * BUS_INTERFACE_STANDARD, DEVICE_RELATIONS, DMA_ADAPTER, DMA_OPERATIONS,
 * IO_STACK_LOCATION, MDL) follow x64 Windows and are pinned by static_assert.
 * Objects that only the kernel creates (IRP, DEVICE_OBJECT, DRIVER_OBJECT,
 * KEVENT, ...) carry the field names drivers use; their layout is our own.
 *
 * Only routines that Windows documents appear here. Host-side control of the
 * kernel (tests, the machine) is in Platform/Kernel/host/KernelHost.h, which
 * driver code never includes.
 */
#pragma once

#include <ntdef.h>
#include <ntstatus.h>
#include <devpropdef.h>
#include <evntprov.h>

#include <stdarg.h>
#include <string.h>

#ifdef __cplusplus
/* Under C++ every kernel export is declared with C linkage, so a driver's call binds to the plain,
   unmangled name of the routine. The two block macros that follow wrap whole groups of
   declarations the same way. */
#define NTKERNELAPI extern "C"
/* Opens a C-linkage block. The matching WDM_EXTERN_C_END must close it in the same header, or the
   following declarations end up inside the block. */
#define WDM_EXTERN_C_BEGIN extern "C" {
#define WDM_EXTERN_C_END }
#else
/* In C, declarations already have C linkage, so NTKERNELAPI is plain extern and the block wrappers
   expand to nothing. */
#define NTKERNELAPI extern
#define WDM_EXTERN_C_BEGIN
#define WDM_EXTERN_C_END
#endif

/* HAL routines such as KeGetCurrentIrql and KeStallExecutionProcessor are declared exactly like
   kernel exports. FASTCALL, like NTAPI, expands to nothing, so every routine here uses the host
   compiler's default calling convention. */
#define NTHALAPI NTKERNELAPI
#define FASTCALL
/* Marks KeBugCheck and KeBugCheckEx as never returning. The compiler can then accept a path that
   ends in one of them without a return value, and it may drop code after the call. */
#define DECLSPEC_NORETURN __attribute__((noreturn))
#define DECLSPEC_ALIGN(n) __attribute__((aligned(n)))
/* Puts a field on an 8-byte boundary whatever its own size. IO_STACK_LOCATION relies on it for the
   x64 offsets: DeviceIoControl.InputBufferLength sits 8 bytes into Parameters, giving absolute
   offset 16 rather than 12, which the asserts after that structure check. */
#define POINTER_ALIGNMENT DECLSPEC_ALIGN(8)
#define CONST const
/* Declared length of a trailing array whose real length varies. Records sized this way must be
   measured from the array's offset plus the real element count, not from sizeof of the whole
   record. */
#define ANYSIZE_ARRAY 1

/* ------------------------------------------------------------------------ */
/* Basic kernel types                                                        */
/* ------------------------------------------------------------------------ */

typedef LONG KPRIORITY;
/* A spin lock is one pointer-sized integer in storage the caller owns. KeAcquireSpinLockRaiseToDpc
   returns the IRQL that was current before the acquire, and that value is what KeReleaseSpinLock
   takes back. */
typedef ULONG_PTR KSPIN_LOCK, *PKSPIN_LOCK;
/* One bit per processor, so a KAFFINITY can name as many processors as a ULONG_PTR has bits, 64
   here. */
typedef ULONG_PTR KAFFINITY;
/* Physical and bus addresses are signed 64-bit values. QuadPart holds the whole address; u.LowPart
   and u.HighPart view its low and high 32-bit halves. */
typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;
typedef ULONG LCID;
/* Holds the FILE_DEVICE_ codes defined further down; the same value fills the top 16 bits of an
   I/O control code built by CTL_CODE. */
typedef ULONG DEVICE_TYPE;
/* Page numbers are pointer-sized, and an MDL's trailing page array is an array of them, reached
   through MmGetMdlPfnArray. */
typedef ULONG_PTR PFN_NUMBER, *PPFN_NUMBER;
/* A 64-bit mask of the POOL_FLAG_ bits, which ExAllocatePool2 takes in place of a POOL_TYPE. */
typedef ULONG64 POOL_FLAGS;
/* KPROCESSOR_MODE is a CCHAR holding a MODE value: KernelMode 0 or UserMode 1. */
typedef CCHAR *PKPROCESSOR_MODE;

/* Typed null characters. Comparing a WCHAR against UNICODE_NULL keeps both sides 16-bit, where a
   bare 0 would promote to int. */
#define UNICODE_NULL ((WCHAR)0)
#define ANSI_NULL ((CHAR)0)
#define MAXUCHAR 0xff
#define MAXUSHORT 0xffff
#define MAXULONG 0xffffffffUL
#define MAXLONG 0x7fffffffL
/* The cast makes MINLONG the 32-bit value -2147483648. Without it, 0x80000000L is a positive
   64-bit long on this host, where long is 64-bit. */
#define MINLONG ((LONG)0x80000000L)
#define MAXLONGLONG 0x7fffffffffffffffLL

/* IRQL values fit in a KIRQL byte and are compared as numbers; PAGED_CODE, for instance, tests
   KeGetCurrentIrql() > APC_LEVEL. Names sharing a number are the same level: PASSIVE_LEVEL and
   LOW_LEVEL, IPI_LEVEL and POWER_LEVEL, PROFILE_LEVEL and HIGH_LEVEL. */
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define CMCI_LEVEL 5
#define CLOCK_LEVEL 13
#define IPI_LEVEL 14
#define POWER_LEVEL 14
#define PROFILE_LEVEL 15
#define HIGH_LEVEL 15

/* Pages are 4096 bytes and PAGE_SHIFT is log2 of that size. Shifting a byte count right by 12
   therefore gives the count of whole pages it covers. */
#define PAGE_SIZE 0x1000
#define PAGE_SHIFT 12L
/* Keeps the low 12 bits of an address. For 0x12345678 the offset within its page is 0x678. */
#define BYTE_OFFSET(Va) ((ULONG)((LONG_PTR)(Va) & (PAGE_SIZE - 1)))
/* Clears the low 12 bits. For 0x12345678 the result is 0x12345000, the start of the containing
   page. */
#define PAGE_ALIGN(Va) ((PVOID)((ULONG_PTR)(Va) & ~(PAGE_SIZE - 1)))
/* Rounds a size up to a whole number of pages: 0x1001 becomes 0x2000, 0x1000 stays 0x1000, and 0
   stays 0. */
#define ROUND_TO_PAGES(Size) (((ULONG_PTR)(Size) + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1))
/* Whole pages plus one more if any bytes remain: 0x1001 gives 1 + 1 = 2, and 0x1000 gives 1 + 0 =
   1. The argument is evaluated twice, so it must have no side effects. */
#define BYTES_TO_PAGES(Size) (((Size) >> PAGE_SHIFT) + (((Size) & (PAGE_SIZE - 1)) != 0))
/* Counts the pages a range touches, including where it starts within its first page. A 2-byte
   range at page offset 0xFFF gives (0xFFF + 2 + 0xFFF) >> 12 = 0x2000 >> 12 = 2 pages, even though
   it is only 2 bytes long. */
#define ADDRESS_AND_SIZE_TO_SPAN_PAGES(Va, Size) \
    ((BYTE_OFFSET(Va) + ((SIZE_T)(Size)) + (PAGE_SIZE - 1)) >> PAGE_SHIFT)

/* Opaque kernel objects that drivers only pass around. */
typedef struct _KTHREAD *PKTHREAD, *PRKTHREAD;
/* These types are declared but never defined, so driver code can only hold and pass pointers to
   them; dereferencing one does not compile. */
typedef struct _ETHREAD *PETHREAD;
typedef struct _KPROCESS *PKPROCESS, *PRKPROCESS;
typedef struct _EPROCESS *PEPROCESS;
typedef struct _OBJECT_TYPE *POBJECT_TYPE;
typedef struct _EX_TIMER *PEX_TIMER;
typedef struct _SECURITY_DESCRIPTOR *PSECURITY_DESCRIPTOR;
typedef struct _CM_RESOURCE_LIST *PCM_RESOURCE_LIST;
typedef struct _IO_RESOURCE_REQUIREMENTS_LIST *PIO_RESOURCE_REQUIREMENTS_LIST;
typedef struct _POWER_SEQUENCE *PPOWER_SEQUENCE;
typedef struct _VPB *PVPB;
typedef struct _IO_TIMER *PIO_TIMER;

/* Forward typedefs let the callback types and records below refer to devices, IRPs, MDLs, DPCs and
   adapters before those structures are defined. */
typedef struct _DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;
typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;
typedef struct _FILE_OBJECT FILE_OBJECT, *PFILE_OBJECT;
typedef struct _IRP IRP, *PIRP;
typedef struct _IO_STACK_LOCATION IO_STACK_LOCATION, *PIO_STACK_LOCATION;
typedef struct _MDL MDL, *PMDL;
typedef struct _KDPC KDPC, *PKDPC, *PRKDPC;
typedef struct _DMA_ADAPTER DMA_ADAPTER, *PDMA_ADAPTER;

/* ------------------------------------------------------------------------ */
/* Status blocks, lists, strings                                             */
/* ------------------------------------------------------------------------ */

typedef struct _IO_STATUS_BLOCK {
    /* Status and Pointer overlay the first 8 bytes. A status fills only the low 4, and the union
       pads it to 8 so that Information sits at offset 8, giving the 16 bytes asserted below. */
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    /* Pointer-sized so that it can carry either a byte count or a pointer to a returned record,
       such as a DEVICE_RELATIONS. */
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;
static_assert(sizeof(IO_STATUS_BLOCK) == 16, "x64 IO_STATUS_BLOCK");

/* The head is itself an entry whose Next points at the first element, and Next == NULL means the
   list is empty. PushEntryList and PopEntryList at the end of this header work on it. */
typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY *Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

/* Only for string literals or arrays, because it measures the argument with sizeof; a pointer
   would give the pointer's size. For L"ab" (3 units, 6 bytes) Length is 6 - 2 = 4 and
   MaximumLength 6, so the terminator is counted in the maximum but not in the length. */
#define RTL_CONSTANT_STRING(s) \
    { (USHORT)(sizeof(s) - sizeof((s)[0])), (USHORT)sizeof(s), (PWSTR)(s) }
/* Buffer points straight into the literal through a cast. The string must therefore only be read,
   never appended to. */
#define DECLARE_CONST_UNICODE_STRING(_var, _string) \
    const UNICODE_STRING _var = RTL_CONSTANT_STRING(_string)

/* ------------------------------------------------------------------------ */
/* Events, DPCs, spin locks                                                  */
/* ------------------------------------------------------------------------ */

typedef enum _EVENT_TYPE {
    NotificationEvent = 0,   /* manual reset: stays signalled until cleared */
    SynchronizationEvent = 1 /* auto reset: one wait is satisfied per set */
} EVENT_TYPE;

/* Wait reasons annotate a wait; the ones named here start at 0, and MaximumWaitReason is fixed at
   40 independently of them. */
typedef enum _KWAIT_REASON {
    Executive = 0,
    FreePage,
    PageIn,
    PoolAllocation,
    DelayExecution,
    Suspended,
    UserRequest,
    WrExecutive,
    MaximumWaitReason = 40
} KWAIT_REASON;

/*
 * KEVENT. Events live on stacks and inside pool blocks and are never
 * destroyed, so all wait state is in these 24 bytes: a futex word
 * (Generation), the signal state, the waiter bookkeeping and a small lock.
 * HostSignal lets the object manager back an event with a user-process
 * primitive that KeSetEvent/KeClearEvent also drive.
 */
typedef struct _KEVENT_HOST_SIGNAL KEVENT_HOST_SIGNAL, *PKEVENT_HOST_SIGNAL;

/* Field order packs the first members into 16 bytes (1+1+2+4+4+2+1+1) ahead of the 8-byte
   HostSignal pointer, which is how a KEVENT reaches the 24 bytes asserted below. Any added field
   breaks that assert. */
typedef struct _DISPATCHER_HEADER {
    UCHAR Type;            /* EVENT_TYPE for events */
    volatile UCHAR Lock;   /* guards SignalState / Waiters / Grants */
    USHORT Waiters;        /* threads blocked in a wait */
    volatile LONG SignalState;
    volatile LONG Generation; /* futex word, bumped by every set */
    USHORT Grants;         /* auto-reset sets handed to waiters directly */
    UCHAR Signature;
    UCHAR Reserved;
    PKEVENT_HOST_SIGNAL HostSignal;
} DISPATCHER_HEADER;

/* The header is the only member, so a PKEVENT and a pointer to its DISPATCHER_HEADER have the same
   address. KeWaitForSingleObject takes the event as a plain PVOID. */
typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;
/* Events are embedded in other records, for example DEVICE_OBJECT.DeviceLock. A different size
   would shift every field that follows an event in those records. */
static_assert(sizeof(KEVENT) == 24, "KEVENT keeps the x64 Windows size");

/* Signature of a DPC routine. Its four parameters correspond to the KDPC itself and to the
   DeferredContext, SystemArgument1 and SystemArgument2 fields of that KDPC. */
typedef VOID KDEFERRED_ROUTINE(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                               PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE *PKDEFERRED_ROUTINE;

/*
 * ERESOURCE: the executive's reader/writer lock for code that runs at
 * PASSIVE_LEVEL and may wait while it holds it (registry, user mappings,
 * synchronous I/O). Held at or below APC_LEVEL with normal kernel APCs
 * disabled (KeEnterCriticalRegion first). The exclusive owner may acquire
 * it again, exclusive or shared; every acquisition is released once.
 * Initialised by ExInitializeResourceLite and deleted by
 * ExDeleteResourceLite before its memory goes. Our own layout.
 */
typedef struct _ERESOURCE {
    volatile LONG Generation;    /* futex word, bumped by every release */
    volatile UCHAR Lock;         /* guards the counts below */
    UCHAR Signature;
    USHORT Waiters;              /* threads blocked in an acquire */
    /* Each acquisition raises one of the two counts below, and each ExReleaseResourceLite undoes
       one. An owner that acquired exclusive twice and then shared once therefore owes three
       releases before another thread can take the resource. */
    ULONG_PTR ExclusiveOwner;    /* thread, 0 when not held exclusively */
    ULONG ExclusiveCount;        /* recursion of the exclusive owner */
    ULONG SharedCount;           /* shared acquisitions outstanding */
} ERESOURCE, *PERESOURCE;

/* Storage the caller owns. It must stay valid while DpcData is non-NULL, because during that time
   DpcListEntry links it into a queue that is not the caller's. */
struct _KDPC {
    UCHAR Type;
    UCHAR Importance;
    volatile USHORT Number;
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    volatile PVOID DpcData; /* non-NULL while queued */
};

/* ------------------------------------------------------------------------ */
/* Pool                                                                      */
/* ------------------------------------------------------------------------ */

typedef enum _POOL_TYPE {
    /* NonPagedPool and NonPagedPoolExecute share the value 0 and so name the same pool. The
       session types start at 32 and the Nx types at 512, apart from the low values. */
    NonPagedPool = 0,
    NonPagedPoolExecute = 0,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    DontUseThisType = 3,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolCacheAlignedMustS = 6,
    MaxPoolType = 7,
    NonPagedPoolSession = 32,
    PagedPoolSession = 33,
    NonPagedPoolNx = 512,
    NonPagedPoolNxCacheAligned = 516
} POOL_TYPE;

/* POOL_FLAG_REQUIRED_START and POOL_FLAG_USE_QUOTA are the same bit. Flags combine by OR:
   POOL_FLAG_NON_PAGED | POOL_FLAG_UNINITIALIZED is 0x42. */
#define POOL_FLAG_REQUIRED_START  0x0000000000000001ULL
#define POOL_FLAG_USE_QUOTA       0x0000000000000001ULL
#define POOL_FLAG_UNINITIALIZED   0x0000000000000002ULL
#define POOL_FLAG_SESSION         0x0000000000000004ULL
#define POOL_FLAG_CACHE_ALIGNED   0x0000000000000008ULL
#define POOL_FLAG_RAISE_ON_FAILURE 0x0000000000000020ULL
#define POOL_FLAG_NON_PAGED       0x0000000000000040ULL
#define POOL_FLAG_NON_PAGED_EXECUTE 0x0000000000000080ULL
#define POOL_FLAG_PAGED           0x0000000000000100ULL

/* ------------------------------------------------------------------------ */
/* Power                                                                     */
/* ------------------------------------------------------------------------ */

typedef enum _SYSTEM_POWER_STATE {
    /* System states run from 1 (working) to 6 (shutdown), with 0 unspecified. POWER_SYSTEM_MAXIMUM
       (7) sizes DEVICE_CAPABILITIES.DeviceState so that every value 0 to 6 can index it. */
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7
} SYSTEM_POWER_STATE, *PSYSTEM_POWER_STATE;
/* A macro rather than the enum, so that it can size an array inside a structure whose layout is
   asserted. */
#define POWER_SYSTEM_MAXIMUM 7

/* D0 is 1 and D3 is 4. Comparing two states numerically orders them from D0 down to D3. */
typedef enum _DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0 = 1,
    PowerDeviceD1 = 2,
    PowerDeviceD2 = 3,
    PowerDeviceD3 = 4,
    PowerDeviceMaximum = 5
} DEVICE_POWER_STATE, *PDEVICE_POWER_STATE;

typedef enum _POWER_STATE_TYPE {
    SystemPowerState = 0,
    DevicePowerState = 1
} POWER_STATE_TYPE, *PPOWER_STATE_TYPE;

/* Which member is valid is decided by a POWER_STATE_TYPE carried beside it, as in
   IO_STACK_LOCATION.Parameters.Power.Type. Both members are 4-byte enums, which the assert pins. */
typedef union _POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
} POWER_STATE, *PPOWER_STATE;
static_assert(sizeof(POWER_STATE) == 4, "POWER_STATE is 32-bit");

typedef enum _POWER_ACTION {
    PowerActionNone = 0,
    PowerActionReserved,
    PowerActionSleep,
    PowerActionHibernate,
    PowerActionShutdown,
    PowerActionShutdownReset,
    PowerActionShutdownOff,
    PowerActionWarmEject,
    PowerActionDisplayOff
} POWER_ACTION, *PPOWER_ACTION;

/* The bit fields total 8+4+4+4+1+1+1+1+8 = 32 bits, exactly one ULONG, so ContextAsUlong reads all
   of them at once. With the x64 ABI's allocation from the low bit, TargetSystemState occupies bits
   8 to 11. */
typedef struct _SYSTEM_POWER_STATE_CONTEXT {
    union {
        struct {
            ULONG Reserved1 : 8;
            ULONG TargetSystemState : 4;
            ULONG EffectiveSystemState : 4;
            ULONG CurrentSystemState : 4;
            ULONG IgnoreHibernationPath : 1;
            ULONG PseudoTransition : 1;
            ULONG KernelSoftReboot : 1;
            ULONG DirectedDripsTransition : 1;
            ULONG Reserved2 : 8;
        };
        ULONG ContextAsUlong;
    };
} SYSTEM_POWER_STATE_CONTEXT, *PSYSTEM_POWER_STATE_CONTEXT;

/* ------------------------------------------------------------------------ */
/* Plug and play records (x64 Windows layouts)                              */
/* ------------------------------------------------------------------------ */

typedef struct _DEVICE_CAPABILITIES {
    USHORT Size;
    USHORT Version;
    /* The flags are one-bit fields packed into a single ULONG that begins at offset 4, right after
       Size and Version. */
    ULONG DeviceD1 : 1;
    ULONG DeviceD2 : 1;
    ULONG LockSupported : 1;
    ULONG EjectSupported : 1;
    ULONG Removable : 1;
    ULONG DockDevice : 1;
    ULONG UniqueID : 1;
    ULONG SilentInstall : 1;
    ULONG RawDeviceOK : 1;
    ULONG SurpriseRemovalOK : 1;
    ULONG WakeFromD0 : 1;
    ULONG WakeFromD1 : 1;
    ULONG WakeFromD2 : 1;
    ULONG WakeFromD3 : 1;
    ULONG HardwareDisabled : 1;
    ULONG NonDynamic : 1;
    ULONG WarmEjectSupported : 1;
    ULONG NoDisplayInUI : 1;
    ULONG Reserved1 : 1;
    ULONG WakeFromInterrupt : 1;
    ULONG SecureDevice : 1;
    ULONG ChildOfVgaEnabledBridge : 1;
    ULONG DecodeIoOnBoot : 1;
    /* The 23 one-bit flags above plus these 9 reserved bits fill exactly 32 bits, which is why
       Address lands at offset 8. A new flag must take its bit from Reserved. */
    ULONG Reserved : 9;
    ULONG Address;
    ULONG UINumber;
    /* Indexed by SYSTEM_POWER_STATE. Its 7 entries of 4 bytes run from offset 16 to 44, where
       SystemWake begins, matching the asserts below. */
    DEVICE_POWER_STATE DeviceState[POWER_SYSTEM_MAXIMUM];
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
} DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;
static_assert(sizeof(DEVICE_CAPABILITIES) == 64, "x64 DEVICE_CAPABILITIES");
static_assert(offsetof(DEVICE_CAPABILITIES, Address) == 8, "DEVICE_CAPABILITIES.Address");
static_assert(offsetof(DEVICE_CAPABILITIES, UINumber) == 12, "DEVICE_CAPABILITIES.UINumber");
static_assert(offsetof(DEVICE_CAPABILITIES, DeviceState) == 16, "DEVICE_CAPABILITIES.DeviceState");
static_assert(offsetof(DEVICE_CAPABILITIES, SystemWake) == 44, "DEVICE_CAPABILITIES.SystemWake");
static_assert(offsetof(DEVICE_CAPABILITIES, DeviceWake) == 48, "DEVICE_CAPABILITIES.DeviceWake");
static_assert(offsetof(DEVICE_CAPABILITIES, D1Latency) == 52, "DEVICE_CAPABILITIES.D1Latency");

/* Objects is declared with one slot but holds Count pointers. A record for n devices needs
   FIELD_OFFSET(DEVICE_RELATIONS, Objects) + n * sizeof(PDEVICE_OBJECT) bytes: 8 + 3*8 = 32 for
   three devices. Count is padded to 8 bytes because the pointer array needs 8-byte alignment. */
typedef struct _DEVICE_RELATIONS {
    ULONG Count;
    PDEVICE_OBJECT Objects[1];
} DEVICE_RELATIONS, *PDEVICE_RELATIONS;
static_assert(sizeof(DEVICE_RELATIONS) == 16, "x64 DEVICE_RELATIONS");
static_assert(offsetof(DEVICE_RELATIONS, Objects) == 8, "DEVICE_RELATIONS.Objects");

/* The relation a QueryDeviceRelations request asks for travels in
   IO_STACK_LOCATION.Parameters.QueryDeviceRelations.Type. */
typedef enum _DEVICE_RELATION_TYPE {
    BusRelations = 0,
    EjectionRelations = 1,
    PowerRelations = 2,
    RemovalRelations = 3,
    TargetDeviceRelation = 4,
    SingleBusRelations = 5,
    TransportRelations = 6
} DEVICE_RELATION_TYPE, *PDEVICE_RELATION_TYPE;

/* The identifier kind of a query-ID request travels in Parameters.QueryId.IdType. */
typedef enum _BUS_QUERY_ID_TYPE {
    BusQueryDeviceID = 0,
    BusQueryHardwareIDs = 1,
    BusQueryCompatibleIDs = 2,
    BusQueryInstanceID = 3,
    BusQueryDeviceSerialNumber = 4,
    BusQueryContainerID = 5
} BUS_QUERY_ID_TYPE, *PBUS_QUERY_ID_TYPE;

typedef enum _DEVICE_TEXT_TYPE {
    DeviceTextDescription = 0,
    DeviceTextLocationInformation = 1
} DEVICE_TEXT_TYPE, *PDEVICE_TEXT_TYPE;

typedef enum _DEVICE_USAGE_NOTIFICATION_TYPE {
    DeviceUsageTypeUndefined = 0,
    DeviceUsageTypePaging,
    DeviceUsageTypeHibernation,
    DeviceUsageTypeDumpFile,
    DeviceUsageTypeBoot,
    DeviceUsageTypePostDisplay,
    DeviceUsageTypeGuestAssigned
} DEVICE_USAGE_NOTIFICATION_TYPE;

/* Both callbacks receive the Context stored beside them in the interface record; the provider
   decides what that context is. */
typedef VOID INTERFACE_REFERENCE(PVOID Context);
typedef INTERFACE_REFERENCE *PINTERFACE_REFERENCE;
typedef VOID INTERFACE_DEREFERENCE(PVOID Context);
typedef INTERFACE_DEREFERENCE *PINTERFACE_DEREFERENCE;

/* Common header of interfaces returned for a query-interface request. BUS_INTERFACE_STANDARD
   repeats these five fields at the same offsets and then appends its own routines, so a pointer to
   it can also be read as an INTERFACE. */
typedef struct _INTERFACE {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
} INTERFACE, *PINTERFACE;
static_assert(sizeof(INTERFACE) == 32, "x64 INTERFACE");
static_assert(offsetof(INTERFACE, Context) == 8, "INTERFACE.Context");
static_assert(offsetof(INTERFACE, InterfaceReference) == 16, "INTERFACE.InterfaceReference");
static_assert(offsetof(INTERFACE, InterfaceDereference) == 24, "INTERFACE.InterfaceDereference");

/* ------------------------------------------------------------------------ */
/* DMA (x64 Windows layouts)                                                 */
/* ------------------------------------------------------------------------ */

typedef enum _IO_ALLOCATION_ACTION {
    /* Values start at 1, so a zeroed IO_ALLOCATION_ACTION names no action. */
    KeepObject = 1,
    DeallocateObject,
    DeallocateObjectKeepRegisters
} IO_ALLOCATION_ACTION, *PIO_ALLOCATION_ACTION;

/* A DRIVER_CONTROL returns one of the IO_ALLOCATION_ACTION values above; AllocateAdapterChannel
   takes it as its ExecutionRoutine. */
typedef IO_ALLOCATION_ACTION DRIVER_CONTROL(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                            PVOID MapRegisterBase, PVOID Context);
typedef DRIVER_CONTROL *PDRIVER_CONTROL;

/* Each element is 24 bytes: the 8-byte address, the 4-byte length padded to 8, and the
   pointer-sized Reserved. */
typedef struct _SCATTER_GATHER_ELEMENT {
    PHYSICAL_ADDRESS Address;
    ULONG Length;
    ULONG_PTR Reserved;
} SCATTER_GATHER_ELEMENT, *PSCATTER_GATHER_ELEMENT;

/* NumberOfElements is padded to 8 and followed by Reserved, so Elements starts at offset 16. A
   list of three elements therefore needs 16 + 3*24 = 88 bytes. */
typedef struct _SCATTER_GATHER_LIST {
    ULONG NumberOfElements;
    ULONG_PTR Reserved;
    SCATTER_GATHER_ELEMENT Elements[];
} SCATTER_GATHER_LIST, *PSCATTER_GATHER_LIST;

/* Receives the finished scatter/gather list; GetScatterGatherList and BuildScatterGatherList take
   it as their ExecutionRoutine. */
typedef VOID DRIVER_LIST_CONTROL(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                 PSCATTER_GATHER_LIST ScatterGather, PVOID Context);
typedef DRIVER_LIST_CONTROL *PDRIVER_LIST_CONTROL;

/* InterfaceTypeUndefined is -1, which makes the enum signed. PNPBus and MaximumInterfaceType are
   fixed at 15 and 18 apart from the sequence before them. */
typedef enum _INTERFACE_TYPE {
    InterfaceTypeUndefined = -1,
    Internal = 0,
    Isa,
    Eisa,
    MicroChannel,
    TurboChannel,
    PCIBus,
    PNPBus = 15,
    MaximumInterfaceType = 18
} INTERFACE_TYPE, *PINTERFACE_TYPE;

/* DMA_WIDTH and DMA_SPEED count up from 0 and fill the DmaWidth and DmaSpeed fields of
   DEVICE_DESCRIPTION. */
typedef enum _DMA_WIDTH { Width8Bits, Width16Bits, Width32Bits, Width64Bits, WidthNoWrap, MaximumDmaWidth } DMA_WIDTH;
typedef enum _DMA_SPEED { Compatible, TypeA, TypeB, TypeC, TypeF, MaximumDmaSpeed } DMA_SPEED;

#define DEVICE_DESCRIPTION_VERSION 0
#define DEVICE_DESCRIPTION_VERSION1 1
#define DEVICE_DESCRIPTION_VERSION2 2

/* Fields fall at Version 0, the eight BOOLEANs at 4 to 11, BusNumber 12, DmaChannel 16,
   InterfaceType 20, DmaWidth 24, DmaSpeed 28, MaximumLength 32 and DmaPort 36, for 40 bytes in
   all. */
typedef struct _DEVICE_DESCRIPTION {
    ULONG Version;
    BOOLEAN Master;
    BOOLEAN ScatterGather;
    BOOLEAN DemandMode;
    BOOLEAN AutoInitialize;
    BOOLEAN Dma32BitAddresses;
    BOOLEAN IgnoreCount;
    BOOLEAN Reserved1;
    BOOLEAN Dma64BitAddresses;
    ULONG BusNumber;
    ULONG DmaChannel;
    INTERFACE_TYPE InterfaceType;
    DMA_WIDTH DmaWidth;
    DMA_SPEED DmaSpeed;
    ULONG MaximumLength;
    ULONG DmaPort;
} DEVICE_DESCRIPTION, *PDEVICE_DESCRIPTION;

/* Every DMA routine takes the adapter as its first argument, so a call goes through the table and
   passes the same pointer back: Adapter->DmaOperations->PutDmaAdapter(Adapter). */
typedef VOID (*PPUT_DMA_ADAPTER)(PDMA_ADAPTER DmaAdapter);
typedef PVOID (*PALLOCATE_COMMON_BUFFER)(PDMA_ADAPTER DmaAdapter, ULONG Length,
                                         PPHYSICAL_ADDRESS LogicalAddress, BOOLEAN CacheEnabled);
typedef VOID (*PFREE_COMMON_BUFFER)(PDMA_ADAPTER DmaAdapter, ULONG Length,
                                    PHYSICAL_ADDRESS LogicalAddress, PVOID VirtualAddress,
                                    BOOLEAN CacheEnabled);
/* NumberOfMapRegisters is the count the routine is asked for, and ExecutionRoutine with Context is
   the DRIVER_CONTROL callback and its argument. */
typedef NTSTATUS (*PALLOCATE_ADAPTER_CHANNEL)(PDMA_ADAPTER DmaAdapter, PDEVICE_OBJECT DeviceObject,
                                              ULONG NumberOfMapRegisters,
                                              PDRIVER_CONTROL ExecutionRoutine, PVOID Context);
typedef BOOLEAN (*PFLUSH_ADAPTER_BUFFERS)(PDMA_ADAPTER DmaAdapter, PMDL Mdl, PVOID MapRegisterBase,
                                          PVOID CurrentVa, ULONG Length, BOOLEAN WriteToDevice);
typedef VOID (*PFREE_ADAPTER_CHANNEL)(PDMA_ADAPTER DmaAdapter);
typedef VOID (*PFREE_MAP_REGISTERS)(PDMA_ADAPTER DmaAdapter, PVOID MapRegisterBase,
                                    ULONG NumberOfMapRegisters);
typedef PHYSICAL_ADDRESS (*PMAP_TRANSFER)(PDMA_ADAPTER DmaAdapter, PMDL Mdl, PVOID MapRegisterBase,
                                          PVOID CurrentVa, PULONG Length, BOOLEAN WriteToDevice);
typedef ULONG (*PGET_DMA_ALIGNMENT)(PDMA_ADAPTER DmaAdapter);
typedef ULONG (*PREAD_DMA_COUNTER)(PDMA_ADAPTER DmaAdapter);
typedef NTSTATUS (*PGET_SCATTER_GATHER_LIST)(PDMA_ADAPTER DmaAdapter, PDEVICE_OBJECT DeviceObject,
                                             PMDL Mdl, PVOID CurrentVa, ULONG Length,
                                             PDRIVER_LIST_CONTROL ExecutionRoutine, PVOID Context,
                                             BOOLEAN WriteToDevice);
typedef VOID (*PPUT_SCATTER_GATHER_LIST)(PDMA_ADAPTER DmaAdapter,
                                         PSCATTER_GATHER_LIST ScatterGather, BOOLEAN WriteToDevice);
typedef NTSTATUS (*PCALCULATE_SCATTER_GATHER_LIST_SIZE)(PDMA_ADAPTER DmaAdapter, PMDL Mdl,
                                                        PVOID CurrentVa, ULONG Length,
                                                        PULONG ScatterGatherListSize,
                                                        PULONG NumberOfMapRegisters);
typedef NTSTATUS (*PBUILD_SCATTER_GATHER_LIST)(PDMA_ADAPTER DmaAdapter, PDEVICE_OBJECT DeviceObject,
                                               PMDL Mdl, PVOID CurrentVa, ULONG Length,
                                               PDRIVER_LIST_CONTROL ExecutionRoutine,
                                               PVOID Context, BOOLEAN WriteToDevice,
                                               PVOID ScatterGatherBuffer,
                                               ULONG ScatterGatherLength);
typedef NTSTATUS (*PBUILD_MDL_FROM_SCATTER_GATHER_LIST)(PDMA_ADAPTER DmaAdapter,
                                                        PSCATTER_GATHER_LIST ScatterGather,
                                                        PMDL OriginalMdl, PMDL *TargetMdl);
/* The later table entries are not used by this system; they keep their
   slots so that the table has the Windows size and order. */
typedef VOID (*PDMA_OPERATION_NOT_USED)(VOID);

typedef struct _DMA_OPERATIONS {
    /* Size is a ULONG followed by 4 bytes of padding, so the first routine pointer starts at
       offset 8. */
    ULONG Size;
    PPUT_DMA_ADAPTER PutDmaAdapter;
    PALLOCATE_COMMON_BUFFER AllocateCommonBuffer;
    PFREE_COMMON_BUFFER FreeCommonBuffer;
    PALLOCATE_ADAPTER_CHANNEL AllocateAdapterChannel;
    PFLUSH_ADAPTER_BUFFERS FlushAdapterBuffers;
    PFREE_ADAPTER_CHANNEL FreeAdapterChannel;
    PFREE_MAP_REGISTERS FreeMapRegisters;
    PMAP_TRANSFER MapTransfer;
    PGET_DMA_ALIGNMENT GetDmaAlignment;
    PREAD_DMA_COUNTER ReadDmaCounter;
    PGET_SCATTER_GATHER_LIST GetScatterGatherList;
    PPUT_SCATTER_GATHER_LIST PutScatterGatherList;
    PCALCULATE_SCATTER_GATHER_LIST_SIZE CalculateScatterGatherList;
    PBUILD_SCATTER_GATHER_LIST BuildScatterGatherList;
    PBUILD_MDL_FROM_SCATTER_GATHER_LIST BuildMdlFromScatterGatherList;
    /* From here to the end the slots all have the placeholder type PDMA_OPERATION_NOT_USED. There
       are 19 of them after the 15 typed routines. */
    PDMA_OPERATION_NOT_USED GetDmaAdapterInfo;
    PDMA_OPERATION_NOT_USED GetDmaTransferInfo;
    PDMA_OPERATION_NOT_USED InitializeDmaTransferContext;
    PDMA_OPERATION_NOT_USED AllocateCommonBufferEx;
    PDMA_OPERATION_NOT_USED AllocateAdapterChannelEx;
    PDMA_OPERATION_NOT_USED ConfigureAdapterChannel;
    PDMA_OPERATION_NOT_USED CancelAdapterChannel;
    PDMA_OPERATION_NOT_USED MapTransferEx;
    PDMA_OPERATION_NOT_USED GetScatterGatherListEx;
    PDMA_OPERATION_NOT_USED BuildScatterGatherListEx;
    PDMA_OPERATION_NOT_USED FlushAdapterBuffersEx;
    PDMA_OPERATION_NOT_USED FreeAdapterObject;
    PDMA_OPERATION_NOT_USED CancelMappedTransfer;
    PDMA_OPERATION_NOT_USED AllocateDomainCommonBuffer;
    PDMA_OPERATION_NOT_USED FlushDmaBuffer;
    PDMA_OPERATION_NOT_USED JoinDmaDomain;
    PDMA_OPERATION_NOT_USED LeaveDmaDomain;
    PDMA_OPERATION_NOT_USED GetDmaDomain;
    PDMA_OPERATION_NOT_USED AllocateCommonBufferWithBounds;
} DMA_OPERATIONS, *PDMA_OPERATIONS;
/* 8 bytes of Size and padding plus 34 pointers of 8 bytes give 280. MapTransfer is the eighth
   pointer, at 8 + 7*8 = 64, and PutScatterGatherList the twelfth, at 8 + 11*8 = 96. */
static_assert(sizeof(DMA_OPERATIONS) == 280, "x64 DMA_OPERATIONS is 280 bytes");
static_assert(offsetof(DMA_OPERATIONS, PutDmaAdapter) == 8, "DMA_OPERATIONS.PutDmaAdapter");
static_assert(offsetof(DMA_OPERATIONS, MapTransfer) == 64, "DMA_OPERATIONS.MapTransfer");
static_assert(offsetof(DMA_OPERATIONS, PutScatterGatherList) == 96, "DMA_OPERATIONS.PutScatterGatherList");
static_assert(offsetof(DMA_OPERATIONS, BuildMdlFromScatterGatherList) == 120,
              "DMA_OPERATIONS.BuildMdlFromScatterGatherList");

/* Version and Size take 4 bytes; padding puts DmaOperations at offset 8, for the 16 bytes asserted
   below. */
struct _DMA_ADAPTER {
    USHORT Version;
    USHORT Size;
    PDMA_OPERATIONS DmaOperations;
};
static_assert(sizeof(DMA_ADAPTER) == 16, "x64 DMA_ADAPTER");
static_assert(offsetof(DMA_ADAPTER, DmaOperations) == 8, "DMA_ADAPTER.DmaOperations");

/* Bus interface routines take the interface's Context as their first argument, just as the
   reference and dereference callbacks do. */
typedef BOOLEAN (*PTRANSLATE_BUS_ADDRESS)(PVOID Context, PHYSICAL_ADDRESS BusAddress, ULONG Length,
                                          PULONG AddressSpace,
                                          PPHYSICAL_ADDRESS TranslatedAddress);
typedef PDMA_ADAPTER (*PGET_DMA_ADAPTER)(PVOID Context, PDEVICE_DESCRIPTION DeviceDescriptor,
                                         PULONG NumberOfMapRegisters);
typedef ULONG (*PGET_SET_DEVICE_DATA)(PVOID Context, ULONG DataType, PVOID Buffer, ULONG Offset,
                                      ULONG Length);

/* The first five fields repeat INTERFACE at offsets 0 to 31. The four routines follow at 32, 40,
   48 and 56, ending at 64 bytes. */
typedef struct _BUS_INTERFACE_STANDARD {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    PTRANSLATE_BUS_ADDRESS TranslateBusAddress;
    PGET_DMA_ADAPTER GetDmaAdapter;
    PGET_SET_DEVICE_DATA SetBusData;
    PGET_SET_DEVICE_DATA GetBusData;
} BUS_INTERFACE_STANDARD, *PBUS_INTERFACE_STANDARD;
static_assert(sizeof(BUS_INTERFACE_STANDARD) == 64, "x64 BUS_INTERFACE_STANDARD");
static_assert(offsetof(BUS_INTERFACE_STANDARD, TranslateBusAddress) == 32, "BUS_INTERFACE_STANDARD.TranslateBusAddress");
static_assert(offsetof(BUS_INTERFACE_STANDARD, GetDmaAdapter) == 40, "BUS_INTERFACE_STANDARD.GetDmaAdapter");
static_assert(offsetof(BUS_INTERFACE_STANDARD, GetBusData) == 56, "BUS_INTERFACE_STANDARD.GetBusData");

/* ------------------------------------------------------------------------ */
/* Memory descriptor lists                                                   */
/* ------------------------------------------------------------------------ */

struct _MDL {
    struct _MDL *Next;
    CSHORT Size;          /* bytes of this MDL including its page array */
    /* A combination of the MDL_ bits below. MmGetSystemAddressForMdlSafe reads
       MDL_MAPPED_TO_SYSTEM_VA and MDL_SOURCE_IS_NONPAGED_POOL to decide whether MappedSystemVa is
       already usable. */
    CSHORT MdlFlags;
    USHORT AllocationProcessorNumber;
    USHORT Reserved;
    PEPROCESS Process;
    PVOID MappedSystemVa;
    PVOID StartVa;        /* page-aligned start of the described range */
    ULONG ByteCount;
    ULONG ByteOffset;     /* offset of the range within its first page */
    /* PFN_NUMBER array follows: for nonpaged pool, the page's index in the
       kernel's shared-memory arena. */
};
/* Next (8) and four 2-byte fields bring the header to 16; then Process at 16, MappedSystemVa at
   24, StartVa at 32, ByteCount at 40 and ByteOffset at 44 end it at 48. The page array begins
   right there. */
static_assert(sizeof(MDL) == 48, "x64 MDL header");
static_assert(offsetof(MDL, MappedSystemVa) == 24, "MDL.MappedSystemVa");
static_assert(offsetof(MDL, ByteCount) == 40, "MDL.ByteCount");

#define MDL_MAPPED_TO_SYSTEM_VA     0x0001
#define MDL_PAGES_LOCKED            0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE    0x0008
#define MDL_PARTIAL                 0x0010
#define MDL_PARTIAL_HAS_BEEN_MAPPED 0x0020
#define MDL_IO_PAGE_READ            0x0040
#define MDL_WRITE_OPERATION         0x0080
#define MDL_IO_SPACE                0x0800
#define MDL_NETWORK_HEADER          0x1000
#define MDL_MAPPING_CAN_FAIL        0x2000

/* Mdl + 1 advances by sizeof(MDL), 48 bytes, to the first entry of the page array. A range of 2
   bytes that starts at page offset 0xFFF has two entries, as ADDRESS_AND_SIZE_TO_SPAN_PAGES
   computes. */
#define MmGetMdlPfnArray(Mdl) ((PPFN_NUMBER)((Mdl) + 1))
/* Rebuilds the described start address from its two parts: StartVa 0x12345000 plus ByteOffset
   0x678 gives 0x12345678. */
#define MmGetMdlVirtualAddress(Mdl) ((PVOID)((PCHAR)((Mdl)->StartVa) + (Mdl)->ByteOffset))
#define MmGetMdlByteCount(Mdl) ((Mdl)->ByteCount)
#define MmGetMdlByteOffset(Mdl) ((Mdl)->ByteOffset)
#define MmGetMdlBaseVa(Mdl) ((Mdl)->StartVa)

/* MmNotMapped is -1, which makes the enum signed; the other values count up from MmNonCached at 0. */
typedef enum _MEMORY_CACHING_TYPE {
    MmNonCached = 0,
    MmCached = 1,
    MmWriteCombined = 2,
    MmHardwareCoherentCached,
    MmNonCachedUnordered,
    MmUSWCCached,
    MmMaximumCacheType,
    MmNotMapped = -1
} MEMORY_CACHING_TYPE;

/* The Priority argument of MmMapLockedPagesSpecifyCache is a ULONG that holds one of these values,
   and MmGetSystemAddressForMdlSafe forwards its Priority there. */
typedef enum _MM_PAGE_PRIORITY {
    LowPagePriority = 0,
    NormalPagePriority = 16,
    HighPagePriority = 32
} MM_PAGE_PRIORITY;

/* Bits 31 and 30 lie above every MM_PAGE_PRIORITY value, so they can be ORed into the same ULONG
   Priority argument without overlapping a priority. */
#define MdlMappingNoWrite   0x80000000
#define MdlMappingNoExecute 0x40000000

/* The Operation argument of MmProbeAndLockPages, numbered 0 to 2 from read access to modify
   access. */
typedef enum _LOCK_OPERATION { IoReadAccess, IoWriteAccess, IoModifyAccess } LOCK_OPERATION;

/* ------------------------------------------------------------------------ */
/* I/O request packets                                                       */
/* ------------------------------------------------------------------------ */

#define IRP_MJ_CREATE                   0x00
/* Major codes index DRIVER_OBJECT.MajorFunction, which has IRP_MJ_MAXIMUM_FUNCTION + 1 = 28 slots,
   0x00 to 0x1b. */
#define IRP_MJ_CREATE_NAMED_PIPE        0x01
#define IRP_MJ_CLOSE                    0x02
#define IRP_MJ_READ                     0x03
#define IRP_MJ_WRITE                    0x04
#define IRP_MJ_QUERY_INFORMATION        0x05
#define IRP_MJ_SET_INFORMATION          0x06
#define IRP_MJ_QUERY_EA                 0x07
#define IRP_MJ_SET_EA                   0x08
#define IRP_MJ_FLUSH_BUFFERS            0x09
#define IRP_MJ_QUERY_VOLUME_INFORMATION 0x0a
#define IRP_MJ_SET_VOLUME_INFORMATION   0x0b
#define IRP_MJ_DIRECTORY_CONTROL        0x0c
#define IRP_MJ_FILE_SYSTEM_CONTROL      0x0d
#define IRP_MJ_DEVICE_CONTROL           0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL  0x0f
#define IRP_MJ_SHUTDOWN                 0x10
#define IRP_MJ_LOCK_CONTROL             0x11
#define IRP_MJ_CLEANUP                  0x12
#define IRP_MJ_CREATE_MAILSLOT          0x13
#define IRP_MJ_QUERY_SECURITY           0x14
#define IRP_MJ_SET_SECURITY             0x15
#define IRP_MJ_POWER                    0x16
#define IRP_MJ_SYSTEM_CONTROL           0x17
#define IRP_MJ_DEVICE_CHANGE            0x18
#define IRP_MJ_QUERY_QUOTA              0x19
#define IRP_MJ_SET_QUOTA                0x1a
#define IRP_MJ_PNP                      0x1b
/* Another name for IRP_MJ_PNP; both select the same dispatch slot. */
#define IRP_MJ_PNP_POWER                IRP_MJ_PNP
#define IRP_MJ_MAXIMUM_FUNCTION         0x1b

/* Minor codes for IRP_MJ_PNP, carried in IO_STACK_LOCATION.MinorFunction beside the major code. */
#define IRP_MN_START_DEVICE                 0x00
#define IRP_MN_QUERY_REMOVE_DEVICE          0x01
#define IRP_MN_REMOVE_DEVICE                0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE         0x03
#define IRP_MN_STOP_DEVICE                  0x04
#define IRP_MN_QUERY_STOP_DEVICE            0x05
#define IRP_MN_CANCEL_STOP_DEVICE           0x06
#define IRP_MN_QUERY_DEVICE_RELATIONS       0x07
#define IRP_MN_QUERY_INTERFACE              0x08
#define IRP_MN_QUERY_CAPABILITIES           0x09
#define IRP_MN_QUERY_RESOURCES              0x0A
#define IRP_MN_QUERY_RESOURCE_REQUIREMENTS  0x0B
#define IRP_MN_QUERY_DEVICE_TEXT            0x0C
#define IRP_MN_FILTER_RESOURCE_REQUIREMENTS 0x0D
#define IRP_MN_READ_CONFIG                  0x0F
#define IRP_MN_WRITE_CONFIG                 0x10
#define IRP_MN_EJECT                        0x11
#define IRP_MN_SET_LOCK                     0x12
#define IRP_MN_QUERY_ID                     0x13
#define IRP_MN_QUERY_PNP_DEVICE_STATE       0x14
#define IRP_MN_QUERY_BUS_INFORMATION        0x15
#define IRP_MN_DEVICE_USAGE_NOTIFICATION    0x16
#define IRP_MN_SURPRISE_REMOVAL             0x17
#define IRP_MN_QUERY_LEGACY_BUS_INFORMATION 0x18
#define IRP_MN_DEVICE_ENUMERATED            0x19

/* Minor codes for IRP_MJ_POWER. They reuse small numbers, so IRP_MN_WAIT_WAKE equals
   IRP_MN_START_DEVICE, and a minor code means something only together with its major code. */
#define IRP_MN_WAIT_WAKE      0x00
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER      0x02
#define IRP_MN_QUERY_POWER    0x03

/* Minor codes for IRP_MJ_SYSTEM_CONTROL, again reusing the same small values under a different
   major code. */
#define IRP_MN_QUERY_ALL_DATA        0x00
#define IRP_MN_QUERY_SINGLE_INSTANCE 0x01
#define IRP_MN_REGINFO               0x08
#define IRP_MN_REGINFO_EX            0x0b

/* IRP.Flags */
#define IRP_NOCACHE              0x00000001
/* IRP.Flags is a bit mask; each value here is a distinct power of two. */
#define IRP_PAGING_IO            0x00000002
#define IRP_SYNCHRONOUS_API      0x00000004
#define IRP_ASSOCIATED_IRP       0x00000008
#define IRP_BUFFERED_IO          0x00000010
#define IRP_DEALLOCATE_BUFFER    0x00000020
#define IRP_INPUT_OPERATION      0x00000040
#define IRP_CREATE_OPERATION     0x00000080
#define IRP_READ_OPERATION       0x00000100
#define IRP_WRITE_OPERATION      0x00000200
#define IRP_CLOSE_OPERATION      0x00000400
#define IRP_DEFER_IO_COMPLETION  0x00000800

/* IO_STACK_LOCATION.Control */
#define SL_PENDING_RETURNED  0x01
/* Bits of IO_STACK_LOCATION.Control. IoSetCompletionRoutine sets the three SL_INVOKE_ bits, and
   all three together are 0xE0. */
#define SL_ERROR_RETURNED    0x02
#define SL_INVOKE_ON_CANCEL  0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR   0x80

/* The numbers stored in the Type field of the kernel's objects; an IRP's Type holds IO_TYPE_IRP
   while the packet is alive. */
#define IO_TYPE_ADAPTER                 1
#define IO_TYPE_CONTROLLER              2
#define IO_TYPE_DEVICE                  3
#define IO_TYPE_DRIVER                  4
#define IO_TYPE_FILE                    5
#define IO_TYPE_IRP                     6
#define IO_TYPE_DEVICE_OBJECT_EXTENSION 13

/* Boost values for the PriorityBoost argument of IoCompleteRequest. EVENT_INCREMENT fits the
   Increment argument of KeSetEvent. */
#define IO_NO_INCREMENT       0
#define IO_CD_ROM_INCREMENT   1
#define IO_DISK_INCREMENT     1
#define IO_KEYBOARD_INCREMENT 6
#define IO_MOUSE_INCREMENT    6
#define IO_SERIAL_INCREMENT   2
#define IO_SOUND_INCREMENT    8
#define IO_VIDEO_INCREMENT    1
#define EVENT_INCREMENT       1

/* The signature DriverEntry must have; RegistryPath is the driver's service key. */
typedef NTSTATUS DRIVER_INITIALIZE(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE *PDRIVER_INITIALIZE;
/* Every driver module defines its entry routine; the loader finds it by
   name, so it is the one symbol a module exports (drivers are built with
   hidden visibility). */
#ifdef __cplusplus
extern "C"
#endif
__attribute__((visibility("default"))) DRIVER_INITIALIZE DriverEntry;
/* Stored in DRIVER_EXTENSION.AddDevice; it receives the physical device object for which the
   driver is to create its own device. */
typedef NTSTATUS DRIVER_ADD_DEVICE(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
typedef DRIVER_ADD_DEVICE *PDRIVER_ADD_DEVICE;
typedef VOID DRIVER_UNLOAD(PDRIVER_OBJECT DriverObject);
typedef DRIVER_UNLOAD *PDRIVER_UNLOAD;
/* Stored in a DRIVER_OBJECT.MajorFunction slot and called with the device the request reached and
   the IRP itself. */
typedef NTSTATUS DRIVER_DISPATCH(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_DISPATCH *PDRIVER_DISPATCH;
typedef DRIVER_DISPATCH DRIVER_DISPATCH_PAGED;
typedef VOID DRIVER_STARTIO(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_STARTIO *PDRIVER_STARTIO;
typedef VOID DRIVER_CANCEL(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_CANCEL *PDRIVER_CANCEL;
/* Stored in an IO_STACK_LOCATION's CompletionRoutine together with Context, by
   IoSetCompletionRoutine or IoSetCompletionRoutineEx. */
typedef NTSTATUS IO_COMPLETION_ROUTINE(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
typedef IO_COMPLETION_ROUTINE *PIO_COMPLETION_ROUTINE;
typedef VOID DRIVER_REINITIALIZE(PDRIVER_OBJECT DriverObject, PVOID Context, ULONG Count);
typedef DRIVER_REINITIALIZE *PDRIVER_REINITIALIZE;
typedef VOID IO_APC_ROUTINE(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);
typedef IO_APC_ROUTINE *PIO_APC_ROUTINE;

/* I/O work items: a routine run later at PASSIVE_LEVEL by a system worker
 * thread, with a reference on the device object held until it returns.
 * One item is queued at most once at a time. */
typedef struct _IO_WORKITEM IO_WORKITEM, *PIO_WORKITEM;
/* Receives the device object given to IoAllocateWorkItem and the Context given to IoQueueWorkItem. */
typedef VOID IO_WORKITEM_ROUTINE(PDEVICE_OBJECT DeviceObject, PVOID Context);
typedef IO_WORKITEM_ROUTINE *PIO_WORKITEM_ROUTINE;
/* The QueueType argument of IoQueueWorkItem. MaximumWorkQueue is fixed at 7, apart from the names
   before it. */
typedef enum _WORK_QUEUE_TYPE {
    CriticalWorkQueue = 0,
    DelayedWorkQueue = 1,
    HyperCriticalWorkQueue = 2,
    NormalWorkQueue = 3,
    MaximumWorkQueue = 7
} WORK_QUEUE_TYPE;

/* Reached from Parameters.Create.SecurityContext; DesiredAccess holds ACCESS_MASK bits such as
   GENERIC_READ. */
typedef struct _IO_SECURITY_CONTEXT {
    PVOID SecurityQos;
    PVOID AccessState;
    ACCESS_MASK DesiredAccess;
    ULONG FullCreateOptions;
} IO_SECURITY_CONTEXT, *PIO_SECURITY_CONTEXT;

/* Four one-byte fields, then the Parameters union at offset 8. DeviceObject, FileObject,
   CompletionRoutine and Context follow at 40, 48, 56 and 64, for 72 bytes in all. */
struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    /* Which member is meaningful is decided by MajorFunction and, for PnP, power and
       system-control requests, by MinorFunction as well. All members overlay the same 32 bytes, so
       the others hold whatever an earlier use left. */
    union {
        struct {
            PIO_SECURITY_CONTEXT SecurityContext;
            ULONG Options;
            /* POINTER_ALIGNMENT puts FileAttributes at 16 within the union rather than 12, and
               EaLength at 24. */
            USHORT POINTER_ALIGNMENT FileAttributes;
            USHORT ShareAccess;
            ULONG POINTER_ALIGNMENT EaLength;
        } Create;
        struct {
            ULONG Length;
            ULONG POINTER_ALIGNMENT Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG POINTER_ALIGNMENT Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG OutputBufferLength;
            /* The alignment here puts InputBufferLength and IoControlCode 8 bytes apart, at
               offsets 16 and 24, and Type3InputBuffer at 32. */
            ULONG POINTER_ALIGNMENT InputBufferLength;
            ULONG POINTER_ALIGNMENT IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            DEVICE_RELATION_TYPE Type;
        } QueryDeviceRelations;
        struct {
            CONST GUID *InterfaceType;
            USHORT Size;
            USHORT Version;
            PINTERFACE Interface;
            PVOID InterfaceSpecificData;
        } QueryInterface;
        struct {
            PDEVICE_CAPABILITIES Capabilities;
        } DeviceCapabilities;
        struct {
            PIO_RESOURCE_REQUIREMENTS_LIST IoResourceRequirementList;
        } FilterResourceRequirements;
        struct {
            ULONG WhichSpace;
            PVOID Buffer;
            ULONG Offset;
            ULONG POINTER_ALIGNMENT Length;
        } ReadWriteConfig;
        struct {
            BOOLEAN Lock;
        } SetLock;
        struct {
            BUS_QUERY_ID_TYPE IdType;
        } QueryId;
        struct {
            DEVICE_TEXT_TYPE DeviceTextType;
            LCID POINTER_ALIGNMENT LocaleId;
        } QueryDeviceText;
        struct {
            BOOLEAN InPath;
            BOOLEAN Reserved[3];
            DEVICE_USAGE_NOTIFICATION_TYPE POINTER_ALIGNMENT Type;
        } UsageNotification;
        struct {
            SYSTEM_POWER_STATE PowerState;
        } WaitWake;
        struct {
            PPOWER_SEQUENCE PowerSequence;
        } PowerSequence;
        struct {
            union {
                ULONG SystemContext;
                SYSTEM_POWER_STATE_CONTEXT SystemPowerStateContext;
            };
            /* Each member here is 8-aligned, so Type lands at 16 and State at 24, as asserted
               below. */
            POWER_STATE_TYPE POINTER_ALIGNMENT Type;
            POWER_STATE POINTER_ALIGNMENT State;
            POWER_ACTION POINTER_ALIGNMENT ShutdownType;
        } Power;
        struct {
            PCM_RESOURCE_LIST AllocatedResources;
            PCM_RESOURCE_LIST AllocatedResourcesTranslated;
        } StartDevice;
        struct {
            ULONG_PTR ProviderId;
            PVOID DataPath;
            ULONG BufferSize;
            PVOID Buffer;
        } WMI;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    /* Fields after the union keep the x64 offsets; IoCopyCurrentIrpStackLocationToNext copies
       everything up to CompletionRoutine. */
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
};
/* 8 bytes of header, 32 bytes of Parameters and four 8-byte fields make 72 bytes. */
static_assert(sizeof(IO_STACK_LOCATION) == 72, "x64 IO_STACK_LOCATION");
static_assert(offsetof(IO_STACK_LOCATION, Parameters) == 8, "IO_STACK_LOCATION.Parameters");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.InputBufferLength) == 16,
              "DeviceIoControl.InputBufferLength");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode) == 24,
              "DeviceIoControl.IoControlCode");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.Type3InputBuffer) == 32,
              "DeviceIoControl.Type3InputBuffer");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Power.Type) == 16, "Power.Type");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Power.State) == 24, "Power.State");
static_assert(offsetof(IO_STACK_LOCATION, DeviceObject) == 40, "IO_STACK_LOCATION.DeviceObject");
static_assert(offsetof(IO_STACK_LOCATION, CompletionRoutine) == 56, "IO_STACK_LOCATION.CompletionRoutine");

/* An IRP is allocated with its stack locations right after this header.
   Tail.Overlay.CurrentStackLocation points into that trailing array. */
struct _IRP {
    CSHORT Type; /* IO_TYPE_IRP while the packet is alive */
    USHORT Size;
    PMDL MdlAddress;
    ULONG Flags;
    /* Only one member is meaningful at a time; SystemBuffer serves buffered requests, MasterIrp an
       associated IRP, and IrpCount a master IRP. */
    union {
        struct _IRP *MasterIrp;
        volatile LONG IrpCount;
        PVOID SystemBuffer;
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    /* CurrentLocation changes together with Tail.Overlay.CurrentStackLocation in
       IoSetNextIrpStackLocation and IoSkipCurrentIrpStackLocation. The two must not be moved
       separately. */
    CHAR StackCount;
    CHAR CurrentLocation;
    BOOLEAN Cancel;
    KIRQL CancelIrql;
    CCHAR ApcEnvironment;
    UCHAR AllocationFlags;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    union {
        struct {
            PIO_APC_ROUTINE UserApcRoutine;
            PVOID UserApcContext;
        } AsynchronousParameters;
        LARGE_INTEGER AllocationSize;
    } Overlay;
    /* Volatile because IoSetCancelRoutine exchanges it and returns the previous routine, which may
       happen while another thread is also reading it. */
    volatile PDRIVER_CANCEL CancelRoutine;
    PVOID UserBuffer;
    union {
        struct {
            /* Four pointer slots for whichever driver currently owns the request. They share the
               Tail union with CompletionKey, so they are meaningless once that member is in use. */
            PVOID DriverContext[4];
            PETHREAD Thread;
            PCHAR AuxiliaryBuffer;
            struct {
                LIST_ENTRY ListEntry;
                union {
                    /* Shares storage with PacketType, so the current stack location is valid only
                       while the union holds a pointer. */
                    PIO_STACK_LOCATION CurrentStackLocation;
                    ULONG PacketType;
                };
            };
            PFILE_OBJECT OriginalFileObject;
        } Overlay;
        PVOID CompletionKey;
    } Tail;
    /* IO_STACK_LOCATION[StackCount] follows */
};

/* Header plus 72 bytes per stack location: a stack of 3 adds 216 bytes to sizeof(IRP). The result
   is cast to USHORT to match IRP.Size. */
#define IoSizeOfIrp(StackSize) \
    ((USHORT)(sizeof(IRP) + ((StackSize) * (sizeof(IO_STACK_LOCATION)))))

/* ------------------------------------------------------------------------ */
/* Device, driver and file objects                                           */
/* ------------------------------------------------------------------------ */

#define DO_VERIFY_VOLUME           0x00000002
/* DEVICE_OBJECT.Flags bits. DO_BUFFERED_IO and DO_DIRECT_IO are separate bits describing how read
   and write buffers reach the driver. */
#define DO_BUFFERED_IO             0x00000004
#define DO_EXCLUSIVE               0x00000008
#define DO_DIRECT_IO               0x00000010
#define DO_MAP_IO_BUFFER           0x00000020
#define DO_DEVICE_HAS_NAME         0x00000040
/* DO_DEVICE_INITIALIZING marks a device whose setup is still running after creation; it is one bit
   of the same Flags mask. */
#define DO_DEVICE_INITIALIZING     0x00000080
#define DO_SHUTDOWN_REGISTERED     0x00000800
#define DO_BUS_ENUMERATED_DEVICE   0x00001000
#define DO_POWER_PAGABLE           0x00002000
#define DO_POWER_INRUSH            0x00004000

/* Device type codes; they also become the top 16 bits of CTL_CODE values. FILE_DEVICE_USB is the
   same value as FILE_DEVICE_UNKNOWN. */
#define FILE_DEVICE_BEEP            0x00000001
#define FILE_DEVICE_CONTROLLER      0x00000004
#define FILE_DEVICE_DISK            0x00000007
#define FILE_DEVICE_KEYBOARD        0x0000000b
#define FILE_DEVICE_NULL            0x00000015
#define FILE_DEVICE_SERIAL_PORT     0x0000001b
#define FILE_DEVICE_SOUND           0x0000001d
#define FILE_DEVICE_UNKNOWN         0x00000022
#define FILE_DEVICE_BUS_EXTENDER    0x0000002a
#define FILE_DEVICE_KS              0x0000002f
#define FILE_DEVICE_USB             FILE_DEVICE_UNKNOWN

/* DEVICE_OBJECT.Characteristics bits, given as DeviceCharacteristics to IoCreateDevice. */
#define FILE_REMOVABLE_MEDIA            0x00000001
#define FILE_READ_ONLY_DEVICE           0x00000002
#define FILE_AUTOGENERATED_DEVICE_NAME  0x00000080
#define FILE_DEVICE_SECURE_OPEN         0x00000100

/* The low two bits of a control code. METHOD_FROM_CTL_CODE recovers them, and the two hardware
   aliases equal the IN and OUT direct methods. */
#define METHOD_BUFFERED   0
#define METHOD_IN_DIRECT  1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER    3
#define METHOD_DIRECT_TO_HARDWARE METHOD_IN_DIRECT
#define METHOD_DIRECT_FROM_HARDWARE METHOD_OUT_DIRECT

/* Create dispositions (IO_STACK_LOCATION.Parameters.Create.Options >> 24). */
#define FILE_SUPERSEDE    0x00000000
/* For Options 0x01000000, shifting right by 24 gives 1, which is FILE_OPEN. */
#define FILE_OPEN         0x00000001
#define FILE_CREATE       0x00000002
#define FILE_OPEN_IF      0x00000003

/* Access bits occupy bits 14 and 15 of a control code: FILE_READ_ACCESS | FILE_WRITE_ACCESS puts 3
   << 14 = 0xC000 there. */
#define FILE_ANY_ACCESS     0
#define FILE_SPECIAL_ACCESS FILE_ANY_ACCESS
#define FILE_READ_ACCESS    0x0001
#define FILE_WRITE_ACCESS   0x0002

/* CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS) is 0x22 << 16 | 0x800 <<
   2 = 0x220000 | 0x2000 = 0x222000. The function number must fit in 12 bits, or it spills into the
   access bits. */
#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
/* For 0x222000, masking keeps 0x220000 and the shift gives back device type 0x22. */
#define DEVICE_TYPE_FROM_CTL_CODE(ctrlCode) (((ULONG)((ctrlCode) & 0xffff0000)) >> 16)
/* For 0x222000 the low two bits are 0, METHOD_BUFFERED. */
#define METHOD_FROM_CTL_CODE(ctrlCode) ((ULONG)((ctrlCode) & 3))

/*
 * Per-device bookkeeping of the I/O manager and the PnP and power managers.
 * DeviceNode belongs to the PnP manager; HostContext slots are for other
 * platform components (documented in KernelHost.h).
 */
typedef struct _DEVOBJ_EXTENSION {
    /* Reached from DEVICE_OBJECT.DeviceObjectExtension, with DeviceObject pointing back.
       DeviceNode and the HostContext slots are owned as the comment above states and are not for
       driver use. */
    CSHORT Type;
    USHORT Size;
    PDEVICE_OBJECT DeviceObject;
    ULONG PowerFlags;
    ULONG ExtensionFlags;
    PVOID DeviceNode;
    /* AttachedTo points to the device this one was layered on, the opposite direction to
       DEVICE_OBJECT.AttachedDevice. */
    PDEVICE_OBJECT AttachedTo;
    PVOID HostContext[4];
} DEVOBJ_EXTENSION, *PDEVOBJ_EXTENSION;

struct _DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    /* Counted through ObReferenceObject and ObDereferenceObject on the device. */
    LONG ReferenceCount;
    PDRIVER_OBJECT DriverObject;
    /* Links the devices of one driver, starting from DRIVER_OBJECT.DeviceObject. */
    PDEVICE_OBJECT NextDevice;
    /* Points to the device layered directly on top of this one, the direction IoGetAttachedDevice
       follows upward. */
    PDEVICE_OBJECT AttachedDevice;
    PIRP CurrentIrp;
    PIO_TIMER Timer;
    ULONG Flags;
    ULONG Characteristics;
    PVPB Vpb;
    /* Storage of DeviceExtensionSize bytes, as requested from IoCreateDevice; its layout belongs
       to the driver. */
    PVOID DeviceExtension;
    DEVICE_TYPE DeviceType;
    /* How many stack locations an IRP sent to this device needs. It is the natural StackSize
       argument for IoAllocateIrp and IoSizeOfIrpEx. */
    CCHAR StackSize;
    ULONG AlignmentRequirement;
    KDPC Dpc;
    ULONG ActiveThreadCount;
    PSECURITY_DESCRIPTOR SecurityDescriptor;
    /* A full KEVENT embedded by value, which is one reason KEVENT's 24-byte size is fixed. */
    KEVENT DeviceLock;
    USHORT SectorSize;
    USHORT Spare1;
    PDEVOBJ_EXTENSION DeviceObjectExtension;
    PVOID Reserved;
};

/* AddDevice is NULL until the driver stores its DRIVER_ADD_DEVICE here; ServiceKeyName names the
   driver's service. */
typedef struct _DRIVER_EXTENSION {
    PDRIVER_OBJECT DriverObject;
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

/* MajorFunction has one slot per IRP_MJ_ code, 28 in all; IofCallDriver dispatches a request
   through the slot for the current stack location's MajorFunction. */
struct _DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject; /* devices this driver created, newest first */
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    PVOID FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_STARTIO DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

/* FsContext and FsContext2 hold per-open state of the driver that opened the file; the BOOLEAN
   fields record the access and sharing granted at open. */
struct _FILE_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PVPB Vpb;
    PVOID FsContext;
    PVOID FsContext2;
    NTSTATUS FinalStatus;
    struct _FILE_OBJECT *RelatedFileObject;
    BOOLEAN LockOperation;
    BOOLEAN DeletePending;
    BOOLEAN ReadAccess;
    BOOLEAN WriteAccess;
    BOOLEAN DeleteAccess;
    BOOLEAN SharedRead;
    BOOLEAN SharedWrite;
    BOOLEAN SharedDelete;
    ULONG Flags;
    UNICODE_STRING FileName;
    LARGE_INTEGER CurrentByteOffset;
    PVOID HostContext; /* for the object manager / user-process bridge */
};

/* ------------------------------------------------------------------------ */
/* Registry                                                                  */
/* ------------------------------------------------------------------------ */

#define REG_NONE                0
/* Registry value types. REG_DWORD and REG_DWORD_LITTLE_ENDIAN are the same value, and REG_QWORD
   jumps to 11. */
#define REG_SZ                  1
#define REG_EXPAND_SZ           2
#define REG_BINARY              3
#define REG_DWORD               4
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN    5
#define REG_LINK                6
#define REG_MULTI_SZ            7
#define REG_QWORD               11

/* Standard and generic access bits, combined by OR into an ACCESS_MASK. */
#define DELETE                   0x00010000L
#define READ_CONTROL             0x00020000L
#define WRITE_DAC                0x00040000L
#define WRITE_OWNER              0x00080000L
#define SYNCHRONIZE              0x00100000L
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define STANDARD_RIGHTS_READ     READ_CONTROL
#define STANDARD_RIGHTS_WRITE    READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE  READ_CONTROL
#define STANDARD_RIGHTS_ALL      0x001F0000L
#define GENERIC_READ             0x80000000L
#define GENERIC_WRITE            0x40000000L
#define GENERIC_EXECUTE          0x20000000L
#define GENERIC_ALL              0x10000000L

#define KEY_QUERY_VALUE        0x0001
#define KEY_SET_VALUE          0x0002
#define KEY_CREATE_SUB_KEY     0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY             0x0010
#define KEY_CREATE_LINK        0x0020
/* 0x20000 | 0x1 | 0x8 | 0x10 = 0x20019. The & ~SYNCHRONIZE clears a bit none of the operands sets,
   so the value stays 0x20019. */
#define KEY_READ  ((STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & (~SYNCHRONIZE))
/* 0x20000 | 0x2 | 0x4 = 0x20006. */
#define KEY_WRITE ((STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & (~SYNCHRONIZE))
#define KEY_ALL_ACCESS 0xF003FL

#define EVENT_QUERY_STATE  0x0001
#define EVENT_MODIFY_STATE 0x0002
/* 0xF0000 | 0x100000 | 0x3 = 0x1F0003. */
#define EVENT_ALL_ACCESS   (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)

/* DevInstKeyType values for IoOpenDeviceRegistryKey; they are separate bits. */
#define PLUGPLAY_REGKEY_DEVICE             1
#define PLUGPLAY_REGKEY_DRIVER             2
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE  4

/* Bits for the Attributes field of OBJECT_ATTRIBUTES, passed as the a argument of
   InitializeObjectAttributes. */
#define OBJ_INHERIT          0x00000002L
#define OBJ_PERMANENT        0x00000010L
#define OBJ_EXCLUSIVE        0x00000020L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_OPENIF           0x00000080L
#define OBJ_KERNEL_HANDLE    0x00000200L

/* CreateOptions of ZwCreateKey; the two REG_ results that follow are what ZwCreateKey writes to
   Disposition. */
#define REG_OPTION_NON_VOLATILE 0x00000000L
#define REG_OPTION_VOLATILE     0x00000001L
#define REG_CREATED_NEW_KEY     0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L

/* Chooses which of the record layouts below ZwQueryValueKey and ZwEnumerateValueKey write into the
   caller's buffer. */
typedef enum _KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
    KeyValueFullInformationAlign64 = 3,
    KeyValuePartialInformationAlign64 = 4
} KEY_VALUE_INFORMATION_CLASS;

/* Name holds NameLength bytes and is not null-terminated; a 4-character name gives NameLength 8. */
typedef struct _KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_VALUE_BASIC_INFORMATION, *PKEY_VALUE_BASIC_INFORMATION;

/* The data lies DataOffset bytes from the start of the record, so it is read at (PUCHAR)record +
   DataOffset, not after Name. */
typedef struct _KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataOffset; /* from the start of this record */
    ULONG DataLength;
    ULONG NameLength; /* bytes */
    WCHAR Name[1];
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, Name) == 20, "KEY_VALUE_FULL_INFORMATION.Name");

/* Data begins at offset 12, so the record for a REG_DWORD value needs 12 + 4 = 16 bytes. */
typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12, "KEY_VALUE_PARTIAL_INFORMATION.Data");

typedef enum _KEY_INFORMATION_CLASS {
    KeyBasicInformation = 0 /* the only class the stand-in answers */
} KEY_INFORMATION_CLASS;

/* Name starts at 16 after the 8-byte time and two ULONGs; like the value names, it is counted in
   bytes and has no terminator. */
typedef struct _KEY_BASIC_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG NameLength; /* bytes */
    WCHAR Name[1];
} KEY_BASIC_INFORMATION, *PKEY_BASIC_INFORMATION;
static_assert(offsetof(KEY_BASIC_INFORMATION, Name) == 16, "KEY_BASIC_INFORMATION.Name");

/* Length is padded to 8, so RootDirectory starts at offset 8. InitializeObjectAttributes fills
   every field. */
typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

/* The do/while(0) lets the macro stand as one statement after an if. SecurityQualityOfService is
   set to NULL whatever the arguments, and each argument is evaluated once. */
#define InitializeObjectAttributes(p, n, a, r, s) \
    do {                                          \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);  \
        (p)->RootDirectory = (r);                 \
        (p)->Attributes = (a);                    \
        (p)->ObjectName = (n);                    \
        (p)->SecurityDescriptor = (s);            \
        (p)->SecurityQualityOfService = NULL;     \
    } while (0)

/* Receives what the object's handle grants: GrantedAccess holds the ACCESS_MASK bits. */
typedef struct _OBJECT_HANDLE_INFORMATION {
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
} OBJECT_HANDLE_INFORMATION, *POBJECT_HANDLE_INFORMATION;

/* ------------------------------------------------------------------------ */
/* Timers                                                                    */
/* ------------------------------------------------------------------------ */

#define EX_TIMER_HIGH_RESOLUTION 0x4
/* Attribute bits for ExAllocateTimer; EX_TIMER_NOTIFICATION is bit 31. */
#define EX_TIMER_NO_WAKE         0x8
/* A NoWakeTolerance of -1, where other values are tolerances. */
#define EX_TIMER_UNLIMITED_TOLERANCE ((LONGLONG)-1)
#define EX_TIMER_NOTIFICATION    (1UL << 31)

/* EXT_CALLBACK receives the timer and the CallbackContext given to ExAllocateTimer.
   EXT_DELETE_CALLBACK receives EXT_DELETE_PARAMETERS.DeleteContext. */
typedef VOID EXT_CALLBACK(PEX_TIMER Timer, PVOID Context);
typedef EXT_CALLBACK *PEXT_CALLBACK;
typedef VOID EXT_DELETE_CALLBACK(PVOID Context);
typedef EXT_DELETE_CALLBACK *PEXT_DELETE_CALLBACK;

/* Version and Reserved pad NoWakeTolerance to offset 8, 16 bytes in all. */
typedef struct _EXT_SET_PARAMETERS_V0 {
    ULONG Version;
    ULONG Reserved;
    LONGLONG NoWakeTolerance;
} EXT_SET_PARAMETERS, *PEXT_SET_PARAMETERS;

typedef struct _EXT_DELETE_PARAMETERS {
    ULONG Version;
    ULONG Reserved;
    PEXT_DELETE_CALLBACK DeleteCallback;
    PVOID DeleteContext;
} EXT_DELETE_PARAMETERS, *PEXT_DELETE_PARAMETERS;

typedef PVOID PEXT_CANCEL_PARAMETERS;

/* Zeroing leaves Version 0 and NoWakeTolerance 0, so a caller changes only the fields it needs
   after this call. */
inline VOID ExInitializeSetTimerParameters(PEXT_SET_PARAMETERS Parameters)
{
    memset(Parameters, 0, sizeof(*Parameters));
}

/* Zeroing leaves DeleteCallback NULL and DeleteContext NULL until the caller sets them. */
inline VOID ExInitializeDeleteTimerParameters(PEXT_DELETE_PARAMETERS Parameters)
{
    memset(Parameters, 0, sizeof(*Parameters));
}

/* ------------------------------------------------------------------------ */
/* Debug output                                                              */
/* ------------------------------------------------------------------------ */

typedef enum _DPFLTR_TYPE {
    /* Component IDs for DbgPrintEx; the numbers are spread out rather than consecutive. */
    DPFLTR_SYSTEM_ID = 0,
    DPFLTR_PNPMGR_ID = 35,
    DPFLTR_IHVDRIVER_ID = 77,
    DPFLTR_IHVVIDEO_ID = 78,
    DPFLTR_IHVAUDIO_ID = 79,
    DPFLTR_IHVNETWORK_ID = 80,
    DPFLTR_IHVSTREAMING_ID = 81,
    DPFLTR_IHVBUS_ID = 82,
    DPFLTR_DEFAULT_ID = 101
} DPFLTR_TYPE;

/* Levels 0 to 3 for DbgPrintEx. DPFLTR_MASK is bit 31, above every level. */
#define DPFLTR_ERROR_LEVEL   0
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL   2
#define DPFLTR_INFO_LEVEL    3
#define DPFLTR_MASK          0x80000000

/* ------------------------------------------------------------------------ */
/* Exported routines                                                         */
/* ------------------------------------------------------------------------ */

WDM_EXTERN_C_BEGIN

/* Run-time library */
NTSYSAPI VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
/* Copies SourceString's units into DestinationString's own buffer within MaximumLength; no buffer
   is allocated here. */
NTSYSAPI VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
/* Returns a negative, zero or positive LONG ordering the two strings; RtlEqualUnicodeString
   answers only whether they are equal. */
NTSYSAPI LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                           BOOLEAN CaseInSensitive);
NTSYSAPI BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                            BOOLEAN CaseInSensitive);
NTSYSAPI VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
NTSYSAPI NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTSYSAPI NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination,
                                                      PCUNICODE_STRING Source);
NTSYSAPI WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR SourceCharacter);
NTSYSAPI NTSTATUS NTAPI RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString);
NTSYSAPI NTSTATUS NTAPI RtlGUIDFromString(PCUNICODE_STRING GuidString, GUID *Guid);
NTSYSAPI SIZE_T NTAPI RtlCompareMemory(const VOID *Source1, const VOID *Source2, SIZE_T Length);
NTSYSAPI CCHAR NTAPI RtlNumberOfSetBitsUlongPtr(ULONG_PTR Target);
NTSYSAPI VOID NTAPI RtlAssert(PVOID VoidFailedAssertion, PVOID VoidFileName, ULONG LineNumber,
                              PSTR MutableMessage);

/* Pool */
NTKERNELAPI PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
/* Takes POOL_FLAGS instead of a POOL_TYPE; Tag identifies the allocation and is given again to
   ExFreePoolWithTag. */
NTKERNELAPI PVOID NTAPI ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag);
NTKERNELAPI PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
NTKERNELAPI VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag);
NTKERNELAPI VOID NTAPI ExFreePool(PVOID P);

/* IRQL, spin locks, events, waits, time */
NTHALAPI KIRQL NTAPI KeGetCurrentIrql(VOID);
/* Returns the IRQL that was current before the raise, which KeLowerIrql takes back. */
NTHALAPI KIRQL NTAPI KfRaiseIrql(KIRQL NewIrql);
NTHALAPI VOID NTAPI KeLowerIrql(KIRQL NewIrql);
NTHALAPI KIRQL NTAPI KeRaiseIrqlToDpcLevel(VOID);
/* Stores the previous level through the pointer: KeRaiseIrql(DISPATCH_LEVEL, &Old) expands to Old
   = KfRaiseIrql(2). */
#define KeRaiseIrql(NewIrql, OldIrql) (*(OldIrql) = KfRaiseIrql(NewIrql))

/* KeInitializeSpinLock comes before the first acquire. The RaiseToDpc and AtDpcLevel pairs must
   each be released with their own matching release routine. */
NTKERNELAPI VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
NTKERNELAPI KIRQL NTAPI KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock);
NTKERNELAPI VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
NTKERNELAPI VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
NTKERNELAPI VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
/* Like KeRaiseIrql, stores the IRQL from before the acquire through OldIrql for the later
   KeReleaseSpinLock. */
#define KeAcquireSpinLock(SpinLock, OldIrql) (*(OldIrql) = KeAcquireSpinLockRaiseToDpc(SpinLock))

/* Type chooses manual or automatic reset (the two EVENT_TYPE values) and State the initial signal
   state. */
NTKERNELAPI VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
NTKERNELAPI LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
NTKERNELAPI VOID NTAPI KeClearEvent(PRKEVENT Event);
NTKERNELAPI LONG NTAPI KeResetEvent(PRKEVENT Event);
NTKERNELAPI LONG NTAPI KeReadStateEvent(PRKEVENT Event);
/* Object points at a dispatcher object such as a KEVENT; Timeout may be NULL. */
NTKERNELAPI NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                                 KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                                 PLARGE_INTEGER Timeout);
NTKERNELAPI NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                                  PLARGE_INTEGER Interval);
NTHALAPI VOID NTAPI KeStallExecutionProcessor(ULONG MicroSeconds);
NTKERNELAPI LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);
NTKERNELAPI VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
NTKERNELAPI VOID NTAPI KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime);
NTKERNELAPI ULONGLONG NTAPI KeQueryInterruptTime(VOID);
NTKERNELAPI ULONG NTAPI KeGetCurrentProcessorNumber(VOID);
NTKERNELAPI PKTHREAD NTAPI KeGetCurrentThread(VOID);

/* Critical regions (normal kernel APCs disabled) and executive resources. */
NTKERNELAPI VOID NTAPI KeEnterCriticalRegion(VOID);
/* Resource acquisitions sit between KeEnterCriticalRegion and KeLeaveCriticalRegion, as the
   ERESOURCE comment requires. */
NTKERNELAPI VOID NTAPI KeLeaveCriticalRegion(VOID);
/* ExInitializeResourceLite prepares the resource and ExDeleteResourceLite ends its use. Every
   acquire in between is matched by one ExReleaseResourceLite. */
NTKERNELAPI NTSTATUS NTAPI ExInitializeResourceLite(PERESOURCE Resource);
NTKERNELAPI NTSTATUS NTAPI ExDeleteResourceLite(PERESOURCE Resource);
/* Wait FALSE makes the acquire return FALSE instead of blocking when the resource cannot be taken
   at once. */
NTKERNELAPI BOOLEAN NTAPI ExAcquireResourceExclusiveLite(PERESOURCE Resource, BOOLEAN Wait);
NTKERNELAPI BOOLEAN NTAPI ExAcquireResourceSharedLite(PERESOURCE Resource, BOOLEAN Wait);
NTKERNELAPI VOID NTAPI ExReleaseResourceLite(PERESOURCE Resource);
NTKERNELAPI BOOLEAN NTAPI ExIsResourceAcquiredExclusiveLite(PERESOURCE Resource);
NTKERNELAPI ULONG NTAPI ExIsResourceAcquiredSharedLite(PERESOURCE Resource);
/* Combines KeEnterCriticalRegion with the exclusive acquire;
   ExReleaseResourceAndLeaveCriticalRegion undoes both in one call. */
NTKERNELAPI PVOID NTAPI ExEnterCriticalRegionAndAcquireResourceExclusive(PERESOURCE Resource);
NTKERNELAPI VOID NTAPI ExReleaseResourceAndLeaveCriticalRegion(PERESOURCE Resource);

/* Fills DeferredRoutine and DeferredContext of caller-owned KDPC storage; it must run before
   KeInsertQueueDpc. */
NTKERNELAPI VOID NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine,
                                       PVOID DeferredContext);
/* The two arguments go into the KDPC's SystemArgument fields; the BOOLEAN reports whether the DPC
   was queued by this call. */
NTKERNELAPI BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
NTKERNELAPI BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc);
NTKERNELAPI VOID NTAPI KeFlushQueuedDpcs(VOID);

/* Never returns, as DECLSPEC_NORETURN declares; the four parameters pass values along with the
   code. */
NTKERNELAPI DECLSPEC_NORETURN VOID NTAPI KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2,
                                                      ULONG_PTR P3, ULONG_PTR P4);
NTKERNELAPI DECLSPEC_NORETURN VOID NTAPI KeBugCheck(ULONG BugCheckCode);

/* High-resolution timers */
NTKERNELAPI PEX_TIMER NTAPI ExAllocateTimer(PEXT_CALLBACK Callback, PVOID CallbackContext,
                                            ULONG Attributes);
/* Due time and period are LONGLONG values; Parameters may carry an EXT_SET_PARAMETERS prepared by
   ExInitializeSetTimerParameters. */
NTKERNELAPI BOOLEAN NTAPI ExSetTimer(PEX_TIMER Timer, LONGLONG DueTime, LONGLONG Period,
                                     PEXT_SET_PARAMETERS Parameters);
NTKERNELAPI BOOLEAN NTAPI ExCancelTimer(PEX_TIMER Timer, PEXT_CANCEL_PARAMETERS Parameters);
NTKERNELAPI BOOLEAN NTAPI ExDeleteTimer(PEX_TIMER Timer, BOOLEAN Cancel, BOOLEAN Wait,
                                        PEXT_DELETE_PARAMETERS Parameters);

/* Debug output */
/* Windows format rules, not the host's: %ws/%ls/%S take UTF-16 strings, %wZ a
   PUNICODE_STRING, %Z a PANSI_STRING, %l is 32-bit, %I64/%ll 64-bit, %p prints
   16 hex digits. */
NTSYSAPI ULONG __cdecl DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);
/* Follows the Windows format rules described above, not the host printf's: %ws prints UTF-16 text. */
NTSYSAPI ULONG __cdecl DbgPrint(PCSTR Format, ...);
NTSYSAPI ULONG NTAPI vDbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, va_list arglist);

/* Structured events (evntprov.h): what a consumer must read by its fields,
   not from a line of text. Any IRQL for EtwWrite and EtwEventEnabled;
   EtwRegister and EtwUnregister at PASSIVE_LEVEL. */
typedef VOID(NTAPI *PETWENABLECALLBACK)(LPCGUID SourceId, ULONG ControlCode, UCHAR Level, ULONGLONG MatchAnyKeyword,
                                        ULONGLONG MatchAllKeyword, PEVENT_FILTER_DESCRIPTOR FilterData,
                                        PVOID CallbackContext);
/* Registers a provider and writes its handle to RegHandle. Per the comment above it runs at
   PASSIVE_LEVEL, like EtwUnregister. */
NTKERNELAPI NTSTATUS NTAPI EtwRegister(LPCGUID ProviderId, PETWENABLECALLBACK EnableCallback, PVOID CallbackContext,
                                       PREGHANDLE RegHandle);
NTKERNELAPI NTSTATUS NTAPI EtwUnregister(REGHANDLE RegHandle);
/* Lets a caller skip building event data when no consumer wants the event; it may be called at any
   IRQL. */
NTKERNELAPI BOOLEAN NTAPI EtwEventEnabled(REGHANDLE RegHandle, PCEVENT_DESCRIPTOR EventDescriptor);
/* UserDataCount gives how many EVENT_DATA_DESCRIPTOR entries UserData points to. */
NTKERNELAPI NTSTATUS NTAPI EtwWrite(REGHANDLE RegHandle, PCEVENT_DESCRIPTOR EventDescriptor, LPCGUID ActivityId,
                                    ULONG UserDataCount, PEVENT_DATA_DESCRIPTOR UserData);

/* Objects */
NTKERNELAPI LONG_PTR FASTCALL ObfReferenceObject(PVOID Object);
/* Each reference taken with ObfReferenceObject needs one matching ObfDereferenceObject. */
NTKERNELAPI LONG_PTR FASTCALL ObfDereferenceObject(PVOID Object);
/* On success the object pointer carries a reference that the caller releases with
   ObDereferenceObject. */
NTKERNELAPI NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
                                                     POBJECT_TYPE ObjectType,
                                                     KPROCESSOR_MODE AccessMode, PVOID *Object,
                                                     POBJECT_HANDLE_INFORMATION HandleInformation);
NTKERNELAPI NTSTATUS NTAPI ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess,
                                                      POBJECT_TYPE ObjectType,
                                                      KPROCESSOR_MODE AccessMode);
/* A pointer to the event type pointer, so a caller passes *ExEventObjectType as ObjectType. */
extern POBJECT_TYPE *ExEventObjectType;
/* The Windows names ObReferenceObject and ObDereferenceObject map onto the f-prefixed exports. */
#define ObReferenceObject(Object) ObfReferenceObject(Object)
#define ObDereferenceObject(Object) ObfDereferenceObject(Object)

/* I/O manager: devices */
NTKERNELAPI NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                          PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                          ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                          PDEVICE_OBJECT *DeviceObject);
/* Takes a device that IoCreateDevice returned. */
NTKERNELAPI VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
/* Returns the device that SourceDevice was attached on top of, which can differ from TargetDevice
   when other devices already sit above it. */
NTKERNELAPI PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                                             PDEVICE_OBJECT TargetDevice);
NTKERNELAPI VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice);
NTKERNELAPI PDEVICE_OBJECT NTAPI IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject);
/* Like IoGetAttachedDevice, but the device it returns carries a reference that the caller drops
   with ObDereferenceObject. */
NTKERNELAPI PDEVICE_OBJECT NTAPI IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);
NTKERNELAPI PDEVICE_OBJECT NTAPI IoGetLowerDeviceObject(PDEVICE_OBJECT DeviceObject);
NTKERNELAPI BOOLEAN NTAPI IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion);
NTKERNELAPI VOID NTAPI IoRegisterDriverReinitialization(PDRIVER_OBJECT DriverObject,
                                                        PDRIVER_REINITIALIZE DriverReinitializationRoutine,
                                                        PVOID Context);
NTKERNELAPI NTSTATUS NTAPI IoAllocateDriverObjectExtension(PDRIVER_OBJECT DriverObject,
                                                           PVOID ClientIdentificationAddress,
                                                           ULONG DriverObjectExtensionSize,
                                                           PVOID *DriverObjectExtension);
NTKERNELAPI PVOID NTAPI IoGetDriverObjectExtension(PDRIVER_OBJECT DriverObject,
                                                   PVOID ClientIdentificationAddress);

/* I/O manager: request packets */
NTKERNELAPI PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota);
/* Frees an IRP from IoAllocateIrp; IoReuseIrp instead prepares the same packet for another request
   with Iostatus. */
NTKERNELAPI VOID NTAPI IoFreeIrp(PIRP Irp);
NTKERNELAPI VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Iostatus);
NTKERNELAPI VOID NTAPI IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize);
/* Event and IoStatusBlock receive the outcome of the built request; InternalDeviceIoControl
   selects IRP_MJ_INTERNAL_DEVICE_CONTROL over IRP_MJ_DEVICE_CONTROL. */
NTKERNELAPI PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                                     PVOID InputBuffer, ULONG InputBufferLength,
                                                     PVOID OutputBuffer, ULONG OutputBufferLength,
                                                     BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                                     PIO_STATUS_BLOCK IoStatusBlock);
NTKERNELAPI PIRP NTAPI IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject,
                                                    PVOID Buffer, ULONG Length,
                                                    PLARGE_INTEGER StartingOffset, PKEVENT Event,
                                                    PIO_STATUS_BLOCK IoStatusBlock);
/* Hands the IRP to DeviceObject's driver through the MajorFunction slot of the request. */
NTKERNELAPI NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTKERNELAPI VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
/* Windows-style names for the f-prefixed exports; each argument is evaluated once. */
#define IoCallDriver(DeviceObject, Irp) IofCallDriver((DeviceObject), (Irp))
#define IoCompleteRequest(Irp, PriorityBoost) IofCompleteRequest((Irp), (PriorityBoost))
/* Like IoSetCompletionRoutine below, but an exported routine that returns an NTSTATUS and also
   takes the device object. */
NTKERNELAPI NTSTATUS NTAPI IoSetCompletionRoutineEx(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                                    PIO_COMPLETION_ROUTINE CompletionRoutine,
                                                    PVOID Context, BOOLEAN InvokeOnSuccess,
                                                    BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel);
/* A driver that returns STATUS_PENDING marks the IRP with this call first. */
NTKERNELAPI VOID NTAPI IoMarkIrpPending(PIRP Irp);
/* Returns the routine that was set before, so a caller can tell whether a cancel routine was still
   in place. */
NTKERNELAPI PDRIVER_CANCEL NTAPI IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine);
NTKERNELAPI BOOLEAN NTAPI IoCancelIrp(PIRP Irp);
/* Returns the previous IRQL through Irql; IoReleaseCancelSpinLock takes that same value back. */
NTKERNELAPI VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql);
NTKERNELAPI VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql);

/* I/O manager: work items (IRQL <= DISPATCH_LEVEL) */
NTKERNELAPI PIO_WORKITEM NTAPI IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject);
/* Frees an item from IoAllocateWorkItem; per the comment above, an item is queued at most once at
   a time. */
NTKERNELAPI VOID NTAPI IoFreeWorkItem(PIO_WORKITEM IoWorkItem);
/* QueueType takes a WORK_QUEUE_TYPE; Context reaches WorkerRoutine as its second argument. */
NTKERNELAPI VOID NTAPI IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                                       WORK_QUEUE_TYPE QueueType, PVOID Context);

/* Memory descriptor lists and mappings */
NTKERNELAPI PMDL NTAPI IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer,
                                     BOOLEAN ChargeQuota, PIRP Irp);
/* Frees an MDL from IoAllocateMdl. */
NTKERNELAPI VOID NTAPI IoFreeMdl(PMDL Mdl);
/* For nonpaged pool the page array is filled without probing, and MDL_SOURCE_IS_NONPAGED_POOL then
   lets MmGetSystemAddressForMdlSafe return MappedSystemVa directly. */
NTKERNELAPI VOID NTAPI MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);
NTKERNELAPI VOID NTAPI MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                           LOCK_OPERATION Operation);
NTKERNELAPI VOID NTAPI MmUnlockPages(PMDL MemoryDescriptorList);
/* RequestedAddress, BugCheckOnFailure and Priority come last. The macro below passes NULL, FALSE
   and the caller's Priority. */
NTKERNELAPI PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList,
                                                     KPROCESSOR_MODE AccessMode,
                                                     MEMORY_CACHING_TYPE CacheType,
                                                     PVOID RequestedAddress,
                                                     ULONG BugCheckOnFailure, ULONG Priority);
/* Takes both the base address that the mapping returned and the same MDL. */
NTKERNELAPI VOID NTAPI MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList);
NTKERNELAPI PHYSICAL_ADDRESS NTAPI MmGetPhysicalAddress(PVOID BaseAddress);
/* An MDL already mapped to system space, or built from nonpaged pool, returns MappedSystemVa with
   no new mapping. Otherwise it maps with KernelMode, MmCached and BugCheckOnFailure FALSE. The Mdl
   argument is evaluated more than once. */
#define MmGetSystemAddressForMdlSafe(Mdl, Priority)                                       \
    (((Mdl)->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))        \
         ? ((Mdl)->MappedSystemVa)                                                       \
         : MmMapLockedPagesSpecifyCache((Mdl), KernelMode, MmCached, NULL, FALSE, (Priority)))

/* Plug and play, device interfaces, registry (served by the PnP manager and
   the registry of the machine) */
NTKERNELAPI NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject,
                                                     CONST GUID *InterfaceClassGuid,
                                                     PUNICODE_STRING ReferenceString,
                                                     PUNICODE_STRING SymbolicLinkName);
/* Takes the SymbolicLinkName that IoRegisterDeviceInterface returned; Enable turns the interface
   on or off. */
NTKERNELAPI NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);
#define PLUGPLAY_PROPERTY_PERSISTENT 0x00000001
/* Flags takes PLUGPLAY_PROPERTY_PERSISTENT; Size is the byte count of Data. */
NTKERNELAPI NTSTATUS NTAPI IoSetDeviceInterfacePropertyData(PUNICODE_STRING SymbolicLinkName,
                                                            CONST DEVPROPKEY *PropertyKey, LCID Lcid,
                                                            ULONG Flags, DEVPROPTYPE Type, ULONG Size,
                                                            PVOID Data);
/* The handle written to DeviceInterfaceKey is closed with ZwClose. */
NTKERNELAPI NTSTATUS NTAPI IoOpenDeviceInterfaceRegistryKey(PUNICODE_STRING SymbolicLinkName,
                                                            ACCESS_MASK DesiredAccess,
                                                            PHANDLE DeviceInterfaceKey);
NTKERNELAPI NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                                   ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey);
NTKERNELAPI VOID NTAPI IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject,
                                                   DEVICE_RELATION_TYPE Type);
NTKERNELAPI PDMA_ADAPTER NTAPI IoGetDmaAdapter(PDEVICE_OBJECT PhysicalDeviceObject,
                                               PDEVICE_DESCRIPTION DeviceDescription,
                                               PULONG NumberOfMapRegisters);

/* Device-interface arrival and removal for drivers (delivered at
   PASSIVE_LEVEL by the PnP manager's worker, after the state change). */
typedef enum _IO_NOTIFICATION_EVENT_CATEGORY {
    /* Only EventCategoryDeviceInterfaceChange has a notification record in this header. */
    EventCategoryReserved = 0,
    EventCategoryHardwareProfileChange = 1,
    EventCategoryDeviceInterfaceChange = 2,
    EventCategoryTargetDeviceChange = 3,
    EventCategoryKernelSoftRestart = 4
} IO_NOTIFICATION_EVENT_CATEGORY;
#define PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES 0x00000001

typedef NTSTATUS DRIVER_NOTIFICATION_CALLBACK_ROUTINE(PVOID NotificationStructure, PVOID Context);
typedef DRIVER_NOTIFICATION_CALLBACK_ROUTINE *PDRIVER_NOTIFICATION_CALLBACK_ROUTINE;

/* 2+2 bytes of version and size, two 16-byte GUIDs ending at 36, padding to 40, then the 8-byte
   pointer: 48 bytes. */
typedef struct _DEVICE_INTERFACE_CHANGE_NOTIFICATION {
    USHORT Version;
    USHORT Size;
    GUID Event; /* GUID_DEVICE_INTERFACE_ARRIVAL or _REMOVAL */
    GUID InterfaceClassGuid;
    PUNICODE_STRING SymbolicLinkName;
} DEVICE_INTERFACE_CHANGE_NOTIFICATION, *PDEVICE_INTERFACE_CHANGE_NOTIFICATION;
static_assert(sizeof(DEVICE_INTERFACE_CHANGE_NOTIFICATION) == 48, "x64 DEVICE_INTERFACE_CHANGE_NOTIFICATION");
static_assert(offsetof(DEVICE_INTERFACE_CHANGE_NOTIFICATION, SymbolicLinkName) == 40,
              "DEVICE_INTERFACE_CHANGE_NOTIFICATION.SymbolicLinkName");

/* The entry written to NotificationEntry is what IoUnregisterPlugPlayNotification takes back. */
NTKERNELAPI NTSTATUS NTAPI IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY EventCategory,
                                                          ULONG EventCategoryFlags, PVOID EventCategoryData,
                                                          PDRIVER_OBJECT DriverObject,
                                                          PDRIVER_NOTIFICATION_CALLBACK_ROUTINE CallbackRoutine,
                                                          PVOID Context, PVOID *NotificationEntry);
/* Takes the NotificationEntry returned by IoRegisterPlugPlayNotification. */
NTKERNELAPI NTSTATUS NTAPI IoUnregisterPlugPlayNotification(PVOID NotificationEntry);
NTKERNELAPI NTSTATUS NTAPI IoUnregisterPlugPlayNotificationEx(PVOID NotificationEntry);

/* Each handle these routines write is closed with ZwClose. */
NTSYSAPI NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                  POBJECT_ATTRIBUTES ObjectAttributes);
NTSYSAPI NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                    POBJECT_ATTRIBUTES ObjectAttributes, ULONG TitleIndex,
                                    PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition);
NTSYSAPI NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                        KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                        PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
NTSYSAPI NTSTATUS NTAPI ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                                       PVOID KeyInformation, ULONG Length, PULONG ResultLength);
NTSYSAPI NTSTATUS NTAPI ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                                            KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                            PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
NTSYSAPI NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex,
                                      ULONG Type, PVOID Data, ULONG DataSize);
NTSYSAPI NTSTATUS NTAPI ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName);
NTSYSAPI NTSTATUS NTAPI ZwClose(HANDLE Handle);

/* Power manager */
typedef VOID REQUEST_POWER_COMPLETE(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                    POWER_STATE PowerState, PVOID Context,
                                    PIO_STATUS_BLOCK IoStatus);
/* Called with the requested PowerState, the Context given to PoRequestPowerIrp and the request's
   IoStatus. */
typedef REQUEST_POWER_COMPLETE *PREQUEST_POWER_COMPLETE;
/* PoStartNextPowerIrp and PoCallDriver take the power IRP currently being handled. */
NTKERNELAPI VOID NTAPI PoStartNextPowerIrp(PIRP Irp);
NTKERNELAPI NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTKERNELAPI POWER_STATE NTAPI PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type,
                                              POWER_STATE State);
/* The IRP written through the last argument is the one that completes through CompletionFunction. */
NTKERNELAPI NTSTATUS NTAPI PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                             POWER_STATE PowerState,
                                             PREQUEST_POWER_COMPLETE CompletionFunction,
                                             PVOID Context, PIRP *Irp);

/* Processes (the user-process bridge). A thread runs in the context of the
   user process whose request it serves, or of the System process. */
NTKERNELAPI PEPROCESS NTAPI IoGetCurrentProcess(VOID);
/* Per the comment above, the process returned is either the user process whose request this thread
   serves, or the System process. */
NTKERNELAPI PEPROCESS NTAPI PsGetCurrentProcess(VOID);
NTKERNELAPI HANDLE NTAPI PsGetCurrentProcessId(VOID);
NTKERNELAPI HANDLE NTAPI PsGetProcessId(PEPROCESS Process);

/* Saved context of KeStackAttachProcess; opaque to drivers. */
typedef struct _KAPC_STATE {
    /* Caller-provided and opaque: KeStackAttachProcess fills it, and KeUnstackDetachProcess reads
       the same record to return. */
    LIST_ENTRY ApcListHead[2];
    PKPROCESS Process;
    UCHAR InProgressFlags;
    BOOLEAN KernelApcPending;
    BOOLEAN UserApcPendingAll;
} KAPC_STATE, *PKAPC_STATE, *PRKAPC_STATE;
/* KeUnstackDetachProcess takes the ApcState that KeStackAttachProcess filled. */
NTKERNELAPI VOID NTAPI KeStackAttachProcess(PRKPROCESS PROCESS, PRKAPC_STATE ApcState);
NTKERNELAPI VOID NTAPI KeUnstackDetachProcess(PRKAPC_STATE ApcState);

/*
 * Copies between kernel memory and an address in the current process's user
 * space. This platform's own routines: a Windows driver writes ProbeForRead or
 * ProbeForWrite and the copy inside __try. The whole range is validated first;
 * an address that is not user memory of the current process (a kernel
 * address, an unmapped or read-only page, a request served in the System
 * process) gives STATUS_ACCESS_VIOLATION and copies nothing, never a fault.
 * IRQL <= APC_LEVEL.
 */
NTKERNELAPI NTSTATUS NTAPI MmCopyFromUserAddress(PVOID Destination, PVOID UserAddress, SIZE_T Length);
/* The mirror of MmCopyFromUserAddress: it validates the whole user range before copying. On
   failure it returns STATUS_ACCESS_VIOLATION and writes nothing. */
NTKERNELAPI NTSTATUS NTAPI MmCopyToUserAddress(PVOID UserAddress, CONST VOID *Source, SIZE_T Length);

/* Pageable-code check behind PAGED_CODE(): reports a call above APC_LEVEL. */
NTKERNELAPI VOID NTAPI VfCheckPagedCode(PCSTR File, ULONG Line);

WDM_EXTERN_C_END

/* ------------------------------------------------------------------------ */
/* Inline helpers (macros or intrinsics on Windows)                          */
/* ------------------------------------------------------------------------ */

#define RtlZeroMemory(Destination, Length) memset((Destination), 0, (Length))
#define RtlFillMemory(Destination, Length, Fill) memset((Destination), (int)(Fill), (Length))
#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
#define RtlMoveMemory(Destination, Source, Length) memmove((Destination), (Source), (Length))
#define RtlEqualMemory(Source1, Source2, Length) (!memcmp((Source1), (Source2), (Length)))
#define RtlSecureZeroMemory(Destination, Length) memset((Destination), 0, (Length))

#define PAGED_CODE()                                   \
    do {                                               \
        if (KeGetCurrentIrql() > APC_LEVEL)            \
            VfCheckPagedCode(__FILE__, __LINE__);      \
    } while (0)
#define PAGED_CODE_LOCKED() ((void)0)

#define ASSERT(exp) \
    ((!(exp)) ? (RtlAssert((PVOID) #exp, (PVOID)__FILE__, __LINE__, NULL), FALSE) : TRUE)
#define ASSERTMSG(msg, exp) \
    ((!(exp)) ? (RtlAssert((PVOID) #exp, (PVOID)__FILE__, __LINE__, (PSTR)(msg)), FALSE) : TRUE)
#define NT_ASSERT(exp) ASSERT(exp)

#if DBG
#define KdPrint(_x_) DbgPrint _x_
#define KdPrintEx(_x_) DbgPrintEx _x_
#else
#define KdPrint(_x_) ((void)0)
#define KdPrintEx(_x_) ((void)0)
#endif

/* LIST_ENTRY helpers */
FORCEINLINE VOID InitializeListHead(PLIST_ENTRY ListHead)
{
    /* An empty list is a head pointing at itself in both directions; IsListEmpty tests exactly
       that. */
    ListHead->Flink = ListHead->Blink = ListHead;
}

FORCEINLINE BOOLEAN IsListEmpty(const LIST_ENTRY *ListHead)
{
    /* Compares only Flink, so a head whose Blink was not set still reads as empty. */
    return (BOOLEAN)(ListHead->Flink == ListHead);
}

FORCEINLINE BOOLEAN RemoveEntryList(PLIST_ENTRY Entry)
{
    /* Splices the entry out by joining its two neighbours; the entry's own links are left
       unchanged. */
    PLIST_ENTRY Blink = Entry->Blink;
    PLIST_ENTRY Flink = Entry->Flink;
    Blink->Flink = Flink;
    Flink->Blink = Blink;
    /* TRUE when the two neighbours are the same node. In a ring that contains the head, that node
       is the head, so the list is now empty. */
    return (BOOLEAN)(Flink == Blink);
}

FORCEINLINE PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead)
{
    /* On an empty list Entry is the head itself; the function then changes nothing and returns the
       head, so callers check IsListEmpty first. */
    PLIST_ENTRY Entry = ListHead->Flink;
    PLIST_ENTRY Flink = Entry->Flink;
    ListHead->Flink = Flink;
    Flink->Blink = ListHead;
    return Entry;
}

FORCEINLINE PLIST_ENTRY RemoveTailList(PLIST_ENTRY ListHead)
{
    /* Mirrors RemoveHeadList from the tail end and also returns the head itself when the list is
       empty. */
    PLIST_ENTRY Entry = ListHead->Blink;
    PLIST_ENTRY Blink = Entry->Blink;
    ListHead->Blink = Blink;
    Blink->Flink = ListHead;
    return Entry;
}

FORCEINLINE VOID InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry)
{
    /* Links Entry between the old tail and the head in constant time: inserting B after A in H→A→H
       gives H→A→B→H. Entry must not already be in a list. */
    PLIST_ENTRY Blink = ListHead->Blink;
    Entry->Flink = ListHead;
    Entry->Blink = Blink;
    Blink->Flink = Entry;
    ListHead->Blink = Entry;
}

FORCEINLINE VOID InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry)
{
    /* Links Entry between the head and the old first element, so the newest entry comes first. */
    PLIST_ENTRY Flink = ListHead->Flink;
    Entry->Flink = Flink;
    Entry->Blink = ListHead;
    Flink->Blink = Entry;
    ListHead->Flink = Entry;
}

FORCEINLINE PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY ListHead)
{
    /* Returns NULL and leaves the head alone when the list is empty; otherwise it unlinks the
       first entry. */
    PSINGLE_LIST_ENTRY FirstEntry = ListHead->Next;
    if (FirstEntry != NULL)
        ListHead->Next = FirstEntry->Next;
    return FirstEntry;
}

FORCEINLINE VOID PushEntryList(PSINGLE_LIST_ENTRY ListHead, PSINGLE_LIST_ENTRY Entry)
{
    /* Last in, first out: pushing A then B makes PopEntryList return B first. */
    Entry->Next = ListHead->Next;
    ListHead->Next = Entry;
}

/* Interlocked operations and the ordered reads and writes
   (ReadULongAcquire, WritePointerRelease, ReadNoFence, ...), as winnt.h has
   them for user mode. */
#include <interlockedaccess.h>

/* The fences. Code that shares a variable without a lock uses the ordered
   reads and writes above instead; a fence orders plain accesses, which
   ThreadSanitizer cannot follow. */
#define KeMemoryBarrier() __atomic_thread_fence(__ATOMIC_SEQ_CST)
/* A signal fence stops the compiler from moving memory accesses across it but emits no processor
   fence. */
#define KeMemoryBarrierWithoutFence() __atomic_signal_fence(__ATOMIC_SEQ_CST)
/* Same compiler-only barrier as KeMemoryBarrierWithoutFence. */
#define _ReadWriteBarrier() __atomic_signal_fence(__ATOMIC_SEQ_CST)
/* A full sequentially consistent thread fence, identical to KeMemoryBarrier. */
#define MemoryBarrier() __atomic_thread_fence(__ATOMIC_SEQ_CST)

/* Stack-location helpers. The top driver's location is the last array
   element; passing a request down moves CurrentStackLocation one element
   towards the start. */
FORCEINLINE PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp)
{
    /* The location of the driver that now holds the request. */
    return Irp->Tail.Overlay.CurrentStackLocation;
}

FORCEINLINE PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp)
{
    /* The element before the current one, where a driver writes parameters and a completion
       routine for the driver below. */
    return Irp->Tail.Overlay.CurrentStackLocation - 1;
}

FORCEINLINE VOID IoSetNextIrpStackLocation(PIRP Irp)
{
    /* Moves both counters one step towards the start together, keeping CurrentLocation and the
       pointer in step. */
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
}

FORCEINLINE VOID IoSkipCurrentIrpStackLocation(PIRP Irp)
{
    /* Moves one element towards the end. Since passing the request down moves one towards the
       start, the lower driver then receives this same location with its parameters unchanged. */
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
}

FORCEINLINE VOID IoCopyCurrentIrpStackLocationToNext(PIRP Irp)
{
    /* The copy stops at offsetof(IO_STACK_LOCATION, CompletionRoutine) = 56 bytes. Codes,
       Parameters, DeviceObject and FileObject are copied; the next location's CompletionRoutine
       and Context are not. */
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION NextIrpSp = IoGetNextIrpStackLocation(Irp);
    memcpy(NextIrpSp, IrpSp, offsetof(IO_STACK_LOCATION, CompletionRoutine));
    /* Clears the copied Control byte, so this driver's pending and invoke flags do not carry over
       into the next location. */
    NextIrpSp->Control = 0;
}

FORCEINLINE VOID IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine,
                                        PVOID Context, BOOLEAN InvokeOnSuccess,
                                        BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel)
{
    /* Writes into the next location, so the routine runs when the lower driver finishes, with this
       driver's Context. */
    PIO_STACK_LOCATION IrpSp = IoGetNextIrpStackLocation(Irp);
    IrpSp->CompletionRoutine = CompletionRoutine;
    IrpSp->Context = Context;
    /* Starts from zero so that earlier flags are dropped. Success and error but not cancel, for
       example, give 0x40 | 0x80 = 0xC0. */
    IrpSp->Control = 0;
    if (InvokeOnSuccess)
        IrpSp->Control = SL_INVOKE_ON_SUCCESS;
    if (InvokeOnError)
        IrpSp->Control |= SL_INVOKE_ON_ERROR;
    if (InvokeOnCancel)
        IrpSp->Control |= SL_INVOKE_ON_CANCEL;
}

FORCEINLINE ULONG IoSizeOfIrpEx(PDEVICE_OBJECT DeviceObject, CCHAR StackSize)
{
    (void)DeviceObject;
    /* DeviceObject is ignored, so the result equals IoSizeOfIrp(StackSize), already cast to USHORT
       and then widened to ULONG. */
    return IoSizeOfIrp(StackSize);
}

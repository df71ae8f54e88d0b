/*
 * KernelHost.h - host-side control of the stand-in kernel (libntoskrnl).
 *
 * Used by the machine, the other platform components and tests; never by
 * driver code. It resets the kernel between tests, sets up the verifier and
 * low-resource injection, reads the debug log and pool statistics, creates
 * driver objects for a loader, runs code at a chosen IRQL, drives the
 * kernel's clock in stepped mode, and offers the seams that later platform
 * layers plug into (user mappings, event backing, DPC flushing).
 */
#pragma once

#include <wdm.h>

#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

/* ------------------------------------------------------------------------ */
/* Whole-kernel reset                                                        */
/* ------------------------------------------------------------------------ */

/*
 * Returns the kernel to its initial state: stops and drops all timers and
 * queued DPCs, frees every pool block still allocated (after the caller has
 * had the chance to check for leaks), forgets IRPs, objects and driver
 * objects, clears the debug log, the verifier records and its settings
 * (mode back to fatal), disarms fault injection, sets the calling thread to
 * PASSIVE_LEVEL and the clock back to real time. Call only while no other
 * thread is inside the kernel.
 */
void KhReset();

/* ------------------------------------------------------------------------ */
/* Debug log                                                                 */
/* ------------------------------------------------------------------------ */

/* Component id of the platform's own diagnostics (KH_TRACE). */
#define KH_COMPONENT_PLATFORM 0x10000u

struct KH_LOG_LINE {
    ULONG Component; /* DPFLTR_xxx_ID, or KH_COMPONENT_PLATFORM */
    ULONG Level;     /* DPFLTR_xxx_LEVEL */
    std::string Text; /* UTF-8, as printed (usually ends in "\n") */
};

std::vector<KH_LOG_LINE> KhLogLines();
void KhLogClear();
/* The capture keeps the latest lines, 200,000 unless set here (a host that
   runs for days with a log file of its own keeps fewer). */
void KhLogSetCaptureLimit(size_t Lines);
/* Number of lines at ERROR level (optionally of one component) since the
   last clear, whether or not the capture still holds them. */
size_t KhLogErrorCount(ULONG Component = ~0u);
/* True if some captured line contains the text. */
bool KhLogContains(const std::string &Text);
/* Echo every line also to this stream (stderr, a file; NULL: capture only).
   The environment variable TAVIK_KERNEL_LOG=stderr or =<path> sets it at load.
   Lines reach the stream from a writer thread of normal priority, never in
   the printing thread; a change of sink (and a normal exit) waits until the
   lines printed before it are written. */
void KhLogSetSink(FILE *Sink);
/* In a write to the sink: the moment the line being written was printed. */
bool KhLogLineTime(struct timeval *At);
/* Shows every new line to Observer as well (NULL: none), in the thread that
   printed it, after it was captured; the observer must not print. */
typedef void (*KH_LOG_OBSERVER)(const KH_LOG_LINE &Line, void *Context);
void KhLogSetObserver(KH_LOG_OBSERVER Observer, void *Context);

/* The platform's single trace macro: a level and an area, routed like
   DbgPrintEx into the capture buffer and the sink. Host printf rules. */
void KhTracePrint(ULONG Level, const char *Area, const char *Format, ...)
    __attribute__((format(printf, 3, 4)));
#define KH_TRACE(Level, Area, ...) KhTracePrint((Level), (Area), __VA_ARGS__)

/* ------------------------------------------------------------------------ */
/* Structured events (EtwWrite)                                              */
/* ------------------------------------------------------------------------ */

struct KH_ETW_EVENT {
    GUID Provider;
    EVENT_DESCRIPTOR Descriptor;
    std::vector<std::vector<UCHAR>> Fields; /* each data descriptor's bytes, as written */
};
/* The newest events written (a few thousand), oldest first. */
std::vector<KH_ETW_EVENT> KhEtwEvents();
/* Shows every event to Observer as well (NULL: none), in the thread that
   wrote it, at its IRQL; the observer must not call into the kernel. */
typedef void (*KH_ETW_OBSERVER)(const KH_ETW_EVENT &Event, void *Context);
void KhEtwSetObserver(KH_ETW_OBSERVER Observer, void *Context);
/* Field Index of Event as a ULONG; false when it has no such field of that
   size. */
bool KhEtwField(const KH_ETW_EVENT &Event, size_t Index, ULONG *Value);

/* ------------------------------------------------------------------------ */
/* Verifier                                                                  */
/* ------------------------------------------------------------------------ */

enum class KH_VERIFIER_MODE {
    Fatal,  /* print the report to stderr and abort (the default) */
    Record, /* store the report; the call goes on in the least harmful way */
};

enum class KH_VIOLATION {
    IrqlTooHigh,            /* routine called above its maximum IRQL */
    IrqlBadRaise,           /* KeRaiseIrql to a lower level */
    IrqlBadLower,           /* KeLowerIrql to a higher level */
    SpinLockNotOwned,       /* release of a lock the thread does not hold */
    SpinLockAlreadyOwned,   /* acquire of a lock the thread already holds */
    SpinLockWrongIrql,      /* acquire/release at the wrong IRQL */
    SpinLockHeldAtPassive,  /* thread went below DISPATCH_LEVEL holding a lock */
    PoolLeak,               /* blocks left at a leak check */
    PoolWrongTag,           /* ExFreePoolWithTag with another tag */
    PoolDoubleFree,         /* block freed twice */
    PoolBadAddress,         /* free of an address that is no pool block */
    PoolBadRequest,         /* bad pool type/flags/tag */
    IrpFreed,               /* I/O routine given an IRP that was freed */
    IrpBad,                 /* I/O routine given something that is no IRP */
    IrpDoubleCompletion,    /* IoCompleteRequest on a completed IRP */
    IrpPendingNotMarked,    /* STATUS_PENDING returned without IoMarkIrpPending */
    IrpMarkedNotPending,    /* IoMarkIrpPending but another status returned */
    IrpStackOverflow,       /* IoCallDriver with no stack location left */
    IrpInUse,               /* IRP freed/reused while a driver still owns it */
    IrpBadInformation,      /* buffered Information larger than the buffer */
    IrpBadStatus,           /* completed with STATUS_PENDING */
    IrpCancelRoutineSet,    /* completed with its cancel routine still set */
    IrpOrphaned,            /* driver-allocated IRP completed up to the I/O manager */
    MdlMisuse,              /* MDL built for memory that is not nonpaged pool ... */
    DeviceMisuse,           /* delete of an attached device, bad attach ... */
    ObjectMisuse,           /* reference of a non-object, count below zero */
    EventMisuse,            /* wait on an uninitialised event */
    TimerMisuse,            /* delete with wait from its own callback ... */
    ResourceMisuse,         /* ERESOURCE released by a non-owner, taken with APCs on ... */
    WorkItemMisuse,         /* work item queued twice, freed while queued ... */
    Assertion,              /* ASSERT in driver code */
    BugCheck,               /* KeBugCheckEx called by a driver */
};

struct KH_VIOLATION_RECORD {
    KH_VIOLATION Kind;
    ULONG BugCheckCode; /* the Windows bug check that this would raise */
    std::string Title;  /* one line: what happened */
    std::string Report; /* the full readable report (what, where, tag/IRQL) */
    ULONG Tag;          /* pool tag involved, or 0 */
    KIRQL Irql;         /* IRQL of the offending call */
    PVOID Site;         /* caller address of the offending call */
};

void KhVerifierSetMode(KH_VERIFIER_MODE Mode);
KH_VERIFIER_MODE KhVerifierGetMode();
std::vector<KH_VIOLATION_RECORD> KhVerifierViolations();
size_t KhVerifierViolationCount();
void KhVerifierClear();
const char *KhViolationName(KH_VIOLATION Kind);
/*
 * Lets go of what the verifier keeps of freed pool blocks and IRPs to tell
 * a late use or a second free from a stray address: the blocks go back to
 * the pool (still poisoned until handed out again) and the records of both
 * are dropped. A second free of such a block or a freed IRP given to the
 * I/O manager afterwards is still reported, as an address that is no block
 * or no IRP. For a host that keeps one machine across many runs and needs
 * its heap the same after each (a fuzzer between inputs).
 */
void KhVerifierFlushQuarantines();

/* ------------------------------------------------------------------------ */
/* Pool                                                                      */
/* ------------------------------------------------------------------------ */

struct KH_POOL_TAG_STATS {
    ULONG Tag;
    ULONG64 Blocks;      /* currently allocated */
    ULONG64 Bytes;       /* currently allocated, as requested */
    ULONG64 Allocations; /* since reset */
    ULONG64 Frees;
    ULONG64 Failures;    /* injected or real */
};

struct KH_POOL_BLOCK_INFO {
    PVOID Address;
    SIZE_T Bytes;
    ULONG Tag;
    BOOLEAN Paged;
    PVOID Site; /* caller of the allocation routine */
};

/* Text of a tag as a debugger shows it, e.g. 0x396C655A -> "Zel9". */
std::string KhTagText(ULONG Tag);
std::vector<KH_POOL_TAG_STATS> KhPoolStats();
KH_POOL_TAG_STATS KhPoolTagStats(ULONG Tag);
std::vector<KH_POOL_BLOCK_INFO> KhPoolBlocks();

/*
 * Leak checks: every block still allocated with one of the tags (or, for the
 * module form, allocated from code inside the shared object that contains
 * the given address) is a PoolLeak violation, all in one report naming the
 * context (e.g. "TavikDRV unload"). Returns the number of leaked blocks.
 * An empty tag list checks every tag.
 */
size_t KhPoolCheckLeaks(const std::vector<ULONG> &Tags, const char *Context);
size_t KhPoolCheckModuleLeaks(const void *AddressInModule, const char *Context);

/*
 * Nonpaged pool lives in one shared-memory arena (a memfd mapped into this
 * process) so that its pages can be mapped again elsewhere. For a nonpaged
 * range this gives the arena's fd, the byte offset of the first page within
 * the arena file and the number of pages covering the range. FALSE for an
 * address outside the arena.
 */
struct KH_ARENA_RANGE {
    int Fd;
    ULONG64 FileOffset; /* page-aligned */
    SIZE_T Pages;
    SIZE_T OffsetInFirstPage;
};
BOOLEAN KhPoolArenaRange(const void *Address, SIZE_T Bytes, KH_ARENA_RANGE *Range);
BOOLEAN KhPoolIsNonPaged(const void *Address);
/* Kernel address of an arena page (the inverse of the PFN in an MDL). */
PVOID KhPoolArenaPageAddress(PFN_NUMBER Page);
/* Nonpaged pool is as finite as on a real machine: an allocation that would
   take the arena beyond this many bytes fails. */
#define KH_NONPAGED_POOL_BYTES ((SIZE_T)256 << 20)
/* The most a METHOD_BUFFERED request's system buffer may take (the larger
   of its two lengths): beyond it the request fails with
   STATUS_INSUFFICIENT_RESOURCES before anything is allocated, as one beyond
   its process's pool quota does on Windows, so that no program ties up the
   pool the drivers stream from. Bulk transfers are what direct I/O and
   mappings are for. */
#define KH_BUFFERED_IO_MAX_BYTES ((ULONG)1 << 20)
/* Bytes of memory the arena holds now. Large freed blocks give their pages
   back to the system at once, so this falls again when they go. */
SIZE_T KhPoolArenaResidentBytes();

/* ------------------------------------------------------------------------ */
/* Low-resource injection                                                    */
/* ------------------------------------------------------------------------ */

/*
 * Allocation calls that can fail: pool (both kinds), IRPs, MDLs, device
 * objects, timers and IoSetCompletionRoutineEx. Every call made while armed
 * is counted (1, 2, 3 ... since arming) and its site (the caller's return
 * address) recorded in first-seen order; a call fails when any rule below
 * matches. Typical use: run a scenario armed with an empty plan to learn
 * the sites, then again once per site with FailSite set and SiteOnce TRUE.
 */
struct KH_FAULT_PLAN {
    ULONG FailTag = 0;        /* fail every pool allocation with this tag */
    ULONG FailEveryNth = 0;   /* fail calls N, 2N, 3N ... */
    ULONG FailCallNumber = 0; /* fail exactly this call */
    PVOID FailSite = nullptr; /* fail calls from this site ... */
    BOOLEAN SiteOnce = FALSE; /* ... only the first one */
    ULONG FailTagCallNumber = 0; /* with FailTag: only this allocation of the tag (1, 2, 3 ... since arming) */
};

void KhFaultArm(const KH_FAULT_PLAN &Plan);
void KhFaultDisarm();
ULONG KhFaultCallCount();          /* calls since arming */
ULONG KhFaultInjectedCount();      /* failures injected since arming */
std::vector<PVOID> KhFaultSites(); /* distinct sites since arming */
std::string KhSiteText(const void *Site); /* "symbol+0x12 (module)" */

/* ------------------------------------------------------------------------ */
/* IRQL                                                                      */
/* ------------------------------------------------------------------------ */

/* Runs Function in the calling thread at Irql and returns to the previous
   level; a spin lock still held afterwards is reported. */
void KhRunAtIrql(KIRQL Irql, const std::function<void()> &Function);
/* Sets the calling thread's IRQL without checks (thread start-up). */
void KhSetThreadIrql(KIRQL Irql);

/* ------------------------------------------------------------------------ */
/* Clock                                                                     */
/* ------------------------------------------------------------------------ */

/* Real time is the default. In virtual mode KeQueryPerformanceCounter and
   KeQueryInterruptTime return a clock that moves only by KhClockAdvance,
   which also fires the high-resolution timers that fall due (in the calling
   thread, at DISPATCH_LEVEL). Waits and delays always use real time. */
#define KH_PERFORMANCE_FREQUENCY 10000000LL /* 100 ns ticks, as on Windows */
void KhClockSetVirtual(BOOLEAN Virtual);
void KhClockAdvance(LONGLONG Ticks100ns);
LONGLONG KhClockNow(); /* the counter in 100 ns ticks */
/* Stalls, delays and the timeouts of waits last 1/Divisor of the time they
   ask for (1, the default: all of it). For a stepped machine whose devices
   move only when the bus is stepped, where waiting out real time shows a
   driver nothing: the fuzzers run it at 1000. */
void KhClockSetWaitDivisor(ULONG Divisor);

/* ------------------------------------------------------------------------ */
/* Driver objects (for the loader)                                           */
/* ------------------------------------------------------------------------ */

/* Creates a driver object named e.g. u"\\Driver\\TavikDRV" with a driver
   extension and every major function set to the invalid-request routine. */
PDRIVER_OBJECT KhCreateDriverObject(PCWSTR Name);
/* Calls DriverEntry with the registry path; on success runs the
   reinitialisation routines the driver registered (count 1). */
NTSTATUS KhCallDriverEntry(PDRIVER_OBJECT Driver, PDRIVER_INITIALIZE Entry, PCWSTR RegistryPath);
/* Runs registered reinitialisation routines that have not run yet. */
void KhRunDriverReinitialization(PDRIVER_OBJECT Driver);
/* Calls AddDevice of the driver for the PDO at PASSIVE_LEVEL. */
NTSTATUS KhCallAddDevice(PDRIVER_OBJECT Driver, PDEVICE_OBJECT Pdo);
/* Calls DriverUnload (when set) and deletes the driver object; devices still
   present are a DeviceMisuse violation. */
void KhUnloadDriver(PDRIVER_OBJECT Driver);
/* The WDM version IoIsWdmVersionAvailable answers to (default 6.0x30). */
void KhSetWdmVersion(UCHAR Major, UCHAR Minor);

/* Sends an IRP the host built (IoAllocateIrp) and completes it to the
   sender: the synchronous pattern the PnP and power managers use. The
   IRP's first stack location is set up by Prepare; returns the final
   IoStatus. Runs at PASSIVE_LEVEL and waits for a pending request. Its IRP
   is not subject to low-resource injection: the system's own requests
   (remove, close) always reach the driver. */
IO_STATUS_BLOCK KhSendIrpSynchronous(PDEVICE_OBJECT Device,
                                     const std::function<void(PIO_STACK_LOCATION)> &Prepare,
                                     NTSTATUS InitialStatus = STATUS_NOT_SUPPORTED,
                                     ULONG_PTR InitialInformation = 0);

/* ------------------------------------------------------------------------ */
/* Objects                                                                   */
/* ------------------------------------------------------------------------ */

/* A reference-counted kernel object managed by ObfReference/Dereference.
   Delete runs when the count reaches zero. */
struct KH_OBJECT_TYPE {
    const char *Name;
    void (*Delete)(PVOID Object);
};
/* Registers Body as an object with one reference. */
void KhObjectRegister(PVOID Body, const KH_OBJECT_TYPE *Type);
/* Count, or -1 when Body is no registered object. */
LONG_PTR KhObjectReferenceCount(PVOID Body);
const KH_OBJECT_TYPE *KhObjectType(PVOID Body);

/* ------------------------------------------------------------------------ */
/* Seams for later platform layers                                           */
/* ------------------------------------------------------------------------ */

/* Events whose state is mirrored in another primitive (a user-process
   eventfd): KeSetEvent calls Set, KeClearEvent/KeResetEvent call Clear.
   Calls counts the calls under way (the kernel's to keep). Attaching
   another signal (or NULL) returns once no call of the one it replaces is
   still running, so its owner may free it then. */
struct _KEVENT_HOST_SIGNAL {
    void (*Set)(struct _KEVENT_HOST_SIGNAL *Self, PKEVENT Event);
    void (*Clear)(struct _KEVENT_HOST_SIGNAL *Self, PKEVENT Event);
    volatile LONG Calls = 0;
};
void KhEventAttachHostSignal(PKEVENT Event, PKEVENT_HOST_SIGNAL Signal);

/* MmMapLockedPagesSpecifyCache(UserMode) and MmUnmapLockedPages of a user
   address go to this provider; without one, user mappings fail (NULL). */
struct KH_USER_MAPPING_PROVIDER {
    PVOID (*Map)(PMDL Mdl, MEMORY_CACHING_TYPE CacheType, ULONG Priority);
    BOOLEAN (*Unmap)(PVOID UserAddress, PMDL Mdl); /* FALSE: not a user mapping */
};
void KhSetUserMappingProvider(const KH_USER_MAPPING_PROVIDER *Provider);

/* KeFlushQueuedDpcs waits for the kernel's own DPC queue and then calls this
   hook (the machine's bus thread drains its completions there). */
void KhSetFlushQueuedDpcsHook(void (*Hook)(void));

/* KeWaitForSingleObject calls this hook before it blocks (below
   DISPATCH_LEVEL, on an event not yet signalled): a request that the
   stand-in would complete from a thread of its own, the one the event
   waits for, may run on the waiting thread instead (the stepped bus runs a
   synchronous control transfer there), with the same result and the
   completion at the same IRQL. */
void KhSetWaitHook(void (*Hook)(PKEVENT Event));

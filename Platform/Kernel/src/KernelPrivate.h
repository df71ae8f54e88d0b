/*
 * KernelPrivate.h - declarations shared by the units of the stand-in kernel.
 * Host code; not visible to drivers.
 */
#pragma once

#include <wdm.h>

#include <KernelHost.h>
#include <Utf16.h>

#include <string>
#include <vector>

#define KH_CALLER() __builtin_return_address(0)

/* Pool tags of the kernel's own objects. */
#define KH_TAG_IRP      ' prI' /* Irp  */
#define KH_TAG_MDL      ' ldM' /* Mdl  */
#define KH_TAG_DEVICE   'iveD' /* Devi */
#define KH_TAG_DRIVER   'virD' /* Driv */
#define KH_TAG_TIMER    'mTxE' /* ExTm */
#define KH_TAG_BUFFER   'fBoI' /* IoBf: system buffers of built requests */
#define KH_TAG_STRING   'grtS' /* Strg: strings the Rtl routines allocate */
#define KH_TAG_DEFAULT  'enoN' /* None: ExAllocatePool without a tag */
#define KH_TAG_COMPLETION 'xCoI' /* IoCx: IoSetCompletionRoutineEx (no memory, injectable) */
#define KH_TAG_WORKITEM 'kWoI' /* IoWk: I/O work items */

/* Windows bug check codes used in reports. */
#define KH_BUGCHECK_IRQL_NOT_GREATER_OR_EQUAL      0x09
#define KH_BUGCHECK_IRQL_NOT_LESS_OR_EQUAL         0x0A
#define KH_BUGCHECK_SPIN_LOCK_ALREADY_OWNED        0x0F
#define KH_BUGCHECK_SPIN_LOCK_NOT_OWNED            0x10
#define KH_BUGCHECK_NO_MORE_IRP_STACK_LOCATIONS    0x35
#define KH_BUGCHECK_MULTIPLE_IRP_COMPLETE_REQUESTS 0x44
#define KH_BUGCHECK_BAD_POOL_CALLER                0xC2
#define KH_BUGCHECK_DRIVER_VERIFIER_DETECTED_VIOLATION 0xC4
#define KH_BUGCHECK_DRIVER_VERIFIER_IOMANAGER_VIOLATION 0xC9
#define KH_BUGCHECK_DRIVER_LEFT_LOCKED_PAGES       0xCB
#define KH_BUGCHECK_DRIVER_UNLOADED_WITHOUT_CANCELLING 0xCE
#define KH_BUGCHECK_MEMORY_LEAK                    0x62 /* DRIVER_UNLOADED_WITHOUT_... pool */
#define KH_BUGCHECK_ASSERTION                      0x00
#define KH_BUGCHECK_RESOURCE_NOT_OWNED             0xE3

/* ---- verifier ---------------------------------------------------------- */

/* Reports a violation. In fatal mode this prints and aborts; in record mode
   it stores the report and returns, and the caller goes on in the least
   harmful way. Details is free text (what, tag, addresses). */
void VfReport(KH_VIOLATION Kind, ULONG BugCheckCode, PVOID Site, ULONG Tag, const char *Format, ...)
    __attribute__((format(printf, 5, 6)));

/* Checks that the current IRQL is at most MaxIrql; reports IrqlTooHigh
   naming Routine otherwise. Returns TRUE when the IRQL was fine. */
BOOLEAN VfCheckIrql(KIRQL MaxIrql, const char *Routine, PVOID Site);

void VfReset();

/* ---- pool --------------------------------------------------------------- */

enum class KH_POOL { NonPaged, Paged };

/* Allocation behind every kernel allocation; Injectable calls go through
   low-resource injection (counted as one allocation call). */
PVOID PoolAllocate(KH_POOL Pool, SIZE_T Bytes, ULONG Tag, PVOID Site, BOOLEAN Zero,
                   BOOLEAN Injectable = TRUE);
PVOID PoolAllocateAligned(KH_POOL Pool, SIZE_T Bytes, ULONG Tag, PVOID Site, BOOLEAN Zero,
                          BOOLEAN Injectable, BOOLEAN CacheAligned);
/* CheckTag: compare Tag with the block's tag. Returns FALSE (and reports)
   when nothing was freed. */
BOOLEAN PoolFree(PVOID Address, ULONG Tag, BOOLEAN CheckTag, PVOID Site);
/* One allocation call that fails when injection says so, for calls that
   allocate nothing from pool (IoSetCompletionRoutineEx). */
BOOLEAN FaultShouldFail(ULONG Tag, PVOID Site);
/* Nodes of a node-based map kept for reuse: the verifier's books of live
   and freed blocks, IRPs and calls take no host memory per entry once they
   have grown (a host that runs one machine for long, a fuzzer, keeps its
   heap level). */
template <typename Map> class KH_NODE_STASH {
public:
    /* Map[Key] = Value, on a kept node when there is one. */
    typename Map::iterator Put(Map &Books, const typename Map::key_type &Key, const typename Map::mapped_type &Value)
    {
        if (Nodes_.empty())
            return Books.insert_or_assign(Key, Value).first;
        typename Map::node_type Node = std::move(Nodes_.back());
        Nodes_.pop_back();
        Node.key() = Key;
        Node.mapped() = Value;
        auto Result = Books.insert(std::move(Node));
        if (!Result.inserted) {
            Result.position->second = Value;
            Nodes_.push_back(std::move(Result.node));
        }
        return Result.position;
    }
    /* Erases the entry and keeps its node. */
    void Take(Map &Books, typename Map::iterator Entry) { Nodes_.push_back(Books.extract(Entry)); }
    void TakeAll(Map &Books)
    {
        while (!Books.empty())
            Take(Books, Books.begin());
    }
    void Clear() { Nodes_.clear(); }

private:
    std::vector<typename Map::node_type> Nodes_;
};

void PoolReset();
/* Releases the quarantined blocks: a free of one of them is from now on a
   free of no block, no longer a second free. */
void PoolFlushQuarantine();
void FaultReset();

/* ---- synchronisation and time ------------------------------------------ */

KIRQL KiCurrentIrql();
ULONG KiHeldSpinLockCount();
LONG KiCriticalRegionDepth(); /* KeEnterCriticalRegion calls not yet left */
void KiThreadReset(); /* calling thread: PASSIVE_LEVEL, no locks held */
LONGLONG KiInterruptTime100ns(); /* follows the virtual clock when set */
LONGLONG KiMonotonic100ns();     /* real monotonic time */
LONGLONG KiSystemTime100ns();    /* real time since 1601 */
/* Converts a KeWait-style timeout (negative relative, positive absolute,
   in 100 ns) into a real monotonic deadline. */
LONGLONG KiDeadlineFromTimeout(LONGLONG Timeout);
void KiTimersReset();
void KiTimersKick(); /* timers armed under the virtual clock now run in real time */
void KiDpcReset();
/* Fires virtual-clock timers due at Now (KhClockAdvance). */
void KiTimersAdvanceVirtual(LONGLONG Now);
void KiClockReset();
bool KiClockIsVirtual();

/* ---- objects and I/O ---------------------------------------------------- */

void ObpReset();
void IopIrpReset();
/* Forgets the freed IRPs: one given to the I/O manager now is no IRP. */
void IopIrpForgetFreed();
void IopDriverReset();

/* ---- log and format ----------------------------------------------------- */

void LogAppend(ULONG Component, ULONG Level, const std::string &Text);
void LogReset();
void EtwReset();

/* Formats with the Windows printf rules into UTF-8 (narrow format). */
std::string FormatNarrow(const char *Format, va_list Args);
/* Formats into UTF-16 (wide format). */
std::u16string FormatWide(const char16_t *Format, va_list Args);

size_t WideLength(const char16_t *Text);

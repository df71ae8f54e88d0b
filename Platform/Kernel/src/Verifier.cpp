/*
 * Verifier.cpp - the stand-in kernel's built-in driver verifier: violation
 * reports, the fatal and record modes, IRQL rule checks, bug checks and
 * assertions. Host code.
 *
 * A violation is what Windows would turn into a bug check. In fatal mode the
 * report goes to stderr with a stack trace and the process aborts, so the
 * test that caused it fails at the faulting call; in record mode the report
 * is kept for the test to inspect and the faulting routine carries on in the
 * least harmful way its caller documents.
 */
#include "KernelPrivate.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>

namespace {

// Holds the verifier's state for the whole process, behind one mutex that every function below
// takes. Mode starts as Fatal, and Records only grows while Mode is Record.
struct VerifierState {
    std::mutex Lock;
    KH_VERIFIER_MODE Mode = KH_VERIFIER_MODE::Fatal;
    std::vector<KH_VIOLATION_RECORD> Records;
};

VerifierState &Verifier()
{
    // The state is allocated once and never deleted, so it is not destroyed along with other
    // statics. A report made late in process exit still finds a live mutex and vector.
    static VerifierState *State = new VerifierState;
    return *State;
}

// Gives the name shown in a report header. A code outside this list, such as a driver's own code,
// prints as "BUG_CHECK".
const char *BugCheckName(ULONG Code)
{
    switch (Code) {
    case KH_BUGCHECK_IRQL_NOT_GREATER_OR_EQUAL: return "IRQL_NOT_GREATER_OR_EQUAL";
    case KH_BUGCHECK_IRQL_NOT_LESS_OR_EQUAL: return "IRQL_NOT_LESS_OR_EQUAL";
    case KH_BUGCHECK_SPIN_LOCK_ALREADY_OWNED: return "SPIN_LOCK_ALREADY_OWNED";
    case KH_BUGCHECK_SPIN_LOCK_NOT_OWNED: return "SPIN_LOCK_NOT_OWNED";
    case KH_BUGCHECK_NO_MORE_IRP_STACK_LOCATIONS: return "NO_MORE_IRP_STACK_LOCATIONS";
    case KH_BUGCHECK_MULTIPLE_IRP_COMPLETE_REQUESTS: return "MULTIPLE_IRP_COMPLETE_REQUESTS";
    case KH_BUGCHECK_BAD_POOL_CALLER: return "BAD_POOL_CALLER";
    case KH_BUGCHECK_DRIVER_VERIFIER_DETECTED_VIOLATION: return "DRIVER_VERIFIER_DETECTED_VIOLATION";
    case KH_BUGCHECK_DRIVER_VERIFIER_IOMANAGER_VIOLATION: return "DRIVER_VERIFIER_IOMANAGER_VIOLATION";
    case KH_BUGCHECK_DRIVER_UNLOADED_WITHOUT_CANCELLING: return "DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS";
    case KH_BUGCHECK_MEMORY_LEAK: return "DRIVER_LEFT_POOL_ALLOCATED";
    case KH_BUGCHECK_ASSERTION: return "ASSERTION_FAILED";
    default: return "BUG_CHECK";
    }
}

// Levels above DISPATCH_LEVEL have no name of their own. For example, IRQL 5 prints as "5 (device
// IRQL)".
std::string IrqlText(KIRQL Irql)
{
    switch (Irql) {
    case PASSIVE_LEVEL: return "0 (PASSIVE_LEVEL)";
    case APC_LEVEL: return "1 (APC_LEVEL)";
    case DISPATCH_LEVEL: return "2 (DISPATCH_LEVEL)";
    default: return std::to_string(Irql) + " (device IRQL)";
    }
}

// Writes the report, then at most 48 stack frames. backtrace_symbols_fd writes straight to the
// descriptor, bypassing stdio. The fflush comes before abort because abort does not flush stdio
// streams, so text still buffered could otherwise be lost.
[[noreturn]] void Die(const std::string &Report)
{
    fputs(Report.c_str(), stderr);
    fputs("    stack:\n", stderr);
    void *Frames[48];
    int Count = backtrace(Frames, 48);
    backtrace_symbols_fd(Frames, Count, STDERR_FILENO);
    fflush(stderr);
    abort();
}

} // namespace

// Each enumerator has a case. "Unknown" is returned only for a value outside the enumeration, such
// as an integer cast to KH_VIOLATION.
const char *KhViolationName(KH_VIOLATION Kind)
{
    switch (Kind) {
    case KH_VIOLATION::IrqlTooHigh: return "IrqlTooHigh";
    case KH_VIOLATION::IrqlBadRaise: return "IrqlBadRaise";
    case KH_VIOLATION::IrqlBadLower: return "IrqlBadLower";
    case KH_VIOLATION::SpinLockNotOwned: return "SpinLockNotOwned";
    case KH_VIOLATION::SpinLockAlreadyOwned: return "SpinLockAlreadyOwned";
    case KH_VIOLATION::SpinLockWrongIrql: return "SpinLockWrongIrql";
    case KH_VIOLATION::SpinLockHeldAtPassive: return "SpinLockHeldAtPassive";
    case KH_VIOLATION::PoolLeak: return "PoolLeak";
    case KH_VIOLATION::PoolWrongTag: return "PoolWrongTag";
    case KH_VIOLATION::PoolDoubleFree: return "PoolDoubleFree";
    case KH_VIOLATION::PoolBadAddress: return "PoolBadAddress";
    case KH_VIOLATION::PoolBadRequest: return "PoolBadRequest";
    case KH_VIOLATION::IrpFreed: return "IrpFreed";
    case KH_VIOLATION::IrpBad: return "IrpBad";
    case KH_VIOLATION::IrpDoubleCompletion: return "IrpDoubleCompletion";
    case KH_VIOLATION::IrpPendingNotMarked: return "IrpPendingNotMarked";
    case KH_VIOLATION::IrpMarkedNotPending: return "IrpMarkedNotPending";
    case KH_VIOLATION::IrpStackOverflow: return "IrpStackOverflow";
    case KH_VIOLATION::IrpInUse: return "IrpInUse";
    case KH_VIOLATION::IrpBadInformation: return "IrpBadInformation";
    case KH_VIOLATION::IrpBadStatus: return "IrpBadStatus";
    case KH_VIOLATION::IrpCancelRoutineSet: return "IrpCancelRoutineSet";
    case KH_VIOLATION::IrpOrphaned: return "IrpOrphaned";
    case KH_VIOLATION::MdlMisuse: return "MdlMisuse";
    case KH_VIOLATION::DeviceMisuse: return "DeviceMisuse";
    case KH_VIOLATION::ObjectMisuse: return "ObjectMisuse";
    case KH_VIOLATION::EventMisuse: return "EventMisuse";
    case KH_VIOLATION::TimerMisuse: return "TimerMisuse";
    case KH_VIOLATION::ResourceMisuse: return "ResourceMisuse";
    case KH_VIOLATION::WorkItemMisuse: return "WorkItemMisuse";
    case KH_VIOLATION::Assertion: return "Assertion";
    case KH_VIOLATION::BugCheck: return "BugCheck";
    }
    return "Unknown";
}

// Turns a code address into "symbol+offset (module)", with the module path cut to its last
// component. For example, an address 0x40 past symbol Foo in /lib/libx.so gives "Foo+0x40
// (libx.so)". Without a symbol it gives the address and its offset from the module base. If dladdr
// cannot resolve the address, only the raw pointer is printed.
std::string KhSiteText(const void *Site)
{
    if (Site == nullptr)
        return "(unknown)";
    char Buffer[512];
    Dl_info Info{};
    if (dladdr(Site, &Info) != 0) {
        const char *Module = Info.dli_fname ? Info.dli_fname : "?";
        const char *Slash = strrchr(Module, '/');
        if (Slash != nullptr)
            Module = Slash + 1;
        if (Info.dli_sname != nullptr) {
            snprintf(Buffer, sizeof(Buffer), "%s+0x%lx (%s)", Info.dli_sname,
                     (unsigned long)((const char *)Site - (const char *)Info.dli_saddr), Module);
        } else {
            snprintf(Buffer, sizeof(Buffer), "%p = %s+0x%lx", Site, Module,
                     (unsigned long)((const char *)Site - (const char *)Info.dli_fbase));
        }
        return Buffer;
    }
    snprintf(Buffer, sizeof(Buffer), "%p", Site);
    return Buffer;
}

void VfReport(KH_VIOLATION Kind, ULONG BugCheckCode, PVOID Site, ULONG Tag, const char *Format, ...)
{
    // A description longer than the buffer is cut by vsnprintf at 1023 characters. The record and
    // the log keep this cut text.
    char What[1024];
    va_list Args;
    va_start(Args, Format);
    vsnprintf(What, sizeof(What), Format, Args);
    va_end(Args);

    // The IRQL is sampled when the report is made, so it shows the level of the faulting call.
    KIRQL Irql = KiCurrentIrql();
    char Header[160];
    snprintf(Header, sizeof(Header), "*** STOP 0x%08X (%s) - kernel verifier: %s\n", BugCheckCode,
             BugCheckName(BugCheckCode), KhViolationName(Kind));
    std::string Report = Header;
    Report += std::string("    what:  ") + What + "\n";
    Report += "    where: " + KhSiteText(Site) + "\n";
    Report += "    IRQL:  " + IrqlText(Irql) + "\n";
    if (Tag != 0)
        Report += "    tag:   " + KhTagText(Tag) + "\n";

    // Logging happens before the mode is checked, so the log holds the violation in both modes.
    LogAppend(KH_COMPONENT_PLATFORM, DPFLTR_ERROR_LEVEL, "verifier: " + std::string(What) + "\n");

    VerifierState &V = Verifier();
    {
        std::lock_guard<std::mutex> Guard(V.Lock);
        // In Record mode the caller gets control back and carries on. The record keeps both the
        // short description and the full report text.
        if (V.Mode == KH_VERIFIER_MODE::Record) {
            V.Records.push_back(KH_VIOLATION_RECORD{Kind, BugCheckCode, What, Report, Tag, Irql, Site});
            return;
        }
    }
    // The lock is released by the end of the block above, so the process aborts without holding
    // the verifier mutex.
    Die(Report);
}

// Returns FALSE only after reporting. In Record mode this lets the caller choose its fallback. For
// example, a MaxIrql of APC_LEVEL (1) checked at DISPATCH_LEVEL (2) is reported as IrqlTooHigh.
BOOLEAN VfCheckIrql(KIRQL MaxIrql, const char *Routine, PVOID Site)
{
    KIRQL Irql = KiCurrentIrql();
    if (Irql <= MaxIrql)
        return TRUE;
    VfReport(KH_VIOLATION::IrqlTooHigh, KH_BUGCHECK_DRIVER_VERIFIER_DETECTED_VIOLATION, Site, 0,
             "%s called at IRQL %u; its maximum is %u", Routine, Irql, MaxIrql);
    return FALSE;
}

// Restores the starting conditions, Fatal mode with no records, so each test begins fatal unless
// it sets Record mode again.
void VfReset()
{
    VerifierState &V = Verifier();
    std::lock_guard<std::mutex> Guard(V.Lock);
    V.Records.clear();
    V.Mode = KH_VERIFIER_MODE::Fatal;
}

void KhVerifierSetMode(KH_VERIFIER_MODE Mode)
{
    VerifierState &V = Verifier();
    std::lock_guard<std::mutex> Guard(V.Lock);
    V.Mode = Mode;
}

KH_VERIFIER_MODE KhVerifierGetMode()
{
    VerifierState &V = Verifier();
    std::lock_guard<std::mutex> Guard(V.Lock);
    return V.Mode;
}

// Returns a copy taken under the lock, so the caller can read it while other threads keep
// reporting.
std::vector<KH_VIOLATION_RECORD> KhVerifierViolations()
{
    VerifierState &V = Verifier();
    std::lock_guard<std::mutex> Guard(V.Lock);
    return V.Records;
}

size_t KhVerifierViolationCount()
{
    VerifierState &V = Verifier();
    std::lock_guard<std::mutex> Guard(V.Lock);
    return V.Records.size();
}

// Drops the records but leaves the mode as it is, unlike VfReset.
void KhVerifierClear()
{
    VerifierState &V = Verifier();
    std::lock_guard<std::mutex> Guard(V.Lock);
    V.Records.clear();
}

// Pageable code may run at APC_LEVEL or below. Anything higher is reported with
// IRQL_NOT_LESS_OR_EQUAL, and in Record mode the caller continues.
extern "C" VOID NTAPI VfCheckPagedCode(PCSTR File, ULONG Line)
{
    KIRQL Irql = KiCurrentIrql();
    if (Irql <= APC_LEVEL)
        return;
    VfReport(KH_VIOLATION::IrqlTooHigh, KH_BUGCHECK_IRQL_NOT_LESS_OR_EQUAL, KH_CALLER(), 0,
             "pageable code (PAGED_CODE at %s:%u) run at IRQL %u", File, Line, Irql);
}

// The message is optional. When it is null, both the " - " separator and the message are left out
// of the description.
extern "C" VOID NTAPI RtlAssert(PVOID VoidFailedAssertion, PVOID VoidFileName, ULONG LineNumber,
                                PSTR MutableMessage)
{
    VfReport(KH_VIOLATION::Assertion, KH_BUGCHECK_ASSERTION, KH_CALLER(), 0,
             "assertion failed: %s at %s:%u%s%s", (const char *)VoidFailedAssertion,
             (const char *)VoidFileName, LineNumber, MutableMessage ? " - " : "",
             MutableMessage ? MutableMessage : "");
}

// Unlike the violations above, this does not go through VfReport. It logs and aborts whatever the
// verifier mode is, so an explicit bug check is never recorded.
extern "C" VOID NTAPI KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3,
                                   ULONG_PTR P4)
{
    char Text[256];
    // Each parameter is printed as 16 hex digits. The text is cut at 255 characters if the site
    // name is long.
    snprintf(Text, sizeof(Text),
             "*** STOP 0x%08X (0x%016lX, 0x%016lX, 0x%016lX, 0x%016lX) raised by %s\n",
             BugCheckCode, (unsigned long)P1, (unsigned long)P2, (unsigned long)P3,
             (unsigned long)P4, KhSiteText(KH_CALLER()).c_str());
    LogAppend(KH_COMPONENT_PLATFORM, DPFLTR_ERROR_LEVEL, Text);
    Die(Text);
}

// The four bug-check parameters are passed as zero.
extern "C" VOID NTAPI KeBugCheck(ULONG BugCheckCode)
{
    KeBugCheckEx(BugCheckCode, 0, 0, 0, 0);
}

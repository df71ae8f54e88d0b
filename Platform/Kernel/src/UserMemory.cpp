/*
 * UserMemory.cpp - user-mode mappings of kernel pool pages and the copies
 * between kernel memory and user addresses, for the stand-in kernel. Host
 * code; the exported routines run in the driver's calling thread.
 *
 * MmMapLockedPagesSpecifyCache(UserMode) maps the MDL's pool pages into the
 * current process through its address space, at an address of its own, and
 * records the mapping in that process. MmUnmapLockedPages acts on the current
 * process only: an unmap of another live process's mapping is refused and
 * reported (on Windows it would tear at the wrong address space), while the
 * unmap of a mapping whose process has exited (and so lost it already) is
 * accepted quietly. The in-process address space lives here too.
 */
#include "SystemPrivate.h"

#include <errno.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <vector>

namespace {

/* Highest user address of x64 Windows (MmHighestUserAddress). */
constexpr ULONG_PTR HighestUserAddress = 0x00007FFFFFFEFFFFULL;
constexpr ULONG_PTR LowestUserAddress = 0x10000;

struct MAPPING {
    PEPROCESS Process;
    PVOID Base;
    SIZE_T Pages;
    PVOID UserAddress;
    PMDL Mdl;   /* may be freed while the mapping lives on (a refused unmap) */
    SIZE_T Bytes;
    KH_USER_ADDRESS_SPACE *Space;
    bool Orphaned; /* its process exited and took the pages with it */
};

struct MM_STATE {
    std::mutex Lock;
    std::vector<MAPPING> Mappings;
};

MM_STATE &Mm()
{
    static MM_STATE *State = new MM_STATE;
    return *State;
}

PVOID MapUser(PMDL Mdl, MEMORY_CACHING_TYPE CacheType, ULONG Priority)
{
    PVOID Site = KH_CALLER();
    VfCheckIrql(APC_LEVEL, "MmMapLockedPagesSpecifyCache(UserMode)", Site);
    PEPROCESS Process = PspCurrentProcess();
    KH_USER_ADDRESS_SPACE *Space = PspIsSystemProcess(Process) ? nullptr : PspAddressSpace(Process);
    if (Space == nullptr) {
        KH_TRACE(DPFLTR_WARNING_LEVEL, "mm", "user mapping of MDL %p requested outside a user process\n",
                 (void *)Mdl);
        return nullptr;
    }
    if (!(Mdl->MdlFlags & (MDL_SOURCE_IS_NONPAGED_POOL | MDL_PAGES_LOCKED))) {
        VfReport(KH_VIOLATION::MdlMisuse, KH_BUGCHECK_DRIVER_VERIFIER_DETECTED_VIOLATION, Site, 0,
                 "MmMapLockedPagesSpecifyCache(UserMode) of MDL %p, which is neither built for nonpaged pool "
                 "nor locked",
                 (void *)Mdl);
        return nullptr;
    }
    KH_ARENA_RANGE Range;
    if (!KhPoolArenaRange(MmGetMdlVirtualAddress(Mdl), Mdl->ByteCount, &Range)) {
        KH_TRACE(DPFLTR_WARNING_LEVEL, "mm",
                 "MDL %p does not describe nonpaged pool; only pool pages can be mapped into a process here\n",
                 (void *)Mdl);
        return nullptr;
    }
    if (FaultShouldFail(KH_TAG_USER_MAP, Site))
        return nullptr;

    SIZE_T Pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(Mdl), Mdl->ByteCount);
    std::vector<ULONG64> Offsets(Pages);
    for (SIZE_T I = 0; I < Pages; ++I)
        Offsets[I] = (ULONG64)MmGetMdlPfnArray(Mdl)[I] * PAGE_SIZE;
    PVOID Base = Space->MapPages(Range.Fd, Offsets.data(), Pages);
    if (Base == nullptr)
        return nullptr;
    PVOID UserAddress = (PUCHAR)Base + Mdl->ByteOffset;
    MM_STATE &S = Mm();
    std::lock_guard<std::mutex> Guard(S.Lock);
    S.Mappings.push_back(MAPPING{Process, Base, Pages, UserAddress, Mdl, Mdl->ByteCount, Space, false});
    return UserAddress;
}

BOOLEAN UnmapUser(PVOID UserAddress, PMDL Mdl)
{
    PVOID Site = KH_CALLER();
    PEPROCESS Current = PspCurrentProcess();
    MAPPING Found{};
    {
        MM_STATE &S = Mm();
        std::lock_guard<std::mutex> Guard(S.Lock);
        auto Match = [&](auto Predicate) {
            for (auto It = S.Mappings.begin(); It != S.Mappings.end(); ++It)
                if (It->UserAddress == UserAddress && Predicate(*It))
                    return It;
            return S.Mappings.end();
        };
        auto It = Match([&](const MAPPING &M) { return !M.Orphaned && M.Process == Current; });
        if (It == S.Mappings.end())
            It = Match([&](const MAPPING &M) { return M.Mdl == Mdl; });
        if (It == S.Mappings.end())
            It = Match([&](const MAPPING &M) { return !M.Orphaned; });
        if (It == S.Mappings.end())
            return FALSE;
        Found = *It;
        bool Foreign = !Found.Orphaned && Found.Process != Current;
        if (!Foreign)
            S.Mappings.erase(It);
        /* The owner's space stays until the process object goes, which a
           reference holds off while we unmap in it. */
        if (!Foreign && !Found.Orphaned)
            ObfReferenceObject(Found.Process);
        if (Foreign) {
            /* The mapping stays with its owner; this call touches nothing. */
            std::string Owner = KhProcessName(Found.Process);
            std::string Caller = KhProcessName(Current);
            VfReport(KH_VIOLATION::MdlMisuse, KH_BUGCHECK_PROCESS_HAS_LOCKED_PAGES, Site, 0,
                     "MmUnmapLockedPages(%p, MDL %p) in process '%s', but the mapping belongs to process '%s' "
                     "(unmap in the owner's context, e.g. KeStackAttachProcess, or at its IRP_MJ_CLEANUP)",
                     UserAddress, (void *)Mdl, Caller.c_str(), Owner.c_str());
            return TRUE;
        }
    }
    if (Found.Mdl != Mdl)
        VfReport(KH_VIOLATION::MdlMisuse, KH_BUGCHECK_DRIVER_VERIFIER_DETECTED_VIOLATION, Site, 0,
                 "MmUnmapLockedPages(%p) with MDL %p; it was mapped with MDL %p", UserAddress, (void *)Mdl,
                 (void *)Found.Mdl);
    if (!Found.Orphaned) {
        Found.Space->UnmapPages(Found.Base, Found.Pages);
        ObfDereferenceObject(Found.Process);
    }
    return TRUE;
}

const KH_USER_MAPPING_PROVIDER UserMappingProvider = {MapUser, UnmapUser};

/* Ranges of more pages than this are probed against the memory map
   rather than page by page. */
constexpr SIZE_T ProbeByPageLimit = 16;

/* Whether [Address, Address + Bytes) lies in mappings of /proc/<Pid>/maps
   that allow Protection; -1 when the map cannot be read. */
int RangeInMemoryMap(int Pid, ULONG_PTR Address, SIZE_T Bytes, int Protection)
{
    char Path[64];
    snprintf(Path, sizeof(Path), "/proc/%d/maps", Pid);
    FILE *Maps = fopen(Path, "re");
    if (Maps == nullptr)
        return -1;
    uintptr_t Next = Address;
    uintptr_t End = Address + Bytes;
    char Line[512];
    while (Next < End && fgets(Line, sizeof(Line), Maps) != nullptr) {
        /* Lines longer than the buffer (long file names) go on in the next
           read, which then does not parse. */
        unsigned long Low = 0, High = 0;
        char Perms[5] = {};
        if (sscanf(Line, "%lx-%lx %4s", &Low, &High, Perms) != 3)
            continue;
        bool Allowed = (!(Protection & PROT_READ) || Perms[0] == 'r') && (!(Protection & PROT_WRITE) || Perms[1] == 'w');
        if (Low <= Next && Next < High) {
            if (!Allowed)
                break;
            Next = High;
        }
    }
    fclose(Maps);
    return Next >= End ? 1 : 0;
}

/* Range check against the process's own address space: process_vm_readv
   and process_vm_writev fail with EFAULT instead of faulting. */
class IN_PROCESS_ADDRESS_SPACE final : public KH_USER_ADDRESS_SPACE {
public:
    PVOID MapPages(int Fd, const ULONG64 *FileOffsets, SIZE_T Pages) override
    {
        size_t Bytes = Pages * PAGE_SIZE;
        void *Base = mmap(nullptr, Bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (Base == MAP_FAILED)
            return nullptr;
        /* Contiguous runs of file pages go in with one mapping each. */
        for (SIZE_T First = 0; First < Pages;) {
            SIZE_T Run = 1;
            while (First + Run < Pages && FileOffsets[First + Run] == FileOffsets[First] + Run * PAGE_SIZE)
                ++Run;
            void *At = mmap((PUCHAR)Base + First * PAGE_SIZE, Run * PAGE_SIZE, PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_FIXED, Fd, (off_t)FileOffsets[First]);
            if (At == MAP_FAILED) {
                munmap(Base, Bytes);
                return nullptr;
            }
            First += Run;
        }
        return Base;
    }

    void UnmapPages(PVOID Base, SIZE_T Pages) override { munmap(Base, Pages * PAGE_SIZE); }

    BOOLEAN Read(ULONG_PTR Address, PVOID Buffer, SIZE_T Bytes) override
    {
        iovec Local{Buffer, Bytes};
        iovec Remote{(void *)Address, Bytes};
        ssize_t Done = process_vm_readv(getpid(), &Local, 1, &Remote, 1, 0);
        if (Done < 0 && (errno == ENOSYS || errno == EPERM))
            return CopyChecked(Buffer, (const void *)Address, Bytes, (void *)Address, PROT_READ);
        return Done == (ssize_t)Bytes ? TRUE : FALSE;
    }

    BOOLEAN Write(ULONG_PTR Address, const VOID *Buffer, SIZE_T Bytes) override
    {
        iovec Local{(void *)Buffer, Bytes};
        iovec Remote{(void *)Address, Bytes};
        ssize_t Done = process_vm_writev(getpid(), &Local, 1, &Remote, 1, 0);
        if (Done < 0 && (errno == ENOSYS || errno == EPERM))
            return CopyChecked((void *)Address, Buffer, Bytes, (void *)Address, PROT_WRITE);
        return Done == (ssize_t)Bytes ? TRUE : FALSE;
    }

    BOOLEAN Probe(ULONG_PTR Address, SIZE_T Bytes, BOOLEAN ForWrite) override
    {
        return KhProbeProcessRange(this, getpid(), Address, Bytes, ForWrite);
    }

private:
    /* Where the system forbids process_vm_*: the range must lie in mappings
       of /proc/self/maps with the needed permission, then memcpy. */
    static BOOLEAN CopyChecked(void *To, const void *From, size_t Bytes, void *Range, int Protection)
    {
        if (RangeInMemoryMap(getpid(), (ULONG_PTR)Range, Bytes, Protection) != 1)
            return FALSE;
        memcpy(To, From, Bytes);
        return TRUE;
    }
};

/* Validates a user range of the current process; NULL when it is none. */
KH_USER_ADDRESS_SPACE *UserRange(PVOID UserAddress, SIZE_T Length)
{
    ULONG_PTR Start = (ULONG_PTR)UserAddress;
    ULONG_PTR Last = Start + Length - 1;
    if (Start < LowestUserAddress || Last < Start || Last > HighestUserAddress)
        return nullptr;
    /* Kernel pool is no user memory, whatever the host would allow. */
    if (KhPoolIsNonPaged(UserAddress) || KhPoolIsNonPaged((PVOID)Last))
        return nullptr;
    PEPROCESS Process = PspCurrentProcess();
    return PspIsSystemProcess(Process) ? nullptr : PspAddressSpace(Process);
}

} // namespace

BOOLEAN KH_USER_ADDRESS_SPACE::Probe(ULONG_PTR Address, SIZE_T Bytes, BOOLEAN ForWrite)
{
    /* The first byte of the range, then the first byte of each later page. */
    for (ULONG_PTR At = Address; At - Address < Bytes; At = (At & ~(ULONG_PTR)(PAGE_SIZE - 1)) + PAGE_SIZE) {
        UCHAR Byte = 0;
        if (!Read(At, &Byte, 1) || (ForWrite && !Write(At, &Byte, 1)))
            return FALSE;
    }
    return TRUE;
}

BOOLEAN KhProbeProcessRange(KH_USER_ADDRESS_SPACE *Space, int Pid, ULONG_PTR Address, SIZE_T Bytes, BOOLEAN Write)
{
    if (ADDRESS_AND_SIZE_TO_SPAN_PAGES(Address, Bytes) > ProbeByPageLimit) {
        int InMap = RangeInMemoryMap(Pid, Address, Bytes, Write ? PROT_READ | PROT_WRITE : PROT_READ);
        if (InMap >= 0)
            return InMap == 1 ? TRUE : FALSE;
    }
    return Space->KH_USER_ADDRESS_SPACE::Probe(Address, Bytes, Write);
}

NTSTATUS MmpProbeUserRange(PVOID UserAddress, SIZE_T Length, BOOLEAN Write)
{
    if (Length == 0)
        return STATUS_SUCCESS;
    KH_USER_ADDRESS_SPACE *Space = UserRange(UserAddress, Length);
    if (Space == nullptr || !Space->Probe((ULONG_PTR)UserAddress, Length, Write))
        return STATUS_ACCESS_VIOLATION;
    return STATUS_SUCCESS;
}

void MmpInstallUserMappingProvider()
{
    KhSetUserMappingProvider(&UserMappingProvider);
}

void MmpProcessExited(PEPROCESS Process)
{
    std::vector<MAPPING> Released;
    {
        MM_STATE &S = Mm();
        std::lock_guard<std::mutex> Guard(S.Lock);
        for (MAPPING &M : S.Mappings)
            if (M.Process == Process && !M.Orphaned) {
                Released.push_back(M);
                M.Orphaned = true;
            }
    }
    for (const MAPPING &M : Released)
        M.Space->UnmapPages(M.Base, M.Pages);
}

void MmpReset()
{
    MM_STATE &S = Mm();
    std::lock_guard<std::mutex> Guard(S.Lock);
    for (const MAPPING &M : S.Mappings)
        if (!M.Orphaned)
            M.Space->UnmapPages(M.Base, M.Pages);
    S.Mappings.clear();
}

KH_USER_ADDRESS_SPACE *KhInProcessAddressSpace()
{
    static IN_PROCESS_ADDRESS_SPACE *Space = new IN_PROCESS_ADDRESS_SPACE;
    return Space;
}

std::vector<KH_USER_MAPPING_INFO> KhProcessMappings(PEPROCESS Process)
{
    std::vector<KH_USER_MAPPING_INFO> Out;
    MM_STATE &S = Mm();
    std::lock_guard<std::mutex> Guard(S.Lock);
    for (const MAPPING &M : S.Mappings)
        if (M.Process == Process && !M.Orphaned)
            Out.push_back(KH_USER_MAPPING_INFO{M.UserAddress, M.Bytes, M.Mdl});
    return Out;
}

extern "C" NTSTATUS NTAPI MmCopyFromUserAddress(PVOID Destination, PVOID UserAddress, SIZE_T Length)
{
    VfCheckIrql(APC_LEVEL, "MmCopyFromUserAddress", KH_CALLER());
    if (Length == 0)
        return STATUS_SUCCESS;
    KH_USER_ADDRESS_SPACE *Space = UserRange(UserAddress, Length);
    if (Space == nullptr || !Space->Read((ULONG_PTR)UserAddress, Destination, Length))
        return STATUS_ACCESS_VIOLATION;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI MmCopyToUserAddress(PVOID UserAddress, CONST VOID *Source, SIZE_T Length)
{
    VfCheckIrql(APC_LEVEL, "MmCopyToUserAddress", KH_CALLER());
    if (Length == 0)
        return STATUS_SUCCESS;
    KH_USER_ADDRESS_SPACE *Space = UserRange(UserAddress, Length);
    if (Space == nullptr || !Space->Write((ULONG_PTR)UserAddress, Source, Length))
        return STATUS_ACCESS_VIOLATION;
    return STATUS_SUCCESS;
}

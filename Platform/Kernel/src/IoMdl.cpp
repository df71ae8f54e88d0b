/*
 * IoMdl.cpp - memory descriptor lists of the stand-in kernel and their
 * mappings. Host code.
 *
 * For nonpaged pool an MDL's page array holds the pages' indices in the
 * kernel's shared-memory arena, so a user-mapping layer can map exactly those
 * pages again elsewhere. Other kernel memory (stacks, the host heap) gets
 * page numbers derived from its address; it can be described and used by
 * the kernel but not mapped into a user process. User-mode mappings go to
 * the provider that a later layer installs (KhSetUserMappingProvider).
 */
#include "KernelPrivate.h"

#include <atomic>

namespace {

// The user-mapping provider that KhSetUserMappingProvider installs. It is atomic, so a mapping
// call on another thread loads either null or a whole pointer. While it is null, user-mode maps
// return null, and unmaps fall through to the checks on the system mapping.
std::atomic<const KH_USER_MAPPING_PROVIDER *> UserMappings{nullptr};

void FillPageArray(PMDL Mdl)
{
    PPFN_NUMBER Pages = MmGetMdlPfnArray(Mdl);
    // Count equals the array length IoAllocateMdl sized from the same address and length, as long
    // as those fields are left unchanged.
    SIZE_T Count = ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(Mdl), Mdl->ByteCount);
    KH_ARENA_RANGE Range;
    if (KhPoolArenaRange(MmGetMdlVirtualAddress(Mdl), Mdl->ByteCount, &Range)) {
        for (SIZE_T I = 0; I < Count; ++I)
            Pages[I] = (PFN_NUMBER)(Range.FileOffset / PAGE_SIZE + I);
    } else {
        for (SIZE_T I = 0; I < Count; ++I)
            Pages[I] = ((ULONG_PTR)Mdl->StartVa >> PAGE_SHIFT) + I;
    }
}

} // namespace

void KhSetUserMappingProvider(const KH_USER_MAPPING_PROVIDER *Provider)
{
    UserMappings.store(Provider);
}

extern "C" PMDL NTAPI IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer,
                                    BOOLEAN ChargeQuota, PIRP Irp)
{
    PVOID Site = KH_CALLER();
    VfCheckIrql(DISPATCH_LEVEL, "IoAllocateMdl", Site);
    if (Length == 0)
        return nullptr;
    // A buffer starting 16 bytes before a page boundary with Length 32 spans 2 pages, so the array
    // needs 2 entries.
    SIZE_T Pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(VirtualAddress, Length);
    SIZE_T Bytes = sizeof(MDL) + Pages * sizeof(PFN_NUMBER);
    // Size is a CSHORT, so a larger total fails with null instead of being stored truncated.
    if (Bytes > 0x7FFF)
        return nullptr; /* CSHORT Size limit, as on Windows */
    // The allocation is zeroed, so MdlFlags, Next and MappedSystemVa start empty. It carries
    // KH_TAG_MDL so that IoFreeMdl's tag check matches, and it goes through low-resource
    // injection.
    auto Mdl = (PMDL)PoolAllocate(KH_POOL::NonPaged, Bytes, KH_TAG_MDL, Site, TRUE);
    if (Mdl == nullptr)
        return nullptr;
    Mdl->Size = (CSHORT)Bytes;
    Mdl->StartVa = PAGE_ALIGN(VirtualAddress);
    Mdl->ByteOffset = BYTE_OFFSET(VirtualAddress);
    Mdl->ByteCount = Length;
    if (Irp != nullptr) {
        // A primary MDL replaces whatever MdlAddress held. A secondary one goes to the tail of an
        // existing chain.
        if (!SecondaryBuffer || Irp->MdlAddress == nullptr) {
            Irp->MdlAddress = Mdl;
        } else {
            PMDL Last = Irp->MdlAddress;
            while (Last->Next != nullptr)
                Last = Last->Next;
            Last->Next = Mdl;
        }
    }
    return Mdl;
}

extern "C" VOID NTAPI IoFreeMdl(PMDL Mdl)
{
    PVOID Site = KH_CALLER();
    VfCheckIrql(DISPATCH_LEVEL, "IoFreeMdl", Site);
    // In record mode the null is only reported, and the pool is left untouched.
    if (Mdl == nullptr) {
        VfReport(KH_VIOLATION::MdlMisuse, KH_BUGCHECK_DRIVER_VERIFIER_DETECTED_VIOLATION, Site, KH_TAG_MDL,
                 "IoFreeMdl(NULL)");
        return;
    }
    // CheckTag is TRUE, so freeing a block with any other tag is reported by PoolFree.
    PoolFree(Mdl, KH_TAG_MDL, TRUE, Site);
}

extern "C" VOID NTAPI MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList)
{
    PVOID Site = KH_CALLER();
    PMDL Mdl = MemoryDescriptorList;
    KH_ARENA_RANGE Range;
    // In record mode the report returns, and FillPageArray then falls back to page numbers derived
    // from the address.
    if (!KhPoolArenaRange(MmGetMdlVirtualAddress(Mdl), Mdl->ByteCount, &Range))
        VfReport(KH_VIOLATION::MdlMisuse, KH_BUGCHECK_DRIVER_VERIFIER_DETECTED_VIOLATION, Site, 0,
                 "MmBuildMdlForNonPagedPool for %p (%u bytes), which is not nonpaged pool",
                 MmGetMdlVirtualAddress(Mdl), Mdl->ByteCount);
    FillPageArray(Mdl);
    Mdl->MappedSystemVa = MmGetMdlVirtualAddress(Mdl);
    // With this flag, a kernel map returns the buffer itself, and unlock and unmap keep the
    // mapping.
    Mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

// AccessMode is not consulted. Every operation other than IoReadAccess also sets
// MDL_WRITE_OPERATION.
extern "C" VOID NTAPI MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                          LOCK_OPERATION Operation)
{
    /* Kernel buffers are always resident here; user buffers of another
       process are the user-mapping layer's business. */
    FillPageArray(MemoryDescriptorList);
    MemoryDescriptorList->MdlFlags |= MDL_PAGES_LOCKED;
    if (Operation != IoReadAccess)
        MemoryDescriptorList->MdlFlags |= MDL_WRITE_OPERATION;
}

extern "C" VOID NTAPI MmUnlockPages(PMDL MemoryDescriptorList)
{
    MemoryDescriptorList->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_WRITE_OPERATION);
    // A pool MDL keeps its mapping because its system address is the buffer itself.
    if (!(MemoryDescriptorList->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL))
        MemoryDescriptorList->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
}

extern "C" PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                                    MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                                    ULONG BugCheckOnFailure, ULONG Priority)
{
    PMDL Mdl = MemoryDescriptorList;
    // A kernel-mode mapping is the MDL's own virtual address. The first call records it and sets
    // the flag, and later calls return the same address. CacheType, RequestedAddress and
    // BugCheckOnFailure play no part here.
    if (AccessMode == KernelMode) {
        if (!(Mdl->MdlFlags & (MDL_SOURCE_IS_NONPAGED_POOL | MDL_MAPPED_TO_SYSTEM_VA))) {
            Mdl->MappedSystemVa = MmGetMdlVirtualAddress(Mdl);
            Mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
        }
        return Mdl->MappedSystemVa;
    }
    const KH_USER_MAPPING_PROVIDER *Provider = UserMappings.load();
    // A user-mode mapping comes only from the provider. A failure is traced as a warning and
    // returned as null.
    PVOID Address = Provider != nullptr && Provider->Map != nullptr ? Provider->Map(Mdl, CacheType, Priority)
                                                                    : nullptr;
    if (Address == nullptr)
        KH_TRACE(DPFLTR_WARNING_LEVEL, "mm", "user mapping of MDL %p (%u bytes) failed\n", (void *)Mdl,
                 Mdl->ByteCount);
    return Address;
}

extern "C" VOID NTAPI MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList)
{
    const KH_USER_MAPPING_PROVIDER *Provider = UserMappings.load();
    // The provider is asked first. TRUE means BaseAddress was one of its mappings.
    if (Provider != nullptr && Provider->Unmap != nullptr && Provider->Unmap(BaseAddress, MemoryDescriptorList))
        return;
    // Unmapping the system address clears the mapping flag, except for pool MDLs.
    if (BaseAddress == MemoryDescriptorList->MappedSystemVa &&
        !(MemoryDescriptorList->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL)) {
        MemoryDescriptorList->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
        return;
    }
    // An address that matches no mapping is reported. A pool MDL's own address passes with no
    // effect.
    if (BaseAddress != MemoryDescriptorList->MappedSystemVa)
        VfReport(KH_VIOLATION::MdlMisuse, KH_BUGCHECK_DRIVER_VERIFIER_DETECTED_VIOLATION, KH_CALLER(), 0,
                 "MmUnmapLockedPages(%p, MDL %p): no such mapping of this MDL", BaseAddress,
                 (void *)MemoryDescriptorList);
}

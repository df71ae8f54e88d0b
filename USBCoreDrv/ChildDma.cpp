/*
 * ChildDma.cpp - ChildDmaAdapter, the DMA adapter that the child's bus
 * interface hands out. The device behind it moves no data by DMA: common
 * buffers and map registers are plain nonpaged blocks, and the mapping and
 * scatter/gather routines answer zero.
 *
 * Kernel mode, any IRQL up to DISPATCH_LEVEL. One adapter serves the whole
 * driver. The routines are not serialised, so the blocks they remember are
 * exchanged atomically: common buffers (tag Ze11) and map-register blocks
 * (tag Ze22) are remembered apart, so each is freed with its own tag.
 */
#include "Driver.h"

#include "PoolTags.h"

namespace {

/* The last block of each kind handed out. */
PVOID volatile RememberedCommonBuffer;
PVOID volatile RememberedMapRegisters;

/* Forgets Block if it is the one remembered. */
VOID Forget(PVOID volatile *Remembered, PVOID Block)
{
    InterlockedCompareExchangePointer(Remembered, nullptr, Block);
}

/* Every mapping and scatter/gather answer of this adapter. */
template <class RESULT, class... ARGS>
RESULT ChildDmaReturnZero(ARGS...)
{
    return RESULT{};
}

template <class... ARGS>
BOOLEAN AlwaysTrue(ARGS...)
{
    return TRUE;
}

PVOID ChildAllocateCommonBuffer(PDMA_ADAPTER DmaAdapter, ULONG Length, PPHYSICAL_ADDRESS LogicalAddress,
                                BOOLEAN CacheEnabled)
{
    if (Length == 0) {
        return nullptr;
    }
    PVOID Block = ExAllocatePool2(POOL_FLAG_NON_PAGED, Length, POOL_TAG_DMA_COMMON);
    if (LogicalAddress != nullptr) {
        LogicalAddress->QuadPart = 0;
    }
    if (Block != nullptr) {
        InterlockedExchangePointer(&RememberedCommonBuffer, Block);
    }
    return Block;
}

VOID ChildFreeCommonBuffer(PDMA_ADAPTER DmaAdapter, ULONG Length, PHYSICAL_ADDRESS LogicalAddress,
                           PVOID VirtualAddress, BOOLEAN CacheEnabled)
{
    if (VirtualAddress != nullptr) {
        Forget(&RememberedCommonBuffer, VirtualAddress);
        ExFreePoolWithTag(VirtualAddress, POOL_TAG_DMA_COMMON);
    }
}

/* The execution routine runs at once with the block as map-register base;
 * its answer is not needed, as there is no adapter to wait for. */
NTSTATUS ChildAllocateAdapterChannel(PDMA_ADAPTER DmaAdapter, PDEVICE_OBJECT DeviceObject,
                                     ULONG NumberOfMapRegisters, PDRIVER_CONTROL ExecutionRoutine, PVOID Context)
{
    if (NumberOfMapRegisters == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    SIZE_T Bytes = static_cast<SIZE_T>(NumberOfMapRegisters) * PAGE_SIZE;
    PVOID Block = ExAllocatePool2(POOL_FLAG_NON_PAGED, Bytes, POOL_TAG_DMA_MAP);
    if (Block == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    InterlockedExchangePointer(&RememberedMapRegisters, Block);
    if (ExecutionRoutine != nullptr) {
        ExecutionRoutine(DeviceObject, DeviceObject != nullptr ? DeviceObject->CurrentIrp : nullptr, Block, Context);
    }
    return STATUS_SUCCESS;
}

VOID ChildFreeAdapterChannel(PDMA_ADAPTER DmaAdapter)
{
    PVOID Block = InterlockedExchangePointer(&RememberedMapRegisters, nullptr);
    if (Block != nullptr) {
        ExFreePoolWithTag(Block, POOL_TAG_DMA_MAP);
    }
}

VOID ChildFreeMapRegisters(PDMA_ADAPTER DmaAdapter, PVOID MapRegisterBase, ULONG NumberOfMapRegisters)
{
    if (MapRegisterBase != nullptr) {
        /* A later FreeAdapterChannel must not free it again. */
        Forget(&RememberedMapRegisters, MapRegisterBase);
        ExFreePoolWithTag(MapRegisterBase, POOL_TAG_DMA_MAP);
    }
}

DMA_OPERATIONS ChildDmaOperations = {
    sizeof(DMA_OPERATIONS),                                        /* Size: 280 */
    NoOperation<PDMA_ADAPTER>,                                     /* PutDmaAdapter */
    ChildAllocateCommonBuffer,                                     /* AllocateCommonBuffer */
    ChildFreeCommonBuffer,                                         /* FreeCommonBuffer */
    ChildAllocateAdapterChannel,                                   /* AllocateAdapterChannel */
    AlwaysTrue<PDMA_ADAPTER, PMDL, PVOID, PVOID, ULONG, BOOLEAN>,  /* FlushAdapterBuffers */
    ChildFreeAdapterChannel,                                       /* FreeAdapterChannel */
    ChildFreeMapRegisters,                                         /* FreeMapRegisters */
    ChildDmaReturnZero<PHYSICAL_ADDRESS, PDMA_ADAPTER, PMDL, PVOID, PVOID, PULONG, BOOLEAN>, /* MapTransfer */
    ChildDmaReturnZero<ULONG, PDMA_ADAPTER>,                       /* GetDmaAlignment */
    ChildDmaReturnZero<ULONG, PDMA_ADAPTER>,                       /* ReadDmaCounter */
    ChildDmaReturnZero<NTSTATUS, PDMA_ADAPTER, PDEVICE_OBJECT, PMDL, PVOID, ULONG, PDRIVER_LIST_CONTROL, PVOID,
                       BOOLEAN>,                                   /* GetScatterGatherList */
    NoOperation<PDMA_ADAPTER, PSCATTER_GATHER_LIST, BOOLEAN>,      /* PutScatterGatherList */
    ChildDmaReturnZero<NTSTATUS, PDMA_ADAPTER, PMDL, PVOID, ULONG, PULONG, PULONG>, /* CalculateScatterGatherList */
    ChildDmaReturnZero<NTSTATUS, PDMA_ADAPTER, PDEVICE_OBJECT, PMDL, PVOID, ULONG, PDRIVER_LIST_CONTROL, PVOID,
                       BOOLEAN, PVOID, ULONG>,                     /* BuildScatterGatherList */
    ChildDmaReturnZero<NTSTATUS, PDMA_ADAPTER, PSCATTER_GATHER_LIST, PMDL, PMDL *>, /* BuildMdlFromScatterGatherList */
    /* every later entry: null */
};

DMA_ADAPTER ChildDmaAdapter = {1, sizeof(DMA_ADAPTER), &ChildDmaOperations};
static_assert(sizeof(DMA_ADAPTER) == 16, "the adapter record is 16 bytes");

} // namespace

PDMA_ADAPTER ChildGetDmaAdapter(PVOID Context, PDEVICE_DESCRIPTION DeviceDescription, PULONG NumberOfMapRegisters)
{
    return &ChildDmaAdapter;
}

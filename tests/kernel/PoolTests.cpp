/*
 * PoolTests.cpp - executive pool of the stand-in kernel: block placement,
 * the shared-memory arena, per-tag accounting, the verifier's pool checks
 * and low-resource injection.
 */
#include <KernelTestFixture.h>

#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// TEST_ASAN gates the checks that ask the AddressSanitizer runtime whether an address is poisoned;
// in a build without the sanitizer those checks are compiled out.
#define TEST_ASAN 1
#endif

namespace {

// Multi-character constants that KhTagText renders as Zel5 and Zel9, as the first test checks; the
// tests key accounting, leak checks and fault plans on them.
constexpr ULONG TagZel5 = '5leZ';
constexpr ULONG TagZel9 = '9leZ';

class PoolTest : public KernelTest {};

TEST_F(PoolTest, BlocksOfAPageOrMoreArePageAlignedAndTagsAreCounted)
{
    // With a 4096-byte page the sizes straddle the boundary: 4095 needs only 16-byte alignment,
    // while 4096, 5000 and 80 pages must start on a page.
    const SIZE_T Sizes[] = {1, 16, 100, 4095, 4096, 5000, 80 * 4096};
    std::vector<PVOID> Blocks;
    SIZE_T Bytes = 0;
    for (SIZE_T Size : Sizes) {
        PVOID P = ExAllocatePool2(POOL_FLAG_NON_PAGED, Size, TagZel5);
        ASSERT_NE(nullptr, P);
        EXPECT_EQ(0u, (ULONG_PTR)P % 16) << Size;
        if (Size >= PAGE_SIZE) {
            EXPECT_EQ(0u, BYTE_OFFSET(P)) << Size;
        }
        // RtlCompareMemory returns how many leading bytes match, so a result equal to Size means
        // the whole block came back zeroed.
        EXPECT_EQ(Size, RtlCompareMemory(P, std::vector<UCHAR>(Size, 0).data(), Size)) << "zeroed, " << Size;
        EXPECT_TRUE(KhPoolIsNonPaged(P));
        Blocks.push_back(P);
        Bytes += Size;
    }
    // The paged block takes the other tag so it stays out of Zel5's counts.
    PVOID Paged = ExAllocatePoolWithTag(PagedPool, 64, TagZel9);
    EXPECT_FALSE(KhPoolIsNonPaged(Paged));

    // Live counts for Zel5 are the seven blocks and 1+16+100+4095+4096+5000+327680 = 340988 bytes.
    KH_POOL_TAG_STATS S = KhPoolTagStats(TagZel5);
    EXPECT_EQ(RTL_NUMBER_OF(Sizes), S.Blocks);
    EXPECT_EQ(Bytes, S.Bytes);
    EXPECT_EQ("Zel5", KhTagText(TagZel5));

    for (PVOID P : Blocks)
        ExFreePoolWithTag(P, TagZel5);
    ExFreePool(Paged);
    // After the frees no Zel5 block is live and Frees counts all seven; the Zel9 block freed
    // through ExFreePool does not touch these counts.
    S = KhPoolTagStats(TagZel5);
    EXPECT_EQ(0u, S.Blocks);
    EXPECT_EQ(RTL_NUMBER_OF(Sizes), S.Frees);
}

TEST_F(PoolTest, NonPagedPagesCanBeMappedAgainAtAnotherAddress)
{
    auto Block = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, 2 * PAGE_SIZE, TagZel5);
    ASSERT_NE(nullptr, Block);
    KH_ARENA_RANGE Range{};
    // Asking from offset 100 for the rest of the block still covers two pages. FileOffset is page
    // aligned, so it can be handed straight to mmap.
    ASSERT_TRUE(KhPoolArenaRange(Block + 100, 2 * PAGE_SIZE - 100, &Range));
    EXPECT_EQ(2u, Range.Pages);
    EXPECT_EQ(100u, Range.OffsetInFirstPage);
    EXPECT_EQ(0u, Range.FileOffset % PAGE_SIZE);

    // A MAP_SHARED view of the arena's descriptor is a second address for the same pages, so a
    // write through either address shows in the other.
    auto View = (PUCHAR)mmap(nullptr, Range.Pages * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, Range.Fd,
                             (off_t)Range.FileOffset);
    ASSERT_NE(MAP_FAILED, (void *)View);
    EXPECT_NE(Block, View);
    Block[PAGE_SIZE + 7] = 0x42;
    EXPECT_EQ(0x42, View[PAGE_SIZE + 7]);
    View[3] = 0x24;
    EXPECT_EQ(0x24, Block[3]);
    // Only the view is unmapped; the block itself still belongs to the pool.
    munmap(View, Range.Pages * PAGE_SIZE);

    /* An MDL over it names the same arena pages. */
    PMDL Mdl = IoAllocateMdl(Block, 2 * PAGE_SIZE, FALSE, FALSE, nullptr);
    // The first PFN is the arena page index (FileOffset / PAGE_SIZE). KhPoolArenaPageAddress turns
    // that index back into the block's address, so PFNs and pool addresses agree.
    MmBuildMdlForNonPagedPool(Mdl);
    EXPECT_EQ(Range.FileOffset / PAGE_SIZE, MmGetMdlPfnArray(Mdl)[0]);
    EXPECT_EQ(Block, KhPoolArenaPageAddress(MmGetMdlPfnArray(Mdl)[0]));
    EXPECT_EQ(Block, MmGetSystemAddressForMdlSafe(Mdl, NormalPagePriority));
    IoFreeMdl(Mdl);

    PVOID Paged = ExAllocatePoolWithTag(PagedPool, 64, TagZel5);
    // Paged pool lies outside the arena, so no range is returned for it.
    EXPECT_FALSE(KhPoolArenaRange(Paged, 64, &Range));
    ExFreePoolWithTag(Paged, TagZel5);
    ExFreePoolWithTag(Block, TagZel5);
}

TEST_F(PoolTest, FreedBlocksAreQuarantinedAndPoisoned)
{
    // A block freed and requested again at the same size comes back at a new address because freed
    // blocks sit in quarantine first.
    PVOID First = ExAllocatePoolWithTag(NonPagedPoolNx, 48, TagZel5);
    ExFreePoolWithTag(First, TagZel5);
    PVOID Second = ExAllocatePoolWithTag(NonPagedPoolNx, 48, TagZel5);
    EXPECT_NE(First, Second); /* a stale pointer does not alias the next block at once */
#ifdef TEST_ASAN
    EXPECT_TRUE(__asan_address_is_poisoned(First));
    // Second + 48 is the first byte past the requested size.
    EXPECT_TRUE(__asan_address_is_poisoned((PUCHAR)Second + 48)); /* red zone behind the block */
#endif
    ExFreePoolWithTag(Second, TagZel5);
}

/* A host that keeps one machine for many runs lets the verifier's memory
   of freed blocks and IRPs go between runs: a late free or use is still a
   violation, and a flushed block stays poisoned until it is handed out. */
TEST_F(PoolTest, LateFreesAreCaughtBeforeAndAfterTheQuarantineIsFlushed)
{
    // Violations are recorded for TakeViolationKinds; without this the first violation stops the
    // process, as the fatal-mode test shows.
    RecordViolations();
    PVOID Block = ExAllocatePoolWithTag(NonPagedPoolNx, 48, TagZel5);
    PVOID Paged = ExAllocatePoolWithTag(PagedPool, 48, TagZel5);
    PIRP Irp = IoAllocateIrp(1, FALSE);
    ExFreePoolWithTag(Block, TagZel5);
    ExFreePoolWithTag(Paged, TagZel5);
    IoFreeIrp(Irp);
    // These frees of a block and an IRP still in quarantine are reported as PoolDoubleFree and
    // IrpFreed.
    ExFreePoolWithTag(Block, TagZel5);
    IoFreeIrp(Irp);
    // After the flush the same frees are reported as PoolBadAddress and IrpBad instead; the paged
    // block, freed once, adds nothing.
    KhVerifierFlushQuarantines();
#ifdef TEST_ASAN
    EXPECT_TRUE(__asan_address_is_poisoned(Block));
    EXPECT_TRUE(__asan_address_is_poisoned(Irp));
#endif
    ExFreePoolWithTag(Block, TagZel5);
    IoFreeIrp(Irp);
    std::vector<KH_VIOLATION> Kinds = TakeViolationKinds();
    EXPECT_EQ((std::vector<KH_VIOLATION>{KH_VIOLATION::PoolDoubleFree, KH_VIOLATION::IrpFreed,
                                         KH_VIOLATION::PoolBadAddress, KH_VIOLATION::IrpBad}),
              Kinds);
    // Each Zel5 block was freed once before the extra frees, so none stays live.
    EXPECT_EQ(0u, KhPoolTagStats(TagZel5).Blocks);
}

TEST_F(PoolTest, FatalModeAbortsWithAReadableReport)
{
    // The threadsafe style runs the death statement in a freshly started child rather than a fork
    // of this process, which may already run kernel threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A Zel5 block freed with Zel9 stops with bug check 0xC2. The report must name the violation,
    // what happened and the block's real tag.
    EXPECT_DEATH(
        {
            PVOID Block = ExAllocatePoolWithTag(NonPagedPoolNx, 32, TagZel5);
            ExFreePoolWithTag(Block, TagZel9);
        },
        "STOP 0x000000C2 \\(BAD_POOL_CALLER\\).*PoolWrongTag.*what:.*tag Zel5 is freed with tag Zel9.*where:.*tag:   Zel5");
}

// The pointer is dropped, so the block stays live for the leak checks. The function's own address
// also serves as a code address inside this module.
void LeakSomething()
{
    ExAllocatePoolWithTag(NonPagedPoolNx, 24, TagZel5);
}

TEST_F(PoolTest, VerifierCatchesPoolMisuse)
{
    RecordViolations();
    PVOID Block = ExAllocatePoolWithTag(NonPagedPoolNx, 32, TagZel5);
    // The wrong-tag free is reported and the block kept, so the right-tag free succeeds. The next
    // free is a double free, a stack address is a bad address, and flags with no pool kind fail as
    // a bad request: four records in that order.
    ExFreePoolWithTag(Block, TagZel9);
    ExFreePoolWithTag(Block, TagZel5); /* the block was kept: this free succeeds */
    ExFreePoolWithTag(Block, TagZel5);
    int OnStack = 0;
    ExFreePool(&OnStack);
    EXPECT_EQ(nullptr, ExAllocatePool2(POOL_FLAG_UNINITIALIZED, 8, TagZel5)); /* no pool kind */
    std::vector<KH_VIOLATION_RECORD> Records = TakeViolations();
    ASSERT_EQ(4u, Records.size());
    EXPECT_EQ(KH_VIOLATION::PoolWrongTag, Records[0].Kind);
    EXPECT_NE(std::string::npos, Records[0].Title.find("allocated with tag Zel5 is freed with tag Zel9"));
    EXPECT_EQ(KH_VIOLATION::PoolDoubleFree, Records[1].Kind);
    EXPECT_EQ(KH_VIOLATION::PoolBadAddress, Records[2].Kind);
    EXPECT_EQ(KH_VIOLATION::PoolBadRequest, Records[3].Kind);

    LeakSomething();
    PVOID Other = ExAllocatePoolWithTag(PagedPool, 8, TagZel9);
    // Only the listed tag is checked, giving the one 24-byte block. Attributing blocks to the
    // module that holds LeakSomething yields 2 here: the leaked block and Other.
    EXPECT_EQ(1u, KhPoolCheckLeaks({TagZel5}, "test driver unload"));
    EXPECT_EQ(2u, KhPoolCheckModuleLeaks((const void *)&LeakSomething, "test module unload"));
    Records = TakeViolations();
    ASSERT_EQ(2u, Records.size());
    EXPECT_EQ(KH_VIOLATION::PoolLeak, Records[0].Kind);
    EXPECT_NE(std::string::npos, Records[0].Report.find("Zel5 24 bytes"));
    EXPECT_NE(std::string::npos, Records[0].Report.find("test driver unload"));
    ExFreePoolWithTag(Other, TagZel9);
    // Every block still live is freed, the one LeakSomething left included.
    for (const KH_POOL_BLOCK_INFO &B : KhPoolBlocks())
        ExFreePool(B.Address);
}

/* A routine with three allocation sites that undoes its partial work, the
   way a driver entry point must. */
struct WORK_AREA {
    // Filled in this order, so the failure path can tell from a null which allocations to undo.
    PVOID Header;
    PVOID Data;
    PIRP Irp;
};

NTSTATUS __attribute__((noinline)) BuildWorkArea(WORK_AREA *Area)
{
    // Zeroing first lets Fail free only what was allocated. The IRP comes last, so no path
    // reaching Fail has an IRP to free.
    RtlZeroMemory(Area, sizeof(*Area));
    Area->Header = ExAllocatePoolWithTag(NonPagedPoolNx, 64, TagZel9);
    if (Area->Header == nullptr)
        goto Fail;
    Area->Data = ExAllocatePool2(POOL_FLAG_NON_PAGED, 4096, TagZel5);
    if (Area->Data == nullptr)
        goto Fail;
    Area->Irp = IoAllocateIrp(2, FALSE);
    if (Area->Irp == nullptr)
        goto Fail;
    return STATUS_SUCCESS;
Fail:
    if (Area->Data != nullptr)
        ExFreePoolWithTag(Area->Data, TagZel5);
    if (Area->Header != nullptr)
        ExFreePoolWithTag(Area->Header, TagZel9);
    return STATUS_INSUFFICIENT_RESOURCES;
}

// This needs all three members set, so call it only after STATUS_SUCCESS.
void FreeWorkArea(WORK_AREA *Area)
{
    IoFreeIrp(Area->Irp);
    ExFreePoolWithTag(Area->Data, TagZel5);
    ExFreePoolWithTag(Area->Header, TagZel9);
}

TEST_F(PoolTest, LowResourcesFailByTagByCountAndSiteBySite)
{
    WORK_AREA Area;

    // The Data allocation fails, and Header, already allocated, is freed on the way out. That is
    // one injection, counted as a Zel5 failure.
    KH_FAULT_PLAN ByTag;
    ByTag.FailTag = TagZel5;
    KhFaultArm(ByTag);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, BuildWorkArea(&Area));
    EXPECT_EQ(1u, KhFaultInjectedCount());
    EXPECT_EQ(1u, KhPoolTagStats(TagZel5).Failures);

    KH_FAULT_PLAN EveryFifth;
    EveryFifth.FailEveryNth = 5;
    KhFaultArm(EveryFifth);
    const NTSTATUS Expected[] = {STATUS_SUCCESS, STATUS_INSUFFICIENT_RESOURCES, STATUS_SUCCESS};
    // A failed call ends the build early, so the second build uses only two counted calls.
    for (NTSTATUS Status : Expected) { /* calls 1-3, 4-5 (5 fails), 6-8 */
        ASSERT_EQ(Status, BuildWorkArea(&Area));
        if (NT_SUCCESS(Status))
            FreeWorkArea(&Area);
    }
    EXPECT_EQ(8u, KhFaultCallCount());

    /* Learn the sites with a clean run, then fail each one in turn. */
    KhFaultArm(KH_FAULT_PLAN{});
    ASSERT_EQ(STATUS_SUCCESS, BuildWorkArea(&Area));
    FreeWorkArea(&Area);
    std::vector<PVOID> Sites = KhFaultSites();
    ASSERT_EQ(3u, Sites.size());
    for (PVOID Site : Sites) {
        KH_FAULT_PLAN OneSite;
        OneSite.FailSite = Site;
        // SiteOnce fails only the first hit of the site, so the build right after succeeds. The
        // empty block list shows Fail undid the earlier allocations.
        OneSite.SiteOnce = TRUE;
        KhFaultArm(OneSite);
        EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, BuildWorkArea(&Area)) << KhSiteText(Site);
        EXPECT_TRUE(KhPoolBlocks().empty()) << "partial work left after failing " << KhSiteText(Site);
        EXPECT_EQ(STATUS_SUCCESS, BuildWorkArea(&Area)); /* only once */
        FreeWorkArea(&Area);
    }
    // Disarms the plan so it does not reach allocations outside this test.
    KhFaultDisarm();
}

} // namespace

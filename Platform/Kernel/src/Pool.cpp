/*
 * Pool.cpp - executive pool of the stand-in kernel, with per-tag tracking,
 * the verifier's pool checks and low-resource injection. Host code.
 *
 * Nonpaged pool is carved from one shared-memory arena: a memfd mapped into
 * a reserved address range that grows on demand up to the pool's size, so
 * that a later layer can map the same pages into a user process at another
 * address. Blocks of PAGE_SIZE bytes or more get whole pages of their own,
 * page-aligned, as on Windows; smaller blocks come from per-size slabs
 * (16-byte aligned, 64 for the cache-aligned requests). The pages of a
 * large block go back to the system when it is freed. Paged pool comes
 * from the host heap.
 *
 * Every live block is known by address in a side table (tag, size, site), so
 * a free is checked without reading the block: a wrong tag, a double free (the
 * address is in the quarantine of recently freed blocks) and an address that
 * was never a block are told apart. Freed blocks wait in the quarantine before
 * reuse and, under AddressSanitizer, are poisoned so that a driver's
 * use-after-free is caught at the faulting access.
 */
#include "KernelPrivate.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#if defined(__SANITIZE_ADDRESS__)
// Set when GCC reports AddressSanitizer; the clang branch below detects it with __has_feature
// instead. Either way KH_ASAN turns on poisoning and red zones.
#define KH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KH_ASAN 1
#endif
#endif

#ifdef KH_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#define KH_POISON(Address, Bytes) ASAN_POISON_MEMORY_REGION((Address), (Bytes))
#define KH_UNPOISON(Address, Bytes) ASAN_UNPOISON_MEMORY_REGION((Address), (Bytes))
// Extra bytes added to each slab request before its class is chosen, so the tail past the caller's
// size stays poisoned; e.g. a 16-byte request under ASan takes the 32-byte class.
constexpr size_t RedZoneBytes = 16;
#else
// Without ASan the poison macros do nothing but still consume their arguments, so the call sites
// compile unchanged.
#define KH_POISON(Address, Bytes) ((void)(Address), (void)(Bytes))
#define KH_UNPOISON(Address, Bytes) ((void)(Address), (void)(Bytes))
constexpr size_t RedZoneBytes = 0;
#endif

namespace {

// Reserved once as PROT_NONE address space; ArenaCommit maps real memory into its front as it is
// needed.
constexpr size_t ArenaReserveBytes = size_t(1) << 32; /* address space, not memory */
// Commit step: the arena file and its mapping grow in 1 MiB units.
constexpr size_t ArenaGrowBytes = size_t(1) << 20;
// Requests above 1 GiB fail before any allocator is touched and are counted as failures of their
// tag.
constexpr size_t MaxBlockBytes = size_t(1) << 30;
// A freed block leaves the quarantine, oldest first, once more than 4096 blocks or more than 16
// MiB of reserved bytes are held.
constexpr size_t QuarantineMaxBlocks = 4096;
constexpr size_t QuarantineMaxBytes = size_t(16) << 20;
/* Freed page runs of at least this many pages (1 MiB) give their memory
   back; smaller ones are kept for the next allocation, which would fault
   them in again. */
constexpr size_t ReturnPagesMin = 256;
constexpr UCHAR UninitialisedFill = 0xA5; /* what a driver sees if it forgets to zero */

/* Slab size classes; multiples of 64 serve cache-aligned requests. */
constexpr size_t SizeClasses[] = {16, 32, 48, 64, 96, 128, 192, 256, 384, 512,
                                  768, 1024, 1536, 2048, 3072, 4096};
constexpr size_t ClassCount = sizeof(SizeClasses) / sizeof(SizeClasses[0]);
// Sentinel Class values that lie outside the slab index range; ClassFor returns PageRunClass when
// no slab class fits.
constexpr uint32_t PageRunClass = 0xFFFFFFFE;
constexpr uint32_t PagedClass = 0xFFFFFFFF;

// Side-table record of a live block, kept by address; Bytes is the size the caller asked for,
// while ReservedBytes works out what was actually set aside from Class and Pages.
struct Block {
    ULONG Tag;
    SIZE_T Bytes;
    KH_POOL Pool;
    PVOID Site;
    uint32_t Class; /* slab class index, PageRunClass or PagedClass */
    size_t Pages;   /* for page runs */
};

// Quarantine entry: the block's record plus the caller that freed it, which a later double-free
// report names.
struct Freed {
    uintptr_t Address;
    Block Info;
    PVOID FreeSite;
};

// A free range of arena pages, counted in PAGE_SIZE units from Base.
struct PageRun {
    size_t First;
    size_t Count;
};

// Counters for one armed plan; KhFaultArm replaces the whole state, so every count restarts with
// each plan. Sites and SiteSet together keep each distinct allocation site once, in first-seen
// order.
struct FaultState {
    bool Armed = false;
    KH_FAULT_PLAN Plan;
    ULONG Calls = 0;
    ULONG Injected = 0;
    bool SiteFailed = false;
    ULONG TagCalls = 0; /* allocations of the plan's FailTag */
    std::vector<PVOID> Sites;
    std::unordered_set<PVOID> SiteSet;
};

// The namespace helpers below that take a PoolState expect the caller to hold Lock; the exported
// and host routines take it themselves.
struct PoolState {
    std::mutex Lock;

    /* arena */
    int Fd = -1;
    // Start of the reserved range; it stays null until the first nonpaged allocation calls
    // ArenaInit.
    uint8_t *Base = nullptr;
    // Bytes mapped read-write from the front of the range, always a multiple of ArenaGrowBytes; it
    // never shrinks, not even in PoolReset.
    size_t Committed = 0;
    // Pages from this index up are untouched or were returned at the top; ArenaAllocPages takes
    // fresh pages from here once no free run fits.
    size_t NextPage = 0;
    /* Free page runs below NextPage, by first page. An array rather than a
       tree: taking and freeing runs allocates nothing once it has grown. */
    std::vector<PageRun> FreeRuns;
    // Per-class stacks of free slab addresses; slab pages are never given back to the page
    // allocator.
    std::vector<uintptr_t> ClassFree[ClassCount];

    std::unordered_map<uintptr_t, Block> Live;
    std::deque<Freed> Quarantine;
    std::unordered_map<uintptr_t, size_t> QuarantineIndex; /* address -> times present */
    KH_NODE_STASH<decltype(Live)> LiveNodes;
    KH_NODE_STASH<decltype(QuarantineIndex)> IndexNodes;
    size_t QuarantineBytes = 0;
    // Kept ordered by tag so that KhPoolStats returns the tags sorted; entries are created on
    // first use by StatsFor and are cleared only by PoolReset.
    std::map<ULONG, KH_POOL_TAG_STATS> Stats;

    FaultState Fault;
};

PoolState &Pool()
{
    static PoolState *State = new PoolState; /* lives until exit; drivers may free late */
    return *State;
}

// Returns true at once when Base is already set. The memfd backs every committed page so the same
// pages can be mapped elsewhere through its descriptor, and the private PROT_NONE reservation
// costs no memory until ArenaCommit maps over it.
bool ArenaInit(PoolState &P)
{
    if (P.Base != nullptr)
        return true;
    P.Fd = memfd_create("tavik-nonpaged-pool", MFD_CLOEXEC);
    if (P.Fd < 0)
        return false;
    void *Reserved = mmap(nullptr, ArenaReserveBytes, PROT_NONE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // The memfd is closed and Fd reset, so a later call starts over from scratch.
    if (Reserved == MAP_FAILED) {
        close(P.Fd);
        P.Fd = -1;
        return false;
    }
    P.Base = (uint8_t *)Reserved;
#ifdef KH_ASAN
    /* Drivers keep host objects' addresses in pool (a device extension's
       strings, a bus node's identity): the leak checker must see them. */
    __lsan_register_root_region(Reserved, ArenaReserveBytes);
#endif
    return true;
}

// Maps only the new tail [Committed, Target) over the reservation with MAP_FIXED, at the same
// offset in the memfd, so an arena address minus Base always equals its file offset.
bool ArenaCommit(PoolState &P, size_t Bytes)
{
    if (Bytes <= P.Committed)
        return true;
    // Rounds up to the grow step: asking for 5 pages of 4096 bytes (20480 bytes) commits 1 MiB.
    // The cap is the smaller of the reservation and KH_NONPAGED_POOL_BYTES.
    size_t Target = (Bytes + ArenaGrowBytes - 1) / ArenaGrowBytes * ArenaGrowBytes;
    if (Target > ArenaReserveBytes || Target > KH_NONPAGED_POOL_BYTES)
        return false;
    // The file must be at least Target long before its new pages can be mapped.
    if (ftruncate(P.Fd, (off_t)Target) != 0)
        return false;
    void *Mapped = mmap(P.Base + P.Committed, Target - P.Committed, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_FIXED, P.Fd, (off_t)P.Committed);
    if (Mapped == MAP_FAILED)
        return false;
    // Fresh pages start poisoned; an allocation unpoisons only the bytes it hands out.
    KH_POISON(P.Base + P.Committed, Target - P.Committed);
    P.Committed = Target;
    return true;
}

/* Page index of a run of Count free pages, or SIZE_MAX. */
size_t ArenaAllocPages(PoolState &P, size_t Count)
{
    if (!ArenaInit(P))
        return SIZE_MAX;
    // First fit in address order: FreeRuns is sorted by First, so the lowest run that is large
    // enough is split from its front, and an exact fit removes the run.
    for (auto It = P.FreeRuns.begin(); It != P.FreeRuns.end(); ++It) {
        if (It->Count < Count)
            continue;
        size_t First = It->First;
        if (It->Count == Count) {
            P.FreeRuns.erase(It);
        } else {
            It->First += Count;
            It->Count -= Count;
        }
        return First;
    }
    // No free run fits, so pages are taken from NextPage. NextPage moves only after the commit has
    // succeeded.
    size_t First = P.NextPage;
    if (!ArenaCommit(P, (First + Count) * PAGE_SIZE))
        return SIZE_MAX;
    P.NextPage += Count;
    return First;
}

// Inserts a freed run in address order and merges it with the runs after and before it, so no two
// entries touch. E.g. with runs {2,3} and {8,1}, freeing {5,3} joins all three into {2,7}. A
// merged run that ends at NextPage lowers NextPage to its start instead of being stored.
void ArenaFreePages(PoolState &P, size_t First, size_t Count)
{
    auto Next = std::lower_bound(P.FreeRuns.begin(), P.FreeRuns.end(), First,
                                 [](const PageRun &Run, size_t Page) { return Run.First < Page; });
    if (Next != P.FreeRuns.end() && Next->First == First + Count) {
        Count += Next->Count;
        // erase returns the position after the removed run, which is still the insertion point for
        // the merged run.
        Next = P.FreeRuns.erase(Next);
    }
    if (Next != P.FreeRuns.begin()) {
        auto Prev = std::prev(Next);
        if (Prev->First + Prev->Count == First) {
            First = Prev->First;
            Count += Prev->Count;
            // After Prev is erased, Next again points at the first run beyond the merged range.
            Next = P.FreeRuns.erase(Prev);
        }
    }
    if (First + Count == P.NextPage)
        P.NextPage = First;
    else
        P.FreeRuns.insert(Next, PageRun{First, Count});
}

// Smallest class that holds Bytes. Cache-aligned requests skip classes that are not multiples of
// 64, so 70 cache-aligned bytes take 128 rather than 96.
uint32_t ClassFor(size_t Bytes, bool CacheAligned)
{
    for (uint32_t I = 0; I < ClassCount; ++I)
        if (SizeClasses[I] >= Bytes && (!CacheAligned || SizeClasses[I] % 64 == 0))
            return I;
    // Nothing fits, e.g. for more than 4096 bytes; the caller then uses whole pages.
    return PageRunClass;
}

// Picks a slab block for requests under a page and a page run otherwise, filling Info.Class and
// Info.Pages so that Release can later return the block the same way.
void *NonPagedAllocate(PoolState &P, size_t Bytes, bool CacheAligned, Block &Info)
{
    if (Bytes < PAGE_SIZE) {
        // The red zone counts toward the class: with 4096-byte pages under ASan, a 4090-byte
        // request needs 4106 bytes, finds no class and falls through to a one-page run.
        uint32_t Class = ClassFor(Bytes + RedZoneBytes, CacheAligned);
        if (Class != PageRunClass) {
            std::vector<uintptr_t> &FreeList = P.ClassFree[Class];
            // An empty list is refilled by cutting one new arena page into blocks of the class
            // size; any remainder at the page end stays unused, e.g. 4096 / 48 gives 85 blocks and
            // 16 spare bytes.
            if (FreeList.empty()) {
                size_t Page = ArenaAllocPages(P, 1);
                if (Page == SIZE_MAX)
                    return nullptr;
                uint8_t *Start = P.Base + Page * PAGE_SIZE;
                size_t Size = SizeClasses[Class];
                /* Hand out the lowest addresses first. */
                for (size_t Offset = (PAGE_SIZE / Size - 1) * Size;; Offset -= Size) {
                    FreeList.push_back((uintptr_t)(Start + Offset));
                    if (Offset == 0)
                        break;
                }
            }
            uintptr_t Address = FreeList.back();
            FreeList.pop_back();
            Info.Class = Class;
            Info.Pages = 0;
            return (void *)Address;
        }
    }
    // The page count rounds up, so 4097 bytes take 2 pages.
    size_t Pages = (std::max<size_t>(Bytes, 1) + PAGE_SIZE - 1) / PAGE_SIZE;
    size_t First = ArenaAllocPages(P, Pages);
    if (First == SIZE_MAX)
        return nullptr;
    Info.Class = PageRunClass;
    Info.Pages = Pages;
    return P.Base + First * PAGE_SIZE;
}

// Bytes actually set aside for a block, which poisoning and the quarantine's byte budget use: the
// request itself for paged blocks, whole pages for page runs and the class size for slab blocks.
size_t ReservedBytes(const Block &Info)
{
    if (Info.Class == PagedClass)
        return Info.Bytes;
    if (Info.Class == PageRunClass)
        return Info.Pages * PAGE_SIZE;
    return SizeClasses[Info.Class];
}

/* Returns a block to its allocator (after the quarantine). */
void Release(PoolState &P, uintptr_t Address, const Block &Info)
{
    if (Info.Class == PagedClass) {
        // Paged blocks were poisoned when freed; they are unpoisoned before going back to the host
        // heap.
        KH_UNPOISON((void *)Address, std::max<size_t>(Info.Bytes, 1));
        free((void *)Address);
    } else if (Info.Class == PageRunClass) {
        ArenaFreePages(P, (Address - (uintptr_t)P.Base) / PAGE_SIZE, Info.Pages);
    } else {
        // Slab blocks go back on their class stack, so the next allocation of that class reuses
        // this address first.
        P.ClassFree[Info.Class].push_back(Address);
    }
}

// Drops the oldest entries until both limits hold and releases each one to its allocator. A single
// freed block larger than 16 MiB empties the whole quarantine, itself included, because the byte
// total stays above the limit until the deque is empty.
void QuarantineTrim(PoolState &P)
{
    while (!P.Quarantine.empty() &&
           (P.Quarantine.size() > QuarantineMaxBlocks || P.QuarantineBytes > QuarantineMaxBytes)) {
        Freed Oldest = P.Quarantine.front();
        P.Quarantine.pop_front();
        P.QuarantineBytes -= ReservedBytes(Oldest.Info);
        auto It = P.QuarantineIndex.find(Oldest.Address);
        // One address can have several quarantine entries; its index entry is removed only when
        // its count reaches zero, which keeps FindFreed's quick check right for the entries that
        // remain.
        if (It != P.QuarantineIndex.end() && --It->second == 0)
            P.IndexNodes.Take(P.QuarantineIndex, It);
        Release(P, Oldest.Address, Oldest.Info);
    }
}

// map operator[] creates a value-initialised entry for an unseen tag, and its Tag field is then
// stamped.
KH_POOL_TAG_STATS &StatsFor(PoolState &P, ULONG Tag)
{
    KH_POOL_TAG_STATS &S = P.Stats[Tag];
    S.Tag = Tag;
    return S;
}

// The index answers "freed recently?" without a scan; only then is the deque searched from its
// newest end, so the most recent free of the address is the one reported.
const Freed *FindFreed(const PoolState &P, uintptr_t Address)
{
    if (P.QuarantineIndex.find(Address) == P.QuarantineIndex.end())
        return nullptr;
    for (auto It = P.Quarantine.rbegin(); It != P.Quarantine.rend(); ++It)
        if (It->Address == Address)
            return &*It;
    return nullptr;
}

// Load base of the module that holds Address as dladdr reports it, or null when it is unknown; the
// leak check groups allocation sites by this value.
const void *ModuleBase(const void *Address)
{
    Dl_info Info{};
    if (Address == nullptr || dladdr(Address, &Info) == 0)
        return nullptr;
    return Info.dli_fbase;
}

} // namespace

// Renders a tag low byte first, so 0x64636261 reads "abcd"; bytes outside printable ASCII show as
// '.'.
std::string KhTagText(ULONG Tag)
{
    std::string Text;
    for (int I = 0; I < 4; ++I) {
        char C = (char)((Tag >> (8 * I)) & 0xFF);
        Text.push_back(C >= 0x20 && C < 0x7F ? C : '.');
    }
    return Text;
}

// Decides under Lock whether this allocation is failed on purpose. Every call made while armed is
// counted, and the call fails if any one rule of the plan matches, adding one injected failure
// however many rules matched.
BOOLEAN FaultShouldFail(ULONG Tag, PVOID Site)
{
    PoolState &P = Pool();
    bool Fail = false;
    ULONG Call = 0;
    {
        std::lock_guard<std::mutex> Guard(P.Lock);
        FaultState &F = P.Fault;
        if (!F.Armed)
            return FALSE;
        // Numbers every injectable allocation from 1, whatever its tag or size; a FailEveryNth of
        // 3 fails calls 3, 6, 9 and so on.
        Call = ++F.Calls;
        // insert's bool is true only for a site not seen before, so Sites keeps each site once.
        if (F.SiteSet.insert(Site).second)
            F.Sites.push_back(Site);
        const KH_FAULT_PLAN &Plan = F.Plan;
        // TagCalls counts only allocations that carry FailTag. A FailTagCallNumber of 0 fails
        // every one of them; otherwise only that numbered call of the tag fails.
        if (Plan.FailTag != 0 && Tag == Plan.FailTag &&
            (++F.TagCalls == Plan.FailTagCallNumber || Plan.FailTagCallNumber == 0))
            Fail = true;
        if (Plan.FailEveryNth != 0 && Call % Plan.FailEveryNth == 0)
            Fail = true;
        if (Plan.FailCallNumber != 0 && Call == Plan.FailCallNumber)
            Fail = true;
        // With SiteOnce only the first allocation from FailSite fails; without it every allocation
        // from that site does.
        if (Plan.FailSite != nullptr && Site == Plan.FailSite && !(Plan.SiteOnce && F.SiteFailed)) {
            Fail = true;
            F.SiteFailed = true;
        }
        if (Fail) {
            ++F.Injected;
            ++StatsFor(P, Tag).Failures;
        }
    }
    // The trace is written after the lock is released.
    if (Fail)
        KH_TRACE(DPFLTR_INFO_LEVEL, "pool", "low resources: failing allocation call %u (tag %s) from %s\n",
                 Call, KhTagText(Tag).c_str(), KhSiteText(Site).c_str());
    return Fail ? TRUE : FALSE;
}

PVOID PoolAllocate(KH_POOL Kind, SIZE_T Bytes, ULONG Tag, PVOID Site, BOOLEAN Zero, BOOLEAN Injectable)
{
    return PoolAllocateAligned(Kind, Bytes, Tag, Site, Zero, Injectable, FALSE);
}

// Injection is tried first, so it can fail a request before the size check. The block enters Live
// and the tag stats under the lock, while poisoning and filling happen after the lock is released.
PVOID PoolAllocateAligned(KH_POOL Kind, SIZE_T Bytes, ULONG Tag, PVOID Site, BOOLEAN Zero,
                          BOOLEAN Injectable, BOOLEAN CacheAligned)
{
    if (Injectable && FaultShouldFail(Tag, Site))
        return nullptr;
    PoolState &P = Pool();
    // Oversized requests fail without touching the arena or the heap, but still count as a failure
    // of their tag.
    if (Bytes > MaxBlockBytes) {
        std::lock_guard<std::mutex> Guard(P.Lock);
        ++StatsFor(P, Tag).Failures;
        return nullptr;
    }

    // Class and Pages are filled in by whichever allocator is chosen below.
    Block Info{Tag, Bytes, Kind, Site, 0, 0};
    void *Address = nullptr;
    {
        std::lock_guard<std::mutex> Guard(P.Lock);
        if (Kind == KH_POOL::NonPaged) {
            Address = NonPagedAllocate(P, Bytes, CacheAligned, Info);
        } else {
            // Paged blocks follow the nonpaged alignment rules: page-aligned from one page up,
            // otherwise 64 bytes when cache-aligned and 16 bytes when not. A zero-byte request
            // still asks the heap for one byte.
            size_t Alignment = Bytes >= PAGE_SIZE ? PAGE_SIZE : (CacheAligned ? 64 : 16);
            if (posix_memalign(&Address, Alignment, std::max<size_t>(Bytes, 1)) != 0)
                Address = nullptr;
            Info.Class = PagedClass;
        }
        KH_POOL_TAG_STATS &S = StatsFor(P, Tag);
        if (Address == nullptr) {
            ++S.Failures;
            return nullptr;
        }
        P.LiveNodes.Put(P.Live, (uintptr_t)Address, Info);
        ++S.Blocks;
        S.Bytes += Bytes;
        ++S.Allocations;
    }

    // Arena blocks are opened only for the bytes requested; the rest of the slot, red zone
    // included, stays poisoned so that an overrun is caught. Heap blocks are left as ASan already
    // tracks them.
    if (Info.Class != PagedClass) {
        size_t Reserved = ReservedBytes(Info);
        KH_UNPOISON(Address, Bytes);
        if (Reserved > Bytes)
            KH_POISON((uint8_t *)Address + Bytes, Reserved - Bytes);
    }
    // Blocks that are not zeroed get a fixed fill rather than leftover data, so reads of
    // uninitialised pool give the same bytes every run.
    memset(Address, Zero ? 0 : UninitialisedFill, Bytes);
    return Address;
}

// Returns FALSE after a report for an unknown address, a double free or a tag mismatch, and in all
// three cases the pool is left unchanged. On success the block leaves Live, its tag stats drop and
// it joins the quarantine.
BOOLEAN PoolFree(PVOID Address, ULONG Tag, BOOLEAN CheckTag, PVOID Site)
{
    PoolState &P = Pool();
    Block Info;
    {
        std::unique_lock<std::mutex> Guard(P.Lock);
        auto It = P.Live.find((uintptr_t)Address);
        if (It == P.Live.end()) {
            // A block that is not live but sits in the quarantine is a double free; any other
            // address was never a pool block or was freed long enough ago to have left the
            // quarantine.
            const Freed *Previous = FindFreed(P, (uintptr_t)Address);
            if (Previous != nullptr) {
                // The entry is copied before unlocking, since another thread may trim it from the
                // quarantine once the lock is gone.
                Freed Copy = *Previous;
                Guard.unlock();
                VfReport(KH_VIOLATION::PoolDoubleFree, KH_BUGCHECK_BAD_POOL_CALLER, Site, Copy.Info.Tag,
                         "pool block %p (tag %s, %zu bytes) freed twice; first freed by %s",
                         Address, KhTagText(Copy.Info.Tag).c_str(), (size_t)Copy.Info.Bytes,
                         KhSiteText(Copy.FreeSite).c_str());
            } else {
                Guard.unlock();
                VfReport(KH_VIOLATION::PoolBadAddress, KH_BUGCHECK_BAD_POOL_CALLER, Site, Tag,
                         "free of %p, which is not an allocated pool block", Address);
            }
            return FALSE;
        }
        Info = It->second;
        // ExFreePool passes CheckTag false, so only ExFreePoolWithTag can reach this; the block
        // stays live and can still be freed with the right tag.
        if (CheckTag && Info.Tag != Tag) {
            Guard.unlock();
            VfReport(KH_VIOLATION::PoolWrongTag, KH_BUGCHECK_BAD_POOL_CALLER, Site, Info.Tag,
                     "pool block %p allocated with tag %s is freed with tag %s (block kept)",
                     Address, KhTagText(Info.Tag).c_str(), KhTagText(Tag).c_str());
            return FALSE;
        }
        P.LiveNodes.Take(P.Live, It);
        KH_POOL_TAG_STATS &S = StatsFor(P, Info.Tag);
        --S.Blocks;
        S.Bytes -= Info.Bytes;
        ++S.Frees;

        // The whole slot is poisoned, so any later access by the driver is caught until the block
        // is handed out again.
        KH_POISON(Address, ReservedBytes(Info));
        /* A large block's pages go back now; the quarantine keeps only
           its address range, which reads as zeros until it is reused. */
        if (Info.Class == PageRunClass && Info.Pages >= ReturnPagesMin)
            fallocate(P.Fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)((uint8_t *)Address - P.Base),
                      (off_t)(Info.Pages * PAGE_SIZE));
        // The freeing site is kept for a later double-free report.
        P.Quarantine.push_back(Freed{(uintptr_t)Address, Info, Site});
        auto Index = P.QuarantineIndex.find((uintptr_t)Address);
        if (Index != P.QuarantineIndex.end())
            ++Index->second;
        else
            P.IndexNodes.Put(P.QuarantineIndex, (uintptr_t)Address, 1);
        // The budget counts reserved bytes, not requested ones: without ASan a freed 20-byte slab
        // block counts as 32.
        P.QuarantineBytes += ReservedBytes(Info);
        QuarantineTrim(P);
    }
    return TRUE;
}

// Forgets every block. Heap blocks, live or quarantined, are freed; the arena stays mapped and
// committed but is poisoned and handed out again from page 0. The fault state is kept.
void PoolReset()
{
    PoolState &P = Pool();
    std::lock_guard<std::mutex> Guard(P.Lock);
    for (auto &Entry : P.Live)
        if (Entry.second.Class == PagedClass)
            Release(P, Entry.first, Entry.second);
    for (Freed &F : P.Quarantine)
        if (F.Info.Class == PagedClass)
            Release(P, F.Address, F.Info);
    P.Live.clear();
    P.Quarantine.clear();
    P.QuarantineIndex.clear();
    P.LiveNodes.Clear();
    P.IndexNodes.Clear();
    P.QuarantineBytes = 0;
    P.Stats.clear();
    for (auto &List : P.ClassFree)
        List.clear();
    P.FreeRuns.clear();
    P.NextPage = 0;
    // Base is null when no nonpaged allocation has happened yet.
    if (P.Base != nullptr)
        KH_POISON(P.Base, P.Committed);
}

// Releases every quarantined block at once, so the next allocations may reuse those addresses and
// a double free of them is no longer recognised.
void PoolFlushQuarantine()
{
    PoolState &P = Pool();
    std::lock_guard<std::mutex> Guard(P.Lock);
    /* The blocks stay poisoned until they are handed out again. */
    for (const Freed &F : P.Quarantine)
        Release(P, F.Address, F.Info);
    P.Quarantine.clear();
    P.IndexNodes.TakeAll(P.QuarantineIndex);
    P.QuarantineBytes = 0;
}

// Clears the plan and every counter; KhFaultArm does the same before it installs a plan.
void FaultReset()
{
    PoolState &P = Pool();
    std::lock_guard<std::mutex> Guard(P.Lock);
    P.Fault = FaultState{};
}

/* ---- exported pool routines ------------------------------------------- */

namespace {

// Accepts only the listed POOL_TYPE values; the callers report anything else, combinations
// included, as a bad request.
bool PoolTypeIsValid(POOL_TYPE Type)
{
    switch ((int)Type) {
    case NonPagedPool:
    case PagedPool:
    case NonPagedPoolMustSucceed:
    case NonPagedPoolCacheAligned:
    case PagedPoolCacheAligned:
    case NonPagedPoolCacheAlignedMustS:
    case NonPagedPoolSession:
    case PagedPoolSession:
    case NonPagedPoolNx:
    case NonPagedPoolNxCacheAligned:
        return true;
    default:
        return false;
    }
}

PVOID AllocateChecked(KH_POOL Kind, SIZE_T Bytes, ULONG Tag, PVOID Site, BOOLEAN Zero,
                      BOOLEAN CacheAligned, const char *Routine)
{
    // Paged requests are allowed up to APC_LEVEL and nonpaged ones up to DISPATCH_LEVEL; the IRQL
    // check runs before fault injection.
    VfCheckIrql(Kind == KH_POOL::Paged ? APC_LEVEL : DISPATCH_LEVEL, Routine, Site);
    // Every exported allocation can be failed by injection.
    return PoolAllocateAligned(Kind, Bytes, Tag, Site, Zero, TRUE, CacheAligned);
}

} // namespace

extern "C" PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    PVOID Site = KH_CALLER();
    if (!PoolTypeIsValid(PoolType)) {
        VfReport(KH_VIOLATION::PoolBadRequest, KH_BUGCHECK_BAD_POOL_CALLER, Site, Tag,
                 "ExAllocatePoolWithTag with invalid pool type %d", (int)PoolType);
        return nullptr;
    }
    // With the WDK values, bit 0 marks the paged types and bit 2 the cache-aligned ones, so
    // PagedPoolCacheAligned (5) gives paged, aligned pool and NonPagedPoolNxCacheAligned (516)
    // gives nonpaged, aligned pool.
    KH_POOL Kind = ((int)PoolType & 1) ? KH_POOL::Paged : KH_POOL::NonPaged;
    BOOLEAN CacheAligned = ((int)PoolType & 4) ? TRUE : FALSE;
    // The block is not zeroed, so the caller sees UninitialisedFill.
    return AllocateChecked(Kind, NumberOfBytes, Tag, Site, FALSE, CacheAligned, "ExAllocatePoolWithTag");
}

extern "C" PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes)
{
    PVOID Site = KH_CALLER();
    if (!PoolTypeIsValid(PoolType)) {
        VfReport(KH_VIOLATION::PoolBadRequest, KH_BUGCHECK_BAD_POOL_CALLER, Site, 0,
                 "ExAllocatePool with invalid pool type %d", (int)PoolType);
        return nullptr;
    }
    KH_POOL Kind = ((int)PoolType & 1) ? KH_POOL::Paged : KH_POOL::NonPaged;
    // Same mapping as ExAllocatePoolWithTag, using the default tag.
    return AllocateChecked(Kind, NumberOfBytes, KH_TAG_DEFAULT, Site, FALSE,
                           ((int)PoolType & 4) ? TRUE : FALSE, "ExAllocatePool");
}

extern "C" PVOID NTAPI ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag)
{
    PVOID Site = KH_CALLER();
    const POOL_FLAGS Known = POOL_FLAG_USE_QUOTA | POOL_FLAG_UNINITIALIZED | POOL_FLAG_SESSION |
                             POOL_FLAG_CACHE_ALIGNED | POOL_FLAG_RAISE_ON_FAILURE |
                             POOL_FLAG_NON_PAGED | POOL_FLAG_NON_PAGED_EXECUTE | POOL_FLAG_PAGED;
    // Exactly one kind bit must be set: Kinds & (Kinds - 1) clears the lowest set bit, so the
    // result is non-zero when two kinds are given, e.g. POOL_FLAG_NON_PAGED | POOL_FLAG_PAGED.
    POOL_FLAGS Kinds = Flags & (POOL_FLAG_NON_PAGED | POOL_FLAG_NON_PAGED_EXECUTE | POOL_FLAG_PAGED);
    if (Tag == 0 || (Flags & ~Known) != 0 || Kinds == 0 || (Kinds & (Kinds - 1)) != 0) {
        VfReport(KH_VIOLATION::PoolBadRequest, KH_BUGCHECK_BAD_POOL_CALLER, Site, Tag,
                 "ExAllocatePool2 with flags 0x%llx and tag 0x%08x: one pool kind and a non-zero tag are required",
                 (unsigned long long)Flags, Tag);
        return nullptr;
    }
    KH_POOL Kind = (Flags & POOL_FLAG_PAGED) ? KH_POOL::Paged : KH_POOL::NonPaged;
    // The block is zeroed unless POOL_FLAG_UNINITIALIZED is set; execute-capable nonpaged requests
    // come from the same arena as ordinary nonpaged ones.
    return AllocateChecked(Kind, NumberOfBytes, Tag, Site, (Flags & POOL_FLAG_UNINITIALIZED) ? FALSE : TRUE,
                           (Flags & POOL_FLAG_CACHE_ALIGNED) ? TRUE : FALSE, "ExAllocatePool2");
}

namespace {

// A null pointer is reported and ignored. Otherwise the IRQL limit depends on where the block
// lives, DISPATCH_LEVEL for arena addresses and APC_LEVEL for the rest, and PoolFree validates the
// block after that.
void FreeChecked(PVOID P, ULONG Tag, BOOLEAN CheckTag, PVOID Site, const char *Routine)
{
    if (P == nullptr) {
        VfReport(KH_VIOLATION::PoolBadAddress, KH_BUGCHECK_BAD_POOL_CALLER, Site, Tag,
                 "%s(NULL)", Routine);
        return;
    }
    // KhPoolIsNonPaged takes the pool lock itself, so it runs here before PoolFree takes that lock
    // again.
    KIRQL Max = KhPoolIsNonPaged(P) ? DISPATCH_LEVEL : APC_LEVEL;
    VfCheckIrql(Max, Routine, Site);
    PoolFree(P, Tag, CheckTag, Site);
}

} // namespace

extern "C" VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag)
{
    FreeChecked(P, Tag, TRUE, KH_CALLER(), "ExFreePoolWithTag");
}

extern "C" VOID NTAPI ExFreePool(PVOID P)
{
    FreeChecked(P, 0, FALSE, KH_CALLER(), "ExFreePool");
}

// Outside the committed arena, paged pool included, the result is 0; an arena offset of 0x2000
// gives 0x100002000.
extern "C" PHYSICAL_ADDRESS NTAPI MmGetPhysicalAddress(PVOID BaseAddress)
{
    /* Nonpaged pool has a stable "physical" address: its arena offset above
       4 GiB, so that a driver that truncates it to 32 bits is noticed. */
    PHYSICAL_ADDRESS Physical;
    Physical.QuadPart = 0;
    PoolState &P = Pool();
    std::lock_guard<std::mutex> Guard(P.Lock);
    uint8_t *Address = (uint8_t *)BaseAddress;
    if (P.Base != nullptr && Address >= P.Base && Address < P.Base + P.Committed)
        Physical.QuadPart = 0x100000000LL + (LONGLONG)(Address - P.Base);
    return Physical;
}

/* ---- host API ----------------------------------------------------------- */

std::vector<KH_POOL_TAG_STATS> KhPoolStats()
{
    PoolState &P = Pool();
    std::lock_guard<std::mutex> Guard(P.Lock);
    // A snapshot copy taken under the lock, in tag order.
    std::vector<KH_POOL_TAG_STATS> Out;
    for (auto &Entry : P.Stats)
        Out.push_back(Entry.second);
    return Out;
}

KH_POOL_TAG_STATS KhPoolTagStats(ULONG Tag)
{
    PoolState &P = Pool();
    std::lock_guard<std::mutex> Guard(P.Lock);
    auto It = P.Stats.find(Tag);
    // An unknown tag gives a zero record carrying that tag, without creating a Stats entry.
    if (It == P.Stats.end())
        return KH_POOL_TAG_STATS{Tag, 0, 0, 0, 0, 0};
    return It->second;
}

// A snapshot of Live sorted by address, so reports list blocks in a stable order even though the
// hash map's order varies.
std::vector<KH_POOL_BLOCK_INFO> KhPoolBlocks()
{
    PoolState &P = Pool();
    std::lock_guard<std::mutex> Guard(P.Lock);
    std::vector<KH_POOL_BLOCK_INFO> Out;
    for (auto &Entry : P.Live)
        Out.push_back(KH_POOL_BLOCK_INFO{(PVOID)Entry.first, Entry.second.Bytes, Entry.second.Tag,
                                         (BOOLEAN)(Entry.second.Pool == KH_POOL::Paged),
                                         Entry.second.Site});
    std::sort(Out.begin(), Out.end(), [](const KH_POOL_BLOCK_INFO &A, const KH_POOL_BLOCK_INFO &B) {
        return A.Address < B.Address;
    });
    return Out;
}

namespace {

// Sends one report for all leaked blocks, listing at most 16 and ending with "..." when more
// remain; the report is attributed to the first block in the list. Returns the leak count, or 0
// with no report for an empty list.
size_t ReportLeaks(const std::vector<KH_POOL_BLOCK_INFO> &Leaked, const char *Context)
{
    if (Leaked.empty())
        return 0;
    std::string Detail;
    size_t Shown = 0;
    for (const KH_POOL_BLOCK_INFO &B : Leaked) {
        if (Shown++ == 16) {
            Detail += "\n             ...";
            break;
        }
        char Line[160];
        snprintf(Line, sizeof(Line), "\n             %s %zu bytes at %p (%s) from ", KhTagText(B.Tag).c_str(),
                 (size_t)B.Bytes, B.Address, B.Paged ? "paged" : "nonpaged");
        Detail += Line + KhSiteText(B.Site);
    }
    VfReport(KH_VIOLATION::PoolLeak, KH_BUGCHECK_MEMORY_LEAK, Leaked.front().Site, Leaked.front().Tag,
             "%zu pool block(s) still allocated at %s:%s", Leaked.size(), Context, Detail.c_str());
    return Leaked.size();
}

} // namespace

// An empty tag list counts every live block as leaked.
size_t KhPoolCheckLeaks(const std::vector<ULONG> &Tags, const char *Context)
{
    std::vector<KH_POOL_BLOCK_INFO> Leaked;
    for (const KH_POOL_BLOCK_INFO &B : KhPoolBlocks())
        if (Tags.empty() || std::find(Tags.begin(), Tags.end(), B.Tag) != Tags.end())
            Leaked.push_back(B);
    return ReportLeaks(Leaked, Context);
}

// Counts blocks whose allocation site is in the same module as AddressInModule; if that module
// cannot be found, the list stays empty and nothing is reported.
size_t KhPoolCheckModuleLeaks(const void *AddressInModule, const char *Context)
{
    const void *Module = ModuleBase(AddressInModule);
    std::vector<KH_POOL_BLOCK_INFO> Leaked;
    if (Module != nullptr)
        for (const KH_POOL_BLOCK_INFO &B : KhPoolBlocks())
            if (ModuleBase(B.Site) == Module)
                Leaked.push_back(B);
    return ReportLeaks(Leaked, Context);
}

// Describes an arena byte range as memfd pages so it can be mapped elsewhere, and writes Range
// only on success. E.g. offset 0x1234 and 0x2000 bytes with 4096-byte pages give FileOffset
// 0x1000, OffsetInFirstPage 0x234 and 3 pages. The range must be non-empty and lie wholly in
// committed memory.
BOOLEAN KhPoolArenaRange(const void *Address, SIZE_T Bytes, KH_ARENA_RANGE *Range)
{
    PoolState &P = Pool();
    std::lock_guard<std::mutex> Guard(P.Lock);
    const uint8_t *A = (const uint8_t *)Address;
    if (P.Base == nullptr || A < P.Base || A + Bytes > P.Base + P.Committed || Bytes == 0)
        return FALSE;
    size_t Offset = (size_t)(A - P.Base);
    Range->Fd = P.Fd;
    Range->FileOffset = Offset & ~(size_t)(PAGE_SIZE - 1);
    Range->OffsetInFirstPage = Offset & (PAGE_SIZE - 1);
    Range->Pages = (Range->OffsetInFirstPage + Bytes + PAGE_SIZE - 1) / PAGE_SIZE;
    return TRUE;
}

// Memory that actually backs the arena: st_blocks counts 512-byte units, so pages never touched,
// or punched out by PoolFree, are not counted. Returns 0 before the arena exists.
SIZE_T KhPoolArenaResidentBytes()
{
    PoolState &P = Pool();
    std::lock_guard<std::mutex> Guard(P.Lock);
    struct stat File {};
    if (P.Fd < 0 || fstat(P.Fd, &File) != 0)
        return 0;
    return (SIZE_T)File.st_blocks * 512;
}

BOOLEAN KhPoolIsNonPaged(const void *Address)
{
    PoolState &P = Pool();
    std::lock_guard<std::mutex> Guard(P.Lock);
    const uint8_t *A = (const uint8_t *)Address;
    return (P.Base != nullptr && A >= P.Base && A < P.Base + P.Committed) ? TRUE : FALSE;
}

// Address of arena page Page, returned only if the whole page is committed.
PVOID KhPoolArenaPageAddress(PFN_NUMBER Page)
{
    PoolState &P = Pool();
    std::lock_guard<std::mutex> Guard(P.Lock);
    if (P.Base == nullptr || (Page + 1) * PAGE_SIZE > P.Committed)
        return nullptr;
    return P.Base + Page * PAGE_SIZE;
}

// Installing a plan restarts every counter and the site list.
void KhFaultArm(const KH_FAULT_PLAN &Plan)
{
    PoolState &P = Pool();
    std::lock_guard<std::mutex> Guard(P.Lock);
    P.Fault = FaultState{};
    P.Fault.Armed = true;
    P.Fault.Plan = Plan;
}

// Counters and sites are kept, so they can still be read after the run.
void KhFaultDisarm()
{
    PoolState &P = Pool();
    std::lock_guard<std::mutex> Guard(P.Lock);
    P.Fault.Armed = false;
}

ULONG KhFaultCallCount()
{
    PoolState &P = Pool();
    std::lock_guard<std::mutex> Guard(P.Lock);
    return P.Fault.Calls;
}

ULONG KhFaultInjectedCount()
{
    PoolState &P = Pool();
    std::lock_guard<std::mutex> Guard(P.Lock);
    return P.Fault.Injected;
}

// A copy of the distinct sites seen while armed, in first-seen order.
std::vector<PVOID> KhFaultSites()
{
    PoolState &P = Pool();
    std::lock_guard<std::mutex> Guard(P.Lock);
    return P.Fault.Sites;
}

/*
 * UserIoTests.cpp - user processes against the fixture function driver:
 * device-interface paths, arrival and removal notifications, creates with
 * the reference string, METHOD_BUFFERED round trips and error results, user
 * mappings of kernel pool, object references by handle, the validated user
 * copies, and what a process's exit releases.
 */
#include "MachineTestFixture.h"

#include <wdmguid.h>

#include <sys/mman.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

using tavik::machine::DirectUserPort;

std::atomic<int> KernelArrivals{0};
std::atomic<int> KernelRemovals{0};

// The callback checks that it runs at PASSIVE_LEVEL and only for the fixture interface class, then
// counts the change and always returns success.
NTSTATUS CountInterfaceChange(PVOID Notification, PVOID Context)
{
    auto Change = (PDEVICE_INTERFACE_CHANGE_NOTIFICATION)Notification;
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(Change->InterfaceClassGuid, GUID_FIXTURE_INTERFACE);
    // Any event other than an arrival counts as a removal.
    ++(Change->Event == GUID_DEVICE_INTERFACE_ARRIVAL ? KernelArrivals : KernelRemovals);
    return STATUS_SUCCESS;
}

TEST_F(MachineTest, InterfaceOpenSendsCreateAndDeviceControlCopiesBackOnlyOnSuccess)
{
    Boot();
    // The process name "app" is what later log lines show as "kernel in app".
    std::unique_ptr<DirectUserPort> App = Machine->connectProcess("app");
    std::mutex Lock;
    std::vector<std::pair<bool, std::u16string>> Changes;
    // The subscriber may be called on another thread. Every read of Changes therefore takes the
    // same Lock.
    App->subscribeInterfaceChanges(GUID_FIXTURE_INTERFACE, [&](bool Arrival, const std::u16string &Path) {
        std::lock_guard<std::mutex> Guard(Lock);
        Changes.emplace_back(Arrival, Path);
    });
    // Reset the counters before registering, so both counts start at zero for this test.
    KernelArrivals = KernelRemovals = 0;
    PVOID Entry = nullptr;
    // Registering before AddBus lets the callback see the new interfaces arrive. Flag 0 asks for
    // no report of interfaces that already exist.
    ASSERT_EQ(IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange, 0, (PVOID)&GUID_FIXTURE_INTERFACE,
                                             nullptr, CountInterfaceChange, nullptr, &Entry),
              STATUS_SUCCESS);
    std::u16string Bus = AddBus();

    // One AddBus is expected to give exactly two fixture interfaces, and the first is the one
    // InterfacePath(1) names.
    std::vector<std::u16string> Paths = App->deviceInterfaces(GUID_FIXTURE_INTERFACE);
    ASSERT_EQ(Paths.size(), 2u);
    EXPECT_EQ(Paths[0], InterfacePath(1));
    EXPECT_EQ(Paths[0].rfind(u"\\\\?\\FIXBUS#Child#", 0), 0u);
    // The 43 is the length of the expected tail: '#' (1), the braced GUID (38), '\' (1) and "Ref"
    // (3) add up to 43.
    EXPECT_EQ(Paths[0].substr(Paths[0].size() - 43), u"#{5b0d3c3e-6a43-4f2b-9e8a-6f0b1e52c001}\\Ref");
    {
        std::lock_guard<std::mutex> Guard(Lock);
        // There is no wait here, so both arrivals must already have been delivered to the
        // subscriber when AddBus and the query return.
        EXPECT_EQ(Changes.size(), 2u);
        EXPECT_TRUE(Changes.size() == 2 && Changes[0].first && Changes[0].second == Paths[0]);
    }
    EXPECT_EQ(KernelArrivals, 2);

    /* The interface's own key, where a driver keeps what belongs to the interface. */
    std::u16string Link = KhDeviceInterfaces(&GUID_FIXTURE_INTERFACE, TRUE)[0].SymbolicLink;
    // UNICODE_STRING lengths are in bytes, so the char16_t count is doubled. No terminator is
    // counted, and Link must outlive LinkName because LinkName points into it.
    UNICODE_STRING LinkName{(USHORT)(Link.size() * 2), (USHORT)(Link.size() * 2), Link.data()};
    HANDLE InterfaceKey = nullptr;
    ASSERT_EQ(IoOpenDeviceInterfaceRegistryKey(&LinkName, KEY_ALL_ACCESS, &InterfaceKey), STATUS_SUCCESS);
    UNICODE_STRING FriendlyName = RTL_CONSTANT_STRING(u"FriendlyName");
    // Eight bytes are the three characters of "Fix" plus the terminating null, each two bytes.
    ASSERT_EQ(ZwSetValueKey(InterfaceKey, &FriendlyName, 0, REG_SZ, (PVOID)u"Fix", 8), STATUS_SUCCESS);
    ZwClose(InterfaceKey);
    // The value must appear under the class key, in the "Device Parameters" subkey of the link's
    // own key. substr drops the link's first four characters and its trailing four-character
    // "\Ref", which the key name carries as "#Ref".
    EXPECT_TRUE(KhRegistryQueryValue(u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses\\"
                                     u"{5b0d3c3e-6a43-4f2b-9e8a-6f0b1e52c001}\\##?#" +
                                         Link.substr(4, Link.size() - 8) + u"\\#Ref\\Device Parameters",
                                     u"FriendlyName", nullptr, nullptr));

    HANDLE File = nullptr, Extra = nullptr;
    ASSERT_EQ(App->openDevice(Paths[0], GENERIC_READ | GENERIC_WRITE, &File), STATUS_SUCCESS);
    // Text after the interface path reaches the driver as part of the file name, so this create is
    // logged as '\Ref\More'.
    ASSERT_EQ(App->openDevice(Paths[0] + u"\\More", GENERIC_READ, &Extra), STATUS_SUCCESS);
    // Both creates reach func1 in order with a user requestor mode.
    ExpectInOrder(FixtureLogLines(), {"func1 CREATE '\\Ref' user", "func1 CREATE '\\Ref\\More' user"});
    HANDLE Unknown = nullptr;
    // A well-formed path for a device that does not exist fails with STATUS_OBJECT_NAME_NOT_FOUND.
    EXPECT_EQ(App->openDevice(u"\\\\?\\FIXBUS#Nothing#0#{5b0d3c3e-6a43-4f2b-9e8a-6f0b1e52c001}", GENERIC_READ, &Unknown),
              STATUS_OBJECT_NAME_NOT_FOUND);

    /* A round trip, and an error whose bytes never reach the caller. */
    const UCHAR Input[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    // Each case is an IOCTL code, the status expected back, and the full 10-byte output expected
    // after the call.
    struct CASE {
        ULONG Code;
        NTSTATUS Status;
        const char *Output;
    } Cases[] = {
        {IOCTL_FIX_ECHO, STATUS_SUCCESS, "fedcbaUUUU"},
        {IOCTL_FIX_FAIL, STATUS_INVALID_PARAMETER, "UUUUUUUUUU"},
    };
    // The output is prefilled with 'U', so any byte the system copies back shows. ECHO returns the
    // six input bytes reversed and leaves the last four as 'U'. FAIL leaves all ten untouched, yet
    // Returned still reads 10.
    for (const CASE &C : Cases) {
        char Output[10];
        memset(Output, 'U', sizeof(Output));
        ULONG Returned = 0;
        EXPECT_EQ(App->deviceIoControl(File, C.Code, Input, sizeof(Input), Output, sizeof(Output), &Returned), C.Status);
        EXPECT_EQ(std::string(Output, sizeof(Output)), C.Output);
        EXPECT_EQ(Returned, C.Code == IOCTL_FIX_ECHO ? 6u : 10u);
    }
    /* An input buffer the caller does not have is refused before the driver. */
    ULONG Returned = 0;
    // Address 0x10 is no buffer of the caller's. The call is refused with STATUS_ACCESS_VIOLATION,
    // and Output stays unwritten.
    char Output[4];
    EXPECT_EQ(App->deviceIoControl(File, IOCTL_FIX_ECHO, (PVOID)0x10, 4, Output, sizeof(Output), &Returned),
              STATUS_ACCESS_VIOLATION);

    // LogSince(Mark) looks only at the lines logged after this point, so the earlier creates do
    // not count.
    size_t Mark = LogMark();
    EXPECT_EQ(App->closeHandle(File), STATUS_SUCCESS);
    // A second close of the same handle value is refused, because the first close removed it.
    EXPECT_EQ(App->closeHandle(File), STATUS_INVALID_HANDLE);
    // Closing the last handle sends CLEANUP and then CLOSE, both in kernel mode and in the app's
    // context.
    ExpectInOrder(LogSince(Mark), {"func1 CLEANUP '\\Ref' kernel in app", "func1 CLOSE '\\Ref' kernel in app"});
    EXPECT_EQ(App->closeHandle(Extra), STATUS_SUCCESS);

    EXPECT_EQ(Machine->removeDevice(Bus), STATUS_SUCCESS);
    // Removal notifications are checked only after the machine goes idle, so they have surely been
    // delivered.
    Machine->waitIdle();
    {
        std::lock_guard<std::mutex> Guard(Lock);
        // Four entries: the two arrivals seen earlier, then the two removals at indexes 2 and 3.
        ASSERT_EQ(Changes.size(), 4u);
        EXPECT_FALSE(Changes[2].first);
        EXPECT_FALSE(Changes[3].first);
    }
    EXPECT_EQ(KernelRemovals, 2);
    // Unregistering ends the callback's use of the file-scope counters before the next test resets
    // them.
    EXPECT_EQ(IoUnregisterPlugPlayNotificationEx(Entry), STATUS_SUCCESS);
}

/* Lengths far beyond the caller's buffers are refused before the system
 * buffer is allocated; a buffer beyond a buffered request's bound fails the
 * request as short of resources, so one program cannot hold the pool the
 * drivers need; a large buffer's memory goes back once it is freed. */
TEST_F(MachineTest, BufferedLengthsAreProbedBeforeTheSystemBufferIsAllocated)
{
    Boot();
    AddBus();
    std::unique_ptr<DirectUserPort> App = Machine->connectProcess("app");
    HANDLE File = nullptr;
    ASSERT_EQ(App->openDevice(InterfacePath(1), GENERIC_READ | GENERIC_WRITE, &File), STATUS_SUCCESS);
    const size_t Page = PAGE_SIZE;
    // The results of these two mmap calls are not checked. Small is one writable page and ReadOnly
    // one page that cannot be written.
    auto Small = (PUCHAR)mmap(nullptr, Page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    auto ReadOnly = (PUCHAR)mmap(nullptr, Page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    /* Address space only: nothing here touches more than its first pages. */
    const size_t LargeBytes = KH_NONPAGED_POOL_BYTES + (size_t(64) << 20);
    // MAP_NORESERVE asks for address space beyond the pool size without reserving memory to back
    // it.
    auto Large = (PUCHAR)mmap(nullptr, LargeBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                              -1, 0);
    ASSERT_NE(Large, MAP_FAILED);
    // 0x40000000 is 1 GiB, far past the single 4 KB page it is paired with.
    const ULONG Huge = 0x40000000;
    struct CASE {
        const char *What;
        ULONG Code;
        PVOID Input;
        ULONG InputBytes;
        PVOID Output;
        ULONG OutputBytes;
        NTSTATUS Status;
        bool Allocates;
    } Cases[] = {
        {"huge lengths on a 4 KB buffer", IOCTL_FIX_ECHO, Small, Huge, Small, Huge, STATUS_ACCESS_VIOLATION, false},
        {"huge output length", IOCTL_FIX_ECHO, Small, 16, Small, Huge, STATUS_ACCESS_VIOLATION, false},
        {"read-only output", IOCTL_FIX_ECHO, Small, 16, ReadOnly, 16, STATUS_ACCESS_VIOLATION, false},
        {"more than the pool has", IOCTL_FIX_FAIL, Large, ULONG(LargeBytes), Large, ULONG(LargeBytes),
         STATUS_INSUFFICIENT_RESOURCES, false},
        {"64 MB, beyond what one buffered request may hold", IOCTL_FIX_FAIL, Large, 64u << 20, Large, 64u << 20,
         STATUS_INSUFFICIENT_RESOURCES, false},
        {"1 MB given and taken back", IOCTL_FIX_FAIL, Large, KH_BUFFERED_IO_MAX_BYTES, Large,
         KH_BUFFERED_IO_MAX_BYTES, STATUS_INVALID_PARAMETER, true},
    };
    for (const CASE &C : Cases) {
        SCOPED_TRACE(C.What);
        const ULONG64 Allocations = KhPoolTagStats('fBoI').Allocations;
        const SIZE_T Resident = KhPoolArenaResidentBytes();
        ULONG Returned = 0;
        EXPECT_EQ(App->deviceIoControl(File, C.Code, C.Input, C.InputBytes, C.Output, C.OutputBytes, &Returned),
                  C.Status);
        EXPECT_EQ(KhPoolTagStats('fBoI').Allocations, Allocations + (C.Allocates ? 1 : 0));
        // Resident memory may grow by at most four pages. So the 1 MB buffer of the last case must
        // have been given back after it was freed.
        EXPECT_LE(KhPoolArenaResidentBytes(), Resident + 4 * Page);
    }
    // The mappings are released in reverse order, and the handle is closed after them.
    munmap(Large, LargeBytes);
    munmap(ReadOnly, Page);
    munmap(Small, Page);
    App->closeHandle(File);
}

TEST_F(MachineTest, UserMappingShowsKernelWritesAtAnotherAddress)
{
    Boot();
    AddBus();
    std::unique_ptr<DirectUserPort> App = Machine->connectProcess("app");
    HANDLE File = nullptr;
    ASSERT_EQ(App->openDevice(InterfacePath(1), GENERIC_READ, &File), STATUS_SUCCESS);
    // Two sizes are tried. 100 bytes fits within one page. 3 pages plus 8 bytes (12296 with 4 KB
    // pages) spans at least four pages.
    for (ULONG Bytes : {100u, 3u * PAGE_SIZE + 8u}) {
        SCOPED_TRACE(Bytes);
        FIXTURE_MAPPING Mapping{};
        ULONG Returned = 0;
        // MAP takes the byte count as input and returns both the user and the kernel address of
        // one buffer.
        ASSERT_EQ(App->deviceIoControl(File, IOCTL_FIX_MAP, &Bytes, sizeof(Bytes), &Mapping, sizeof(Mapping), &Returned),
                  STATUS_SUCCESS);
        auto User = (volatile UCHAR *)Mapping.UserAddress;
        auto Kernel = (volatile UCHAR *)Mapping.KernelAddress;
        EXPECT_NE((ULONG64)User, (ULONG64)Kernel);
        // The addresses differ, but the offsets within the page match, because both addresses view
        // the same pages.
        EXPECT_EQ(BYTE_OFFSET(User), BYTE_OFFSET(Kernel));
        EXPECT_FALSE(KhPoolIsNonPaged((PVOID)User)) << "the user address is no kernel address";

        UCHAR Value = 0x5A, First = 0;
        // FILL writes Value into the whole buffer through the kernel address.
        ASSERT_EQ(App->deviceIoControl(File, IOCTL_FIX_FILL, &Value, 1, &First, 1, &Returned), STATUS_SUCCESS);
        EXPECT_EQ(User[0], 0x5A);
        EXPECT_EQ(User[Bytes - 1], 0x5A);
        // A write to the last byte through the user address must show up at the kernel address.
        User[Bytes - 1] = 0x77;
        EXPECT_EQ(Kernel[Bytes - 1], 0x77) << "one set of pages, two addresses";

        // Exactly one mapping is expected in each pass, because the unmap at the end of the
        // previous pass removed the earlier one.
        std::vector<KH_USER_MAPPING_INFO> Mappings = KhProcessMappings(App->process());
        ASSERT_EQ(Mappings.size(), 1u);
        EXPECT_EQ(Mappings[0].UserAddress, (PVOID)User);
        EXPECT_EQ(Mappings[0].Bytes, Bytes);

        ASSERT_EQ(App->deviceIoControl(File, IOCTL_FIX_UNMAP, nullptr, 0, nullptr, 0, &Returned), STATUS_SUCCESS);
        EXPECT_TRUE(KhProcessMappings(App->process()).empty());
        UCHAR Probe;
        // After the unmap, the former user address is no longer readable in the process's address
        // space.
        EXPECT_FALSE(KhInProcessAddressSpace()->Read((ULONG_PTR)User, &Probe, 1)) << "unmapped";
    }
    App->closeHandle(File);
}

TEST_F(MachineTest, ForeignUnmapIsRefusedAndExitReleasesHandlesAndMappings)
{
    Boot();
    AddBus();
    std::unique_ptr<DirectUserPort> Owner = Machine->connectProcess("owner");
    std::unique_ptr<DirectUserPort> Other = Machine->connectProcess("other");
    HANDLE OwnerFile = nullptr, OtherFile = nullptr;
    ASSERT_EQ(Owner->openDevice(InterfacePath(1), GENERIC_READ, &OwnerFile), STATUS_SUCCESS);
    ASSERT_EQ(Other->openDevice(InterfacePath(1), GENERIC_READ, &OtherFile), STATUS_SUCCESS);
    ULONG Bytes = 64, Returned = 0;
    FIXTURE_MAPPING Mapping{};
    // Only the owner maps, 64 bytes, so the mapping belongs to the owner process.
    ASSERT_EQ(Owner->deviceIoControl(OwnerFile, IOCTL_FIX_MAP, &Bytes, sizeof(Bytes), &Mapping, sizeof(Mapping), &Returned),
              STATUS_SUCCESS);
    PEPROCESS OwnerProcess = Owner->process();

    /* The driver unmaps in the wrong process: refused and reported, the
       owner keeps its mapping. */
    RecordViolations();
    // The IOCTL itself still succeeds. The refusal shows up only as a recorded MdlMisuse violation
    // that names the owning process.
    EXPECT_EQ(Other->deviceIoControl(OtherFile, IOCTL_FIX_UNMAP, nullptr, 0, nullptr, 0, &Returned), STATUS_SUCCESS);
    std::vector<KH_VIOLATION_RECORD> Violations = TakeViolations();
    ASSERT_EQ(Violations.size(), 1u);
    EXPECT_EQ(Violations[0].Kind, KH_VIOLATION::MdlMisuse);
    EXPECT_NE(Violations[0].Title.find("belongs to process 'owner'"), std::string::npos) << Violations[0].Title;
    EXPECT_EQ(KhProcessMappings(OwnerProcess).size(), 1u);

    HANDLE Event = Owner->createEvent(true, false);
    ASSERT_NE(Event, nullptr);
    EXPECT_EQ(KhPoolTagStats('tnvE').Blocks, 1u);
    size_t Mark = LogMark();
    // Exit must close the owner's file handle in its own context, remove its mapping and free the
    // event.
    Owner->exit();
    EXPECT_EQ(Owner->process(), nullptr);
    ExpectInOrder(LogSince(Mark), {"func1 CLEANUP '\\Ref' kernel in owner", "func1 CLOSE '\\Ref' kernel in owner"});
    EXPECT_TRUE(KhProcessMappings(OwnerProcess).empty());
    UCHAR Probe;
    EXPECT_FALSE(KhInProcessAddressSpace()->Read(Mapping.UserAddress, &Probe, 1)) << "the mapping went with the process";
    EXPECT_EQ(KhPoolTagStats('tnvE').Blocks, 0u) << "the event went with its last handle";
    // The other process's file is unaffected, so exactly one block remains under this tag.
    EXPECT_EQ(KhPoolTagStats('eliF').Blocks, 1u) << "the other process's file stays open";
    // Once the port's process has exited, any further open is refused with
    // STATUS_PROCESS_IS_TERMINATING.
    EXPECT_EQ(Owner->openDevice(InterfacePath(1), GENERIC_READ, &OwnerFile), STATUS_PROCESS_IS_TERMINATING);
}

/* A process that ends with a thread inside a request: the request is
   cancelled and waited for before the handles close, and the cleanup and
   the close of each handle run in the process's context. */
TEST_F(MachineTest, ExitEndsItsThreadsRequestsBeforeItsHandles)
{
    Boot();
    AddBus();
    std::unique_ptr<DirectUserPort> App = Machine->connectProcess("app");
    HANDLE File = nullptr;
    ASSERT_EQ(App->openDevice(InterfacePath(1), GENERIC_READ | GENERIC_WRITE, &File), STATUS_SUCCESS);
    NTSTATUS PendStatus = STATUS_SUCCESS;
    // The requester thread blocks in the PEND request until something ends it. Its status is read
    // only after join.
    std::thread Requester([&] {
        UCHAR Input[8] = {};
        UCHAR Output[8];
        ULONG Returned = 0;
        PendStatus = App->deviceIoControl(File, IOCTL_FIX_PEND, Input, sizeof(Input), Output, sizeof(Output), &Returned);
    });
    // Polls for up to about one second (500 × 2 ms) until the driver logs that the request is
    // pending.
    for (int I = 0; I < 500 && !Contains(FixtureLogLines(), "func1 pending"); ++I)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(Contains(FixtureLogLines(), "func1 pending"));

    size_t Mark = LogMark();
    App->exit();
    // Join only after exit, because the pended call returns only once exit cancels it.
    Requester.join();
    EXPECT_EQ(PendStatus, STATUS_CANCELLED);
    // The request's cancellation is logged before the file's CLEANUP and CLOSE, which shows the
    // request ended before the handle closed.
    ExpectInOrder(LogSince(Mark), {"func1 cancelled", "func1 CLEANUP '\\Ref' kernel in app",
                                   "func1 CLOSE '\\Ref' kernel in app"});
    EXPECT_EQ(KhPoolTagStats('eliF').Blocks, 0u);
}

TEST_F(MachineTest, ObjectReferenceByHandleChecksProcessAndType)
{
    Boot();
    AddBus();
    std::unique_ptr<DirectUserPort> App = Machine->connectProcess("app");
    std::unique_ptr<DirectUserPort> Other = Machine->connectProcess("other");
    HANDLE File = nullptr;
    ASSERT_EQ(App->openDevice(InterfacePath(1), GENERIC_READ, &File), STATUS_SUCCESS);
    HANDLE Event = App->createEvent(true, false);
    /* The other process's handle value is one the app does not have. */
    HANDLE Foreign = nullptr;
    // Only the last of the four handles is kept.
    for (int I = 0; I < 4; ++I)
        Foreign = Other->createEvent(false, false);
    struct CASE {
        HANDLE Handle;
        // AsEvent 1 asks the driver to reference the handle as an event. With 0, the test expects
        // the handle's own object to be accepted, whatever its type.
        ULONG AsEvent;
        NTSTATUS Status;
    } Cases[] = {
        {Event, 1, STATUS_SUCCESS},
        {Event, 0, STATUS_SUCCESS},
        {File, 0, STATUS_SUCCESS},
        {File, 1, STATUS_OBJECT_TYPE_MISMATCH},
        {Foreign, 1, STATUS_INVALID_HANDLE},
        {(HANDLE)0x1234, 0, STATUS_INVALID_HANDLE},
        {(HANDLE)0xFFFFFFFF80000004ULL, 0, STATUS_INVALID_HANDLE}, /* a kernel handle from user mode */
    };
    for (const CASE &C : Cases) {
        SCOPED_TRACE(testing::Message() << C.Handle << " as event " << C.AsEvent);
        // The handle travels as a 64-bit value, so a user handle and a kernel-style value fit the
        // same field.
        FIXTURE_REFERENCE Request{(ULONG64)C.Handle, C.AsEvent, 0};
        ULONG Returned = 0;
        EXPECT_EQ(App->deviceIoControl(File, IOCTL_FIX_REFERENCE, &Request, sizeof(Request), nullptr, 0, &Returned),
                  C.Status);
    }
    EXPECT_EQ(App->waitEvent(Event, 0), STATUS_SUCCESS) << "the driver set the event it referenced";
    EXPECT_EQ(App->resetEvent(Event), STATUS_SUCCESS);
    // After the reset the event is no longer signalled, so a wait with a timeout of 10 returns
    // STATUS_TIMEOUT.
    EXPECT_EQ(App->waitEvent(Event, 10), STATUS_TIMEOUT);
    // The handle value created in Other is invalid in App's handle table.
    EXPECT_EQ(App->waitEvent(Foreign, 0), STATUS_INVALID_HANDLE);
    App->closeHandle(File);
}

TEST_F(MachineTest, UserCopiesRefuseBadAddressesWithoutFaulting)
{
    // A bare process, created without Boot, is enough to give the copy routines a user address
    // space.
    PEPROCESS App = KhProcessCreate("app");
    UCHAR Good[16] = {1, 2, 3};
    long Page = sysconf(_SC_PAGESIZE);
    auto ReadOnly = (PUCHAR)mmap(nullptr, Page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    auto Gone = (PUCHAR)mmap(nullptr, 2 * Page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // The second page is unmapped, so an 8-byte copy starting 4 bytes before it crosses into
    // unmapped memory.
    munmap(Gone + Page, Page);
    PVOID Pool = ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, 'tseT');
    struct CASE {
        const char *What;
        PVOID Address;
        SIZE_T Bytes;
        NTSTATUS Read, Write;
    } Cases[] = {
        {"own memory", Good, sizeof(Good), STATUS_SUCCESS, STATUS_SUCCESS},
        {"nothing", nullptr, 0, STATUS_SUCCESS, STATUS_SUCCESS},
        {"null", nullptr, 4, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
        {"low page", (PVOID)0x1000, 4, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
        {"kernel pool", Pool, 16, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
        {"read-only page", ReadOnly, 8, STATUS_SUCCESS, STATUS_ACCESS_VIOLATION},
        {"into an unmapped page", Gone + Page - 4, 8, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
        {"wrapping", (PVOID)~(ULONG_PTR)3, 8, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
    };
    // In the table, a zero-length copy from null succeeds. The "wrapping" case starts at ~3, where
    // adding 8 bytes overflows the address.
    for (const CASE &C : Cases) {
        SCOPED_TRACE(C.What);
        UCHAR Buffer[16] = {};
        KhProcessScope Scope(App);
        EXPECT_EQ(MmCopyFromUserAddress(Buffer, C.Address, C.Bytes), C.Read);
        EXPECT_EQ(MmCopyToUserAddress(C.Address, Buffer, C.Bytes), C.Write);
    }
    UCHAR Buffer[16];
    EXPECT_EQ(MmCopyFromUserAddress(Buffer, Good, sizeof(Good)), STATUS_ACCESS_VIOLATION)
        << "the System process has no user space";
    ExFreePoolWithTag(Pool, 'tseT');
    munmap(ReadOnly, Page);
    // Only the first page of Gone is still mapped here, so only that page is unmapped.
    munmap(Gone, Page);
    KhProcessExit(App);
}

} // namespace

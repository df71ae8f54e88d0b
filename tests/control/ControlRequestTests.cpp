/*
 * ControlRequestTests.cpp - the control request server through real
 * device-control requests of user processes: the gate, the three command
 * tables, the MeterBlock views, the event slots, the AsioSharedBuffer and
 * its rings, and the refusal of input that is not what it claims to be.
 */
#include "ControlFixture.h"

#include <atomic>
#include <thread>

#include <sys/mman.h>

#include <climits>
#include <cstring>
#include <initializer_list>

namespace {

// Every request goes out with this as both its input and its output length, except where a test
// probes short or long blocks. ExpectReply walks the block in 4-byte words up to this size.
constexpr ULONG kRequestBytes = sizeof(CONTROL_REQUEST);
// A fill byte, not a value the driver knows. A reply word still made of four of these bytes was
// left alone by the command, and the large-output check expects this byte just past the block.
constexpr UCHAR kFill = 0xA5;

/* A request block full of a pattern, so that a reply shows exactly which
 * bytes the command wrote. */
CONTROL_REQUEST PatternRequest(ULONG Category, ULONG Command)
{
    // Category and Command are set only after the memset, so every other field and any padding
    // holds kFill. This lets a reply tell a command that wrote zero apart from one that wrote
    // nothing.
    CONTROL_REQUEST Request;
    memset(&Request, kFill, sizeof(Request));
    Request.Category = Category;
    Request.Command = Command;
    return Request;
}

// Reads the 4 bytes at any byte offset into a ULONG through memcpy, so no field type or alignment
// is assumed. For example, WordAt(Request, 0x0C) returns bytes 12 to 15 as one ULONG.
ULONG WordAt(const CONTROL_REQUEST &Request, ULONG Offset)
{
    ULONG Word;
    memcpy(&Word, reinterpret_cast<const UCHAR *>(&Request) + Offset, sizeof(Word));
    return Word;
}

// One word a command is expected to write. For example, {0x0C, 1} means the reply must hold 1 at
// offset 12 while every other word keeps the pattern.
struct WORD_AT {
    ULONG Offset;
    ULONG Value;
};

/* The reply equals the pattern except for the listed words. */
void ExpectReply(const CONTROL_REQUEST &Sent, const CONTROL_REQUEST &Reply, const std::vector<WORD_AT> &Changed)
{
    // The expected block starts as the request that was sent, so an empty Changed list demands a
    // reply equal to the pattern byte for byte.
    CONTROL_REQUEST Expected = Sent;
    for (const WORD_AT &Word : Changed) {
        memcpy(reinterpret_cast<UCHAR *>(&Expected) + Word.Offset, &Word.Value, sizeof(Word.Value));
    }
    // The failure message gives the offset in hex, matching the offsets used in the WORD_AT
    // tables.
    for (ULONG Offset = 0; Offset < kRequestBytes; Offset += 4) {
        EXPECT_EQ(WordAt(Reply, Offset), WordAt(Expected, Offset)) << "word at 0x" << std::hex << Offset;
    }
}

/* Two pages, the second inaccessible: a range that runs into it is a bad
 * user address that starts on a good page. */
struct GuardedPages {
    // Start of the two-page mapping. The second page is made inaccessible, so only the first
    // PAGE_SIZE bytes may be touched.
    PUCHAR Base;
    GuardedPages()
    {
        // An anonymous private read-write mapping of two pages in this process stands for a
        // client's memory.
        Base = static_cast<PUCHAR>(mmap(nullptr, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                                        -1, 0));
        // Only the second page loses access. A range that starts on the first page and runs past
        // its end then fails partway, not at its first byte.
        mprotect(Base + PAGE_SIZE, PAGE_SIZE, PROT_NONE);
    }
    ~GuardedPages() { munmap(Base, 2 * PAGE_SIZE); }
    // Returns an address Bytes/2 before the page boundary, so half the object lies on the good
    // page. For example, with an 8-byte ULONG64 it is Base + PAGE_SIZE - 4: four readable bytes,
    // then four that are not.
    PUCHAR Straddling(SIZE_T Bytes) const { return Base + PAGE_SIZE - Bytes / 2; }
};

// A page the client can read but not write. A command that only reads from it could succeed, while
// one that writes a reply into it must fail.
struct ReadOnlyPage {
    PUCHAR Base;
    ReadOnlyPage()
    {
        Base = static_cast<PUCHAR>(mmap(nullptr, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    }
    ~ReadOnlyPage() { munmap(Base, PAGE_SIZE); }
};

// Adds helpers that fill the ASIO category's requests field by field and send them through a
// ControlClient. Each helper returns the status the driver gave.
class ControlRequestTest : public ControlTest {
protected:
    /* The ASIO client's MeterBlock view and buffer of Rings rings, as
     * TavikAsio sets them up (its view B cookie is its key). */
    ULONG64 AsioKey = 0;
    // The user address the driver wrote back through ResultAddress. It stays 0 until SetUpAsio has
    // allocated a buffer.
    ULONG64 AsioBuffer = 0;

    // ResultAddress carries the address of the caller's own ULONG64, and the driver writes the
    // buffer's user address there. The tests expect 0 there on every refusal. Elsewhere, a Bytes
    // of 0 is sent to free the buffer.
    NTSTATUS AllocateAsioBuffer(ControlClient &Client, ULONG Bytes, ULONG64 Key, ULONG64 *Address)
    {
        CONTROL_REQUEST Request = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_ALLOC_BUFFER);
        Request.BufferBytes = Bytes;
        // The pointer is to a variable in this process, so a bad address here is the client's own
        // doing. BadUserAddressesAreRefusedBeforeAnythingChanges sends such addresses on purpose.
        Request.ResultAddress = reinterpret_cast<ULONG64>(Address);
        Request.AsioClientKey = Key;
        return Client.Send(Request);
    }

    // The order matters: view B has to be mapped first, because its cookie becomes the key that
    // the allocation, and every later ring and free, must carry. With the default of 4 rings, the
    // buffer is 4 * ASIO_RING_BYTES, the one-device maximum used in the later tests.
    void SetUpAsio(ULONG Rings = 4)
    {
        ControlClient &Client = OpenAsio();
        ASSERT_NE(Client.MapMeters(CONTROL_CATEGORY_ASIO, &AsioKey), nullptr);
        ASSERT_EQ(AllocateAsioBuffer(Client, Rings * ASIO_RING_BYTES, AsioKey, &AsioBuffer), STATUS_SUCCESS);
        ASSERT_NE(AsioBuffer, 0u);
    }

    // RingFlag is always 1 here. Per RingsMustLieInsideTheCallersBuffer, Address must lie inside
    // the buffer that Key names, and an Address of 0 unregisters the entry.
    NTSTATUS SetChannelRing(ControlClient &Client, ULONG Direction, ULONG Channel, ULONG64 Address, ULONG64 Key)
    {
        CONTROL_REQUEST Request = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_SET_CHANNEL_RING);
        Request.RingDirection = Direction;
        Request.RingChannel = Channel;
        Request.RingAddress = Address;
        Request.RingFlag = 1;
        Request.AsioClientKey = Key;
        return Client.Send(Request);
    }

    // RenderBits and CaptureBits are channel masks. On one device the tests expect any bit above
    // 0x3 to be refused. OnOff 1 starts the named channels and 0 stops them.
    NTSTATUS RunAsio(ControlClient &Client, ULONG RenderBits, ULONG CaptureBits, ULONG On)
    {
        CONTROL_REQUEST Request = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_RUN);
        Request.RenderBits = RenderBits;
        Request.CaptureBits = CaptureBits;
        Request.OnOff = On;
        return Client.Send(Request);
    }

    // Reads the engine's ring table directly, not through a request. The entry is the kernel
    // address of the registered ring, or nullptr when the channel has none.
    PASIO_CHANNEL_RING AsioRing(ULONG Direction, ULONG Channel)
    {
        return Engine()->AsioRingTable[ENGINE_RING_INDEX(CLIENT_ASIO, Direction, Channel)];
    }
};

/* ---- the gate -------------------------------------------------------------- */

/* An FDO made here, never started: the gate and the category switch alone. */
class ControlGateTest : public KernelTest {
protected:
    // Made in SetUp and released in TearDown, so each test of this class starts with a fresh
    // driver object and FDO.
    PDRIVER_OBJECT Driver = nullptr;
    PDEVICE_OBJECT Fdo = nullptr;

    void SetUp() override
    {
        KernelTest::SetUp();
        // Only the device-control entry is set, so nothing ever starts this FDO and no core is
        // created. Every request therefore meets the gate and then finds no core.
        Driver = KhCreateDriverObject(u"\\Driver\\TavikGate");
        ASSERT_NE(Driver, nullptr);
        Driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = ControlDispatchDeviceControl;
        // The extension is sized for CONTROL_DEVICE_EXTENSION. IoCreateDevice zero-fills it, so
        // Core and Flags begin as nullptr and 0.
        ASSERT_EQ(IoCreateDevice(Driver, sizeof(CONTROL_DEVICE_EXTENSION), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                                 &Fdo),
                  STATUS_SUCCESS);
        // No PDO exists here, so nullptr is passed. The call sets the state to stopped and
        // initializes the RemoveGuard that the gate takes for each request.
        ControlFixtureInitializeExtension(Fdo, nullptr);
        // Cleared by hand, since no PnP add path runs for this device.
        Fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    }

    void TearDown() override
    {
        // The device goes before its driver object is unloaded.
        IoDeleteDevice(Fdo);
        KhUnloadDriver(Driver);
        KernelTest::TearDown();
    }

    PCONTROL_DEVICE_EXTENSION Ext() { return static_cast<PCONTROL_DEVICE_EXTENSION>(Fdo->DeviceExtension); }

    // The same block serves as input and output of a buffered request, so any reply lands back in
    // Request.
    IO_STATUS_BLOCK Send(CONTROL_REQUEST &Request, ULONG Code = IOCTL_USB_CONTROL_REQUEST)
    {
        KEVENT Done;
        IO_STATUS_BLOCK Io{};
        KeInitializeEvent(&Done, NotificationEvent, FALSE);
        PIRP Irp = IoBuildDeviceIoControlRequest(Code, Fdo, &Request, kRequestBytes, &Request, kRequestBytes, FALSE,
                                                 &Done, &Io);
        EXPECT_NE(Irp, nullptr);
        // A request completed on the spot has already filled Io, so the wait happens only when the
        // routine returned STATUS_PENDING.
        if (IoCallDriver(Fdo, Irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&Done, Executive, KernelMode, FALSE, nullptr);
        }
        return Io;
    }
};

// Each case forces a PnP state straight into the extension and sends a handshake. The two states
// that pass the gate reach the category switch and fail for want of a core, yet still report an
// output length. Every refused state and the unknown code report an Information of 0.
TEST_F(ControlGateTest, DecidesByCodeStateAndGuard)
{
    struct CASE {
        const char *What;
        ULONG State;
        ULONG Code;
        NTSTATUS Status;
        ULONG_PTR Information;
    } Cases[] = {
        {"never started: no core", FDO_STATE_STOPPED, IOCTL_USB_CONTROL_REQUEST, STATUS_INVALID_PARAMETER, 128},
        {"started, no core", FDO_STATE_STARTED, IOCTL_USB_CONTROL_REQUEST, STATUS_INVALID_PARAMETER, 128},
        {"stop pending", FDO_STATE_STOP_PENDING, IOCTL_USB_CONTROL_REQUEST, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"remove pending", FDO_STATE_REMOVE_PENDING, IOCTL_USB_CONTROL_REQUEST, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"removed", FDO_STATE_REMOVED, IOCTL_USB_CONTROL_REQUEST, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"surprise removed, not a release", FDO_STATE_SURPRISE_REMOVED, IOCTL_USB_CONTROL_REQUEST,
         STATUS_INVALID_DEVICE_REQUEST, 0},
        {"another code", FDO_STATE_STARTED, IOCTL_USB_CONTROL_REQUEST + 4, STATUS_INVALID_DEVICE_REQUEST, 0},
    };
    for (const CASE &Case : Cases) {
        // The state is written directly, since no PnP request ever reaches this FDO. Cases run in
        // order on the same extension.
        Ext()->PnpState = Case.State;
        CONTROL_REQUEST Request = MakeRequest(CONTROL_CATEGORY_INFO, CONTROL_INFO_HANDSHAKE);
        IO_STATUS_BLOCK Io = Send(Request, Case.Code);
        EXPECT_EQ(Io.Status, Case.Status) << Case.What;
        EXPECT_EQ(Io.Information, Case.Information) << Case.What;
    }

    /* A release command passes the surprise-removed gate (and finds no core). */
    Ext()->PnpState = FDO_STATE_SURPRISE_REMOVED;
    CONTROL_REQUEST Unmap = MakeRequest(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_MAP_METERS);
    // STATUS_INVALID_PARAMETER, not STATUS_INVALID_DEVICE_REQUEST, shows the request got past the
    // surprise-removed gate and failed only at the missing core.
    EXPECT_EQ(Send(Unmap).Status, STATUS_INVALID_PARAMETER);

    /* Once removal has begun, the guard turns every request away. */
    Ext()->PnpState = FDO_STATE_STARTED;
    // Setting Removing by hand makes the guard refuse as if removal had begun, without sending a
    // removal through PnP.
    Ext()->RemoveGuard.Removing = 1;
    CONTROL_REQUEST Request = MakeRequest(CONTROL_CATEGORY_INFO, CONTROL_INFO_HANDSHAKE);
    IO_STATUS_BLOCK Io = Send(Request);
    EXPECT_EQ(Io.Status, STATUS_DELETE_PENDING);
    EXPECT_EQ(Io.Information, 0u);
    EXPECT_EQ(Ext()->RemoveGuard.Count, 1) << "the refused request gave its count back";
    // Reset so the child-flag check below is decided by the flag and not by the guard.
    Ext()->RemoveGuard.Removing = 0;

    /* The child PDO shares the routine but serves nothing. */
    Ext()->Flags = DEVICE_EXTENSION_FLAG_CHILD;
    EXPECT_EQ(Send(Request).Status, STATUS_INVALID_DEVICE_REQUEST);
    Ext()->Flags = 0;
}

// Walks every command number of the info category, plus one far out of range. Changed lists the
// words each command is expected to write: for example, command 6 writes 2 at 0x2C and 0x30 and
// nothing else. A success with an empty list means the command left the whole block as sent.
TEST_F(ControlRequestTest, HandshakeAndInfoCommands)
{
    // Category 1 is the info category, so the "1/" prefix in the messages reads as
    // category/command.
    ControlClient &Client = OpenPanel();
    struct CASE {
        ULONG Command;
        NTSTATUS Status;
        std::vector<WORD_AT> Changed;
    } Cases[] = {
        {0, STATUS_INVALID_PARAMETER, {}},
        {1, STATUS_SUCCESS, {{0x0C, 1}, {0x10, 0}}},
        {2, STATUS_INVALID_PARAMETER, {}},
        {3, STATUS_INVALID_PARAMETER, {}},
        {4, STATUS_SUCCESS, {}},
        {5, STATUS_SUCCESS, {}},
        {6, STATUS_SUCCESS, {{0x2C, 2}, {0x30, 2}}},
        {7, STATUS_SUCCESS, {{0x0C, 1}, {0x10, 1}}},
        {8, STATUS_SUCCESS, {}},
        {9, STATUS_INVALID_PARAMETER, {}},
        {10, STATUS_SUCCESS, {}},
        {11, STATUS_SUCCESS, {{0x40, 0}}},
        {12, STATUS_SUCCESS, {}},
        {13, STATUS_SUCCESS, {}},
        {14, STATUS_SUCCESS, {{0x20, 1}}},
        {15, STATUS_INVALID_PARAMETER, {}},
        {0x10000, STATUS_INVALID_PARAMETER, {}},
    };
    for (const CASE &Case : Cases) {
        CONTROL_REQUEST Sent = PatternRequest(CONTROL_CATEGORY_INFO, Case.Command);
        CONTROL_REQUEST Reply = Sent;
        ULONG Returned = 0;
        // The output length comes back as Returned whether the command succeeds or fails.
        EXPECT_EQ(Client.Send(Reply, kRequestBytes, kRequestBytes, &Returned), Case.Status) << "1/" << Case.Command;
        EXPECT_EQ(Returned, kRequestBytes) << "1/" << Case.Command;
        ExpectReply(Sent, Reply, Case.Changed);
    }

    /* The clients' handshake: +0x0C and +0x10 sent as 0xFF. */
    CONTROL_REQUEST Handshake = MakeRequest(CONTROL_CATEGORY_INFO, CONTROL_INFO_HANDSHAKE);
    // Sending 0xFF in both words shows that the handshake overwrites them, rather than keeping or
    // combining what the client sent.
    Handshake.Flag = 0xFF;
    Handshake.Reply10 = 0xFF;
    ASSERT_EQ(Client.Send(Handshake), STATUS_SUCCESS);
    EXPECT_EQ(Handshake.Flag, 1u);
    EXPECT_EQ(Handshake.Reply10, 0u);

    // Categories 0, 4 and all-ones have no table. They fail like unknown commands, still with the
    // full block reported as returned.
    for (ULONG Category : {0u, 4u, 0xFFFFFFFFu}) {
        CONTROL_REQUEST Request = MakeRequest(Category, 1);
        ULONG Returned = 0;
        EXPECT_EQ(Client.Send(Request, kRequestBytes, kRequestBytes, &Returned), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(Returned, kRequestBytes) << "Information is the output length whatever the status";
    }
}

/* Commands with nothing to show but their status. */
TEST_F(ControlRequestTest, CommandsWithoutEntryAreInvalid)
{
    // Each command's reply must equal the pattern it was sent, whether the status is a refusal or
    // a success. A success therefore shows as nothing written back.
    ControlClient &Client = OpenPanel();
    struct CASE {
        ULONG Category;
        std::vector<ULONG> Commands;
        NTSTATUS Status;
    } Cases[] = {
        {CONTROL_CATEGORY_ASIO, {0, 6, 12, 13, 16, 99}, STATUS_INVALID_PARAMETER},
        {CONTROL_CATEGORY_ASIO, {10}, STATUS_SUCCESS},
        {CONTROL_CATEGORY_PANEL, {0, 11, 12, 13, 14, 15, 22, 99}, STATUS_INVALID_PARAMETER},
        {CONTROL_CATEGORY_PANEL, {6, 8, 17, 18, 19, 20}, STATUS_SUCCESS},
    };
    for (const CASE &Case : Cases) {
        for (ULONG Command : Case.Commands) {
            CONTROL_REQUEST Sent = PatternRequest(Case.Category, Command);
            CONTROL_REQUEST Reply = Sent;
            EXPECT_EQ(Client.Send(Reply), Case.Status) << Case.Category << "/" << Command;
            ExpectReply(Sent, Reply, {});
        }
    }
    // The fixture starts with streaming on. A value still at 1 shows that none of these commands
    // stopped or restarted it.
    EXPECT_EQ(Engine()->Streaming, 1u) << "none of them touched the engine";
}

// The command would change BufferSize from 256 to 64 if it ran, so an unchanged 256 proves each
// refusal came before the block was read. A short input gives STATUS_INVALID_PARAMETER and a short
// output gives STATUS_BUFFER_TOO_SMALL. The {0, 0} case shows the input is checked first.
TEST_F(ControlRequestTest, ShortBlocksAreRefusedBeforeTheyAreRead)
{
    ControlClient &Client = OpenPanel();
    struct CASE {
        ULONG InputBytes;
        ULONG OutputBytes;
        NTSTATUS Status;
    } Cases[] = {
        {0, 0, STATUS_INVALID_PARAMETER},
        {44, kRequestBytes, STATUS_INVALID_PARAMETER},
        {kRequestBytes - 1, kRequestBytes, STATUS_INVALID_PARAMETER},
        {kRequestBytes, 0, STATUS_BUFFER_TOO_SMALL},
        {kRequestBytes, kRequestBytes - 1, STATUS_BUFFER_TOO_SMALL},
    };
    for (const CASE &Case : Cases) {
        CONTROL_REQUEST Request = MakeRequest(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_SET_BUFFER_SIZE);
        Request.BufferFrames = 64;
        // Preset to 99 so an Information of 0 on refusal is proven to be written, not left over.
        ULONG Returned = 99;
        EXPECT_EQ(Client.Send(Request, Case.InputBytes, Case.OutputBytes, &Returned), Case.Status)
            << Case.InputBytes << " in, " << Case.OutputBytes << " out";
        EXPECT_EQ(Returned, 0u);
        EXPECT_EQ(Meter()->BufferSize, 256u) << "the command did not run";
    }

    /* A larger output gets the block and nothing behind it. */
    UCHAR Large[2 * kRequestBytes];
    memset(Large, kFill, sizeof(Large));
    CONTROL_REQUEST Request = MakeRequest(CONTROL_CATEGORY_INFO, CONTROL_INFO_HANDSHAKE);
    memcpy(Large, &Request, sizeof(Request));
    ULONG Returned = 0;
    EXPECT_EQ(Client.Send(*reinterpret_cast<PCONTROL_REQUEST>(Large), kRequestBytes, sizeof(Large), &Returned),
              STATUS_SUCCESS);
    // Information is the block's size, not the larger output length the caller offered.
    EXPECT_EQ(Returned, kRequestBytes);
    EXPECT_EQ(Large[kRequestBytes], kFill);
}

TEST_F(ControlRequestTest, AfterSurpriseRemovalOnlyTheReleasesAreServed)
{
    ControlClient &Client = OpenPanel();
    // A mapped view and a removal event are set up first, so the test can check that surprise
    // removal signals the event and that a view can still be released afterwards.
    ASSERT_NE(Client.MapMeters(CONTROL_CATEGORY_PANEL), nullptr);
    HANDLE Removal = Client.CreateEvent(true);
    CONTROL_REQUEST SetRemoval = MakeRequest(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_SET_REMOVAL_EVENT);
    SetRemoval.EventHandle = reinterpret_cast<ULONG64>(Removal);
    ASSERT_EQ(Client.Send(SetRemoval), STATUS_SUCCESS);
    PCONTROL_DEVICE_EXTENSION Ext = Extension();

    // After unplugging, the bus steps and the machine idles so the surprise removal is delivered
    // to the FDO before the checks. The core still exists, because only the removal itself
    // destroys it.
    Bus->unplug();
    Bus->step(2);
    Machine->waitIdle();
    ASSERT_EQ(Ext->PnpState, FDO_STATE_SURPRISE_REMOVED);
    EXPECT_TRUE(Client.Signalled(Removal)) << "CoreStop signals CONTROL_EVENT_REMOVAL";
    // Once the removal event is signalled, its slot is emptied, so the core no longer holds the
    // client's event.
    EXPECT_EQ(Ext->Core->EventSlots[CONTROL_EVENT_REMOVAL], nullptr);

    MIXER_STATE State;
    CONTROL_REQUEST Get = MakeRequest(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_GET_MIXER_STATE);
    Get.MixerStateAddress = reinterpret_cast<ULONG64>(&State);
    ULONG Returned = 99;
    // Reading the mixer state is not a release, so the gate refuses it and reports no bytes.
    EXPECT_EQ(Client.Send(Get, kRequestBytes, kRequestBytes, &Returned), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Returned, 0u);

    CONTROL_REQUEST Unmap = MakeRequest(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_MAP_METERS);
    // Flag 0 makes the map command an unmap. This release is served after surprise removal and
    // leaves neither the client's mapping nor ViewA.
    Unmap.Flag = 0;
    EXPECT_EQ(Client.Send(Unmap), STATUS_SUCCESS);
    EXPECT_TRUE(Client.Mappings().empty());
    EXPECT_EQ(Ext->Core->ViewA, nullptr);
}

/* ---- MeterBlock views --------------------------------------------------------- */

TEST_F(ControlRequestTest, ViewsShowTheMeterBlockAtTheirOwnAddress)
{
    ControlClient &Client = OpenPanel();
    ULONG64 Cookie = 0;
    PMETER_BLOCK View = Client.MapMeters(CONTROL_CATEGORY_PANEL, &Cookie);
    ASSERT_NE(View, nullptr);
    EXPECT_NE(View, Meter()) << "a user mapping lies at its own address";
    EXPECT_EQ(View->BufferSize, 256u);
    EXPECT_EQ(View->SampleRate, 48000u);
    EXPECT_EQ(View->UsbBufferCount, 4u);
    // The cookie handed back is the address of ViewA's MDL, so a later map or unmap can name the
    // view it means.
    EXPECT_EQ(Cookie, reinterpret_cast<ULONG64>(Core()->ViewA->Mdl));
    // A write through the user view and a write through the kernel pointer each show on the other
    // side, proving both addresses reach one page.
    View->MeterEnable = 1;
    Meter()->AsioFrames = 77;
    EXPECT_EQ(View->AsioFrames, 77u) << "the same page, read and write";

    /* The MeterBlock has its page to itself: no other kernel object shows
     * through the view. */
    bool Found = false;
    // Scans every pool block for the MeterBlock. It must be a whole page starting at offset 0, so
    // the user mapping exposes no neighbouring allocation.
    for (const KH_POOL_BLOCK_INFO &Block : KhPoolBlocks()) {
        if (Block.Address == Meter()) {
            Found = true;
            EXPECT_EQ(Block.Bytes, static_cast<SIZE_T>(PAGE_SIZE));
            EXPECT_EQ(BYTE_OFFSET(Block.Address), 0u);
        }
    }
    EXPECT_TRUE(Found);

    /* A second map releases the first view; the ASIO client's views the
     * same. */
    PMETER_BLOCK Again = Client.MapMeters(CONTROL_CATEGORY_PANEL);
    ASSERT_NE(Again, nullptr);
    ControlClient &AsioClient = OpenAsio();
    ASSERT_NE(AsioClient.MapMeters(CONTROL_CATEGORY_ASIO), nullptr);
    ASSERT_NE(AsioClient.MapMeters(CONTROL_CATEGORY_ASIO), nullptr);
    EXPECT_EQ(Client.Mappings().size(), 1u);
    EXPECT_EQ(AsioClient.Mappings().size(), 1u);
    EXPECT_EQ(Again->SampleRate, 48000u);

    /* An unmap releases the sender's own view only: another process's
     * stays (the verifier stops a wrong-process unmap); its owner's unmap
     * releases it. */
    CONTROL_REQUEST Unmap = MakeRequest(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_MAP_METERS);
    // The fields are filled with arbitrary values to show an unmap leaves them as sent. The ASIO
    // client sends it first, from another process, so the panel client's view must survive. The
    // panel client's own identical request then releases it.
    Unmap.Flag = 7;
    Unmap.MeterAddress = 0x1234;
    Unmap.MeterCookie = 0x5678;
    ASSERT_EQ(AsioClient.Send(Unmap), STATUS_SUCCESS);
    EXPECT_EQ(Client.Mappings().size(), 1u);
    EXPECT_EQ(Again->SampleRate, 48000u);
    EXPECT_EQ(Unmap.MeterAddress, 0x1234u) << "an unmap leaves the values sent";
    EXPECT_EQ(Unmap.MeterCookie, 0x5678u);
    ASSERT_EQ(Client.Send(Unmap), STATUS_SUCCESS);
    EXPECT_TRUE(Client.Mappings().empty());
    // With its owner's view released, the table's slot for view A is empty.
    EXPECT_EQ(Core()->ViewA, nullptr);

    /* A view whose process has gone is released quietly at teardown. */
    AsioClient.Exit();
}

/* A map sent with the view the client holds (as TavikPan's second arrival
 * and TavikAsio's re-open send it) releases that view first: when the new
 * one cannot be made, the request fails and no view is left, so no client
 * goes on writing through the address it sent. */
TEST_F(ControlRequestTest, AFailedRemapReportsItsFailureAndLeavesNoView)
{
    // Runs the whole sequence once for view A through the panel category and once for view B
    // through the ASIO category. Slot points at the core's field for that view.
    for (ULONG Category : {CONTROL_CATEGORY_PANEL, CONTROL_CATEGORY_ASIO}) {
        SCOPED_TRACE(Category);
        ControlClient &Client = Category == CONTROL_CATEGORY_PANEL ? OpenPanel() : OpenAsio();
        PCONTROL_USER_VIEW *Slot = Category == CONTROL_CATEGORY_PANEL ? &Core()->ViewA : &Core()->ViewB;
        ULONG64 Cookie = 0;
        PMETER_BLOCK View = Client.MapMeters(Category, &Cookie);
        // Sends a map that names the current view and cookie, as a client re-opening would. On
        // success it adopts the new address and cookie, so each later remap names the view that
        // now exists.
        auto Remap = [&](CONTROL_REQUEST &Request) {
            Request = MakeRequest(Category, Category == CONTROL_CATEGORY_PANEL ? CONTROL_PANEL_MAP_METERS
                                                                               : CONTROL_ASIO_MAP_METERS);
            Request.Flag = CONTROL_MAP_VIEW;
            Request.MeterAddress = reinterpret_cast<ULONG64>(View);
            Request.MeterCookie = Cookie;
            NTSTATUS Status = Client.Send(Request);
            if (NT_SUCCESS(Status)) {
                View = reinterpret_cast<PMETER_BLOCK>(Request.MeterAddress);
                Cookie = Request.MeterCookie;
            }
            return Status;
        };
        CONTROL_REQUEST Request;
        // An empty plan fails nothing but records each allocation site of one successful remap.
        // Each recorded site is then failed alone below.
        KhFaultArm(KH_FAULT_PLAN{});
        ASSERT_EQ(Remap(Request), STATUS_SUCCESS);
        std::vector<PVOID> Sites = KhFaultSites();
        KhFaultDisarm();

        /* Each allocation of the request fails once in turn: those of the
         * I/O manager fail the request before the driver sees it (the view
         * stays), those of the view fail the map after the old view went. */
        ULONG ViewFailures = 0;
        for (PVOID Site : Sites) {
            // After a view failure no view is left, so one clean remap first rebuilds it. Every
            // site is then tried against a client that holds a view.
            if (View == nullptr) {
                ASSERT_EQ(Remap(Request), STATUS_SUCCESS) << KhSiteText(Site);
            }
            KH_FAULT_PLAN Plan;
            Plan.FailSite = Site;
            Plan.SiteOnce = TRUE;
            KhFaultArm(Plan);
            NTSTATUS Status = Remap(Request);
            KhFaultDisarm();
            // A site that still succeeded was not reached this time or did not decide the outcome,
            // so there is nothing to check.
            if (Status == STATUS_SUCCESS) {
                continue;
            }
            // The failure came before the driver ran, so the old view is still in the table and
            // still the client's single mapping.
            if (*Slot != nullptr) {
                EXPECT_EQ(Client.Mappings().size(), 1u) << KhSiteText(Site);
                continue;
            }
            // The driver released the old view and then failed to make the new one. The status
            // must be STATUS_INSUFFICIENT_RESOURCES and the client must hold no mapping. The local
            // View and Cookie are cleared to match.
            ViewFailures++;
            EXPECT_EQ(Status, STATUS_INSUFFICIENT_RESOURCES) << KhSiteText(Site);
            EXPECT_TRUE(Client.Mappings().empty()) << KhSiteText(Site);
            View = nullptr;
            Cookie = 0;
        }
        // Three sites of the remap belong to the new view: its record, its MDL and its mapping.
        EXPECT_EQ(ViewFailures, 3u) << "the view's record, the MDL and the mapping";
    }
}

/* A map that reaches the driver after its handle's cleanup (another thread
 * of the process closed it meanwhile) would make a view nothing releases:
 * refused like an allocation of 2/5, with no view and a zero address. */
TEST_F(ControlRequestTest, AMapAfterTheHandlesCleanupIsRefused)
{
    ControlClient &Client = OpenAsio();
    // The dispatch below runs directly, not as an IRP. The scope puts it in the client's process
    // context, as a request from that client would be.
    KhProcessScope InClient(Client.Process());
    FILE_OBJECT Closing{};
    // A local file object is cleaned up before any map is made, standing for a handle closed by
    // another thread before this request arrived.
    CoreCleanupFile(Core(), &Closing);
    for (ULONG Category : {CONTROL_CATEGORY_PANEL, CONTROL_CATEGORY_ASIO}) {
        CONTROL_REQUEST Request = MakeRequest(Category, Category == CONTROL_CATEGORY_PANEL ? CONTROL_PANEL_MAP_METERS
                                                                                          : CONTROL_ASIO_MAP_METERS);
        Request.Flag = CONTROL_MAP_VIEW;
        Request.MeterAddress = 0x1111;
        Request.MeterCookie = 0x2222;
        // Both categories refuse with STATUS_FILE_CLOSED and zero the returned address and cookie,
        // so the caller is left with nothing to write through.
        EXPECT_EQ(ControlRequestDispatch(Core(), &Request, &Closing), STATUS_FILE_CLOSED) << Category;
        EXPECT_EQ(Request.MeterAddress, 0u) << Category;
        EXPECT_EQ(Request.MeterCookie, 0u) << Category;
    }
    EXPECT_TRUE(Client.Mappings().empty());
    EXPECT_EQ(Core()->ViewA, nullptr);
    EXPECT_EQ(Core()->ViewB, nullptr);
    // Pairs with the cleanup above, closing the local file object after the checks.
    CoreCloseFile(&Closing);
}

/* ---- event slots -------------------------------------------------------------- */

TEST_F(ControlRequestTest, EventSlotsHoldReferencedEventsOnly)
{
    // Each entry names a command that fills an event slot. Only the ASIO command reads its handle
    // from EventHandle10; the panel commands read EventHandle.
    ControlClient &Client = OpenPanel();
    struct SLOT_COMMAND {
        ULONG Category;
        ULONG Command;
        ULONG Slot;
        bool AtOffset10;
    } Commands[] = {
        {CONTROL_CATEGORY_ASIO, CONTROL_ASIO_SET_EVENT, CONTROL_EVENT_BUFFER_SWITCH, true},
        {CONTROL_CATEGORY_PANEL, CONTROL_PANEL_SET_NOTIFY_EVENT, CONTROL_EVENT_NOTIFY, false},
        {CONTROL_CATEGORY_PANEL, CONTROL_PANEL_SET_REMOVAL_EVENT, CONTROL_EVENT_REMOVAL, false},
    };
    HANDLE First = Client.CreateEvent();
    HANDLE Second = Client.CreateEvent();
    PKEVENT FirstObject = Client.EventObject(First);
    PKEVENT SecondObject = Client.EventObject(Second);
    // Baseline reference counts. A filled slot must add exactly one reference, and every way of
    // emptying a slot must give it back.
    LONG_PTR FirstCount = KhObjectReferenceCount(FirstObject);
    LONG_PTR SecondCount = KhObjectReferenceCount(SecondObject);

    for (const SLOT_COMMAND &Command : Commands) {
        auto Set = [&](ULONG64 Handle) {
            CONTROL_REQUEST Request = MakeRequest(Command.Category, Command.Command);
            (Command.AtOffset10 ? Request.EventHandle10 : Request.EventHandle) = Handle;
            return Client.Send(Request);
        };
        PKEVENT &Slot = Core()->EventSlots[Command.Slot];

        EXPECT_EQ(Set(reinterpret_cast<ULONG64>(First)), STATUS_SUCCESS);
        EXPECT_EQ(Slot, FirstObject);
        EXPECT_EQ(KhObjectReferenceCount(FirstObject), FirstCount + 1);

        /* Replacing a slot releases what it held. */
        EXPECT_EQ(Set(reinterpret_cast<ULONG64>(Second)), STATUS_SUCCESS);
        EXPECT_EQ(Slot, SecondObject);
        EXPECT_EQ(KhObjectReferenceCount(FirstObject), FirstCount);

        /* A handle that names no event of the caller empties the slot. */
        EXPECT_EQ(Set(reinterpret_cast<ULONG64>(Client.DeviceHandle())), STATUS_OBJECT_TYPE_MISMATCH);
        EXPECT_EQ(Slot, nullptr);
        EXPECT_EQ(KhObjectReferenceCount(SecondObject), SecondCount);
        EXPECT_EQ(Set(reinterpret_cast<ULONG64>(First)), STATUS_SUCCESS);
        // A value the test expects to name no open handle gives STATUS_INVALID_HANDLE. It also
        // clears the slot that First had just filled.
        EXPECT_EQ(Set(0x7FF0), STATUS_INVALID_HANDLE);
        EXPECT_EQ(Slot, nullptr);
        EXPECT_EQ(KhObjectReferenceCount(FirstObject), FirstCount);

        EXPECT_EQ(Set(reinterpret_cast<ULONG64>(First)), STATUS_SUCCESS);
        // A handle of 0 is the way to empty a slot on purpose, and it succeeds.
        EXPECT_EQ(Set(0), STATUS_SUCCESS);
        EXPECT_EQ(Slot, nullptr);
        EXPECT_EQ(KhObjectReferenceCount(FirstObject), FirstCount);
    }

    /* A reference still held goes with the core. */
    CONTROL_REQUEST Notify = MakeRequest(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_SET_NOTIFY_EVENT);
    Notify.EventHandle = reinterpret_cast<ULONG64>(First);
    ASSERT_EQ(Client.Send(Notify), STATUS_SUCCESS);
    PCONTROL_CORE TheCore = Core();
    CoreStop(TheCore);
    EXPECT_EQ(TheCore->EventSlots[CONTROL_EVENT_NOTIFY], nullptr);
    EXPECT_EQ(KhObjectReferenceCount(FirstObject), FirstCount);
    EXPECT_FALSE(Client.Signalled(First)) << "CoreStop with slot 3 empty signals nothing";
}

TEST_F(ControlRequestTest, NotifyEventFollowsARateRequestAndTheStreamsRestart)
{
    ControlClient &PanelClient = OpenPanel();
    ControlClient &AsioClient = OpenAsio();
    HANDLE Notify = PanelClient.CreateEvent();
    CONTROL_REQUEST SetNotify = MakeRequest(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_SET_NOTIFY_EVENT);
    SetNotify.EventHandle = reinterpret_cast<ULONG64>(Notify);
    ASSERT_EQ(PanelClient.Send(SetNotify), STATUS_SUCCESS);

    // The rate is set through the ASIO category while the event belongs to the panel client. The
    // panel's notify event must fire whichever client changes the rate.
    CONTROL_REQUEST Rate = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_SET_SAMPLE_RATE);
    Rate.SampleRate = 96000;
    ASSERT_EQ(AsioClient.Send(Rate), STATUS_SUCCESS);
    EXPECT_TRUE(PanelClient.Signalled(Notify));
    EXPECT_EQ(Device->sampleRate(kInEndpoint), 96000u);
    EXPECT_EQ(Meter()->SampleRate, 96000u);
    EXPECT_EQ(PanelClient.GetMixerState().SampleRate, 96000u);
    ASSERT_EQ(Engine()->Streaming, 1u);
    // Frames are counted over ten bus steps. An expected 960 ± 96 is 96 frames a step, with a
    // tenth of it allowed either way.
    uint64_t FramesBefore = Device->streamStats(kInEndpoint).frames;
    Bus->step(10);
    EXPECT_NEAR(static_cast<double>(Device->streamStats(kInEndpoint).frames - FramesBefore), 960.0, 96.0)
        << "capture runs at the new rate";

    /* A rate the device has not got is refused before anything changes. */
    Device->clearControlLog();
    Rate.SampleRate = 22050;
    EXPECT_EQ(AsioClient.Send(Rate), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(ControlLog().empty());
    EXPECT_EQ(Meter()->SampleRate, 96000u);
    EXPECT_FALSE(PanelClient.Signalled(Notify));
}

/* ---- buffer size, activity, streaming ------------------------------------------- */

TEST_F(ControlRequestTest, BufferSizeCommands)
{
    ControlClient &Client = OpenPanel();
    // A WaveRT render ring on channel 0, registered and set active, lets the cases see how a
    // running WaveRT channel affects a size change.
    ClientRingStorage Ring;
    EngineRegisterRing(Engine(), CLIENT_WAVERT, ENGINE_DIRECTION_RENDER, 0, &Ring.Header);
    EngineSetChannelState(Engine(), CLIENT_WAVERT, ENGINE_DIRECTION_RENDER, 0, TRUE);

    struct CASE {
        ULONG Frames;
        ULONG Refuse;
        NTSTATUS Status;
        ULONG Result;
    } Cases[] = {
        {31, 0, STATUS_INVALID_PARAMETER, 256},
        {64, 1, STATUS_INVALID_PARAMETER, 256}, /* a WaveRT channel runs */
        {5000, 0, STATUS_SUCCESS, 1024},
        {300, 2, STATUS_SUCCESS, 300},
        {64, 0, STATUS_SUCCESS, 64},
    };
    for (const CASE &Case : Cases) {
        // Set to a non-zero index before each case, so a restart that resets the ring shows as 0.
        Ring.Header.WriteIndex = 40;
        CONTROL_REQUEST Set = MakeRequest(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_SET_BUFFER_SIZE);
        Set.BufferFrames = Case.Frames;
        Set.RefuseWhileActive = Case.Refuse;
        EXPECT_EQ(Client.Send(Set), Case.Status) << Case.Frames;
        CONTROL_REQUEST Get = MakeRequest(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_GET_BUFFER_SIZE);
        ASSERT_EQ(Client.Send(Get), STATUS_SUCCESS);
        EXPECT_EQ(Get.BufferFrames, Case.Result);
        EXPECT_EQ(Meter()->BufferSize, Case.Result);
        if (Case.Status == STATUS_SUCCESS) {
            /* Restarted at the new size; the running WaveRT ring starts over. */
            EXPECT_EQ(Engine()->Streaming, 1u);
            EXPECT_EQ(BlockRingFrames(Engine()->RenderBlockRing), Case.Result);
            EXPECT_EQ(Ring.Header.WriteIndex, 0u);
            EXPECT_NE(EngineChannelActive(Engine(), CLIENT_WAVERT, ENGINE_DIRECTION_RENDER, 0), 0u);
            // A successful size change is also stored. The stored value must be one MIXER_STATE
            // carrying the new BufferSize.
            std::vector<UCHAR> Stored = StoredValue();
            ASSERT_EQ(Stored.size(), sizeof(MIXER_STATE));
            EXPECT_EQ(reinterpret_cast<const MIXER_STATE *>(Stored.data())->BufferSize, Case.Result);
        }
    }
    // Unregistered before the test returns, so the engine keeps no pointer into Ring's storage
    // once the local goes away.
    EngineRegisterRing(Engine(), CLIENT_WAVERT, ENGINE_DIRECTION_RENDER, 0, nullptr);
}

TEST_F(ControlRequestTest, QueryActivityAndStopStreaming)
{
    SetUpAsio();
    ControlClient &Client = *Asio;
    // ASIO render channels 0 and 1 and capture channel 0 are started, so the activity query has
    // one active client to report.
    ASSERT_EQ(RunAsio(Client, 0x3, 0x1, 1), STATUS_SUCCESS);
    struct CASE {
        ULONG Client;
        LONG Selector;
        ULONG Reply;
    } Cases[] = {
        {4, 0, 3},  /* the first active client, plus one */
        {99, -1, 3},
        {CLIENT_ASIO, -1, 1},
        {CLIENT_ASIO, 0, 1},
        {CLIENT_ASIO, 1, 1},
        {CLIENT_WAVERT, -1, 0},
        {CLIENT_INPUT, 1, 0},
    };
    for (const CASE &Case : Cases) {
        CONTROL_REQUEST Request = MakeRequest(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_QUERY_ACTIVITY);
        Request.ActivityClient = Case.Client;
        Request.DirectionSelector = Case.Selector;
        ASSERT_EQ(Client.Send(Request), STATUS_SUCCESS);
        EXPECT_EQ(Request.ActivityReply, Case.Reply) << Case.Client << " " << Case.Selector;
    }
    // With the ASIO channels stopped, client 4 replies 0, so no client is counted as active.
    ASSERT_EQ(RunAsio(Client, 0x3, 0x1, 0), STATUS_SUCCESS);
    CONTROL_REQUEST Activity = MakeRequest(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_QUERY_ACTIVITY);
    Activity.ActivityClient = 4;
    ASSERT_EQ(Client.Send(Activity), STATUS_SUCCESS);
    EXPECT_EQ(Activity.ActivityReply, 0u);

    CONTROL_REQUEST Stop = MakeRequest(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_STOP_STREAMING);
    // The stop ends streaming, drops the render stream and returns interfaces 2 and 3 to alternate
    // setting 0.
    ASSERT_EQ(Client.Send(Stop), STATUS_SUCCESS);
    EXPECT_EQ(Engine()->Streaming, 0u);
    EXPECT_EQ(Engine()->RenderStream, nullptr);
    EXPECT_EQ(Device->alternateSetting(2), 0);
    EXPECT_EQ(Device->alternateSetting(3), 0);

    /* 2/8 with a restart flag brings it back. */
    CONTROL_REQUEST Restart = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_RESTART);
    Restart.OnOff = 1;
    ASSERT_EQ(Client.Send(Restart), STATUS_SUCCESS);
    EXPECT_EQ(Engine()->Streaming, 1u);
    EXPECT_EQ(Device->alternateSetting(2), 2);
}

/* ---- the ASIO client --------------------------------------------------------- */

TEST_F(ControlRequestTest, AsioRunMaskAndBusyQuery)
{
    SetUpAsio();
    ControlClient &Client = *Asio;
    HANDLE Switch = Client.CreateEvent();
    CONTROL_REQUEST SetEvent = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_SET_EVENT);
    // The ASIO event command takes its handle at EventHandle10, and starting a run is expected to
    // signal it.
    SetEvent.EventHandle10 = reinterpret_cast<ULONG64>(Switch);
    ASSERT_EQ(Client.Send(SetEvent), STATUS_SUCCESS);

    // Preset to a non-zero value so the reset to 0 by a successful run is visible.
    Meter()->AsioFrames = 500;
    CONTROL_REQUEST Run = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_RUN);
    Run.RenderBits = 0x3;
    Run.CaptureBits = 0x2;
    Run.OnOff = 1;
    ASSERT_EQ(Client.Send(Run), STATUS_SUCCESS);
    // The run writes 0 back into OnOff on success, so the client reads a changed word and not its
    // own 1.
    EXPECT_EQ(Run.OnOff, 0u);
    EXPECT_EQ(Engine()->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_RENDER], 0x3u);
    EXPECT_EQ(Engine()->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_CAPTURE], 0x2u);
    EXPECT_EQ(Meter()->AsioFrames, 0u);
    EXPECT_TRUE(Client.Signalled(Switch)) << "starting signals CONTROL_EVENT_BUFFER_SWITCH";

    /* Busy while the masks are set and the watchdog runs. */
    Meter()->AsioWatchdog = 20;
    CONTROL_REQUEST Busy = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_QUERY_BUSY);
    ASSERT_EQ(Client.Send(Busy), STATUS_SUCCESS);
    EXPECT_EQ(Busy.OnOff, 20u);

    /* Buffer switches signal the event and run the watchdog down. */
    Bus->step(200);
    EXPECT_TRUE(Client.Signalled(Switch));
    ASSERT_EQ(Client.Send(Busy), STATUS_SUCCESS);
    EXPECT_EQ(Busy.OnOff, 0u);

    /* 2/4 stops the channels it names; channels past the tables' two are
     * refused without a change. */
    CONTROL_REQUEST Mask = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_SET_CHANNEL_MASK);
    // Bit 2 names a channel the tables lack. The whole request is refused and the render mask
    // stays 0x3.
    Mask.AsioChannelMask = 0x4;
    Mask.OnOff = 0;
    EXPECT_EQ(Client.Send(Mask), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Engine()->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_RENDER], 0x3u);
    // The low 16 bits name render channels and the high 16 bits name capture channels. With OnOff
    // 0, render 0x3 loses bit 0 and becomes 0x2, and capture 0x2 loses bit 1 and becomes 0.
    Mask.AsioChannelMask = 0x1 | (0x2u << 16);
    ASSERT_EQ(Client.Send(Mask), STATUS_SUCCESS);
    EXPECT_EQ(Engine()->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_RENDER], 0x2u);
    EXPECT_EQ(Engine()->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_CAPTURE], 0x0u);

    CONTROL_REQUEST Take = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_TAKE_FLAG);
    // Any value in OnOff comes back as 0 from the take-flag command.
    Take.OnOff = 9;
    ASSERT_EQ(Client.Send(Take), STATUS_SUCCESS);
    EXPECT_EQ(Take.OnOff, 0u);
}

/* Inputs a client may send that the device cannot use: refused with
 * nothing changed, or clamped to what the device has. */
TEST_F(ControlRequestTest, UnsoundSizesMasksAndAttenuationsAreRefusedOrClamped)
{
    SetUpAsio();
    ControlClient &Client = *Asio;
    ControlClient &Pan = OpenPanel();
    ASSERT_EQ(RunAsio(Client, 0x3, 0x3, 1), STATUS_SUCCESS);
    // One device allows a buffer of four rings at most. The allocation cases probe one byte past
    // it, the largest ULONG, and the bound itself.
    const ULONG MaxBytes = 4 * ASIO_RING_BYTES; /* a ring for each of the device's channels */

    struct ALLOC_CASE {
        ULONG Bytes;
        NTSTATUS Status;
    } const Allocations[] = {{MaxBytes + 1, STATUS_INVALID_PARAMETER},
                             {0xFFFFFFFF, STATUS_INVALID_PARAMETER},
                             {MaxBytes, STATUS_SUCCESS}};
    for (const ALLOC_CASE &C : Allocations) {
        SCOPED_TRACE(C.Bytes);
        // Cleared before each case so a refusal is due to size, not to the busy check that returns
        // STATUS_UNSUCCESSFUL.
        Meter()->AsioWatchdog = 0;
        // Preset to a non-zero value so a refusal is shown to write 0 there.
        ULONG64 Address = 0xBAD;
        ULONG64 BlocksBefore = KhPoolTagStats(POOL_TAG_ASIO_BUFFER).Blocks;
        EXPECT_EQ(AllocateAsioBuffer(Client, C.Bytes, AsioKey, &Address), C.Status);
        if (C.Status == STATUS_SUCCESS) {
            EXPECT_NE(Address, 0u);
        } else {
            EXPECT_EQ(Address, 0u) << "no buffer";
            EXPECT_EQ(KhPoolTagStats(POOL_TAG_ASIO_BUFFER).Blocks, BlocksBefore) << "the old buffer stays";
        }
    }

    /* 2/7 refuses the channels the device does not have, as 2/4 does. */
    struct RUN_CASE {
        ULONG RenderBits, CaptureBits;
    } const Runs[] = {{0x4, 0x3}, {0x3, 0x80000000}, {0x3, 0x3}};
    for (const RUN_CASE &C : Runs) {
        // A run whose masks carry any bit outside 0x3 is refused and leaves both masks at the 0x3
        // set earlier. The accepted stop then clears both to 0.
        NTSTATUS Expected = (C.RenderBits | C.CaptureBits) & ~0x3u ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
        EXPECT_EQ(RunAsio(Client, C.RenderBits, C.CaptureBits, 0), Expected) << C.RenderBits << " " << C.CaptureBits;
        ULONG Left = Expected == STATUS_SUCCESS ? 0x0u : 0x3u;
        EXPECT_EQ(Engine()->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_RENDER], Left);
        EXPECT_EQ(Engine()->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_CAPTURE], Left);
    }

    /* An attenuation outside the device's range is clamped before it goes
     * on the wire, and stored clamped. */
    struct ATTENUATION_CASE {
        LONG Asked, Stored;
        int16_t DeviceVolume;
    } const Attenuations[] = {{12, 12, -12}, {INT_MIN, 0, 0}, {-5, 0, 0}, {65536, 0x7FFF, -0x7FFF}, {42, 42, -42}};
    for (const ATTENUATION_CASE &C : Attenuations) {
        SCOPED_TRACE(C.Asked);
        MIXER_STATE State = Pan.GetMixerState();
        State.Attenuation[0] = State.Attenuation[1] = C.Asked;
        ASSERT_EQ(Pan.SetMixerState(State), STATUS_SUCCESS);
        EXPECT_EQ(Pan.GetMixerState().Attenuation[0], C.Stored);
        EXPECT_EQ(Device->volume(1), C.DeviceVolume);
        EXPECT_EQ(Device->volume(2), C.DeviceVolume);
    }
}

TEST_F(ControlRequestTest, ABusyAsioClientKeepsItsBufferUntilTheWatchdogRunsDown)
{
    SetUpAsio();
    ControlClient &Client = *Asio;
    // Render channels run and the watchdog is non-zero, so the client counts as busy.
    ASSERT_EQ(RunAsio(Client, 0x3, 0, 1), STATUS_SUCCESS);
    Meter()->AsioWatchdog = 20;

    ULONG64 Address = 0xDEAD;
    // While busy, a new allocation fails with STATUS_UNSUCCESSFUL and a zero address. No
    // deallocation is logged, so the old buffer survives.
    EXPECT_EQ(AllocateAsioBuffer(Client, 4 * ASIO_RING_BYTES, AsioKey, &Address), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Address, 0u);
    EXPECT_EQ(LogCount("ELSE ASIO DEALLOCATE Clear"), 0u);
    // The two mappings are view B and the buffer.
    EXPECT_EQ(Client.Mappings().size(), 2u) << "the view and the buffer stay";

    // Enough steps for the buffer switches to bring the watchdog to 0, after which a smaller
    // allocation replaces the buffer.
    Bus->step(200); /* more than 20 ASIO periods of 256 frames */
    ASSERT_EQ(Meter()->AsioWatchdog, 0);
    EXPECT_EQ(AllocateAsioBuffer(Client, 2 * ASIO_RING_BYTES, AsioKey, &Address), STATUS_SUCCESS);
    EXPECT_NE(Address, 0u);
    char Text[64];
    // The expected log line carries the key's low 32 bits in hex, because the key is cast to
    // ULONG.
    snprintf(Text, sizeof(Text), "ELSE ASIO DEALLOCATE Clear %X\n", static_cast<ULONG>(AsioKey));
    EXPECT_EQ(LogCount(Text), 1u);
    EXPECT_EQ(Client.Mappings().size(), 2u) << "the old buffer went, the new one came";
}

TEST_F(ControlRequestTest, AnotherKeyEvictsTheBufferAndItsRingsButNotItsPages)
{
    SetUpAsio();
    // A ring at the buffer's second ring-sized slot is registered for render channel 1, so
    // eviction has a ring entry to clear.
    ASSERT_EQ(SetChannelRing(*Asio, ENGINE_DIRECTION_RENDER, 1, AsioBuffer + ASIO_RING_BYTES, AsioKey),
              STATUS_SUCCESS);
    ASSERT_NE(AsioRing(ENGINE_DIRECTION_RENDER, 1), nullptr);
    /* A buffer is three blocks: the record, the buffer and its mapping. */
    ASSERT_EQ(KhPoolTagStats(POOL_TAG_ASIO_BUFFER).Blocks, 3u);

    /* A second ASIO client in its own process takes the buffer over. */
    ControlClient Second(*Machine, "SecondHost");
    ULONG64 SecondKey = 0;
    // The key for an allocation need not come from view B: this client uses its panel view's
    // cookie.
    ASSERT_NE(Second.MapMeters(CONTROL_CATEGORY_PANEL, &SecondKey), nullptr);
    ULONG64 Address = 0;
    ASSERT_EQ(AllocateAsioBuffer(Second, ASIO_RING_BYTES, SecondKey, &Address), STATUS_SUCCESS);
    EXPECT_NE(Address, 0u);
    // Taking the buffer over also clears the first client's ring from the engine table.
    EXPECT_EQ(AsioRing(ENGINE_DIRECTION_RENDER, 1), nullptr) << "the ring table is cleared with the buffer";
    EXPECT_EQ(Second.Mappings().size(), 2u);

    /* The first client's pages stay mapped and alive until it lets them go:
     * it reads and writes them as before. */
    ASSERT_EQ(Asio->Mappings().size(), 2u) << "the evicted buffer stays mapped in its owner";
    // The evicted client's user pages stay writable and read back what was written.
    auto *Rings = reinterpret_cast<volatile ULONG *>(AsioBuffer);
    Rings[0] = 0x1234;
    EXPECT_EQ(Rings[0], 0x1234u);
    // The evicted buffer still counts two blocks under the tag, and the new buffer counts three.
    EXPECT_EQ(KhPoolTagStats(POOL_TAG_ASIO_BUFFER).Blocks, 2u + 3u) << "the old buffer is alive";

    /* Its stream commands are refused now: its rings do not register, and
     * nothing it sends takes the second client's buffer or rings away. */
    ASSERT_EQ(SetChannelRing(Second, ENGINE_DIRECTION_RENDER, 1, Address, SecondKey), STATUS_SUCCESS);
    // Commands from the evicted client carrying its old key are refused with STATUS_DEVICE_BUSY.
    // That holds whether they register a ring or clear one with address 0.
    EXPECT_EQ(SetChannelRing(*Asio, ENGINE_DIRECTION_RENDER, 0, AsioBuffer, AsioKey), STATUS_DEVICE_BUSY);
    EXPECT_EQ(SetChannelRing(*Asio, ENGINE_DIRECTION_RENDER, 1, 0, AsioKey), STATUS_DEVICE_BUSY);
    EXPECT_EQ(AsioRing(ENGINE_DIRECTION_RENDER, 0), nullptr);
    EXPECT_NE(AsioRing(ENGINE_DIRECTION_RENDER, 1), nullptr) << "the second client's ring stays";
    for (ULONG Command : {CONTROL_ASIO_SET_EVENT, CONTROL_ASIO_RUN}) {
        CONTROL_REQUEST Refused = MakeRequest(CONTROL_CATEGORY_ASIO, Command);
        EXPECT_EQ(Asio->Send(Refused), STATUS_DEVICE_BUSY) << Command;
    }
    EXPECT_EQ(Second.Mappings().size(), 2u);
    EXPECT_EQ(KhPoolTagStats(POOL_TAG_ASIO_BUFFER).Blocks, 2u + 3u);

    /* Its own free releases its old buffer and, with the view's address and
     * cookie and +0x0C 0, its view B; the second client's pages stay. */
    CONTROL_REQUEST Free = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_ALLOC_BUFFER);
    // A free: no bytes and no key. MeterAddress non-zero with the view's cookie also releases view
    // B, and Flag 0 marks the unmap.
    Free.BufferBytes = 0;
    Free.AsioClientKey = 0;
    Free.Flag = 0;
    Free.MeterAddress = 1;
    Free.MeterCookie = AsioKey;
    ASSERT_EQ(Asio->Send(Free), STATUS_SUCCESS);
    EXPECT_TRUE(Asio->Mappings().empty());
    EXPECT_EQ(Core()->ViewB, nullptr);
    EXPECT_EQ(Second.Mappings().size(), 2u) << "the buffer of another client is not the caller's to free";
    // Only the second client's three blocks remain after the first client's free.
    EXPECT_EQ(KhPoolTagStats(POOL_TAG_ASIO_BUFFER).Blocks, 3u);

    /* The owner's free (any key) releases it. */
    Free.MeterAddress = 0;
    ASSERT_EQ(Second.Send(Free), STATUS_SUCCESS);
    EXPECT_EQ(Second.Mappings().size(), 1u) << "its panel view stays";
    EXPECT_EQ(KhPoolTagStats(POOL_TAG_ASIO_BUFFER).Blocks, 0u);
}

/*
 * A view taken over by another process stays mapped, at the same pages, in
 * the process that made it; that process's own next map or unmap of it
 * releases it, in its own context.
 */
TEST_F(ControlRequestTest, AnotherProcessTakesAViewOverWithoutUnmappingIt)
{
    for (ULONG Category : {CONTROL_CATEGORY_PANEL, CONTROL_CATEGORY_ASIO}) {
        SCOPED_TRACE(Category == CONTROL_CATEGORY_PANEL ? "view A" : "view B");
        // Points at the core's view A or view B field, matching the category being run.
        PCONTROL_USER_VIEW *Slot = Category == CONTROL_CATEGORY_PANEL ? &Core()->ViewA : &Core()->ViewB;
        ControlClient First(*Machine, "FirstClient");
        ControlClient Second(*Machine, "SecondClient");
        ASSERT_TRUE(First.Opened() && Second.Opened());
        PMETER_BLOCK FirstView = First.MapMeters(Category);
        ASSERT_NE(FirstView, nullptr);
        PMETER_BLOCK SecondView = Second.MapMeters(Category);
        ASSERT_NE(SecondView, nullptr);
        // The table now records the second client's user address. The first client's view is not
        // unmapped by the takeover.
        EXPECT_EQ((*Slot)->UserAddress, reinterpret_cast<ULONG64>(SecondView));

        ASSERT_EQ(First.Mappings().size(), 1u) << "the first view is still mapped";
        // A write from the kernel side and a write through the first view both show in every view,
        // so all of them map the one MeterBlock.
        Meter()->AsioFrames = 41;
        EXPECT_EQ(FirstView->AsioFrames, 41u);
        FirstView->AsioFrames = 42;
        EXPECT_EQ(SecondView->AsioFrames, 42u) << "both views show the one MeterBlock";

        CONTROL_REQUEST Unmap = MakeRequest(Category, Category == CONTROL_CATEGORY_PANEL ? CONTROL_PANEL_MAP_METERS
                                                                                          : CONTROL_ASIO_MAP_METERS);
        Unmap.Flag = 0;
        // The first client's own unmap releases its mapping in its own context, leaving the second
        // client's view and the table entry alone.
        ASSERT_EQ(First.Send(Unmap), STATUS_SUCCESS);
        EXPECT_TRUE(First.Mappings().empty()) << "its own unmap released it";
        EXPECT_EQ(Second.Mappings().size(), 1u);
        EXPECT_EQ(SecondView->SampleRate, 48000u);
        EXPECT_NE(*Slot, nullptr) << "the second client's view is still the table's";
    }
}

/*
 * A client keeps reading and writing its MeterBlock views and its buffer
 * while other processes take the views and the buffer over, again and
 * again, and end: its pages stay mapped and alive throughout.
 */
TEST_F(ControlRequestTest, AnEvictedClientKeepsUsingItsPages)
{
    SetUpAsio();
    // The ASIO view's user address is read from the table, since SetUpAsio does not keep it.
    auto *AsioView = reinterpret_cast<volatile METER_BLOCK *>(Core()->ViewB->UserAddress);
    ControlClient &PanelClient = OpenPanel();
    auto *PanelView = reinterpret_cast<volatile METER_BLOCK *>(PanelClient.MapMeters(CONTROL_CATEGORY_PANEL));
    ASSERT_NE(PanelView, nullptr);
    auto *Rings = reinterpret_cast<volatile ULONG *>(AsioBuffer);

    std::atomic<bool> Stop{false};
    std::atomic<ULONG> Rounds{0};
    // A second thread keeps touching the ring memory and both views. If a view ever shows values
    // other than the fixture's 48000 rate and 256 buffer size, the test fails.
    std::thread User([&] {
        for (ULONG Value = 1; !Stop.load(); Value++) {
            // The index cycles over the ULONGs of one ring, so every write stays inside the first
            // ring of the buffer.
            Rings[Value % (ASIO_RING_BYTES / sizeof(ULONG))] = Value;
            PanelView->MeterEnable = 1;
            AsioView->AsioWatchdog = 0;
            if (PanelView->SampleRate != 48000u || AsioView->BufferSize != 256u) {
                ADD_FAILURE() << "a view shows something else";
                return;
            }
            Rounds++;
        }
    });
    // Each round, a new process takes view A, view B and the buffer, then ends when Other goes out
    // of scope at the end of the iteration.
    for (int Round = 0; Round < 20; Round++) {
        ControlClient Other(*Machine, "OtherHost");
        ULONG64 Key = 0;
        ASSERT_NE(Other.MapMeters(CONTROL_CATEGORY_PANEL), nullptr);
        ASSERT_NE(Other.MapMeters(CONTROL_CATEGORY_ASIO, &Key), nullptr);
        ULONG64 Address = 0;
        ASSERT_EQ(AllocateAsioBuffer(Other, ASIO_RING_BYTES, Key, &Address), STATUS_SUCCESS);
        Bus->step(1);
    }
    // Waits until the user thread has done at least 1000 rounds, so the accesses overlap the
    // takeovers and not just their aftermath.
    while (Rounds.load() < 1000) {
        std::this_thread::yield();
    }
    Stop = true;
    User.join();

    EXPECT_EQ(PanelClient.Mappings().size(), 1u);
    EXPECT_EQ(Asio->Mappings().size(), 2u);
    // Every Other released its views when it ended, and the original clients' views had already
    // been taken over, so both table slots are empty.
    EXPECT_EQ(Core()->ViewA, nullptr) << "every taker released its own views as it ended";
    EXPECT_EQ(Core()->ViewB, nullptr);
}

/*
 * A client that ends without releasing anything (it exits or is killed)
 * leaves nothing behind: its handle's cleanup, in its own context, releases
 * what it mapped, before any other client comes.
 */
TEST_F(ControlRequestTest, AClientThatEndsLeavesNothingBehind)
{
    // Baselines for buffers, work areas and the tag the Events count reads. Each holding must end
    // back at these numbers.
    const ULONG Buffers = KhPoolTagStats(POOL_TAG_ASIO_BUFFER).Blocks;
    const ULONG WorkBlocks = KhPoolTagStats(POOL_TAG_WORK_AREA).Blocks;
    const ULONG Events = KhPoolTagStats('tnvE').Blocks;
    enum HOLDING { PANEL_VIEW, ASIO_VIEW, STREAMING_BUFFER, EVICTED_BUFFER };
    // Each pass ends a client that holds something different: the panel view with a notify event,
    // view B alone, a streaming buffer with rings, an event and running channels, or such a buffer
    // taken over by another client.
    for (HOLDING Holding : {PANEL_VIEW, ASIO_VIEW, STREAMING_BUFFER, EVICTED_BUFFER}) {
        SCOPED_TRACE(Holding);
        ControlClient Client(*Machine, "EndingClient");
        std::unique_ptr<ControlClient> Taker;
        ULONG64 Key = 0;
        ULONG64 Address = 0;
        if (Holding == PANEL_VIEW) {
            ASSERT_NE(Client.MapMeters(CONTROL_CATEGORY_PANEL), nullptr);
            CONTROL_REQUEST Notify = MakeRequest(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_SET_NOTIFY_EVENT);
            Notify.EventHandle = reinterpret_cast<ULONG64>(Client.CreateEvent());
            ASSERT_EQ(Client.Send(Notify), STATUS_SUCCESS);
        } else {
            ASSERT_NE(Client.MapMeters(CONTROL_CATEGORY_ASIO, &Key), nullptr);
        }
        if (Holding == STREAMING_BUFFER || Holding == EVICTED_BUFFER) {
            ASSERT_EQ(AllocateAsioBuffer(Client, 4 * ASIO_RING_BYTES, Key, &Address), STATUS_SUCCESS);
            ASSERT_EQ(SetChannelRing(Client, ENGINE_DIRECTION_RENDER, 0, Address, Key), STATUS_SUCCESS);
            // The capture ring starts two rings into the buffer, keeping it apart from the render
            // ring at the start.
            ASSERT_EQ(SetChannelRing(Client, ENGINE_DIRECTION_CAPTURE, 0, Address + 2 * ASIO_RING_BYTES, Key),
                      STATUS_SUCCESS);
            CONTROL_REQUEST SetEvent = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_SET_EVENT);
            SetEvent.EventHandle10 = reinterpret_cast<ULONG64>(Client.CreateEvent());
            ASSERT_EQ(Client.Send(SetEvent), STATUS_SUCCESS);
            ASSERT_EQ(RunAsio(Client, 0x1, 0x1, 1), STATUS_SUCCESS);
            Bus->step(20);
        }
        if (Holding == EVICTED_BUFFER) {
            Taker = std::make_unique<ControlClient>(*Machine, "TakingClient");
            ULONG64 TakerKey = 0;
            ULONG64 TakerAddress = 0;
            ASSERT_NE(Taker->MapMeters(CONTROL_CATEGORY_ASIO, &TakerKey), nullptr);
            ASSERT_EQ(AllocateAsioBuffer(*Taker, ASIO_RING_BYTES, TakerKey, &TakerAddress), STATUS_SUCCESS);
        }
        ASSERT_FALSE(Client.Mappings().empty());

        // The client ends without sending any release. Stepping the bus lets its handle's cleanup
        // and the stream stop take effect.
        Client.Exit();
        Bus->step(20);
        // In the taken-over case, only the taker's three blocks, view B and running channels
        // remain until the taker is destroyed as well.
        if (Holding == EVICTED_BUFFER) {
            EXPECT_EQ(KhPoolTagStats(POOL_TAG_ASIO_BUFFER).Blocks, Buffers + 3) << "only the taker's buffer";
            EXPECT_NE(Core()->ViewB, nullptr) << "the taker's view stays";
            EXPECT_NE(Engine()->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_RENDER], 0u)
                << "the channels are the taker's now";
            Taker.reset();
        }
        EXPECT_EQ(KhPoolTagStats(POOL_TAG_ASIO_BUFFER).Blocks, Buffers);
        EXPECT_EQ(KhPoolTagStats(POOL_TAG_WORK_AREA).Blocks, WorkBlocks);
        EXPECT_EQ(Core()->ViewA, nullptr);
        EXPECT_EQ(Core()->ViewB, nullptr);
        EXPECT_EQ(Core()->EventSlots[CONTROL_EVENT_NOTIFY], nullptr);
        EXPECT_EQ(Core()->EventSlots[CONTROL_EVENT_BUFFER_SWITCH], nullptr);
        EXPECT_EQ(KhPoolTagStats('tnvE').Blocks, Events) << "no event of the client is held";
        if (Holding == STREAMING_BUFFER) {
            EXPECT_EQ(AsioRing(ENGINE_DIRECTION_RENDER, 0), nullptr);
            EXPECT_EQ(AsioRing(ENGINE_DIRECTION_CAPTURE, 0), nullptr);
            EXPECT_EQ(Engine()->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_RENDER], 0u) << "its channels stopped";
            EXPECT_EQ(Engine()->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_CAPTURE], 0u);
        }
    }
}

/* A handle closed while another thread of its process maps through it:
 * a view made after the handle's cleanup would outlive the handle, so it is
 * refused; nothing is left mapped once the handle is closed. */
TEST_F(ControlRequestTest, NoViewOutlivesTheHandleItWasMappedThrough)
{
    // Fifty rounds of a close racing a map. Round % 5 sets how many maps, from 0 to 4, finish
    // before the close.
    for (int Round = 0; Round < 50; Round++) {
        ControlClient Client(*Machine, "ClosingPanel");
        std::atomic<bool> Closed{false};
        std::atomic<int> Maps{0};
        std::thread Mapper([&] {
            while (!Closed.load()) {
                // The status is ignored: after the close, maps are expected to fail, and the test
                // judges only what stays mapped.
                Client.MapMeters(CONTROL_CATEGORY_PANEL);
                Maps++;
            }
        });
        while (Maps.load() < Round % 5) {
            std::this_thread::yield();
        }
        ASSERT_EQ(Client.CloseDevice(), STATUS_SUCCESS);
        Closed = true;
        Mapper.join();
        // Once the thread is joined, neither the client nor the table may hold a view, whichever
        // map won the race.
        EXPECT_TRUE(Client.Mappings().empty()) << "round " << Round;
        EXPECT_EQ(Core()->ViewA, nullptr) << "round " << Round;
    }
}

TEST_F(ControlRequestTest, RingsMustLieInsideTheCallersBuffer)
{
    SetUpAsio(4);
    ULONG64 Base = AsioBuffer;
    ULONG Bytes = 4 * ASIO_RING_BYTES;
    // The buffer's kernel address. A registered ring's table entry must equal it plus the ring's
    // offset from Base.
    PUCHAR Kernel = static_cast<PUCHAR>(AsioSharedBufferFind(Core(), AsioKey)->KernelAddress);
    struct CASE {
        const char *What;
        ULONG Direction;
        ULONG Channel;
        ULONG64 Address;
        NTSTATUS Status;
        LONG64 KernelOffset; /* -1: the entry stays as it was */
    } Cases[] = {
        {"first ring", 0, 0, Base, STATUS_SUCCESS, 0},
        {"last ring", 1, 1, Base + 3 * ASIO_RING_BYTES, STATUS_SUCCESS, 3 * ASIO_RING_BYTES},
        {"direction 2", 2, 0, Base, STATUS_INVALID_PARAMETER, -1},
        {"channel 2", 0, 2, Base, STATUS_INVALID_PARAMETER, -1},
        {"below the buffer", 0, 1, Base - 8, STATUS_INVALID_PARAMETER, -1},
        {"past its end", 0, 1, Base + Bytes - ASIO_RING_BYTES + 8, STATUS_INVALID_PARAMETER, -1},
        {"far past its end", 0, 1, Base + (1ull << 32), STATUS_INVALID_PARAMETER, -1},
        {"misaligned", 0, 1, Base + 4, STATUS_INVALID_PARAMETER, -1},
        {"address 0 unregisters", 1, 1, 0, STATUS_SUCCESS, -2},
    };
    for (const CASE &Case : Cases) {
        // Out-of-range direction or channel cases have no table entry, so they read none.
        PASIO_CHANNEL_RING Before = Case.Direction < 2 && Case.Channel < 2 ? AsioRing(Case.Direction, Case.Channel)
                                                                            : nullptr;
        EXPECT_EQ(SetChannelRing(*Asio, Case.Direction, Case.Channel, Case.Address, AsioKey), Case.Status)
            << Case.What;
        if (Case.KernelOffset >= 0) {
            EXPECT_EQ(reinterpret_cast<PUCHAR>(AsioRing(Case.Direction, Case.Channel)), Kernel + Case.KernelOffset)
                << Case.What;
        } else if (Case.KernelOffset == -1 && Case.Direction < 2 && Case.Channel < 2) {
            EXPECT_EQ(AsioRing(Case.Direction, Case.Channel), Before) << Case.What;
        } else if (Case.KernelOffset == -2) {
            EXPECT_EQ(AsioRing(Case.Direction, Case.Channel), nullptr) << Case.What;
        }
    }
    /* The engine writes where the client reads. */
    AsioRing(0, 0)->WriteIndex = 0x55;
    EXPECT_EQ(reinterpret_cast<PASIO_CHANNEL_RING>(Base)->WriteIndex, 0x55u);

    /* 2/3 with another key evicts, as 2/15 with another key does. */
    CONTROL_REQUEST Lookup = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_LOOKUP_BUFFER);
    // With RingAddress 0 and another key, the lookup succeeds without evicting anything.
    Lookup.RingAddress = 0;
    Lookup.AsioClientKey = AsioKey + 1;
    ASSERT_EQ(Asio->Send(Lookup), STATUS_SUCCESS);
    EXPECT_NE(AsioSharedBufferFind(Core(), AsioKey), nullptr) << "without a ring address nothing is looked up";
    // A ring sent with another key evicts the key's buffer: the old buffer is no longer found and
    // the ring does not register.
    EXPECT_EQ(SetChannelRing(*Asio, 0, 0, Base, AsioKey + 1), STATUS_SUCCESS);
    EXPECT_EQ(AsioRing(0, 0), nullptr);
    EXPECT_EQ(AsioSharedBufferFind(Core(), AsioKey), nullptr);
}

/* ---- user addresses ------------------------------------------------------------ */

TEST_F(ControlRequestTest, BadUserAddressesAreRefusedBeforeAnythingChanges)
{
    SetUpAsio();
    ControlClient &PanelClient = OpenPanel();
    GuardedPages Guarded;
    ReadOnlyPage ReadOnly;
    // Snapshot of the mixer state, compared at the end to show that no refused request changed it.
    MIXER_STATE Before = PanelClient.GetMixerState();
    struct CASE {
        const char *What;
        ULONG64 Address;       /* of a MixerState */
        ULONG64 ResultAddress; /* of a u64 */
        bool Readable;
    } Cases[] = {
        {"null", 0, 0, false},
        {"unmapped low page", 0x1000, 0x1000, false},
        {"the kernel's MeterBlock", reinterpret_cast<ULONG64>(Meter()), reinterpret_cast<ULONG64>(Meter()), false},
        {"running into an inaccessible page", reinterpret_cast<ULONG64>(Guarded.Straddling(sizeof(MIXER_STATE))),
         reinterpret_cast<ULONG64>(Guarded.Straddling(sizeof(ULONG64))), false},
        {"read-only", reinterpret_cast<ULONG64>(ReadOnly.Base), reinterpret_cast<ULONG64>(ReadOnly.Base), true},
    };
    for (const CASE &Case : Cases) {
        // The good page's last 200 bytes are refilled before each case, so a partial write into
        // the straddling range shows.
        memset(Guarded.Base + PAGE_SIZE - 200, 0x3C, 200);

        CONTROL_REQUEST Get = MakeRequest(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_GET_MIXER_STATE);
        Get.MixerStateAddress = Case.Address;
        // Reading the mixer state writes to the address, so every case, including the read-only
        // page, must fail with STATUS_ACCESS_VIOLATION.
        EXPECT_EQ(PanelClient.Send(Get), STATUS_ACCESS_VIOLATION) << Case.What;
        EXPECT_EQ(Guarded.Base[PAGE_SIZE - 1], 0x3C) << "nothing written: " << Case.What;

        if (!Case.Readable) {
            Device->clearControlLog();
            // Set and save read the state from the address. They are tried only where reading
            // fails, and the empty control log shows no state reached the device.
            for (ULONG Command : {CONTROL_PANEL_SET_MIXER_STATE, CONTROL_PANEL_SAVE_MIXER_STATE}) {
                CONTROL_REQUEST Set = MakeRequest(CONTROL_CATEGORY_PANEL, Command);
                Set.MixerStateAddress = Case.Address;
                EXPECT_EQ(PanelClient.Send(Set), STATUS_ACCESS_VIOLATION) << Case.What;
            }
            EXPECT_TRUE(ControlLog().empty()) << "no apply: " << Case.What;
        }

        /* The allocation's result address: nothing is released, not even
         * view B, which the same request would drop. */
        CONTROL_REQUEST Alloc = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_ALLOC_BUFFER);
        Alloc.BufferBytes = ASIO_RING_BYTES;
        Alloc.ResultAddress = Case.ResultAddress;
        // Another key and the view-B release fields together ask for an eviction and an unmap, but
        // a bad ResultAddress must refuse the whole request first.
        Alloc.AsioClientKey = AsioKey + 1;
        Alloc.Flag = 0;
        Alloc.MeterAddress = 1;
        Alloc.MeterCookie = AsioKey;
        EXPECT_EQ(Asio->Send(Alloc), STATUS_ACCESS_VIOLATION) << Case.What;
        EXPECT_EQ(Asio->Mappings().size(), 2u) << Case.What;
        EXPECT_NE(AsioSharedBufferFind(Core(), AsioKey), nullptr) << Case.What;
    }
    MIXER_STATE After = PanelClient.GetMixerState();
    EXPECT_EQ(memcmp(&Before, &After, sizeof(Before)), 0);
}

TEST_F(ControlRequestTest, EveryFailedAllocationReleasesWhatItTook)
{
    ControlClient &Client = OpenAsio();
    ULONG64 Key = 0;
    ASSERT_NE(Client.MapMeters(CONTROL_CATEGORY_ASIO, &Key), nullptr);

    /* Learn the calls one allocation makes, then fail each in turn. */
    ULONG64 Address = 0;
    // With an empty plan nothing fails, and the count records every allocation call one buffer
    // allocation makes.
    KhFaultArm(KH_FAULT_PLAN{});
    ASSERT_EQ(AllocateAsioBuffer(Client, 3 * ASIO_RING_BYTES, Key, &Address), STATUS_SUCCESS);
    ULONG Calls = KhFaultCallCount();
    KhFaultDisarm();
    ASSERT_GE(Calls, 3u) << "record, buffer and MDL at least";

    KH_POOL_TAG_STATS Baseline = KhPoolTagStats(POOL_TAG_ASIO_BUFFER);
    size_t Mappings = Client.Mappings().size();
    ULONG DriverFailures = 0;
    // Fails the calls one at a time, by number, from 1 to Calls.
    for (ULONG Call = 1; Call <= Calls; Call++) {
        /* Each attempt replaces the buffer the last success left. */
        KH_FAULT_PLAN Plan;
        Plan.FailCallNumber = Call;
        // Preset so an address left untouched reveals a refusal before the driver ran.
        Address = 0xDEAD;
        KhFaultArm(Plan);
        NTSTATUS Status = AllocateAsioBuffer(Client, 3 * ASIO_RING_BYTES, Key, &Address);
        KhFaultDisarm();
        // Either the failed call did not decide the outcome, or the I/O manager refused the
        // request first. In both cases the buffer from the last success is still there.
        if (Status == STATUS_SUCCESS || Address == 0xDEAD) {
            /* Made anyway, or refused by the I/O manager before the driver
             * saw it: the buffer is there as before. */
            EXPECT_NE(Address, 0u) << "call " << Call;
            EXPECT_EQ(KhPoolTagStats(POOL_TAG_ASIO_BUFFER).Blocks, Baseline.Blocks) << "call " << Call;
            EXPECT_EQ(Client.Mappings().size(), Mappings) << "call " << Call;
            continue;
        }
        // A driver failure releases the old buffer and everything the new one took: zero blocks,
        // zero address, and one mapping fewer. A clean allocation then rebuilds it for the next
        // call number.
        DriverFailures++;
        EXPECT_EQ(Status, STATUS_INSUFFICIENT_RESOURCES) << "call " << Call;
        EXPECT_EQ(Address, 0u) << "call " << Call;
        EXPECT_EQ(KhPoolTagStats(POOL_TAG_ASIO_BUFFER).Blocks, 0u) << "call " << Call;
        EXPECT_EQ(Client.Mappings().size(), Mappings - 1) << "call " << Call;
        ASSERT_EQ(AllocateAsioBuffer(Client, 3 * ASIO_RING_BYTES, Key, &Address), STATUS_SUCCESS);
    }
    EXPECT_EQ(DriverFailures, 5u) << "record, buffer, mapping record, MDL and mapping";

    /* Without a key a buffer could never be freed again: refused. */
    Address = 0xDEAD;
    // Key 0 is refused with STATUS_INVALID_PARAMETER and a zero address.
    EXPECT_EQ(AllocateAsioBuffer(Client, ASIO_RING_BYTES, 0, &Address), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Address, 0u);
}

} // namespace

/* ---- two instruments ---------------------------------------------------------- */

/* Two instruments, each on a bus of its own, TavikDRV on both; the ASIO
 * client holds a handle on each device, as TavikAsio's link does. */
class TwoDeviceControlTest : public ControlRequestTest {
protected:
    void SetUp() override
    {
        // Set before the base SetUp, so the base builds two instruments, each on its own bus. The
        // second must have started.
        Instruments = 2;
        ControlRequestTest::SetUp();
        ASSERT_TRUE(Pc->instrumentStarted(1));
    }

    /* Handle Index of the ASIO client, which lists the instruments in the
     * order they started. */
    ControlClient &AsioOn(size_t Index)
    {
        // Selects which device's handle the ASIO client sends through next, and returns that
        // client for chaining.
        Asio->Select(Index);
        return *Asio;
    }

    PASIO_CHANNEL_RING AsioRingOf(unsigned Device, ULONG Direction, ULONG Channel)
    {
        // Like AsioRing, but reads the ring table of the engine on the given device.
        return Engine(Device)->AsioRingTable[ENGINE_RING_INDEX(CLIENT_ASIO, Direction, Channel)];
    }
};

/* The buffer an ASIO client asks for grows with the devices the driver
 * serves: eight channels, times two devices. Beyond that it is refused as
 * before. */
TEST_F(TwoDeviceControlTest, TheBufferBoundCountsTheDevicesServed)
{
    ControlClient &Client = OpenAsio();
    ASSERT_EQ(Client.DeviceCount(), 2u);
    ASSERT_NE(Client.MapMeters(CONTROL_CATEGORY_ASIO, &AsioKey), nullptr);
    // With two devices served, the bound is 8 * 2 rings. Three rings per device and the exact
    // bound succeed, while one byte more and the largest ULONG are refused, each with a zero
    // address.
    const ULONG MaxBytes = 8 * 2 * ASIO_RING_BYTES;
    struct ALLOC_CASE {
        ULONG Bytes;
        NTSTATUS Status;
    } const Allocations[] = {{3 * 2 * ASIO_RING_BYTES, STATUS_SUCCESS},
                             {MaxBytes, STATUS_SUCCESS},
                             {MaxBytes + 1, STATUS_INVALID_PARAMETER},
                             {0xFFFFFFFF, STATUS_INVALID_PARAMETER}};
    for (const ALLOC_CASE &C : Allocations) {
        SCOPED_TRACE(C.Bytes);
        ULONG64 Address = 0xBAD;
        EXPECT_EQ(AllocateAsioBuffer(Client, C.Bytes, AsioKey, &Address), C.Status);
        EXPECT_EQ(Address != 0, C.Status == STATUS_SUCCESS);
    }

    /* With one device left (removed once its handles closed) the bound is
     * one device's again. */
    Pc->unplug(1);
    Asio.reset();
    Machine->waitIdle();
    ControlClient &Next = OpenAsio();
    ASSERT_EQ(Next.DeviceCount(), 1u);
    ASSERT_NE(Next.MapMeters(CONTROL_CATEGORY_ASIO, &AsioKey), nullptr);
    ULONG64 Address = 0;
    // With one device left, the bound falls back to four rings, so one byte past it is refused.
    EXPECT_EQ(AllocateAsioBuffer(Next, 4 * ASIO_RING_BYTES + 1, AsioKey, &Address), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(AllocateAsioBuffer(Next, 4 * ASIO_RING_BYTES, AsioKey, &Address), STATUS_SUCCESS);
}

/* The driver-wide buffer fed rings on both devices: its owner's handle on
 * either device drives that device's stream, a new allocation waits for
 * either device's stream, and a release empties both devices' ring tables;
 * a client that dies stops its channels on both devices. */
TEST_F(TwoDeviceControlTest, TheBufferServesAndLeavesBothDevices)
{
    // Sixteen rings: four for each device's two render and two capture channels, with room left
    // over.
    SetUpAsio(16);
    ControlClient &Client = *Asio;
    for (unsigned Device = 0; Device < 2; ++Device) {
        SCOPED_TRACE(Device);
        AsioOn(Device);
        // Device d uses rings 4d to 4d+3: render channels first, then capture. For device 1 that
        // is render at rings 4 and 5 and capture at 6 and 7.
        ULONG64 Render = AsioBuffer + (4 * Device) * ASIO_RING_BYTES;
        ULONG64 Capture = Render + 2 * ASIO_RING_BYTES;
        for (ULONG Channel = 0; Channel < 2; ++Channel) {
            ASSERT_EQ(SetChannelRing(Client, ENGINE_DIRECTION_RENDER, Channel, Render + Channel * ASIO_RING_BYTES,
                                     AsioKey),
                      STATUS_SUCCESS);
            ASSERT_EQ(SetChannelRing(Client, ENGINE_DIRECTION_CAPTURE, Channel,
                                     Capture + Channel * ASIO_RING_BYTES, AsioKey),
                      STATUS_SUCCESS);
        }
        ASSERT_EQ(RunAsio(Client, 0x3, 0x3, 1), STATUS_SUCCESS);
        EXPECT_NE(AsioRingOf(Device, ENGINE_DIRECTION_CAPTURE, 1), nullptr);
        EXPECT_EQ(Engine(Device)->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_RENDER], 0x3u);
    }

    /* Device 1 still streams from it: the buffer stays. */
    Meter(0)->AsioWatchdog = 0;
    // Only device 1's watchdog runs. An allocation sent through device 0 is still refused, and
    // device 1's rings stay registered.
    Meter(1)->AsioWatchdog = 20;
    ULONG64 Address = 0xBAD;
    AsioOn(0);
    EXPECT_EQ(AllocateAsioBuffer(Client, 16 * ASIO_RING_BYTES, AsioKey, &Address), STATUS_UNSUCCESSFUL);
    EXPECT_NE(AsioRingOf(1, ENGINE_DIRECTION_RENDER, 0), nullptr);
    Meter(1)->AsioWatchdog = 0;

    /* The free goes through device 0; device 1's rings go with it. */
    Pc->step(20);
    ASSERT_EQ(AllocateAsioBuffer(Client, 0, AsioKey, &Address), STATUS_SUCCESS);
    for (unsigned Device = 0; Device < 2; ++Device) {
        for (ULONG Direction = 0; Direction < ENGINE_DIRECTION_COUNT; ++Direction) {
            for (ULONG Channel = 0; Channel < 2; ++Channel) {
                EXPECT_EQ(AsioRingOf(Device, Direction, Channel), nullptr) << Device << Direction << Channel;
            }
        }
    }
    Pc->step(20);

    /* A client that ends with channels running on both devices leaves
     * none of them running. */
    ASSERT_EQ(AllocateAsioBuffer(Client, 16 * ASIO_RING_BYTES, AsioKey, &Address), STATUS_SUCCESS);
    AsioOn(1);
    ASSERT_EQ(SetChannelRing(Client, ENGINE_DIRECTION_RENDER, 0, Address + 4 * ASIO_RING_BYTES, AsioKey),
              STATUS_SUCCESS);
    ASSERT_EQ(RunAsio(Client, 0x3, 0x3, 1), STATUS_SUCCESS);
    // After the client ends, both devices' masks must be 0, their first render ring cleared, and
    // no buffer block left.
    Client.Exit();
    Pc->step(20);
    for (unsigned Device = 0; Device < 2; ++Device) {
        EXPECT_EQ(Engine(Device)->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_RENDER], 0u) << Device;
        EXPECT_EQ(Engine(Device)->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_CAPTURE], 0u) << Device;
        EXPECT_EQ(AsioRingOf(Device, ENGINE_DIRECTION_RENDER, 0), nullptr) << Device;
    }
    EXPECT_EQ(KhPoolTagStats(POOL_TAG_ASIO_BUFFER).Blocks, 0u);
}

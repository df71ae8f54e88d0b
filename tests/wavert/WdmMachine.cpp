/*
 * WdmMachine.cpp - the TavikWDM tests' machine (see WdmMachine.h).
 *
 * Host test code on the stand-in kernel.
 */
#include "WdmMachine.h"

#include <TavikControl.h>

// Runs the base fixture's SetUp before building the machine, then boots it. Instruments is read
// here, so a fixture has to set it before SetUp runs. TavikDRV is bound without a tag list, and
// TavikWDM is bound with kTavikWdmTags.
void WdmMachineTest::SetUp()
{
    InstrumentMachineTest::SetUp();
    tavik::machine::InstrumentMachine::Options Options;
    Options.instrumentDriver = tavik::machine::ModuleBinding(u"TavikDRV", TAVIKDRV_MODULE_PATH);
    Options.childDriver = tavik::machine::ModuleBinding(kWdmService, TAVIKWDM_MODULE_PATH, kTavikWdmTags);
    Options.instruments = Instruments;
    MakeMachine("tavik-wavert", std::move(Options));
    Boot();
}

void WdmMachineTest::TearDown()
{
    // Fails the test for any error-level log line that begins with "TavikWDM: " unless
    // ExpectWdmErrors is set. rfind(prefix, 0) == 0 is a prefix test. The log is scanned before
    // Shutdown, so any lines the unload writes are not checked here.
    for (const KH_LOG_LINE &Line : KhLogLines()) {
        EXPECT_FALSE(!ExpectWdmErrors && Line.Level == DPFLTR_ERROR_LEVEL && Line.Text.rfind("TavikWDM: ", 0) == 0)
            << Line.Text;
    }
    // Taken before Shutdown. The unload line is then required only when TavikWDM was loaded at
    // that point, so a test whose module never loaded is not failed for its absence.
    bool Loaded = Machine != nullptr && Machine->driverStats(kWdmService).loaded;
    Shutdown();
    /* The machine took the devices away: TavikWDM unloaded, leaving no block
     * of any of its tags. */
    if (Loaded) {
        EXPECT_TRUE(KhLogContains(kWdmUnloadLine));
    }
    // Runs after Shutdown, so blocks freed while the module unloads are already gone. Any block
    // still held under one of TavikWDM's tags fails the test.
    for (ULONG Tag : kTavikWdmTags) {
        EXPECT_EQ(KhPoolTagStats(Tag).Blocks, 0u) << KhTagText(Tag);
    }
    // The base TearDown comes last, after every check above has used the kernel it provides.
    InstrumentMachineTest::TearDown();
}

void WdmMachineTest::Boot()
{
    BootMachine();
}

void WdmMachineTest::Shutdown()
{
    // The engine streams are released first, while the process they were opened through is still
    // connected.
    EngineStreams.clear();
    if (Process != nullptr) {
        // Resetting Process makes the next Client() connect a new process.
        Process->exit();
        Process.reset();
    }
    ShutdownMachine();
}

PDEVICE_OBJECT WdmMachineTest::WdmFdo() const
{
    std::optional<KH_DEVNODE_INFO> Node = ChildNode();
    // Null when there is no child node, no PDO, or nothing attached above the PDO.
    if (!Node.has_value() || Node->Pdo == nullptr || Node->Pdo->AttachedDevice == nullptr)
        return nullptr;
    // IoGetAttachedDevice returns the top of the PDO's stack, which the header names TavikWDM's
    // FDO.
    return IoGetAttachedDevice(Node->Pdo);
}

CAdapterCore *WdmMachineTest::Adapter() const
{
    PDEVICE_OBJECT Fdo = WdmFdo();
    PADAPTERCORE Adapter = Fdo != nullptr ? WaveExtensionAdapter(Fdo) : nullptr;
    return static_cast<CAdapterCore *>(Adapter);
}

std::vector<std::u16string> WdmMachineTest::CachedNames() const
{
    std::vector<std::u16string> Names;
    CAdapterCore *Core = Adapter();
    if (Core == nullptr)
        return Names;
    // Walks the circular list from the head's Flink until it returns to the head, so names come
    // out in list order. CONTAINING_RECORD recovers each entry from its embedded Link.
    PLIST_ENTRY Head = Core->SubdeviceCache();
    for (PLIST_ENTRY Link = Head->Flink; Link != Head; Link = Link->Flink)
        Names.emplace_back(CONTAINING_RECORD(Link, SUBDEVICE_CACHE_ENTRY, Link)->Name);
    return Names;
}

tavik::machine::DirectUserPort &WdmMachineTest::Client()
{
    // Connects lazily, so Machine must already exist (after SetUp). Later calls reuse the same
    // process.
    if (Process == nullptr)
        Process = Machine->connectProcess("audiodg");
    return *Process;
}

tavik::audio::EngineStream *WdmMachineTest::OpenEngineStream(bool Capture, const tavik::audio::StreamOptions &Options)
{
    // Uses only the first endpoint whose direction matches.
    for (const tavik::audio::Endpoint &Endpoint : tavik::audio::findEndpoints(Client())) {
        if (Endpoint.capture != Capture)
            continue;
        std::unique_ptr<tavik::audio::EngineStream> Stream;
        /* The engine's time is the bus's: the stepped clock. */
        tavik::audio::StreamOptions Timed = Options;
        // Keeps a caller-supplied clock. Without one, the engine reads KhClockNow.
        if (!Timed.clock)
            Timed.clock = [] { return (int64_t)KhClockNow(); };
        // EXPECT rather than ASSERT, because an ASSERT cannot return a value here. A failed open
        // is recorded and yields null through the check below.
        EXPECT_EQ(tavik::audio::EngineStream::open(Client(), Endpoint, Timed, &Stream), STATUS_SUCCESS);
        if (Stream == nullptr)
            return nullptr;
        // EngineStreams owns the stream, so the raw pointer stays valid until Shutdown clears the
        // vector.
        EngineStreams.push_back(std::move(Stream));
        return EngineStreams.back().get();
    }
    ADD_FAILURE() << "no " << (Capture ? "capture" : "render") << " endpoint";
    return nullptr;
}

std::u16string WdmMachineTest::ControlPath()
{
    std::vector<std::u16string> Paths = Client().deviceInterfaces(GUID_DEVINTERFACE_WAVERT_CONTROL);
    return Paths.empty() ? std::u16string() : Paths.front();
}

HANDLE WdmMachineTest::OpenControl()
{
    HANDLE Handle = nullptr;
    std::u16string Path = ControlPath();
    // Returns null both when no interface exists and when the open fails.
    if (Path.empty() || Client().openDevice(Path, GENERIC_READ | GENERIC_WRITE, &Handle) != STATUS_SUCCESS)
        return nullptr;
    return Handle;
}

NTSTATUS WdmMachineTest::SendRateNotice(HANDLE Handle, CONTROL_REQUEST *Block, ULONG Bytes)
{
    // Preset to all ones, so a successful call that never writes the count fails the check below.
    ULONG Returned = 0xFFFFFFFF;
    NTSTATUS Status =
        Client().deviceIoControl(Handle, IOCTL_WAVERT_CONTROL_REQUEST, Block, Bytes, Block, Bytes, &Returned);
    if (Status == STATUS_SUCCESS) {
        EXPECT_EQ(Returned, 0u) << "nothing is copied back";
    }
    return Status;
}

NTSTATUS WdmMachineTest::SetDeviceRate(ULONG RateHz)
{
    // Opened only on the first call, then reused. Returns STATUS_NO_SUCH_DEVICE when no USB
    // control interface is listed.
    if (DrvHandle == nullptr) {
        std::vector<std::u16string> Paths = Client().deviceInterfaces(GUID_DEVINTERFACE_USB_CONTROL);
        if (Paths.empty())
            return STATUS_NO_SUCH_DEVICE;
        NTSTATUS Status = Client().openDevice(Paths.front(), GENERIC_READ | GENERIC_WRITE, &DrvHandle);
        if (Status != STATUS_SUCCESS)
            return Status;
    }
    // Value-initialised, so every field other than the three set below is zero.
    CONTROL_REQUEST Rate{};
    Rate.Category = CONTROL_CATEGORY_ASIO;
    Rate.Command = CONTROL_ASIO_SET_SAMPLE_RATE;
    Rate.SampleRate = RateHz;
    ULONG Returned = 0;
    // The byte count is discarded; only the status reaches the caller.
    return Client().deviceIoControl(DrvHandle, IOCTL_USB_CONTROL_REQUEST, &Rate, sizeof(Rate), &Rate, sizeof(Rate),
                                    &Returned);
}

IO_STATUS_BLOCK WdmMachineTest::SendPnp(PDEVICE_OBJECT Device, UCHAR Minor)
{
    // The lambda fills in the IRP's stack location, and the IRP goes straight to Device.
    return KhSendIrpSynchronous(Device, [Minor](PIO_STACK_LOCATION Stack) {
        Stack->MajorFunction = IRP_MJ_PNP;
        Stack->MinorFunction = Minor;
    });
}

CONTROL_REQUEST RateNotice(ULONG Category, ULONG Command, ULONG NewRateHz, ULONG OldRateHz)
{
    CONTROL_REQUEST Block;
    // Clears padding and every unnamed byte as well as the fields.
    memset(&Block, 0, sizeof(Block));
    Block.Category = Category;
    Block.Command = Command;
    Block.Flag = 0x5A5A5A5A; /* the reply field keeps what the sender wrote */
    // Both rates are written at raw byte offsets through memcpy, which places them with no
    // alignment requirement on the offset.
    memcpy(reinterpret_cast<UCHAR *>(&Block) + WAVERT_CONTROL_NEW_RATE_OFFSET, &NewRateHz, sizeof(ULONG));
    memcpy(reinterpret_cast<UCHAR *>(&Block) + WAVERT_CONTROL_OLD_RATE_OFFSET, &OldRateHz, sizeof(ULONG));
    return Block;
}

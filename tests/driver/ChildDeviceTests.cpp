/*
 * ChildDeviceTests.cpp - the child PDO's own answers: its identifiers,
 * the queries it forwards to the USB device's stack and how their answers
 * come back, its target relation, and the DMA adapter of its bus
 * interface with the common-buffer and map-register blocks kept apart.
 */
#include "DriverFixture.h"

#include <wdmguid.h>

namespace {

class ChildDeviceTest : public DriverTest {};

struct ID_CASE {
    BUS_QUERY_ID_TYPE Type;
    NTSTATUS Status;
    std::u16string Text; /* followed by two null characters */
};

// Each case sends one IRP_MN_QUERY_ID to the child. A success must hand back a pool buffer that
// the test then owns and frees. A failure must leave Information at zero.
TEST_F(ChildDeviceTest, IdentifiersEndInTwoNullCharacters)
{
    // Device, hardware and instance IDs succeed. Compatible and container IDs are expected to be
    // refused with STATUS_NOT_SUPPORTED and no buffer.
    const ID_CASE Cases[] = {
        {BusQueryDeviceID, STATUS_SUCCESS, u"CORVANEL\\Tavik_01"},
        {BusQueryHardwareIDs, STATUS_SUCCESS, u"CORVANEL\\Tavik_01"},
        {BusQueryInstanceID, STATUS_SUCCESS, u"0001"},
        {BusQueryCompatibleIDs, STATUS_NOT_SUPPORTED, u""},
        {BusQueryContainerID, STATUS_NOT_SUPPORTED, u""},
    };
    for (const ID_CASE &Case : Cases) {
        IO_STATUS_BLOCK Io = SendPnp(ChildPdo(), IRP_MN_QUERY_ID,
                                     [&](PIO_STACK_LOCATION Stack) { Stack->Parameters.QueryId.IdType = Case.Type; });
        EXPECT_EQ(Io.Status, Case.Status) << Case.Type;
        if (Case.Status != STATUS_SUCCESS) {
            EXPECT_EQ(Io.Information, 0u) << Case.Type;
            continue;
        }
        // On success Information carries the address of the ID string, not a count.
        auto Text = reinterpret_cast<PCWSTR>(Io.Information);
        ASSERT_NE(Text, nullptr);
        KH_POOL_BLOCK_INFO Block{};
        // The buffer is looked up by address among the live pool blocks. If nothing matches, Block
        // stays zeroed, so the tag and size checks below fail instead of reading a stale entry.
        for (const KH_POOL_BLOCK_INFO &Info : KhPoolBlocks()) {
            if (Info.Address == Text) {
                Block = Info;
            }
        }
        EXPECT_EQ(Block.Tag, POOL_TAG_CHILD_ID);
        EXPECT_TRUE(Block.Paged);
        // The size must cover the text plus both terminators. For example, the instance ID has 4
        // characters, so (4 + 2) * 2 = 12 bytes. ASSERT stops the test here so that the next line
        // never reads past a shorter block.
        ASSERT_EQ(Block.Bytes, (Case.Text.size() + 2) * sizeof(WCHAR));
        // Comparing Size() + 2 characters checks both trailing nulls, which a comparison of the
        // bare text would skip.
        EXPECT_EQ(std::u16string(Text, Case.Text.size() + 2), Case.Text + std::u16string(2, u'\0')) << Case.Type;
        // The test frees the string as the receiver of a successful ID query must, so each case
        // leaves no child-ID block behind.
        ExFreePool(const_cast<PWSTR>(Text));
    }
}

/* A request to the child, with the status it starts with and the status
 * the USB device's stack makes of it. */
struct FORWARD_CASE {
    // Minor is the PnP minor code sent, Initial is the status the IRP carries when it is sent, and
    // Expected is the status it must return with.
    UCHAR Minor;
    NTSTATUS Initial;
    NTSTATUS Expected;
};

TEST_F(ChildDeviceTest, ForwardedQueriesComeBackWithTheUsbStacksAnswer)
{
    const FORWARD_CASE Cases[] = {
        /* Nobody below supports these: a bus must, so they fail. */
        {IRP_MN_EJECT, STATUS_NOT_SUPPORTED, STATUS_UNSUCCESSFUL},
        {IRP_MN_SET_LOCK, STATUS_NOT_SUPPORTED, STATUS_UNSUCCESSFUL},
        {IRP_MN_QUERY_BUS_INFORMATION, STATUS_NOT_SUPPORTED, STATUS_UNSUCCESSFUL},
        {IRP_MN_QUERY_LEGACY_BUS_INFORMATION, STATUS_NOT_SUPPORTED, STATUS_UNSUCCESSFUL},
        /* These keep what they carried. */
        {IRP_MN_QUERY_PNP_DEVICE_STATE, STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED},
        {IRP_MN_QUERY_PNP_DEVICE_STATE, STATUS_SUCCESS, STATUS_SUCCESS},
        {IRP_MN_DEVICE_USAGE_NOTIFICATION, STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED},
        /* The child answers these itself. */
        {IRP_MN_START_DEVICE, STATUS_NOT_SUPPORTED, STATUS_SUCCESS},
        {IRP_MN_QUERY_STOP_DEVICE, STATUS_NOT_SUPPORTED, STATUS_SUCCESS},
        {IRP_MN_QUERY_RESOURCES, STATUS_NOT_SUPPORTED, STATUS_SUCCESS},
        {0x0E, STATUS_NOT_SUPPORTED, STATUS_SUCCESS},
        {IRP_MN_QUERY_DEVICE_TEXT, STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED},
        {IRP_MN_DEVICE_ENUMERATED, STATUS_IO_DEVICE_ERROR, STATUS_IO_DEVICE_ERROR},
    };
    for (const FORWARD_CASE &Case : Cases) {
        // On failure the message shows the minor code and the initial status in hex, so a failing
        // row can be found among the repeated minors.
        IO_STATUS_BLOCK Io = SendPnp(ChildPdo(), Case.Minor, nullptr, Case.Initial);
        EXPECT_EQ(Io.Status, Case.Expected) << "minor " << int(Case.Minor) << " carrying " << std::hex << Case.Initial;
    }

    /* An interface the child does not serve is asked of the USB stack. */
    INTERFACE Unknown{};
    // An arbitrary GUID that the child does not answer itself; the query's status then comes from
    // the stack below.
    const GUID Other = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    IO_STATUS_BLOCK Io = SendPnp(ChildPdo(), IRP_MN_QUERY_INTERFACE, [&](PIO_STACK_LOCATION Stack) {
        Stack->Parameters.QueryInterface.InterfaceType = &Other;
        Stack->Parameters.QueryInterface.Size = sizeof(Unknown);
        Stack->Parameters.QueryInterface.Version = 1;
        Stack->Parameters.QueryInterface.Interface = &Unknown;
    });
    EXPECT_EQ(Io.Status, STATUS_NOT_SUPPORTED);

    /* The capabilities are the USB device's, through TavikDRV's FDO. */
    DEVICE_CAPABILITIES Capabilities{};
    // The current query asks for Size and Version 1; the second query below leaves Version at 0
    // and is expected to fail.
    Capabilities.Size = sizeof(Capabilities);
    Capabilities.Version = 1;
    Io = SendPnp(ChildPdo(), IRP_MN_QUERY_CAPABILITIES, [&](PIO_STACK_LOCATION Stack) {
        Stack->Parameters.DeviceCapabilities.Capabilities = &Capabilities;
    });
    ASSERT_EQ(Io.Status, STATUS_SUCCESS);
    // The expected values are read from the instrument node, so the child's answer is compared
    // field by field with what the USB device reported.
    const DEVICE_CAPABILITIES Usb = InstrumentNode()->Capabilities;
    EXPECT_EQ(Capabilities.Address, Usb.Address);
    EXPECT_EQ(Capabilities.UINumber, Usb.UINumber);
    EXPECT_EQ(Capabilities.Removable, Usb.Removable);
    EXPECT_EQ(memcmp(Capabilities.DeviceState, Usb.DeviceState, sizeof(Usb.DeviceState)), 0);
    // Checked on its own rather than against Usb: the child's answer is expected to report
    // surprise removal as allowed.
    EXPECT_TRUE(Capabilities.SurpriseRemovalOK);

    /* A record too old for the FDO fails on the way. */
    DEVICE_CAPABILITIES Old{};
    Old.Size = sizeof(Old);
    Io = SendPnp(ChildPdo(), IRP_MN_QUERY_CAPABILITIES, [&](PIO_STACK_LOCATION Stack) {
        Stack->Parameters.DeviceCapabilities.Capabilities = &Old;
    });
    EXPECT_EQ(Io.Status, STATUS_UNSUCCESSFUL);
}

TEST_F(ChildDeviceTest, TargetRelationIsTheChildItself)
{
    // The count is taken before the query so that the one reference added to the returned list can
    // be measured.
    const LONG_PTR References = KhObjectReferenceCount(ChildPdo());
    IO_STATUS_BLOCK Io = SendPnp(ChildPdo(), IRP_MN_QUERY_DEVICE_RELATIONS, [](PIO_STACK_LOCATION Stack) {
        Stack->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation;
    });
    ASSERT_EQ(Io.Status, STATUS_SUCCESS);
    auto List = reinterpret_cast<PDEVICE_RELATIONS>(Io.Information);
    ASSERT_EQ(List->Count, 1u);
    EXPECT_EQ(List->Objects[0], ChildPdo());
    // The list's object carries one extra reference. The test drops it and frees the list, as any
    // receiver of a relation list must, or the child would keep a leaked reference.
    EXPECT_EQ(KhObjectReferenceCount(ChildPdo()), References + 1);
    ObfDereferenceObject(List->Objects[0]);
    ExFreePool(List);

    Io = SendPnp(ChildPdo(), IRP_MN_QUERY_DEVICE_RELATIONS,
                 [](PIO_STACK_LOCATION Stack) { Stack->Parameters.QueryDeviceRelations.Type = BusRelations; });
    EXPECT_EQ(Io.Status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Io.Information, 0u);
}

// Records what RecordExecution saw, so the test can check how many times the adapter called back
// and with which arguments.
struct EXECUTION_RECORD {
    int Calls = 0;
    PVOID MapRegisterBase = nullptr;
    PVOID Context = nullptr;
};

// Execution routine for AllocateAdapterChannel. Each call is counted and the map register base and
// context are kept. Returning KeepObject keeps the channel allocated until FreeAdapterChannel is
// called.
IO_ALLOCATION_ACTION RecordExecution(PDEVICE_OBJECT, PIRP, PVOID MapRegisterBase, PVOID Context)
{
    auto Record = static_cast<EXECUTION_RECORD *>(Context);
    Record->Calls++;
    Record->MapRegisterBase = MapRegisterBase;
    Record->Context = Context;
    return KeepObject;
}

// Returns the size of the live pool block at Address with Tag, or 0 when none matches, so a freed
// block and a block under the wrong tag both read as 0.
size_t BlockBytes(PVOID Address, ULONG Tag)
{
    for (const KH_POOL_BLOCK_INFO &Info : KhPoolBlocks()) {
        if (Info.Address == Address && Info.Tag == Tag) {
            return Info.Bytes;
        }
    }
    return 0;
}

TEST_F(ChildDeviceTest, DmaAdapterKeepsCommonBuffersAndMapRegistersApart)
{
    /* The way a miniport gets it: IoGetDmaAdapter asks the child's stack for
     * the bus interface. */
    DEVICE_DESCRIPTION Description{};
    Description.Version = DEVICE_DESCRIPTION_VERSION2;
    Description.Master = TRUE;
    // Preset to a value the adapter would not choose, so an unchanged 77 shows that
    // IoGetDmaAdapter did not write the count.
    ULONG MapRegisters = 77;
    PDMA_ADAPTER Adapter = IoGetDmaAdapter(ChildPdo(), &Description, &MapRegisters);
    ASSERT_NE(Adapter, nullptr);
    EXPECT_EQ(MapRegisters, 77u) << "nothing else is written";
    EXPECT_EQ(Adapter->Version, 1u);
    EXPECT_EQ(Adapter->Size, 16u);
    PDMA_OPERATIONS Ops = Adapter->DmaOperations;
    // The operation table's size and its two null entries fix which routines this adapter offers;
    // a caller must test those pointers before calling them.
    EXPECT_EQ(Ops->Size, 280u);
    EXPECT_EQ(Ops->GetDmaAdapterInfo, nullptr);
    EXPECT_EQ(Ops->AllocateCommonBufferWithBounds, nullptr);

    PHYSICAL_ADDRESS Logical;
    // Preset to -1 so that the 0 read after the allocation shows the routine wrote the logical
    // address.
    Logical.QuadPart = -1;
    // A zero-byte common buffer is refused with no allocation.
    EXPECT_EQ(Ops->AllocateCommonBuffer(Adapter, 0, &Logical, TRUE), nullptr);
    PVOID Common = Ops->AllocateCommonBuffer(Adapter, 600, &Logical, TRUE);
    ASSERT_NE(Common, nullptr);
    EXPECT_EQ(Logical.QuadPart, 0);
    EXPECT_EQ(BlockBytes(Common, POOL_TAG_DMA_COMMON), 600u);

    EXECUTION_RECORD Record;
    // Zero map registers is refused before the execution routine runs, so Calls stays 0.
    EXPECT_EQ(Ops->AllocateAdapterChannel(Adapter, ChildPdo(), 0, RecordExecution, &Record), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Record.Calls, 0);
    EXPECT_EQ(Ops->AllocateAdapterChannel(Adapter, ChildPdo(), 2, RecordExecution, &Record), STATUS_SUCCESS);
    ASSERT_EQ(Record.Calls, 1);
    EXPECT_EQ(Record.Context, &Record);
    // The map register base is its own pool block of one page per register: 2 registers give 2 *
    // PAGE_SIZE bytes under the map tag.
    EXPECT_EQ(BlockBytes(Record.MapRegisterBase, POOL_TAG_DMA_MAP), 2u * PAGE_SIZE);

    /* Each kind goes with its own tag, whichever routine frees it; a block
     * freed through FreeMapRegisters is not freed again by
     * FreeAdapterChannel. */
    Ops->FreeAdapterChannel(Adapter);
    // FreeAdapterChannel releases the map-register block but must leave the 600-byte common buffer
    // under its own tag.
    EXPECT_EQ(KhPoolTagStats(POOL_TAG_DMA_MAP).Blocks, 0u);
    EXPECT_EQ(KhPoolTagStats(POOL_TAG_DMA_COMMON).Blocks, 1u);
    ASSERT_EQ(Ops->AllocateAdapterChannel(Adapter, ChildPdo(), 1, RecordExecution, &Record), STATUS_SUCCESS);
    Ops->FreeMapRegisters(Adapter, Record.MapRegisterBase, 1);
    Ops->FreeAdapterChannel(Adapter);
    // The count stays at zero after the second FreeAdapterChannel, with no second release of the
    // block FreeMapRegisters already took.
    EXPECT_EQ(KhPoolTagStats(POOL_TAG_DMA_MAP).Blocks, 0u);
    Ops->FreeCommonBuffer(Adapter, 600, Logical, Common, TRUE);
    // A null virtual address and a null map register base with count 0 are both passed through.
    // The common count reaching 0 shows the first FreeCommonBuffer alone released the buffer.
    Ops->FreeCommonBuffer(Adapter, 600, Logical, nullptr, TRUE);
    Ops->FreeMapRegisters(Adapter, nullptr, 0);
    EXPECT_EQ(KhPoolTagStats(POOL_TAG_DMA_COMMON).Blocks, 0u);

    /* The adapter moves nothing: every mapping answer is zero. */
    ULONG Length = 64;
    // Length is set to 64 as a plausible request; the returned address is still expected to be 0.
    EXPECT_EQ(Ops->MapTransfer(Adapter, nullptr, nullptr, nullptr, &Length, TRUE).QuadPart, 0);
    EXPECT_EQ(Ops->GetDmaAlignment(Adapter), 0u);
    EXPECT_EQ(Ops->ReadDmaCounter(Adapter), 0u);
    EXPECT_EQ(Ops->GetScatterGatherList(Adapter, nullptr, nullptr, nullptr, 0, nullptr, nullptr, TRUE), 0);
    // FlushAdapterBuffers reports success even though nothing was transferred.
    EXPECT_EQ(Ops->FlushAdapterBuffers(Adapter, nullptr, nullptr, nullptr, 0, TRUE), TRUE);
    // The adapter is released here; nothing below uses Ops or Adapter again.
    Ops->PutDmaAdapter(Adapter);

    /* The bus interface's routines without a bus behind them refuse. */
    BUS_INTERFACE_STANDARD Bus;
    // Filling with 0xCC shows which fields the query writes: Size and Context must be replaced.
    memset(&Bus, 0xCC, sizeof(Bus));
    IO_STATUS_BLOCK Io = SendPnp(ChildPdo(), IRP_MN_QUERY_INTERFACE, [&](PIO_STACK_LOCATION Stack) {
        Stack->Parameters.QueryInterface.InterfaceType = &GUID_BUS_INTERFACE_STANDARD;
        Stack->Parameters.QueryInterface.Size = sizeof(Bus);
        Stack->Parameters.QueryInterface.Version = 1;
        Stack->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&Bus);
    });
    ASSERT_EQ(Io.Status, STATUS_SUCCESS);
    EXPECT_EQ(Bus.Size, sizeof(Bus));
    // Context is the child PDO, and each bus routine gets it back as its first argument.
    EXPECT_EQ(Bus.Context, ChildPdo());
    PHYSICAL_ADDRESS Translated;
    ULONG AddressSpace = 0;
    // Address translation fails and GetBusData reads 0 bytes, with Logical reused as an arbitrary
    // input.
    EXPECT_FALSE(Bus.TranslateBusAddress(Bus.Context, Logical, 4, &AddressSpace, &Translated));
    UCHAR Data[4];
    EXPECT_EQ(Bus.GetBusData(Bus.Context, 0, Data, 0, sizeof(Data)), 0u);
    // Called as a balanced pair so the test leaves the interface's reference state as it found it.
    Bus.InterfaceReference(Bus.Context);
    Bus.InterfaceDereference(Bus.Context);

    /* A buffer too small for the record is refused, not overrun. */
    INTERFACE Small{};
    Io = SendPnp(ChildPdo(), IRP_MN_QUERY_INTERFACE, [&](PIO_STACK_LOCATION Stack) {
        Stack->Parameters.QueryInterface.InterfaceType = &GUID_BUS_INTERFACE_STANDARD;
        Stack->Parameters.QueryInterface.Size = sizeof(Small);
        Stack->Parameters.QueryInterface.Version = 1;
        Stack->Parameters.QueryInterface.Interface = &Small;
    });
    // A bare INTERFACE is smaller than BUS_INTERFACE_STANDARD, so the query must fail with
    // STATUS_INVALID_PARAMETER without writing the routines.
    EXPECT_EQ(Io.Status, STATUS_INVALID_PARAMETER);
}

} // namespace

// UsbdTest.cpp - the usbd descriptor parsers and the select-configuration
// request builder, run on the instrument's own configuration descriptor and
// on malformed copies of it, with the kernel's pool tracking and verifier on.
#include <usbdlib.h>

#include <Instrument/Descriptors.h>
#include <KernelTestFixture.h>

#include <memory>

namespace {

// Each test gets a fresh copy of the instrument's configuration descriptor. The members are
// declared in order, so bytes is built before copy, and config points into copy.
class UsbdTest : public KernelTest {
protected:
    // An exact-size heap copy, so a read past the end is caught by ASan.
    static std::unique_ptr<UCHAR[]> Copy(const std::vector<uint8_t> &bytes)
    {
        auto copy = std::make_unique<UCHAR[]>(bytes.size());
        std::copy(bytes.begin(), bytes.end(), copy.get());
        return copy;
    }

    // A -1 for number, alternate, class or subclass matches any value, and the protocol is never
    // matched. The search starts at start, or at the top of config.
    PUSB_INTERFACE_DESCRIPTOR Find(PUSB_CONFIGURATION_DESCRIPTOR config, LONG number, LONG alternate,
                                   LONG cls = -1, LONG subclass = -1, PVOID start = nullptr)
    {
        return USBD_ParseConfigurationDescriptorEx(config, start ? start : config, number, alternate,
                                                   cls, subclass, -1);
    }

    const std::vector<uint8_t> bytes = tavik::instrument::buildConfigurationDescriptor({});
    std::unique_ptr<UCHAR[]> copy = Copy(bytes);
    PUSB_CONFIGURATION_DESCRIPTOR config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(copy.get());
};

TEST_F(UsbdTest, FindsInterfacesByNumberAlternateAndClass)
{
    struct Case {
        LONG number, alternate, cls, subclass;
        int foundNumber, foundAlternate, endpoints;  // -1: not found
    };
    // foundNumber -1 means the lookup must fail. The others give the interface number, alternate
    // and endpoint count of the match.
    const Case cases[] = {
        {0, 0, -1, -1, 0, 0, 0},
        {2, 1, -1, -1, 2, 1, 1},
        {3, 2, -1, -1, 3, 2, 1},
        {2, -1, -1, -1, 2, 0, 0},      // any alternate: the first one
        {-1, -1, 1, 2, 2, 0, 0},       // first audio-streaming interface
        {-1, 2, 1, 2, 2, 2, 1},
        {1, 0, -1, -1, -1, -1, -1},    // interface numbers are 0, 2, 3
        {2, 3, -1, -1, -1, -1, -1},
        {0, 0, 1, 2, -1, -1, -1},      // interface 0 is audio control
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.number << "/" << c.alternate << " class " << c.cls
                                        << "/" << c.subclass);
        PUSB_INTERFACE_DESCRIPTOR found = Find(config, c.number, c.alternate, c.cls, c.subclass);
        if (c.foundNumber < 0) {
            EXPECT_EQ(found, nullptr);
            continue;
        }
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->bInterfaceNumber, c.foundNumber);
        EXPECT_EQ(found->bAlternateSetting, c.foundAlternate);
        EXPECT_EQ(found->bNumEndpoints, c.endpoints);
    }

    // Starting past a match finds the next one: the alternates of interface 3 in order.
    int alternates = 0;
    // Each search restarts one descriptor past the last match. Interface 3 yields alternates 0, 1
    // and 2, leaving the count at 3.
    for (PUSB_INTERFACE_DESCRIPTOR found = Find(config, 3, -1); found;
         found = Find(config, 3, -1, -1, -1, reinterpret_cast<PUCHAR>(found) + found->bLength))
        EXPECT_EQ(found->bAlternateSetting, alternates++);
    EXPECT_EQ(alternates, 3);
}

TEST_F(UsbdTest, FindsTheEndpointOfEachStreamingAlternate)
{
    struct Case {
        LONG number, alternate;
        UCHAR address;
        USHORT maxPacketBytes;
    };
    for (const Case &c : {Case{2, 1, 0x03, 104}, Case{2, 2, 0x03, 156}, Case{3, 1, 0x82, 104},
                          Case{3, 2, 0x82, 156}}) {
        PUSB_INTERFACE_DESCRIPTOR found = Find(config, c.number, c.alternate);
        ASSERT_NE(found, nullptr);
        // Searching from the interface descriptor returns the first endpoint descriptor after it,
        // which is that alternate's only endpoint.
        auto endpoint = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(
            USBD_ParseDescriptors(config, config->wTotalLength, found, USB_ENDPOINT_DESCRIPTOR_TYPE));
        ASSERT_NE(endpoint, nullptr);
        EXPECT_EQ(endpoint->bEndpointAddress, c.address);
        EXPECT_EQ(endpoint->bmAttributes & USB_ENDPOINT_TYPE_MASK, USB_ENDPOINT_TYPE_ISOCHRONOUS);
        EXPECT_EQ(USHORT{endpoint->wMaxPacketSize}, c.maxPacketBytes);  // a copy: the field is packed
        EXPECT_EQ(endpoint->bInterval, 1);
    }
}

// Offset of the n-th descriptor of a type in the instrument's configuration.
size_t OffsetOf(const std::vector<uint8_t> &bytes, uint8_t type, int nth)
{
    // Walks the chain by each descriptor's bLength, reading the type at the next byte. The count
    // nth goes down at each matching type, and the function returns 0 when no match is found.
    for (size_t at = 0; at < bytes.size(); at += bytes[at])
        if (bytes[at + 1] == type && nth-- == 0)
            return at;
    return 0;
}

TEST_F(UsbdTest, MalformedDescriptorsEndTheWalkInsideTheBuffer)
{
    // The first descriptor of type 0x24 and the third interface descriptor, which is interface 2
    // alternate 1. These are the offsets the cases below patch.
    const size_t acHeader = OffsetOf(bytes, 0x24, 0);
    const size_t out1 = OffsetOf(bytes, USB_INTERFACE_DESCRIPTOR_TYPE, 2);  // interface 2 alt 1
    struct Case {
        const char *name;
        size_t at;
        std::vector<uint8_t> patch;
        LONG number, alternate;
        int foundAlternate;  // -1: not found
    };
    const Case cases[] = {
        {"bLength 0 loops a naive walk", acHeader, {0}, 2, -1, -1},
        {"bLength 1", acHeader, {1}, 3, -1, -1},
        {"bLength past the end", acHeader, {0xFF}, 2, -1, -1},
        {"wTotalLength shorter than the first descriptor", 2, {8, 0}, 0, 0, -1},
        {"wTotalLength ends inside interface 2 alt 1", 2, {uint8_t(out1 + 4), uint8_t((out1 + 4) >> 8)}, 2, 1, -1},
        {"truncated interface descriptor is skipped", out1, {5}, 2, 2, 2},
        {"truncated alternate 1 is not matched", out1, {5}, 2, 1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> broken = bytes;
        // The patch overwrites bytes from offset at; offset 2 is the little-endian wTotalLength.
        std::copy(c.patch.begin(), c.patch.end(), broken.begin() + static_cast<std::ptrdiff_t>(c.at));
        // The interface descriptor shrinks to 5 bytes. A 4-byte descriptor of type 0x77 fills
        // out1+5 to out1+8, so the walk goes out1, out1+5, out1+9 and lands back on the original
        // next descriptor.
        if (c.at == out1 && c.patch[0] == 5) {
            // Keep the chain intact: the 4 bytes the truncated descriptor gave
            // up become an unknown descriptor of their own.
            broken[out1 + 5] = 4;
            broken[out1 + 6] = 0x77;
        }
        auto buffer = Copy(broken);
        auto descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(buffer.get());
        PUSB_INTERFACE_DESCRIPTOR found = Find(descriptor, c.number, c.alternate);
        if (c.foundAlternate < 0) {
            EXPECT_EQ(found, nullptr);
        } else {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->bAlternateSetting, c.foundAlternate);
        }
    }

    // A start position outside the descriptor finds nothing.
    EXPECT_EQ(Find(config, 0, 0, -1, -1, copy.get() + bytes.size()), nullptr);
    // A total length of 9 puts the start exactly at the end, so no descriptor lies inside.
    EXPECT_EQ(USBD_ParseDescriptors(config, 9, copy.get() + 9, USB_INTERFACE_DESCRIPTOR_TYPE), nullptr);
    EXPECT_EQ(Find(nullptr, 0, 0), nullptr);
}

TEST_F(UsbdTest, ConfigurationRequestCarriesEveryInterfaceOfTheList)
{
    // Three interfaces are filled in. The zeroed fourth entry ends the list and must stay
    // untouched.
    USBD_INTERFACE_LIST_ENTRY list[4] = {};
    list[0].InterfaceDescriptor = Find(config, 0, 0);
    list[1].InterfaceDescriptor = Find(config, 2, 1);
    list[2].InterfaceDescriptor = Find(config, 3, 2);

    PURB urb = USBD_CreateConfigurationRequestEx(config, list);
    ASSERT_NE(urb, nullptr);
    // The whole request is one pool block under the usbd tag.
    EXPECT_EQ(KhPoolTagStats(USBD_POOL_TAG).Blocks, 1u);
    EXPECT_EQ(urb->UrbHeader.Length, GET_SELECT_CONFIGURATION_REQUEST_SIZE(3, 2));
    // A 40-byte header plus a 24-byte block per interface and 24 bytes per pipe: 40 + 72 + 48 =
    // 160.
    EXPECT_EQ(urb->UrbHeader.Length, 40 + 3 * 24 + 2 * 24);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, config);
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationHandle, nullptr);

    struct Expected {
        size_t offset;
        UCHAR number, alternate;
        ULONG pipes;
    };
    // Interface 0 has no pipes and takes 40 to 64. Interface 2 alternate 1 has one pipe and takes
    // 64 to 112, so interface 3 starts at 112.
    const Expected expected[] = {{40, 0, 0, 0}, {64, 2, 1, 1}, {112, 3, 2, 1}};
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        PUSBD_INTERFACE_INFORMATION info = list[i].Interface;
        ASSERT_EQ(reinterpret_cast<PUCHAR>(info), reinterpret_cast<PUCHAR>(urb) + expected[i].offset);
        EXPECT_EQ(info->Length, GET_USBD_INTERFACE_SIZE(expected[i].pipes));
        EXPECT_EQ(info->InterfaceNumber, expected[i].number);
        EXPECT_EQ(info->AlternateSetting, expected[i].alternate);
        EXPECT_EQ(info->NumberOfPipes, expected[i].pipes);
        for (ULONG p = 0; p < info->NumberOfPipes; ++p) {
            EXPECT_EQ(info->Pipes[p].MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
            EXPECT_EQ(info->Pipes[p].PipeHandle, nullptr);
        }
    }
    EXPECT_EQ(list[3].Interface, nullptr);
    ExFreePool(urb);
}

TEST_F(UsbdTest, ConfigurationRequestRefusals)
{
    // A list whose first entry has no descriptor holds no interfaces and is refused, as is a null
    // list or a null configuration.
    USBD_INTERFACE_LIST_ENTRY empty[1] = {};
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(config, empty), nullptr);
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(config, nullptr), nullptr);
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(nullptr, empty), nullptr);

    // No pool: no URB, nothing left behind.
    USBD_INTERFACE_LIST_ENTRY list[2] = {{Find(config, 0, 0), nullptr}, {}};
    // Fails the allocation under the usbd tag. One injected fault shows one allocation was tried,
    // and the list must get no Interface pointer.
    KH_FAULT_PLAN plan;
    plan.FailTag = USBD_POOL_TAG;
    KhFaultArm(plan);
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(config, list), nullptr);
    EXPECT_EQ(KhFaultInjectedCount(), 1u);
    KhFaultDisarm();
    EXPECT_EQ(list[0].Interface, nullptr);

    // More pipes than a 16-bit URB length can describe.
    USB_INTERFACE_DESCRIPTOR wide = {9, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 0, 255, 1, 2, 0, 0};
    // Twelve interfaces of 255 pipes need 40 + 12 × (24 + 255 × 24) = 73768 bytes, which is more
    // than the 65535 a URB length can hold.
    std::vector<USBD_INTERFACE_LIST_ENTRY> many(12, {&wide, nullptr});
    many.push_back({});
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(config, many.data()), nullptr);
}

}  // namespace

/*
 * KsTests.cpp - kernel streaming on the fixture's filters as a user program
 * sees it: property routing to the topology miniport's filter and node
 * handlers with the KS size rules, the pin-factory properties of the wave
 * filter, and pin creation checked by the port and by the miniport.
 */
#include "PortClsFixture.h"

namespace {

using tavik::ks::KsFilter;
using tavik::ks::KsPin;

// One row of the property table: the request sent (Id, Flags, Node, ValueBytes, SetValue) and what
// must come back (Status, the Returned byte count, and Value, which is checked only when a buffer
// is passed).
struct PROPERTY_CASE {
    const char *What;
    ULONG Id;
    ULONG Flags;
    ULONG Node;        /* with KSPROPERTY_TYPE_TOPOLOGY */
    ULONG ValueBytes;
    ULONG SetValue;
    NTSTATUS Status;
    ULONG Returned;
    ULONG Value;
};

// The cases run in order against one open filter, so they share the level: the first GET sees 7,
// the level before any SET, and the GET after the SET of 42 must see 42.
TEST_F(PortClsTest, TopologyPropertiesReachTheMiniportHandlers)
{
    Boot();
    std::unique_ptr<KsFilter> Filter;
    ASSERT_EQ(KsFilter::open(*Engine, FilterPath(u"FixTopo"), &Filter), STATUS_SUCCESS);
    // Node is the topology flag; a case ORs it with a verb to address a node instead of the
    // filter.
    const ULONG Get = KSPROPERTY_TYPE_GET, Set = KSPROPERTY_TYPE_SET, Node = KSPROPERTY_TYPE_TOPOLOGY;
    const PROPERTY_CASE Cases[] = {
        {"filter GET", FIX_PROPERTY_LEVEL, Get, 0, 4, 0, STATUS_SUCCESS, 4, 7},
        {"size asked without a buffer", FIX_PROPERTY_LEVEL, Get, 0, 0, 0, STATUS_BUFFER_OVERFLOW, 4, 0},
        {"filter SET", FIX_PROPERTY_LEVEL, Set, 0, 4, 42, STATUS_SUCCESS, 4, 42},
        {"filter GET after SET", FIX_PROPERTY_LEVEL, Get, 0, 4, 0, STATUS_SUCCESS, 4, 42},
        {"basic support", FIX_PROPERTY_LEVEL, KSPROPERTY_TYPE_BASICSUPPORT, 0, 4, 0, STATUS_SUCCESS, 4,
         KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT},
        {"node GET", FIX_PROPERTY_NODE_GAIN, Get | Node, 0, 4, 0, STATUS_SUCCESS, 4, 1000},
        {"verb the item does not serve", FIX_PROPERTY_NODE_GAIN, Set | Node, 0, 4, 1, STATUS_INVALID_DEVICE_REQUEST,
         0, 1},
        {"node that does not exist", FIX_PROPERTY_NODE_GAIN, Get | Node, 5, 4, 0, STATUS_INVALID_PARAMETER, 0, 0},
        {"node property asked of the filter", FIX_PROPERTY_NODE_GAIN, Get, 0, 4, 0, STATUS_NOT_FOUND, 0, 0},
        {"unknown id", 9, Get, 0, 4, 0, STATUS_NOT_FOUND, 0, 0},
    };
    for (const PROPERTY_CASE &C : Cases) {
        KSP_NODE Request{};
        Request.Property.Set = KSPROPSETID_FixTopology;
        Request.Property.Id = C.Id;
        Request.Property.Flags = C.Flags;
        Request.NodeId = C.Node;
        // Value starts as SetValue, so a SET sends it and a refused call leaves it unchanged:
        // "verb the item does not serve" expects Value 1, its own SetValue, with 0 bytes returned.
        ULONG Value = C.SetValue, Returned = 0;
        // A node request carries the longer KSP_NODE with NodeId; a filter request sends only the
        // KSPROPERTY, so "node property asked of the filter" reaches the filter handlers and gets
        // STATUS_NOT_FOUND.
        ULONG RequestBytes = (C.Flags & Node) ? sizeof(KSP_NODE) : sizeof(KSPROPERTY);
        // With ValueBytes 0 no buffer is passed, and the size query expects STATUS_BUFFER_OVERFLOW
        // with Returned 4, the size a GET needs.
        NTSTATUS Status = Filter->property(&Request, RequestBytes, C.ValueBytes ? &Value : nullptr, C.ValueBytes,
                                           &Returned);
        EXPECT_EQ(Status, C.Status) << C.What;
        EXPECT_EQ(Returned, C.Returned) << C.What;
        if (C.ValueBytes != 0) {
            EXPECT_EQ(Value, C.Value) << C.What;
        }
    }
}

TEST_F(PortClsTest, WaveFilterDescribesItsPinFactories)
{
    Boot();
    std::unique_ptr<KsFilter> Filter;
    ASSERT_EQ(KsFilter::open(*Engine, FilterPath(u"FixWave"), &Filter), STATUS_SUCCESS);
    ULONG Pins = 0;
    ASSERT_EQ(Filter->pinCount(&Pins), STATUS_SUCCESS);
    ASSERT_EQ(Pins, (ULONG)FixWavePinCount);
    // Indexed by pin id: render pin 0 takes data in, capture pin 1 gives it out, and bridge pin 2
    // is OUT with no communication, as it cannot be instantiated.
    const KSPIN_DATAFLOW Flows[] = {KSPIN_DATAFLOW_IN, KSPIN_DATAFLOW_OUT, KSPIN_DATAFLOW_OUT};
    const KSPIN_COMMUNICATION Communications[] = {KSPIN_COMMUNICATION_SINK, KSPIN_COMMUNICATION_SINK,
                                                  KSPIN_COMMUNICATION_NONE};
    for (ULONG Pin = 0; Pin < Pins; ++Pin) {
        KSPIN_DATAFLOW Flow{};
        KSPIN_COMMUNICATION Communication{};
        EXPECT_EQ(Filter->dataFlow(Pin, &Flow), STATUS_SUCCESS);
        EXPECT_EQ(Filter->communication(Pin, &Communication), STATUS_SUCCESS);
        EXPECT_EQ(Flow, Flows[Pin]) << "pin " << Pin;
        EXPECT_EQ(Communication, Communications[Pin]) << "pin " << Pin;
    }
    KSPIN_DATAFLOW Flow{};
    // Pins is one past the last valid id, so the port must reject it.
    EXPECT_EQ(Filter->dataFlow(Pins, &Flow), STATUS_INVALID_PARAMETER);

    /* The streaming range comes with its attribute list. */
    std::vector<tavik::ks::KsRange> Ranges;
    ASSERT_EQ(Filter->dataRanges(FixRenderPin, &Ranges), STATUS_SUCCESS);
    ASSERT_EQ(Ranges.size(), 1u);
    // bytes holds the range itself; attributes holds a KSMULTIPLE_ITEM header followed by exactly
    // one KSATTRIBUTE, hence the size check below.
    auto Audio = reinterpret_cast<const KSDATARANGE_AUDIO *>(Ranges[0].bytes.data());
    EXPECT_EQ(Audio->MaximumSampleFrequency, 48000u);
    ASSERT_EQ(Ranges[0].attributes.size(), sizeof(KSMULTIPLE_ITEM) + sizeof(KSATTRIBUTE));
    EXPECT_EQ(reinterpret_cast<const KSMULTIPLE_ITEM *>(Ranges[0].attributes.data())->Count, 1u);
    EXPECT_EQ(reinterpret_cast<const KSATTRIBUTE *>(Ranges[0].attributes.data() + sizeof(KSMULTIPLE_ITEM))->Attribute,
              KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE);

    /* Intersection: the miniport's answer on a streaming pin, PortCls's own
       on the bridge, whose miniport leaves it to the port. */
    std::vector<uint8_t> Format;
    // The offered range spans 8000 to 192000 Hz, which covers the device's rate, so the miniport's
    // answer is a 48000 Hz extensible format.
    ASSERT_EQ(Filter->intersect(FixRenderPin, {tavik::ks::audioRange(2, 16, 32, 8000, 192000)}, &Format),
              STATUS_SUCCESS);
    ASSERT_EQ(Format.size(), sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE));
    EXPECT_EQ(tavik::ks::waveOf(Format)->nSamplesPerSec, 48000u);
    KSDATARANGE AnalogRange{};
    AnalogRange.FormatSize = sizeof(AnalogRange);
    AnalogRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    AnalogRange.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    AnalogRange.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    tavik::ks::KsRange Analog;
    Analog.bytes.assign((const uint8_t *)&AnalogRange, (const uint8_t *)(&AnalogRange + 1));
    // On the bridge the port answers with a bare KSDATAFORMAT; the same analog range on the render
    // pin must find no match.
    ASSERT_EQ(Filter->intersect(FixBridgePin, {Analog}, &Format), STATUS_SUCCESS);
    ASSERT_EQ(Format.size(), sizeof(KSDATAFORMAT));
    EXPECT_EQ(reinterpret_cast<const KSDATAFORMAT *>(Format.data())->SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG);
    EXPECT_EQ(Filter->intersect(FixRenderPin, {Analog}, &Format), STATUS_NO_MATCH);

    std::vector<GUID> Modes;
    // FixConfig.RawModeOnly is true after FixReset, so only RAW is listed; the bridge pin has no
    // modes at all.
    ASSERT_EQ(Filter->signalProcessingModes(FixCapturePin, &Modes), STATUS_SUCCESS);
    EXPECT_EQ(Modes, std::vector<GUID>{AUDIO_SIGNALPROCESSINGMODE_RAW});
    EXPECT_EQ(Filter->signalProcessingModes(FixBridgePin, &Modes), STATUS_NOT_SUPPORTED);

    // PossibleCount 1 is the limit that the second createPin at the end of the pin-creation test
    // runs into.
    KSPIN_CINSTANCES Instances{};
    ASSERT_EQ(Filter->instances(FixRenderPin, &Instances), STATUS_SUCCESS);
    EXPECT_EQ(Instances.PossibleCount, 1u);
    EXPECT_EQ(Instances.CurrentCount, 0u);
}

// Format is taken by value, so Device stays unchanged for the other cases; the buffer must hold at
// least a KSDATAFORMAT_WAVEFORMATEXTENSIBLE.
std::vector<uint8_t> Modified(std::vector<uint8_t> Format, void (*Change)(KSDATAFORMAT_WAVEFORMATEXTENSIBLE &))
{
    Change(*reinterpret_cast<KSDATAFORMAT_WAVEFORMATEXTENSIBLE *>(Format.data()));
    return Format;
}

/* The raw-mode format with its one attribute changed. */
std::vector<uint8_t> WithChangedAttribute(const std::vector<uint8_t> &Device, void (*Change)(KSATTRIBUTE &))
{
    std::vector<uint8_t> Format = tavik::ks::withModeAttribute(Device, AUDIO_SIGNALPROCESSINGMODE_RAW);
    // The attribute list starts at the format size rounded up to 8 bytes: a 68-byte format gives
    // (68 + 7) & ~7 = 72. The change then lands on the first KSATTRIBUTE after the list's
    // KSMULTIPLE_ITEM header.
    size_t ListOffset = (Device.size() + 7) & ~size_t(7);
    Change(*reinterpret_cast<KSATTRIBUTE *>(Format.data() + ListOffset + sizeof(KSMULTIPLE_ITEM)));
    return Format;
}

TEST_F(PortClsTest, PinCreationChecksTheFormatInPortAndMiniport)
{
    Boot();
    std::unique_ptr<KsFilter> Filter;
    ASSERT_EQ(KsFilter::open(*Engine, FilterPath(u"FixWave"), &Filter), STATUS_SUCCESS);
    const std::vector<uint8_t> Device = tavik::ks::waveFormat(48000, 2, 32, 24);
    // Only the buffer is cut and FormatSize made to match; the WAVEFORMATEX inside is copied as it
    // was, and the port must refuse the result.
    std::vector<uint8_t> Truncated = Device;
    Truncated.resize(sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX));
    reinterpret_cast<KSDATAFORMAT *>(Truncated.data())->FormatSize = (ULONG)Truncated.size();
    struct CASE {
        const char *What;
        ULONG Pin;
        std::vector<uint8_t> Format;
        NTSTATUS Status;
        const char *Logged;
    } Cases[] = {
        {"device format in raw mode", FixRenderPin, tavik::ks::withModeAttribute(Device, AUDIO_SIGNALPROCESSINGMODE_RAW),
         STATUS_SUCCESS, "new stream pin 0 mode raw"},
        {"device format without a mode", FixCapturePin, Device, STATUS_SUCCESS, "new stream pin 1 mode none"},
        {"plain PCM stereo 32-bit", FixRenderPin, tavik::ks::waveFormat(48000, 2, 32, 32, false), STATUS_SUCCESS,
         nullptr},
        {"another rate (miniport)", FixRenderPin, tavik::ks::waveFormat(44100, 2, 32, 24), STATUS_NO_MATCH, nullptr},
        {"16-bit (miniport)", FixRenderPin, tavik::ks::waveFormat(48000, 2, 16, 16), STATUS_NO_MATCH, nullptr},
        {"specifier no range has (port)", FixRenderPin,
         Modified(Device, [](KSDATAFORMAT_WAVEFORMATEXTENSIBLE &F) { F.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_DSOUND; }),
         STATUS_NO_MATCH, nullptr},
        {"analog sub-format (port)", FixRenderPin,
         Modified(Device, [](KSDATAFORMAT_WAVEFORMATEXTENSIBLE &F) { F.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG; }),
         STATUS_NO_MATCH, nullptr},
        {"extra bytes beyond the format (port)", FixRenderPin, Truncated, STATUS_INVALID_PARAMETER, nullptr},
        {"FormatSize beyond the request (port)", FixRenderPin,
         Modified(Device, [](KSDATAFORMAT_WAVEFORMATEXTENSIBLE &F) { F.DataFormat.FormatSize = 4096; }),
         STATUS_INVALID_PARAMETER, nullptr},
        {"attribute flag without a list (port)", FixRenderPin,
         Modified(Device, [](KSDATAFORMAT_WAVEFORMATEXTENSIBLE &F) { F.DataFormat.Flags |= KSDATAFORMAT_ATTRIBUTES; }),
         STATUS_INVALID_PARAMETER, nullptr},
        {"attribute past the end of its list (port)", FixRenderPin,
         WithChangedAttribute(Device, [](KSATTRIBUTE &A) { A.Size = 41; }), STATUS_INVALID_PARAMETER, nullptr},
        {"attribute the range does not list (port)", FixRenderPin,
         WithChangedAttribute(Device, [](KSATTRIBUTE &A) { A.Attribute = KSDATAFORMAT_SUBTYPE_PCM; }), STATUS_NO_MATCH,
         nullptr},
        {"bridge pin", FixBridgePin, Device, STATUS_INVALID_DEVICE_REQUEST, nullptr},
        {"pin that does not exist", 7, Device, STATUS_INVALID_PARAMETER, nullptr},
    };
    // Each pin is released when its iteration ends, so the one-instance limit of a factory never
    // blocks the next case.
    for (const CASE &C : Cases) {
        std::unique_ptr<KsPin> Pin;
        // Checks are split by the case names: "(port)" cases must fail before the miniport is
        // asked, "(miniport)" ones in the miniport's own format check.
        EXPECT_EQ(Filter->createPin(C.Pin, C.Format, &Pin), C.Status) << C.What;
        if (C.Logged != nullptr) {
            // Only the two cases that name a log line check the mode the miniport saw: raw when
            // the format carries the attribute, none when it has no attribute list.
            EXPECT_TRUE(Logged(C.Logged)) << C.What;
        }
        // A pin object must exist exactly when creation succeeded, and never after a failure.
        EXPECT_EQ(Pin != nullptr, NT_SUCCESS(C.Status)) << C.What;
    }
    std::vector<std::string> Lines = FixLogLines();
    // rfind with position 0 is a prefix test; three cases succeed, so three streams must have been
    // created and destroyed by now.
    EXPECT_EQ(std::count_if(Lines.begin(), Lines.end(),
                            [](const std::string &L) { return L.rfind("stream destroyed", 0) == 0; }),
              3);

    /* One pin of a factory at a time. */
    std::unique_ptr<KsPin> First, Second;
    ASSERT_EQ(Filter->createPin(FixRenderPin, Device, &First), STATUS_SUCCESS);
    // While First holds the only render instance, a second is refused; resetting First frees the
    // instance, so the third attempt succeeds.
    EXPECT_EQ(Filter->createPin(FixRenderPin, Device, &Second), STATUS_INSUFFICIENT_RESOURCES);
    First.reset();
    EXPECT_EQ(Filter->createPin(FixRenderPin, Device, &Second), STATUS_SUCCESS);
}

} // namespace

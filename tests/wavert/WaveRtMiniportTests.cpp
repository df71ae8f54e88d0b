/*
 * WaveRtMiniportTests.cpp - CWaveRtMiniport against a fake TavikDRV and a
 * fake WaveRT port: the rate it reports and when it reads it again, the
 * formats it admits, the one stream per pin, format proposals, modes, data
 * intersection, pin format-change events, content rights and creation
 * failures.
 *
 * Host test code on the stand-in kernel (WaveRtUnitFixture.h).
 */
#include "WaveRtUnitFixture.h"

#include <KernelHost.h>

#include <cstring>
#include <functional>

namespace {

// Result of one property handler call: the status, the ValueSize the handler left in the request
// (the bytes written, or the size it asks for), and the value buffer as the handler left it.
struct PROPERTY_CALL {
    NTSTATUS Status;
    ULONG ValueSize;
    std::vector<UCHAR> Value;
};

/* One format proposal: the request and what it must give. */
struct PROPOSAL_CASE {
    // Expected outcome of one case: Instance is the instance bytes, ValueBytes is the size of the
    // value buffer handed in, and Status and ValueSize are what the handler must return and leave
    // in the request.
    const char *Name;
    std::vector<UCHAR> Instance;
    ULONG Verb;
    ULONG ValueBytes;
    NTSTATUS Status;
    ULONG ValueSize;
};

// Builds the pin number in bytes 0-3, four zero bytes, and then After from byte 8. For example,
// PinInstance(0, Raw) with a 48-byte mode list gives a 56-byte instance.
std::vector<UCHAR> PinInstance(ULONG Pin, const std::vector<UCHAR> &After = {})
{
    // Value-initialised, so bytes 4-7 stay zero and a call with no After gives exactly 8 bytes.
    std::vector<UCHAR> Instance(8 + After.size(), 0);
    memcpy(Instance.data(), &Pin, sizeof(Pin));
    if (!After.empty())
        memcpy(Instance.data() + 8, After.data(), After.size());
    return Instance;
}

class WaveRtMiniportTest : public WaveRtUnitTest {
protected:
    /* The item of the filter's automation table, walked by its item size
     * as PortCls walks it. */
    static const PCPROPERTY_ITEM *FindProperty(bool Capture, const GUID &Set, ULONG Id)
    {
        // The table is read from the filter descriptor globals, not from a miniport, so the lookup
        // does not depend on any created instance.
        const PCAUTOMATION_TABLE *Table =
            (Capture ? MicWaveFilterDescriptor : SpeakerWaveFilterDescriptor).AutomationTable;
        for (ULONG Index = 0; Index < Table->PropertyCount; Index++) {
            auto Item = (const PCPROPERTY_ITEM *)((const UCHAR *)Table->Properties +
                                                  (SIZE_T)Index * Table->PropertyItemSize);
            // The first item whose set and id both match is returned. When nothing matches the
            // result is nullptr, which CallProperty turns into STATUS_NOT_FOUND.
            if (*Item->Set == Set && Item->Id == Id) {
                return Item;
            }
        }
        return nullptr;
    }

    static PROPERTY_CALL CallProperty(PMINIPORTWAVERT Miniport, bool Capture, const GUID &Set, ULONG Id, ULONG Verb,
                                      std::vector<UCHAR> Instance, std::vector<UCHAR> Value)
    {
        const PCPROPERTY_ITEM *Item = FindProperty(Capture, Set, Id);
        // A missing item fails the test here, and the early return keeps the null Handler from
        // being called. The caller's own status check then fails as well.
        EXPECT_NE(Item, nullptr);
        if (Item == nullptr) {
            return {STATUS_NOT_FOUND, 0, {}};
        }
        // Zero-initialised, so fields not set below, such as the minor target, reach the handler
        // as zero.
        PCPROPERTY_REQUEST Request{};
        Request.MajorTarget = (PUNKNOWN)Miniport;
        // The request is addressed to the filter itself, not to one of its nodes.
        Request.Node = PCFILTER_NODE;
        Request.PropertyItem = Item;
        Request.Verb = Verb;
        Request.InstanceSize = (ULONG)Instance.size();
        // An empty instance or value is passed as a null pointer with size 0, which is how a
        // caller asks only for the size a property needs.
        Request.Instance = Instance.empty() ? nullptr : Instance.data();
        Request.ValueSize = (ULONG)Value.size();
        Request.Value = Value.empty() ? nullptr : Value.data();
        // The handler writes into the buffer of the by-value Value parameter, so returning Value
        // afterwards carries back whatever the handler wrote.
        NTSTATUS Status = Item->Handler(&Request);
        // This is Request.ValueSize after the call, not the size handed in: on success, or when
        // the size is asked for, the handler stores its own count there.
        return {Status, Request.ValueSize, Value};
    }

    /* A proposal with Value (resized to the case's bytes) as its value;
     * a basic-support reply starts with the item's access flags. */
    static PROPERTY_CALL Propose(PMINIPORTWAVERT Miniport, bool Capture, ULONG Id, const PROPOSAL_CASE &Case,
                                 std::vector<UCHAR> Value)
    {
        SCOPED_TRACE(Case.Name);
        // This shrinks or zero-pads the format to the case's size. ValueBytes 0 leaves the value
        // empty, so CallProperty sends a null value pointer.
        Value.resize(Case.ValueBytes);
        PROPERTY_CALL Call = CallProperty(Miniport, Capture, KSPROPSETID_Pin, Id, Case.Verb, Case.Instance, Value);
        EXPECT_EQ(Call.Status, Case.Status);
        EXPECT_EQ(Call.ValueSize, Case.ValueSize);
        // Every basic-support case below hands in at least 4 bytes, so the first ULONG can be
        // read. It must equal the Flags declared by the same automation-table item.
        if (Case.Verb == KSPROPERTY_TYPE_BASICSUPPORT) {
            EXPECT_EQ(*(const ULONG *)Call.Value.data(),
                      FindProperty(Capture, KSPROPSETID_Pin, Id)->Flags);
        }
        return Call;
    }

    // GetDescription does not refresh the rate itself (the first test relies on this), so this
    // returns the rate stored by the last refreshing call.
    static ULONG DescribedRate(PMINIPORTWAVERT Miniport)
    {
        PPCFILTER_DESCRIPTOR Descriptor = nullptr;
        EXPECT_EQ(Miniport->GetDescription(&Descriptor), STATUS_SUCCESS);
        // The pin is chosen by which global descriptor came back: index 1 for the capture filter
        // and 0 for the render filter.
        const PCPIN_DESCRIPTOR &Pin = Descriptor->Pins[Descriptor == &MicWaveFilterDescriptor ? 1 : 0];
        auto Range = (const KSDATARANGE_AUDIO *)Pin.KsPinDescriptor.DataRanges[0];
        // A single-rate range: Minimum and Maximum must agree, and that one value is the rate
        // returned.
        EXPECT_EQ(Range->MinimumSampleFrequency, Range->MaximumSampleFrequency);
        EXPECT_EQ(Range->MaximumChannels, 2u);
        EXPECT_EQ(Range->MinimumBitsPerSample, 16u);
        EXPECT_EQ(Range->MaximumBitsPerSample, 24u);
        return Range->MaximumSampleFrequency;
    }

    // Both helpers map the direction flag onto the filter's pin enumerators, cast so they can be
    // used as plain ULONG pin numbers.
    static ULONG StreamingPin(bool Capture) { return Capture ? (ULONG)MicWavePinStreaming : (ULONG)SpeakerWavePinStreaming; }
    static ULONG BridgePin(bool Capture) { return Capture ? (ULONG)MicWavePinBridge : (ULONG)SpeakerWavePinBridge; }

    /* A client's audio range: the engine's own unless a case narrows it. */
    static KSDATARANGE_AUDIO ClientRange(const GUID &Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)
    {
        // Zero-initialised first, so fields the range does not name, such as Flags and SampleSize,
        // are zero.
        KSDATARANGE_AUDIO Client{};
        Client.DataRange.FormatSize = sizeof(Client);
        Client.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        Client.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        Client.DataRange.Specifier = Specifier;
        // A wide range (up to 8 channels, 16-32 bits, 8000-384000 Hz) that holds the device's
        // two-channel, 24-in-32-bit format at any device rate the tests set. Cases narrow single
        // limits from here.
        Client.MaximumChannels = 8;
        Client.MinimumBitsPerSample = 16;
        Client.MaximumBitsPerSample = 32;
        Client.MinimumSampleFrequency = 8000;
        Client.MaximumSampleFrequency = 384000;
        return Client;
    }

    /* Against the filter's streaming range as the port reads it, after
     * the description it asks for at its start. */
    static NTSTATUS Intersect(PMINIPORTWAVERT Miniport, bool Capture, const KSDATARANGE_AUDIO &Client,
                              ULONG OutputBytes, KSDATAFORMAT_WAVEFORMATEXTENSIBLE *Result, ULONG *ResultBytes)
    {
        // GetDescription is called first, in the order the port uses. Only the first range of the
        // streaming pin is passed as the matching range; the second is the attribute list.
        PPCFILTER_DESCRIPTOR Described = nullptr;
        EXPECT_EQ(Miniport->GetDescription(&Described), STATUS_SUCCESS);
        PKSDATARANGE Matching = Described->Pins[StreamingPin(Capture)].KsPinDescriptor.DataRanges[0];
        // DataRangeIntersection takes a non-const client range, so it gets a copy and the caller's
        // range is left as it was.
        KSDATARANGE_AUDIO Copy = Client;
        return Miniport->DataRangeIntersection(StreamingPin(Capture), &Copy.DataRange, Matching, OutputBytes, Result,
                                               ResultBytes);
    }
    // A shorthand for the unnarrowed client range with only its specifier chosen.
    static NTSTATUS Intersect(PMINIPORTWAVERT Miniport, bool Capture, const GUID &Specifier, ULONG OutputBytes,
                              KSDATAFORMAT_WAVEFORMATEXTENSIBLE *Result, ULONG *ResultBytes)
    {
        return Intersect(Miniport, Capture, ClientRange(Specifier), OutputBytes, Result, ResultBytes);
    }
};

/* ---- the rate ------------------------------------------------------------------------------- */

/* GetDescription reports what the last refreshing operation stored; every
 * format question reads TavikDRV's rate again first. */
TEST_F(WaveRtMiniportTest, ReportsTheStoredRateUntilAFormatQuestionReadsItAgain)
{
    struct CASE {
        const char *Name;
        std::function<void(PMINIPORTWAVERT)> Ask;
    } Cases[] = {
        {"GetModes", [](PMINIPORTWAVERT Miniport) {
             // A null array asks GetModes only for the count of pin 0's modes.
             ULONG Count = 0;
             ((PMINIPORTAUDIOSIGNALPROCESSING)AsMiniport(Miniport))->GetModes(0, nullptr, &Count);
         }},
        {"ProposeDataFormat SET", [this](PMINIPORTWAVERT Miniport) {
             // A SET proposal of the default format on pin 0.
             CallProperty(Miniport, false, KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET,
                          PinInstance(0), MakeFormat(WAVE_FORMAT_SPEC{}));
         }},
        {"ProposeDataFormat2", [this](PMINIPORTWAVERT Miniport) {
             // A GET of ProposeDataFormat2 with a raw-mode list after the pin number, into a
             // 256-byte buffer.
             CallProperty(Miniport, false, KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT2, KSPROPERTY_TYPE_GET,
                          PinInstance(0, MakeModeList(AUDIO_SIGNALPROCESSINGMODE_RAW)), std::vector<UCHAR>(256));
         }},
        {"NewStream", [this](PMINIPORTWAVERT Miniport) {
             STREAM_HANDLES Handles;
             // The stream is released at once, so each later case can still open the pin's single
             // stream.
             NewStream(Miniport, false, MakeFormat(WAVE_FORMAT_SPEC{}), &Handles);
             Handles.Release();
         }},
        {"DataRangeIntersection", [](PMINIPORTWAVERT Miniport) {
             KSDATAFORMAT_WAVEFORMATEXTENSIBLE Result;
             ULONG Bytes = 0;
             Intersect(Miniport, false, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, sizeof(Result), &Result, &Bytes);
         }},
    };
    // Set before creation so the first described rate proves that creation reads it.
    Drv.RateHz = 44100;
    PMINIPORTWAVERT Miniport = CreateMiniport(false);
    EXPECT_EQ(DescribedRate(Miniport), 44100u) << "read at creation";
    ULONG RateHz = 44100;
    for (const CASE &Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // The rate alternates 96000, 192000, 96000 and so on, starting from 44100. Each case
        // therefore sets a rate different from the one stored by the case before, and EXPECT_NE
        // shows that GetDescription alone has not picked it up.
        Drv.RateHz = RateHz = RateHz == 96000 ? 192000 : 96000;
        EXPECT_NE(DescribedRate(Miniport), RateHz) << "read without a format question";
        // Only the format question may refresh the stored rate, which the next line then expects
        // to see.
        Case.Ask(Miniport);
        EXPECT_EQ(DescribedRate(Miniport), RateHz);
    }
}

TEST_F(WaveRtMiniportTest, WithoutTheDirectCallInterfaceTheRateFallsBackOrEmpties)
{
    // Without the direct-call interface the miniport cannot read TavikDRV's rate, so it keeps
    // whatever it stored last.
    WithoutDirectInterface();
    PMINIPORTWAVERT Miniport = CreateMiniport(false);
    EXPECT_EQ(DescribedRate(Miniport), 48000u) << "the constructor keeps its default";
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE Result;
    ULONG Bytes = 0;
    ASSERT_EQ(Intersect(Miniport, false, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, sizeof(Result), &Result, &Bytes),
              STATUS_SUCCESS);
    // The intersection answers with the stored 48000 and does not replace it.
    EXPECT_EQ(Result.WaveFormatExt.Format.nSamplesPerSec, 48000u) << "the intersection keeps the stored rate";
    ULONG Count = 0;
    // GetModes does refresh, and with nothing to read from it stores 0, which DescribedRate then
    // returns as both range limits.
    EXPECT_EQ(((PMINIPORTAUDIOSIGNALPROCESSING)AsMiniport(Miniport))->GetModes(0, nullptr, &Count), STATUS_SUCCESS);
    EXPECT_EQ(DescribedRate(Miniport), 0u) << "a refresh without TavikDRV stores 0";
}

/* ---- formats and streams ---------------------------------------------------------------------- */

TEST_F(WaveRtMiniportTest, AdmitsOnlyTheDeviceFormat)
{
    // Each case starts from a default WAVE_FORMAT_SPEC (the "device format" case changes nothing
    // and is admitted) and changes one field. Render and capture have separate expected statuses
    // because two changes are admitted by render only.
    struct CASE {
        const char *Name;
        std::function<void(WAVE_FORMAT_SPEC &)> Change;
        NTSTATUS Render;
        NTSTATUS Capture;
    } Cases[] = {
        {"device format", [](WAVE_FORMAT_SPEC &) {}, STATUS_SUCCESS, STATUS_SUCCESS},
        {"plain PCM", [](WAVE_FORMAT_SPEC &S) { S.Extensible = false; }, STATUS_SUCCESS, STATUS_SUCCESS},
        {"16-bit container", [](WAVE_FORMAT_SPEC &S) { S.BitsPerSample = S.ValidBitsPerSample = 16, S.BlockAlign = 4; },
         STATUS_NO_MATCH, STATUS_NO_MATCH},
        {"24-bit container", [](WAVE_FORMAT_SPEC &S) { S.BitsPerSample = 24, S.BlockAlign = 6; }, STATUS_NO_MATCH,
         STATUS_NO_MATCH},
        {"plain 24-bit container", [](WAVE_FORMAT_SPEC &S) { S.Extensible = false, S.BitsPerSample = 24, S.BlockAlign = 6; },
         STATUS_NO_MATCH, STATUS_NO_MATCH},
        {"another rate", [](WAVE_FORMAT_SPEC &S) { S.RateHz = 44100; }, STATUS_NO_MATCH, STATUS_NO_MATCH},
        {"mono", [](WAVE_FORMAT_SPEC &S) { S.Channels = 1, S.BlockAlign = 4, S.ChannelMask = KSAUDIO_SPEAKER_MONO; },
         STATUS_NO_MATCH, STATUS_NO_MATCH},
        {"plain mono", [](WAVE_FORMAT_SPEC &S) { S.Extensible = false, S.Channels = 1, S.BlockAlign = 4; },
         STATUS_NO_MATCH, STATUS_NO_MATCH},
        {"four channels", [](WAVE_FORMAT_SPEC &S) { S.Channels = 4, S.BlockAlign = 16, S.ChannelMask = 0x33; },
         STATUS_NO_MATCH, STATUS_NO_MATCH},
        {"another channel mask", [](WAVE_FORMAT_SPEC &S) { S.ChannelMask = 0x30; }, STATUS_SUCCESS, STATUS_NO_MATCH},
        {"32 valid bits", [](WAVE_FORMAT_SPEC &S) { S.ValidBitsPerSample = 32; }, STATUS_NO_MATCH, STATUS_NO_MATCH},
        {"plain, another block alignment", [](WAVE_FORMAT_SPEC &S) { S.Extensible = false, S.BlockAlign = 16; },
         STATUS_SUCCESS, STATUS_NO_MATCH},
    };
    // Indexed by the bool direction: [false] is render and [true] is capture.
    PMINIPORTWAVERT Miniports[2] = {CreateMiniport(false), CreateMiniport(true)};
    for (const CASE &Case : Cases) {
        SCOPED_TRACE(Case.Name);
        WAVE_FORMAT_SPEC Spec;
        Case.Change(Spec);
        for (bool Capture : {false, true}) {
            NTSTATUS Expected = Capture ? Case.Capture : Case.Render;
            std::vector<UCHAR> Format = MakeFormat(Spec);
            // Every proposal value is padded or cut to 104 bytes. The proposal handler refuses 103
            // bytes as too small, so a plain format would otherwise fail on size instead of on
            // content.
            Format.resize(WAVE_EXTENSIBLE_FORMAT_BYTES);
            EXPECT_EQ(CallProperty(Miniports[Capture], Capture, KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT,
                                   KSPROPERTY_TYPE_SET, PinInstance(StreamingPin(Capture)), Format)
                          .Status,
                      Expected)
                << (Capture ? "capture proposal" : "render proposal");
            STREAM_HANDLES Handles;
            // The stream's format carries a raw-mode attribute list, yet it must meet the same
            // status as the bare proposal, so the attribute does not change which formats are
            // admitted.
            EXPECT_EQ(NewStream(Miniports[Capture], Capture, MakeFormat(Spec, &AUDIO_SIGNALPROCESSINGMODE_RAW),
                                &Handles),
                      Expected)
                << (Capture ? "capture stream" : "render stream");
            // The stream is released so the next direction or case can open the pin again.
            Handles.Release();
        }
    }
}

TEST_F(WaveRtMiniportTest, OneStreamPerStreamingPin)
{
    for (bool Capture : {false, true}) {
        SCOPED_TRACE(Capture ? "capture" : "render");
        PMINIPORTWAVERT Miniport = CreateMiniport(Capture);
        std::vector<UCHAR> Format = MakeFormat(WAVE_FORMAT_SPEC{});
        STREAM_HANDLES First, Second;
        ASSERT_EQ(NewStream(Miniport, Capture, Format, &First), STATUS_SUCCESS);
        // A second stream while the first is held fails with STATUS_INSUFFICIENT_RESOURCES, not a
        // format error.
        EXPECT_EQ(NewStream(Miniport, Capture, Format, &Second), STATUS_INSUFFICIENT_RESOURCES);
        First.Release();
        EXPECT_EQ(NewStream(Miniport, Capture, Format, &Second), STATUS_SUCCESS) << "the pin is free again";
        Second.Release();

        /* The pin decides the direction. */
        PMINIPORTWAVERTSTREAM Stream = nullptr;
        // Copied because NewStream takes a non-const format pointer.
        std::vector<UCHAR> Copy = Format;
        // The bridge pin with the right direction flag, then the streaming pin with the wrong one:
        // both are refused, so a stream needs the streaming pin and its own direction.
        EXPECT_EQ(Miniport->NewStream(&Stream, &PortStream, BridgePin(Capture), Capture, (PKSDATAFORMAT)Copy.data()),
                  STATUS_NOT_SUPPORTED);
        EXPECT_EQ(Miniport->NewStream(&Stream, &PortStream, StreamingPin(Capture), !Capture,
                                      (PKSDATAFORMAT)Copy.data()),
                  STATUS_NOT_SUPPORTED);
        // On refusal the out pointer is left null.
        EXPECT_EQ(Stream, nullptr);
    }
}

TEST_F(WaveRtMiniportTest, NewStreamTakesTheModeFromTheAttributeList)
{
    PMINIPORTWAVERT Miniport = CreateMiniport(false);
    std::vector<UCHAR> Format = MakeFormat(WAVE_FORMAT_SPEC{}, &AUDIO_SIGNALPROCESSINGMODE_RAW);
    // The first attribute starts after the 104-byte format and the KSMULTIPLE_ITEM header of the
    // list.
    auto Attribute = (PKSATTRIBUTE)(Format.data() + WAVE_EXTENSIBLE_FORMAT_BYTES + sizeof(KSMULTIPLE_ITEM));
    // The attribute's GUID is replaced with one that is not the mode attribute id, which gives
    // STATUS_NOT_SUPPORTED rather than a parse error.
    Attribute->Attribute = KSDATAFORMAT_SUBTYPE_PCM;
    STREAM_HANDLES Handles;
    EXPECT_EQ(NewStream(Miniport, false, Format, &Handles), STATUS_NOT_SUPPORTED) << "a foreign attribute";
    Attribute->Attribute = KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE;
    // The id is restored but the size is set to a bare KSATTRIBUTE (24 bytes), too short to hold
    // the 40-byte mode attribute's GUID, which gives STATUS_INVALID_PARAMETER.
    Attribute->Size = sizeof(KSATTRIBUTE);
    EXPECT_EQ(NewStream(Miniport, false, Format, &Handles), STATUS_INVALID_PARAMETER) << "a mode attribute cut short";
}

TEST_F(WaveRtMiniportTest, ParsesTheLastModeAttribute)
{
    // Builds a KSMULTIPLE_ITEM list of mode attributes, each stamped with its own stated Size
    // (which may differ from the 40 bytes actually copied). Count and Size are set for the whole
    // list, and then Cut bytes are dropped from the end, so the header still claims the uncut
    // length. For example, List({{Raw, 40}}) is 8 + 40 = 48 bytes with Count 1 and Size 48.
    auto List = [](std::vector<std::pair<GUID, ULONG>> Attributes, ULONG Cut = 0) {
        std::vector<UCHAR> Bytes(sizeof(KSMULTIPLE_ITEM));
        for (const auto &[Mode, Size] : Attributes) {
            KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE Attribute = {{Size, 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE},
                                                                 Mode};
            Bytes.insert(Bytes.end(), (UCHAR *)&Attribute, (UCHAR *)&Attribute + sizeof(Attribute));
        }
        auto Header = (PKSMULTIPLE_ITEM)Bytes.data();
        Header->Count = (ULONG)Attributes.size();
        Header->Size = (ULONG)Bytes.size();
        Bytes.resize(Bytes.size() - Cut);
        return Bytes;
    };
    const GUID &Raw = AUDIO_SIGNALPROCESSINGMODE_RAW;
    const GUID &Default = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
    struct CASE {
        const char *Name;
        std::vector<UCHAR> Bytes;
        NTSTATUS Status;
        GUID Mode;
    } Cases[] = {
        {"no attribute", List({}), STATUS_SUCCESS, Default},
        {"raw", List({{Raw, 40}}), STATUS_SUCCESS, Raw},
        {"the last wins", List({{Raw, 40}, {Default, 40}}), STATUS_SUCCESS, Default},
        {"shorter than the header", std::vector<UCHAR>(4), STATUS_INVALID_PARAMETER, Default},
        {"attribute header cut", List({{Raw, 40}}, 20), STATUS_INVALID_PARAMETER, Default},
        {"mode cut", List({{Raw, 40}}, 8), STATUS_INVALID_PARAMETER, Default},
        {"wrong size", List({{Raw, 48}}), STATUS_INVALID_PARAMETER, Default},
        {"count beyond the bytes", List({{Raw, 40}}), STATUS_INVALID_PARAMETER, Raw},
        {"size short of the bytes", List({{Raw, 40}}), STATUS_INVALID_PARAMETER, Raw},
        {"bytes past the attributes", List({{Raw, 40}}), STATUS_INVALID_PARAMETER, Raw},
    };
    ((PKSMULTIPLE_ITEM)Cases[7].Bytes.data())->Count = 2;
    ((PKSMULTIPLE_ITEM)Cases[8].Bytes.data())->Size = 47;
    Cases[9].Bytes.resize(56);
    ((PKSMULTIPLE_ITEM)Cases[9].Bytes.data())->Size = 56;
    for (const CASE &Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Zeroed before each call so a successful parse with no attribute must write Default
        // itself.
        GUID Mode{};
        EXPECT_EQ(ParseSignalProcessingMode((const KSMULTIPLE_ITEM *)Case.Bytes.data(), (ULONG)Case.Bytes.size(), &Mode),
                  Case.Status);
        if (NT_SUCCESS(Case.Status)) {
            EXPECT_EQ(Mode, Case.Mode);
        }
    }
    // A whole, correctly sized attribute with an unknown id is refused as unsupported rather than
    // as malformed.
    std::vector<UCHAR> Foreign = List({{Raw, 40}});
    ((PKSATTRIBUTE)(Foreign.data() + sizeof(KSMULTIPLE_ITEM)))->Attribute = KSDATAFORMAT_SUBTYPE_PCM;
    GUID Mode{};
    EXPECT_EQ(ParseSignalProcessingMode((const KSMULTIPLE_ITEM *)Foreign.data(), (ULONG)Foreign.size(), &Mode),
              STATUS_NOT_SUPPORTED);
}

/* ---- property and event handlers ---------------------------------------------------------------- */

TEST_F(WaveRtMiniportTest, ProposeDataFormatChecksItsRequest)
{
    // The capture filter's streaming pin is used for the valid cases. The format is 104 bytes, and
    // each case resizes it to its ValueBytes.
    PMINIPORTWAVERT Miniport = CreateMiniport(true);
    std::vector<UCHAR> Format = MakeFormat(WAVE_FORMAT_SPEC{});
    // A 4-byte instance is refused; pin 2 is refused as no such pin; the bridge pin is not
    // supported. A zero-byte value returns STATUS_BUFFER_OVERFLOW with 104 as the needed size, 103
    // bytes is too small, and only SET proposes a format, so GET is an invalid request.
    PROPOSAL_CASE Cases[] = {
        {"short instance", std::vector<UCHAR>(4), KSPROPERTY_TYPE_SET, 104, STATUS_INVALID_PARAMETER, 104},
        {"bridge pin", PinInstance(MicWavePinBridge), KSPROPERTY_TYPE_SET, 104, STATUS_NOT_SUPPORTED, 104},
        {"no such pin", PinInstance(2), KSPROPERTY_TYPE_SET, 104, STATUS_INVALID_PARAMETER, 104},
        {"size asked", PinInstance(MicWavePinStreaming), KSPROPERTY_TYPE_SET, 0, STATUS_BUFFER_OVERFLOW, 104},
        {"short value", PinInstance(MicWavePinStreaming), KSPROPERTY_TYPE_SET, 103, STATUS_BUFFER_TOO_SMALL, 103},
        {"get", PinInstance(MicWavePinStreaming), KSPROPERTY_TYPE_GET, 104, STATUS_INVALID_DEVICE_REQUEST, 104},
        {"set", PinInstance(MicWavePinStreaming), KSPROPERTY_TYPE_SET, 104, STATUS_SUCCESS, 104},
        {"basic support", PinInstance(MicWavePinStreaming), KSPROPERTY_TYPE_BASICSUPPORT, 40, STATUS_SUCCESS, 40},
    };
    for (const PROPOSAL_CASE &Case : Cases) {
        Propose(Miniport, true, KSPROPERTY_PIN_PROPOSEDATAFORMAT, Case, Format);
    }
}

TEST_F(WaveRtMiniportTest, ProposeDataFormat2RepliesWithTheModesDefaultFormat)
{
    PMINIPORTWAVERT Miniport = CreateMiniport(false);
    // One raw-mode attribute after an 8-byte header: 48 bytes, the same list the instance carries
    // after the pin number.
    std::vector<UCHAR> Raw = MakeModeList(AUDIO_SIGNALPROCESSINGMODE_RAW);
    // A header-only list with Count 0 and Size 8 stands for the default mode. It is refused with
    // STATUS_NOT_SUPPORTED, since only raw is offered.
    std::vector<UCHAR> Empty(sizeof(KSMULTIPLE_ITEM));
    ((PKSMULTIPLE_ITEM)Empty.data())->Size = sizeof(KSMULTIPLE_ITEM);
    // The reply is the 104-byte format followed by the request's 48-byte list: 152 bytes.
    const ULONG ReplyBytes = WAVE_EXTENSIBLE_FORMAT_BYTES + (ULONG)Raw.size();
    PROPOSAL_CASE Cases[] = {
        {"raw", PinInstance(0, Raw), KSPROPERTY_TYPE_GET, ReplyBytes, STATUS_SUCCESS, ReplyBytes},
        {"default mode", PinInstance(0, Empty), KSPROPERTY_TYPE_GET, ReplyBytes, STATUS_NOT_SUPPORTED, ReplyBytes},
        {"size asked", PinInstance(0, Raw), KSPROPERTY_TYPE_GET, 0, STATUS_BUFFER_OVERFLOW, ReplyBytes},
        {"short value", PinInstance(0, Raw), KSPROPERTY_TYPE_GET, ReplyBytes - 1, STATUS_BUFFER_TOO_SMALL,
         ReplyBytes - 1},
        {"not a get", PinInstance(0, Raw), KSPROPERTY_TYPE_SET, ReplyBytes, STATUS_INVALID_DEVICE_REQUEST, ReplyBytes},
        {"no list", PinInstance(0), KSPROPERTY_TYPE_GET, ReplyBytes, STATUS_INVALID_PARAMETER, ReplyBytes},
        {"bridge pin", PinInstance(SpeakerWavePinBridge, Raw), KSPROPERTY_TYPE_GET, ReplyBytes, STATUS_NOT_SUPPORTED,
         ReplyBytes},
        {"no such pin", PinInstance(2, Raw), KSPROPERTY_TYPE_GET, ReplyBytes, STATUS_INVALID_PARAMETER, ReplyBytes},
        {"short instance", std::vector<UCHAR>(7), KSPROPERTY_TYPE_GET, ReplyBytes, STATUS_INVALID_PARAMETER,
         ReplyBytes},
        {"basic support", PinInstance(0), KSPROPERTY_TYPE_BASICSUPPORT, 4, STATUS_SUCCESS, 4},
    };
    for (const PROPOSAL_CASE &Case : Cases) {
        SCOPED_TRACE(Case.Name);
        PROPERTY_CALL Call =
            Propose(Miniport, false, KSPROPERTY_PIN_PROPOSEDATAFORMAT2, Case, std::vector<UCHAR>(Case.ValueBytes, 0xCC));
        // Only a successful GET writes a reply that can be checked.
        if (Case.Status != STATUS_SUCCESS || Case.Verb != KSPROPERTY_TYPE_GET) {
            continue;
        }
        auto Reply = (const KSDATAFORMAT_WAVEFORMATEXTENSIBLE *)Call.Value.data();
        EXPECT_EQ(Reply->DataFormat.FormatSize, WAVE_EXTENSIBLE_FORMAT_BYTES);
        // The flag is set because an attribute list follows the format in the reply.
        EXPECT_EQ(Reply->DataFormat.Flags, (ULONG)KSDATAFORMAT_ATTRIBUTES);
        EXPECT_EQ(Reply->WaveFormatExt.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
        EXPECT_EQ(Reply->WaveFormatExt.Format.nChannels, 2);
        EXPECT_EQ(Reply->WaveFormatExt.Format.nSamplesPerSec, 48000u);
        // Two channels in 32-bit containers make 8 bytes a frame, so 8 * 48000 = 384000 bytes a
        // second.
        EXPECT_EQ(Reply->WaveFormatExt.Format.nAvgBytesPerSec, 8u * 48000);
        EXPECT_EQ(Reply->WaveFormatExt.Format.nBlockAlign, 8);
        EXPECT_EQ(Reply->WaveFormatExt.Format.wBitsPerSample, 32);
        EXPECT_EQ(Reply->WaveFormatExt.Samples.wValidBitsPerSample, 24);
        EXPECT_EQ(Reply->WaveFormatExt.dwChannelMask, (ULONG)KSAUDIO_SPEAKER_STEREO);
        // Bytes 104-151 of the reply must be exactly the list from the request.
        EXPECT_EQ(std::vector<UCHAR>(Call.Value.begin() + WAVE_EXTENSIBLE_FORMAT_BYTES, Call.Value.end()), Raw)
            << "the request's attribute list follows the format";
    }

    /* A list whose own Size disagrees with the 48 bytes that carry it is
     * refused and nothing is written back. */
    for (ULONG ListSize : {8u, 16u, 47u, 49u, 4096u, 0xFFFFFFF0u}) {
        SCOPED_TRACE(ListSize);
        std::vector<UCHAR> Lying = Raw;
        ((PKSMULTIPLE_ITEM)Lying.data())->Size = ListSize;
        PROPOSAL_CASE Case = {"lying size", PinInstance(0, Lying), KSPROPERTY_TYPE_GET, 152, STATUS_INVALID_PARAMETER,
                              152};
        PROPERTY_CALL Call =
            Propose(Miniport, false, KSPROPERTY_PIN_PROPOSEDATAFORMAT2, Case, std::vector<UCHAR>(152, 0xCC));
        EXPECT_EQ(Call.Value, std::vector<UCHAR>(152, 0xCC));
    }
}

TEST_F(WaveRtMiniportTest, OtherPropertiesAreRefused)
{
    PMINIPORTWAVERT Miniport = CreateMiniport(true);
    // The component-id item is in the capture filter's table (FindProperty must find it), but its
    // handler refuses the GET.
    EXPECT_EQ(CallProperty(Miniport, true, KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_GET,
                           {}, std::vector<UCHAR>(64))
                  .Status,
              STATUS_INVALID_DEVICE_REQUEST);
    // With no MajorTarget, the handler has no miniport to act on and refuses the request before
    // using one.
    PCPROPERTY_REQUEST Request{};
    Request.PropertyItem = FindProperty(true, KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT);
    EXPECT_EQ(WavePropertyHandler(&Request), STATUS_INVALID_PARAMETER) << "no miniport named";
}

TEST_F(WaveRtMiniportTest, StreamingPinsOfferRawOnly)
{
    PMINIPORTWAVERT Miniport = CreateMiniport(true);
    auto Modes = (PMINIPORTAUDIOSIGNALPROCESSING)AsMiniport(Miniport);
    GUID Found[2] = {};
    ULONG Count = 0;
    // The count is reported both when the array is null and, with STATUS_BUFFER_TOO_SMALL, when
    // Count (0 here) is too small. A Count of 2 is enough, and it is then set to the one mode
    // written.
    EXPECT_EQ(Modes->GetModes(MicWavePinStreaming, nullptr, &Count), STATUS_SUCCESS);
    EXPECT_EQ(Count, 1u);
    Count = 0;
    EXPECT_EQ(Modes->GetModes(MicWavePinStreaming, Found, &Count), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Count, 1u);
    Count = 2;
    EXPECT_EQ(Modes->GetModes(MicWavePinStreaming, Found, &Count), STATUS_SUCCESS);
    EXPECT_EQ(Count, 1u);
    EXPECT_EQ(Found[0], AUDIO_SIGNALPROCESSINGMODE_RAW);
    // The bridge pin has no modes, and MicWavePinCount, one past the last pin, is not a pin at
    // all.
    EXPECT_EQ(Modes->GetModes(MicWavePinBridge, Found, &Count), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Modes->GetModes(MicWavePinCount, Found, &Count), STATUS_INVALID_PARAMETER);
}

/* Each streaming range is followed in its pin's range array by an
 * attribute list kernel streaming can read: a count and pointers to the
 * attributes, here the one optional mode attribute. */
TEST_F(WaveRtMiniportTest, StreamingRangesCarryAnAttributeListKernelStreamingCanRead)
{
    for (const PCFILTER_DESCRIPTOR *Descriptor : {&SpeakerWaveFilterDescriptor, &MicWaveFilterDescriptor}) {
        const KSPIN_DESCRIPTOR &Pin =
            Descriptor->Pins[Descriptor == &MicWaveFilterDescriptor ? (ULONG)MicWavePinStreaming : (ULONG)SpeakerWavePinStreaming]
                .KsPinDescriptor;
        // Two entries: [0] is the audio range and [1] is read as a KSATTRIBUTE_LIST, not as a
        // range.
        ASSERT_EQ(Pin.DataRangesCount, 2u);
        // The range's flag says an attribute list follows, and none of its attributes is marked
        // required.
        EXPECT_EQ(Pin.DataRanges[0]->Flags, (ULONG)KSDATARANGE_ATTRIBUTES) << "attributes, none required";
        auto List = (const KSATTRIBUTE_LIST *)Pin.DataRanges[1];
        ASSERT_EQ(List->Count, 1u);
        ASSERT_NE(List->Attributes, nullptr);
        ASSERT_NE(List->Attributes[0], nullptr);
        EXPECT_EQ(List->Attributes[0]->Size, sizeof(KSATTRIBUTE));
        // A Flags value of 0 leaves the mode attribute optional, so formats without it still
        // match.
        EXPECT_EQ(List->Attributes[0]->Flags, 0u);
        EXPECT_EQ(List->Attributes[0]->Attribute, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE);
    }
}

TEST_F(WaveRtMiniportTest, IntersectionGivesTheDeviceFormat)
{
    PMINIPORTWAVERT Miniport = CreateMiniport(false);
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE Result{};
    ULONG Bytes = 0;
    // Only the WAVEFORMATEX specifier is answered; DirectSound is not implemented.
    EXPECT_EQ(Intersect(Miniport, false, KSDATAFORMAT_SPECIFIER_DSOUND, sizeof(Result), &Result, &Bytes),
              STATUS_NOT_IMPLEMENTED);
    // A zero-length, null output buffer asks for the size: STATUS_BUFFER_OVERFLOW, with the 104
    // bytes needed written to Bytes.
    EXPECT_EQ(Intersect(Miniport, false, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 0, nullptr, &Bytes),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Bytes, WAVE_EXTENSIBLE_FORMAT_BYTES);
    // One byte short of the format is refused as too small.
    EXPECT_EQ(Intersect(Miniport, false, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 103, &Result, &Bytes),
              STATUS_BUFFER_TOO_SMALL);

    // Changed after the earlier calls, so the 88200 below shows the intersection reads the rate
    // again each time it answers.
    Drv.RateHz = 88200;
    Bytes = 0;
    ASSERT_EQ(Intersect(Miniport, false, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, sizeof(Result), &Result, &Bytes),
              STATUS_SUCCESS);
    EXPECT_EQ(Bytes, WAVE_EXTENSIBLE_FORMAT_BYTES);
    EXPECT_EQ(Result.DataFormat.FormatSize, WAVE_EXTENSIBLE_FORMAT_BYTES);
    // SampleSize is the 8-byte block of two 32-bit containers.
    EXPECT_EQ(Result.DataFormat.SampleSize, 8u);
    EXPECT_EQ(Result.DataFormat.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
    /* The matching range has an attribute list; the 104-byte format has
     * none, so it must not say it has. */
    ASSERT_NE(SpeakerWaveFilterDescriptor.Pins[0].KsPinDescriptor.DataRanges[0]->Flags & KSDATARANGE_ATTRIBUTES, 0u);
    EXPECT_EQ(Result.DataFormat.Flags, 0u);
    EXPECT_EQ(Result.WaveFormatExt.Format.nSamplesPerSec, 88200u) << "the rate read just now";
    EXPECT_EQ(Result.WaveFormatExt.Format.nAvgBytesPerSec, 8u * 88200);
    // cbSize counts the WAVEFORMATEXTENSIBLE fields that follow the WAVEFORMATEX part.
    EXPECT_EQ(Result.WaveFormatExt.Format.cbSize, WAVEFORMATEXTENSIBLE_EXTRA_BYTES);
    EXPECT_EQ(Result.WaveFormatExt.Samples.wValidBitsPerSample, 24);
    EXPECT_EQ(Result.WaveFormatExt.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
}

/* The result lies inside the client's range and the filter's own, or
 * there is none: a client that cannot take the device format is told so
 * rather than handed it. */
TEST_F(WaveRtMiniportTest, IntersectionAnswersOnlyInsideBothRanges)
{
    struct CASE {
        const char *Name;
        std::function<void(KSDATARANGE_AUDIO &)> Narrow;
        // The rate TavikDRV reports in the case; the intersection reads it at the call, so the
        // result's rate must equal it.
        ULONG DeviceRateHz;
        NTSTATUS Status;
    } Cases[] = {
        {"the engine's range", [](KSDATARANGE_AUDIO &) {}, 48000, STATUS_SUCCESS},
        {"exactly the device format",
         [](KSDATARANGE_AUDIO &R) {
             R.MaximumChannels = 2;
             R.MinimumBitsPerSample = R.MaximumBitsPerSample = 24;
             R.MinimumSampleFrequency = R.MaximumSampleFrequency = 96000;
         },
         96000, STATUS_SUCCESS},
        {"any sub-format", [](KSDATARANGE_AUDIO &R) { R.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_WILDCARD; }, 48000,
         STATUS_SUCCESS},
        {"8000 Hz only",
         [](KSDATARANGE_AUDIO &R) { R.MinimumSampleFrequency = R.MaximumSampleFrequency = 8000; }, 48000,
         STATUS_NO_MATCH},
        {"up to 48 kHz at 88.2 kHz", [](KSDATARANGE_AUDIO &R) { R.MaximumSampleFrequency = 48000; }, 88200,
         STATUS_NO_MATCH},
        {"from 96 kHz at 48 kHz", [](KSDATARANGE_AUDIO &R) { R.MinimumSampleFrequency = 96000; }, 48000,
         STATUS_NO_MATCH},
        {"mono", [](KSDATARANGE_AUDIO &R) { R.MaximumChannels = 1; }, 48000, STATUS_NO_MATCH},
        {"16 bits only", [](KSDATARANGE_AUDIO &R) { R.MaximumBitsPerSample = 16; }, 48000, STATUS_NO_MATCH},
        {"32 bits only", [](KSDATARANGE_AUDIO &R) { R.MinimumBitsPerSample = 32; }, 48000, STATUS_NO_MATCH},
        {"float", [](KSDATARANGE_AUDIO &R) { R.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT; }, 48000,
         STATUS_NO_MATCH},
        {"not audio", [](KSDATARANGE_AUDIO &R) { R.DataRange.MajorFormat = KSDATAFORMAT_SUBTYPE_PCM; }, 48000,
         STATUS_NO_MATCH},
        {"no audio limits", [](KSDATARANGE_AUDIO &R) { R.DataRange.FormatSize = sizeof(KSDATARANGE); }, 48000,
         STATUS_NO_MATCH},
    };
    for (bool Capture : {false, true}) {
        PMINIPORTWAVERT Miniport = CreateMiniport(Capture);
        for (const CASE &Case : Cases) {
            SCOPED_TRACE(testing::Message() << Case.Name << (Capture ? ", capture" : ", render"));
            // Set before each intersection, which reads it afresh.
            Drv.RateHz = Case.DeviceRateHz;
            KSDATARANGE_AUDIO Client = ClientRange();
            Case.Narrow(Client);
            KSDATAFORMAT_WAVEFORMATEXTENSIBLE Result{};
            ULONG Bytes = 0;
            EXPECT_EQ(Intersect(Miniport, Capture, Client, sizeof(Result), &Result, &Bytes), Case.Status);
            if (NT_SUCCESS(Case.Status)) {
                EXPECT_EQ(Result.WaveFormatExt.Format.nSamplesPerSec, Case.DeviceRateHz);
            }
            Bytes = 0;
            // The match is checked before the output size. A matching range asked for its size
            // gets STATUS_BUFFER_OVERFLOW, and a non-matching one gets its own refusal even with
            // no buffer.
            EXPECT_EQ(Intersect(Miniport, Capture, Client, 0, nullptr, &Bytes),
                      NT_SUCCESS(Case.Status) ? STATUS_BUFFER_OVERFLOW : Case.Status)
                << "a size is asked only of a range that matches";
        }
    }
}

TEST_F(WaveRtMiniportTest, PinFormatChangeEventsGoToThePortsList)
{
    PMINIPORTWAVERT Miniport = CreateMiniport(false);
    // The first event item of the render filter's table; the cases call its handler with this item
    // or with altered copies of it.
    const PCEVENT_ITEM *Item = SpeakerWaveFilterDescriptor.AutomationTable->Events;
    PCEVENT_ITEM Foreign = *Item;
    // A copy whose set is changed to the pin property set, so the handler sees an event set it
    // does not serve.
    Foreign.Set = &KSPROPSETID_Pin;
    PCEVENT_ITEM OtherId = *Item;
    // A copy with the right set but the jack-information-change id.
    OtherId.Id = KSEVENT_PINCAPS_JACKINFOCHANGE;
    KSEVENT_ENTRY Entry{};
    struct CASE {
        const char *Name;
        const PCEVENT_ITEM *Item;
        ULONG Verb;
        PKSEVENT_ENTRY Entry;
        NTSTATUS Status;
    } Cases[] = {
        {"another set", &Foreign, PCEVENT_VERB_ADD, &Entry, STATUS_INVALID_PARAMETER},
        {"add without an entry", Item, PCEVENT_VERB_ADD, nullptr, STATUS_UNSUCCESSFUL},
        {"add another event", &OtherId, PCEVENT_VERB_ADD, &Entry, STATUS_INVALID_PARAMETER},
        {"add", Item, PCEVENT_VERB_ADD, &Entry, STATUS_SUCCESS},
        {"remove", Item, PCEVENT_VERB_REMOVE, &Entry, STATUS_SUCCESS},
        {"support", Item, PCEVENT_VERB_SUPPORT, nullptr, STATUS_SUCCESS},
        {"no verb", Item, PCEVENT_VERB_NONE, &Entry, STATUS_INVALID_PARAMETER},
    };
    for (const CASE &Case : Cases) {
        SCOPED_TRACE(Case.Name);
        PCEVENT_REQUEST Request{};
        Request.MajorTarget = (PUNKNOWN)Miniport;
        Request.EventItem = Case.Item;
        Request.EventEntry = Case.Entry;
        Request.Verb = Case.Verb;
        EXPECT_EQ(Item->Handler(&Request), Case.Status);
    }
    // After all seven cases the fake port's list holds exactly one entry, the one from the add
    // case.
    ASSERT_EQ(Port.AddedEvents.size(), 1u);
    EXPECT_EQ(Port.AddedEvents[0], &Entry);
}

/* ---- content rights ------------------------------------------------------------------------------------ */

TEST_F(WaveRtMiniportTest, RenderStreamsMixTheirContentRights)
{
    PMINIPORTWAVERT Miniport = CreateMiniport(false);
    STREAM_HANDLES Handles = OpenStream(Miniport, false);
    EXPECT_EQ(Handles.Drm->SetContentId(7, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Handles.Drm->SetContentId(9, nullptr), STATUS_SUCCESS);
    // Each SetContentId makes a fresh mix of the single stream's id, so the mixes are {7} and {9},
    // not an accumulating list.
    ASSERT_EQ(Port.Mixes, (std::vector<std::vector<ULONG>>{{7}, {9}}));
    EXPECT_EQ(Port.Destroyed, (std::vector<ULONG>{0, 100})) << "each new mix replaces the one before";

    // The fake port now refuses rights; SetContentId passes its status on.
    Port.RightsStatus = STATUS_ACCESS_DENIED;
    EXPECT_EQ(Handles.Drm->SetContentId(11, nullptr), STATUS_ACCESS_DENIED);
    EXPECT_EQ(Port.Destroyed.back(), 102u) << "a mix without rights is destroyed again";

    // Releasing the stream must not create another mix.
    size_t Mixes = Port.Mixes.size();
    Handles.Release();
    EXPECT_EQ(Port.Mixes.size(), Mixes) << "no mix without a stream";

    PMINIPORTWAVERT Capture = CreateMiniport(true);
    STREAM_HANDLES Recording = OpenStream(Capture, true);
    // A capture stream's rights interface refuses every content id.
    EXPECT_EQ(Recording.Drm->SetContentId(5, nullptr), STATUS_UNSUCCESSFUL) << "capture has no content rights";
    Recording.Release();
}

/* ---- creation ------------------------------------------------------------------------------------------- */

TEST_F(WaveRtMiniportTest, CreationAndInitFailures)
{
    PUNKNOWN Unknown = nullptr;
    // Allocations tagged POOL_TAG_MINIPORT fail while armed, so creation itself fails. The fault
    // is disarmed at once so later calls allocate normally.
    KhFaultArm({.FailTag = POOL_TAG_MINIPORT});
    EXPECT_EQ(CreateWaveRtMiniport(&Unknown, CLSID_PortWaveRT, nullptr, NonPagedPoolNx, (PUNKNOWN)&Adapter, nullptr,
                                   &RenderPair),
              STATUS_INSUFFICIENT_RESOURCES);
    KhFaultDisarm();

    struct CASE {
        const char *Name;
        PCFILTER_DESCRIPTOR *Descriptor;
        ULONG FailTag;
        NTSTATUS Status;
    } Cases[] = {
        {"stream table", &SpeakerWaveFilterDescriptor, POOL_TAG_MINIPORT, STATUS_INSUFFICIENT_RESOURCES},
        {"no streaming pin", nullptr, 0, STATUS_INVALID_DEVICE_STATE},
    };
    for (const CASE &Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // A copy, so the fixture's RenderPair keeps its descriptor for other tests.
        ENDPOINT_PAIR Pair = RenderPair;
        Pair.WaveDescriptor = Case.Descriptor;
        ASSERT_EQ(CreateWaveRtMiniport(&Unknown, CLSID_PortWaveRT, nullptr, NonPagedPoolNx, (PUNKNOWN)&Adapter,
                                       nullptr, &Pair),
                  STATUS_SUCCESS);
        PMINIPORTWAVERT Miniport = nullptr;
        ASSERT_EQ(Unknown->QueryInterface(IID_IMiniportWaveRT, (PVOID *)&Miniport), STATUS_SUCCESS);
        // The reference from creation is dropped once the interface pointer is held; the miniport
        // is released after Init.
        Unknown->Release();
        KhFaultArm({.FailTag = Case.FailTag});
        EXPECT_EQ(Miniport->Init((PUNKNOWN)&Adapter, nullptr, &Port), Case.Status);
        KhFaultDisarm();
        Miniport->Release();
    }
}

TEST_F(WaveRtMiniportTest, AnswersItsInterfacesAndDescribesItsDevice)
{
    PMINIPORTWAVERT Miniport = CreateMiniport(false);
    // These three interfaces all answer with the miniport's own pointer. The signal-processing
    // interface below is only checked for success.
    for (const GUID *Id : {&IID_IUnknown, &IID_IMiniport, &IID_IMiniportWaveRT}) {
        PVOID Interface = nullptr;
        ASSERT_EQ(Miniport->QueryInterface(*Id, &Interface), STATUS_SUCCESS);
        EXPECT_EQ(Interface, (PVOID)Miniport);
        ((PUNKNOWN)Interface)->Release();
    }
    PVOID Interface = nullptr;
    ASSERT_EQ(Miniport->QueryInterface(IID_IMiniportAudioSignalProcessing, &Interface), STATUS_SUCCESS);
    ((PUNKNOWN)Interface)->Release();
    // Preset to a non-null value so the next check shows the refused query writes null into the
    // out pointer.
    Interface = Miniport;
    EXPECT_EQ(Miniport->QueryInterface(IID_IMiniportWaveRTStream, &Interface), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Interface, nullptr);

    DEVICE_DESCRIPTION Description;
    // Filled with 0xFF so each field checked below must have been written by GetDeviceDescription.
    memset(&Description, 0xFF, sizeof(Description));
    ASSERT_EQ(Miniport->GetDeviceDescription(&Description), STATUS_SUCCESS);
    EXPECT_EQ(Description.Version, 0u);
    // The description is a 32-bit-addressing, scatter-gather bus master on PCI, with no 64-bit
    // addressing, demand mode or auto-initialize, and the largest possible transfer length.
    EXPECT_TRUE(Description.Master && Description.ScatterGather && Description.Dma32BitAddresses);
    EXPECT_FALSE(Description.Dma64BitAddresses || Description.DemandMode || Description.AutoInitialize);
    EXPECT_EQ(Description.InterfaceType, PCIBus);
    EXPECT_EQ(Description.MaximumLength, 0xFFFFFFFFu);
}

} // namespace

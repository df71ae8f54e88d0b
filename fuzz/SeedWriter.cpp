/*
 * SeedWriter.cpp - writes the fuzzers' seed inputs: valid sessions of what
 * each fuzzer feeds TavikDRV (the instrument's own descriptors, the panel's
 * and the ASIO host's requests, MixerStates a panel sends, TavikWDM's
 * direct calls). The committed
 * corpus under fuzz/corpus/ starts from these:
 *
 *     fuzz_seeds fuzz/corpus
 *
 * Host code.
 */
#include "ControlRequestInput.h"

#include <Instrument/Descriptors.h>
#include <Instrument/Wire.h>

#include <wdm.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TavikControl.h"
#include "TavikDirect.h"
#include "TavikMixer.h"
#include "TavikRing.h"

namespace {

using namespace tavik::fuzz::control_input;
namespace instrument = tavik::instrument;

std::filesystem::path Root;

void Write(const char *Fuzzer, const std::string &Name, const std::vector<uint8_t> &Bytes)
{
    std::filesystem::path Folder = Root / Fuzzer;
    std::filesystem::create_directories(Folder);
    std::ofstream(Folder / Name, std::ios::binary)
        .write(reinterpret_cast<const char *>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
}

/* ---- descriptors ----------------------------------------------------------- */

void Record(std::vector<uint8_t> &Out, uint8_t Type, uint8_t Index, const std::vector<uint8_t> &Bytes)
{
    Out.push_back(Type);
    Out.push_back(Index);
    Out.push_back(static_cast<uint8_t>(Bytes.size()));
    Out.push_back(static_cast<uint8_t>(Bytes.size() >> 8));
    Out.insert(Out.end(), Bytes.begin(), Bytes.end());
}

std::vector<uint8_t> Descriptors(const instrument::InstrumentConfig &Config)
{
    std::vector<uint8_t> Out;
    Record(Out, instrument::DescriptorType::Device, 0, instrument::buildDeviceDescriptor(Config));
    Record(Out, instrument::DescriptorType::Configuration, 0, instrument::buildConfigurationDescriptor(Config));
    Record(Out, instrument::DescriptorType::String, 0, instrument::buildLanguageDescriptor());
    Record(Out, instrument::DescriptorType::String, instrument::kManufacturerString,
           instrument::buildStringDescriptor(Config.manufacturer));
    Record(Out, instrument::DescriptorType::String, instrument::kProductString,
           instrument::buildStringDescriptor(Config.product));
    if (!Config.serialNumber.empty()) {
        Record(Out, instrument::DescriptorType::String, instrument::kSerialString,
               instrument::buildStringDescriptor(Config.serialNumber));
    }
    return Out;
}

void DescriptorSeeds()
{
    Write("descriptors", "unchanged-device", {});
    Write("descriptors", "instrument", Descriptors({}));
    instrument::InstrumentConfig Other;
    Other.manufacturer = u"zel";
    Other.product = u"TAVIK keyboard";
    Other.serialNumber = u"000142";
    Other.outInterval = 4;
    Other.inInterval = 7;
    Write("descriptors", "strings-serial-intervals", Descriptors(Other));
}

/* ---- control requests ------------------------------------------------------ */

/* The words of a block from its start up to and including the last one given. */
std::vector<uint32_t> Block(ULONG Category, ULONG Command, std::initializer_list<std::pair<ULONG, uint32_t>> Fields = {})
{
    std::vector<uint32_t> Words(3, 0);
    Words[0] = Category;
    Words[2] = Command;
    for (auto [Offset, Value] : Fields) {
        if (Words.size() <= Offset / 4) {
            Words.resize(Offset / 4 + 1, 0);
        }
        Words[Offset / 4] = Value;
    }
    return Words;
}

/* TavikPan: its view, the state round trip, buffer size, events. */
std::vector<uint8_t> PanelSession()
{
    Writer Panel;
    Panel.SendRequest(0, Block(CONTROL_CATEGORY_INFO, CONTROL_INFO_HANDSHAKE));
    Panel.SendRequest(0, Block(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_MAP_METERS, {{0x0C, CONTROL_MAP_VIEW}}));
    Panel.SendRequest(0, Block(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_GET_MIXER_STATE),
                      {{0x10, PatchWindowAddress, kMixerStateOffset}});
    Panel.SendRequest(0, Block(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_SET_MIXER_STATE),
                      {{0x10, PatchWindowAddress, kMixerStateOffset}});
    Panel.SendRequest(0, Block(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_SET_BUFFER_SIZE, {{0x28, 512}, {0x2C, 0}}));
    Panel.SendRequest(0, Block(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_GET_BUFFER_SIZE));
    Panel.SendRequest(0, Block(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_SET_NOTIFY_EVENT), {{0x50, PatchEvent, 0}});
    Panel.SendRequest(0, Block(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_SET_REMOVAL_EVENT), {{0x50, PatchEvent, 1}});
    Panel.SendRequest(0, Block(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_QUERY_ACTIVITY, {{0x30, 4}, {0x34, 0xFFFFFFFF}}));
    Panel.SendRequest(0, Block(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_SAVE_MIXER_STATE),
                      {{0x10, PatchWindowAddress, kMixerStateOffset}});
    Panel.RunFrames(20);
    Panel.SendRequest(0, Block(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_MAP_METERS, {{0x0C, 0}}));
    Panel.SendRequest(0, Block(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_STOP_STREAMING));
    Panel.RunFrames(5);
    return Panel.Bytes;
}

/* TavikAsio: view B as its key, the shared buffer and two rings, the
 * switch event, running, the queries, a rate change, the release. */
std::vector<uint8_t> AsioSession()
{
    Writer Asio;
    Asio.SendRequest(0, Block(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_MAP_METERS, {{0x0C, CONTROL_MAP_VIEW}}));
    Asio.SendRequest(0, Block(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_ALLOC_BUFFER, {{0x44, 4 * ASIO_RING_BYTES}}),
                     {{0x48, PatchWindowAddress, kResultOffset}, {0x68, PatchFromReply, 0x20}});
    for (ULONG Ring = 0; Ring < 2; Ring++) {
        Asio.SendRequest(0, Block(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_SET_CHANNEL_RING, {{0x24, Ring}, {0x38, 1}}),
                         {{0x30, PatchNewestView, static_cast<uint16_t>(Ring * ASIO_RING_BYTES)},
                          {0x68, PatchFromReply, 0x68}});
    }
    Asio.SendRequest(0, Block(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_SET_EVENT), {{0x10, PatchEvent, 0}});
    Asio.SendRequest(0, Block(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_RUN, {{0x40, 1}, {0x58, 3}, {0x5C, 3}}));
    Asio.RunFrames(30);
    Asio.SendRequest(0, Block(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_QUERY_BUSY));
    Asio.SendRequest(0, Block(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_TAKE_FLAG));
    Asio.SendRequest(0, Block(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_SET_CHANNEL_MASK, {{0x3C, 0x10001}, {0x40, 0}}));
    Asio.SendRequest(0, Block(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_RESTART, {{0x40, 1}}));
    Asio.SendRequest(0, Block(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_SET_SAMPLE_RATE, {{0x1C, 96000}}));
    Asio.RunFrames(10);
    Asio.SendRequest(RequestReuseReply, Block(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_LOOKUP_BUFFER),
                     {{0x48, PatchWindowAddress, kResultOffset}});
    Asio.SendRequest(RequestReuseReply, Block(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_ALLOC_BUFFER, {{0x44, 0}}));
    Asio.SendRequest(0, Block(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_MAP_METERS, {{0x0C, 0}}));
    return Asio.Bytes;
}

void ControlRequestSeeds()
{
    Writer Info;
    for (ULONG Command : {CONTROL_INFO_HANDSHAKE, CONTROL_INFO_GET_CHANNEL_COUNTS, CONTROL_INFO_HANDSHAKE_EX,
                          CONTROL_INFO_GET_FLAG, CONTROL_INFO_QUERY_SUPPORT, 99u}) {
        Info.SendRequest(0, Block(CONTROL_CATEGORY_INFO, Command));
    }
    Write("control_request", "info", Info.Bytes);

    Write("control_request", "panel", PanelSession());
    Write("control_request", "asio", AsioSession());

    /* A client that scribbles on its MeterBlock view between requests. */
    Writer Poke;
    Poke.SendRequest(0, Block(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_MAP_METERS, {{0x0C, CONTROL_MAP_VIEW}}));
    for (auto [Offset, Value] : {std::pair<uint16_t, uint32_t>{0x00, 0}, {0x08, 12345}, {0x0C, 1000}, {0x1C, 20}}) {
        Poke.U8(PokeView);
        Poke.U8(0);
        Poke.U16(Offset);
        Poke.U32(Value);
    }
    Poke.SendRequest(0, Block(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_SET_BUFFER_SIZE, {{0x28, 256}}));
    Poke.RunFrames(20);
    Poke.SendRequest(0, Block(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_SET_SAMPLE_RATE, {{0x1C, 44100}}));
    Poke.RunFrames(10);
    Write("control_request", "poke-view", Poke.Bytes);

    /* The cable pulled with views held: only the releases are served;
     * the process ends and the device comes back. */
    Writer Cable;
    Cable.SendRequest(0, Block(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_MAP_METERS, {{0x0C, CONTROL_MAP_VIEW}}));
    Cable.SendRequest(0, Block(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_MAP_METERS, {{0x0C, CONTROL_MAP_VIEW}}));
    Cable.RunFrames(5);
    Cable.U8(tavik::fuzz::control_input::Cable);
    Cable.SendRequest(0, Block(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_GET_MIXER_STATE),
                      {{0x10, PatchWindowAddress, kMixerStateOffset}});
    Cable.SendRequest(0, Block(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_MAP_METERS, {{0x0C, 0}}));
    Cable.U8(Respawn);
    Cable.U8(tavik::fuzz::control_input::Cable);
    Cable.U8(Respawn);
    Cable.SendRequest(0, Block(CONTROL_CATEGORY_INFO, CONTROL_INFO_HANDSHAKE));
    Write("control_request", "cable", Cable.Bytes);

    /* The cable back while the process still holds its handle and view:
     * the new device waits for the old one's removal (a finding: the PnP
     * manager took the second arrival for a duplicate). */
    Writer Back;
    Back.SendRequest(0, Block(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_MAP_METERS, {{0x0C, CONTROL_MAP_VIEW}}));
    Back.U8(tavik::fuzz::control_input::Cable);
    Back.U8(tavik::fuzz::control_input::Cable);
    Back.SendRequest(0, Block(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_GET_BUFFER_SIZE));
    Back.U8(Respawn);
    Back.SendRequest(0, Block(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_GET_BUFFER_SIZE));
    Back.RunFrames(10);
    Write("control_request", "cable-back-while-held", Back.Bytes);
}

/* ---- two request streams at once ------------------------------------------- */

/* Flags, the first stream's length and both streams, as the pair fuzzer
 * reads them. */
std::vector<uint8_t> Pair(uint8_t Flags, const std::vector<uint8_t> &First, const std::vector<uint8_t> &Second)
{
    std::vector<uint8_t> Bytes = {Flags, static_cast<uint8_t>(First.size()), static_cast<uint8_t>(First.size() >> 8)};
    Bytes.insert(Bytes.end(), First.begin(), First.end());
    Bytes.insert(Bytes.end(), Second.begin(), Second.end());
    return Bytes;
}

/* One request again and again with a field that takes turns between two
 * values, the bus running a frame between. */
std::vector<uint8_t> Alternating(ULONG Category, ULONG Command, ULONG Offset, uint32_t First, uint32_t Second)
{
    Writer Loop;
    for (int Turn = 0; Turn < 16; Turn++) {
        Loop.SendRequest(0, Block(Category, Command, {{Offset, Turn % 2 == 0 ? First : Second}}));
        Loop.RunFrames(1);
    }
    return Loop.Bytes;
}

void ControlPairSeeds()
{
    const std::vector<uint8_t> Sizes = Alternating(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_SET_BUFFER_SIZE, 0x28, 64, 128);
    const std::vector<uint8_t> Rates = Alternating(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_SET_SAMPLE_RATE, 0x1C, 44100, 48000);
    Write("control_pair", "buffer-sizes", Pair(0, Sizes, Sizes));
    Write("control_pair", "rates", Pair(0, Rates, Rates));
    Write("control_pair", "buffer-size-against-asio", Pair(0, Sizes, AsioSession()));
    Write("control_pair", "panel-and-asio", Pair(0, PanelSession(), AsioSession()));
    Write("control_pair", "one-process-panel-and-asio", Pair(1, PanelSession(), AsioSession()));
}

/* ---- MixerStates ------------------------------------------------------------ */

std::vector<uint8_t> Bytes(const MIXER_STATE &State)
{
    const auto *First = reinterpret_cast<const uint8_t *>(&State);
    return std::vector<uint8_t>(First, First + sizeof(State));
}

void MixerStateSeeds()
{
    MIXER_STATE State;
    MixerStateSetDefaults(&State);
    Write("mixer_state", "defaults", Bytes(State));

    for (ULONG RateHz : {44100u, 88200u, 96000u, 176400u, 192000u}) {
        MixerStateSetDefaults(&State);
        State.SampleRate = RateHz;
        State.BufferSize = 64;
        State.UsbBufferCount = 6;
        Write("mixer_state", "rate-" + std::to_string(RateHz), Bytes(State));
    }

    MixerStateSetDefaults(&State);
    State.Mute[0] = 1;
    State.Attenuation[0] = 12;
    State.Attenuation[1] = 42;
    State.Unit14Select = 1;
    Write("mixer_state", "mute-attenuation", Bytes(State));

    /* Input 0 sent to client 1's loopback, client 1 recording from it, the
     * extra mix channels on. */
    MixerStateSetDefaults(&State);
    State.MixChannels34 = 1;
    State.Routes[3][0] = {1, 0, 1, 0, 0, 0, 0};
    State.Routes[3][1] = {1, 0, 1, 0, 1, 0, 0};
    State.Routes[1][0].InputFromLoopback = 1;
    State.Routes[1][1].InputFromLoopback = 1;
    Write("mixer_state", "routes-loopback", Bytes(State));
}

/* ---- direct calls ------------------------------------------------------------ */

/* One Message operation of the MessageDisPatch fuzzer: the code, the
 * payload's first words and which caller object its pointer names (0 and
 * 1 the rings, 2 the event, 3 null; 4 adds the timer routine). */
void DirectMessage(std::vector<uint8_t> &Out, ULONG Code, std::initializer_list<uint32_t> Words, uint8_t Pointer = 3)
{
    Out.push_back(0);
    Out.push_back(static_cast<uint8_t>(Code));
    std::vector<uint8_t> Payload(32, 0);
    size_t Offset = 0;
    for (uint32_t Word : Words) {
        memcpy(Payload.data() + Offset, &Word, sizeof(Word));
        Offset += sizeof(Word);
    }
    Out.insert(Out.end(), Payload.begin(), Payload.end());
    Out.push_back(Pointer);
}

void DirectFrames(std::vector<uint8_t> &Out, uint8_t Frames)
{
    Out.push_back(1);
    Out.push_back(Frames);
}

void MessageDisPatchSeeds()
{
    /* TavikWDM's start and a stream pair's life: ask for block size and
     * rate, take the restart flag, set the format, register both rings and
     * a period event, run, force a rate, stop and withdraw. */
    std::vector<uint8_t> Streams;
    DirectMessage(Streams, CTLMSG_GET_BUFFER_SIZE, {});
    DirectMessage(Streams, CTLMSG_GET_SAMPLE_RATE, {});
    DirectMessage(Streams, CTLMSG_TAKE_RESTART_FLAG, {});
    DirectMessage(Streams, CTLMSG_SET_FORMAT, {0, 48000, 0, 1, 0x18, 3});
    DirectMessage(Streams, CTLMSG_REGISTER_RING, {0, 0, 0, 2}, 0);
    DirectMessage(Streams, CTLMSG_REGISTER_RING, {1, 0, 1, 2}, 1);
    DirectMessage(Streams, CTLMSG_REGISTER_NOTIFICATION, {0, 480, 0}, 2);
    DirectMessage(Streams, CTLMSG_START_CHANNELS, {0, 0, 0, 2});
    DirectMessage(Streams, CTLMSG_START_CHANNELS, {1, 0, 1, 2});
    DirectFrames(Streams, 40);
    DirectMessage(Streams, CTLMSG_FORCE_SAMPLE_RATE, {96000});
    DirectFrames(Streams, 20);
    DirectMessage(Streams, CTLMSG_STOP_CHANNELS, {0, 0, 0, 2});
    DirectMessage(Streams, CTLMSG_STOP_CHANNELS, {1, 0, 1, 2});
    DirectMessage(Streams, CTLMSG_STOP_CHANNELS, {CTLMSG_DIRECTION_RESET_FLAGS});
    DirectMessage(Streams, CTLMSG_REGISTER_NOTIFICATION, {0, 0, 0}, 3);
    DirectMessage(Streams, CTLMSG_REGISTER_RING, {0, 0, 0, 2}, 3);
    DirectMessage(Streams, CTLMSG_REGISTER_RING, {1, 0, 1, 2}, 3);
    Write("message_dispatch", "streams", Streams);

    /* The other codes once each, then a few without a handler. */
    std::vector<uint8_t> Others;
    DirectMessage(Others, CTLMSG_SET_TIMER_CALLBACK, {0, 0, 6}, 4);
    DirectMessage(Others, CTLMSG_SET_CLIENT_VALUES, {3, 0, 7, 0, 9});
    DirectMessage(Others, CTLMSG_NOP, {});
    DirectMessage(Others, CTLMSG_CLEAR_VALUE, {1, 2, 3});
    DirectMessage(Others, CTLMSG_GET_CHANNEL_COUNTS, {});
    DirectMessage(Others, CTLMSG_GET_SAMPLE_BITS, {});
    DirectMessage(Others, CTLMSG_START_CHANNELS, {0, 1, 0, 2});
    DirectFrames(Others, 10);
    DirectMessage(Others, 9, {});
    DirectMessage(Others, 26, {});
    Others.push_back(2);
    Others.push_back(CTLMSG_GET_SAMPLE_RATE);
    Write("message_dispatch", "other-codes", Others);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    Root = argv[1];
    DescriptorSeeds();
    ControlRequestSeeds();
    ControlPairSeeds();
    MixerStateSeeds();
    MessageDisPatchSeeds();
    return 0;
}

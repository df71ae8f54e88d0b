/*
 * FixtureAudio.h - FixAudio, a small PortCls adapter driver that exists only
 * in the PortCls tests: a topology filter "FixTopo" and a WaveRT filter
 * "FixWave" (render pin 0, capture pin 1, bridge pin 2 connected to FixTopo
 * pin 0), a KMDF miniport-mode framework driver, an adapter with
 * IAdapterPowerManagement, and a stream whose "hardware" is a
 * high-resolution timer: every packet period the DAC takes one packet of the
 * cyclic buffer (render) or the ADC writes one packet of the counter pattern
 * into it (capture), and the registered events are set.
 *
 * Test code on the stand-in kernel and PortCls. What the fixture sees goes
 * to a log (FixLog lines) that tests read.
 */
#pragma once

#include <portcls.h>

#include <string>
#include <vector>

#define FIXAUDIO_HARDWARE_ID u"ROOT\\FIXAUDIO"

constexpr ULONG FixTag = 'xiFA';    /* AFix: the fixture's objects */
constexpr ULONG FixWdfTag = 'fWiF'; /* FiWf: its framework objects */

/* Pin ids of FixWave. */
enum FIX_WAVE_PIN : ULONG { FixRenderPin = 0, FixCapturePin = 1, FixBridgePin = 2, FixWavePinCount };

/* {9D2A4C1B-7E35-4F0A-B6C2-3E8F1A5D7B01}: FixTopo's own property set. */
DEFINE_GUID(KSPROPSETID_FixTopology, 0x9D2A4C1B, 0x7E35, 0x4F0A, 0xB6, 0xC2, 0x3E, 0x8F, 0x1A, 0x5D, 0x7B, 0x01);
#define FIX_PROPERTY_LEVEL 0      /* filter: ULONG, GET/SET/BASICSUPPORT */
#define FIX_PROPERTY_NODE_GAIN 1  /* node 0: ULONG, GET */

/* A breach of the WaveRT contract the stream commits at its third packet,
   so that the engine's checks of it can be seen to work. */
enum class FIX_BREAK {
    None,
    PacketCountBack,      /* the packet count drops two packets for a packet */
    PresentationBack,     /* so does the presentation position */
    ReadPacketRepeated,   /* a capture packet is handed out twice */
    PositionBack,         /* the position runs back a packet per packet from then on */
};

/* What a test asks of the fixture before the machine starts it. */
struct FIX_CONFIG {
    ULONG RateHz = 48000;
    bool RawModeOnly = true;             /* GetModes answers RAW only; else DEFAULT and RAW */
    NTSTATUS QueryPowerStatus = STATUS_SUCCESS;
    FIX_BREAK Break = FIX_BREAK::None;
};
extern FIX_CONFIG FixConfig;

DRIVER_INITIALIZE FixAudioDriverEntry;

/* Clears the log, the DAC recording, the configuration and the counters. */
void FixReset();
void FixLog(const char *Format, ...) __attribute__((format(printf, 1, 2)));
std::vector<std::string> FixLogLines();
/* Fixture objects alive now (adapter, miniports, streams). */
long FixLiveObjects();
/* The bytes the DAC took from render buffers, in order. */
std::vector<UCHAR> FixDacBytes();
/* Raises FixWave's format-change event on both streaming pins. */
void FixRaiseFormatChange();

/* What the adapter's undo path gets from PortCls: FixWave's physical
   connection unregistered twice, then FixWave and FixTopo unregistered
   (FixWave twice), as a driver undoes an installation. */
struct FIX_UNREGISTER_RESULT {
    NTSTATUS Connection, ConnectionAgain, Wave, WaveAgain, Topology;
};
FIX_UNREGISTER_RESULT FixUnregisterEverything();

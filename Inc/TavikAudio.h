/*
 * TavikAudio.h - the engine's clients, directions and sample rates.
 *
 * Contract header: include <wdm.h> (kernel mode) or <windows.h> (user mode)
 * first. Every per-client table of TavikDRV's engine is indexed by these
 * client numbers, and the sample-rate table is the one list of rates that the
 * device, the drivers and the panel accept.
 */
#pragma once

/* Engine clients, always visited in this order. */
#define CLIENT_WAVERT_EXTRA 0u /* WaveRT streams of endpoint index 1 and up */
#define CLIENT_WAVERT       1u /* TavikWDM's speaker and microphone streams */
#define CLIENT_ASIO         2u /* the ASIO client */
#define CLIENT_INPUT        3u /* the device input, as a route source only */
#define ENGINE_CLIENT_COUNT 4u

#define ENGINE_DIRECTION_RENDER  0u
#define ENGINE_DIRECTION_CAPTURE 1u
#define ENGINE_DIRECTION_COUNT   2u

/* Channels per client and direction that take part in the mix and the
 * distribution (the device is stereo both ways). */
#define ENGINE_CLIENT_CHANNELS 2u

/*
 * Slot of a client's ring in the engine's ring tables. The channel is not
 * bounded to its row: channels 2 and up of one client reach the entries of
 * the next direction or client, which the optional extra mix channels rely on.
 */
#define ENGINE_RING_INDEX(Client, Direction, Channel) \
    ((Client) * 4u + (Direction) * 2u + (Channel))
#define ENGINE_RING_TABLE_SIZE 16u

static_assert(ENGINE_RING_INDEX(CLIENT_WAVERT, ENGINE_DIRECTION_CAPTURE, 1u) == 7u, "ring-table index");
static_assert(ENGINE_RING_INDEX(CLIENT_ASIO, ENGINE_DIRECTION_RENDER, 0u) == 8u, "ring-table index");
static_assert(ENGINE_RING_INDEX(CLIENT_INPUT, ENGINE_DIRECTION_CAPTURE, 1u) == ENGINE_RING_TABLE_SIZE - 1u,
              "ring tables cover every client, direction and channel");

/* Sample rates in Hz, searched in this order. */
#define SAMPLE_RATE_COUNT   6u
#define SAMPLE_RATE_DEFAULT 48000u
inline constexpr ULONG SampleRateTable[SAMPLE_RATE_COUNT] = {44100, 48000, 88200, 96000, 176400, 192000};

inline constexpr bool IsValidSampleRate(ULONG RateHz)
{
    for (ULONG Rate : SampleRateTable) {
        if (Rate == RateHz) {
            return true;
        }
    }
    return false;
}

/*
 * The ASIO client's round trip, one model for TavikDRV, which places the
 * client's output by it, and TavikAsio, which reports it as its latencies.
 * N is the period (MeterBlock.BufferSize), Urbs the render URBs in flight
 * (MeterBlock.UsbBufferCount), F the most frames one 1 ms frame carries.
 *
 * TavikAsio switches once per N captured frames, after the USB frame whose
 * capture completion finished the input block (its first wake makes P
 * switches and drops their inputs); a switch hands TavikDRV the output the
 * host wrote two switches before. TavikDRV plays the output written at
 * index x of an ASIO output ring K frames after the capture of the input
 * frame at index x of the client's input ring (AsioOutputLeadFrames): late
 * frames are dropped, missing ones are silence, so the distance never
 * depends on when the stream started or on a stall. K is the least that
 * every phase of the blocks against the USB frames allows - the output of
 * a switch is mixed no earlier than the USB frame after the one whose
 * completion woke the switch, Urbs + 1 frames ahead of the capture, with
 * two frames for the fractional packet pattern - and one frame (1 ms) to
 * spare for a streaming thread that wakes late.
 */
inline constexpr ULONG AsioFramesPerMs(ULONG RateHz)
{
    return (RateHz + 999u) / 1000u;
}

/* The switches that cover one millisecond: at least one. */
inline constexpr ULONG AsioPeriodsPerWake(ULONG RateHz, ULONG PeriodFrames)
{
    if (PeriodFrames == 0) {
        return 1u;
    }
    ULONG Periods = (RateHz + 1000u * PeriodFrames - 1u) / (1000u * PeriodFrames);
    return Periods > 1u ? Periods : 1u;
}

/* Input + output latency: what a counter played on the outputs measures on
 * the inputs, less the device's own loop. */
inline constexpr ULONG AsioRoundTripFrames(ULONG RateHz, ULONG PeriodFrames, ULONG Urbs)
{
    return 4u * PeriodFrames + (Urbs + 2u) * AsioFramesPerMs(RateHz);
}

/* Input latency: a block of capture and the 1 ms URB that carries its end. */
inline constexpr ULONG AsioInputLatencyFrames(ULONG RateHz, ULONG PeriodFrames)
{
    return PeriodFrames + AsioFramesPerMs(RateHz);
}

/* K above: the round trip less the host's two switches of output and the P
 * periods of input the pre-roll dropped (may be negative, modulo 2^32). */
inline constexpr ULONG AsioOutputLeadFrames(ULONG RateHz, ULONG PeriodFrames, ULONG Urbs)
{
    return AsioRoundTripFrames(RateHz, PeriodFrames, Urbs) - 2u * PeriodFrames -
           AsioPeriodsPerWake(RateHz, PeriodFrames) * PeriodFrames;
}

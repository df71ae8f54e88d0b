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

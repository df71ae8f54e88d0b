/*
 * Contract headers: they build on ntdef.h's types alone, and the factory
 * MixerState and the rate table hold the values every deliverable expects.
 * Layout offsets are static_asserts in the headers themselves.
 */
#include <ntdef.h>

#include <gtest/gtest.h>

#include <string.h>

#include "TavikAudio.h"
#include "TavikMeter.h"
#include "TavikMixer.h"
#include "TavikRing.h"

namespace {

void PutWord(UCHAR *Bytes, ULONG Offset, ULONG Value)
{
    memcpy(Bytes + Offset, &Value, sizeof(Value));
}

TEST(Contract, FactoryMixerStateBytes)
{
    MIXER_STATE State;
    memset(&State, 0xEE, sizeof(State));
    MixerStateSetDefaults(&State);

    UCHAR Expected[sizeof(MIXER_STATE)] = {};
    PutWord(Expected, 0x00, 48000);
    PutWord(Expected, 0x04, 256);
    PutWord(Expected, 0x08, 4);
    PutWord(Expected, 0x20, 1);
    PutWord(Expected, 0x48, 1);
    PutWord(Expected, 0x4C, 1);
    EXPECT_EQ(memcmp(&State, Expected, sizeof(Expected)), 0);
}

TEST(Contract, OnlyTheSixTableRatesAreValid)
{
    for (ULONG Rate : {44100u, 48000u, 88200u, 96000u, 176400u, 192000u}) {
        EXPECT_TRUE(IsValidSampleRate(Rate)) << Rate;
    }
    for (ULONG Rate : {0u, 32000u, 44000u, 48001u, 384000u}) {
        EXPECT_FALSE(IsValidSampleRate(Rate)) << Rate;
    }
    EXPECT_TRUE(IsValidSampleRate(SAMPLE_RATE_DEFAULT));
}

} // namespace

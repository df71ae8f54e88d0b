/*
 * TavikMeter.h - the MeterBlock, TavikDRV's status block.
 *
 * Contract header: include <wdm.h> (kernel mode) or <windows.h> (user mode)
 * first. TavikDRV maps this block read-write into TavikPan and TavikAsio, so
 * it is a cross-process format shared without a lock: every field is a
 * naturally aligned 32-bit word or a byte written whole.
 */
#pragma once

typedef struct _METER_BLOCK {
    ULONG BufferSize;        /* 0x00 frames per period (block size N) */
    ULONG Reserved04;        /* 0x04 */
    ULONG SampleRate;        /* 0x08 Hz */
    ULONG UsbBufferCount;    /* 0x0C render URBs in flight */
    UCHAR Reserved10[12];    /* 0x10 */
    LONG AsioWatchdog;       /* 0x1C TavikAsio sets 20 per wake; TavikDRV counts it down per ASIO switch */
    CHAR PeakOut[2];         /* 0x20 left, right: 0..127 */
    CHAR PeakIn[2];          /* 0x22 left, right: 0..127 */
    ULONG MeterEnable;       /* 0x24 peaks are computed only while non-zero */
    ULONG RoutingActive;     /* 0x28 any route or extra mix channel set */
    ULONG RateChangeRequest; /* 0x2C 1 when a WaveRT format change was refused */
    ULONG AsioFrames;        /* 0x30 frames switched while the ASIO client has no inputs */
} METER_BLOCK, *PMETER_BLOCK;

static_assert(sizeof(METER_BLOCK) == 52, "MeterBlock is 52 bytes");
static_assert(FIELD_OFFSET(METER_BLOCK, SampleRate) == 0x08, "MeterBlock layout");
static_assert(FIELD_OFFSET(METER_BLOCK, UsbBufferCount) == 0x0C, "MeterBlock layout");
static_assert(FIELD_OFFSET(METER_BLOCK, Reserved10) == 0x10, "MeterBlock layout");
static_assert(FIELD_OFFSET(METER_BLOCK, AsioWatchdog) == 0x1C, "MeterBlock layout");
static_assert(FIELD_OFFSET(METER_BLOCK, PeakOut) == 0x20, "MeterBlock layout");
static_assert(FIELD_OFFSET(METER_BLOCK, PeakIn) == 0x22, "MeterBlock layout");
static_assert(FIELD_OFFSET(METER_BLOCK, MeterEnable) == 0x24, "MeterBlock layout");
static_assert(FIELD_OFFSET(METER_BLOCK, RoutingActive) == 0x28, "MeterBlock layout");
static_assert(FIELD_OFFSET(METER_BLOCK, RateChangeRequest) == 0x2C, "MeterBlock layout");
static_assert(FIELD_OFFSET(METER_BLOCK, AsioFrames) == 0x30, "MeterBlock layout");

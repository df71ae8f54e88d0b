/*
 * AsioHardware.h - TavikAsio's hardware connection: a thin layer of free
 * functions over one process-wide DeviceLink, the ASIO client's MeterBlock
 * view and its AsioClientKey. The driver object, the streaming thread and
 * the pipe server reach the device only through these.
 *
 * User mode: the host's threads and the pipe thread call them under the
 * driver lock (AsioDirectSound.h); the streaming thread only reads the
 * MeterBlock view and runs its channels through a STREAM_CHANNELS copy.
 * Each returns 0 and sends nothing while no connection is open, unless said
 * otherwise.
 */
#pragma once

#include <windows.h>

#include <TavikMeter.h>

#include "DeviceLink.h"

/* The link of the open connection; null while it is closed. */
extern DeviceLink *deviceLink;
/* This process's address of the MeterBlock (view B); null when not mapped. */
extern PMETER_BLOCK meterBlockView;
/* The cookie of the MeterBlock view, which names this process's
   AsioSharedBuffer to TavikDRV; kept across a close. */
extern ULONG64 asioClientKey;

/* Result of openHardware. */
#define HARDWARE_OPENED 1
#define HARDWARE_NO_DEVICE (-1)
#define HARDWARE_BUSY (-2)

/* The driver objects of a process share one connection, counted: each
   openHardware that returns more than 0 counts one user, each closeHardware
   gives one back, and the connection closes with its last user. With a
   connection open: the number of devices. Else 1 when opened (at least one
   device, MeterBlock mapped), -1 without a device, -2 when another ASIO
   client is active or no link could be made. */
LONG openHardware();
void closeHardware();
/* The users of the open connection; 0 while it is closed. */
LONG connectionUsers();
/* The AsioSharedBuffer: bytesPerDevice times the device count, its address
   in this process stored at userAddressOut by TavikDRV. bytesPerDevice 0
   frees it; with finalFree (the connection is closing) TavikDRV also drops
   the MeterBlock view. */
BOOL mapAsioSharedBuffer(ULONG64 *userAddressOut, ULONG bytesPerDevice, BOOL finalFree = FALSE);
LONG getDeviceCount();
ULONG getDeviceBufferSize();
BOOL setDeviceBufferSize(ULONG frames, ULONG onlyIfIdle);
ULONG getDeviceSampleRate();
/* The render URBs TavikDRV keeps in flight (MeterBlock.UsbBufferCount). */
ULONG getDeviceUrbCount();
/* MeterBlock.BufferSize, 0xFFFFFFFF without a view. */
ULONG readMeterBufferSize();
/* MeterBlock.AsioFrames: the frames TavikDRV counted for this client's
   switches and the client has not switched yet (0 without a view). */
ULONG readElapsedFrames();
/* Takes what a wake's switches covered off that count in one atomic step;
   the rest stays for the next wake, so no period is lost. */
void takeElapsedFrames(ULONG frames);
/* The rate change on every device with TavikWDM's notices around each; the
   last device's result. */
BOOL setDeviceSampleRate(ULONG oldRate, ULONG newRate);
/* Every device after device 0 brought to device 0's rate, URB count and
   to this period, where it runs another (the panel changes device 0
   alone): one stream switches every device's channels by device 0's
   periods, and their audio comes back with device 0's latency. */
void alignDevicesWithDeviceZero(ULONG frames);
/* Starts (run 1) or stops this client's channels on each device that
   carries one of them; device k carries channels 2k and 2k+1. */
LONG runDevices(LONG run, LONG inputCount, const LONG *inputChannels, LONG outputCount, const LONG *outputChannels);

/* What runDevices sends, taken from the link once: the handle of each
   device that carries one of the channels, with that device's bits. The
   streaming thread starts and stops its channels with such a copy, so
   that it never touches the link's state; the handles stay open while it
   runs, since the connection only closes after the thread has ended. */
struct STREAM_CHANNELS {
    HANDLE eventDevice; /* device 0, where the buffer-switch event is registered */
    LONG devices;
    HANDLE handles[DEVICE_LINK_MAX_HANDLES];
    ULONG outputBits[DEVICE_LINK_MAX_HANDLES];
    ULONG inputBits[DEVICE_LINK_MAX_HANDLES];
};
void captureStreamChannels(STREAM_CHANNELS *channels, LONG inputCount, const LONG *inputChannels, LONG outputCount,
                           const LONG *outputChannels);
/* FALSE when a device refused (a start whose streams did not start). */
BOOL runStreamChannels(const STREAM_CHANNELS *channels, LONG run);
/* The buffer-switch event withdrawn from TavikDRV through such a copy. */
void dropStreamEvent(const STREAM_CHANNELS *channels);
/* On the device that owns the channel (device k: channels 2k and 2k+1),
   as that device's channel 0 or 1: a ring of device 1's channels
   registered on device 0 would be refused there and never fed. */
BOOL registerChannelRing(LONG direction, LONG channel, ULONG64 ringAddress, LONG flag);
/* The AsioWatchdog: 20 while this client processes, 0 when it ends. */
void markClientActive();
void markClientInactive();

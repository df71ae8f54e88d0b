/*
 * DeviceLink.h - the driver link: the user-mode side of TavikDRV's control
 * interface. A DeviceLink finds every GUID_DEVINTERFACE_USB_CONTROL
 * interface, keeps a handle to each one that passes the version handshake,
 * and sends ControlRequest blocks through the selected one; two free
 * functions announce a sample-rate change to TavikWDM.
 *
 * User mode. Built from this one source into TavikAsio and TavikPan (CMake
 * target tavik_device_link in AsioDrv/CMakeLists.txt); TavikPan adds its own
 * members in a class of its own. Every request is one zero-filled 128-byte
 * ControlRequest, sent synchronously as input and output of one
 * DeviceIoControl; a failed call returns nothing into the block.
 *
 * No lock guards a link: a caller that uses one from several threads
 * serialises them (TavikAsio holds its driver lock around every use).
 */
#pragma once

#include <windows.h>

#include <TavikControl.h>

/* The most interfaces a link keeps; further ones are not opened. */
#define DEVICE_LINK_MAX_HANDLES 8

class DeviceLink {
public:
    DeviceLink() = default;
    /* The handles are closed by closeAll, never here. */
    ~DeviceLink() {}

    /* Devices are numbered from 0, device i being handles[count-1-i]: device
       0 is the interface accepted last. */
    void selectDevice(LONG device);
    void closeAll();
    LONG handleCount() const { return count; }
    /* Enumerates when no interface is held; the number of devices. */
    LONG ensureOpen();
    LONG enumerateDevices(const GUID &classGuid, ULONG expected0C, ULONG expected10);

    BOOL registerStreamEvent(HANDLE event);
    BOOL requestSharedBuffer(ULONG64 *userAddressOut, ULONG bytes, const ULONG64 *key, const ULONG64 *meterView);
    ULONG queryAsioBusy();
    /* TRUE when the call failed. */
    BOOL setChannelRing(LONG direction, LONG channel, ULONG64 ringAddress, const ULONG64 *key, LONG flag);
    BOOL applySampleRate(ULONG oldRate, ULONG newRate);
    ULONG runChannels(ULONG outputBits, ULONG inputBits, LONG run);
    BOOL queryMixerState(void *state);
    /* CONTROL_PANEL_SET_MIXER_STATE (3/2) with the address of a 304-byte
       MixerState; call succeeded. */
    BOOL applyMixerState(const void *state);
    void mapAsioMeterBlock(LONG map, ULONG64 *key, void **view);
    ULONG queryBufferSize();
    BOOL changeBufferSize(ULONG frames, ULONG onlyIfIdle);
    BOOL queryStateSampleRate(ULONG *rate);
    ULONG queryUrbCount();

    HANDLE handles[DEVICE_LINK_MAX_HANDLES] = {};
    LONG count = 0;
    LONG current = 0;

protected:
    /* One request on handles[current]; FALSE when it failed or there is no
       such handle. */
    BOOL send(CONTROL_REQUEST *request);
};

/* CONTROL_ASIO_RUN on one device handle, without a link's selection: for a
   thread that must not touch the link's state (TavikAsio's streaming
   thread). Whether the call succeeded; *reply is reply +0x40 (as sent when
   the call failed). */
BOOL runChannelsOn(HANDLE device, ULONG outputBits, ULONG inputBits, LONG run, ULONG *reply);
/* CONTROL_ASIO_SET_EVENT on one device handle, likewise. */
BOOL registerStreamEventOn(HANDLE device, HANDLE event);

/* TavikWDM's notices around a rate change, each on a handle of its own to
   the first GUID_DEVINTERFACE_WAVERT_CONTROL interface; reply +0x0C, or 0
   when no interface can be opened. */
ULONG notifyRateChangePending(ULONG oldRate, ULONG newRate);
ULONG notifyRateChanged(ULONG newRate);

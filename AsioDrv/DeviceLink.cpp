/*
 * DeviceLink.cpp - the driver link (see DeviceLink.h). User mode; runs in
 * the calling thread.
 */
#include "DeviceLink.h"

#include <cfgmgr32.h>
#include <setupapi.h>

#include <TavikMixer.h>
#include <TavikWaveRt.h>

#include <stdio.h>
#include <string.h>

namespace {

/* The handshake reply both user-mode clients accept. */
constexpr ULONG kHandshakeReply0C = 1;
constexpr ULONG kHandshakeReply10 = 0;
/* Sent in both reply fields so that a reply is told from an echo. */
constexpr ULONG kHandshakeProbe = 0xFF;

/* What TavikAsio and TavikPan accept as a USB buffer count. */
constexpr ULONG kUrbCountMin = 2;
// Also what queryUrbCount returns when the mixer state cannot be read or holds a count outside
// kUrbCountMin..kUrbCountMax.
constexpr ULONG kUrbCountMax = 10;

// The block is zeroed first, so every field a caller does not set goes to the driver as zero; for
// example, the sample-rate request carries only Category, Command and SampleRate.
CONTROL_REQUEST MakeRequest(ULONG category, ULONG command)
{
    CONTROL_REQUEST request;
    memset(&request, 0, sizeof(request));
    request.Category = category;
    request.Command = command;
    return request;
}

// The same block is both input and output buffer, so the driver's reply overwrites the request in
// place and callers read reply fields such as Flag, OnOff or BufferFrames from it after the call.
BOOL SendOn(HANDLE handle, DWORD code, CONTROL_REQUEST *request)
{
    DWORD returned = 0;
    return DeviceIoControl(handle, code, request, sizeof(*request), request, sizeof(*request), &returned, nullptr);
}

/* One notice to the first TavikWDM interface (see notifyRateChangePending). */
ULONG SendWaveRtNotice(ULONG command, ULONG newRate, ULONG oldRate, BOOL reportOpenFailure)
{
    GUID classGuid = GUID_DEVINTERFACE_WAVERT_CONTROL;
    ULONG length = 0;
    PCHAR list = nullptr;
    // Two steps: first the size in bytes of the multi-string list of present interfaces, then the
    // list itself into a zeroed buffer of that size; on any failure the list is freed and left
    // null.
    CONFIGRET outcome = CM_Get_Device_Interface_List_Size_ExA(&length, &classGuid, nullptr,
                                                              CM_GET_DEVICE_INTERFACE_LIST_PRESENT, nullptr);
    if (outcome == CR_SUCCESS) {
        list = static_cast<PCHAR>(LocalAlloc(LMEM_ZEROINIT, length));
        if (list == nullptr) {
            outcome = CR_OUT_OF_MEMORY;
        } else {
            outcome = CM_Get_Device_Interface_List_ExA(&classGuid, nullptr, list, length,
                                                       CM_GET_DEVICE_INTERFACE_LIST_PRESENT, nullptr);
            if (outcome != CR_SUCCESS) {
                LocalFree(list);
                list = nullptr;
            }
        }
    }
    (void)CM_MapCrToWin32Err(outcome, ERROR_UNIDENTIFIED_ERROR);

    /* Without a list the first path is the empty one, which opens nothing. */
    HANDLE device = CreateFileA(list != nullptr ? list : "", GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    // On a failed open nothing is sent and 0 is returned; only notifyRateChanged prints the error.
    if (device == INVALID_HANDLE_VALUE) {
        if (reportOpenFailure)
            printf("Failed to open device. Error %d\n", int(GetLastError()));
        if (list != nullptr)
            LocalFree(list);
        return 0;
    }
    CONTROL_REQUEST request = MakeRequest(WAVERT_CONTROL_CATEGORY, command);
    // The new rate goes first and the old one directly after it, copied as one 8-byte run starting
    // at the new-rate offset; the static_assert keeps the two offsets adjacent.
    const ULONG rates[2] = {newRate, oldRate};
    static_assert(WAVERT_CONTROL_OLD_RATE_OFFSET == WAVERT_CONTROL_NEW_RATE_OFFSET + sizeof(ULONG),
                  "the two rates lie side by side");
    memcpy(reinterpret_cast<UCHAR *>(&request) + WAVERT_CONTROL_NEW_RATE_OFFSET, rates, sizeof(rates));
    SendOn(device, IOCTL_WAVERT_CONTROL_REQUEST, &request);
    CloseHandle(device);
    LocalFree(list);
    // The driver's reply in Flag is returned whether or not the ioctl itself succeeded.
    return request.Flag;
}

} // namespace

// ---- housekeeping ----------------------------------------------------------------------

void DeviceLink::selectDevice(LONG device)
{
    // Slots are addressed in reverse: with count 3, device 0 selects slot 2 and device 2 selects
    // slot 0. An index at or past count falls back to slot count-1. With count 0 current becomes
    // -1, which send, registerStreamEvent and runChannels reject.
    current = device < count ? count - 1 - device : count - 1;
}

void DeviceLink::closeAll()
{
    for (LONG i = 0; i < count; ++i) {
        // selectDevice visits each slot from count-1 down to 0 once, so every opened handle is
        // closed. Resetting count afterwards makes the next ensureOpen enumerate again.
        selectDevice(i);
        if (handles[current] != nullptr) {
            CloseHandle(handles[current]);
            handles[current] = nullptr;
        }
    }
    count = 0;
    current = 0;
}

LONG DeviceLink::ensureOpen()
{
    // Enumeration runs only while no device is open. Once the table holds devices, later calls
    // reuse it until closeAll resets count.
    if (count == 0)
        count = enumerateDevices(GUID_DEVINTERFACE_USB_CONTROL, kHandshakeReply0C, kHandshakeReply10);
    return count;
}

LONG DeviceLink::enumerateDevices(const GUID &classGuid, ULONG expected0C, ULONG expected10)
{
    // Slots are filled from 0 in enumeration order, and current ends equal to count, one past the
    // last slot filled.
    count = 0;
    current = 0;
    HDEVINFO set = SetupDiGetClassDevsA(&classGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return 0;
    /* A full table ends the enumeration: further interfaces are not opened. */
    for (DWORD index = 0; count < DEVICE_LINK_MAX_HANDLES; ++index) {
        SP_DEVICE_INTERFACE_DATA data;
        memset(&data, 0, sizeof(data));
        data.cbSize = sizeof(data);
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &classGuid, index, &data))
            break;
        DWORD required = 0;
        // This first call passes no buffer and only learns the size the detail record needs.
        SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr);
        auto *detail = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(LocalAlloc(LMEM_FIXED, required));
        if (detail == nullptr)
            break;
        // cbSize must be the fixed size of the record's header part, not the allocated size, which
        // also holds the path.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr)) {
            LocalFree(detail);
            break;
        }
        HANDLE handle = CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            CONTROL_REQUEST request = MakeRequest(CONTROL_CATEGORY_INFO, CONTROL_INFO_HANDSHAKE);
            // Both reply fields start as the probe. A device is kept only if it overwrites them
            // with expected0C and expected10 (1 and 0 from ensureOpen). A driver that echoes the
            // block back leaves 0xFF in both and is closed.
            request.Flag = kHandshakeProbe;
            request.Reply10 = kHandshakeProbe;
            if (SendOn(handle, IOCTL_USB_CONTROL_REQUEST, &request) && request.Flag == expected0C &&
                request.Reply10 == expected10) {
                handles[current] = handle;
                ++current;
                ++count;
            } else {
                CloseHandle(handle);
            }
        }
        LocalFree(detail);
    }
    SetupDiDestroyDeviceInfoList(set);
    return count;
}

BOOL DeviceLink::send(CONTROL_REQUEST *request)
{
    // This guard covers current of -1 (no devices) and a slot that closeAll has emptied.
    if (current < 0 || current >= DEVICE_LINK_MAX_HANDLES || handles[current] == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return SendOn(handles[current], IOCTL_USB_CONTROL_REQUEST, request);
}

// ---- requests ---------------------------------------------------------------------------

BOOL DeviceLink::registerStreamEvent(HANDLE event)
{
    if (current < 0 || current >= DEVICE_LINK_MAX_HANDLES || handles[current] == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return registerStreamEventOn(handles[current], event);
}

BOOL registerStreamEventOn(HANDLE device, HANDLE event)
{
    CONTROL_REQUEST request = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_SET_EVENT);
    // The event's handle value itself travels in the request as a pointer-sized integer.
    request.EventHandle10 = reinterpret_cast<ULONG_PTR>(event);
    return SendOn(device, IOCTL_USB_CONTROL_REQUEST, &request);
}

BOOL DeviceLink::requestSharedBuffer(ULONG64 *userAddressOut, ULONG bytes, const ULONG64 *key,
                                     const ULONG64 *meterView)
{
    CONTROL_REQUEST request = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_ALLOC_BUFFER);
    request.BufferBytes = bytes;
    // The driver is given the address of userAddressOut rather than its value.
    request.ResultAddress = reinterpret_cast<ULONG_PTR>(userAddressOut);
    request.AsioClientKey = *key;
    // A zero byte count is the freeing call. Only then, and only when a meter view is given, is
    // the view's address sent along with the key as its cookie.
    if (meterView != nullptr && bytes == 0) {
        /* The final free drops this client's MeterBlock view as well. */
        request.Flag = 0;
        request.MeterAddress = *meterView;
        request.MeterCookie = *key;
    }
    return send(&request);
}

ULONG DeviceLink::queryAsioBusy()
{
    CONTROL_REQUEST request = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_QUERY_BUSY);
    request.OnOff = 0;
    // Returns 0 both when the request fails and when the driver replies 0.
    return send(&request) ? request.OnOff : 0;
}

BOOL DeviceLink::setChannelRing(LONG direction, LONG channel, ULONG64 ringAddress, const ULONG64 *key, LONG flag)
{
    CONTROL_REQUEST request = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_SET_CHANNEL_RING);
    request.RingDirection = static_cast<ULONG>(direction);
    request.RingChannel = static_cast<ULONG>(channel);
    request.RingAddress = ringAddress;
    request.RingFlag = static_cast<ULONG>(flag);
    request.AsioClientKey = *key;
    return !send(&request);
}

BOOL DeviceLink::applySampleRate(ULONG oldRate, ULONG newRate)
{
    // Order matters to TavikWDM: it hears of the pending change before the device's rate request
    // and of the change after it. The second notice is sent even when the rate request failed.
    notifyRateChangePending(oldRate, newRate);
    CONTROL_REQUEST request = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_SET_SAMPLE_RATE);
    request.SampleRate = newRate;
    const BOOL applied = send(&request);
    /* TavikWDM re-announces its formats whatever the rate request gave. */
    notifyRateChanged(newRate);
    return applied;
}

ULONG DeviceLink::runChannels(ULONG outputBits, ULONG inputBits, LONG run)
{
    // With no usable handle, run is returned unchanged, as if the device had echoed it back.
    if (current < 0 || current >= DEVICE_LINK_MAX_HANDLES || handles[current] == nullptr)
        return static_cast<ULONG>(run);
    ULONG reply = static_cast<ULONG>(run);
    runChannelsOn(handles[current], outputBits, inputBits, run, &reply);
    return reply;
}

BOOL runChannelsOn(HANDLE device, ULONG outputBits, ULONG inputBits, LONG run, ULONG *reply)
{
    CONTROL_REQUEST request = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_RUN);
    request.RenderBits = outputBits;
    request.CaptureBits = inputBits;
    request.OnOff = static_cast<ULONG>(run);
    const BOOL sent = SendOn(device, IOCTL_USB_CONTROL_REQUEST, &request);
    *reply = request.OnOff;
    return sent;
}

BOOL DeviceLink::queryMixerState(void *state)
{
    CONTROL_REQUEST request = MakeRequest(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_GET_MIXER_STATE);
    request.MixerStateAddress = reinterpret_cast<ULONG_PTR>(state);
    return send(&request);
}

BOOL DeviceLink::applyMixerState(const void *state)
{
    CONTROL_REQUEST request = MakeRequest(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_SET_MIXER_STATE);
    request.MixerStateAddress = reinterpret_cast<ULONG_PTR>(state);
    return send(&request);
}

void DeviceLink::mapAsioMeterBlock(LONG map, ULONG64 *key, void **view)
{
    CONTROL_REQUEST request = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_MAP_METERS);
    // map and the current view and key go out in the block. Afterwards the view and key are read
    // back from the driver's reply.
    request.Flag = static_cast<ULONG>(map);
    request.MeterAddress = reinterpret_cast<ULONG_PTR>(*view);
    request.MeterCookie = *key;
    /* A failed call leaves the block as sent, so both keep their values. */
    send(&request);
    *view = reinterpret_cast<void *>(static_cast<ULONG_PTR>(request.MeterAddress));
    *key = request.MeterCookie;
}

ULONG DeviceLink::queryBufferSize()
{
    CONTROL_REQUEST request = MakeRequest(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_GET_BUFFER_SIZE);
    // 0 stands for a failed query.
    return send(&request) ? request.BufferFrames : 0;
}

BOOL DeviceLink::changeBufferSize(ULONG frames, ULONG onlyIfIdle)
{
    CONTROL_REQUEST request = MakeRequest(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_SET_BUFFER_SIZE);
    request.BufferFrames = frames;
    // onlyIfIdle is passed through as RefuseWhileActive.
    request.RefuseWhileActive = onlyIfIdle;
    return send(&request);
}

BOOL DeviceLink::queryStateSampleRate(ULONG *rate)
{
    MIXER_STATE state;
    if (!queryMixerState(&state))
        return FALSE;
    *rate = state.SampleRate;
    return TRUE;
}

ULONG DeviceLink::queryUrbCount()
{
    MIXER_STATE state;
    // A count outside the accepted range, or a failed query, gives kUrbCountMax: 12 or 1 gives 10,
    // while 4 gives 4.
    if (!queryMixerState(&state) || state.UsbBufferCount < kUrbCountMin || state.UsbBufferCount > kUrbCountMax)
        return kUrbCountMax;
    return state.UsbBufferCount;
}

// ---- TavikWDM's notices ------------------------------------------------------------------

ULONG notifyRateChangePending(ULONG oldRate, ULONG newRate)
{
    // The last error is cleared before this notice. A failed open is not printed here
    // (reportOpenFailure is FALSE).
    SetLastError(0);
    return SendWaveRtNotice(WAVERT_CONTROL_RATE_CHANGING, newRate, oldRate, FALSE);
}

ULONG notifyRateChanged(ULONG newRate)
{
    // After the change the old rate is sent as 0, and a failed open is printed.
    return SendWaveRtNotice(WAVERT_CONTROL_RATE_CHANGED, newRate, 0, TRUE);
}

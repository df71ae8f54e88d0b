/*
 * ControlClient.h - a user process of the machine that opens TavikDRV's
 * control interface and sends ControlRequests the way TavikPan and TavikAsio
 * do. Plain host code without GoogleTest, so that the fault machine, the
 * fuzzers and the benchmarks use the same client as the tests.
 *
 * Host code on the stand-in kernel.
 */
#pragma once

#include <KernelProcess.h>

#include <Machine/Machine.h>

#include <memory>
#include <string>
#include <vector>

#include "TavikControl.h"
#include "TavikMeter.h"
#include "TavikMixer.h"

/* A zeroed request of one category and command. */
inline CONTROL_REQUEST MakeRequest(ULONG Category, ULONG Command)
{
    CONTROL_REQUEST Request{};
    Request.Category = Category;
    Request.Command = Command;
    return Request;
}

/* A user process of the machine with the control interface of every
 * device open; requests go through the selected one (the first listed at
 * the start). */
class ControlProcess {
public:
    ControlProcess(tavik::machine::Machine &Machine, const std::string &Name) : Port(Machine.connectProcess(Name))
    {
        for (const std::u16string &Path : Port->deviceInterfaces(GUID_DEVINTERFACE_USB_CONTROL)) {
            HANDLE Handle = nullptr;
            if (NT_SUCCESS(Port->openDevice(Path, GENERIC_READ | GENERIC_WRITE, &Handle))) {
                Devices.push_back(Handle);
            }
        }
        Device = Devices.empty() ? nullptr : Devices.front();
    }

    bool Opened() const { return Device != nullptr; }
    size_t DeviceCount() const { return Devices.size(); }
    /* The handle of the Index-th interface listed, for the next requests. */
    void Select(size_t Index) { Device = Devices.at(Index); }

    NTSTATUS Send(CONTROL_REQUEST &Request, ULONG InputBytes = sizeof(CONTROL_REQUEST),
                  ULONG OutputBytes = sizeof(CONTROL_REQUEST), ULONG *Returned = nullptr)
    {
        ULONG Bytes = 0;
        NTSTATUS Status = Port->deviceIoControl(Device, IOCTL_USB_CONTROL_REQUEST, &Request, InputBytes, &Request,
                                                OutputBytes, &Bytes);
        if (Returned != nullptr) {
            *Returned = Bytes;
        }
        return Status;
    }

    NTSTATUS Send(ULONG Category, ULONG Command, CONTROL_REQUEST &Request)
    {
        Request.Category = Category;
        Request.Command = Command;
        return Send(Request);
    }

    /* The MeterBlock view of 3/3 (panel) or 2/14 (ASIO client). */
    PMETER_BLOCK MapMeters(ULONG Category, PULONG64 Cookie = nullptr)
    {
        CONTROL_REQUEST Request = MakeRequest(Category, Category == CONTROL_CATEGORY_PANEL ? CONTROL_PANEL_MAP_METERS
                                                                                            : CONTROL_ASIO_MAP_METERS);
        Request.Flag = CONTROL_MAP_VIEW;
        if (!NT_SUCCESS(Send(Request))) {
            return nullptr;
        }
        if (Cookie != nullptr) {
            *Cookie = Request.MeterCookie;
        }
        return reinterpret_cast<PMETER_BLOCK>(Request.MeterAddress);
    }

    NTSTATUS GetMixerState(MIXER_STATE *State)
    {
        *State = MIXER_STATE{};
        CONTROL_REQUEST Request = MakeRequest(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_GET_MIXER_STATE);
        Request.MixerStateAddress = reinterpret_cast<ULONG64>(State);
        return Send(Request);
    }

    NTSTATUS SetMixerState(const MIXER_STATE &State)
    {
        CONTROL_REQUEST Request = MakeRequest(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_SET_MIXER_STATE);
        Request.MixerStateAddress = reinterpret_cast<ULONG64>(&State);
        return Send(Request);
    }

    HANDLE CreateEvent(bool ManualReset = false) { return Port->createEvent(ManualReset, false); }
    bool Signalled(HANDLE Event) { return Port->waitEvent(Event, 0) == STATUS_SUCCESS; }
    PKEVENT EventObject(HANDLE Event) { return KhProcessEventObject(Port->process(), Event); }
    HANDLE DeviceHandle() const { return Device; }
    /* Closes the control handle; requests through it fail from then on. */
    NTSTATUS CloseDevice() { return Port->closeHandle(Device); }
    PEPROCESS Process() const { return Port->process(); }
    std::vector<KH_USER_MAPPING_INFO> Mappings() { return KhProcessMappings(Port->process()); }
    void Exit() { Port->exit(); }

private:
    std::unique_ptr<tavik::machine::DirectUserPort> Port;
    std::vector<HANDLE> Devices;
    HANDLE Device = nullptr;
};

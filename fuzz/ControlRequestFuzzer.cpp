/*
 * ControlRequestFuzzer.cpp - the control request gate from a hostile user
 * process. TavikDRV is started on the machine; a process sends
 * IOCTL_USB_CONTROL_REQUEST (or another code) with arbitrary blocks,
 * lengths and buffer addresses - categories, commands, user addresses,
 * event and file handles, ring and channel indices - scribbles on the
 * views the driver maps into it, lets the bus run, ends and comes back, and
 * pulls the cable.
 *
 * Input: operations with their operands, as ControlRequestInput.h gives
 * them.
 *
 * Host code on the stand-in kernel (a libFuzzer target).
 */
#include "ControlSession.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    using namespace tavik::fuzz;

    FuzzMachine &Fuzz = FuzzMachine::Get("control_request");
    {
        ByteReader In(Data, Size);
        ControlSession Client(Fuzz.Machine());
        Client.Run(In);
    }
    Fuzz.Restore();
    return 0;
}

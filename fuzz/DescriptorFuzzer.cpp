/*
 * DescriptorFuzzer.cpp - a hostile device: the instrument answers
 * GET_DESCRIPTOR with the input's bytes in place of its device,
 * configuration and string descriptors. It is plugged in, the machine
 * enumerates it, TavikDRV starts on it (descriptor reads, string checks,
 * configuration and alternate-setting selection, stream start) and, when it
 * started, the bus runs a few frames before the cable is pulled and
 * TavikDRV unloads.
 *
 * Input: records of type u8, index u8, length u16 (little-endian) and that
 * many bytes, each replacing what GET_DESCRIPTOR(type, index) answers.
 *
 * Host code on the stand-in kernel (a libFuzzer target).
 */
#include "FaultMachine.h"
#include "FuzzSupport.h"

namespace {

constexpr unsigned kMaxRecords = 8;
constexpr uint32_t kStreamingFrames = 12;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    using namespace tavik::fuzz;

    FuzzMachine &Fuzz = FuzzMachine::Get("descriptors", FuzzMachine::REST::CableOut);
    tavik::fault::FaultMachine &Machine = Fuzz.Machine();
    ByteReader In(Data, Size);
    for (unsigned Record = 0; Record < kMaxRecords && !In.Empty(); Record++) {
        uint8_t Type = In.U8();
        uint8_t Index = In.U8();
        uint16_t Length = In.U16();
        Machine.Device().replaceDescriptor(Type, Index, In.Bytes(Length));
    }
    Machine.PlugIn();
    if (Machine.Started()) {
        Machine.Bus().step(kStreamingFrames);
    }
    Fuzz.Restore();
    return 0;
}

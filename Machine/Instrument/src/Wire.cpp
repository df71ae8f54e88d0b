// Wire.cpp - transaction outcome names and the sample packing of the
// isochronous endpoints. Host-side simulation code.
#include <Instrument/Wire.h>

namespace tavik::instrument {

const char *toString(UsbResult result)
{
    switch (result) {
    case UsbResult::Ok: return "Ok";
    case UsbResult::Stall: return "Stall";
    case UsbResult::NoResponse: return "NoResponse";
    case UsbResult::TransactionError: return "TransactionError";
    case UsbResult::DeviceGone: return "DeviceGone";
    }
    return "?";
}

// 16-bit wire samples are the top 16 bits of the 24-bit value; the shift
// back is exact, so a 16-bit stream round-trips bit for bit.
void packSamples(std::span<const int32_t> samples, uint8_t bytesPerSample, uint8_t *out)
{
    for (int32_t sample : samples) {
        const uint32_t wire = static_cast<uint32_t>(bytesPerSample == 2 ? sample >> 8 : sample);
        for (uint8_t b = 0; b < bytesPerSample; ++b)
            *out++ = static_cast<uint8_t>(wire >> (8 * b));
    }
}

void unpackSamples(std::span<const uint8_t> bytes, uint8_t bytesPerSample, int32_t *out)
{
    const size_t count = bytes.size() / bytesPerSample;
    const uint8_t *in = bytes.data();
    for (size_t i = 0; i < count; ++i, in += bytesPerSample) {
        if (bytesPerSample == 2) {
            const int16_t wire = static_cast<int16_t>(in[0] | in[1] << 8);
            out[i] = static_cast<int32_t>(wire) * 256;
        } else {
            // Sign-extend 24 bits through the top of a 32-bit word.
            const uint32_t wire = static_cast<uint32_t>(in[0]) << 8 |
                                  static_cast<uint32_t>(in[1]) << 16 |
                                  static_cast<uint32_t>(in[2]) << 24;
            out[i] = static_cast<int32_t>(wire) >> 8;
        }
    }
}

}  // namespace tavik::instrument

// Samples.cpp - conversion between the engine's stereo 24-bit frames and a
// device format (the engine's format converter), and the layout of a
// negotiated format.
//
// Host code. 24-bit values are right-justified in int32; a 32-bit container
// carries them left-justified (low byte zero), as a WaveRT device with 24
// valid bits expects, and 16-bit drops the low byte.
#include <AudioEngine/AudioEngine.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tavik::audio {

// Returns no layout when ks::waveOf finds no wave header, when nChannels or nBlockAlign is zero,
// or when nBlockAlign is not a multiple of nChannels. Each channel's container size is nBlockAlign
// / nChannels: stereo in 3-byte containers has nBlockAlign 6, so 6 / 2 = 3.
std::optional<SampleLayout> layoutOf(const std::vector<uint8_t> &format)
{
    const WAVEFORMATEX *wave = ks::waveOf(format);
    if (wave == nullptr || wave->nChannels == 0 || wave->nBlockAlign == 0 ||
        wave->nBlockAlign % wave->nChannels != 0)
        return std::nullopt;
    SampleLayout layout;
    layout.rateHz = wave->nSamplesPerSec;
    layout.channels = wave->nChannels;
    layout.containerBytes = static_cast<uint16_t>(wave->nBlockAlign / wave->nChannels);
    layout.isFloat = wave->wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
    // For an extensible header, the SubFormat alone decides float, and only when the buffer holds
    // the whole extensible structure. A shorter buffer leaves isFloat false, because the tag is
    // not WAVE_FORMAT_IEEE_FLOAT.
    if (wave->wFormatTag == WAVE_FORMAT_EXTENSIBLE && format.size() >= sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE)) {
        const auto *extensible = reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEXTENSIBLE *>(format.data());
        layout.isFloat = extensible->WaveFormatExt.SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    }
    // Float must use 4-byte containers and integers 2 to 4 bytes, so 8-byte floats and 1-byte PCM
    // are refused.
    bool integer = layout.containerBytes >= 2 && layout.containerBytes <= 4;
    if (layout.isFloat ? layout.containerBytes != 4 : !integer)
        return std::nullopt;
    return layout;
}

// out must hold frames * channels * containerBytes bytes, and stereo must hold two values per
// frame. Mono writes only the left value, and channels past the second are written as silence.
void encodeFrames(const int32_t *stereo, size_t frames, const SampleLayout &layout, uint8_t *out)
{
    for (size_t f = 0; f < frames; ++f) {
        for (uint16_t c = 0; c < layout.channels; ++c) {
            int32_t sample = c < 2 ? stereo[2 * f + c] : 0;
            uint8_t *slot = out + (f * layout.channels + c) * layout.containerBytes;
            if (layout.isFloat) {
                // The value is divided by 2^23, so -8388608 becomes -1.0 and 8388607 falls just
                // below 1.0.
                float value = static_cast<float>(sample) / 8388608.0f;
                std::memcpy(slot, &value, 4);
                continue;
            }
            switch (layout.containerBytes) {
            case 2: {
                // The low byte is dropped: 0x123456 becomes 0x1234.
                int16_t value = static_cast<int16_t>(sample >> 8);
                std::memcpy(slot, &value, 2);
                break;
            }
            case 3:
                // The three low bytes are written in little-endian order.
                slot[0] = static_cast<uint8_t>(sample);
                slot[1] = static_cast<uint8_t>(sample >> 8);
                slot[2] = static_cast<uint8_t>(sample >> 16);
                break;
            default: {
                // The shift is done as unsigned to keep it free of signed overflow, so 0x123456
                // becomes 0x12345600. layoutOf allows only 4 bytes to reach this case.
                int32_t value = static_cast<int32_t>(static_cast<uint32_t>(sample) << 8);
                std::memcpy(slot, &value, 4);
                break;
            }
            }
        }
    }
}

void decodeFrames(const uint8_t *in, size_t frames, const SampleLayout &layout, int32_t *stereo)
{
    for (size_t f = 0; f < frames; ++f) {
        for (uint16_t c = 0; c < 2; ++c) {
            // A mono source feeds channel 0 to both outputs, and extra source channels are
            // ignored. layoutOf's refusal of zero channels keeps channels - 1 from wrapping.
            uint16_t channel = std::min<uint16_t>(c, static_cast<uint16_t>(layout.channels - 1));
            const uint8_t *slot = in + (f * layout.channels + channel) * layout.containerBytes;
            int32_t sample;
            if (layout.isFloat) {
                float value;
                std::memcpy(&value, slot, 4);
                // Input is clamped to [-1, 1] before scaling. 1.0 scales to 8388608, one past the
                // 24-bit maximum, so a second clamp brings it to 8388607.
                double scaled = std::lround(std::clamp(static_cast<double>(value), -1.0, 1.0) * 8388608.0);
                sample = static_cast<int32_t>(std::clamp(scaled, -8388608.0, 8388607.0));
            } else if (layout.containerBytes == 2) {
                int16_t value;
                std::memcpy(&value, slot, 2);
                // Multiplying by 256 undoes the encoder's 8-bit shift and restores the 24-bit
                // scale.
                sample = static_cast<int32_t>(value) * 256;
            } else if (layout.containerBytes == 3) {
                uint32_t value = slot[0] | (uint32_t(slot[1]) << 8) | (uint32_t(slot[2]) << 16);
                // The shift left then right sign-extends bit 23, so 0xFFFFFF becomes -1.
                sample = static_cast<int32_t>(value << 8) >> 8;
            } else {
                int32_t value;
                std::memcpy(&value, slot, 4);
                // The arithmetic shift drops the zero low byte and returns the value
                // right-justified.
                sample = value >> 8;
            }
            stereo[2 * f + c] = sample;
        }
    }
}

}  // namespace tavik::audio

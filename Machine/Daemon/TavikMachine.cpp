// tavik-machine - boots what the simulated machine has and prints its state.
//
// Runs on the host. Today it brings up the stand-in kernel with the verifier
// armed, powers the instrument and clocks its isochronous IN endpoint for the
// requested number of milliseconds, then prints the instrument, the pool and
// the verifier as the machine sees them.
#include <KernelHost.h>

#include <Instrument/Instrument.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using tavik::instrument::Instrument;

namespace {

struct Options {
    unsigned milliseconds = 1000;
};

bool ParseOptions(int argc, char **argv, Options &options)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            options.milliseconds = static_cast<unsigned>(std::atof(argv[++i]) * 1000.0);
        } else {
            std::fprintf(stderr, "usage: tavik-machine [--seconds N]\n");
            return false;
        }
    }
    return true;
}

void PrintDescriptorSummary(const Instrument &instrument)
{
    const std::vector<uint8_t> device = instrument.deviceDescriptor();
    const std::vector<uint8_t> configuration = instrument.configurationDescriptor();
    std::printf("instrument  VID %02X%02X PID %02X%02X, configuration %zu bytes, %u interfaces\n",
                device[9], device[8], device[11], device[10], configuration.size(),
                configuration.size() > 4 ? configuration[4] : 0u);
}

// Configures the device and selects the 24-bit alternate setting of its IN
// streaming interface, the way a host does before it streams.
void ConfigureForCapture(Instrument &instrument)
{
    using namespace tavik::instrument;
    const SetupPacket setConfiguration{RequestType::Standard | RequestType::RecipientDevice,
                                       Request::SetConfiguration, 1, 0, 0};
    const SetupPacket setInterface{RequestType::Standard | RequestType::RecipientInterface,
                                   Request::SetInterface, 2, 3, 0};
    instrument.control(setConfiguration, {});
    instrument.control(setInterface, {});
}

// One millisecond is eight microframes; every microframe the device produces
// one IN packet on endpoint 0x82 at its current rate.
uint64_t ClockInEndpoint(Instrument &instrument, unsigned milliseconds)
{
    constexpr uint8_t kInEndpoint = 0x82;
    std::vector<uint8_t> packet(instrument.maxPacketBytes(kInEndpoint) ? instrument.maxPacketBytes(kInEndpoint) : 1024);
    uint64_t bytes = 0;
    for (unsigned frame = 0; frame < milliseconds * 8; ++frame) {
        instrument.startMicroframe();
        uint32_t packetBytes = 0;
        instrument.inPacket(kInEndpoint, packet, packetBytes);
        bytes += packetBytes;
    }
    return bytes;
}

void PrintKernelState()
{
    std::printf("pool        %-6s %10s %12s\n", "tag", "blocks", "bytes");
    for (const KH_POOL_TAG_STATS &stats : KhPoolStats())
        std::printf("            %-6s %10llu %12llu\n", KhTagText(stats.Tag).c_str(),
                    static_cast<unsigned long long>(stats.Blocks),
                    static_cast<unsigned long long>(stats.Bytes));
    std::printf("verifier    %zu violations\n", KhVerifierViolationCount());
    std::printf("kernel log  %zu lines, %zu at error level\n", KhLogLines().size(), KhLogErrorCount());
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options))
        return 2;

    KhReset();
    Instrument instrument;
    PrintDescriptorSummary(instrument);
    ConfigureForCapture(instrument);
    const uint64_t inBytes = ClockInEndpoint(instrument, options.milliseconds);
    std::printf("usb         %u ms clocked, %llu IN bytes at %u Hz\n", options.milliseconds,
                static_cast<unsigned long long>(inBytes), instrument.sampleRate(0x82));
    PrintKernelState();
    return KhVerifierViolationCount() == 0 ? 0 : 1;
}

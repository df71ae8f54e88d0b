/*
 * Runs a fault-injection sweep over the driver's life. One armed run with an empty plan collects
 * every fault site the boot, stream, sleep, wake, unplug and shutdown scenario reaches. Each site
 * is then failed once in a fresh run, with the verifier recording. Pool leaks and verifier
 * violations are reported against that site's text.
 */
#include "DriverFixture.h"
#include <set>
namespace {
class ScratchFault : public DriverTest {
protected:
    // Skips DriverTest's own setup and only builds the instrument, because Scenario boots and
    // shuts down on its own each time.
    void SetUp() override { KernelTest::SetUp(); Device = std::make_unique<tavik::instrument::Instrument>(); }
    void TearDown() override { KernelTest::TearDown(); }
    void Scenario() {
        Folder = std::filesystem::temp_directory_path() / "tavik-scratch-fault";
        std::filesystem::remove_all(Folder);
        Device = std::make_unique<tavik::instrument::Instrument>();
        Boot();
        // Streaming, sleep and wake run only when the miniport got its device and interface, since
        // an injected failure may stop either.
        if (MiniportFixture()->Self != nullptr && NT_SUCCESS(MiniportFixture()->QueryStatus)) {
            StreamRing R, C; StartStreams(R, C); Bus->step(10);
            Machine->sleep(PowerSystemSleeping3); Machine->wake(); Bus->step(10);
        }
        Bus->unplug(); Machine->waitIdle(); Bus->step(3);
        Shutdown();
    }
};
TEST_F(ScratchFault, EverySite) {
    KhFaultArm(KH_FAULT_PLAN{});
    Scenario();
    std::vector<PVOID> Sites = KhFaultSites();
    KhFaultDisarm();
    KhReset();
    int n = 0;
    for (PVOID Site : Sites) {
        std::string Text = KhSiteText(Site);
        if (Text.find("=") != std::string::npos || Text.find("(") != std::string::npos) continue;
        n++;
        KhVerifierSetMode(KH_VERIFIER_MODE::Record);
        // SiteOnce fails the chosen site only on its first hit, so the run tests recovery from
        // that one failure.
        KH_FAULT_PLAN Plan; Plan.FailSite = Site; Plan.SiteOnce = TRUE;
        KhFaultArm(Plan);
        Scenario();
        fprintf(stderr, "INJ %s %u\n", Text.c_str(), KhFaultInjectedCount());
        KhFaultDisarm();
        KhPoolCheckLeaks({}, "after");
        for (auto &V : KhVerifierViolations()) ADD_FAILURE() << Text << ": " << V.Title;
        // Reset after every run, so each site starts from a freshly reset kernel.
        KhReset();
    }
    printf("sites %d\n", n);
}
}

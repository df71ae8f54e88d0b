// AsioObjectTests.cpp - the driver object where no device is reachable:
// the failure texts of init, what needs no hardware (rates refused, the
// clock, the sample position) and what is refused without buffers.
#include "AsioTestSupport.h"

#include <string.h>

namespace {

using ObjectTest = DriverObjectTest;

// The text one failed init adds after the driver's name; the test below expects it once per failed
// init, the texts joined by "; ".
constexpr const char *kNoHardware = "Open ASIO failed: Could not open HW driver: no hardware!?";

TEST_F(ObjectTest, FailedInitsCollectTheirTextsAndTheHostSeesAtMost123Characters)
{
    char name[32];
    Driver->getDriverName(name);
    EXPECT_STREQ(name, "Tavik ASIO DRIVER");
    EXPECT_EQ(Driver->getDriverVersion(), 2);

    // Two failed inits in a row: the message keeps both texts instead of the second replacing the
    // first.
    EXPECT_EQ(Driver->init(nullptr), ASIOFalse);
    EXPECT_EQ(Driver->init(nullptr), ASIOFalse);
    // After the driver's name, each text apart from the one before.
    EXPECT_EQ(std::string(Driver->errorMessage),
              std::string("Tavik ASIO DRIVER: ") + kNoHardware + "; " + kNoHardware);
    // 124 bytes hold the 123 characters the host may see plus a terminator; filling with 'x' first
    // means only what getErrorMessage writes can end the string at 123.
    char message[124];
    memset(message, 'x', sizeof(message));
    Driver->getErrorMessage(message);
    EXPECT_EQ(strlen(message), 123u);
    EXPECT_EQ(std::string(message), std::string(Driver->errorMessage, 123));

    // Texts keep growing until the message is full; nothing overflows.
    for (int i = 0; i < 40; ++i)
        Driver->init(nullptr);
    // Forty more failed inits would pass the array's size; the text stops one byte short of it,
    // with the terminator in the last byte.
    EXPECT_EQ(strlen(Driver->errorMessage), sizeof(Driver->errorMessage) - 1);
}

TEST_F(ObjectTest, WithoutHardwareTheOperationsThatOpenOnDemandReportNotPresent)
{
    LONG a = 0, b = 0, c = 0, d = 0;
    ASIOSampleRate rate = 0;
    ASIOChannelInfo info{};
    ASIOBufferInfo buffer{};
    ASIOCallbacks callbacks = CountingCallbacks();
    // Each of these calls tries to open the device and, finding none, answers ASE_NotPresent.
    EXPECT_EQ(Driver->getChannels(&a, &b), ASE_NotPresent);
    EXPECT_EQ(Driver->getLatencies(&a, &b), ASE_NotPresent);
    EXPECT_EQ(Driver->getBufferSize(&a, &b, &c, &d), ASE_NotPresent);
    EXPECT_EQ(Driver->canSampleRate(48000), ASE_NotPresent);
    EXPECT_EQ(Driver->getSampleRate(&rate), ASE_NotPresent);
    EXPECT_EQ(Driver->getChannelInfo(&info), ASE_NotPresent);
    EXPECT_EQ(Driver->createBuffers(&buffer, 1, 256, &callbacks), ASE_NotPresent);
    EXPECT_EQ(Driver->disposeBuffers(), ASE_NotPresent);
    EXPECT_EQ(Driver->start(), ASE_NotPresent);
    // stop is the exception: with nothing running it answers ASE_OK.
    EXPECT_EQ(Driver->stop(), ASE_OK);
    EXPECT_EQ(Driver->future(1, nullptr), ASE_NotPresent);
    EXPECT_EQ(Driver->outputReady(), ASE_NotPresent);
    // The open-on-demand failures leave no text.
    EXPECT_STREQ(Driver->errorMessage, "Tavik ASIO DRIVER");
}

TEST_F(ObjectTest, RatesOutsideTheTableAreRefusedAndWithoutADeviceNothingChanges)
{
    // 32000 and 48000.5 are both refused with ASE_NoClock; a fractional rate counts as outside the
    // table.
    EXPECT_EQ(Driver->setSampleRate(32000), ASE_NoClock);
    EXPECT_EQ(Driver->setSampleRate(48000.5), ASE_NoClock);
    ASIOCallbacks callbacks = CountingCallbacks();
    Driver->callbacks = &callbacks;
    // Setting the rate the object already holds: 48000 to 48000 answers ASE_OK without a
    // rate-change callback, a message or the kSampleRateChanged flag.
    Driver->sampleRate = 48000;
    EXPECT_EQ(Driver->setSampleRate(48000), ASE_OK);
    EXPECT_TRUE(Log().rateChanges.empty());
    EXPECT_TRUE(Log().messages.empty());
    EXPECT_EQ(Driver->asioTime.timeInfo.flags & kSampleRateChanged, 0u);

    // Without a device (an init that failed) nothing changes, and the host
    // is not told that it did.
    EXPECT_EQ(Driver->init(nullptr), ASIOFalse);
    // After a failed init the call answers ASE_NotPresent, and sampleRate stays at the 48000 set
    // above.
    EXPECT_EQ(Driver->setSampleRate(96000), ASE_NotPresent);
    EXPECT_EQ(Driver->sampleRate, 48000.0);
    EXPECT_EQ(Driver->asioTime.timeInfo.flags & kSampleRateChanged, 0u);
    EXPECT_TRUE(Log().rateChanges.empty());
    EXPECT_TRUE(Log().messages.empty());
    // The callbacks live on this test's stack; the object must not keep pointing at them once the
    // test ends.
    Driver->callbacks = nullptr;
}

TEST_F(ObjectTest, OneClockAndTheSamplePositionSplitAt2To32)
{
    // Room for two sources and a count of 2 going in; the driver writes back 1.
    ASIOClockSource clocks[2]{};
    LONG count = 2;
    ASSERT_EQ(Driver->getClockSources(clocks, &count), ASE_OK);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(clocks[0].index, 0);
    EXPECT_EQ(clocks[0].associatedChannel, -1);
    EXPECT_EQ(clocks[0].associatedGroup, -1);
    EXPECT_EQ(clocks[0].isCurrentSource, ASIOTrue);
    EXPECT_STREQ(clocks[0].name, "Tavik Clock");
    // Index 1 does not exist, so it is refused and the clock-changed flag stays clear; selecting
    // index 0 sets it.
    EXPECT_EQ(Driver->setClockSource(1), ASE_NotPresent);
    EXPECT_EQ(Driver->asioTime.timeInfo.flags & kClockSourceChanged, 0u);
    EXPECT_EQ(Driver->setClockSource(0), ASE_OK);
    EXPECT_NE(Driver->asioTime.timeInfo.flags & kClockSourceChanged, 0u);

    struct Case {
        double position;
        ULONG hi, lo;
    };
    // hi is the position's whole multiples of 2^32, lo the rest: 2^32+5 gives hi 1, lo 5; 2^32-1
    // gives hi 0, lo 0xFFFFFFFF.
    for (const Case c : {Case{4294967296.0 + 5, 1, 5}, Case{4294967295.0, 0, 0xFFFFFFFF}, Case{3 * 4294967296.0, 3, 0},
                         Case{1000, 0, 1000}}) {
        Driver->samplePosition = c.position;
        Driver->systemTime = {7, 9};
        // Published before the read, so getSamplePosition returns this case's position and
        // systemTime as one pair.
        Driver->publishPosition();
        ASIOSamples position{};
        ASIOTimeStamp stamp{};
        ASSERT_EQ(Driver->getSamplePosition(&position, &stamp), ASE_OK);
        EXPECT_EQ(position.hi, c.hi) << c.position;
        EXPECT_EQ(position.lo, c.lo) << c.position;
        EXPECT_EQ(stamp.hi, 7u);
        EXPECT_EQ(stamp.lo, 9u);
    }
}

}  // namespace

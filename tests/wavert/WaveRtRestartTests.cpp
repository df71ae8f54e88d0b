/*
 * WaveRtRestartTests.cpp - one render stream after another on the same
 * machine: the audio engine stops and closes a stream, opens the next on
 * the same endpoint and runs it, with no bus frame in between (the stepped
 * machine's worst case: nothing of the first stream has drained yet). What
 * reaches the instrument after the stop is the first stream's tail that
 * the USB stack already holds, played once and in order, then the second
 * stream whole. Audio that TavikDRV mixed ahead for the stopped channels
 * is not played: the last channel's stop drops it together with the block
 * position that pointed into it.
 *
 * Host test code on the stand-in kernel.
 */
#include "WdmMachine.h"

#include <AudioEngine/AudioEngine.h>
#include <TavikMixer.h>

#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tavik::audio::BufferMode;
using tavik::audio::EngineStream;
using tavik::audio::StreamOptions;

/* Frame f of the stream tagged t carries t x 2^20 + f on both channels, so
 * every frame the instrument receives names its stream and its place. */
constexpr int32_t kTagUnit = 1 << 20;

class TaggedSource final : public tavik::instrument::AudioSource {
public:
    explicit TaggedSource(int32_t Tag) : Tag(Tag) {}

    void produce(std::span<int32_t> Samples, const tavik::instrument::StreamFormat &) override
    {
        for (size_t i = 0; i + 1 < Samples.size(); i += 2, Frame++) {
            Samples[i] = Samples[i + 1] = Tag * kTagUnit + static_cast<int32_t>(Frame);
        }
    }

private:
    int32_t Tag;
    uint64_t Frame = 0;
};

/* The non-silent frames the instrument received, as (tag, frame). */
struct PlayedFrame {
    int32_t Tag;
    int32_t Frame;
};

std::vector<PlayedFrame> Played(const std::vector<int32_t> &Samples, size_t FromFrame)
{
    std::vector<PlayedFrame> Frames;
    for (size_t f = FromFrame; 2 * f + 1 < Samples.size(); f++) {
        int32_t Left = Samples[2 * f];
        if (Left != 0 || Samples[2 * f + 1] != 0) {
            Frames.push_back({Left / kTagUnit, Left % kTagUnit});
        }
    }
    return Frames;
}

/* The frames of one stream, in the order played, count up by one from
 * From (from wherever they start without it); "" or the first break. */
std::string FirstBreak(const std::vector<PlayedFrame> &Frames, int32_t Tag, std::optional<int32_t> From)
{
    std::optional<int32_t> Expected = From;
    for (const PlayedFrame &Frame : Frames) {
        if (Frame.Tag != Tag) {
            continue;
        }
        if (Expected.has_value() && Frame.Frame != *Expected) {
            std::ostringstream Text;
            Text << "stream " << Tag << " played frame " << Frame.Frame << " where " << *Expected << " was due";
            return Text.str();
        }
        Expected = Frame.Frame + 1;
    }
    return "";
}

const char *ModeName(BufferMode Mode)
{
    return Mode == BufferMode::Polling ? "polling" : "notification";
}

class WaveRtRestartTest : public WdmMachineTest {
protected:
    EngineStream *OpenRender(BufferMode Mode, int32_t Tag)
    {
        StreamOptions Options;
        Options.mode = Mode;
        EngineStream *Stream = OpenEngineStream(false, Options);
        if (Stream != nullptr) {
            EXPECT_EQ(Stream->bufferMode(), Mode);
            Stream->setSource(std::make_shared<TaggedSource>(Tag));
        }
        return Stream;
    }

    /* The bus moves a frame, then the engine runs the cycle that is due. */
    void Run(EngineStream &Stream, ULONG Frames)
    {
        for (ULONG Frame = 0; Frame < Frames; Frame++) {
            Bus->step(1);
            while (Stream.service(0) == STATUS_SUCCESS && Stream.bufferMode() == BufferMode::Notification) {
            }
        }
    }
};

struct RESTART_CASE {
    BufferMode FirstMode;
    BufferMode SecondMode;
    ULONG GapFrames; /* bus frames between the first stream's stop and the second's start */
};

TEST_F(WaveRtRestartTest, SecondStreamFollowsOnlyTheTailTheBusAlreadyHolds)
{
    const RESTART_CASE Cases[] = {
        {BufferMode::Notification, BufferMode::Polling, 0},
        {BufferMode::Polling, BufferMode::Notification, 0},
        {BufferMode::Notification, BufferMode::Notification, 20},
    };
    for (const RESTART_CASE &Case : Cases) {
        SCOPED_TRACE(::testing::Message() << ModeName(Case.FirstMode) << " then " << ModeName(Case.SecondMode)
                                          << ", " << Case.GapFrames << " ms apart");
        ASSERT_NE(WdmFdo(), nullptr);
        Device->keepOutFrames(size_t(1) << 20);

        EngineStream *First = OpenRender(Case.FirstMode, 1);
        ASSERT_NE(First, nullptr);
        ASSERT_EQ(First->start(), STATUS_SUCCESS);
        Run(*First, 300);
        ASSERT_EQ(First->stop(), STATUS_SUCCESS);
        size_t StopFrame = Device->keptOutSamples().size() / 2;
        const ULONG UrbFrames = First->layout().rateHz / 1000;
        Bus->step(Case.GapFrames);
        /* Closed: the endpoint takes one stream at a time. */
        EngineStreams.clear();

        EngineStream *Second = OpenRender(Case.SecondMode, 2);
        ASSERT_NE(Second, nullptr);
        ASSERT_EQ(Second->start(), STATUS_SUCCESS);
        Run(*Second, 100);
        std::vector<int32_t> Samples = Device->keptOutSamples();
        ASSERT_GT(Samples.size() / 2, StopFrame + 90 * UrbFrames);

        std::vector<PlayedFrame> All = Played(Samples, 0);
        std::vector<PlayedFrame> AfterStop = Played(Samples, StopFrame);
        EXPECT_EQ(FirstBreak(All, 1, std::nullopt), "") << "the first stream's frames are played once, in order";

        /* After the stop, of the first stream only what the URBs in flight
         * carried (they were on the bus before the stop); nothing TavikDRV
         * had mixed ahead. Then the second stream alone. */
        size_t Tail = 0;
        while (Tail < AfterStop.size() && AfterStop[Tail].Tag == 1) {
            Tail++;
        }
        EXPECT_LE(Tail, size_t(USB_BUFFER_COUNT_DEFAULT) * UrbFrames) << "frames of the first stream after its stop";
        for (size_t i = Tail; i < AfterStop.size(); i++) {
            ASSERT_EQ(AfterStop[i].Tag, 2) << "frame " << i << " after the stop";
        }
        EXPECT_EQ(FirstBreak(AfterStop, 2, 0), "") << "the second stream is played whole from its first frame";
        EXPECT_GT(AfterStop.size() - Tail, size_t(80) * UrbFrames);

        EXPECT_EQ(Second->stop(), STATUS_SUCCESS);
        EngineStreams.clear();
        Bus->step(20); /* the next case starts on a quiet bus */
    }
}

} // namespace

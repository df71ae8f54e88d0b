/*
 * WdmControlTests.cpp - TavikWDM's request hooks on a started device: the
 * rate notices of IOCTL_WAVERT_CONTROL_REQUEST as listeners on the wave
 * filters see them, other control codes and creates handed to PortCls, and
 * creates on the private interface.
 *
 * Host test code on the stand-in kernel.
 */
#include "WdmMachine.h"

#include <KsClient.h>

#include "WaveFilters.h"

namespace {

using tavik::ks::KsEventRegistration;
using tavik::ks::KsFilter;

/* Listeners for the pin format-change event on both pins of both wave
 * filters, as the audio engine enables them. */
class FormatListeners {
public:
    FormatListeners(tavik::machine::UserPort &Port, const std::vector<tavik::ks::FilterInfo> &Filters) : Port_(Port)
    {
        for (const tavik::ks::FilterInfo &Info : Filters) {
            if (Info.name != u"WaveSpeaker1" && Info.name != u"WaveMic1")
                continue;
            std::unique_ptr<KsFilter> Filter;
            EXPECT_EQ(KsFilter::open(Port, Info.path, &Filter), STATUS_SUCCESS);
            if (Filter == nullptr)
                continue;
            for (ULONG Pin = 0; Pin < 2; ++Pin) {
                HANDLE Event = Port.createEvent(false, false);
                std::unique_ptr<KsEventRegistration> Registration;
                EXPECT_EQ(Filter->enablePinEvent(KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_FORMATCHANGE, Pin,
                                                 Event, &Registration),
                          STATUS_SUCCESS);
                Events_.push_back(Event);
                Registrations_.push_back(std::move(Registration));
            }
            Filters_.push_back(std::move(Filter));
        }
        EXPECT_EQ(Events_.size(), 4u);
    }

    ~FormatListeners()
    {
        Registrations_.clear();
        Filters_.clear();
        for (HANDLE Event : Events_)
            Port_.closeHandle(Event);
    }

    /* Listeners signalled since the last call. */
    size_t TakeSignalled()
    {
        size_t Signalled = 0;
        for (HANDLE Event : Events_)
            Signalled += Port_.waitEvent(Event, 0) == STATUS_SUCCESS ? 1 : 0;
        return Signalled;
    }

    KsFilter &AnyFilter() { return *Filters_.front(); }

private:
    tavik::machine::UserPort &Port_;
    std::vector<std::unique_ptr<KsFilter>> Filters_;
    std::vector<std::unique_ptr<KsEventRegistration>> Registrations_;
    std::vector<HANDLE> Events_;
};

class WdmControlTest : public WdmMachineTest {};

TEST_F(WdmControlTest, OnlyRateChangedNoticesAnnounceAFormatChange)
{
    FormatListeners Listeners(Client(), tavik::ks::audioFilters(Client()));
    EXPECT_EQ(Listeners.TakeSignalled(), 0u);
    HANDLE Control = OpenControl();
    ASSERT_NE(Control, nullptr);

    /* Each notice comes after TavikDRV's rate was set to RateHz; only a
     * rate the filters have not announced yet is announced. */
    struct NoticeCase {
        ULONG Category, Command, Bytes;
        ULONG RateHz;
        NTSTATUS Status;
        size_t Signalled;
    };
    const NoticeCase Cases[] = {
        {1, WAVERT_CONTROL_RATE_CHANGING, 128, 96000, STATUS_SUCCESS, 0},
        {1, WAVERT_CONTROL_RATE_CHANGED, 128, 96000, STATUS_SUCCESS, 4},
        {1, WAVERT_CONTROL_RATE_CHANGED, 128, 96000, STATUS_SUCCESS, 0}, /* the rate already announced */
        {2, WAVERT_CONTROL_RATE_CHANGED, 128, 44100, STATUS_SUCCESS, 0},
        {1, 17, 128, 44100, STATUS_SUCCESS, 0},
        {1, WAVERT_CONTROL_RATE_CHANGED, 12, 44100, STATUS_SUCCESS, 4}, /* Category and Command are all it reads */
        {1, WAVERT_CONTROL_RATE_CHANGED, 11, 48000, STATUS_INVALID_PARAMETER, 0},
        {1, WAVERT_CONTROL_RATE_CHANGED, 0, 48000, STATUS_INVALID_PARAMETER, 0},
        {1, WAVERT_CONTROL_RATE_CHANGED, 128, 48000, STATUS_SUCCESS, 4},
    };
    for (const NoticeCase &Case : Cases) {
        SCOPED_TRACE("category " + std::to_string(Case.Category) + " command " + std::to_string(Case.Command) +
                     ", " + std::to_string(Case.Bytes) + " bytes at " + std::to_string(Case.RateHz) + " Hz");
        ASSERT_EQ(SetDeviceRate(Case.RateHz), STATUS_SUCCESS);
        CONTROL_REQUEST Block = RateNotice(Case.Category, Case.Command);
        const CONTROL_REQUEST Sent = Block;
        EXPECT_EQ(SendRateNotice(Control, &Block, Case.Bytes), Case.Status);
        EXPECT_EQ(memcmp(&Block, &Sent, sizeof(Block)), 0) << "the block comes back as it was sent";
        EXPECT_EQ(Listeners.TakeSignalled(), Case.Signalled);
    }

    /* The code is served on every handle of the device, a filter's too. */
    ASSERT_EQ(SetDeviceRate(192000), STATUS_SUCCESS);
    CONTROL_REQUEST Block = RateNotice(1, WAVERT_CONTROL_RATE_CHANGED);
    EXPECT_EQ(SendRateNotice(Listeners.AnyFilter().handle(), &Block), STATUS_SUCCESS);
    EXPECT_EQ(Listeners.TakeSignalled(), 4u);
    EXPECT_EQ(Client().closeHandle(Control), STATUS_SUCCESS);
}

/* The stand-in's kernel streaming: a client's range list is walked only inside the request: an attribute
   list whose Size is below its header (it would step back onto the range
   before it, as often as the count says) or runs past the request is
   refused. */
TEST_F(WdmControlTest, IntersectionWalksOnlyInsideTheClientsList)
{
    std::unique_ptr<KsFilter> Filter;
    for (const tavik::ks::FilterInfo &Info : tavik::ks::audioFilters(Client())) {
        if (Info.name == u"WaveSpeaker1") {
            ASSERT_EQ(KsFilter::open(Client(), Info.path, &Filter), STATUS_SUCCESS);
        }
    }
    ASSERT_NE(Filter, nullptr);
    struct REQUEST {
        KSP_PIN Pin;
        KSMULTIPLE_ITEM List;
        KSDATARANGE_AUDIO Range;
        KSMULTIPLE_ITEM Attributes;
        KSATTRIBUTE Attribute;
    };
    const struct {
        const char *What;
        ULONG AttributesBytes;
        NTSTATUS Status;
    } Cases[] = {
        {"a list that fits", sizeof(KSMULTIPLE_ITEM) + sizeof(KSATTRIBUTE), STATUS_NO_MATCH},
        {"a size that steps back onto the range", (ULONG)-88, STATUS_INVALID_PARAMETER},
        {"a size below the header", 4, STATUS_INVALID_PARAMETER},
        {"a list past the request", sizeof(KSMULTIPLE_ITEM) + sizeof(KSATTRIBUTE) + 8, STATUS_INVALID_PARAMETER},
    };
    for (const auto &C : Cases) {
        REQUEST Request{};
        Request.Pin.Property.Set = KSPROPSETID_Pin;
        Request.Pin.Property.Id = KSPROPERTY_PIN_DATAINTERSECTION;
        Request.Pin.Property.Flags = KSPROPERTY_TYPE_GET;
        Request.Pin.PinId = SpeakerWavePinStreaming;
        Request.List.Size = sizeof(REQUEST) - sizeof(KSP_PIN);
        Request.List.Count = C.Status == STATUS_NO_MATCH ? 2 : 100000000;
        /* A range no pin offers, so that the walk goes on to the next. */
        Request.Range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
        Request.Range.DataRange.Flags = KSDATARANGE_ATTRIBUTES;
        Request.Range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        Request.Range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
        Request.Range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        Request.Attributes = {C.AttributesBytes, 1};
        Request.Attribute = {sizeof(KSATTRIBUTE), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE};
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE Format{};
        ULONG Returned = 0;
        EXPECT_EQ(Filter->property(&Request, sizeof(Request), &Format, sizeof(Format), &Returned), C.Status) << C.What;
    }
}

TEST_F(WdmControlTest, OtherRequestsAreLeftToPortCls)
{
    HANDLE Control = OpenControl();
    ASSERT_NE(Control, nullptr);

    /* A kernel-streaming request on the private handle: PortCls finds no
     * filter behind it. */
    KSPROPERTY Property = {};
    Property.Set = KSPROPSETID_Pin;
    Property.Id = KSPROPERTY_PIN_CTYPES;
    Property.Flags = KSPROPERTY_TYPE_GET;
    ULONG Count = 0, Returned = 0;
    NTSTATUS Status = Client().deviceIoControl(Control, IOCTL_KS_PROPERTY, &Property, sizeof(Property), &Count,
                                               sizeof(Count), &Returned);
    EXPECT_FALSE(NT_SUCCESS(Status));

    /* Creates: the reference name in any letter case is the driver's, any
     * other name is PortCls's (a filter, or nothing). */
    PDEVICE_OBJECT Fdo = WdmFdo();
    struct CreateCase {
        const char16_t *FileName;
        NTSTATUS Status;
    };
    const CreateCase Cases[] = {
        {u"\\TavikZELPortClassRefName", STATUS_SUCCESS},
        {u"\\tavikzelportclassrefname", STATUS_SUCCESS},
        {u"\\TAVIKZELPORTCLASSREFNAME", STATUS_SUCCESS},
        {u"\\TavikZELPortClassRefName\\More", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\NoSuchFilter", STATUS_OBJECT_NAME_NOT_FOUND},
    };
    for (const CreateCase &Case : Cases) {
        FILE_OBJECT File = {};
        File.DeviceObject = Fdo;
        RtlInitUnicodeString(&File.FileName, Case.FileName);
        IO_STATUS_BLOCK Io = KhSendIrpSynchronous(Fdo, [&File](PIO_STACK_LOCATION Stack) {
            Stack->MajorFunction = IRP_MJ_CREATE;
            Stack->FileObject = &File;
        });
        EXPECT_EQ(Io.Status, Case.Status);
        EXPECT_EQ(File.FsContext, nullptr) << "a private handle has no state";
    }
    EXPECT_EQ(Client().closeHandle(Control), STATUS_SUCCESS);
}

TEST_F(WdmControlTest, InternalRequestsAreTracedAndLeftToPortCls)
{
    IO_STATUS_BLOCK Io = KhSendIrpSynchronous(WdmFdo(), [](PIO_STACK_LOCATION Stack) {
        Stack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        Stack->Parameters.DeviceIoControl.IoControlCode = 0x00220003;
    });
    EXPECT_EQ(Io.Status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(KhLogContains("\nWDM: ZelDispatchControlInternal YESSSSS"));
}

} // namespace

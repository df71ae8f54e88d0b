/*
 * KsClient.h - kernel streaming as a user program sees it (the part of the
 * Windows KS user library and the device-control protocol the audio engine
 * uses): finding the audio filters, opening a filter, its pin-factory
 * properties and format negotiation, events, creating a pin with a format,
 * and the WaveRT pin properties (state, cyclic buffer, notification event,
 * positions and packets).
 *
 * Host code of a user program. Everything goes through a machine::UserPort,
 * so the same client runs in the machine's process or in a separate process
 * connected to tavik-machine. Addresses it passes are its own; the cyclic
 * buffer comes back mapped into its process. A user program opens by path
 * only, so a pin is opened as its filter's path followed by
 * "\{KSNAME_Pin}\" and the KSPIN_CONNECT with its format as raw bytes.
 */
#pragma once

#include <ks.h>
#include <ksmedia.h>

#include <UserPort.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavik::ks {

using machine::UserPort;

/* A data range as a pin reports it, or a client range: the range's bytes
   and, when its Flags say so, the attribute list that goes with it. */
struct KsRange {
    std::vector<uint8_t> bytes;      /* FormatSize bytes */
    std::vector<uint8_t> attributes; /* KSMULTIPLE_ITEM and its attributes, or empty */
    const KSDATARANGE &header() const { return *reinterpret_cast<const KSDATARANGE *>(bytes.data()); }
};

/* ---- formats ------------------------------------------------------------- */

/* A wave format: KSDATAFORMAT_WAVEFORMATEXTENSIBLE (104 bytes) or, not
   extensible, KSDATAFORMAT followed by WAVEFORMATEX (82 bytes). */
std::vector<uint8_t> waveFormat(uint32_t rateHz, uint16_t channels, uint16_t containerBits, uint16_t validBits,
                                bool extensible = true, bool isFloat = false);
/* The wave format inside a KSDATAFORMAT with the WAVEFORMATEX specifier, or
   nullptr. */
const WAVEFORMATEX *waveOf(const std::vector<uint8_t> &format);
/* The format followed by a signal-processing-mode attribute list, with
   KSDATAFORMAT_ATTRIBUTES set: how a pin is created in a mode. */
std::vector<uint8_t> withModeAttribute(std::vector<uint8_t> format, const GUID &mode);
/* A client's audio range for an intersection. */
KsRange audioRange(uint32_t maxChannels, uint32_t minBits, uint32_t maxBits, uint32_t minRateHz, uint32_t maxRateHz);

/* ---- filters ------------------------------------------------------------- */

struct FilterInfo {
    std::u16string path; /* "\\?\..." of its enabled KSCATEGORY_AUDIO interface */
    std::u16string name; /* the interface's reference string: the subdevice name */
};

std::vector<FilterInfo> audioFilters(UserPort &port);

class KsPin;
class KsEventRegistration;

class KsFilter {
public:
    static NTSTATUS open(UserPort &port, const std::u16string &path, std::unique_ptr<KsFilter> *filter);
    ~KsFilter();
    KsFilter(const KsFilter &) = delete;
    KsFilter &operator=(const KsFilter &) = delete;

    const std::u16string &path() const { return path_; }
    HANDLE handle() const { return handle_; }

    /* IOCTL_KS_PROPERTY with the request (a KSPROPERTY and what follows)
       and the value buffer; returned gets the value bytes. */
    NTSTATUS property(const void *request, ULONG requestBytes, void *value, ULONG valueBytes,
                      ULONG *returned = nullptr);
    /* A KSPROPSETID_Pin GET of one pin factory. */
    NTSTATUS pinProperty(ULONG pin, ULONG id, void *value, ULONG valueBytes, ULONG *returned = nullptr);

    NTSTATUS pinCount(ULONG *count);
    NTSTATUS dataFlow(ULONG pin, KSPIN_DATAFLOW *flow);
    NTSTATUS communication(ULONG pin, KSPIN_COMMUNICATION *communication);
    NTSTATUS category(ULONG pin, GUID *category);
    NTSTATUS instances(ULONG pin, KSPIN_CINSTANCES *instances);
    NTSTATUS dataRanges(ULONG pin, std::vector<KsRange> *ranges);
    NTSTATUS intersect(ULONG pin, const std::vector<KsRange> &clientRanges, std::vector<uint8_t> *format);
    NTSTATUS physicalConnection(ULONG pin, ULONG *otherPin, std::u16string *otherPath);
    NTSTATUS signalProcessingModes(ULONG pin, std::vector<GUID> *modes);
    /* KSPROPERTY_PIN_PROPOSEDATAFORMAT: would the pin take this format? */
    NTSTATUS proposeFormat(ULONG pin, const std::vector<uint8_t> &format);
    /* KSPROPERTY_PIN_PROPOSEDATAFORMAT2: the pin's default format in a
       mode (the reply's trailing attribute list is dropped). */
    NTSTATUS proposeFormat2(ULONG pin, const GUID &mode, std::vector<uint8_t> *format);

    /* Enables an event of one pin factory (KSE_PIN) signalling the handle;
       disabled when the registration is destroyed. */
    NTSTATUS enablePinEvent(const GUID &set, ULONG id, ULONG pin, HANDLE event,
                            std::unique_ptr<KsEventRegistration> *registration);

    /* Creates a pin of the factory with the format (attributes included). */
    NTSTATUS createPin(ULONG pin, const std::vector<uint8_t> &format, std::unique_ptr<KsPin> *created);

private:
    KsFilter(UserPort &port, std::u16string path, HANDLE handle) : port_(port), path_(std::move(path)), handle_(handle)
    {
    }
    UserPort &port_;
    std::u16string path_;
    HANDLE handle_;
};

class KsEventRegistration {
public:
    ~KsEventRegistration();
    KsEventRegistration(const KsEventRegistration &) = delete;
    KsEventRegistration &operator=(const KsEventRegistration &) = delete;

private:
    friend class KsFilter;
    KsEventRegistration(UserPort &port, HANDLE filter) : port_(port), filter_(filter), data_{} {}
    UserPort &port_;
    HANDLE filter_;
    KSEVENTDATA data_; /* its address identifies the event to the driver */
};

/* The cyclic buffer as mapped into this program. */
struct KsBuffer {
    uint8_t *address = nullptr;
    ULONG bytes = 0;
};

class KsPin {
public:
    ~KsPin();
    KsPin(const KsPin &) = delete;
    KsPin &operator=(const KsPin &) = delete;

    HANDLE handle() const { return handle_; }
    NTSTATUS property(const void *request, ULONG requestBytes, void *value, ULONG valueBytes,
                      ULONG *returned = nullptr);

    NTSTATUS setState(KSSTATE state);
    NTSTATUS state(KSSTATE *state);
    NTSTATUS dataFormat(std::vector<uint8_t> *format);
    NTSTATUS notificationSupported(bool *supported);
    NTSTATUS allocateBuffer(ULONG requestedBytes, KsBuffer *buffer);
    NTSTATUS allocateBufferWithNotification(ULONG notificationCount, ULONG requestedBytes, KsBuffer *buffer);
    NTSTATUS registerNotificationEvent(HANDLE event);
    NTSTATUS unregisterNotificationEvent(HANDLE event);
    NTSTATUS position(KSAUDIO_POSITION *position);
    NTSTATUS presentationPosition(KSAUDIO_PRESENTATION_POSITION *position);
    NTSTATUS hwLatency(KSRTAUDIO_HWLATENCY *latency);
    NTSTATUS packetCount(ULONG *count);
    NTSTATUS setWritePacket(ULONG packetNumber, DWORD flags = 0, ULONG eosPacketLength = 0);
    NTSTATUS getReadPacket(KSRTAUDIO_GETREADPACKET_INFO *info);

private:
    friend class KsFilter;
    KsPin(UserPort &port, HANDLE handle) : port_(port), handle_(handle) {}
    NTSTATUS rtProperty(ULONG id, ULONG flags, void *value, ULONG valueBytes, ULONG *returned = nullptr);
    NTSTATUS notificationEvent(ULONG id, HANDLE event);
    UserPort &port_;
    HANDLE handle_;
};

} // namespace tavik::ks

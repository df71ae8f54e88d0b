/*
 * KsClient.cpp - the user side of kernel streaming (KsClient.h): format
 * records, filter and pin handles, and the property, event and pin-creation
 * requests a user program sends through its UserPort.
 *
 * Host code of a user program. Variable-size answers are asked for in two
 * steps, as KS clients do: a request without a value buffer learns the size
 * (STATUS_BUFFER_OVERFLOW), the second one fetches the value.
 */
#include <KsClient.h>

#include <cstring>

namespace tavik::ks {

namespace {

// Rounds a byte count up to the next multiple of 8, the spacing KS keeps between the items of a
// multiple-item list; e.g. 13 gives (13 + 7) & ~7 = 16, while 16 and 0 stay as they are.
ULONG align8(size_t bytes)
{
    return static_cast<ULONG>((bytes + 7) & ~size_t(7));
}

// The structure is value-initialised, so every field but set, id and flags is zero.
KSPROPERTY makeProperty(const GUID &set, ULONG id, ULONG flags)
{
    KSPROPERTY property{};
    property.Set = set;
    property.Id = id;
    property.Flags = flags;
    return property;
}

// The pin factory id follows the property header; the set defaults to the pin property set, and
// signalProcessingModes passes the signal-processing one instead.
KSP_PIN makePinProperty(ULONG id, ULONG flags, ULONG pin, const GUID &set = KSPROPSETID_Pin)
{
    KSP_PIN request{};
    request.Property = makeProperty(set, id, flags);
    request.PinId = pin;
    return request;
}

NTSTATUS ksProperty(UserPort &port, HANDLE handle, const void *request, ULONG requestBytes, void *value,
                    ULONG valueBytes, ULONG *returned)
{
    ULONG bytes = 0;
    // Every property request goes out as IOCTL_KS_PROPERTY on the given handle. The byte count is
    // handed back even when the status is a failure, which is how ksPropertyVariable learns the
    // size from a STATUS_BUFFER_OVERFLOW answer; returned may be null.
    NTSTATUS status = port.deviceIoControl(handle, IOCTL_KS_PROPERTY, request, requestBytes, value, valueBytes, &bytes);
    if (returned != nullptr)
        *returned = bytes;
    return status;
}

/* A GET whose answer has a size of its own: asks the size, then the value. */
NTSTATUS ksPropertyVariable(UserPort &port, HANDLE handle, const void *request, ULONG requestBytes,
                            std::vector<uint8_t> *value)
{
    ULONG bytes = 0;
    // The first request has no value buffer, so a handler that supports the size query answers
    // STATUS_BUFFER_OVERFLOW and puts the needed size in bytes.
    NTSTATUS status = ksProperty(port, handle, request, requestBytes, nullptr, 0, &bytes);
    // Any other answer ends here. A success to a zero-length query gives no size and is turned
    // into STATUS_UNSUCCESSFUL, and a failure is passed on unchanged.
    if (status != STATUS_BUFFER_OVERFLOW)
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    value->assign(bytes, 0);
    status = ksProperty(port, handle, request, requestBytes, value->data(), bytes, &bytes);
    // The second reply may be shorter than announced, so on success the vector shrinks to the
    // bytes actually returned; on failure it keeps the announced size.
    if (NT_SUCCESS(status))
        value->resize(bytes);
    return status;
}

/* A pin-factory GET answered by a KSMULTIPLE_ITEM and its items. */
NTSTATUS ksMultipleItem(UserPort &port, HANDLE handle, const KSP_PIN &request, std::vector<uint8_t> *reply)
{
    NTSTATUS status = ksPropertyVariable(port, handle, &request, sizeof(request), reply);
    // Callers read Size and Count from the front of the reply, so a successful reply too short for
    // a KSMULTIPLE_ITEM header is refused.
    if (NT_SUCCESS(status) && reply->size() < sizeof(KSMULTIPLE_ITEM))
        return STATUS_INVALID_BUFFER_SIZE;
    return status;
}

template <typename T>
void append(std::vector<uint8_t> &out, const T &value)
{
    // Copies the object's raw bytes, padding included, onto the end of out; used only with plain
    // KS structures that make up request buffers.
    const auto *bytes = reinterpret_cast<const uint8_t *>(&value);
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

/* An attribute list with the one signal-processing-mode attribute. */
void appendModeAttributeList(std::vector<uint8_t> &out, const GUID &mode)
{
    KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE attribute{};
    // The header's Size is the whole attribute structure, which is how a reader steps over it to
    // the next attribute.
    attribute.AttributeHeader.Size = sizeof(attribute);
    attribute.AttributeHeader.Attribute = KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE;
    attribute.SignalProcessingMode = mode;
    // The list header counts its own size plus the single attribute, and its Count is 1.
    append(out, KSMULTIPLE_ITEM{static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM) + sizeof(attribute)), 1});
    append(out, attribute);
}

void appendAligned(std::vector<uint8_t> &out, const std::vector<uint8_t> &bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
    // Zero-pads by the distance from the item's own size to the next multiple of 8; e.g. 20 bytes
    // get 4 zero bytes. Items land on 8-byte boundaries from the list start only when the list was
    // 8-aligned before each call.
    out.resize(out.size() + (align8(bytes.size()) - bytes.size()), 0);
}

} // namespace

/* ---- formats ------------------------------------------------------------- */

std::vector<uint8_t> waveFormat(uint32_t rateHz, uint16_t channels, uint16_t containerBits, uint16_t validBits,
                                bool extensible, bool isFloat)
{
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format{};
    const GUID &subFormat = isFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
    // The extensible record is the full KSDATAFORMAT_WAVEFORMATEXTENSIBLE. Otherwise it is the KS
    // header plus a plain WAVEFORMATEX, and the extensible tail filled in below is cut off by the
    // copy at the end.
    ULONG bytes = extensible ? sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) : sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);
    format.DataFormat.FormatSize = bytes;
    // Bytes per frame; e.g. 2 channels of 16-bit containers give 2 * 16 / 8 = 4, the same value as
    // nBlockAlign below.
    format.DataFormat.SampleSize = channels * containerBits / 8;
    format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    format.DataFormat.SubFormat = subFormat;
    format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    WAVEFORMATEX &wave = format.WaveFormatExt.Format;
    // In the extensible layout the tag only names that layout and SubFormat carries the PCM or
    // float choice; otherwise the tag itself picks PCM or IEEE float.
    wave.wFormatTag = extensible ? WAVE_FORMAT_EXTENSIBLE : (isFloat ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM);
    wave.nChannels = channels;
    wave.nSamplesPerSec = rateHz;
    wave.wBitsPerSample = containerBits;
    wave.nBlockAlign = static_cast<WORD>(channels * containerBits / 8);
    // e.g. 48000 Hz with a block align of 4 gives 192000 bytes per second.
    wave.nAvgBytesPerSec = rateHz * wave.nBlockAlign;
    // Only the extensible record has room for valid bits, channel mask and subformat, so validBits
    // has no effect otherwise.
    if (extensible) {
        wave.cbSize = WAVEFORMATEXTENSIBLE_EXTRA_BYTES;
        format.WaveFormatExt.Samples.wValidBitsPerSample = validBits;
        // A speaker mask is set for 1 or 2 channels only; any other count gets 0, no speaker
        // assignment.
        format.WaveFormatExt.dwChannelMask = channels == 2 ? KSAUDIO_SPEAKER_STEREO
                                                           : (channels == 1 ? KSAUDIO_SPEAKER_MONO : 0);
        format.WaveFormatExt.SubFormat = subFormat;
    }
    const auto *begin = reinterpret_cast<const uint8_t *>(&format);
    return std::vector<uint8_t>(begin, begin + bytes);
}

const WAVEFORMATEX *waveOf(const std::vector<uint8_t> &format)
{
    // The returned pointer points into format and stays valid only while that vector is alive and
    // unchanged.
    if (format.size() < sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX))
        return nullptr;
    const auto *header = reinterpret_cast<const KSDATAFORMAT *>(format.data());
    if (header->Specifier != KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)
        return nullptr;
    return reinterpret_cast<const WAVEFORMATEX *>(format.data() + sizeof(KSDATAFORMAT));
}

std::vector<uint8_t> withModeAttribute(std::vector<uint8_t> format, const GUID &mode)
{
    auto *header = reinterpret_cast<KSDATAFORMAT *>(format.data());
    // Sets the attribute flag and appends a one-item attribute list, but leaves FormatSize as the
    // size of the format alone. The vector must hold at least a KSDATAFORMAT header.
    header->Flags |= KSDATAFORMAT_ATTRIBUTES;
    // The attribute list starts at FormatSize rounded up to 8; e.g. a FormatSize of 58 pads the
    // record to 64 bytes before the list.
    format.resize(align8(header->FormatSize), 0);
    appendModeAttributeList(format, mode);
    return format;
}

KsRange audioRange(uint32_t maxChannels, uint32_t minBits, uint32_t maxBits, uint32_t minRateHz, uint32_t maxRateHz)
{
    KSDATARANGE_AUDIO range{};
    // FormatSize covers the whole KSDATARANGE_AUDIO. No attribute flag is set, so the range
    // travels without an attribute list.
    range.DataRange.FormatSize = sizeof(range);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = maxChannels;
    range.MinimumBitsPerSample = minBits;
    range.MaximumBitsPerSample = maxBits;
    range.MinimumSampleFrequency = minRateHz;
    range.MaximumSampleFrequency = maxRateHz;
    KsRange out;
    append(out.bytes, range);
    return out;
}

std::vector<FilterInfo> audioFilters(UserPort &port)
{
    std::vector<FilterInfo> filters;
    for (const std::u16string &path : port.deviceInterfaces(KSCATEGORY_AUDIO)) {
        size_t slash = path.rfind(u'\\');
        /* "\\?\<link>\<reference>": a link has no backslash of its own after the prefix. */
        if (slash == std::u16string::npos || slash < 4)
            continue;
        // The name is everything after the last backslash, and it is empty when the path ends with
        // one.
        filters.push_back(FilterInfo{path, path.substr(slash + 1)});
    }
    return filters;
}

/* ---- filters -------------------------------------------------------------- */

NTSTATUS KsFilter::open(UserPort &port, const std::u16string &path, std::unique_ptr<KsFilter> *filter)
{
    HANDLE handle = nullptr;
    // On success the new KsFilter owns the handle and closes it in its destructor; on failure
    // *filter is left as it was.
    NTSTATUS status = port.openDevice(path, GENERIC_READ | GENERIC_WRITE, &handle);
    if (NT_SUCCESS(status))
        filter->reset(new KsFilter(port, path, handle));
    return status;
}

KsFilter::~KsFilter()
{
    port_.closeHandle(handle_);
}

NTSTATUS KsFilter::property(const void *request, ULONG requestBytes, void *value, ULONG valueBytes, ULONG *returned)
{
    return ksProperty(port_, handle_, request, requestBytes, value, valueBytes, returned);
}

NTSTATUS KsFilter::pinProperty(ULONG pin, ULONG id, void *value, ULONG valueBytes, ULONG *returned)
{
    // Each pinProperty request is a GET of a fixed-size value about one pin factory in the pin
    // set.
    KSP_PIN request = makePinProperty(id, KSPROPERTY_TYPE_GET, pin);
    return property(&request, sizeof(request), value, valueBytes, returned);
}

NTSTATUS KsFilter::pinCount(ULONG *count)
{
    // The pin factory count belongs to the whole filter, so the request is a plain KSPROPERTY with
    // no pin id.
    KSPROPERTY request = makeProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET);
    return property(&request, sizeof(request), count, sizeof(*count));
}

NTSTATUS KsFilter::dataFlow(ULONG pin, KSPIN_DATAFLOW *flow)
{
    return pinProperty(pin, KSPROPERTY_PIN_DATAFLOW, flow, sizeof(*flow));
}

NTSTATUS KsFilter::communication(ULONG pin, KSPIN_COMMUNICATION *communication)
{
    return pinProperty(pin, KSPROPERTY_PIN_COMMUNICATION, communication, sizeof(*communication));
}

NTSTATUS KsFilter::category(ULONG pin, GUID *category)
{
    return pinProperty(pin, KSPROPERTY_PIN_CATEGORY, category, sizeof(*category));
}

NTSTATUS KsFilter::instances(ULONG pin, KSPIN_CINSTANCES *instances)
{
    return pinProperty(pin, KSPROPERTY_PIN_CINSTANCES, instances, sizeof(*instances));
}

NTSTATUS KsFilter::dataRanges(ULONG pin, std::vector<KsRange> *ranges)
{
    // ranges is cleared first, so after a failure it holds only the ranges parsed before the bad
    // item.
    ranges->clear();
    std::vector<uint8_t> reply;
    NTSTATUS status = ksMultipleItem(port_, handle_, makePinProperty(KSPROPERTY_PIN_DATARANGES, KSPROPERTY_TYPE_GET, pin),
                                     &reply);
    if (!NT_SUCCESS(status))
        return status;
    const auto *list = reinterpret_cast<const KSMULTIPLE_ITEM *>(reply.data());
    size_t offset = sizeof(KSMULTIPLE_ITEM);
    bool attributesNext = false;
    // Each item starts with its own ULONG size, and items sit 8 bytes apart. An item that follows
    // a range flagged KSDATARANGE_ATTRIBUTES becomes that range's attribute list, not a new range.
    // For example, Count 3 with only the first range flagged gives two ranges, the first of them
    // with attributes.
    for (ULONG i = 0; i < list->Count; ++i) {
        if (offset + sizeof(ULONG) > reply.size())
            return STATUS_INVALID_BUFFER_SIZE;
        ULONG bytes;
        std::memcpy(&bytes, reply.data() + offset, sizeof(bytes));
        // A size below 4 cannot hold its own size field, and a size reaching past the reply cannot
        // be copied.
        if (bytes < sizeof(ULONG) || offset + bytes > reply.size())
            return STATUS_INVALID_BUFFER_SIZE;
        std::vector<uint8_t> entry(reply.begin() + offset, reply.begin() + offset + bytes);
        if (attributesNext && !ranges->empty()) {
            ranges->back().attributes = std::move(entry);
            attributesNext = false;
        } else {
            // Only a new range must hold a full KSDATARANGE, since header() reads its Flags next.
            if (bytes < sizeof(KSDATARANGE))
                return STATUS_INVALID_BUFFER_SIZE;
            ranges->push_back(KsRange{std::move(entry), {}});
            attributesNext = (ranges->back().header().Flags & KSDATARANGE_ATTRIBUTES) != 0;
        }
        // The padding after the last item need not be present; only the next item's bounds are
        // checked.
        offset += align8(bytes);
    }
    return STATUS_SUCCESS;
}

NTSTATUS KsFilter::intersect(ULONG pin, const std::vector<KsRange> &clientRanges, std::vector<uint8_t> *format)
{
    std::vector<uint8_t> request;
    // The request is the pin property followed by a multiple-item list of the client's ranges,
    // each one followed by its attribute list when it has one. The answer's size is chosen by the
    // filter, so it is fetched in two steps.
    append(request, makePinProperty(KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET, pin));
    size_t listOffset = request.size();
    // A placeholder header, overwritten once the list's size and count are known.
    append(request, KSMULTIPLE_ITEM{});
    ULONG count = 0;
    for (const KsRange &range : clientRanges) {
        appendAligned(request, range.bytes);
        ++count;
        if (!range.attributes.empty()) {
            appendAligned(request, range.attributes);
            ++count;
        }
    }
    // Size counts the header and every padded item. Count counts ranges and attribute lists alike;
    // e.g. two ranges, one with attributes, give 3.
    KSMULTIPLE_ITEM list{static_cast<ULONG>(request.size() - listOffset), count};
    std::memcpy(request.data() + listOffset, &list, sizeof(list));
    return ksPropertyVariable(port_, handle_, request.data(), static_cast<ULONG>(request.size()), format);
}

NTSTATUS KsFilter::physicalConnection(ULONG pin, ULONG *otherPin, std::u16string *otherPath)
{
    KSP_PIN request = makePinProperty(KSPROPERTY_PIN_PHYSICALCONNECTION, KSPROPERTY_TYPE_GET, pin);
    std::vector<uint8_t> reply;
    NTSTATUS status = ksPropertyVariable(port_, handle_, &request, sizeof(request), &reply);
    if (!NT_SUCCESS(status))
        return status;
    // The symbolic link name runs from its field to the end of the reply, so the reply must hold
    // at least one character of it.
    if (reply.size() < offsetof(KSPIN_PHYSICALCONNECTION, SymbolicLinkName) + sizeof(WCHAR))
        return STATUS_INVALID_BUFFER_SIZE;
    const auto *connection = reinterpret_cast<const KSPIN_PHYSICALCONNECTION *>(reply.data());
    *otherPin = connection->Pin;
    // An odd trailing byte is dropped by the division.
    size_t chars = (reply.size() - offsetof(KSPIN_PHYSICALCONNECTION, SymbolicLinkName)) / sizeof(WCHAR);
    std::u16string link(chars, u'\0');
    std::memcpy(link.data(), reply.data() + offsetof(KSPIN_PHYSICALCONNECTION, SymbolicLinkName),
                chars * sizeof(WCHAR));
    // The name is cut at its first null, so a terminator or padding after it is not kept; with no
    // null the whole copied text stays.
    link.resize(std::char_traits<char16_t>::length(link.c_str()));
    *otherPath = link;
    return STATUS_SUCCESS;
}

NTSTATUS KsFilter::signalProcessingModes(ULONG pin, std::vector<GUID> *modes)
{
    modes->clear();
    std::vector<uint8_t> reply;
    NTSTATUS status = ksMultipleItem(port_, handle_,
                                     makePinProperty(KSPROPERTY_AUDIOSIGNALPROCESSING_MODES, KSPROPERTY_TYPE_GET, pin,
                                                     KSPROPSETID_AudioSignalProcessing),
                                     &reply);
    if (!NT_SUCCESS(status))
        return status;
    const auto *list = reinterpret_cast<const KSMULTIPLE_ITEM *>(reply.data());
    // The reply is the header followed by Count GUIDs with no padding. The size_t widening keeps
    // the product from wrapping before the comparison.
    if (sizeof(KSMULTIPLE_ITEM) + size_t(list->Count) * sizeof(GUID) > reply.size())
        return STATUS_INVALID_BUFFER_SIZE;
    modes->resize(list->Count);
    std::memcpy(modes->data(), reply.data() + sizeof(KSMULTIPLE_ITEM), list->Count * sizeof(GUID));
    return STATUS_SUCCESS;
}

NTSTATUS KsFilter::proposeFormat(ULONG pin, const std::vector<uint8_t> &format)
{
    KSP_PIN request = makePinProperty(KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET, pin);
    std::vector<uint8_t> value = format;
    // The value goes out through a writable copy, since property takes a non-const buffer.
    return property(&request, sizeof(request), value.data(), static_cast<ULONG>(value.size()));
}

NTSTATUS KsFilter::proposeFormat2(ULONG pin, const GUID &mode, std::vector<uint8_t> *format)
{
    std::vector<uint8_t> request;
    append(request, makePinProperty(KSPROPERTY_PIN_PROPOSEDATAFORMAT2, KSPROPERTY_TYPE_GET, pin));
    // The mode travels as an attribute list right after the KSP_PIN, in the same layout
    // withModeAttribute appends to a format.
    appendModeAttributeList(request, mode);
    NTSTATUS status = ksPropertyVariable(port_, handle_, request.data(), static_cast<ULONG>(request.size()), format);
    if (!NT_SUCCESS(status))
        return status;
    if (format->size() < sizeof(KSDATAFORMAT))
        return STATUS_INVALID_BUFFER_SIZE;
    auto *header = reinterpret_cast<KSDATAFORMAT *>(format->data());
    // FormatSize must cover at least the header and lie inside the reply; anything after it, such
    // as an attribute list, is cut off.
    if (header->FormatSize < sizeof(KSDATAFORMAT) || header->FormatSize > format->size())
        return STATUS_INVALID_BUFFER_SIZE;
    format->resize(header->FormatSize);
    header = reinterpret_cast<KSDATAFORMAT *>(format->data());
    // With the tail gone the flag is cleared, so the result reads as a bare format.
    header->Flags &= ~KSDATAFORMAT_ATTRIBUTES;
    return STATUS_SUCCESS;
}

NTSTATUS KsFilter::enablePinEvent(const GUID &set, ULONG id, ULONG pin, HANDLE event,
                                  std::unique_ptr<KsEventRegistration> *registration)
{
    // The registration's KSEVENTDATA names the caller's event handle. It is the output buffer of
    // the enable request here and the input of the disable request in the destructor. On success
    // the registration passes to the caller.
    std::unique_ptr<KsEventRegistration> created(new KsEventRegistration(port_, handle_));
    created->data_.NotificationType = KSEVENTF_EVENT_HANDLE;
    created->data_.EventHandle.Event = event;
    KSE_PIN request{};
    request.Event.Set = set;
    request.Event.Id = id;
    request.Event.Flags = KSEVENT_TYPE_ENABLE;
    request.PinId = pin;
    ULONG bytes = 0;
    NTSTATUS status = port_.deviceIoControl(handle_, IOCTL_KS_ENABLE_EVENT, &request, sizeof(request),
                                            &created->data_, sizeof(KSEVENTDATA), &bytes);
    if (NT_SUCCESS(status))
        *registration = std::move(created);
    return status;
}

KsEventRegistration::~KsEventRegistration()
{
    ULONG bytes = 0;
    // The disable request passes the same KSEVENTDATA that enabled the event, and its status is
    // not looked at.
    port_.deviceIoControl(filter_, IOCTL_KS_DISABLE_EVENT, &data_, sizeof(data_), nullptr, 0, &bytes);
}

NTSTATUS KsFilter::createPin(ULONG pin, const std::vector<uint8_t> &format, std::unique_ptr<KsPin> *created)
{
    KSPIN_CONNECT connect{};
    connect.Interface.Set = KSINTERFACESETID_Standard;
    connect.Interface.Id = KSINTERFACE_STANDARD_LOOPED_STREAMING;
    connect.Medium.Set = KSMEDIUMSETID_Standard;
    connect.Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
    connect.PinId = pin;
    connect.Priority.PriorityClass = KSPRIORITY_NORMAL;
    connect.Priority.PrioritySubClass = 1;
    std::vector<uint8_t> request;
    append(request, connect);
    // The request is a KSPIN_CONNECT followed directly by the format bytes.
    request.insert(request.end(), format.begin(), format.end());
    // An odd byte count gets one zero byte so the request fills whole char16_t units; e.g. 131
    // bytes become 132, that is 66 units.
    if (request.size() % sizeof(char16_t) != 0)
        request.push_back(0);
    /* The connect request travels as the rest of the name, raw. */
    std::u16string name = path_ + u"\\" KSSTRING_Pin u"\\";
    size_t start = name.size();
    // The name grows by one unit per two request bytes, and the copy below fills those units.
    name.resize(start + request.size() / sizeof(char16_t));
    std::memcpy(name.data() + start, request.data(), request.size());
    HANDLE handle = nullptr;
    NTSTATUS status = port_.openDevice(name, GENERIC_READ | GENERIC_WRITE, &handle);
    // On success the new KsPin owns the pin handle and closes it in its destructor.
    if (NT_SUCCESS(status))
        created->reset(new KsPin(port_, handle));
    return status;
}

/* ---- pins ------------------------------------------------------------------- */

KsPin::~KsPin()
{
    port_.closeHandle(handle_);
}

NTSTATUS KsPin::property(const void *request, ULONG requestBytes, void *value, ULONG valueBytes, ULONG *returned)
{
    return ksProperty(port_, handle_, request, requestBytes, value, valueBytes, returned);
}

NTSTATUS KsPin::setState(KSSTATE state)
{
    KSPROPERTY request = makeProperty(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET);
    return property(&request, sizeof(request), &state, sizeof(state));
}

NTSTATUS KsPin::state(KSSTATE *state)
{
    KSPROPERTY request = makeProperty(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET);
    return property(&request, sizeof(request), state, sizeof(*state));
}

NTSTATUS KsPin::dataFormat(std::vector<uint8_t> *format)
{
    KSPROPERTY request = makeProperty(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_GET);
    return ksPropertyVariable(port_, handle_, &request, sizeof(request), format);
}

// Every RT audio request is a plain KSPROPERTY in the RtAudio set, with the value buffer as given.
NTSTATUS KsPin::rtProperty(ULONG id, ULONG flags, void *value, ULONG valueBytes, ULONG *returned)
{
    KSPROPERTY request = makeProperty(KSPROPSETID_RtAudio, id, flags);
    return property(&request, sizeof(request), value, valueBytes, returned);
}

NTSTATUS KsPin::notificationSupported(bool *supported)
{
    BOOL answer = FALSE;
    NTSTATUS status = rtProperty(KSPROPERTY_RTAUDIO_QUERY_NOTIFICATION_SUPPORT, KSPROPERTY_TYPE_GET, &answer,
                                 sizeof(answer));
    *supported = NT_SUCCESS(status) && answer != FALSE;
    return status;
}

NTSTATUS KsPin::allocateBuffer(ULONG requestedBytes, KsBuffer *buffer)
{
    // A notification count of 0 selects the polling request.
    return allocateBufferWithNotification(0, requestedBytes, buffer);
}

NTSTATUS KsPin::allocateBufferWithNotification(ULONG notificationCount, ULONG requestedBytes, KsBuffer *buffer)
{
    /* Both requests start alike; the polling one ends before the count. */
    KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION request{};
    request.Property = makeProperty(KSPROPSETID_RtAudio,
                                    notificationCount != 0 ? KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION
                                                           : KSPROPERTY_RTAUDIO_BUFFER,
                                    KSPROPERTY_TYPE_GET);
    request.RequestedBufferSize = requestedBytes;
    request.NotificationCount = notificationCount;
    // The request length decides which layout the handler reads; the shorter polling one leaves
    // NotificationCount out even though it is filled in.
    ULONG requestBytes = notificationCount != 0 ? sizeof(KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION)
                                                : sizeof(KSRTAUDIO_BUFFER_PROPERTY);
    KSRTAUDIO_BUFFER reply{};
    NTSTATUS status = property(&request, requestBytes, &reply, sizeof(reply));
    // buffer receives the address and size the driver reports, which may differ from
    // requestedBytes; on failure it is left untouched.
    if (NT_SUCCESS(status))
        *buffer = KsBuffer{static_cast<uint8_t *>(reply.BufferAddress), reply.ActualBufferSize};
    return status;
}

NTSTATUS KsPin::notificationEvent(ULONG id, HANDLE event)
{
    KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY request{};
    request.Property = makeProperty(KSPROPSETID_RtAudio, id, KSPROPERTY_TYPE_GET);
    request.NotificationEvent = event;
    // Registering and unregistering are GETs with no value buffer, because the event handle
    // travels inside the request.
    return property(&request, sizeof(request), nullptr, 0);
}

NTSTATUS KsPin::registerNotificationEvent(HANDLE event)
{
    return notificationEvent(KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT, event);
}

NTSTATUS KsPin::unregisterNotificationEvent(HANDLE event)
{
    return notificationEvent(KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT, event);
}

NTSTATUS KsPin::position(KSAUDIO_POSITION *position)
{
    KSPROPERTY request = makeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET);
    return property(&request, sizeof(request), position, sizeof(*position));
}

NTSTATUS KsPin::presentationPosition(KSAUDIO_PRESENTATION_POSITION *position)
{
    return rtProperty(KSPROPERTY_RTAUDIO_PRESENTATION_POSITION, KSPROPERTY_TYPE_GET, position, sizeof(*position));
}

NTSTATUS KsPin::hwLatency(KSRTAUDIO_HWLATENCY *latency)
{
    return rtProperty(KSPROPERTY_RTAUDIO_HWLATENCY, KSPROPERTY_TYPE_GET, latency, sizeof(*latency));
}

NTSTATUS KsPin::packetCount(ULONG *count)
{
    return rtProperty(KSPROPERTY_RTAUDIO_PACKETCOUNT, KSPROPERTY_TYPE_GET, count, sizeof(*count));
}

NTSTATUS KsPin::setWritePacket(ULONG packetNumber, DWORD flags, ULONG eosPacketLength)
{
    // Fields in order: packet number, flags, and the length of the end-of-stream packet.
    KSRTAUDIO_SETWRITEPACKET_INFO info{packetNumber, flags, eosPacketLength};
    return rtProperty(KSPROPERTY_RTAUDIO_SETWRITEPACKET, KSPROPERTY_TYPE_SET, &info, sizeof(info));
}

NTSTATUS KsPin::getReadPacket(KSRTAUDIO_GETREADPACKET_INFO *info)
{
    return rtProperty(KSPROPERTY_RTAUDIO_GETREADPACKET, KSPROPERTY_TYPE_GET, info, sizeof(*info));
}

} // namespace tavik::ks

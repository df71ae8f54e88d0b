// StrandlinkDialog.cpp - the routing editor: endpoints, connections, the
// drag that makes and moves them, and the route records they give.
//
// TavikPan, JUCE message thread. Mouse positions are taken relative to the
// dialog; the endpoint buttons pass their mouse events to the dialog.
#include "StrandlinkDialog.h"

#include <cmath>

namespace {

// Fills the face when there is no background image, and backs each endpoint label in
// paintOverChildren so a name stays readable over the curves.
const juce::Colour kDialogBackground(0xFF202328);
const juce::Colour kLabelColour(0xFF9AA3AE);

// Rounds with the current rounding mode; under the default mode halves go to the even neighbour,
// so 2.5 gives 2 and 3.5 gives 4.
int nearest(double value)
{
    return static_cast<int>(std::nearbyint(value));
}

// An endpoint's picture: a ring, filled while pressed.
juce::Image endpointImage(juce::Colour colour, bool filled)
{
    // A 24 by 24 ARGB image cleared to transparent, so only the ring or disc is drawn on it.
    juce::Image image(juce::Image::ARGB, 24, 24, true);
    juce::Graphics g(image);
    g.setColour(colour);
    if (filled)
        g.fillEllipse(2.0f, 2.0f, 20.0f, 20.0f);
    else
        g.drawEllipse(3.0f, 3.0f, 18.0f, 18.0f, 2.5f);
    return image;
}

// One endpoint list: its name prefix, the engine client its two channels belong to, which side of
// a connection it stands on, and its x in design units.
struct EndpointSpec {
    const char *name;
    int client;
    bool inputSide;
    int x; // design column of the list
};

// Five lists of two channels: three sources on the left, two destinations
// on the right. WDM playback is engine client 0, whose exclusive switch
// also covers client 1.
constexpr EndpointSpec kEndpointLists[] = {
    {"WDM Out", 0, false, 40},
    {"ASIO Out", 2, false, 40},
    {"Physic In", 3, false, 40},
    {"WDM Rec", 1, true, 520},
    {"ASIO Rec", 2, true, 520},
};
// Design y of each list's first endpoint, in the same order as kEndpointLists; the second channel
// sits kChannelPitch lower, so list 0 has endpoints at y 40 and 76.
constexpr int kListTop[] = {40, 130, 220, 60, 180};
constexpr int kEndpointSize = 24;
constexpr int kChannelPitch = 36;

}  // namespace

// ---- endpoint -----------------------------------------------------------------------------------

ZELSLButton::ZELSLButton(const juce::String &name, DesignRect design, int yOffset, bool isInput, int clientNumber,
                         int channelNumber)
    : juce::ImageButton(name), designBounds(design), designYOffset(yOffset), inputSide(isInput),
      client(clientNumber), channel(channelNumber)
{
}

// Scales the design rectangle to the dialog's size; the extent is rounded from the scaled
// difference, so with sx 1.5 an endpoint at x 40 and width 24 goes to x 60 and width 36. The y
// offset is added after scaling, in pixels.
juce::Rectangle<int> ZELSLButton::scaledBounds(double sx, double sy) const
{
    const DesignRect &d = designBounds;
    return {nearest(d.x * sx), nearest(d.y * sy + designYOffset), nearest((d.x + d.width) * sx - d.x * sx),
            nearest((d.y + d.height) * sy - d.y * sy)};
}

// ---- connection -----------------------------------------------------------------------------------

bool ZELSLConnectionPath::setEndpoints(ZELSLButton *a, ZELSLButton *b, juce::Point<float> control)
{
    // Only the output-side endpoint ends up flagged, which is what stops mouseDown starting a
    // second connection from it.
    a->setConnected(!a->isInputSide());
    b->setConnected(!b->isInputSide());
    // Source and destination are chosen by side, so the arguments may come in either order; the
    // curve below still runs from a to b.
    source = a->isInputSide() ? b : a;
    destination = a->isInputSide() ? a : b;
    curve.clear();
    curve.startNewSubPath(a->getBounds().toFloat().getCentre());
    curve.quadraticTo(control, b->getBounds().toFloat().getCentre());
    const juce::String sourceName = source->getName();
    // Colour by the source's name; an output-side source is always named "WDM Out", "ASIO Out" or
    // "Physic In", and a name matching none keeps the earlier baseColour.
    if (sourceName.contains("WDM"))
        baseColour = juce::Colours::red;
    else if (sourceName.contains("ASIO"))
        baseColour = juce::Colours::yellow;
    else if (sourceName.contains("Physic"))
        baseColour = juce::Colours::green;
    // colour and savedColour start equal, so restoreColour before any flash changes nothing.
    colour = savedColour = isEnabled() ? baseColour : disabledColour;
    return true;
}

// Rebuilds the curve after a resize, because the path holds absolute coordinates.
void ZELSLConnectionPath::updateCurve()
{
    if (source == nullptr || destination == nullptr)
        return;
    const juce::Point<int> from = source->getPosition(), to = destination->getPosition();
    // Half the source-to-destination distance, truncated first: from (40,40) to (520,60) the
    // distance is about 480.4, giving 240 and a control point at (280,60).
    float half = static_cast<float>(static_cast<int>(from.getDistanceFrom(to))) / 2.0f;
    // A destination left of its source bends the control point the other way.
    if (to.x < from.x)
        half = -half;
    curve.clear();
    curve.startNewSubPath(source->getBounds().toFloat().getCentre());
    curve.quadraticTo({static_cast<float>(from.x) + half, static_cast<float>(from.y) + 20.0f},
                      destination->getBounds().toFloat().getCentre());
}

// Afterwards getRoute fails and the curve is empty, so rebuildRouting, pathCrossing and painting
// all pass over this path while it stays in the dialog's list.
void ZELSLConnectionPath::detach()
{
    for (ZELSLButton *endpoint : {source, destination})
        if (endpoint != nullptr)
            endpoint->setConnected(false);
    source = destination = nullptr;
    curve.clear();
}

// Tests the flattened curve segment by segment, then the two endpoint rectangles, so a press on an
// endpoint disc also finds the connection.
bool ZELSLConnectionPath::crossesLine(juce::Line<float> line) const
{
    for (juce::PathFlatteningIterator segment(curve); segment.next();)
        if (line.intersects({segment.x1, segment.y1, segment.x2, segment.y2}))
            return true;
    return (source != nullptr && getSourceBounds().intersects(line)) ||
           (destination != nullptr && getDestinationBounds().intersects(line));
}

bool ZELSLConnectionPath::getRoute(Route &route) const
{
    if (source == nullptr || destination == nullptr)
        return false;
    source->getClientChannel(route.sourceClient, route.sourceChannel);
    destination->getClientChannel(route.destinationClient, route.destinationChannel);
    route.destinationInputSide = destination->isInputSide();
    return true;
}

// Keeps the current colour so the one-shot timer or restoreColour can put it back after 200 ms.
void ZELSLConnectionPath::flash(juce::Colour flashColour)
{
    savedColour = colour;
    colour = flashColour;
    startTimer(200);
}

void ZELSLConnectionPath::timerCallback()
{
    stopTimer();
    colour = savedColour;
}

juce::Rectangle<float> ZELSLConnectionPath::getSourceBounds() const
{
    return source != nullptr ? source->getBounds().toFloat() : juce::Rectangle<float>();
}

juce::Rectangle<float> ZELSLConnectionPath::getDestinationBounds() const
{
    return destination != nullptr ? destination->getBounds().toFloat() : juce::Rectangle<float>();
}

// ---- dialog ----------------------------------------------------------------------------------------

StrandlinkDialog::StrandlinkDialog(const void *data, int dataSize)
    : wdmExclusiveToggle(std::make_unique<juce::ToggleButton>("WDM exclusive")),
      asioExclusiveToggle(std::make_unique<juce::ToggleButton>("ASIO exclusive")),
      mixChannels34Toggle(std::make_unique<juce::ToggleButton>("Mix 3/4")),
      mixChannels56Toggle(std::make_unique<juce::ToggleButton>("Mix 5/6")), backgroundData(data),
      backgroundDataSize(dataSize)
{
    // Five lists of two channels make ten endpoints, named with the channel counted from 1 ("WDM
    // Out 1") while the channel number stored is 0 or 1.
    for (int list = 0; list < kEndpointListCount; ++list) {
        const EndpointSpec &spec = kEndpointLists[list];
        const juce::Colour colour = spec.inputSide ? juce::Colours::lightblue : juce::Colours::white;
        for (int channel = 0; channel < 2; ++channel) {
            const ZELSLButton::DesignRect design{kEndpointSize, kEndpointSize, spec.x,
                                                 kListTop[list] + channel * kChannelPitch};
            auto *endpoint = endpointLists[list].add(new ZELSLButton(
                juce::String(spec.name) + " " + juce::String(channel + 1), design, 0, spec.inputSide, spec.client,
                channel));
            // Normal and hover images are the ring, the pressed image the filled disc; the images
            // rescale with the button and keep their proportions.
            endpoint->setImages(false, true, true, endpointImage(colour, false), 1.0f, {}, endpointImage(colour, false),
                                1.0f, {}, endpointImage(colour, true), 1.0f, {});
            endpoint->setTooltip(endpoint->getName());
            // Clicking an endpoint also calls buttonClicked and so rebuilds the routing.
            endpoint->addListener(this);
            // Routes the endpoint's mouse events to this dialog's handlers, with eventComponent
            // still naming the endpoint.
            endpoint->addMouseListener(this, false);
            addAndMakeVisible(endpoint);
        }
    }
    for (juce::ToggleButton *toggle :
         {wdmExclusiveToggle.get(), asioExclusiveToggle.get(), mixChannels34Toggle.get(), mixChannels56Toggle.get()}) {
        toggle->setButtonText(toggle->getName());
        toggle->addListener(this);
        addAndMakeVisible(*toggle);
    }
    // Setting the design size calls resized, which places the endpoints and toggles.
    setSize(static_cast<int>(designWidth), static_cast<int>(designHeight));
}

StrandlinkDialog::~StrandlinkDialog()
{
    // The endpoints outlive this body as members, so the listeners are removed from them first.
    for (auto &list : endpointLists)
        for (ZELSLButton *endpoint : list) {
            endpoint->removeMouseListener(this);
            endpoint->removeListener(this);
        }
    connectionPaths.clear();
}

void StrandlinkDialog::clearDrag()
{
    // A start point at the origin is taken as no drag in progress by mouseDrag and mouseEnter.
    dragStart = dragControl = dragEnd = {};
    dragSource = nullptr;
    dragPath = nullptr;
}

ZELSLConnectionPath *StrandlinkDialog::pathCrossing(juce::Point<float> at, float reach) const
{
    const juce::Line<float> probe(at.x, at.y - reach, at.x, at.y + reach);
    for (ZELSLConnectionPath *path : connectionPaths)
        if (path->crossesLine(probe))
            return path;
    return nullptr;
}

void StrandlinkDialog::mouseDown(const juce::MouseEvent &event)
{
    if (!isEnabled())
        return;
    // The original event's eventComponent is read below, because the converted event names this
    // dialog instead.
    const juce::MouseEvent e = event.getEventRelativeTo(this);
    clearDrag();
    // An input-side endpoint is never flagged connected, so it always starts a drag.
    if (auto *endpoint = dynamic_cast<ZELSLButton *>(event.eventComponent)) {
        dragStart = dragControl = dragEnd = e.position;
        // An output that already carries its connection starts no second one.
        dragSource = endpoint->isConnected() ? nullptr : endpoint;
    }
    // A connection under the press wins over an endpoint, since its values overwrite those just
    // set.
    if (ZELSLConnectionPath *path = pathCrossing(e.position, 5.0f)) {
        path->flash(juce::Colours::blueviolet);
        // Detached paths have an empty curve and no endpoints, so a path found here always has a
        // source.
        dragStart = dragControl = dragEnd = path->getSource()->getPosition().toFloat();
        dragSource = path->getSource();
        dragPath = path;
    }
    repaint();
}

void StrandlinkDialog::mouseDrag(const juce::MouseEvent &event)
{
    if (!isEnabled() || dragSource == nullptr)
        return;
    // Events from a component without a name are dropped while dragStart is still at the origin.
    const bool fromEndpoint = event.eventComponent != nullptr && event.eventComponent->getName().isNotEmpty();
    if (!fromEndpoint && dragStart.isOrigin())
        return;
    const juce::MouseEvent e = event.getEventRelativeTo(this);
    // A picked-up connection leaves its endpoints on the first drag event;
    // later events find it detached and only move the rubber band.
    if (dragPath != nullptr && dragPath->getSource() != nullptr) {
        const juce::Point<float> centre = dragPath->getSourceBounds().getCentre();
        // A zero coordinate is taken as unset, so the pressed position is kept.
        if (centre.x != 0.0f && centre.y != 0.0f)
            dragStart = centre;
        dragPath->detach();
    }
    dragEnd = e.position;
    // The control point lies half the distance along x toward the pointer and 20 px lower: from
    // (52,52) to (532,52) the half is 240 and the control point (292,72).
    const float half = dragStart.getDistanceFrom(dragEnd) / 2.0f;
    dragControl = {dragStart.x > dragEnd.x ? dragStart.x - half : dragStart.x + half, dragStart.y + 20.0f};
    repaint();
}

void StrandlinkDialog::mouseUp(const juce::MouseEvent &event)
{
    if (!isEnabled())
        return;
    // Ends any flash still running, since its timer would otherwise restore it later.
    for (ZELSLConnectionPath *path : connectionPaths)
        path->restoreColour();
    const juce::Point<int> at = event.getEventRelativeTo(this).getPosition();
    // Returns the child endpoint under the pointer, or the dialog itself.
    juce::Component *under = getComponentAt(at);
    // Only an endpoint that can take the connection keeps the drag for the
    // mouse-enter that follows; anywhere else (an endpoint of the same side
    // or one already connected included) the drag ends here, and a
    // connection that was picked up goes with its route.
    auto *endpoint = dynamic_cast<ZELSLButton *>(under);
    const bool takesIt = endpoint != nullptr && endpoint != dragSource && dragSource != nullptr &&
                         endpoint->isInputSide() != dragSource->isInputSide() && !endpoint->isConnected();
    if (!takesIt) {
        clearDrag();
        // A connection detached by the drag yields no route any more, so its link is dropped from
        // the block.
        rebuildRouting();
    }
    repaint();
}

void StrandlinkDialog::mouseEnter(const juce::MouseEvent &event)
{
    // Enters while a button is still held belong to the drag itself and are ignored.
    if (!isEnabled() || dragSource == nullptr || isMouseButtonDown(true))
        return;
    auto *endpoint = dynamic_cast<ZELSLButton *>(event.eventComponent);
    if (endpoint != nullptr && endpoint->isInputSide() != dragSource->isInputSide() && !endpoint->isConnected() &&
        dragStart.x != 0.0f && dragStart.y != 0.0f) {
        dragEnd = event.getEventRelativeTo(this).position;
        // The new path takes the rubber band's control point, so the drawn link keeps the shape of
        // the drag until the next resize.
        auto *path = connectionPaths.add(new ZELSLConnectionPath());
        path->setEndpoints(dragSource, endpoint, dragControl);
        rebuildRouting();
    }
    // Any enter ends the drag, so moving onto an unfit endpoint abandons it.
    clearDrag();
    repaint();
}

void StrandlinkDialog::mouseDoubleClick(const juce::MouseEvent &event)
{
    if (!isEnabled())
        return;
    clearDrag();
    // Reach 10 gives a 20 px tall probe, looser than the press's 10 px; detach clears the source's
    // flag before removeObject deletes the path.
    if (ZELSLConnectionPath *path = pathCrossing(event.getEventRelativeTo(this).position, 10.0f)) {
        path->detach();
        connectionPaths.removeObject(path);
    }
    rebuildRouting();
    repaint();
}

void StrandlinkDialog::buttonClicked(juce::Button *)
{
    rebuildRouting();
}

// The block is rebuilt whole from the current paths, so removed or detached connections leave no
// trace; records are indexed by source client and channel.
void StrandlinkDialog::rebuildRouting()
{
    routingBlock = {};
    for (ZELSLConnectionPath *path : connectionPaths) {
        ZELSLConnectionPath::Route route;
        if (!path->getRoute(route))
            continue;
        const int c = route.sourceClient, k = route.sourceChannel;
        const int target = route.destinationClient, targetChannel = route.destinationChannel;
        constexpr int clients = ENGINE_CLIENT_COUNT, channels = ENGINE_CLIENT_CHANNELS;
        // Clients or channels outside the engine's ranges are skipped rather than written.
        if (c < 0 || c >= clients || k < 0 || k >= channels || target < 0 || target >= clients ||
            targetChannel < 0 || targetChannel >= channels)
            continue;
        // Example: WDM Out 2 to ASIO Rec 1 sets Routes[0][1] to send to client 2 channel 0; with
        // WDM exclusive on, Routes[0][1] and Routes[1][1] are both marked exclusive.
        ROUTE_RECORD &record = routingBlock.Routes[c][k];
        record.Send = 1;
        record.TargetClient = static_cast<ULONG>(target);
        record.TargetChannel = static_cast<ULONG>(targetChannel);
        record.Exclusive = 0;
        if (c == 2 && asioExclusiveToggle->getToggleState())
            routingBlock.Routes[2][k].Exclusive = 1;
        if (c == 0 && wdmExclusiveToggle->getToggleState()) {
            routingBlock.Routes[0][k].Exclusive = 1;
            routingBlock.Routes[1][k].Exclusive = 1;
        }
        // Counted on the destination's own record, so each input-side connection into one channel
        // adds one.
        routingBlock.Routes[target][targetChannel].InputFromLoopback += route.destinationInputSide ? 1u : 0u;
    }
    routingBlock.MixChannels34 = mixChannels34Toggle->getToggleState() ? 1u : 0u;
    routingBlock.MixChannels56 = mixChannels56Toggle->getToggleState() ? 1u : 0u;
    // Delivered asynchronously to any action listeners on the message thread.
    sendActionMessage("strandLink_update");
}

void StrandlinkDialog::resized()
{
    // A zero size would give zero scale factors and an empty rescaled image.
    if (getWidth() < 1 || getHeight() < 1)
        return;
    backgroundImage = {};
    if (backgroundData != nullptr)
        backgroundImage = juce::ImageCache::getFromMemory(backgroundData, backgroundDataSize)
                              .rescaled(getWidth(), getHeight(), juce::Graphics::highResamplingQuality);
    // Scale factors from the design size: a 900 × 540 dialog gives sx and sy of 1.5.
    const double sx = getWidth() / designWidth, sy = getHeight() / designHeight;
    const int toggleWidth = 130, toggleHeight = 24;
    juce::ToggleButton *toggles[] = {wdmExclusiveToggle.get(), asioExclusiveToggle.get(), mixChannels34Toggle.get(),
                                     mixChannels56Toggle.get()};
    for (int i = 0; i < 4; ++i) {
        // Toggles sit at design x 40, 180, 320 and 460, so the last ends at 590 within the 600
        // design width.
        const int x = 40 + i * (toggleWidth + 10), y = 310;
        toggles[i]->setBounds(nearest(x * sx), nearest(y * sy), nearest((x + toggleWidth) * sx - x * sx),
                              nearest((y + toggleHeight) * sy - y * sy));
    }
    for (auto &list : endpointLists)
        for (ZELSLButton *endpoint : list)
            endpoint->setBounds(endpoint->scaledBounds(sx, sy));
    // Curves are recomputed from the moved endpoints, replacing the shape each had from its drag.
    for (ZELSLConnectionPath *path : connectionPaths)
        path->updateCurve();
}

void StrandlinkDialog::paint(juce::Graphics &g)
{
    // The background image carries the whole face, so the plain fill is skipped.
    if (backgroundImage.isValid()) {
        g.drawImageAt(backgroundImage, 0, 0);
        return;
    }
    g.fillAll(kDialogBackground);
}

void StrandlinkDialog::paintOverChildren(juce::Graphics &g)
{
    // Drawn over the children, so a connected endpoint shows as a disc of the path's colour and
    // its curve passes above the buttons.
    for (ZELSLConnectionPath *path : connectionPaths) {
        g.setColour(path->getColour());
        if (path->getSource() != nullptr) {
            g.fillEllipse(path->getSourceBounds());
            g.fillEllipse(path->getDestinationBounds());
        }
        g.strokePath(path->getCurve(), juce::PathStrokeType(5.0f));
    }
    // The endpoints' names go over the curves, which leave their endpoints
    // through them: each on a backing of the dialog's own colour.
    if (!backgroundImage.isValid())
        for (auto &list : endpointLists)
            for (ZELSLButton *endpoint : list) {
                const juce::Rectangle<int> b = endpoint->getBounds();
                const bool right = endpoint->isInputSide();
                // Input-side labels go 110 px left of the button and are right-aligned;
                // output-side labels start 6 px right of it: a button at x 520 gives an area from
                // 410 to 514.
                const juce::Rectangle<int> area(right ? b.getX() - 110 : b.getRight() + 6, b.getY(), 104, b.getHeight());
                const juce::Font font = g.getCurrentFont();
                // The backing fits the text plus 4 px but never exceeds the 104 px area.
                const int textWidth = std::min(area.getWidth(), font.getStringWidth(endpoint->getName()) + 4);
                const int textHeight = std::min(area.getHeight(), juce::roundToInt(font.getHeight()) + 2);
                g.setColour(kDialogBackground.withAlpha(0.85f));
                // The backing hugs the side the text is aligned to.
                const int backingX = right ? area.getRight() - textWidth : area.getX();
                g.fillRoundedRectangle(juce::Rectangle<int>(backingX, area.getCentreY() - textHeight / 2, textWidth,
                                                            textHeight)
                                           .toFloat(),
                                       3.0f);
                g.setColour(kLabelColour);
                g.drawText(endpoint->getName(), area, right ? juce::Justification::centredRight
                                                            : juce::Justification::centredLeft,
                           false);
            }
    // The rubber band is stroked on every paint; after clearDrag it runs from origin to origin.
    juce::Path band;
    band.startNewSubPath(dragStart);
    band.quadraticTo(dragControl, dragEnd);
    g.setColour(juce::Colours::orange);
    g.strokePath(band, juce::PathStrokeType(5.0f));
}

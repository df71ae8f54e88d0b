// StrandlinkDialog.h - a patch bay for the driver's internal routing. Its
// buttons are audio endpoints (an engine client and a channel); the user
// draws connections from an output-side endpoint to an input-side one, and
// the dialog turns the set of connections into the route records of a
// block laid out as the MixerState, then sends "strandLink_update".
//
// TavikPan, JUCE message thread. No control of the main panel opens it and
// nothing listens for its message yet.
#pragma once

#include "PanelDevice.h"

#include <juce_gui_extra/juce_gui_extra.h>

class ZELSLButton final : public juce::ImageButton {
public:
    struct DesignRect {
        int height = 0, width = 0, x = 0, y = 0;
    };

    ZELSLButton(const juce::String &name, DesignRect design, int yOffset, bool inputSide, int client, int channel);
    ~ZELSLButton() override = default;

    bool isInputSide() const { return inputSide; }
    bool isConnected() const { return connected; }
    // Only an output-side endpoint carries the flag.
    void setConnected(bool isConnectedNow) { connected = isConnectedNow && !inputSide; }
    void getClientChannel(int &clientOut, int &channelOut) const
    {
        clientOut = client;
        channelOut = channel;
    }
    juce::Rectangle<int> scaledBounds(double scaleX, double scaleY) const;

private:
    DesignRect designBounds;
    int designYOffset;
    bool inputSide;
    bool connected = false;
    int client;
    int channel;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ZELSLButton)
};

// One connection: drawn by the dialog, with a timer for its flash.
class ZELSLConnectionPath final : public juce::Component, public juce::Timer {
public:
    struct Route {
        int sourceClient, sourceChannel, destinationClient, destinationChannel;
        bool destinationInputSide;
    };

    ZELSLConnectionPath() = default;

    void timerCallback() override;

    bool setEndpoints(ZELSLButton *a, ZELSLButton *b, juce::Point<float> control);
    void updateCurve();
    void detach();
    bool crossesLine(juce::Line<float> line) const;
    bool getRoute(Route &route) const;
    void flash(juce::Colour flashColour);

    const juce::Path &getCurve() const { return curve; }
    juce::Colour getColour() const { return colour; }
    void restoreColour()
    {
        colour = savedColour;
        stopTimer();
    }
    ZELSLButton *getSource() const { return source; }
    ZELSLButton *getDestination() const { return destination; }
    juce::Rectangle<float> getSourceBounds() const;
    juce::Rectangle<float> getDestinationBounds() const;

private:
    juce::Path curve;
    juce::Colour baseColour, colour, savedColour, disabledColour;
    ZELSLButton *source = nullptr;
    ZELSLButton *destination = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ZELSLConnectionPath)
};

class StrandlinkDialog final : public juce::Component, public juce::Button::Listener, public juce::ActionBroadcaster {
public:
    // The dialog's design size; endpoints and toggles are placed on it.
    static constexpr double kDesignWidth = 600.0;
    static constexpr double kDesignHeight = 360.0;

    // backgroundData may be null: the dialog then paints a plain face.
    StrandlinkDialog(const void *backgroundData = nullptr, int backgroundDataSize = 0);
    ~StrandlinkDialog() override;

    void mouseMove(const juce::MouseEvent &) override {}
    void mouseEnter(const juce::MouseEvent &e) override;
    void mouseDown(const juce::MouseEvent &e) override;
    void mouseDrag(const juce::MouseEvent &e) override;
    void mouseUp(const juce::MouseEvent &e) override;
    void mouseDoubleClick(const juce::MouseEvent &e) override;
    void paint(juce::Graphics &g) override;
    void paintOverChildren(juce::Graphics &g) override;
    void resized() override;
    void buttonClicked(juce::Button *button) override;

    void rebuildRouting();

    const MIXER_STATE &getRoutingBlock() const { return routingBlock; }
    const juce::OwnedArray<ZELSLConnectionPath> &getConnectionPaths() const { return connectionPaths; }
    // The endpoints of list 0..4: WDM playback, ASIO playback, the device's
    // inputs (all output side), WDM recording, ASIO recording (input side).
    ZELSLButton &getEndpoint(int list, int index) { return *endpointLists[list][index]; }
    juce::ToggleButton &getWdmExclusiveToggle() { return *wdmExclusiveToggle; }
    juce::ToggleButton &getAsioExclusiveToggle() { return *asioExclusiveToggle; }
    juce::ToggleButton &getMixChannels34Toggle() { return *mixChannels34Toggle; }
    juce::ToggleButton &getMixChannels56Toggle() { return *mixChannels56Toggle; }

private:
    static constexpr int kEndpointListCount = 5;

    void clearDrag();
    ZELSLConnectionPath *pathCrossing(juce::Point<float> at, float reach) const;

    juce::OwnedArray<ZELSLConnectionPath> connectionPaths;
    juce::OwnedArray<ZELSLButton> endpointLists[kEndpointListCount];
    juce::Point<float> dragStart, dragControl, dragEnd;
    double designWidth = kDesignWidth;
    double designHeight = kDesignHeight;
    juce::Image backgroundImage;
    ZELSLButton *dragSource = nullptr;
    ZELSLConnectionPath *dragPath = nullptr;
    std::unique_ptr<juce::ToggleButton> wdmExclusiveToggle, asioExclusiveToggle, mixChannels34Toggle,
        mixChannels56Toggle;
    const void *backgroundData;
    int backgroundDataSize;
    MIXER_STATE routingBlock = {};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(StrandlinkDialog)
};

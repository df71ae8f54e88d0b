// TavikApplication.h - the application shell of the tray control panel:
// the application object with its command-line switches and single-instance
// behaviour, the one top-level window that carries MainComponent, and the
// window's size constrainer.
//
// TavikPan, JUCE message thread. The panel starts hidden and lives in the
// notification area while a device is attached; a second start hands its
// command line to the running panel ("/shutdown" quits it, "/default" and
// "/defaults" restore the factory defaults, any other text shows it).
#pragma once

#include "MainComponent.h"

#include <juce_gui_extra/juce_gui_extra.h>

// Keeps the client area below the menu bar between 302 and 604 pixels wide
// at a fixed aspect ratio, and resizes about the window's centre.
class BorderBoundsConstrainer final : public juce::ComponentBoundsConstrainer {
public:
    BorderBoundsConstrainer() = default;

    void checkBounds(juce::Rectangle<int> &bounds, const juce::Rectangle<int> &previousBounds,
                     const juce::Rectangle<int> &limits, bool isStretchingTop, bool isStretchingLeft,
                     bool isStretchingBottom, bool isStretchingRight) override;
    void resizeStart() override {}

    juce::BorderSize<int> frameBorder; // the native frame around the client area, title bar included
    int menuBarHeight = 0;
};

class TavikApplication final : public juce::JUCEApplication {
public:
    class MainWindow final : public juce::DocumentWindow, private juce::Timer {
    public:
        MainWindow(const juce::String &name, bool useDefaults);
        ~MainWindow() override;

        void closeButtonPressed() override;
        void resized() override;
        void moved() override;
        void visibilityChanged() override;

        // Puts the hidden window back where it was last shown; call before
        // showing it.
        void placeBeforeShowing();
        // The window-state text of the window's place for the settings
        // (the framework's getWindowStateAsString form), from where the
        // desktop shows the window now.
        juce::String getWindowState();
        // Centres the window on the screen at its size; shown again, it
        // comes back there.
        void centreOnScreen();
        // Always on top or not, keeping the window's place and size.
        void setAlwaysOnTopInPlace(bool onTop);

        MainComponent *getPanel() const { return dynamic_cast<MainComponent *>(getContentComponent()); }
        BorderBoundsConstrainer *getBorderConstrainer() const { return borderConstrainer.get(); }

    private:
        bool restoreStoredState(const juce::String &stored);
        void timerCallback() override; // a look at the place while it is kept
        void keepPlace();
        void stopKeepingPlace();
        static constexpr int kPlaceLookMilliseconds = 100;

        std::unique_ptr<BorderBoundsConstrainer> borderConstrainer;
        void correctSize();
        void updateWindowManagerHints();

        bool placed = false;          // the constructor has given the window its place
        juce::Point<int> placedSize;  // that size (default or restored) until another one comes
        juce::Rectangle<int> keptSize; // the last size kept (placed, at the ratio, or corrected to it)
        juce::Point<int> proposedSize; // the window manager's last size
        bool widthLeads = true;        // the window manager moved the width more, and the height follows
        juce::Point<int> refusedSize;  // a window manager's size that was corrected
        juce::uint32 refusedAt = 0;    // when, last
        int refusals = 0;              // how often in a row, each soon after the one before
        static constexpr juce::uint32 kInsistingMilliseconds = 1000;
        static constexpr int kCorrectionsOfOneSize = 5;
        static constexpr int kSizeLookMilliseconds = 200;
        void lookAtShownSize();
        bool correctionPending = false;
        juce::Rectangle<int> shownBounds; // where the window was last seen while shown, or restored to
        juce::String hiddenState;         // the window-state text of that place while hidden
        juce::Rectangle<int> keptPlace;   // that place, after a show until the window manager has framed it there
        juce::Rectangle<int> placeAskedFrom; // where the window was when its place was last asked for again
        int placeCorrectionsLeft = 0;
        int placeHeldLooks = 0;
        int placeLooksLeft = 0;
        juce::ComponentBoundsConstrainer hintConstrainer; // the native window's size hints
        juce::BorderSize<int> hintFrame;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MainWindow)
    };

    TavikApplication() = default;
    ~TavikApplication() override;

    const juce::String getApplicationName() override { return "Tavik"; }
    const juce::String getApplicationVersion() override { return "2.0.0.0"; }
    bool moreThanOneInstanceAllowed() override;
    void initialise(const juce::String &commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted(const juce::String &commandLine) override;
    void systemRequestedQuit() override { quit(); }

    MainWindow *getMainWindow() const { return mainWindow.get(); }

private:
    std::unique_ptr<MainWindow> mainWindow;
};

// PanelTestSupport.h - what the panel's tests share: the X server and home
// folder of the test process (PanelTestMain.cpp), running the framework's
// message loop until something holds, made-up mouse events, and a stand-in
// for TavikAsio's pipe server that records the PanelCommand texts.
//
// Test code on the JUCE message thread (the test's main thread).
#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace panel_test {

// Runs the message loop for this long.
void pump(int milliseconds);
// Runs the message loop until the predicate holds or the time is up.
bool pumpUntil(const std::function<bool()> &predicate, int milliseconds = 5000);
// Runs the message loop until every message posted before the call has
// been delivered (a marker posted now comes after them); false when that
// takes longer than the generous limit.
bool deliverPostedMessages(int milliseconds = 10000);

// A mouse event on a component, at a position relative to it.
juce::MouseEvent mouseEvent(juce::Component &component, juce::Point<float> position,
                            juce::ModifierKeys modifiers = {}, juce::Point<float> downPosition = {},
                            int clicks = 1);

// Collects the action messages a broadcaster sends (delivered by pump).
class ActionRecorder final : public juce::ActionListener {
public:
    void actionListenerCallback(const juce::String &message) override { messages.add(message); }
    juce::StringArray messages;
};

// TavikAsio's side of "\\.\rbrj\BpabfDptz005": one 20-byte message per
// connection, as its pipe thread reads them.
class PipeRecorder {
public:
    PipeRecorder();
    ~PipeRecorder();
    std::vector<std::string> messages();
    // Waits for at least this many messages.
    bool waitFor(size_t count, int milliseconds = 5000);
    // The messages from index `from` on are the expected ones in order,
    // the first of them present: a connection that comes while the server
    // re-creates its single instance is lost, as with TavikAsio.
    ::testing::AssertionResult receivedInOrder(size_t from, const std::vector<std::string> &expected);

private:
    void serve();
    std::mutex lock_;
    std::vector<std::string> messages_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> listening_{false};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

// The machine's runtime folder this test process uses (no machine runs
// there unless a test starts one).
std::string runtimeFolder();

}  // namespace panel_test

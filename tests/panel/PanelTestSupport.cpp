// PanelTestSupport.cpp - see PanelTestSupport.h. Test code.
#include "PanelTestSupport.h"

#include <windows.h>

#include <TavikPanelCommand.h>

#include <chrono>
#include <cstring>

namespace panel_test {

void pump(int milliseconds)
{
    // Runs the JUCE message loop on the calling thread, which has to be the message thread, for
    // the given time.
    juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
}

bool pumpUntil(const std::function<bool()> &predicate, int milliseconds)
{
    // The predicate is checked before the deadline, so one that already holds returns true even
    // with zero milliseconds; the steady clock keeps clock changes from moving the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Pumping in 10 ms slices means the wait can overrun the deadline by about one slice plus
        // the time of whatever messages that slice handles.
        pump(10);
    }
    return true;
}

bool deliverPostedMessages(int milliseconds)
{
    // The flag lives in a shared pointer that the posted callback also holds, so a callback that
    // runs after a timeout still writes to live memory.
    auto delivered = std::make_shared<bool>(false);
    juce::MessageManager::callAsync([delivered] { *delivered = true; });
    return pumpUntil([delivered] { return *delivered; }, milliseconds);
}

juce::MouseEvent mouseEvent(juce::Component &component, juce::Point<float> position, juce::ModifierKeys modifiers,
                            juce::Point<float> downPosition, int clicks)
{
    const juce::Time now = juce::Time::getCurrentTime();
    // The position and down position are in the component's own coordinates, and the component is
    // both the event component and the originator; the event and the press share one time stamp,
    // and the final false means the mouse has not been dragged since the press.
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), position, modifiers,
                            juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                            juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
                            juce::MouseInputSource::defaultTiltY, &component, &component, now, downPosition, now,
                            clicks, false);
}

// ---- pipe recorder -----------------------------------------------------------------------

PipeRecorder::PipeRecorder() : thread_([this] { serve(); })
{
    // listening_ is set after the first creation attempt, even a failed one, so the constructor
    // never hangs and a test can connect as soon as it returns.
    while (!listening_)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

PipeRecorder::~PipeRecorder()
{
    // This is set before any wake connection, so the server skips the read for the connection that
    // wakes it.
    stopping_ = true;
    // Connections of our own end the server's wait, whichever step of its
    // loop it is at.
    while (!finished_) {
        // Connecting as a client ends a pending ConnectNamedPipe; the loop keeps trying until
        // serve has finished because the pipe may be between instances when a connection is
        // attempted.
        const HANDLE wake = CreateFileA(PANEL_COMMAND_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        OPEN_EXISTING, 0, nullptr);
        if (wake != INVALID_HANDLE_VALUE)
            CloseHandle(wake);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // By the time finished_ is set, serve has returned or is about to, so this join does not block
    // for long.
    thread_.join();
}

void PipeRecorder::serve()
{
    while (!stopping_) {
        // Only one instance exists at a time, and both buffers hold exactly one command; the pipe
        // is blocking and in byte mode.
        const HANDLE pipe = CreateNamedPipeA(PANEL_COMMAND_PIPE_NAME, PIPE_ACCESS_DUPLEX,
                                             PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, PANEL_COMMAND_BYTES,
                                             PANEL_COMMAND_BYTES, 120000,
                                             nullptr);
        listening_ = true;
        // Any failure other than a busy pipe ends the loop, and finished_ is still set so the
        // destructor can stop.
        if (pipe == INVALID_HANDLE_VALUE) {
            // The stand-in's instance lock can outlive a close for a moment
            // while another thread of this process starts a program.
            if (GetLastError() != ERROR_PIPE_BUSY)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        // The result is ignored; a client that connected between creation and this call leaves the
        // pipe connected anyway, so the read below still works.
        ConnectNamedPipe(pipe, nullptr);
        PANEL_COMMAND message = {};
        DWORD bytes = 0;
        // There is one read per connection, and only a read of exactly one whole command is
        // recorded; short or failed reads are dropped.
        if (!stopping_ && ReadFile(pipe, &message, sizeof(message), &bytes, nullptr) && bytes == sizeof(message)) {
            std::lock_guard<std::mutex> guard(lock_);
            // strnlen caps the text at PANEL_COMMAND_MAX_TEXT, so a text without a terminator is
            // cut there.
            messages_.emplace_back(message.Text, strnlen(message.Text, PANEL_COMMAND_MAX_TEXT));
        }
        // Closing ends the connection, and the next pass creates a fresh instance; a client that
        // comes during that gap is not served.
        CloseHandle(pipe);
    }
    finished_ = true;
}

std::vector<std::string> PipeRecorder::messages()
{
    std::lock_guard<std::mutex> guard(lock_);
    // Returns a copy made under the lock, so the caller can read it while the server thread
    // appends.
    return messages_;
}

bool PipeRecorder::waitFor(size_t count, int milliseconds)
{
    // Pumping while waiting keeps message-thread code running, including the code that sends the
    // commands.
    return pumpUntil([&] { return messages().size() >= count; }, milliseconds);
}

::testing::AssertionResult PipeRecorder::receivedInOrder(size_t from, const std::vector<std::string> &expected)
{
    // One snapshot is used throughout, so messages that arrive during the check cannot change its
    // outcome.
    const std::vector<std::string> all = messages();
    std::string text;
    for (const std::string &message : all)
        text += message + " ";
    // The first expected text must sit exactly at index from; every failure message lists all
    // received texts separated by spaces.
    if (all.size() <= from || all[from] != expected.front())
        return ::testing::AssertionFailure() << "received: " << text;
    size_t next = 0;
    // Each received message must match an expected text at or after position next, and expected
    // entries may be skipped. For example, with expected a,b,c, the received a,c passes (b is
    // skipped), but a,c,b fails because b is not found after c.
    for (size_t i = from; i < all.size(); ++i) {
        while (next < expected.size() && expected[next] != all[i])
            ++next;
        if (next == expected.size())
            return ::testing::AssertionFailure() << "out of order or unexpected: " << text;
        ++next;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace panel_test

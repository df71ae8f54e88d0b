/*
 * ControlPairFuzzer.cpp - two request streams at TavikDRV's control request
 * gate at once. The input is split in two; each part is a session of the
 * control request fuzzer (ControlRequestInput.h), and the two run from two
 * threads that start together: two processes, or two threads of one
 * process each on its own part of the process's memory. Frames on the bus
 * and the cable are taken by one session at a time; everything else
 * overlaps as it comes.
 *
 * Input: flags u8 (bit 0: one process for both), the first stream's length
 * u16, the first stream, the second stream (the rest); at most 32
 * operations of each.
 *
 * Host code on the stand-in kernel (a libFuzzer target).
 */
#include "ControlSession.h"
#include "FaultMachine.h"
#include "FuzzSupport.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace {

constexpr uint8_t kOneProcess = 1;
/* Per stream: together as many as one stream of the control request
 * fuzzer; a few requests at once are what finds a race. */
constexpr unsigned kMaxOperations = 32;
/* The second session's part of a shared process's window. */
constexpr uint64_t kSecondWindowBase = 0x40000;

/* Holds each thread until both are there. */
class StartLine {
public:
    void Arrive()
    {
        std::unique_lock<std::mutex> Guard(Lock_);
        if (++Arrived_ == 2) {
            Both_.notify_all();
        } else {
            Both_.wait(Guard, [this] { return Arrived_ == 2; });
        }
    }

private:
    std::mutex Lock_;
    std::condition_variable Both_;
    int Arrived_ = 0;
};

/* The second stream's thread, kept for the process (one made per input
 * cost more than most inputs' requests). */
class SecondThread {
public:
    static SecondThread &Get()
    {
        /* Never destroyed: it waits for work until the process ends. */
        static SecondThread *Thread = new SecondThread;
        return *Thread;
    }

    /* Runs Job on the thread; Wait returns once it has run. */
    void Start(std::function<void()> Job)
    {
        std::lock_guard<std::mutex> Guard(Lock_);
        Job_ = std::move(Job);
        Changed_.notify_all();
    }
    void Wait()
    {
        std::unique_lock<std::mutex> Guard(Lock_);
        Changed_.wait(Guard, [this] { return !Job_; });
    }

private:
    SecondThread()
    {
        std::thread([this] { Serve(); }).detach();
    }
    void Serve()
    {
        std::unique_lock<std::mutex> Guard(Lock_);
        for (;;) {
            Changed_.wait(Guard, [this] { return static_cast<bool>(Job_); });
            Guard.unlock();
            Job_();
            Guard.lock();
            Job_ = nullptr;
            Changed_.notify_all();
        }
    }

    std::mutex Lock_;
    std::condition_variable Changed_;
    std::function<void()> Job_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    using namespace tavik::fuzz;

    FuzzMachine &Fuzz = FuzzMachine::Get("control_pair");
    {
        ByteReader Header(Data, Size);
        const uint8_t Flags = Header.U8();
        const size_t Declared = Header.U16();
        const size_t Start = Size - Header.Left();
        const size_t FirstBytes = std::min(Declared, Header.Left());
        ByteReader Streams[2] = {{Data + Start, FirstBytes}, {Data + Start + FirstBytes, Size - Start - FirstBytes}};

        std::mutex Bus;
        std::unique_ptr<SandboxProcess> Shared;
        if ((Flags & kOneProcess) != 0) {
            Shared = std::make_unique<SandboxProcess>(Fuzz.Machine().ControlInterfacePath());
        }
        ControlSession Sessions[2] = {{Fuzz.Machine(), Bus, Shared.get(), 0},
                                      {Fuzz.Machine(), Bus, Shared.get(), kSecondWindowBase}};
        StartLine Together;
        SecondThread &Second = SecondThread::Get();
        Second.Start([&] {
            Together.Arrive();
            Sessions[1].Run(Streams[1], kMaxOperations);
        });
        Together.Arrive();
        Sessions[0].Run(Streams[0], kMaxOperations);
        Second.Wait();
    }
    Fuzz.Restore();
    return 0;
}

/*
 * RingBench.cpp - the SHARED_RING copy path against other single-producer,
 * single-consumer queues and against memcpy.
 *
 * Host-side benchmark (Google Benchmark). Every queue moves stereo frames of
 * two 32-bit samples (8 bytes) through 8192 frames of storage in blocks of
 * 32, 256 or 1024 frames, which is what a WaveRT stream ring carries. Each
 * peer is used the way it is meant to be used for bulk audio:
 *   - jack_ringbuffer: byte-oriented bulk write and read;
 *   - boost::lockfree::spsc_queue of frames: its bulk push and pop;
 *   - moodycamel::ReaderWriterQueue of frames: it has no bulk interface, so
 *     one try_enqueue / try_dequeue per frame, preallocated to 8192 frames.
 * memcpy of the same bytes is the limit: the copy into the storage and the
 * copy out of it, with no index work at all.
 *
 * "st" runs one thread that writes a block and reads it back per iteration.
 * "mt" runs a producer and a consumer pinned to two processors (BenchSupport.h);
 * one iteration is one block through the queue, and its memcpy limit copies
 * the same blocks into and out of one shared buffer on the same two
 * processors without exchanging indices.
 */
#include <benchmark/benchmark.h>

#include <boost/lockfree/spsc_queue.hpp>
#include <jack/ringbuffer.h>
#include <readerwriterqueue/readerwriterqueue.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "BenchSupport.h"
#include "Ring.h"

namespace {

struct FRAME {
    LONG Left;
    LONG Right;
    bool operator==(const FRAME &) const = default;
};
static_assert(sizeof(FRAME) == 8, "a stereo frame of 32-bit samples");

constexpr ULONG RING_FRAMES = STREAM_RING_CAPACITY_FRAMES;
constexpr ULONG BLOCK_FRAMES[] = {32, 256, 1024};

/*
 * Frames on their own pages, as the kernel's pool gives a stream ring's
 * 64 KiB of storage; the blocks a client copies from and to get the same, so
 * that no copy is slowed by where malloc happened to put it.
 */
struct FrameBuffer {
    explicit FrameBuffer(size_t Count)
        : Frames(static_cast<FRAME *>(std::aligned_alloc(4096, (Count * sizeof(FRAME) + 4095) & ~size_t(4095)))),
          Count(Count)
    {
        std::memset(Frames, 0, Count * sizeof(FRAME));
    }
    ~FrameBuffer() { std::free(Frames); }
    FrameBuffer(const FrameBuffer &) = delete;
    FrameBuffer &operator=(const FrameBuffer &) = delete;
    FRAME &operator[](size_t i) { return Frames[i]; }
    bool operator==(const FrameBuffer &Other) const
    {
        return Count == Other.Count && std::memcmp(Frames, Other.Frames, Count * sizeof(FRAME)) == 0;
    }

    FRAME *Frames;
    size_t Count;
};

/* Source and destination blocks of one benchmark thread, filled so that no
 * page is first touched inside the timed loop. */
struct Blocks {
    FrameBuffer In, Out;
    explicit Blocks(ULONG Frames) : In(Frames), Out(Frames)
    {
        for (ULONG i = 0; i < Frames; i++) {
            In[i] = {static_cast<LONG>(i << 8), -static_cast<LONG>(i << 8)};
        }
    }
};

/*
 * Each queue offers Write and Read of up to Count units and returns the
 * units moved; Unit is the bytes of one unit (a frame, or a byte for JACK's
 * byte-oriented ring).
 */
class TavikQueue {
public:
    static constexpr size_t Unit = sizeof(FRAME);
    TavikQueue() : Storage(RING_FRAMES) { RingInit(&Ring, sizeof(FRAME), RING_FRAMES, Storage.Frames, 2, 4, TRUE); }
    size_t Write(const void *Source, size_t Count) { return RingWrite(&Ring, Source, static_cast<ULONG>(Count)); }
    size_t Read(void *Destination, size_t Count) { return RingRead(&Ring, Destination, static_cast<ULONG>(Count)); }

private:
    FrameBuffer Storage;
    SHARED_RING Ring;
};

class JackQueue {
public:
    static constexpr size_t Unit = 1;
    JackQueue() : Rb(jack_ringbuffer_create(RING_FRAMES * sizeof(FRAME))) {}
    ~JackQueue() { jack_ringbuffer_free(Rb); }
    size_t Write(const void *Source, size_t Bytes)
    {
        return jack_ringbuffer_write(Rb, static_cast<const char *>(Source), Bytes);
    }
    size_t Read(void *Destination, size_t Bytes)
    {
        return jack_ringbuffer_read(Rb, static_cast<char *>(Destination), Bytes);
    }

private:
    jack_ringbuffer_t *Rb;
};

class BoostQueue {
public:
    static constexpr size_t Unit = sizeof(FRAME);
    size_t Write(const void *Source, size_t Count) { return Q->push(static_cast<const FRAME *>(Source), Count); }
    size_t Read(void *Destination, size_t Count) { return Q->pop(static_cast<FRAME *>(Destination), Count); }

private:
    std::unique_ptr<boost::lockfree::spsc_queue<FRAME, boost::lockfree::capacity<RING_FRAMES>>> Q{
        new boost::lockfree::spsc_queue<FRAME, boost::lockfree::capacity<RING_FRAMES>>()};
};

class MoodycamelQueue {
public:
    static constexpr size_t Unit = sizeof(FRAME);
    size_t Write(const void *Source, size_t Count)
    {
        const FRAME *Frames = static_cast<const FRAME *>(Source);
        size_t i = 0;
        while (i < Count && Q.try_enqueue(Frames[i])) {
            i++;
        }
        return i;
    }
    size_t Read(void *Destination, size_t Count)
    {
        FRAME *Frames = static_cast<FRAME *>(Destination);
        size_t i = 0;
        while (i < Count && Q.try_dequeue(Frames[i])) {
            i++;
        }
        return i;
    }

private:
    moodycamel::ReaderWriterQueue<FRAME> Q{RING_FRAMES};
};

/* The limit: the same copies into and out of a buffer of the ring's size,
 * at positions that move like a ring's, with no index work. */
class MemcpyQueue {
public:
    static constexpr size_t Unit = sizeof(FRAME);
    MemcpyQueue() : Storage(RING_FRAMES) {}
    size_t Write(const void *Source, size_t Count)
    {
        memcpy(&Storage[WritePos], Source, Count * Unit);
        WritePos = (WritePos + Count) & (RING_FRAMES - 1);
        return Count;
    }
    size_t Read(void *Destination, size_t Count)
    {
        memcpy(Destination, &Storage[ReadPos], Count * Unit);
        ReadPos = (ReadPos + Count) & (RING_FRAMES - 1);
        return Count;
    }

    /* In "mt" the reader starts half a ring away from the writer, as if the
     * ring were half full, so that the two threads do not copy the same
     * lines in lockstep. */
    void PlaceReaderBehind() { ReadPos = RING_FRAMES / 2; }

private:
    FrameBuffer Storage;
    /* Each position is one thread's in "mt": keep them on separate lines. */
    alignas(64) size_t WritePos = 0;
    alignas(64) size_t ReadPos = 0;
};

template <class QUEUE>
void SingleThread(benchmark::State &State, ULONG Frames)
{
    QUEUE Queue;
    Blocks Data(Frames);
    size_t Units = Frames * sizeof(FRAME) / QUEUE::Unit;

    for (auto _ : State) {
        size_t Written = Queue.Write(Data.In.Frames, Units);
        size_t Read = Queue.Read(Data.Out.Frames, Units);
        benchmark::DoNotOptimize(Written);
        benchmark::DoNotOptimize(Read);
        benchmark::ClobberMemory();
    }
    if (Data.Out != Data.In) {
        State.SkipWithError("the queue did not give back what was written");
    }
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * Frames * sizeof(FRAME));
}

/* Moves all Units of a block, spinning while the queue is full or empty. */
template <class MOVE>
void MoveAll(size_t Units, MOVE Move)
{
    size_t Done = 0;
    while (Done < Units) {
        Done += Move(Done, Units - Done);
    }
}

template <class QUEUE>
void TwoThreads(benchmark::State &State, size_t SizeIndex)
{
    /* One queue per block size, shared by the two threads of each run; every
     * run ends with the queue empty (both threads do the same iterations). */
    static QUEUE Queues[std::size(BLOCK_FRAMES)];
    static bool Placed = [] {
        if constexpr (requires(QUEUE Q) { Q.PlaceReaderBehind(); }) {
            for (QUEUE &Q : Queues) {
                Q.PlaceReaderBehind();
            }
        }
        return true;
    }();
    QUEUE &Queue = Queues[SizeIndex];
    ULONG Frames = BLOCK_FRAMES[SizeIndex];
    benchmark::DoNotOptimize(Placed);
    bench::ScopedPin Pin(State.thread_index());
    Blocks Data(Frames);
    size_t Units = Frames * sizeof(FRAME) / QUEUE::Unit;
    PUCHAR In = reinterpret_cast<PUCHAR>(Data.In.Frames);
    PUCHAR Out = reinterpret_cast<PUCHAR>(Data.Out.Frames);

    if (State.thread_index() == 0) {
        for (auto _ : State) {
            MoveAll(Units, [&](size_t Done, size_t Left) { return Queue.Write(In + Done * QUEUE::Unit, Left); });
        }
        State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * Frames * sizeof(FRAME));
    } else {
        for (auto _ : State) {
            MoveAll(Units, [&](size_t Done, size_t Left) { return Queue.Read(Out + Done * QUEUE::Unit, Left); });
            benchmark::DoNotOptimize(Out);
            benchmark::ClobberMemory();
        }
    }
}

template <class QUEUE>
void Register(const char *Peer)
{
    for (size_t SizeIndex = 0; SizeIndex < std::size(BLOCK_FRAMES); SizeIndex++) {
        ULONG Frames = BLOCK_FRAMES[SizeIndex];
        std::string Suffix = std::string(Peer) + "/" + std::to_string(Frames);
        benchmark::RegisterBenchmark(("rings/st/" + Suffix).c_str(),
                                     [Frames](benchmark::State &S) { SingleThread<QUEUE>(S, Frames); });
        benchmark::RegisterBenchmark(("rings/mt/" + Suffix).c_str(),
                                     [SizeIndex](benchmark::State &S) { TwoThreads<QUEUE>(S, SizeIndex); })
            ->Threads(2)
            ->UseRealTime();
    }
}

} // namespace

int main(int argc, char **argv)
{
    Register<TavikQueue>("tavik");
    Register<JackQueue>("jack");
    Register<BoostQueue>("boost");
    Register<MoodycamelQueue>("moodycamel");
    Register<MemcpyQueue>("memcpy");

    return bench::RunRegisteredBenchmarks(argc, argv);
}

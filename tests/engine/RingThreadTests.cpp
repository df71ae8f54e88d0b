/*
 * Ring routines across two threads: one producer, one consumer, no lock.
 * Every sample must arrive once and in order. Labelled "tsan": run it in a
 * -fsanitize=thread build to check the index publication.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "Ring.h"

namespace {

constexpr ULONG kFrames = 400000;

/* Stereo frames (two LONG samples, as a stream ring holds them) through
 * RingWrite and RingRead in uneven chunks, so that copies split at the wrap. */
TEST(RingThreads, StreamRingCopiesEverySampleInOrder)
{
    constexpr ULONG kCapacity = 64;
    std::vector<LONG> Storage(kCapacity * 2);
    SHARED_RING Ring;
    ASSERT_EQ(RingInit(&Ring, 8, kCapacity, Storage.data(), 2, 4, TRUE), 0);

    std::thread Producer([&Ring] {
        LONG Chunk[2 * 23];
        ULONG Sent = 0;
        while (Sent < kFrames) {
            ULONG Want = 1 + Sent % 23;
            Want = Want < kFrames - Sent ? Want : kFrames - Sent;
            for (ULONG i = 0; i < Want; i++) {
                Chunk[2 * i] = static_cast<LONG>(Sent + i);
                Chunk[2 * i + 1] = -static_cast<LONG>(Sent + i);
            }
            Sent += RingWrite(&Ring, Chunk, Want);
        }
    });

    ULONG Received = 0;
    ULONG Mismatches = 0;
    LONG Chunk[2 * 17];
    while (Received < kFrames) {
        ULONG Got = RingRead(&Ring, Chunk, 1 + Received % 17);
        for (ULONG i = 0; i < Got; i++) {
            Mismatches += Chunk[2 * i] != static_cast<LONG>(Received + i);
            Mismatches += Chunk[2 * i + 1] != -static_cast<LONG>(Received + i);
        }
        Received += Got;
    }
    Producer.join();

    EXPECT_EQ(Mismatches, 0u);
    EXPECT_EQ(RingFill(&Ring), 0u);
}

/* A mono ASIO ring through the region routines, the way the engine and the
 * ASIO streaming thread use it: fill or drain the regions, then advance. */
TEST(RingThreads, AsioRingRegionsDeliverEverySampleInOrder)
{
    std::unique_ptr<ASIO_CHANNEL_RING> Ring(new ASIO_CHANNEL_RING{});
    Ring->Capacity = ASIO_RING_CAPACITY;
    Ring->IndexMask = 2 * ASIO_RING_CAPACITY - 1;
    Ring->SlotMask = ASIO_RING_CAPACITY - 1;
    Ring->ElementBytes = ASIO_RING_ELEMENT_BYTES;
    Ring->DataOffset = ASIO_RING_DATA_OFFSET;

    constexpr ULONG kSamples = 4000000;
    std::thread Producer([&Ring] {
        ULONG Sent = 0;
        while (Sent < kSamples) {
            PVOID Regions[2];
            ULONG Counts[2];
            ULONG Want = 1 + Sent % 997;
            Want = Want < kSamples - Sent ? Want : kSamples - Sent;
            ULONG Count = RingWriteRegionsRel(Ring.get(), Want, &Regions[0], &Counts[0], &Regions[1], &Counts[1]);
            ULONG Value = Sent;
            for (int r = 0; r < 2; r++) {
                for (ULONG i = 0; i < Counts[r]; i++) {
                    static_cast<PLONG>(Regions[r])[i] = static_cast<LONG>(Value++);
                }
            }
            RingAdvanceWrite(Ring.get(), Count);
            Sent += Count;
        }
    });

    ULONG Received = 0;
    ULONG Mismatches = 0;
    while (Received < kSamples) {
        PVOID Regions[2];
        ULONG Counts[2];
        ULONG Count = RingReadRegionsRel(Ring.get(), 1 + Received % 613, &Regions[0], &Counts[0], &Regions[1],
                                         &Counts[1]);
        ULONG Value = Received;
        for (int r = 0; r < 2; r++) {
            for (ULONG i = 0; i < Counts[r]; i++) {
                Mismatches += static_cast<PLONG>(Regions[r])[i] != static_cast<LONG>(Value++);
            }
        }
        RingAdvanceRead(Ring.get(), Count);
        Received += Count;
    }
    Producer.join();

    EXPECT_EQ(Mismatches, 0u);
    EXPECT_EQ(RingFreeRel(Ring.get()), ASIO_RING_CAPACITY);
}

} // namespace

/*
 * EngineMix.cpp - render mix, capture distribution and loopback routing.
 *
 * Kernel mode. RenderMix and CaptureDistribute run once per block of N
 * frames inside the isochronous completions at DISPATCH_LEVEL, each under
 * its direction's spin lock: no allocation, no wait, nonpaged memory only,
 * and every source is read once in a single strided pass. The two may run
 * at once on two processors; they share the loopback slots and their
 * indices without a lock (render writes at W and moves W, capture reads and
 * zeroes at R, moves R, and writes routed input at R).
 *
 * The engine's block size N is taken from the block ring the path works on,
 * not from MeterBlock.BufferSize: the MeterBlock is mapped writable into user
 * processes, while the block rings were sized for N when the buffers were
 * prepared. Both hold the same N whenever streams run.
 */
#include "EngineMix.h"

#include "IsoStream.h"
#include "PoolTags.h"
#include "Ring.h"
#include "Trace.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define TAVIK_MIX_SSE2 1
#else
#define TAVIK_MIX_SSE2 0
#endif

namespace {

constexpr LONG SAMPLE_MAX = 0x7FFFFFFF;

/*
 * Signed 32-bit sum that sticks at full scale instead of wrapping round.
 * The sum overflows only when both inputs have one sign and the wrapped sum
 * the other; it then sticks at the inputs' end of the range. Written without
 * branches or 64-bit arithmetic so that a whole block adds in vector lanes.
 */
inline LONG SaturatingAdd(LONG A, LONG B)
{
    LONG Sum = static_cast<LONG>(static_cast<ULONG>(A) + static_cast<ULONG>(B));
    LONG FullScale = (A >> 31) ^ SAMPLE_MAX; /* 0x7FFFFFFF, or 0x80000000 for negative inputs */
    return ((A ^ Sum) & (B ^ Sum)) < 0 ? FullScale : Sum;
}

inline LONG &SampleAt(const SAMPLE_SPAN &Span, ULONG Index)
{
    return Span.Samples[static_cast<LONG64>(Index) * Span.StrideSamples];
}

/* The first contributor to a channel copies, later ones add. */
enum class MIX_MODE { Copy, Add, Silence };

/* One pass over Count samples, one at a time: any strides, any overlap. */
VOID MixScalar(const SAMPLE_SPAN &Destination, const SAMPLE_SPAN &Source, ULONG Count, MIX_MODE Mode)
{
    switch (Mode) {
    case MIX_MODE::Copy:
        for (ULONG i = 0; i < Count; i++) {
            SampleAt(Destination, i) = SampleAt(Source, i);
        }
        break;
    case MIX_MODE::Add:
        for (ULONG i = 0; i < Count; i++) {
            SampleAt(Destination, i) = SaturatingAdd(SampleAt(Destination, i), SampleAt(Source, i));
        }
        break;
    case MIX_MODE::Silence:
        for (ULONG i = 0; i < Count; i++) {
            SampleAt(Destination, i) = 0;
        }
        break;
    }
}

#if TAVIK_MIX_SSE2

/*
 * Four samples at a time in SSE2 registers (always present on x64, and
 * usable at DISPATCH_LEVEL there), for the strides the engine meets: 2 for a
 * channel of an interleaved stereo block or ring, 1 for an ASIO ring or a
 * loopback slot. A stride-2 group of four samples spans eight words, the
 * other channel's four included: those are loaded and stored back unchanged,
 * and the group is used only while its eighth word still lies before the
 * span's last sample, so nothing outside the span's own extent is touched.
 */
template <LONG STRIDE>
inline __m128i Load4(const LONG *Samples)
{
    __m128i Low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(Samples));
    if constexpr (STRIDE == 1) {
        return Low;
    } else {
        __m128i High = _mm_loadu_si128(reinterpret_cast<const __m128i *>(Samples + 4));
        return _mm_castps_si128(
            _mm_shuffle_ps(_mm_castsi128_ps(Low), _mm_castsi128_ps(High), _MM_SHUFFLE(2, 0, 2, 0)));
    }
}

template <LONG STRIDE>
inline VOID Store4(PLONG Samples, __m128i Values)
{
    if constexpr (STRIDE == 1) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(Samples), Values);
    } else {
        __m128i Low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(Samples));
        __m128i High = _mm_loadu_si128(reinterpret_cast<const __m128i *>(Samples + 4));
        __m128i Others = _mm_castps_si128(
            _mm_shuffle_ps(_mm_castsi128_ps(Low), _mm_castsi128_ps(High), _MM_SHUFFLE(3, 1, 3, 1)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(Samples), _mm_unpacklo_epi32(Values, Others));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(Samples + 4), _mm_unpackhi_epi32(Values, Others));
    }
}

/* SaturatingAdd on four lanes. */
inline __m128i SaturatingAdd4(__m128i A, __m128i B)
{
    __m128i Sum = _mm_add_epi32(A, B);
    __m128i Overflow = _mm_srai_epi32(_mm_and_si128(_mm_xor_si128(A, Sum), _mm_xor_si128(B, Sum)), 31);
    __m128i FullScale = _mm_xor_si128(_mm_srai_epi32(A, 31), _mm_set1_epi32(SAMPLE_MAX));
    return _mm_or_si128(_mm_and_si128(Overflow, FullScale), _mm_andnot_si128(Overflow, Sum));
}

/* Samples of a span whose four-sample groups may use vector registers. */
inline ULONG GroupedSamples(ULONG Count, LONG Stride)
{
    ULONG Spare = Stride == 1 ? 0 : 1; /* see the stride-2 rule above */
    return Count > Spare ? (Count - Spare) & ~3u : 0;
}

/* Whether two spans of Count samples meet, each taken from its first word
 * to one stride past its last sample (a little wider than need be). */
inline BOOLEAN SpansOverlap(const SAMPLE_SPAN &A, const SAMPLE_SPAN &B, ULONG Count)
{
    const LONG *AEnd = A.Samples + static_cast<LONG64>(Count) * A.StrideSamples;
    const LONG *BEnd = B.Samples + static_cast<LONG64>(Count) * B.StrideSamples;
    return A.Samples < BEnd && B.Samples < AEnd;
}

template <LONG DESTINATION_STRIDE, LONG SOURCE_STRIDE, MIX_MODE MODE>
VOID MixVector(const SAMPLE_SPAN &Destination, const SAMPLE_SPAN &Source, ULONG Count)
{
    constexpr LONG WIDEST = MODE == MIX_MODE::Silence || DESTINATION_STRIDE > SOURCE_STRIDE ? DESTINATION_STRIDE
                                                                                            : SOURCE_STRIDE;
    ULONG Grouped = GroupedSamples(Count, WIDEST);
    PLONG Out = Destination.Samples;
    const LONG *In = Source.Samples;

    for (ULONG i = 0; i < Grouped; i += 4) {
        PLONG OutGroup = Out + static_cast<LONG64>(i) * DESTINATION_STRIDE;
        if constexpr (MODE == MIX_MODE::Copy) {
            Store4<DESTINATION_STRIDE>(OutGroup, Load4<SOURCE_STRIDE>(In + static_cast<LONG64>(i) * SOURCE_STRIDE));
        } else if constexpr (MODE == MIX_MODE::Add) {
            __m128i Sum = SaturatingAdd4(Load4<DESTINATION_STRIDE>(OutGroup),
                                         Load4<SOURCE_STRIDE>(In + static_cast<LONG64>(i) * SOURCE_STRIDE));
            Store4<DESTINATION_STRIDE>(OutGroup, Sum);
        } else {
            Store4<DESTINATION_STRIDE>(OutGroup, _mm_setzero_si128());
        }
    }
    SAMPLE_SPAN OutTail = {Out + static_cast<LONG64>(Grouped) * DESTINATION_STRIDE, DESTINATION_STRIDE};
    SAMPLE_SPAN InTail = {Source.Samples + static_cast<LONG64>(Grouped) * SOURCE_STRIDE, SOURCE_STRIDE};
    MixScalar(OutTail, InTail, Count - Grouped, MODE);
}

template <LONG DESTINATION_STRIDE, LONG SOURCE_STRIDE>
VOID MixVector(const SAMPLE_SPAN &Destination, const SAMPLE_SPAN &Source, ULONG Count, MIX_MODE Mode)
{
    if (Mode == MIX_MODE::Copy) {
        MixVector<DESTINATION_STRIDE, SOURCE_STRIDE, MIX_MODE::Copy>(Destination, Source, Count);
    } else if (Mode == MIX_MODE::Add) {
        MixVector<DESTINATION_STRIDE, SOURCE_STRIDE, MIX_MODE::Add>(Destination, Source, Count);
    } else {
        MixVector<DESTINATION_STRIDE, SOURCE_STRIDE, MIX_MODE::Silence>(Destination, Source, Count);
    }
}

VOID MixSamples(const SAMPLE_SPAN &Destination, const SAMPLE_SPAN &Source, ULONG Count, MIX_MODE Mode)
{
    LONG DestinationStride = Destination.StrideSamples;

    if (Mode == MIX_MODE::Silence) {
        if (DestinationStride == 1) {
            RtlZeroMemory(Destination.Samples, static_cast<SIZE_T>(Count) * sizeof(LONG));
        } else if (DestinationStride == 2) {
            MixVector<2, 2, MIX_MODE::Silence>(Destination, Destination, Count);
        } else {
            MixScalar(Destination, Source, Count, Mode);
        }
        return;
    }

    /* The block routines never hand over overlapping spans; if one ever did,
     * the sample-by-sample order keeps its meaning. */
    LONG SourceStride = Source.StrideSamples;
    if (Count == 0 || SpansOverlap(Destination, Source, Count)) {
        MixScalar(Destination, Source, Count, Mode);
    } else if (DestinationStride == 2 && SourceStride == 2) {
        MixVector<2, 2>(Destination, Source, Count, Mode); /* stereo ring <-> block */
    } else if (DestinationStride == 2 && SourceStride == 1) {
        MixVector<2, 1>(Destination, Source, Count, Mode); /* ASIO ring or slot -> block */
    } else if (DestinationStride == 1 && SourceStride == 2) {
        MixVector<1, 2>(Destination, Source, Count, Mode); /* block -> ASIO ring or slot */
    } else if (DestinationStride == 1 && SourceStride == 1) {
        MixVector<1, 1>(Destination, Source, Count, Mode); /* slot -> ASIO ring or slot */
    } else {
        MixScalar(Destination, Source, Count, Mode);
    }
}

#else

VOID MixSamples(const SAMPLE_SPAN &Destination, const SAMPLE_SPAN &Source, ULONG Count, MIX_MODE Mode)
{
    MixScalar(Destination, Source, Count, Mode);
}

#endif

/* One channel's share of a pass over a stereo block or ring. */
struct CHANNEL_MIX {
    SAMPLE_SPAN Destination;
    SAMPLE_SPAN Source;
    ULONG Count;
    MIX_MODE Mode;
    BOOLEAN Active;
};

#if TAVIK_MIX_SSE2

/* Two frames of the sources at frame i (four frames: Half 0 and 1). */
template <BOOLEAN MONO_SOURCES>
inline __m128i PairSource(const LONG *Left, const LONG *Right, ULONG i, ULONG Half)
{
    if constexpr (MONO_SOURCES) {
        __m128i L = _mm_loadu_si128(reinterpret_cast<const __m128i *>(Left + i));
        __m128i R = _mm_loadu_si128(reinterpret_cast<const __m128i *>(Right + i));
        return Half == 0 ? _mm_unpacklo_epi32(L, R) : _mm_unpackhi_epi32(L, R);
    } else {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(Left + 2 * static_cast<LONG64>(i) + 4 * Half));
    }
}

/*
 * Both channels of one client in a single pass over interleaved frames, two
 * frames per register. The sources are either interleaved themselves (a
 * stereo ring: channel 1 one sample after channel 0) or two mono spans (ASIO
 * rings, loopback slots). Frames past the shorter channel's count, and the
 * last frames short of a group, go channel by channel.
 */
template <BOOLEAN MONO_SOURCES>
VOID MixInterleavedPair(const CHANNEL_MIX (&Channel)[ENGINE_CLIENT_CHANNELS])
{
    ULONG Common = Channel[0].Count < Channel[1].Count ? Channel[0].Count : Channel[1].Count;
    ULONG Grouped = Common & ~3u;
    PLONG Out = Channel[0].Destination.Samples;
    const LONG *Left = Channel[0].Source.Samples;
    const LONG *Right = Channel[1].Source.Samples;
    MIX_MODE LeftMode = Channel[0].Mode;
    MIX_MODE RightMode = Channel[1].Mode;
    auto Frames = [&](ULONG i, ULONG Half) {
        return reinterpret_cast<__m128i *>(Out + 2 * static_cast<LONG64>(i) + 4 * Half);
    };

    if (LeftMode == MIX_MODE::Copy && RightMode == MIX_MODE::Copy) {
        if constexpr (!MONO_SOURCES) {
            RtlCopyMemory(Out, Left, 2 * static_cast<SIZE_T>(Grouped) * sizeof(LONG));
        } else {
            for (ULONG i = 0; i < Grouped; i += 4) {
                _mm_storeu_si128(Frames(i, 0), PairSource<MONO_SOURCES>(Left, Right, i, 0));
                _mm_storeu_si128(Frames(i, 1), PairSource<MONO_SOURCES>(Left, Right, i, 1));
            }
        }
    } else if (LeftMode == MIX_MODE::Add && RightMode == MIX_MODE::Add) {
        /* Audio rarely reaches full scale: add with wrap-around and only
         * note whether a lane overflowed; if one did, a second pass takes
         * each sum apart again (the wrapped sum less the source is exactly
         * the old value) and adds with saturation. */
        __m128i Overflow = _mm_setzero_si128();
        for (ULONG i = 0; i < Grouped; i += 4) {
            for (ULONG Half = 0; Half < 2; Half++) {
                __m128i Old = _mm_loadu_si128(Frames(i, Half));
                __m128i In = PairSource<MONO_SOURCES>(Left, Right, i, Half);
                __m128i Sum = _mm_add_epi32(Old, In);
                Overflow = _mm_or_si128(Overflow, _mm_and_si128(_mm_xor_si128(Old, Sum), _mm_xor_si128(In, Sum)));
                _mm_storeu_si128(Frames(i, Half), Sum);
            }
        }
        if (_mm_movemask_ps(_mm_castsi128_ps(Overflow)) != 0) {
            for (ULONG i = 0; i < Grouped; i += 4) {
                for (ULONG Half = 0; Half < 2; Half++) {
                    __m128i In = PairSource<MONO_SOURCES>(Left, Right, i, Half);
                    __m128i Old = _mm_sub_epi32(_mm_loadu_si128(Frames(i, Half)), In);
                    _mm_storeu_si128(Frames(i, Half), SaturatingAdd4(Old, In));
                }
            }
        }
    } else {
        /* Each lane copies, adds or silences as its channel's mode says. */
        auto LaneMask = [&](MIX_MODE Mode) {
            return _mm_set_epi32(RightMode == Mode ? -1 : 0, LeftMode == Mode ? -1 : 0, RightMode == Mode ? -1 : 0,
                                 LeftMode == Mode ? -1 : 0);
        };
        const __m128i CopyLanes = LaneMask(MIX_MODE::Copy);
        const __m128i AddLanes = LaneMask(MIX_MODE::Add);
        for (ULONG i = 0; i < Grouped; i += 4) {
            for (ULONG Half = 0; Half < 2; Half++) {
                __m128i In = PairSource<MONO_SOURCES>(Left, Right, i, Half);
                __m128i Sum = SaturatingAdd4(_mm_loadu_si128(Frames(i, Half)), In);
                __m128i Mixed = _mm_or_si128(_mm_and_si128(CopyLanes, In), _mm_and_si128(AddLanes, Sum));
                _mm_storeu_si128(Frames(i, Half), Mixed);
            }
        }
    }

    /* The last frames short of a group, and the longer channel's rest. */
    for (ULONG k = 0; k < ENGINE_CLIENT_CHANNELS; k++) {
        const CHANNEL_MIX &C = Channel[k];
        if (C.Count == Grouped) {
            continue;
        }
        SAMPLE_SPAN OutRest = {C.Destination.Samples + 2 * static_cast<LONG64>(Grouped), 2};
        SAMPLE_SPAN InRest = {C.Source.Samples + static_cast<LONG64>(Grouped) * C.Source.StrideSamples,
                              C.Source.StrideSamples};
        MixSamples(OutRest, InRest, C.Count - Grouped, C.Mode);
    }
}

/* Whether the two channels can share one pass: both land in one interleaved
 * stereo frame array, and the sources are an interleaved pair or two mono
 * spans that the frames do not overlap. */
BOOLEAN PairSources(const CHANNEL_MIX (&Channel)[ENGINE_CLIENT_CHANNELS], PBOOLEAN Mono)
{
    const SAMPLE_SPAN &Out = Channel[0].Destination;
    const SAMPLE_SPAN &Left = Channel[0].Source;
    const SAMPLE_SPAN &Right = Channel[1].Source;

    if (!Channel[0].Active || !Channel[1].Active || Out.StrideSamples != 2 ||
        Channel[1].Destination.StrideSamples != 2 || Channel[1].Destination.Samples != Out.Samples + 1) {
        return FALSE;
    }
    ULONG Common = Channel[0].Count < Channel[1].Count ? Channel[0].Count : Channel[1].Count;
    SAMPLE_SPAN Frames = {Out.Samples, 1};
    if (Left.StrideSamples == 2 && Right.StrideSamples == 2 && Right.Samples == Left.Samples + 1) {
        *Mono = FALSE;
        return !SpansOverlap(Frames, {Left.Samples, 1}, 2 * Common);
    }
    if (Left.StrideSamples == 1 && Right.StrideSamples == 1) {
        *Mono = TRUE;
        return !SpansOverlap(Frames, Left, 2 * Common) && !SpansOverlap(Frames, Right, 2 * Common);
    }
    return FALSE;
}

/*
 * The reverse: both channels of an interleaved stereo block copied or added
 * into two mono spans (ASIO input rings, loopback slots) in one pass over
 * the block, four frames per step. Each channel copies or adds as its mode
 * says.
 */
template <BOOLEAN LEFT_ADDS, BOOLEAN RIGHT_ADDS>
VOID SplitInterleavedGroups(const LONG *Frames, PLONG Left, PLONG Right, ULONG Grouped)
{
    for (ULONG i = 0; i < Grouped; i += 4) {
        __m128 Low = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(Frames + 2 * LONG64(i))));
        __m128 High = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(Frames + 2 * LONG64(i) + 4)));
        __m128i L = _mm_castps_si128(_mm_shuffle_ps(Low, High, _MM_SHUFFLE(2, 0, 2, 0)));
        __m128i R = _mm_castps_si128(_mm_shuffle_ps(Low, High, _MM_SHUFFLE(3, 1, 3, 1)));
        if constexpr (LEFT_ADDS) {
            L = SaturatingAdd4(_mm_loadu_si128(reinterpret_cast<const __m128i *>(Left + i)), L);
        }
        if constexpr (RIGHT_ADDS) {
            R = SaturatingAdd4(_mm_loadu_si128(reinterpret_cast<const __m128i *>(Right + i)), R);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(Left + i), L);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(Right + i), R);
    }
}

VOID SplitInterleavedPair(const CHANNEL_MIX (&Channel)[ENGINE_CLIENT_CHANNELS])
{
    ULONG Common = Channel[0].Count < Channel[1].Count ? Channel[0].Count : Channel[1].Count;
    ULONG Grouped = Common & ~3u;
    const LONG *Frames = Channel[0].Source.Samples;
    PLONG Left = Channel[0].Destination.Samples;
    PLONG Right = Channel[1].Destination.Samples;
    BOOLEAN LeftAdds = Channel[0].Mode == MIX_MODE::Add;
    BOOLEAN RightAdds = Channel[1].Mode == MIX_MODE::Add;

    if (LeftAdds && RightAdds) {
        SplitInterleavedGroups<TRUE, TRUE>(Frames, Left, Right, Grouped);
    } else if (LeftAdds) {
        SplitInterleavedGroups<TRUE, FALSE>(Frames, Left, Right, Grouped);
    } else if (RightAdds) {
        SplitInterleavedGroups<FALSE, TRUE>(Frames, Left, Right, Grouped);
    } else {
        SplitInterleavedGroups<FALSE, FALSE>(Frames, Left, Right, Grouped);
    }
    for (const CHANNEL_MIX &C : Channel) {
        if (C.Count != Grouped) {
            SAMPLE_SPAN OutRest = {C.Destination.Samples + Grouped, 1};
            SAMPLE_SPAN InRest = {C.Source.Samples + 2 * static_cast<LONG64>(Grouped), 2};
            MixSamples(OutRest, InRest, C.Count - Grouped, C.Mode);
        }
    }
}

/* Whether the two channels can be split from one interleaved block in one
 * pass: copies or additions into mono destinations that overlap neither
 * each other nor the block. */
BOOLEAN SplitSources(const CHANNEL_MIX (&Channel)[ENGINE_CLIENT_CHANNELS])
{
    const SAMPLE_SPAN &Left = Channel[0].Destination;
    const SAMPLE_SPAN &Right = Channel[1].Destination;
    const SAMPLE_SPAN &In = Channel[0].Source;
    auto CopiesOrAdds = [](MIX_MODE Mode) { return Mode == MIX_MODE::Copy || Mode == MIX_MODE::Add; };

    if (!Channel[0].Active || !Channel[1].Active || !CopiesOrAdds(Channel[0].Mode) ||
        !CopiesOrAdds(Channel[1].Mode) || Left.StrideSamples != 1 || Right.StrideSamples != 1 ||
        In.StrideSamples != 2 || Channel[1].Source.StrideSamples != 2 || Channel[1].Source.Samples != In.Samples + 1) {
        return FALSE;
    }
    ULONG Common = Channel[0].Count < Channel[1].Count ? Channel[0].Count : Channel[1].Count;
    SAMPLE_SPAN Frames = {In.Samples, 1};
    return !SpansOverlap(Left, Right, Common) && !SpansOverlap(Frames, Left, 2 * Common) &&
           !SpansOverlap(Frames, Right, 2 * Common);
}

#endif

/* The two channels of one client, in one pass where their layout allows. */
VOID MixChannels(const CHANNEL_MIX (&Channel)[ENGINE_CLIENT_CHANNELS])
{
#if TAVIK_MIX_SSE2
    BOOLEAN Mono;
    if (PairSources(Channel, &Mono)) {
        if (Mono) {
            MixInterleavedPair<TRUE>(Channel);
        } else {
            MixInterleavedPair<FALSE>(Channel);
        }
        return;
    }
    if (SplitSources(Channel)) {
        SplitInterleavedPair(Channel);
        return;
    }
#endif
    for (const CHANNEL_MIX &C : Channel) {
        if (C.Active) {
            MixSamples(C.Destination, C.Source, C.Count, C.Mode);
        }
    }
}

/* Frames per block, as the block ring was prepared for (0: not prepared). */
ULONG BlockFrames(const SHARED_RING &BlockRing)
{
    ULONG Frames = BlockRing.ElementBytes / ENGINE_BLOCK_FRAME_BYTES;
    if (BlockRing.Data == nullptr || Frames > LOOPBACK_BLOCK_SAMPLES) {
        return 0;
    }
    return Frames;
}

/* Channels per client that the mix and distribution visit. */
inline ULONG ClientChannels(ULONG LoopBound)
{
    return LoopBound < ENGINE_CLIENT_CHANNELS ? LoopBound : ENGINE_CLIENT_CHANNELS;
}

/* Output channel k of an interleaved stereo block. */
inline SAMPLE_SPAN BlockChannel(PLONG Block, ULONG Channel)
{
    return {Block + Channel, 2};
}

/* Samples of a span from sample Index on. */
inline SAMPLE_SPAN SpanFrom(const SAMPLE_SPAN &Span, ULONG Index)
{
    return {Span.Samples + static_cast<LONG64>(Index) * Span.StrideSamples, Span.StrideSamples};
}

/*
 * One channel's samples of a block's worth of a client ring. Where they
 * wrap, they lie in two regions: up to the end of the ring's storage, then
 * from element 0 on (Count[1] is 0 when they do not). The block side of a
 * transfer is one span; its sample Count[0] meets the second region's first.
 */
constexpr ULONG RING_REGION_COUNT = 2;

struct RING_SPAN {
    SAMPLE_SPAN Region[RING_REGION_COUNT];
    ULONG Count[RING_REGION_COUNT];
};

inline ULONG SpanSamples(const RING_SPAN &Span)
{
    return Span.Count[0] + Span.Count[1];
}

/* Sample FirstSample of each element of the regions of a ring peek. */
inline RING_SPAN RingChannel(const RING_REGIONS &Regions, ULONG FirstSample, LONG StrideSamples)
{
    RING_SPAN Span;
    Span.Region[0] = {static_cast<PLONG>(Regions.First) + FirstSample, StrideSamples};
    Span.Count[0] = Regions.FirstCount;
    Span.Region[1] = {Regions.SecondCount != 0 ? static_cast<PLONG>(Regions.Second) + FirstSample : nullptr,
                      StrideSamples};
    Span.Count[1] = Regions.SecondCount;
    return Span;
}

/* One client's channels for one block, region by region: entry [0][k] is
 * channel k's transfer up to the end of its ring's storage, [1][k] the part
 * from element 0 on when it wraps. Only an active entry is mixed. */
typedef CHANNEL_MIX REGION_MIX[RING_REGION_COUNT][ENGINE_CLIENT_CHANNELS];

inline VOID ClearRegionMix(REGION_MIX &Mix)
{
    Mix[0][0].Active = Mix[0][1].Active = Mix[1][0].Active = Mix[1][1].Active = FALSE;
}

/* Channel k's transfer between a ring span and a block-side span; the
 * block side continues where the ring's first region ends. */
inline VOID DescribeRingTransfer(REGION_MIX &Mix, ULONG Channel, const RING_SPAN &Ring, const SAMPLE_SPAN &Block,
                                 BOOLEAN IntoRing, MIX_MODE Mode)
{
    for (ULONG r = 0; r < RING_REGION_COUNT; r++) {
        if (r != 0 && Ring.Count[r] == 0) {
            break;
        }
        SAMPLE_SPAN BlockPart = r == 0 ? Block : SpanFrom(Block, Ring.Count[0]);
        Mix[r][Channel] = IntoRing ? CHANNEL_MIX{Ring.Region[r], BlockPart, Ring.Count[r], Mode, TRUE}
                                   : CHANNEL_MIX{BlockPart, Ring.Region[r], Ring.Count[r], Mode, TRUE};
    }
}

/* Samples channel k's transfer moved, both regions. */
inline ULONG DescribedSamples(const REGION_MIX &Mix, ULONG Channel)
{
    return Mix[0][Channel].Count + (Mix[1][Channel].Active ? Mix[1][Channel].Count : 0);
}

/* Both channels, region by region (their destinations never overlap). */
inline VOID MixRegions(const REGION_MIX &Mix)
{
    MixChannels(Mix[0]);
    if (Mix[1][0].Active || Mix[1][1].Active) {
        MixChannels(Mix[1]);
    }
}

/* A ring span into one block-side span (a block channel, a loopback slot). */
VOID MixFromRing(const SAMPLE_SPAN &Destination, const RING_SPAN &Source, MIX_MODE Mode)
{
    MixSamples(Destination, Source.Region[0], Source.Count[0], Mode);
    if (Source.Count[1] != 0) {
        MixSamples(SpanFrom(Destination, Source.Count[0]), Source.Region[1], Source.Count[1], Mode);
    }
}

/*
 * Channel k of a WaveRT ring's frames, only when the ring holds a whole
 * block; a ring short of N frames keeps them for the next block. Where the
 * N frames wrap, both regions are taken, so that every frame the read index
 * moves over is played.
 */
inline BOOLEAN StreamRingSource(PSHARED_RING Ring, ULONG Frames, ULONG Channel, RING_SPAN *Source)
{
    ULONG Channels = Ring->Channels;
    if (Channels == 0 || Channels * sizeof(LONG) > Ring->ElementBytes) {
        Ring->PendingRead = 0;
        return FALSE;
    }
    RING_REGIONS Readable = RingPeekRead(Ring, Frames);
    if (Readable.Count != Frames) {
        Ring->PendingRead = 0;
        return FALSE;
    }
    Ring->PendingRead = Frames;
    *Source = RingChannel(Readable, Channel % Channels, static_cast<LONG>(Channels));
    return TRUE;
}

/* An ASIO output ring gives what it holds, up to N samples, across its
 * wrap; the rest waits for the next block. */
inline BOOLEAN AsioRingSource(PASIO_CHANNEL_RING Ring, ULONG Frames, RING_SPAN *Source)
{
    RING_REGIONS Readable = RingPeekRead(Ring, Frames);
    Ring->PendingRead = Readable.Count;
    *Source = RingChannel(Readable, 0, 1);
    return Readable.Count > 0;
}

/*
 * Whether the ASIO client's output is placed by its input (TavikAudio.h):
 * while it records, the output ring's sample at index x belongs to OUT
 * frame (capture frame of input index x) + K. Placement is then that OUT
 * frame less the index, modulo 2^32. No placement while the input ring
 * holds no block of this run yet, or the client reset it since the last
 * block (its write index is not where the distribution left it). Worked out
 * once per render block, so that both output channels play by the same
 * placement.
 */
struct ASIO_OUTPUT_PLACEMENT {
    BOOLEAN Recording; /* the client records: its output waits for a placement */
    BOOLEAN Valid;     /* Placement holds */
    ULONG Placement;
};

inline ASIO_OUTPUT_PLACEMENT AsioOutputPlacement(PUSB_AUDIO_ENGINE Engine)
{
    ASIO_OUTPUT_PLACEMENT Block{};
    Block.Recording = ReadULongAcquire(&Engine->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_CAPTURE]) != 0;
    if (!Block.Recording) {
        return Block;
    }
    ULONG64 Anchor = ReadULong64Acquire(&Engine->AsioInputAnchor);
    ULONG Low = static_cast<ULONG>(Anchor);
    if ((Low & ASIO_ANCHOR_VALID) == 0) {
        return Block;
    }
    ULONG Channel = (Low >> ASIO_ANCHOR_CHANNEL_SHIFT) & (ENGINE_CLIENT_CHANNELS - 1);
    PASIO_CHANNEL_RING Input =
        EngineAsioRing(Engine, ENGINE_RING_INDEX(CLIENT_ASIO, ENGINE_DIRECTION_CAPTURE, Channel));
    if (Input == nullptr ||
        (ReadULongAcquire(&Input->WriteIndex) & ASIO_ANCHOR_INDEX_MASK) != (Low & ASIO_ANCHOR_INDEX_MASK)) {
        return Block;
    }
    /* The capture frame in OUT frames: the streams may have started on
     * different USB frames. */
    LONG CaptureToRender = 0;
    if (!EngineStreamStartOffset(Engine, &CaptureToRender)) {
        return Block;
    }
    Block.Placement = static_cast<ULONG>(Anchor >> 32) + static_cast<ULONG>(CaptureToRender) + Engine->AsioOutputLead;
    Block.Valid = TRUE;
    return Block;
}

/*
 * The block's samples of an ASIO output ring placed by the input: the
 * block starts at OUT frame Engine->RenderMixFrame, so it wants the ring's
 * samples from index (that frame - Placement). Samples before them came too
 * late and are dropped; a ring whose next sample belongs further into the
 * block leaves the block's first *Offset samples silent; a ring that has
 * not got its samples yet leaves the rest silent. Either way every sample
 * plays at its own frame.
 */
inline BOOLEAN PlacedAsioRingSource(PUSB_AUDIO_ENGINE Engine, PASIO_CHANNEL_RING Ring, ULONG Placement,
                                    ULONG Frames, RING_SPAN *Source, PULONG Offset)
{
    RING_GEOMETRY Geometry = RingGeometry(Ring);
    ULONG ReadIndex = ReadULongAcquire(&Ring->ReadIndex);
    ULONG Used = RingUsed(Geometry, ReadULongAcquire(&Ring->WriteIndex), ReadIndex);
    ULONG Wanted = (Engine->RenderMixFrame - Placement) & Geometry.IndexMask;
    ULONG Ahead = (Wanted - ReadIndex) & Geometry.IndexMask; /* late samples when below the capacity */
    ULONG Count = 0;

    *Offset = 0;
    if (Ahead < Geometry.Capacity) {
        ULONG Late = Ahead < Used ? Ahead : Used;
        RingAdvanceRead(Ring, Late);
        Used -= Late;
        Count = Ahead == Late ? (Used < Frames ? Used : Frames) : 0;
    } else {
        ULONG Early = 2 * Geometry.Capacity - Ahead;
        if (Early < Frames) {
            *Offset = Early;
            Count = Used < Frames - Early ? Used : Frames - Early;
        }
    }
    RING_REGIONS Readable = RingPeekRead(Ring, Count);
    Ring->PendingRead = Readable.Count;
    *Source = RingChannel(Readable, 0, 1);
    return Readable.Count > 0;
}

/*
 * A break in a client's audio: a ring that delivered whole blocks and now
 * has less than one (render), or a recording ring without room for one.
 * Traced once when it begins, with what the ring held or had room for;
 * whoever reads the log can tell which client, direction and channel broke
 * and when.
 */
VOID NoteRingBreak(PUSB_AUDIO_ENGINE Engine, ULONG RingIndex, ULONG Frames, ULONG Wanted)
{
    ULONG Direction = (RingIndex / 2) % 2;
    const ULONG Fields[TAVIK_EVENT_RING_BREAK_FIELDS] = {RingIndex / 4, Direction, RingIndex % 2, Frames, Wanted};
    Engine->RingBreaks[RingIndex] += 1;
    DrvWriteEvent(TAVIK_EVENT_RING_BREAK, WINEVENT_LEVEL_WARNING, Fields, ARRAYSIZE(Fields));
    DRV_TRACE(DRV_TRACE_WARNING, "client %u %s ring channel %u %s: %u of %u frames\n", RingIndex / 4,
              Direction == ENGINE_DIRECTION_RENDER ? "render" : "capture", RingIndex % 2,
              Direction == ENGINE_DIRECTION_RENDER ? "empty" : "full", Frames, Wanted);
}

/* A render ring delivered a whole block (Whole) or did not: the first
 * shortfall after a whole block is a break. */
inline VOID WatchRenderRing(PUSB_AUDIO_ENGINE Engine, ULONG RingIndex, PVOID Ring, BOOLEAN Whole, ULONG Frames,
                            ULONG Wanted)
{
    if (Whole) {
        Engine->BreakWatch[RingIndex] = Ring;
    } else if (Engine->BreakWatch[RingIndex] == Ring) {
        Engine->BreakWatch[RingIndex] = nullptr;
        NoteRingBreak(Engine, RingIndex, Frames, Wanted);
    }
}

/* A recording ring had room for the block (Room) or did not: the first
 * block without room is a break. */
inline VOID WatchCaptureRing(PUSB_AUDIO_ENGINE Engine, ULONG RingIndex, PVOID Ring, BOOLEAN Room, ULONG Frames,
                             ULONG Wanted)
{
    if (Room) {
        Engine->BreakWatch[RingIndex] = nullptr;
    } else if (Engine->BreakWatch[RingIndex] != Ring) {
        Engine->BreakWatch[RingIndex] = Ring;
        NoteRingBreak(Engine, RingIndex, Frames, Wanted);
    }
}

/* This block's audio of one render channel of a client, through its ring at
 * RingIndex; Channel picks the sample within a WaveRT frame. Asio is the
 * block's placement of the ASIO client's own output, null where the channel
 * mixes into the extra channels. */
inline BOOLEAN RenderSource(PUSB_AUDIO_ENGINE Engine, ULONG Client, ULONG RingIndex, ULONG Channel, ULONG Frames,
                            const ASIO_OUTPUT_PLACEMENT *Asio, RING_SPAN *Source, PULONG Offset)
{
    *Offset = 0;
    if (RingIndex >= ENGINE_RING_TABLE_SIZE) {
        return FALSE;
    }
    if (Client == CLIENT_WAVERT_EXTRA || Client == CLIENT_WAVERT) {
        PSHARED_RING Ring = EngineRing(Engine, RingIndex);
        if (Ring == nullptr) {
            return FALSE;
        }
        BOOLEAN Whole = StreamRingSource(Ring, Frames, Channel, Source);
        WatchRenderRing(Engine, RingIndex, Ring, Whole, Whole ? Frames : RingFill(Ring), Frames);
        return Whole;
    }
    if (Client == CLIENT_ASIO) {
        PASIO_CHANNEL_RING Ring = EngineAsioRing(Engine, RingIndex);
        if (Ring == nullptr) {
            return FALSE;
        }
        BOOLEAN Some;
        if (Asio != nullptr && Asio->Valid) {
            Some = PlacedAsioRingSource(Engine, Ring, Asio->Placement, Frames, Source, Offset);
        } else if (Asio != nullptr && Asio->Recording) {
            /* Recording, with no input block to place the output by yet:
             * silence, and the ring waits. */
            Ring->PendingRead = 0;
            return FALSE;
        } else {
            Some = AsioRingSource(Ring, Frames, Source);
        }
        WatchRenderRing(Engine, RingIndex, Ring, *Offset + Ring->PendingRead == Frames, Ring->PendingRead, Frames);
        return Some;
    }
    return FALSE; /* CLIENT_INPUT has no render channels */
}

/* Where a record with Send set sends to. The apply clears targets outside
 * the tables; a record caught half-written by it is skipped here. */
BOOLEAN RouteTarget(const ROUTE_RECORD &Route, PULONG Client, PULONG Channel)
{
    ULONG TargetClient = ReadULongAcquire(&Route.TargetClient);
    ULONG TargetChannel = ReadULongAcquire(&Route.TargetChannel);

    if (ReadULongAcquire(&Route.Send) == 0 || TargetClient >= ENGINE_CLIENT_COUNT ||
        TargetChannel >= ENGINE_CLIENT_CHANNELS) {
        return FALSE;
    }
    *Client = TargetClient;
    *Channel = TargetChannel;
    return TRUE;
}

inline BOOLEAN RenderExclusive(const MIXER_STATE &Mixer, ULONG Client)
{
    return ReadULongAcquire(&Mixer.Routes[Client][0].Exclusive) == 1;
}

/* Loopback slot Index of a client's recording channel; null before the
 * pool exists. */
PLOOPBACK_SLOT LoopbackSlot(PUSB_AUDIO_ENGINE Engine, ULONG Client, ULONG Channel, ULONG Index)
{
    if (Index >= LOOPBACK_SLOTS_PER_CHANNEL) {
        return nullptr;
    }
    PLOOPBACK_SLOT Slot = &Engine->LoopbackSlots[Client][Channel][Index];
    return Slot->Samples != nullptr ? Slot : nullptr;
}

inline ULONG &LoopbackW(PUSB_AUDIO_ENGINE Engine, ULONG Client, ULONG Channel)
{
    return Engine->LoopbackWriteIndex[Client][ENGINE_DIRECTION_CAPTURE][Channel];
}

inline ULONG &LoopbackR(PUSB_AUDIO_ENGINE Engine, ULONG Client, ULONG Channel)
{
    return Engine->LoopbackReadIndex[Client][ENGINE_DIRECTION_CAPTURE][Channel];
}

inline ULONG NextLoopbackSlot(ULONG Index)
{
    return (Index + 1) % LOOPBACK_SLOTS_PER_CHANNEL;
}

/* Writes counted per target (client, channel) in one block. */
typedef ULONG LOOPBACK_WRITERS[ENGINE_CLIENT_COUNT][ENGINE_CLIENT_CHANNELS];

/* A render send: into the slot the target's W points at, copied by the
 * first writer of the block and added by later ones. */
VOID RenderSend(PUSB_AUDIO_ENGINE Engine, const ROUTE_RECORD &Route, const RING_SPAN &Source, ULONG Offset,
                LOOPBACK_WRITERS &Writers)
{
    ULONG Client, Channel;

    if (!RouteTarget(Route, &Client, &Channel)) {
        return;
    }
    Writers[Client][Channel] += 1;
    PLOOPBACK_SLOT Slot = LoopbackSlot(Engine, Client, Channel, ReadULongAcquire(&LoopbackW(Engine, Client, Channel)));
    if (Slot != nullptr) {
        BOOLEAN First = Writers[Client][Channel] == 1;
        if (First && Offset != 0) {
            MixSamples(*Slot, *Slot, Offset, MIX_MODE::Silence);
        }
        MixFromRing(SpanFrom(*Slot, Offset), Source, First ? MIX_MODE::Copy : MIX_MODE::Add);
    }
}

/*
 * After the block, moves the WaveRT rings of one direction by what the mix
 * took from them or the distribution put into them. A ring that serves both
 * channels of a client was read or written twice but moves once: the first
 * entry that names it moves it and clears the count.
 */
template <ULONG DIRECTION>
VOID SettleStreamRings(PUSB_AUDIO_ENGINE Engine)
{
    /* Channel 0 of clients 0 and 1, then channel 1. */
    static constexpr ULONG ENTRIES[] = {
        ENGINE_RING_INDEX(CLIENT_WAVERT_EXTRA, DIRECTION, 0), ENGINE_RING_INDEX(CLIENT_WAVERT, DIRECTION, 0),
        ENGINE_RING_INDEX(CLIENT_WAVERT_EXTRA, DIRECTION, 1), ENGINE_RING_INDEX(CLIENT_WAVERT, DIRECTION, 1)};

    for (ULONG Index : ENTRIES) {
        PSHARED_RING Ring = EngineRing(Engine, Index);
        if (Ring == nullptr) {
            continue;
        }
        if constexpr (DIRECTION == ENGINE_DIRECTION_RENDER) {
            if (Ring->PendingRead != 0) {
                RingAdvanceRead(Ring, Ring->PendingRead);
                Ring->PendingRead = 0;
            }
        } else if (Ring->PendingWrite != 0) {
            RingAdvanceWrite(Ring, Ring->PendingWrite);
            Ring->PendingWrite = 0;
        }
    }
}

/* ASIO output rings release what they gave. */
VOID ReleaseAsioOutputRings(PUSB_AUDIO_ENGINE Engine)
{
    for (ULONG Channel = 0; Channel < ENGINE_CLIENT_CHANNELS; Channel++) {
        PASIO_CHANNEL_RING Ring =
            EngineAsioRing(Engine, ENGINE_RING_INDEX(CLIENT_ASIO, ENGINE_DIRECTION_RENDER, Channel));
        if (Ring != nullptr && Ring->PendingRead != 0) {
            RingAdvanceRead(Ring, Ring->PendingRead);
            Ring->PendingRead = 0;
        }
    }
}

/*
 * Hands one recording channel's block to a client's ring: as much of it as
 * the ring has room for, across the ring's wrap; the rest of the block is
 * dropped. The copy is described in Deferred, for the caller to make
 * together with the client's other channel. An ASIO ring is then published
 * at once (Publish), a WaveRT ring after the block.
 */
VOID DeliverCapture(PUSB_AUDIO_ENGINE Engine, ULONG Client, ULONG Channel, const SAMPLE_SPAN &Source, ULONG Frames,
                    REGION_MIX &Deferred, PASIO_CHANNEL_RING (&Publish)[ENGINE_CLIENT_CHANNELS])
{
    ULONG Index = ENGINE_RING_INDEX(Client, ENGINE_DIRECTION_CAPTURE, Channel);

    if (Client == CLIENT_ASIO) {
        PASIO_CHANNEL_RING Ring = EngineAsioRing(Engine, Index);
        if (Ring == nullptr) {
            return;
        }
        /* One ring for both channels: the first channel's samples are
         * published before the second's regions are taken behind them. */
        for (ULONG Earlier = 0; Earlier < Channel; Earlier++) {
            if (Publish[Earlier] == Ring) {
                ULONG Published = DescribedSamples(Deferred, Earlier);
                for (auto &Region : Deferred) {
                    CHANNEL_MIX &C = Region[Earlier];
                    if (C.Active) {
                        MixSamples(C.Destination, C.Source, C.Count, C.Mode);
                        C.Active = FALSE;
                    }
                }
                RingAdvanceWrite(Ring, Published);
                Publish[Earlier] = nullptr;
            }
        }
        RING_REGIONS Room = RingPeekWrite(Ring, Frames);
        WatchCaptureRing(Engine, Index, Ring, Room.Count == Frames, Room.Count, Frames);
        DescribeRingTransfer(Deferred, Channel, RingChannel(Room, 0, 1), Source, TRUE, MIX_MODE::Copy);
        Publish[Channel] = Ring;
        return;
    }

    /* WaveRT rings are published after the block, so that both channels of
     * a stereo ring land in the same frames and the ring moves once. */
    PSHARED_RING Ring = EngineRing(Engine, Index);
    if (Ring == nullptr) {
        return;
    }
    ULONG Channels = Ring->Channels;
    if (Channels == 0 || Channels * sizeof(LONG) > Ring->ElementBytes) {
        return;
    }
    RING_REGIONS Writable = RingPeekWrite(Ring, Frames);
    WatchCaptureRing(Engine, Index, Ring, Writable.Count == Frames, Writable.Count, Frames);
    if (Writable.Count == 0) {
        return;
    }
    DescribeRingTransfer(Deferred, Channel, RingChannel(Writable, Channel % Channels, static_cast<LONG>(Channels)),
                         Source, TRUE, MIX_MODE::Copy);
    Ring->PendingWrite = Writable.Count;
}

/*
 * The peak byte: the largest of s, or its complement when s < 0, shifted
 * down by 24 (0x80000000 gives 127, anything below 0x01000000 in magnitude
 * 0). The shift keeps order, so the byte is also the largest of each
 * sample's own top byte, (s >> 24) ^ (s >> 31): 0..127, small enough for the
 * 16-bit maximum that SSE2 has.
 */
inline LONG PeakBits(LONG Sample)
{
    return (Sample >> 24) ^ (Sample >> 31);
}

#if TAVIK_MIX_SSE2
inline __m128i PeakBits4(__m128i Samples)
{
    return _mm_xor_si128(_mm_srai_epi32(Samples, 24), _mm_srai_epi32(Samples, 31));
}

/* Lanes of 0..127 in 32-bit words: their high halves are 0, so the 16-bit
 * signed maximum is the 32-bit one. */
inline __m128i MaxPeakBits4(__m128i A, __m128i B)
{
    return _mm_max_epi16(A, B);
}
#endif

CHAR PeakByte(const SAMPLE_SPAN &Span, ULONG Count)
{
    LONG Peak = 0;
    ULONG i = 0;

    if (Span.Samples == nullptr) {
        return 0;
    }
#if TAVIK_MIX_SSE2
    if (Span.StrideSamples == 1 || Span.StrideSamples == 2) {
        ULONG Grouped = GroupedSamples(Count, Span.StrideSamples);
        __m128i Peaks = _mm_setzero_si128();
        for (; i < Grouped; i += 4) {
            const LONG *Group = Span.Samples + static_cast<LONG64>(i) * Span.StrideSamples;
            Peaks = MaxPeakBits4(Peaks, PeakBits4(Span.StrideSamples == 1 ? Load4<1>(Group) : Load4<2>(Group)));
        }
        alignas(16) LONG Lanes[4];
        _mm_store_si128(reinterpret_cast<__m128i *>(Lanes), Peaks);
        for (LONG Lane : Lanes) {
            Peak = Lane > Peak ? Lane : Peak;
        }
    }
#endif
    for (; i < Count; i++) {
        LONG Bits = PeakBits(SampleAt(Span, i));
        Peak = Bits > Peak ? Bits : Peak;
    }
    return static_cast<CHAR>(Peak);
}

inline BOOLEAN MetersOn(PUSB_AUDIO_ENGINE Engine)
{
    return Engine->MeterBlock != nullptr && ReadULongAcquire(&Engine->MeterBlock->MeterEnable) != 0;
}

/* The meters read 0 while no isochronous stream exists. */
inline BOOLEAN StreamsExist(PUSB_AUDIO_ENGINE Engine)
{
    return EngineStream(&Engine->RenderStream) != nullptr || EngineStream(&Engine->CaptureStream) != nullptr;
}

inline VOID StorePeak(PUSB_AUDIO_ENGINE Engine, ULONG Direction, ULONG Channel, CHAR Peak)
{
    if (Direction == ENGINE_DIRECTION_RENDER) {
        WriteNoFence8(&Engine->MeterBlock->PeakOut[Channel], Peak);
    } else {
        WriteNoFence8(&Engine->MeterBlock->PeakIn[Channel], Peak);
    }
}

/*
 * Both meters of one direction over an interleaved stereo block: channel k
 * over Count[k] frames, for the channels with Metered[k] set. With equal
 * counts both peaks come from one pass over the frames.
 */
VOID MeterStereo(PUSB_AUDIO_ENGINE Engine, PLONG Frames, ULONG Direction, const BOOLEAN Metered[2],
                 const ULONG Count[2])
{
    if (!MetersOn(Engine)) {
        return;
    }
#if TAVIK_MIX_SSE2
    if (Metered[0] && Metered[1] && Count[0] == Count[1] && StreamsExist(Engine)) {
        /*
         * A sample's peak bits are its top byte, or the top byte's
         * complement when it is negative: the largest over non-negative
         * samples comes from the largest sample, over negative ones from the
         * smallest, and both are decided by the samples' high 16 bits. So
         * the pass keeps only the largest and smallest high halves, packed
         * eight to a register (left in the even lanes, right in the odd):
         * peak = max(top byte of max(largest, 0), ~top byte of min(smallest, -1)).
         */
        ULONG Grouped = Count[0] & ~1u; /* two frames per register, four per step */
        const __m128i *Group = reinterpret_cast<const __m128i *>(Frames);
        __m128i Largest = _mm_setzero_si128();
        __m128i Smallest = _mm_set1_epi16(-1);
        for (ULONG i = 0; i + 4 <= Grouped; i += 4, Group += 2) {
            __m128i High = _mm_packs_epi32(_mm_srai_epi32(_mm_loadu_si128(Group), 16),
                                           _mm_srai_epi32(_mm_loadu_si128(Group + 1), 16));
            Largest = _mm_max_epi16(Largest, High);
            Smallest = _mm_min_epi16(Smallest, High);
        }
        if ((Grouped & 2) != 0) {
            __m128i Half = _mm_srai_epi32(_mm_loadu_si128(Group), 16);
            __m128i High = _mm_packs_epi32(Half, Half);
            Largest = _mm_max_epi16(Largest, High);
            Smallest = _mm_min_epi16(Smallest, High);
        }
        __m128i Peaks = _mm_max_epi16(_mm_srai_epi16(Largest, 8),
                                      _mm_xor_si128(_mm_srai_epi16(Smallest, 8), _mm_set1_epi16(-1)));
        /* Lanes 0 and 1 end as the largest of the left and the right lanes. */
        Peaks = _mm_max_epi16(Peaks, _mm_srli_si128(Peaks, 8));
        Peaks = _mm_max_epi16(Peaks, _mm_srli_si128(Peaks, 4));
        const LONG Lanes[ENGINE_CLIENT_CHANNELS] = {_mm_extract_epi16(Peaks, 0), _mm_extract_epi16(Peaks, 1)};
        for (ULONG k = 0; k < ENGINE_CLIENT_CHANNELS; k++) {
            LONG Peak = Lanes[k];
            if (Grouped < Count[k]) {
                LONG Last = PeakBits(Frames[2 * static_cast<LONG64>(Grouped) + k]);
                Peak = Last > Peak ? Last : Peak;
            }
            StorePeak(Engine, Direction, k, static_cast<CHAR>(Peak));
        }
        return;
    }
#endif
    for (ULONG k = 0; k < ENGINE_CLIENT_CHANNELS; k++) {
        if (Metered[k]) {
            SAMPLE_SPAN Channel = {Frames + k, 2};
            StorePeak(Engine, Direction, k, StreamsExist(Engine) ? PeakByte(Channel, Count[k]) : 0);
        }
    }
}

} // namespace

VOID MeterPeak(PUSB_AUDIO_ENGINE Engine, const SAMPLE_SPAN *Samples, ULONG Direction, ULONG Channel, ULONG Count)
{
    if (MetersOn(Engine) && Channel < ENGINE_CLIENT_CHANNELS) {
        StorePeak(Engine, Direction, Channel, StreamsExist(Engine) ? PeakByte(*Samples, Count) : 0);
    }
}

/*
 * The extra mix channels (MixChannels34, MixChannels56). A source is taken
 * only as far as the ring actually holds it, under the same rules as the
 * main mix: a WaveRT ring contributes when it holds N frames, an ASIO ring
 * what it holds up to N samples, both across their wrap. Nothing is read
 * past what a ring holds, and no read index is moved past its write index.
 */
VOID MixRouteSources(PUSB_AUDIO_ENGINE Engine, PLONG Block, ULONG FirstChannel)
{
    const MIXER_STATE &Mixer = Engine->MixerState;
    ULONG Frames = BlockFrames(Engine->RenderBlockRing);
    ULONG Channels = ClientChannels(Engine->MixRenderChannels);
    ULONG Contributors[ENGINE_CLIENT_CHANNELS] = {};

    for (ULONG Client = 0; Client < ENGINE_CLIENT_COUNT; Client++) {
        ULONG Mask = ReadULongAcquire(&Engine->ChannelMask[Client][ENGINE_DIRECTION_RENDER]);
        for (ULONG k = 0; k < Channels; k++) {
            Contributors[k] += ((Mask >> k) & 1) != 0 ? 3 : 0;
        }
    }

    for (ULONG Client = 0; Client < ENGINE_CLIENT_COUNT; Client++) {
        if (Client != CLIENT_WAVERT_EXTRA && Client != CLIENT_ASIO) {
            continue;
        }
        ULONG Mask = ReadULongAcquire(&Engine->ChannelMask[Client][ENGINE_DIRECTION_RENDER]);
        for (ULONG k = 0; k < Channels; k++) {
            ULONG SourceChannel = FirstChannel + k;
            RING_SPAN Source;

            ULONG Offset;

            if (SourceChannel >= 32 || ((Mask >> SourceChannel) & 1) == 0 ||
                !RenderSource(Engine, Client, ENGINE_RING_INDEX(Client, ENGINE_DIRECTION_RENDER, SourceChannel), k,
                              Frames, nullptr, &Source, &Offset)) {
                continue;
            }
            Contributors[k] += 1;

            /* Route records lie two per client, so channel s of client c
             * reads record 2c + s; channels past the table have no record
             * and so no send. */
            ULONG Record = Client * ENGINE_CLIENT_CHANNELS + SourceChannel;
            BOOLEAN Send = FALSE;
            if (Record < ENGINE_CLIENT_COUNT * ENGINE_CLIENT_CHANNELS) {
                const ROUTE_RECORD &Route =
                    Mixer.Routes[Record / ENGINE_CLIENT_CHANNELS][Record % ENGINE_CLIENT_CHANNELS];
                Send = ReadULongAcquire(&Route.Send) != 0;
            }
            SAMPLE_SPAN Output = BlockChannel(Block, k);

            if (Send && RenderExclusive(Mixer, Client)) {
                MixSamples(Output, Output, Frames, MIX_MODE::Silence);
            } else {
                MixFromRing(SpanFrom(Output, Offset), Source, Contributors[k] <= 1 ? MIX_MODE::Copy : MIX_MODE::Add);
            }
        }
    }
}

NTSTATUS RenderMix(PUSB_AUDIO_ENGINE Engine)
{
    const MIXER_STATE &Mixer = Engine->MixerState;
    ULONG Frames = BlockFrames(Engine->RenderBlockRing);
    ULONG Channels = ClientChannels(Engine->MixRenderChannels);
    LOOPBACK_WRITERS Writers = {};
    ULONG Contributors[ENGINE_CLIENT_CHANNELS] = {};

    if (Frames == 0) {
        return STATUS_SUCCESS;
    }

    /* Device input routed to a slot counts as its first writer, so render
     * sends into that slot always add and W moves on every block. */
    for (ULONG Channel = 0; Channel < ENGINE_CLIENT_CHANNELS; Channel++) {
        ULONG Client, TargetChannel;
        if (RouteTarget(Mixer.Routes[CLIENT_INPUT][Channel], &Client, &TargetChannel)) {
            Writers[Client][TargetChannel] += 1;
        }
    }

    /* The block is always taken at the write position. With the ring full
     * that is the oldest queued block: the new mix replaces it and nothing
     * is appended. */
    RING_REGIONS Writable = RingPeekWrite(&Engine->RenderBlockRing, 1);
    ULONG Appended = Writable.Count;
    PLONG Block = static_cast<PLONG>(Writable.First);
    RtlZeroMemory(Block, static_cast<SIZE_T>(Frames) * ENGINE_BLOCK_FRAME_BYTES);

    /* The output meter of a channel shows the block as its last contributor
     * left it, over that contributor's frames. Nothing touches the channel
     * after its last contributor until the extra channels below, so the
     * peaks are taken once, after all clients. */
    BOOLEAN Metered[ENGINE_CLIENT_CHANNELS] = {};
    ULONG MeteredFrames[ENGINE_CLIENT_CHANNELS] = {};
    const ASIO_OUTPUT_PLACEMENT Asio = AsioOutputPlacement(Engine);

    for (ULONG Client = 0; Client < ENGINE_CLIENT_COUNT; Client++) {
        ULONG Mask = ReadULongAcquire(&Engine->ChannelMask[Client][ENGINE_DIRECTION_RENDER]);
        for (ULONG k = 0; k < ENGINE_CLIENT_CHANNELS; k++) {
            if (((Mask >> k) & 1) == 0) {
                Engine->BreakWatch[ENGINE_RING_INDEX(Client, ENGINE_DIRECTION_RENDER, k)] = nullptr;
            }
        }
        if (Mask == 0) {
            continue;
        }
        REGION_MIX Mix;
        ClearRegionMix(Mix);
        for (ULONG k = 0; k < Channels; k++) {
            RING_SPAN Source;

            if (((Mask >> k) & 1) == 0) {
                continue;
            }
            /* A running channel counts whether or not it has audio this block. */
            Contributors[k] += 1;
            ULONG Offset;
            if (!RenderSource(Engine, Client, ENGINE_RING_INDEX(Client, ENGINE_DIRECTION_RENDER, k), k, Frames,
                              Client == CLIENT_ASIO ? &Asio : nullptr, &Source, &Offset)) {
                continue;
            }

            const ROUTE_RECORD &Route = Mixer.Routes[Client][k];
            MIX_MODE Mode = Contributors[k] == 1 ? MIX_MODE::Copy : MIX_MODE::Add;
            if (ReadULongAcquire(&Route.Send) != 0 && RenderExclusive(Mixer, Client)) {
                Mode = MIX_MODE::Silence; /* only routed: also silences earlier clients over this span */
            }
            DescribeRingTransfer(Mix, k, Source, SpanFrom(BlockChannel(Block, k), Offset), FALSE, Mode);
            Metered[k] = TRUE;
            MeteredFrames[k] = Offset + SpanSamples(Source);
            RenderSend(Engine, Route, Source, Offset, Writers);
        }
        /* The channels are disjoint in the block and the sends read only the
         * client's ring, so both channels mix together after the sends. */
        MixRegions(Mix);
    }
    MeterStereo(Engine, Block, ENGINE_DIRECTION_RENDER, Metered, MeteredFrames);

    /* W moves on once per block for every slot written or targeted by a
     * device-input route, whatever the number of writers. */
    for (ULONG Client = 0; Client < ENGINE_CLIENT_COUNT; Client++) {
        for (ULONG Channel = 0; Channel < ENGINE_CLIENT_CHANNELS; Channel++) {
            if (Writers[Client][Channel] != 0) {
                ULONG &W = LoopbackW(Engine, Client, Channel);
                WriteULongRelease(&W, NextLoopbackSlot(ReadULongAcquire(&W)));
            }
        }
    }

    if (ReadULongAcquire(&Mixer.MixChannels34) != 0) {
        MixRouteSources(Engine, Block, 2);
    }
    if (ReadULongAcquire(&Mixer.MixChannels56) != 0) {
        MixRouteSources(Engine, Block, 4);
    }

    RingAdvanceWrite(&Engine->RenderBlockRing, Appended);
    SettleStreamRings<ENGINE_DIRECTION_RENDER>(Engine);
    ReleaseAsioOutputRings(Engine);
    return STATUS_SUCCESS;
}

NTSTATUS CaptureDistribute(PUSB_AUDIO_ENGINE Engine, const SAMPLE_SPAN *CapturedBlock)
{
    const MIXER_STATE &Mixer = Engine->MixerState;
    ULONG Frames = BlockFrames(Engine->CaptureBlockRing);
    ULONG Channels = ClientChannels(Engine->MixCaptureChannels);
    LOOPBACK_WRITERS Writers = {};

    if (Frames == 0 || CapturedBlock == nullptr || CapturedBlock->Samples == nullptr) {
        return STATUS_SUCCESS;
    }
    const SAMPLE_SPAN Input[ENGINE_CLIENT_CHANNELS] = {
        {CapturedBlock->Samples, CapturedBlock->StrideSamples},
        {CapturedBlock->Samples + 1, CapturedBlock->StrideSamples},
    };

    if (CapturedBlock->StrideSamples == 2) {
        const BOOLEAN Metered[ENGINE_CLIENT_CHANNELS] = {TRUE, TRUE};
        const ULONG MeteredFrames[ENGINE_CLIENT_CHANNELS] = {Frames, Frames};
        MeterStereo(Engine, CapturedBlock->Samples, ENGINE_DIRECTION_CAPTURE, Metered, MeteredFrames);
    } else {
        for (ULONG Channel = 0; Channel < ENGINE_CLIENT_CHANNELS; Channel++) {
            MeterPeak(Engine, &Input[Channel], ENGINE_DIRECTION_CAPTURE, Channel, Frames);
        }
    }

    for (ULONG Client = 0; Client < ENGINE_CLIENT_COUNT; Client++) {
        ULONG Mask = ReadULongAcquire(&Engine->ChannelMask[Client][ENGINE_DIRECTION_CAPTURE]);
        if (Mask == 0) {
            continue;
        }
        REGION_MIX Deferred;
        ClearRegionMix(Deferred);
        PLOOPBACK_SLOT ReadSlots[ENGINE_CLIENT_CHANNELS] = {};
        PASIO_CHANNEL_RING Publish[ENGINE_CLIENT_CHANNELS] = {};
        for (ULONG Channel = 0; Channel < Channels; Channel++) {
            if (((Mask >> Channel) & 1) == 0) {
                continue;
            }
            if (ReadULongAcquire(&Mixer.Routes[Client][Channel].InputFromLoopback) == 0) {
                DeliverCapture(Engine, Client, Channel, Input[Channel], Frames, Deferred, Publish);
                continue;
            }

            /* Fed from the client's own loopback slots, in order from R.
             * R follows W but never passes it: with nothing new the same
             * (by then silent) slot is read again. */
            ULONG &R = LoopbackR(Engine, Client, Channel);
            ULONG ReadSlot = ReadULongAcquire(&R);
            if (ReadSlot != ReadULongAcquire(&LoopbackW(Engine, Client, Channel))) {
                WriteULongRelease(&R, NextLoopbackSlot(ReadSlot));
            }
            ReadSlots[Channel] = LoopbackSlot(Engine, Client, Channel, ReadSlot);
            if (ReadSlots[Channel] != nullptr) {
                DeliverCapture(Engine, Client, Channel, *ReadSlots[Channel], Frames, Deferred, Publish);
            }
        }
        /* Both channels in one pass; then the ASIO rings are published and
         * a slot is silenced once its block has been delivered. */
        MixRegions(Deferred);
        BOOLEAN Anchored = FALSE;
        for (ULONG Channel = 0; Channel < ENGINE_CLIENT_CHANNELS; Channel++) {
            if (Publish[Channel] != nullptr) {
                RingAdvanceWrite(Publish[Channel], DescribedSamples(Deferred, Channel));
                if (!Anchored) {
                    /* The ASIO output is placed by the input ring's write
                     * index: the next block goes there (also after a block
                     * the ring had no room for). */
                    ULONG After = ReadULongAcquire(&Publish[Channel]->WriteIndex);
                    ULONG Low = ASIO_ANCHOR_VALID | Channel << ASIO_ANCHOR_CHANNEL_SHIFT |
                                (After & ASIO_ANCHOR_INDEX_MASK);
                    WriteULong64Release(&Engine->AsioInputAnchor,
                                        static_cast<ULONG64>(Engine->CaptureBlockFrame + Frames - After) << 32 | Low);
                    Anchored = TRUE;
                }
            }
            if (ReadSlots[Channel] != nullptr) {
                MixSamples(*ReadSlots[Channel], *ReadSlots[Channel], Frames, MIX_MODE::Silence);
            }
        }
    }

    /* Device input routes write into the slot the target reads next, so the
     * target hears routed input one block after direct input. Two routes
     * into one slot are made one after the other (MixChannels sees the
     * overlap), the first copying and the second adding. */
    CHANNEL_MIX Routed[ENGINE_CLIENT_CHANNELS];
    Routed[0].Active = Routed[1].Active = FALSE;
    for (ULONG Channel = 0; Channel < ENGINE_CLIENT_CHANNELS; Channel++) {
        ULONG Client, TargetChannel;
        if (!RouteTarget(Mixer.Routes[CLIENT_INPUT][Channel], &Client, &TargetChannel)) {
            continue;
        }
        Writers[Client][TargetChannel] += 1;
        ULONG ReadSlot = ReadULongAcquire(&LoopbackR(Engine, Client, TargetChannel));
        PLOOPBACK_SLOT Slot = LoopbackSlot(Engine, Client, TargetChannel, ReadSlot);
        if (Slot == nullptr) {
            continue;
        }
        BOOLEAN Copy = Writers[Client][TargetChannel] == 1 &&
                       ReadSlot == ReadULongAcquire(&LoopbackW(Engine, Client, TargetChannel));
        Routed[Channel] = {*Slot, Input[Channel], Frames, Copy ? MIX_MODE::Copy : MIX_MODE::Add, TRUE};
    }
    MixChannels(Routed);

    SettleStreamRings<ENGINE_DIRECTION_CAPTURE>(Engine);
    return STATUS_SUCCESS;
}

NTSTATUS EngineAllocateLoopback(PUSB_AUDIO_ENGINE Engine)
{
    PAGED_CODE();

    /* The pool lives from first bring-up to engine teardown. */
    if (Engine->LoopbackPool != nullptr) {
        return STATUS_SUCCESS;
    }
    /* Zeroed, so the slots are silent until their first clear. */
    PUCHAR Pool = static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, LOOPBACK_POOL_BYTES, POOL_TAG_USB));
    if (Pool == nullptr) {
        return STATUS_NO_MEMORY;
    }

    ULONG Block = 0;
    for (auto &ClientSlots : Engine->LoopbackSlots) {
        for (auto &ChannelSlots : ClientSlots) {
            for (LOOPBACK_SLOT &Slot : ChannelSlots) {
                Slot.Samples = reinterpret_cast<PLONG>(Pool + static_cast<SIZE_T>(Block++) * LOOPBACK_BLOCK_BYTES);
                Slot.StrideSamples = 1;
            }
        }
    }
    Engine->LoopbackPool = Pool;
    Engine->LoopbackPoolBytes = LOOPBACK_POOL_BYTES;
    return STATUS_SUCCESS;
}

VOID EngineFreeLoopback(PUSB_AUDIO_ENGINE Engine)
{
    if (Engine->LoopbackPool == nullptr) {
        return;
    }
    RtlZeroMemory(Engine->LoopbackSlots, sizeof(Engine->LoopbackSlots));
    ExFreePoolWithTag(Engine->LoopbackPool, POOL_TAG_USB);
    Engine->LoopbackPool = nullptr;
    Engine->LoopbackPoolBytes = 0;
}

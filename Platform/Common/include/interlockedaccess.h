/*
 * interlockedaccess.h - the interlocked operations and the ordered reads and
 * writes of one variable, which Windows declares alike in wdm.h for drivers
 * and in winnt.h for programs: the stand-in keeps one implementation for
 * both modes. wdm.h and winnt.h include it after their base types; code
 * includes one of those, never this header.
 *
 * Each routine is one C++ atomic access to the variable itself, so layouts
 * stay as they are and ThreadSanitizer sees the access for what it is:
 * - Interlocked...: read-modify-write with a full barrier (the x64
 *   intrinsics' lock-prefixed instructions).
 * - Read...Acquire / Write...Release: one whole access; nothing the reader
 *   does after the read moves before it, nothing the writer did before the
 *   write moves after it. Plain moves on x86-64.
 * - Read...NoFence / Write...NoFence: one whole access, neither torn nor
 *   repeated nor dropped by the compiler, with no ordering. Plain moves.
 */
#pragma once

/* ---- interlocked operations (full barriers) --------------------------------------- */

FORCEINLINE LONG InterlockedIncrement(LONG volatile *Addend)
{
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedDecrement(LONG volatile *Addend)
{
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedExchange(LONG volatile *Target, LONG Value)
{
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedExchangeAdd(LONG volatile *Addend, LONG Value)
{
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedAdd(LONG volatile *Addend, LONG Value)
{
    return __atomic_add_fetch(Addend, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedCompareExchange(LONG volatile *Destination, LONG Exchange, LONG Comparand)
{
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}
FORCEINLINE LONG InterlockedOr(LONG volatile *Destination, LONG Value)
{
    return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedAnd(LONG volatile *Destination, LONG Value)
{
    return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedXor(LONG volatile *Destination, LONG Value)
{
    return __atomic_fetch_xor(Destination, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedIncrement64(LONG64 volatile *Addend)
{
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedDecrement64(LONG64 volatile *Addend)
{
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedExchange64(LONG64 volatile *Target, LONG64 Value)
{
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedExchangeAdd64(LONG64 volatile *Addend, LONG64 Value)
{
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedCompareExchange64(LONG64 volatile *Destination, LONG64 Exchange, LONG64 Comparand)
{
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}
FORCEINLINE PVOID InterlockedExchangePointer(PVOID volatile *Target, PVOID Value)
{
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE PVOID InterlockedCompareExchangePointer(PVOID volatile *Destination, PVOID Exchange, PVOID Comparand)
{
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}

/* ---- ordered reads and writes of one variable -------------------------------------- */

#define INTERLOCKED_ACCESS_FAMILY(Type, ReadAcquireName, ReadNoFenceName, WriteReleaseName, WriteNoFenceName) \
    FORCEINLINE Type ReadAcquireName(Type const volatile *Source)                                          \
    {                                                                                                      \
        return __atomic_load_n(Source, __ATOMIC_ACQUIRE);                                                  \
    }                                                                                                      \
    FORCEINLINE Type ReadNoFenceName(Type const volatile *Source)                                          \
    {                                                                                                      \
        return __atomic_load_n(Source, __ATOMIC_RELAXED);                                                  \
    }                                                                                                      \
    FORCEINLINE void WriteReleaseName(Type volatile *Destination, Type Value)                              \
    {                                                                                                      \
        __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);                                            \
    }                                                                                                      \
    FORCEINLINE void WriteNoFenceName(Type volatile *Destination, Type Value)                              \
    {                                                                                                      \
        __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);                                            \
    }

/* The sized forms on the signed types... */
INTERLOCKED_ACCESS_FAMILY(CHAR, ReadAcquire8, ReadNoFence8, WriteRelease8, WriteNoFence8)
INTERLOCKED_ACCESS_FAMILY(LONG, ReadAcquire, ReadNoFence, WriteRelease, WriteNoFence)
INTERLOCKED_ACCESS_FAMILY(LONG64, ReadAcquire64, ReadNoFence64, WriteRelease64, WriteNoFence64)

/* ...and the typed forms. */
INTERLOCKED_ACCESS_FAMILY(BOOLEAN, ReadBooleanAcquire, ReadBooleanNoFence, WriteBooleanRelease, WriteBooleanNoFence)
INTERLOCKED_ACCESS_FAMILY(UCHAR, ReadUCharAcquire, ReadUCharNoFence, WriteUCharRelease, WriteUCharNoFence)
INTERLOCKED_ACCESS_FAMILY(ULONG, ReadULongAcquire, ReadULongNoFence, WriteULongRelease, WriteULongNoFence)
INTERLOCKED_ACCESS_FAMILY(ULONG64, ReadULong64Acquire, ReadULong64NoFence, WriteULong64Release, WriteULong64NoFence)
INTERLOCKED_ACCESS_FAMILY(PVOID, ReadPointerAcquire, ReadPointerNoFence, WritePointerRelease, WritePointerNoFence)

#undef INTERLOCKED_ACCESS_FAMILY

/*
 * Rtl.cpp - run-time library of the stand-in kernel: counted UTF-16
 * strings, GUID text, memory comparison and the bounded (ntstrsafe) string
 * routines. Host code; every routine is callable at any IRQL that may touch
 * its buffers. Wide strings are UTF-16 (char16_t); no libc wide routine is
 * used, since the host's wchar_t is 32-bit.
 */
#include "KernelPrivate.h"

#include <ntstrsafe.h>

#include <stdio.h>

namespace {

// Counts units before the first zero, reading at most Max units; Terminated is set only when a
// zero was found inside that bound, so Max 0 always reports unterminated.
template <typename C>
size_t BoundedLength(const C *Text, size_t Max, bool *Terminated)
{
    size_t N = 0;
    while (N < Max && Text[N] != 0)
        ++N;
    *Terminated = N < Max;
    return N;
}

/* Copies Source (Length units) into Dest of Capacity units, always
   terminated; STATUS_BUFFER_OVERFLOW when truncated. */
template <typename C>
NTSTATUS CopyTruncated(C *Dest, size_t Capacity, const C *Source, size_t Length)
{
    NTSTATUS Status = STATUS_SUCCESS;
    // Capacity must be at least 1, which every caller checks first, so one unit is always left for
    // the terminator; for example Capacity 4 and Length 5 copy 3 units and report overflow.
    if (Length > Capacity - 1) {
        Length = Capacity - 1;
        Status = STATUS_BUFFER_OVERFLOW;
    }
    // With Length 0 nothing is read from Source and only the terminator is written.
    if (Length != 0)
        memmove(Dest, Source, Length * sizeof(C));
    Dest[Length] = 0;
    return Status;
}

// Shared length routine for the Cch and Cb variants; a string with no zero inside CchMax units is
// rejected rather than measured.
template <typename C>
NTSTATUS CchLength(const C *Text, size_t CchMax, size_t *Length)
{
    bool Terminated = false;
    size_t N = 0;
    // A null Text or a CchMax above NTSTRSAFE_MAX_CCH skips the scan, leaving Terminated false so
    // the call fails with *Length set to 0.
    if (Text != nullptr && CchMax <= NTSTRSAFE_MAX_CCH)
        N = BoundedLength(Text, CchMax, &Terminated);
    if (!Terminated) {
        if (Length != nullptr)
            *Length = 0;
        return STATUS_INVALID_PARAMETER;
    }
    if (Length != nullptr)
        *Length = N;
    return STATUS_SUCCESS;
}

// Copies as much of Source as fits, always terminating Dest; truncation is reported by
// CopyTruncated as STATUS_BUFFER_OVERFLOW, not as failure of the copy.
template <typename C>
NTSTATUS CchCopy(C *Dest, size_t CchDest, const C *Source)
{
    if (CchDest == 0 || CchDest > NTSTRSAFE_MAX_CCH)
        return STATUS_INVALID_PARAMETER;
    bool Terminated = false;
    // The scan is capped at CchDest, so N never exceeds the buffer; for example CchDest 4 and
    // "hello" give N 4, then "hel" is copied with overflow.
    size_t N = BoundedLength(Source, CchDest, &Terminated);
    return CopyTruncated(Dest, CchDest, Source, N);
}

// Appends Source after the existing text of Dest, truncating and always terminating within the
// CchDest units.
template <typename C>
NTSTATUS CchCat(C *Dest, size_t CchDest, const C *Source)
{
    if (CchDest == 0 || CchDest > NTSTRSAFE_MAX_CCH)
        return STATUS_INVALID_PARAMETER;
    bool Terminated = false;
    // Dest must already hold a terminated string inside its buffer; otherwise there is no known
    // end to append at.
    size_t Used = BoundedLength(Dest, CchDest, &Terminated);
    if (!Terminated)
        return STATUS_INVALID_PARAMETER;
    // Only the remaining CchDest - Used units are available, at least 1 because Used is below
    // CchDest; for example Dest "ab" in 5 units and Source "cdef" leave 3 units, so "cd" is
    // appended with overflow.
    size_t N = BoundedLength(Source, CchDest - Used, &Terminated);
    return CopyTruncated(Dest + Used, CchDest - Used, Source, N);
}

// Formats the whole text first, then copies it with truncation, so the result length never depends
// on the formatter knowing the buffer size.
template <typename C>
NTSTATUS Print(C *Dest, size_t CchDest, const C *Format, va_list Args)
{
    if (CchDest == 0 || CchDest > NTSTRSAFE_MAX_CCH || Dest == nullptr)
        return STATUS_INVALID_PARAMETER;
    // A null format still leaves Dest as an empty terminated string before failing.
    if (Format == nullptr) {
        Dest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    // The character width picks the narrow or UTF-16 formatter at compile time; Text.size() is in
    // code units, matching CchDest.
    if constexpr (sizeof(C) == 1) {
        std::string Text = FormatNarrow(Format, Args);
        return CopyTruncated(Dest, CchDest, Text.data(), Text.size());
    } else {
        std::u16string Text = FormatWide(Format, Args);
        return CopyTruncated(Dest, CchDest, Text.data(), Text.size());
    }
}

NTSTATUS PrintW(PWSTR Dest, size_t CchDest, PCWSTR Format, va_list Args)
{
    return Print<WCHAR>(Dest, CchDest, Format, Args);
}

NTSTATUS PrintA(PSTR Dest, size_t CchDest, PCSTR Format, va_list Args)
{
    return Print<CHAR>(Dest, CchDest, Format, Args);
}

// Returns the value of one hexadecimal digit in either case, or -1 for any other character, which
// RtlGUIDFromString treats as malformed.
int HexValue(WCHAR C)
{
    if (C >= '0' && C <= '9')
        return C - '0';
    if (C >= 'a' && C <= 'f')
        return C - 'a' + 10;
    if (C >= 'A' && C <= 'F')
        return C - 'A' + 10;
    return -1;
}

} // namespace

/* ---- counted strings ---------------------------------------------------- */

extern "C" VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    // A null source yields an empty string with no buffer rather than failing.
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        DestinationString->Buffer = nullptr;
        return;
    }
    size_t Bytes = WideLength(SourceString) * sizeof(WCHAR);
    // Lengths are clamped so that Length plus the terminator still fits the USHORT MaximumLength;
    // at most 65532 bytes are described, with MaximumLength 65534.
    if (Bytes > MAXUSHORT - sizeof(WCHAR) - 1)
        Bytes = MAXUSHORT - sizeof(WCHAR) - 1;
    DestinationString->Length = (USHORT)Bytes;
    DestinationString->MaximumLength = (USHORT)(Bytes + sizeof(WCHAR));
    // The counted string points at the caller's text; no copy is made.
    DestinationString->Buffer = (PWSTR)SourceString;
}

// Copies bytes up to the destination's MaximumLength, rounded down to whole units, and terminates
// only when room for the zero is left.
extern "C" VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString)
{
    if (SourceString == nullptr || SourceString->Buffer == nullptr) {
        DestinationString->Length = 0;
        return;
    }
    USHORT Bytes = SourceString->Length;
    if (Bytes > DestinationString->MaximumLength)
        Bytes = DestinationString->MaximumLength & ~1;
    memmove(DestinationString->Buffer, SourceString->Buffer, Bytes);
    DestinationString->Length = Bytes;
    // When the copy fills the buffer exactly, the result is left unterminated; Length alone marks
    // its end.
    if (Bytes + sizeof(WCHAR) <= DestinationString->MaximumLength)
        DestinationString->Buffer[Bytes / sizeof(WCHAR)] = 0;
}

// Upper-cases ASCII, Latin-1, part of Latin Extended-A, Greek and Cyrillic by fixed offsets; any
// other character is returned unchanged.
extern "C" WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR C)
{
    if (C >= 'a' && C <= 'z')
        return (WCHAR)(C - 0x20);
    // Characters from 0x80 to 0xDF, and 0xF7, stay as they are.
    if (C < 0xE0)
        return C;
    if (C <= 0xFE && C != 0xF7)
        return (WCHAR)(C - 0x20); /* Latin-1 */
    if (C == 0xFF)
        return 0x178;
    // In 0x100 to 0x17F each odd code point, except the four listed, maps to the code point one
    // below it.
    if (C >= 0x100 && C <= 0x17F && (C & 1) && C != 0x131 && C != 0x138 && C != 0x149 && C != 0x17F)
        return (WCHAR)(C - 1); /* Latin Extended-A pairs */
    // 0x3C2 is left out of the Greek range, so it is returned unchanged.
    if (C >= 0x3B1 && C <= 0x3C9 && C != 0x3C2)
        return (WCHAR)(C - 0x20); /* Greek */
    if (C >= 0x430 && C <= 0x44F)
        return (WCHAR)(C - 0x20); /* Cyrillic */
    // 0x450 to 0x45F map down to 0x400 to 0x40F.
    if (C >= 0x450 && C <= 0x45F)
        return (WCHAR)(C - 0x50);
    return C;
}

// Compares unit by unit up to the shorter length, returning the difference of the first unequal
// units; for example "AB" against "AC" gives 'B' - 'C' = -1, and when one string is a prefix of
// the other the length difference in units decides.
extern "C" LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                              BOOLEAN CaseInSensitive)
{
    size_t N1 = String1->Length / sizeof(WCHAR), N2 = String2->Length / sizeof(WCHAR);
    size_t N = N1 < N2 ? N1 : N2;
    for (size_t I = 0; I < N; ++I) {
        WCHAR A = String1->Buffer[I], B = String2->Buffer[I];
        if (CaseInSensitive) {
            A = RtlUpcaseUnicodeChar(A);
            B = RtlUpcaseUnicodeChar(B);
        }
        if (A != B)
            return (LONG)A - (LONG)B;
    }
    return (LONG)N1 - (LONG)N2;
}

extern "C" BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                               BOOLEAN CaseInSensitive)
{
    // Unequal byte lengths settle the answer without comparing any units.
    if (String1->Length != String2->Length)
        return FALSE;
    return RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0 ? TRUE : FALSE;
}

extern "C" VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString)
{
    /* Frees a buffer that an Rtl or Io routine allocated from pool for the
       caller, whatever its tag. */
    if (UnicodeString->Buffer != nullptr)
        PoolFree(UnicodeString->Buffer, 0, FALSE, KH_CALLER());
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = 0;
    UnicodeString->MaximumLength = 0;
}

extern "C" NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source)
{
    if (Source == nullptr || Source->Length == 0)
        return STATUS_SUCCESS;
    // The sum is taken in 32 bits so two large USHORT lengths cannot wrap before being checked
    // against MaximumLength.
    if ((ULONG)Destination->Length + Source->Length > Destination->MaximumLength)
        return STATUS_BUFFER_TOO_SMALL;
    memmove((PUCHAR)Destination->Buffer + Destination->Length, Source->Buffer, Source->Length);
    Destination->Length = (USHORT)(Destination->Length + Source->Length);
    // The terminator is added only when the buffer has room after the appended text.
    if (Destination->Length + sizeof(WCHAR) <= Destination->MaximumLength)
        Destination->Buffer[Destination->Length / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source)
{
    if (Source == nullptr)
        return STATUS_SUCCESS;
    // The source is measured in place; RtlInitUnicodeString's clamping applies to very long text.
    UNICODE_STRING Text;
    RtlInitUnicodeString(&Text, Source);
    return RtlAppendUnicodeStringToString(Destination, &Text);
}

extern "C" NTSTATUS NTAPI RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString)
{
    char Text[40];
    snprintf(Text, sizeof(Text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", Guid.Data1, Guid.Data2,
             Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4],
             Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
    // The braced text is always 38 characters: 1 + 8 + 1 + 4 + 1 + 4 + 1 + 4 + 1 + 12 + 1.
    const size_t Units = 38;
    // The caller releases the buffer with RtlFreeUnicodeString.
    auto Buffer = (PWSTR)PoolAllocate(KH_POOL::Paged, (Units + 1) * sizeof(WCHAR), KH_TAG_STRING, KH_CALLER(),
                                      FALSE);
    if (Buffer == nullptr)
        return STATUS_NO_MEMORY;
    // Copying through index 38 also carries the terminating zero of the narrow text into the wide
    // buffer.
    for (size_t I = 0; I <= Units; ++I)
        Buffer[I] = (WCHAR)Text[I];
    GuidString->Buffer = Buffer;
    GuidString->Length = (USHORT)(Units * sizeof(WCHAR));
    GuidString->MaximumLength = (USHORT)((Units + 1) * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI RtlGUIDFromString(PCUNICODE_STRING GuidString, GUID *Guid)
{
    /* {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX} */
    static const char Pattern[] = "{########-####-####-####-############}";
    // Only the exact 38-unit braced form is accepted; an unbraced or terminated-length string is
    // rejected.
    if (GuidString == nullptr || GuidString->Length != 38 * sizeof(WCHAR))
        return STATUS_INVALID_PARAMETER;
    UCHAR Bytes[16];
    int Nibble = 0;
    // Fixed characters of the pattern must match exactly, and each '#' takes one hex digit,
    // filling 32 nibbles, high nibble first, into 16 bytes.
    for (int I = 0; I < 38; ++I) {
        WCHAR C = GuidString->Buffer[I];
        if (Pattern[I] != '#') {
            if (C != (WCHAR)Pattern[I])
                return STATUS_INVALID_PARAMETER;
            continue;
        }
        int V = HexValue(C);
        if (V < 0)
            return STATUS_INVALID_PARAMETER;
        if (Nibble % 2 == 0)
            Bytes[Nibble / 2] = (UCHAR)(V << 4);
        else
            Bytes[Nibble / 2] |= (UCHAR)V;
        ++Nibble;
    }
    // The first eight bytes are read most significant first, as in the text; for example
    // "{00112233-4455-6677-..." gives Data1 0x00112233, Data2 0x4455 and Data3 0x6677.
    Guid->Data1 = ((ULONG)Bytes[0] << 24) | ((ULONG)Bytes[1] << 16) | ((ULONG)Bytes[2] << 8) | Bytes[3];
    Guid->Data2 = (USHORT)((Bytes[4] << 8) | Bytes[5]);
    Guid->Data3 = (USHORT)((Bytes[6] << 8) | Bytes[7]);
    memcpy(Guid->Data4, Bytes + 8, 8);
    return STATUS_SUCCESS;
}

// Returns the number of leading bytes that match, which equals Length only when the two ranges are
// identical.
extern "C" SIZE_T NTAPI RtlCompareMemory(const VOID *Source1, const VOID *Source2, SIZE_T Length)
{
    const UCHAR *A = (const UCHAR *)Source1, *B = (const UCHAR *)Source2;
    SIZE_T I = 0;
    while (I < Length && A[I] == B[I])
        ++I;
    return I;
}

extern "C" CCHAR NTAPI RtlNumberOfSetBitsUlongPtr(ULONG_PTR Target)
{
    return static_cast<CCHAR>(__builtin_popcountll(Target));
}

/* ---- ntstrsafe ---------------------------------------------------------- */

extern "C" NTSTATUS NTAPI RtlStringCchVPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cchDest,
                                               NTSTRSAFE_PCWSTR pszFormat, va_list argList)
{
    return PrintW(pszDest, cchDest, pszFormat, argList);
}

extern "C" NTSTATUS NTAPI RtlStringCbVPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cbDest,
                                              NTSTRSAFE_PCWSTR pszFormat, va_list argList)
{
    // Byte counts are turned into whole units by rounding down, so cbDest 7 allows 3 units.
    return PrintW(pszDest, cbDest / sizeof(WCHAR), pszFormat, argList);
}

extern "C" NTSTATUS NTAPI RtlStringCchPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cchDest,
                                              NTSTRSAFE_PCWSTR pszFormat, ...)
{
    va_list Args;
    va_start(Args, pszFormat);
    NTSTATUS Status = PrintW(pszDest, cchDest, pszFormat, Args);
    va_end(Args);
    return Status;
}

extern "C" NTSTATUS NTAPI RtlStringCbPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cbDest,
                                             NTSTRSAFE_PCWSTR pszFormat, ...)
{
    va_list Args;
    va_start(Args, pszFormat);
    NTSTATUS Status = PrintW(pszDest, cbDest / sizeof(WCHAR), pszFormat, Args);
    va_end(Args);
    return Status;
}

extern "C" NTSTATUS NTAPI RtlStringCchLengthW(NTSTRSAFE_PCWSTR psz, size_t cchMax, size_t *pcchLength)
{
    return CchLength(psz, cchMax, pcchLength);
}

// Reports the length in bytes; on failure CchLength sets Units to 0, so 0 bytes are reported.
extern "C" NTSTATUS NTAPI RtlStringCbLengthW(NTSTRSAFE_PCWSTR psz, size_t cbMax, size_t *pcbLength)
{
    size_t Units = 0;
    NTSTATUS Status = CchLength(psz, cbMax / sizeof(WCHAR), &Units);
    if (pcbLength != nullptr)
        *pcbLength = Units * sizeof(WCHAR);
    return Status;
}

extern "C" NTSTATUS NTAPI RtlStringCchCopyW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PCWSTR pszSrc)
{
    return CchCopy(pszDest, cchDest, pszSrc);
}

extern "C" NTSTATUS NTAPI RtlStringCbCopyW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PCWSTR pszSrc)
{
    return CchCopy(pszDest, cbDest / sizeof(WCHAR), pszSrc);
}

extern "C" NTSTATUS NTAPI RtlStringCchCatW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PCWSTR pszSrc)
{
    return CchCat(pszDest, cchDest, pszSrc);
}

extern "C" NTSTATUS NTAPI RtlStringCbCatW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PCWSTR pszSrc)
{
    return CchCat(pszDest, cbDest / sizeof(WCHAR), pszSrc);
}

extern "C" NTSTATUS NTAPI RtlStringCbVPrintfA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszFormat,
                                              va_list argList)
{
    return PrintA(pszDest, cbDest, pszFormat, argList);
}

extern "C" NTSTATUS NTAPI RtlStringCbPrintfA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszFormat, ...)
{
    va_list Args;
    va_start(Args, pszFormat);
    NTSTATUS Status = PrintA(pszDest, cbDest, pszFormat, Args);
    va_end(Args);
    return Status;
}

extern "C" NTSTATUS NTAPI RtlStringCchPrintfA(NTSTRSAFE_PSTR pszDest, size_t cchDest, NTSTRSAFE_PCSTR pszFormat, ...)
{
    va_list Args;
    va_start(Args, pszFormat);
    NTSTATUS Status = PrintA(pszDest, cchDest, pszFormat, Args);
    va_end(Args);
    return Status;
}

extern "C" NTSTATUS NTAPI RtlStringCchLengthA(NTSTRSAFE_PCSTR psz, size_t cchMax, size_t *pcchLength)
{
    return CchLength(psz, cchMax, pcchLength);
}

// A narrow character is one byte, so byte and character counts coincide and the Cch routine is
// used unchanged.
extern "C" NTSTATUS NTAPI RtlStringCbLengthA(NTSTRSAFE_PCSTR psz, size_t cbMax, size_t *pcbLength)
{
    return CchLength(psz, cbMax, pcbLength);
}

extern "C" NTSTATUS NTAPI RtlStringCchCopyA(NTSTRSAFE_PSTR pszDest, size_t cchDest, NTSTRSAFE_PCSTR pszSrc)
{
    return CchCopy(pszDest, cchDest, pszSrc);
}

extern "C" NTSTATUS NTAPI RtlStringCbCopyA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszSrc)
{
    return CchCopy(pszDest, cbDest, pszSrc);
}

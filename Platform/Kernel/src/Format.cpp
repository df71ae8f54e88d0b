/*
 * Format.cpp - the printf engine behind DbgPrintEx and the ntstrsafe print
 * routines of the stand-in kernel. Host code.
 *
 * Windows rules, not the host's: the argument sizes follow the LLP64 model
 * (%l is 32-bit, %ll/%I64 64-bit, %I/%z pointer-sized), %ws/%ls/%S take
 * UTF-16 strings in a narrow format and %s takes UTF-16 in a wide format,
 * %wZ takes a PUNICODE_STRING and %Z a PANSI_STRING, %p prints 16 upper-case
 * hex digits. %n is refused (prints nothing) as the safe routines do.
 */
#include "KernelPrivate.h"

#include <stdio.h>

#include <string>

namespace {

/* Output sinks: UTF-8 text or UTF-16 text. */
struct NarrowOut {
    // Collects UTF-8 text; UTF-16 pieces are converted to UTF-8 as they are appended, so a wide
    // argument in a narrow format comes out as UTF-8.
    std::string Text;
    void Ascii(char C) { Text.push_back(C); }
    void Append(const char *S, size_t N) { Text.append(S, N); }
    void Append(const char16_t *S, size_t N) { Text += Utf16ToUtf8({S, N}); }
};

struct WideOut {
    std::u16string Text;
    // The cast through unsigned char keeps a byte at or above 0x80 from sign-extending into a high
    // UTF-16 code unit.
    void Ascii(char C) { Text.push_back((char16_t)(unsigned char)C); }
    /* Narrow kernel strings are ASCII or UTF-8. */
    void Append(const char *S, size_t N) { Text += Utf8ToUtf16({S, N}); }
    void Append(const char16_t *S, size_t N) { Text.append(S, N); }
};

// Long32 comes from %l and %I32, Long64 from %ll and %I64, Ptr from %I, %z, %t and %j, Wide from
// %w, and LongDouble from %L.
enum class SizeMod { None, Char, Short, Long32, Long64, Ptr, Wide, NarrowStr, LongDouble };

struct Spec {
    bool Left = false, Plus = false, Space = false, Alt = false, Zero = false;
    // -1 means no width or no precision was given; zero is a real value.
    int Width = -1;
    int Precision = -1;
    SizeMod Size = SizeMod::None;
};

template <typename Out>
void Pad(Out &O, int Count, char C)
{
    for (int I = 0; I < Count; ++I)
        O.Ascii(C);
}

template <typename Out>
void EmitInteger(Out &O, const Spec &S, ULONG64 Magnitude, bool Negative, unsigned Base, bool Upper)
{
    // Digits are stored least significant first and written out in reverse; a 64-bit value in
    // octal needs at most 22 of them.
    char Digits[72];
    int N = 0;
    const char *Set = Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    while (Magnitude != 0) {
        Digits[N++] = Set[Magnitude % Base];
        Magnitude /= Base;
    }
    // With the default precision of 1, a zero value (N == 0) still prints one '0'; with an
    // explicit precision of 0, a zero value prints no digits at all.
    int Precision = S.Precision < 0 ? 1 : S.Precision;
    int ZeroDigits = Precision > N ? Precision - N : 0;

    // Room for the most the prefix can hold, a sign followed by "0x".
    char Prefix[3] = {};
    int PrefixLen = 0;
    if (Negative)
        Prefix[PrefixLen++] = '-';
    else if (S.Plus)
        Prefix[PrefixLen++] = '+';
    else if (S.Space)
        Prefix[PrefixLen++] = ' ';
    // "0x" is added only for a nonzero value, and octal gets one leading zero only if none is
    // there yet: 8 with %#o prints "010".
    if (S.Alt && N > 0) {
        if (Base == 16) {
            Prefix[PrefixLen++] = '0';
            Prefix[PrefixLen++] = Upper ? 'X' : 'x';
        } else if (Base == 8 && ZeroDigits == 0) {
            ZeroDigits = 1;
        }
    }

    int Body = PrefixLen + ZeroDigits + N;
    int Fill = S.Width > Body ? S.Width - Body : 0;
    // Zero padding goes between the prefix and the digits, and only when there is no precision and
    // no left justification: 0x1F with %08x prints "0000001f", while 255 with %#6x prints "
    // 0xff".
    bool ZeroFill = S.Zero && !S.Left && S.Precision < 0;
    if (!S.Left && !ZeroFill)
        Pad(O, Fill, ' ');
    for (int I = 0; I < PrefixLen; ++I)
        O.Ascii(Prefix[I]);
    if (ZeroFill)
        Pad(O, Fill, '0');
    Pad(O, ZeroDigits, '0');
    while (N > 0)
        O.Ascii(Digits[--N]);
    if (S.Left)
        Pad(O, Fill, ' ');
}

template <typename Out, typename C>
void EmitString(Out &O, const Spec &S, const C *Str, size_t Len)
{
    // Precision and width count code units of the source string, not bytes of the output, so a
    // UTF-16 argument converted to UTF-8 can come out wider than the width.
    if (S.Precision >= 0 && (size_t)S.Precision < Len)
        Len = (size_t)S.Precision;
    int Fill = S.Width > (int)Len ? S.Width - (int)Len : 0;
    if (!S.Left)
        Pad(O, Fill, ' ');
    O.Append(Str, Len);
    if (S.Left)
        Pad(O, Fill, ' ');
}

/* A C string argument, NULL printed as "(null)". */
template <typename Out, typename C>
void EmitCString(Out &O, const Spec &S, const C *Str)
{
    static const char NullText[] = "(null)";
    if (Str == nullptr) {
        EmitString(O, S, NullText, sizeof(NullText) - 1);
        return;
    }
    size_t Len = 0;
    // The scan stops at the precision, so a buffer without a terminator is read no further than
    // the precision allows.
    while (Str[Len] && (S.Precision < 0 || Len < (size_t)S.Precision))
        ++Len;
    EmitString(O, S, Str, Len);
}

template <typename FC>
int ParseNumber(const FC *&P)
{
    int Value = 0;
    while (*P >= '0' && *P <= '9') {
        // Growth stops once the value reaches 100000, which keeps the int from overflowing; the
        // remaining digits are still consumed, so the parse stays in step with the format.
        if (Value < 100000)
            Value = Value * 10 + (int)(*P - '0');
        ++P;
    }
    return Value;
}

/*
 * The engine. WideFunction selects the meaning of %s/%c (UTF-16 in the wide
 * routines, narrow in DbgPrintEx and the A routines).
 */
template <typename FC, typename Out>
void FormatCore(const FC *P, va_list Args, Out &O, bool WideFunction)
{
    while (*P) {
        if (*P != '%') {
            const FC *Start = P;
            while (*P && *P != '%')
                ++P;
            // A run of literal text is appended in one call; for a wide format, FC units are
            // passed as char16_t.
            if constexpr (sizeof(FC) == 1)
                O.Append((const char *)Start, (size_t)(P - Start));
            else
                O.Append((const char16_t *)Start, (size_t)(P - Start));
            continue;
        }
        ++P;
        if (*P == '%') {
            O.Ascii('%');
            ++P;
            continue;
        }

        Spec S;
        for (;; ++P) {
            if (*P == '-') S.Left = true;
            else if (*P == '+') S.Plus = true;
            else if (*P == ' ') S.Space = true;
            else if (*P == '#') S.Alt = true;
            else if (*P == '0') S.Zero = true;
            else break;
        }
        // A '*' width is taken from the arguments, and a negative one means left justification
        // with its absolute value: -5 becomes a width of 5 with Left set.
        if (*P == '*') {
            S.Width = va_arg(Args, int);
            if (S.Width < 0) {
                S.Left = true;
                S.Width = -S.Width;
            }
            ++P;
        } else if (*P >= '0' && *P <= '9') {
            S.Width = ParseNumber(P);
        }
        if (*P == '.') {
            ++P;
            if (*P == '*') {
                S.Precision = va_arg(Args, int);
                // As in C, a negative precision taken from the arguments counts as no precision at
                // all.
                if (S.Precision < 0)
                    S.Precision = -1;
                ++P;
            } else {
                S.Precision = ParseNumber(P);
            }
        }

        if (*P == 'h') {
            ++P;
            if (*P == 'h') {
                ++P;
                S.Size = SizeMod::Char;
            } else {
                S.Size = SizeMod::Short;
            }
        } else if (*P == 'l') {
            ++P;
            if (*P == 'l') {
                ++P;
                S.Size = SizeMod::Long64;
            } else {
                S.Size = SizeMod::Long32;
            }
        } else if (*P == 'w') {
            ++P;
            S.Size = SizeMod::Wide;
        } else if (*P == 'I') {
            ++P;
            if (P[0] == '6' && P[1] == '4') {
                P += 2;
                S.Size = SizeMod::Long64;
            } else if (P[0] == '3' && P[1] == '2') {
                P += 2;
                S.Size = SizeMod::Long32;
            } else {
                S.Size = SizeMod::Ptr;
            }
        } else if (*P == 'z' || *P == 't' || *P == 'j') {
            ++P;
            S.Size = SizeMod::Ptr;
        } else if (*P == 'L') {
            ++P;
            S.Size = SizeMod::LongDouble;
        }

        FC Type = *P;
        // A format that ends after '%' or after its flags and modifiers stops the output there,
        // without consuming an argument.
        if (Type == 0)
            break;
        ++P;

        switch (Type) {
        case 'd':
        case 'i': {
            LONG64 V;
            // Long32 falls through to int because %l is 32-bit under LLP64; only %ll, %I64 and
            // pointer-sized conversions read 64 bits.
            if (S.Size == SizeMod::Long64 || S.Size == SizeMod::Ptr)
                V = va_arg(Args, LONG64);
            else if (S.Size == SizeMod::Short)
                V = (SHORT)va_arg(Args, int);
            else if (S.Size == SizeMod::Char)
                V = (signed char)va_arg(Args, int);
            else
                V = va_arg(Args, int);
            // The magnitude is negated in unsigned arithmetic, so the smallest LONG64 yields 2^63
            // rather than overflowing.
            ULONG64 M = V < 0 ? (ULONG64)0 - (ULONG64)V : (ULONG64)V;
            EmitInteger(O, S, M, V < 0, 10, false);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            ULONG64 V;
            if (S.Size == SizeMod::Long64 || S.Size == SizeMod::Ptr)
                V = va_arg(Args, ULONG64);
            else if (S.Size == SizeMod::Short)
                V = (USHORT)va_arg(Args, unsigned);
            else if (S.Size == SizeMod::Char)
                V = (UCHAR)va_arg(Args, unsigned);
            else
                V = va_arg(Args, unsigned);
            unsigned Base = Type == 'u' ? 10 : (Type == 'o' ? 8 : 16);
            Spec U = S;
            // Unsigned conversions never print a sign, so '+' and ' ' are dropped here.
            U.Plus = U.Space = false;
            EmitInteger(O, U, V, false, Base, Type == 'X');
            break;
        }
        case 'p': {
            // A fresh Spec keeps only the width and left justification; the precision of 16 forces
            // 16 upper-case digits, so 0x1000 prints "0000000000001000".
            Spec U;
            U.Precision = 16;
            U.Width = S.Width;
            U.Left = S.Left;
            EmitInteger(O, U, (ULONG64)(ULONG_PTR)va_arg(Args, void *), false, 16, true);
            break;
        }
        case 'c':
        case 'C': {
            int V = va_arg(Args, int);
            // w or l forces a UTF-16 character and h forces a narrow one; otherwise %c is wide in
            // wide routines and %C is wide in narrow ones. In DbgPrintEx, %C reads a UTF-16
            // character.
            bool Wide = S.Size == SizeMod::Wide || S.Size == SizeMod::Long32 ||
                        (S.Size != SizeMod::Short && ((Type == 'c') == WideFunction));
            if (Wide) {
                char16_t Ch = (char16_t)V;
                EmitString(O, S, &Ch, 1);
            } else {
                char Ch = (char)V;
                EmitString(O, S, &Ch, 1);
            }
            break;
        }
        case 's':
        case 'S': {
            // Uses the same rule as %c: %ws is always UTF-16 and %hs always narrow, whichever
            // routine formats.
            bool Wide = S.Size == SizeMod::Wide || S.Size == SizeMod::Long32 ||
                        (S.Size != SizeMod::Short && ((Type == 's') == WideFunction));
            if (Wide)
                EmitCString(O, S, va_arg(Args, const char16_t *));
            else
                EmitCString(O, S, va_arg(Args, const char *));
            break;
        }
        case 'Z': {
            /* Counted strings: print Length bytes, no terminator needed. */
            if (S.Size == SizeMod::Wide) {
                // Length is in bytes, so it is halved to get UTF-16 units; a null structure or a
                // null Buffer prints "(null)".
                const UNICODE_STRING *U = va_arg(Args, const UNICODE_STRING *);
                if (U == nullptr || U->Buffer == nullptr)
                    EmitCString(O, S, (const char *)nullptr);
                else
                    EmitString(O, S, (const char16_t *)U->Buffer, U->Length / sizeof(WCHAR));
            } else {
                // Every size except w, including none, reads a PANSI_STRING.
                const ANSI_STRING *A = va_arg(Args, const ANSI_STRING *);
                if (A == nullptr || A->Buffer == nullptr)
                    EmitCString(O, S, (const char *)nullptr);
                else
                    EmitString(O, S, (const char *)A->Buffer, A->Length);
            }
            break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A': {
            // Rebuilds the flags into a host format with '*' width and precision, so the host's
            // snprintf formats the number; the default precision is 6 and a missing width is 0.
            char Fmt[32];
            int N = 0;
            Fmt[N++] = '%';
            if (S.Left) Fmt[N++] = '-';
            if (S.Plus) Fmt[N++] = '+';
            if (S.Space) Fmt[N++] = ' ';
            if (S.Alt) Fmt[N++] = '#';
            if (S.Zero) Fmt[N++] = '0';
            Fmt[N++] = '*';
            Fmt[N++] = '.';
            Fmt[N++] = '*';
            Fmt[N++] = (char)Type;
            Fmt[N] = 0;
            // A long double argument is read at its own size and then narrowed to double for the
            // single format built above.
            double V = S.Size == SizeMod::LongDouble ? (double)va_arg(Args, long double)
                                                     : va_arg(Args, double);
            char Buf[512];
            int Len = snprintf(Buf, sizeof(Buf), Fmt, S.Width < 0 ? 0 : S.Width,
                               S.Precision < 0 ? 6 : S.Precision, V);
            // snprintf returns the untruncated length, so output longer than the buffer is cut to
            // the 511 bytes it actually holds.
            if (Len > 0)
                O.Append(Buf, Len < (int)sizeof(Buf) ? (size_t)Len : sizeof(Buf) - 1);
            break;
        }
        case 'n':
            (void)va_arg(Args, void *); /* refused: writes nothing */
            break;
        default:
            /* Unknown conversion: print it as written. */
            O.Ascii('%');
            O.Ascii((char)Type);
            break;
        }
    }
}

} // namespace

size_t WideLength(const char16_t *Text)
{
    // The argument must not be null; the result counts UTF-16 units up to the terminator.
    size_t N = 0;
    while (Text[N])
        ++N;
    return N;
}

std::string FormatNarrow(const char *Format, va_list Args)
{
    NarrowOut O;
    va_list Copy;
    // FormatCore works on a copy, so the caller's Args is left unconsumed and can be used again.
    va_copy(Copy, Args);
    FormatCore(Format, Copy, O, false);
    va_end(Copy);
    return std::move(O.Text);
}

std::u16string FormatWide(const char16_t *Format, va_list Args)
{
    WideOut O;
    va_list Copy;
    va_copy(Copy, Args);
    // Passing true makes %s and %c read UTF-16, which is the meaning of the wide routines.
    FormatCore(Format, Copy, O, true);
    va_end(Copy);
    return std::move(O.Text);
}

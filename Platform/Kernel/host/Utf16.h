/*
 * Utf16.h - the conversions between the kernel's UTF-16 names and the
 * host's UTF-8 text (registry files, log lines, the machine's reports, a
 * program's ANSI text). Host code: the stand-in and the machine convert
 * only through these two routines.
 *
 * Every UTF-16 sequence survives the round trip: a surrogate pair becomes
 * one four-byte character, and a lone surrogate, which a Windows name may
 * hold, is written in its three-byte form and read back as itself. A byte
 * that starts no well-formed sequence (a stray continuation byte, an
 * overlong or truncated sequence, a value past U+10FFFF) reads as U+FFFD,
 * one for each such byte.
 */
#pragma once

#include <string>
#include <string_view>

inline std::string Utf16ToUtf8(std::u16string_view Text)
{
    std::string Out;
    Out.reserve(Text.size());
    for (size_t I = 0; I < Text.size(); ++I) {
        char32_t Cp = Text[I];
        if (Cp >= 0xD800 && Cp < 0xDC00 && I + 1 < Text.size() && Text[I + 1] >= 0xDC00 && Text[I + 1] < 0xE000) {
            Cp = 0x10000 + ((Cp - 0xD800) << 10) + (Text[I + 1] - 0xDC00);
            ++I;
        }
        if (Cp < 0x80) {
            Out.push_back(static_cast<char>(Cp));
        } else if (Cp < 0x800) {
            Out.push_back(static_cast<char>(0xC0 | (Cp >> 6)));
            Out.push_back(static_cast<char>(0x80 | (Cp & 0x3F)));
        } else if (Cp < 0x10000) {
            Out.push_back(static_cast<char>(0xE0 | (Cp >> 12)));
            Out.push_back(static_cast<char>(0x80 | ((Cp >> 6) & 0x3F)));
            Out.push_back(static_cast<char>(0x80 | (Cp & 0x3F)));
        } else {
            Out.push_back(static_cast<char>(0xF0 | (Cp >> 18)));
            Out.push_back(static_cast<char>(0x80 | ((Cp >> 12) & 0x3F)));
            Out.push_back(static_cast<char>(0x80 | ((Cp >> 6) & 0x3F)));
            Out.push_back(static_cast<char>(0x80 | (Cp & 0x3F)));
        }
    }
    return Out;
}

inline std::u16string Utf8ToUtf16(std::string_view Text)
{
    std::u16string Out;
    Out.reserve(Text.size());
    size_t I = 0;
    while (I < Text.size()) {
        const unsigned char Lead = static_cast<unsigned char>(Text[I]);
        /* The continuation bytes a lead byte asks for, and the range the
           second byte must fall in so that the sequence is neither
           overlong nor past U+10FFFF. */
        size_t Extra = 0;
        unsigned char Low = 0x80, High = 0xBF;
        char32_t Cp = Lead;
        if (Lead >= 0xC2 && Lead <= 0xDF) {
            Extra = 1;
            Cp = Lead & 0x1F;
        } else if (Lead >= 0xE0 && Lead <= 0xEF) {
            Extra = 2;
            Cp = Lead & 0x0F;
            Low = Lead == 0xE0 ? 0xA0 : 0x80;
        } else if (Lead >= 0xF0 && Lead <= 0xF4) {
            Extra = 3;
            Cp = Lead & 0x07;
            Low = Lead == 0xF0 ? 0x90 : 0x80;
            High = Lead == 0xF4 ? 0x8F : 0xBF;
        } else if (Lead >= 0x80) {
            Cp = 0xFFFD;
        }
        bool WellFormed = I + Extra < Text.size();
        for (size_t K = 1; WellFormed && K <= Extra; ++K) {
            const unsigned char Next = static_cast<unsigned char>(Text[I + K]);
            WellFormed = K == 1 ? Next >= Low && Next <= High : (Next & 0xC0) == 0x80;
            Cp = (Cp << 6) | (Next & 0x3F);
        }
        if (!WellFormed) {
            Cp = 0xFFFD;
            Extra = 0;
        }
        I += Extra + 1;
        if (Cp >= 0x10000) {
            Out.push_back(static_cast<char16_t>(0xD800 + ((Cp - 0x10000) >> 10)));
            Out.push_back(static_cast<char16_t>(0xDC00 + ((Cp - 0x10000) & 0x3FF)));
        } else {
            Out.push_back(static_cast<char16_t>(Cp));
        }
    }
    return Out;
}

/*
 * RtlTests.cpp - string formatting, counted strings, lists and the debug
 * log of the stand-in kernel.
 */
#include <KernelTestFixture.h>

#include <ntstrsafe.h>

#include <Utf16.h>

#include <functional>
#include <string>

namespace {

class RtlTest : public KernelTest {};

// The copy stops at the first NUL, so a comparison checks both the text and where it ends.
std::u16string Text(const WCHAR *Buffer)
{
    return std::u16string(Buffer);
}

TEST_F(RtlTest, WideFormattingFollowsTheWindowsRules)
{
    // Captured by reference for the %wZ case.
    UNICODE_STRING Name = RTL_CONSTANT_STRING(u"Tavik");
    struct Case {
        const char *What;
        std::function<NTSTATUS(PWSTR, size_t)> Print; /* buffer, bytes */
        std::u16string Expected;
    } const Cases[] = {
        {"device ID", [](PWSTR B, size_t N) { return RtlStringCbPrintfW(B, N, u"%ws\\%ws_%02d", u"CORVANEL", u"Tavik", 1); },
         u"CORVANEL\\Tavik_01"},
        {"hardware ID", [](PWSTR B, size_t N) { return RtlStringCbPrintfW(B, N, u"%ws%02d", u"CORVANEL\\Tavik_", 1); },
         u"CORVANEL\\Tavik_01"},
        {"instance ID", [](PWSTR B, size_t N) { return RtlStringCchPrintfW(B, N / 2, u"%04d", 1); }, u"0001"},
        {"value name", [](PWSTR B, size_t N) { return RtlStringCbPrintfW(B, N, u"%ls%d%d%d", u"MixerTavik", 1, 1, 2); },
         u"MixerTavik112"},
        {"%s is UTF-16 in a wide format, %hs narrow",
         [](PWSTR B, size_t N) { return RtlStringCbPrintfW(B, N, u"%s/%hs/%S", u"w\u00e9", "n", "S"); }, u"w\u00e9/n/S"},
        {"narrow text is UTF-8",
         [](PWSTR B, size_t N) { return RtlStringCbPrintfW(B, N, u"%hs|%hs", "B\xC3\xBChne \xF0\x9D\x84\x9E", "\xFFx"); },
         u"B\u00FChne \xD834\xDD1E|\xFFFDx"},
        {"%wZ", [&Name](PWSTR B, size_t N) { return RtlStringCbPrintfW(B, N, u"[%wZ]", &Name); }, u"[Tavik]"},
        {"hex, width, sign",
         [](PWSTR B, size_t N) { return RtlStringCbPrintfW(B, N, u"%x %X %08X %5d|%-4i|%u", 0xbeefu, 0xbeefu, 0xC0000001u, -42, 7, 0xFFFFFFFFu); },
         u"beef BEEF C0000001   -42|7   |4294967295"},
        {"%l is 32-bit, %I64 and %ll 64-bit",
         [](PWSTR B, size_t N) { return RtlStringCbPrintfW(B, N, u"%ld %lx %I64d %llu", (LONG)-5, (ULONG)0x10, -5000000000LL, 5000000000ULL); },
         u"-5 10 -5000000000 5000000000"},
        {"%p", [](PWSTR B, size_t N) { return RtlStringCbPrintfW(B, N, u"%p", (PVOID)0xABCDEF); }, u"0000000000ABCDEF"},
        {"%c and %%", [](PWSTR B, size_t N) { return RtlStringCbPrintfW(B, N, u"%c%%", u'Z'); }, u"Z%"},
    };
    // The 0xFF fill leaves no chance zero in the buffer: a printer that forgets the terminator
    // shows up as extra 0xFFFF characters. The size passed is 128 bytes; the Cch case halves it to
    // a character count.
    for (const Case &C : Cases) {
        WCHAR Buffer[64];
        memset(Buffer, 0xFF, sizeof(Buffer));
        EXPECT_EQ(STATUS_SUCCESS, C.Print(Buffer, sizeof(Buffer))) << C.What;
        EXPECT_TRUE(Text(Buffer) == C.Expected) << C.What;
    }
}

// A plain TEST with no kernel fixture, since the conversions use no kernel state.
TEST(Utf16Test, NamesRoundTripAndBytesThatAreNotUtf8ReadAsReplacement)
{
    struct Case {
        const char *What;
        std::string Utf8;
        std::u16string Utf16;
    } const RoundTrips[] = {
        {"ASCII", "CORVANEL\\Tavik_01", u"CORVANEL\\Tavik_01"},
        {"two and three bytes", "B\xC3\xBChne \xE4\xB8\xAD", u"B\u00FChne \u4E2D"},
        {"a pair is one four-byte character", "\xF0\x9D\x84\x9E", u"\xD834\xDD1E"},
        {"lone surrogates keep their three-byte form", "\xED\xA0\x80x\xED\xB0\x80", u"\xD800x\xDC00"},
        {"the last character", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
        {"NUL inside", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const Case &C : RoundTrips) {
        EXPECT_EQ(Utf16ToUtf8(C.Utf16), C.Utf8) << C.What;
        EXPECT_TRUE(Utf8ToUtf16(C.Utf8) == C.Utf16) << C.What;
    }
    // Checked one way only, since the replacement character loses the original bytes. Each
    // rejected byte becomes its own U+FFFD rather than one per sequence.
    const Case BadBytes[] = {
        {"a stray continuation byte", "a\x80", u"a\xFFFD"},
        {"a truncated sequence", "\xE4\xB8", u"\xFFFD\xFFFD"},
        {"a lead byte before ASCII", "\xC3(", u"\xFFFD("},
        {"an overlong slash", "\xC0\xAF", u"\xFFFD\xFFFD"},
        {"an overlong three-byte form", "\xE0\x80\xAF", u"\xFFFD\xFFFD\xFFFD"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD"},
        {"bytes no UTF-8 uses", "\xFE\xFF", u"\xFFFD\xFFFD"},
    };
    for (const Case &C : BadBytes)
        EXPECT_TRUE(Utf8ToUtf16(C.Utf8) == C.Utf16) << C.What;
}

TEST_F(RtlTest, BoundedRoutinesTruncateAndRejectBadSizes)
{
    WCHAR Small[8];
    // Eight characters hold only 7 of the 11 in CORVANEL_01 plus the terminator, so the output is
    // truncated to CORVANE with an overflow status.
    EXPECT_EQ(STATUS_BUFFER_OVERFLOW, RtlStringCchPrintfW(Small, 8, u"%ws_%02d", u"CORVANEL", 1));
    EXPECT_TRUE(Text(Small) == u"CORVANE");
    EXPECT_EQ(STATUS_INVALID_PARAMETER, RtlStringCchPrintfW(Small, 0, u"x"));
    // Ten digits into eight characters keeps 0123456 and the terminator.
    EXPECT_EQ(STATUS_BUFFER_OVERFLOW, RtlStringCbCopyW(Small, sizeof(Small), u"0123456789"));
    EXPECT_TRUE(Text(Small) == u"0123456");

    // Preset to a non-zero value so the tests show the routine writes it: 5 on success and 0 on
    // failure.
    size_t Length = 99;
    EXPECT_EQ(STATUS_SUCCESS, RtlStringCchLengthW(u"Tavik", 6, &Length));
    EXPECT_EQ(5u, Length);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, RtlStringCchLengthW(u"Tavik", 5, &Length)); /* no terminator within 5 */
    EXPECT_EQ(0u, Length);
    // The Cb form counts bytes: 5 characters are 10 bytes.
    EXPECT_EQ(STATUS_SUCCESS, RtlStringCbLengthW(u"Tavik", 64, &Length));
    EXPECT_EQ(10u, Length);

    // MixerTavik is 10 characters, so it fits in 16 with its terminator.
    WCHAR Joined[16] = u"Mixer";
    EXPECT_EQ(STATUS_SUCCESS, RtlStringCchCatW(Joined, 16, u"Tavik"));
    EXPECT_TRUE(Text(Joined) == u"MixerTavik");
}

TEST_F(RtlTest, CountedStringsCompareCopyAndConvertGuids)
{
    UNICODE_STRING Upper, Lower, Longer;
    RtlInitUnicodeString(&Upper, u"CORVANEL\\TAVIK_01");
    RtlInitUnicodeString(&Lower, u"corvanel\\tavik_01");
    RtlInitUnicodeString(&Longer, u"corvanel\\tavik_012");
    // 17 characters are 34 bytes; MaximumLength adds 2 bytes for the terminator.
    EXPECT_EQ(34, Upper.Length);
    EXPECT_EQ(36, Upper.MaximumLength);
    EXPECT_EQ(0, RtlCompareUnicodeString(&Upper, &Lower, TRUE));
    // Compared case-sensitively, upper-case code units sort below lower-case ones.
    EXPECT_LT(RtlCompareUnicodeString(&Upper, &Lower, FALSE), 0);
    // A string that is a prefix of a longer one compares lower.
    EXPECT_LT(RtlCompareUnicodeString(&Lower, &Longer, TRUE), 0);
    EXPECT_TRUE(RtlEqualUnicodeString(&Upper, &Lower, TRUE));
    EXPECT_FALSE(RtlEqualUnicodeString(&Upper, &Lower, FALSE));

    WCHAR Buffer[8];
    // MaximumLength is 16 bytes, so the copy takes 16 of the source's 34 bytes, CORVANEL, with no
    // room for a terminator.
    UNICODE_STRING Copy = {0, sizeof(Buffer), Buffer};
    RtlCopyUnicodeString(&Copy, &Upper);
    EXPECT_EQ(sizeof(Buffer), Copy.Length); /* truncated to the destination */
    EXPECT_EQ(0, memcmp(Buffer, u"CORVANEL", sizeof(Buffer)));

    const GUID Guid = {0x52AE7F9B, 0x469C, 0x4A00, {0xA8, 0x1D, 0x95, 0x01, 0x45, 0x38, 0xCC, 0xC6}};
    UNICODE_STRING GuidText;
    ASSERT_EQ(STATUS_SUCCESS, RtlStringFromGUID(Guid, &GuidText));
    // Length is in bytes, so halving it gives the character count of the braced, upper-case text.
    EXPECT_TRUE(std::u16string(GuidText.Buffer, GuidText.Length / 2) == u"{52AE7F9B-469C-4A00-A81D-95014538CCC6}");
    GUID Parsed{};
    EXPECT_EQ(STATUS_SUCCESS, RtlGUIDFromString(&GuidText, &Parsed));
    EXPECT_TRUE(Parsed == Guid);
    RtlFreeUnicodeString(&GuidText);
    // Freeing the string also clears its Buffer pointer.
    EXPECT_EQ(nullptr, GuidText.Buffer);
}

TEST_F(RtlTest, ListHelpersKeepOrder)
{
    struct Node {
        LIST_ENTRY Link;
        int Value;
    } Nodes[4] = {{{}, 0}, {{}, 1}, {{}, 2}, {{}, 3}};
    LIST_ENTRY Head;
    InitializeListHead(&Head);
    EXPECT_TRUE(IsListEmpty(&Head));
    InsertTailList(&Head, &Nodes[1].Link);
    InsertTailList(&Head, &Nodes[2].Link);
    InsertHeadList(&Head, &Nodes[0].Link);
    InsertTailList(&Head, &Nodes[3].Link);
    // RemoveEntryList returns TRUE only when the list is left empty; here 0, 1 and 3 remain.
    EXPECT_FALSE(RemoveEntryList(&Nodes[2].Link));
    std::vector<int> Order;
    while (!IsListEmpty(&Head))
        Order.push_back(CONTAINING_RECORD(RemoveHeadList(&Head), Node, Link)->Value);
    EXPECT_EQ((std::vector<int>{0, 1, 3}), Order);
}

TEST_F(RtlTest, DebugPrintsAreCapturedWithComponentAndLevel)
{
    // Clearing first makes index 0 the first print below.
    KhLogClear();
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "No address in MessageDisPatch %i\n", 7);
    // The wide arguments are stored as UTF-8, and the surrogate pair becomes one four-byte
    // character, as the expected text shows.
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_TRACE_LEVEL, "child %ws status %X \u00e9%ws\n", u"CORVANEL\\Tavik_01",
               (ULONG)STATUS_NOT_SUPPORTED, u"\u4e2d\xD834\xDD1E");
    // KH_TRACE logs under the platform component and puts its tag and a colon before the text.
    KH_TRACE(DPFLTR_WARNING_LEVEL, "test", "platform note %d\n", 3);
    std::vector<KH_LOG_LINE> Lines = KhLogLines();
    ASSERT_EQ(3u, Lines.size());
    EXPECT_EQ(DPFLTR_IHVAUDIO_ID, Lines[0].Component);
    EXPECT_EQ((ULONG)DPFLTR_ERROR_LEVEL, Lines[0].Level);
    EXPECT_EQ("No address in MessageDisPatch 7\n", Lines[0].Text);
    EXPECT_EQ("child CORVANEL\\Tavik_01 status C00000BB \u00e9\u4e2d\U0001D11E\n", Lines[1].Text);
    EXPECT_EQ(KH_COMPONENT_PLATFORM, Lines[2].Component);
    EXPECT_EQ("test: platform note 3\n", Lines[2].Text);
    // Only the error-level line counts; the trace-level line of the same component does not.
    EXPECT_EQ(1u, KhLogErrorCount(DPFLTR_IHVAUDIO_ID));
}

} // namespace

/*
 * RegistryTests.cpp - the registry: a value a driver keeps in its driver key
 * survives a restart of the machine; ZwQueryValueKey's answers for buffers
 * too small for the fixed part, for the name or the data, and big enough;
 * the file keeps values of any type and any name; a damaged file loads what
 * it can within Windows' bounds, says what it dropped and is kept beside;
 * a change appends to the file rather than rewriting it.
 */
#include "MachineTestFixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// FixFunc keeps a start count in each device's driver key. The value is in registry.txt after the
// machine is destroyed, and a new machine on the same folder reads it back.
TEST_F(MachineTest, DriverKeyValueSurvivesARestartOfTheMachine)
{
    Boot();
    AddBus();
    // FixFuncStartCount reads the count kept for child 1, which this first start makes 1.
    EXPECT_EQ(FixFuncStartCount(1), 1u);
    std::u16string Instance = Child(1).InstancePath;
    std::u16string DriverKey = KhRegistryDriverKeyPath(Instance);
    // The driver key lies under the Class key of the media class GUID that Boot passes to
    // bindDriver for FixFunc.
    EXPECT_EQ(DriverKey.rfind(u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
                              u"{4d36e96c-e325-11ce-bfc1-08002be10318}\\",
                              0),
              0u);
    EXPECT_NE(DriverKey, KhRegistryDriverKeyPath(Child(2).InstancePath)) << "one driver key per device";

    // Destroying the machine unloads its drivers; Boot then makes a new machine on the same
    // Folder.
    Machine.reset();
    EXPECT_TRUE(std::filesystem::exists(Folder / "registry.txt"));
    Boot();
    AddBus();
    EXPECT_EQ(FixFuncStartCount(1), 2u) << "the start counted before the restart was read back";
    EXPECT_EQ(FixFuncStartCount(2), 2u);
    EXPECT_EQ(KhRegistryDriverKeyPath(Instance), DriverKey) << "the same device finds the same key";
}

// This is the kernel fixture alone, without a machine, for direct registry calls.
class RegistryTest : public KernelTest {
protected:
    /* A fresh key under \Registry\Machine\Software. */
    HANDLE CreateKey(const char16_t *Path)
    {
        UNICODE_STRING Name;
        RtlInitUnicodeString(&Name, Path);
        OBJECT_ATTRIBUTES Attributes;
        InitializeObjectAttributes(&Attributes, &Name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        HANDLE Key = nullptr;
        ULONG Disposition = 0;
        // On failure the test is marked failed and a null handle comes back.
        EXPECT_EQ(ZwCreateKey(&Key, KEY_ALL_ACCESS, &Attributes, 0, nullptr, 0, &Disposition), STATUS_SUCCESS);
        return Key;
    }
};

TEST_F(RegistryTest, QueryValueKeyReportsWhatDoesNotFit)
{
    HANDLE Key = CreateKey(u"\\Registry\\Machine\\Software\\Tavik");
    UNICODE_STRING Name = RTL_CONSTANT_STRING(u"Value"); /* 10 name bytes */
    const UCHAR Data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(ZwSetValueKey(Key, &Name, 0, REG_BINARY, (PVOID)Data, sizeof(Data)), STATUS_SUCCESS);

    /* Full: 20 fixed bytes, the name, the data at offset 32 (aligned); 40 in all.
       Partial: 12 fixed bytes, then the data; 20 in all. */
    struct CASE {
        // Basic information needs 12 fixed bytes plus the 10 name bytes, 22 in all. A length below
        // the fixed part expects STATUS_BUFFER_TOO_SMALL, a length from the fixed part up to one
        // byte short expects STATUS_BUFFER_OVERFLOW, and Required is the full size in every case.
        KEY_VALUE_INFORMATION_CLASS Class;
        ULONG Length;
        NTSTATUS Status;
        ULONG Required;
    } Cases[] = {
        {KeyValueFullInformation, 0, STATUS_BUFFER_TOO_SMALL, 40},
        {KeyValueFullInformation, 19, STATUS_BUFFER_TOO_SMALL, 40},
        {KeyValueFullInformation, 20, STATUS_BUFFER_OVERFLOW, 40},
        {KeyValueFullInformation, 39, STATUS_BUFFER_OVERFLOW, 40},
        {KeyValueFullInformation, 40, STATUS_SUCCESS, 40},
        {KeyValuePartialInformation, 11, STATUS_BUFFER_TOO_SMALL, 20},
        {KeyValuePartialInformation, 12, STATUS_BUFFER_OVERFLOW, 20},
        {KeyValuePartialInformation, 20, STATUS_SUCCESS, 20},
        {KeyValueBasicInformation, 21, STATUS_BUFFER_OVERFLOW, 22},
        {KeyValueBasicInformation, 22, STATUS_SUCCESS, 22},
    };
    for (const CASE &C : Cases) {
        SCOPED_TRACE(testing::Message() << "class " << C.Class << ", " << C.Length << " bytes");
        UCHAR Buffer[64];
        memset(Buffer, 0xCC, sizeof(Buffer));
        ULONG Required = 0;
        // A zero length passes a null buffer, since nothing may be written then.
        EXPECT_EQ(ZwQueryValueKey(Key, &Name, C.Class, C.Length ? Buffer : nullptr, C.Length, &Required), C.Status);
        EXPECT_EQ(Required, C.Required);
        // The 0xCC fill shows that no byte was written when even the fixed part did not fit.
        if (C.Status == STATUS_BUFFER_TOO_SMALL) {
            EXPECT_EQ(Buffer[0], 0xCC) << "nothing written";
            continue;
        }
        // On STATUS_BUFFER_OVERFLOW the header fields are checked, but the data must not have been
        // copied; it is there only when the whole answer fit.
        bool Whole = C.Status == STATUS_SUCCESS;
        if (C.Class == KeyValueFullInformation) {
            auto Info = (PKEY_VALUE_FULL_INFORMATION)Buffer;
            EXPECT_EQ(Info->Type, (ULONG)REG_BINARY);
            EXPECT_EQ(Info->DataLength, 8u);
            EXPECT_EQ(Info->NameLength, 10u);
            EXPECT_EQ(Info->DataOffset, 32u);
            EXPECT_EQ(memcmp(Buffer + 32, Data, 8) == 0, Whole);
        } else if (C.Class == KeyValuePartialInformation) {
            auto Info = (PKEY_VALUE_PARTIAL_INFORMATION)Buffer;
            EXPECT_EQ(Info->DataLength, 8u);
            EXPECT_EQ(memcmp(Info->Data, Data, 8) == 0, Whole);
        } else {
            EXPECT_EQ(((PKEY_VALUE_BASIC_INFORMATION)Buffer)->NameLength, 10u);
        }
    }

    UNICODE_STRING Missing = RTL_CONSTANT_STRING(u"Missing");
    UCHAR Buffer[64];
    ULONG Required = 0;
    EXPECT_EQ(ZwQueryValueKey(Key, &Missing, KeyValueFullInformation, Buffer, sizeof(Buffer), &Required),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwClose(Key), STATUS_SUCCESS);
    // The closed handle is refused by the query and by a second close.
    EXPECT_EQ(ZwQueryValueKey(Key, &Name, KeyValueFullInformation, Buffer, sizeof(Buffer), &Required),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwClose(Key), STATUS_INVALID_HANDLE);

    /* ZwCreateKey creates the last component only. */
    UNICODE_STRING Deep = RTL_CONSTANT_STRING(u"\\Registry\\Machine\\Software\\No\\Such");
    OBJECT_ATTRIBUTES Attributes;
    InitializeObjectAttributes(&Attributes, &Deep, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    EXPECT_EQ(ZwCreateKey(&Key, KEY_ALL_ACCESS, &Attributes, 0, nullptr, 0, nullptr), STATUS_OBJECT_NAME_NOT_FOUND);
}

// Each value must come back unchanged after the file is detached and attached again. The values
// have names with characters the file's text format uses, surrogate pairs and lone surrogates,
// empty data, or 304 bytes of data.
TEST_F(RegistryTest, FileKeepsValuesOfAnyTypeAndName)
{
    // Each process gets its own file, removed first so that no earlier run's file is read.
    std::string File = (std::filesystem::temp_directory_path() / ("tavik-registry-" + std::to_string(getpid()))).string();
    std::filesystem::remove(File);
    ASSERT_TRUE(KhRegistryAttachFile(File));
    // The key name holds a '%' and a tab, and the file separates fields with tabs, as GoodFile
    // below shows.
    HANDLE Key = CreateKey(u"\\Registry\\Machine\\Software\\Odd%Name\twith tab");
    struct VALUE {
        // The names are empty, hold '%', a newline and non-ASCII letters, or hold a surrogate pair
        // followed by a low and a high surrogate each alone. The data covers a REG_SZ and a
        // REG_DWORD with no bytes and a DWORD-typed value of 304 bytes.
        const char16_t *Name;
        ULONG Type;
        std::vector<UCHAR> Data;
    } Values[] = {
        {u"", REG_SZ, {'d', 0, 0, 0}},
        {u"100%\n\x00e9\x4e2d", REG_BINARY, {0, '\n', '%', 0xFF}},
        {u"clef \xD834\xDD1E, lone \xDC00\xD800", REG_SZ, {}},
        {u"Empty", REG_DWORD, {}},
        {u"MixerTavik112", REG_DWORD, std::vector<UCHAR>(304, 0x5A)},
    };
    for (VALUE &V : Values) {
        UNICODE_STRING Name;
        RtlInitUnicodeString(&Name, V.Name);
        ASSERT_EQ(ZwSetValueKey(Key, &Name, 0, V.Type, V.Data.data(), (ULONG)V.Data.size()), STATUS_SUCCESS);
    }
    ZwClose(Key);
    KhRegistryDetach();
    // Once the file is detached, the key is gone from memory, so the values read below can only
    // come from the file.
    EXPECT_FALSE(KhRegistryQueryValue(u"\\Registry\\Machine\\Software\\Odd%Name\twith tab", u"Empty", nullptr, nullptr));

    ASSERT_TRUE(KhRegistryAttachFile(File));
    for (VALUE &V : Values) {
        ULONG Type = 0;
        std::vector<UCHAR> Data;
        // The path is spelled in a different case, because keys are found case-insensitively.
        ASSERT_TRUE(KhRegistryQueryValue(u"\\REGISTRY\\machine\\software\\odd%name\twith tab", V.Name, &Type, &Data));
        EXPECT_EQ(Type, V.Type);
        EXPECT_EQ(Data, V.Data);
    }
    KhRegistryDetach();
    std::filesystem::remove(File);
}

/* ---- damaged files -------------------------------------------------------- */

class RegistryFileTest : public KernelTest {
protected:
    // Each test gets an empty folder for registry.txt and whatever is kept beside it.
    void SetUp() override
    {
        KernelTest::SetUp();
        Folder = std::filesystem::temp_directory_path() / ("tavik-registry-file-" + std::to_string(getpid()));
        std::filesystem::remove_all(Folder);
        std::filesystem::create_directories(Folder);
        File = (Folder / "registry.txt").string();
    }

    void TearDown() override
    {
        KhRegistryDetach();
        std::filesystem::remove_all(Folder);
        KernelTest::TearDown();
    }

    static std::string Read(const std::string &Path)
    {
        std::ifstream In(Path, std::ios::binary);
        std::stringstream Text;
        Text << In.rdbuf();
        return Text.str();
    }

    static void Write(const std::string &Path, const std::string &Text)
    {
        std::ofstream(Path, std::ios::binary | std::ios::trunc) << Text;
    }

    // This reports whether the value exists, and copies its data out when Data is given.
    static bool Holds(const char16_t *Key, const char16_t *Value, std::vector<UCHAR> *Data = nullptr)
    {
        return KhRegistryQueryValue(Key, Value, nullptr, Data) != FALSE;
    }

    std::filesystem::path Folder;
    std::string File;
};

// The path is upper case, as GoodFile writes the key.
constexpr const char16_t *kMixerKey = u"\\REGISTRY\\MACHINE\\SOFTWARE\\Tavik";

/* A file as this registry writes it, with the MixerState-like value the
 * damage must not take along. */
std::string GoodFile(const char *Header = "TAVIK-REGISTRY 2", bool Units = true)
{
    std::string End = Units ? "E\n" : "";
    // The value line holds, separated by tabs, V and the name, type 3 (REG_BINARY), a 0, and the
    // five data bytes as hex.
    return std::string(Header) + "\nK \\REGISTRY\n" + End + "K \\REGISTRY\\MACHINE\n" + End +
           "K \\REGISTRY\\MACHINE\\SOFTWARE\\Tavik\nV MixerTavik112\t3\t0\t0102030405\n" + End;
}

// This builds one key line with Levels components below \REGISTRY, each named Name; for example
// DeepKey(2) gives K \REGISTRY\a\a.
std::string DeepKey(size_t Levels, const std::string &Name = "a")
{
    std::string Line = "K \\REGISTRY";
    for (size_t I = 0; I < Levels; I++) {
        Line += "\\" + Name;
    }
    return Line + "\n";
}

/* Each damaged file boots at once with what could be read: the damage is
 * named line by line, the file as read is kept beside, and the file is
 * rewritten so that the next load is clean. */
TEST_F(RegistryFileTest, ADamagedFileLoadsWhatItCanAndSaysWhatItDropped)
{
    // The name has 16384 characters, one past the 16383 the load accepts.
    const std::string Value16384 = "V " + std::string(16384, 'n') + "\t3\t0\t01\n";
    struct CASE {
        const char *Name;
        std::string Text;
        bool Mixer;          /* the value survives */
        const char *Report;  /* in the report; null: a clean load */
    } Cases[] = {
        {"a key 600 levels deep", GoodFile() + DeepKey(600) + "E\n", true,
         "line 9: the key lies deeper than 512 levels"},
        {"a key 20,000 levels deep", GoodFile() + DeepKey(20000) + "V x\t4\t0\t00000000\nE\n", true,
         "line 9: the key lies deeper than 512 levels; line 10: a value of a dropped key"},
        {"a key 512 levels deep", GoodFile() + DeepKey(512) + "E\n", true, nullptr},
        {"a key name of 256 characters", GoodFile() + DeepKey(1, std::string(256, 'k')) + "E\n", true,
         "1 to 255 characters"},
        {"a path longer than a UNICODE_STRING", GoodFile() + DeepKey(200, std::string(200, 'k')) + "E\n", true,
         "longer than 32767 characters"},
        {"a value name of 16384 characters", GoodFile() + "K \\REGISTRY\\X\n" + Value16384 + "E\n", true,
         "line 10: a value name longer than 16383 characters"},
        {"a line of 3 MB", GoodFile() + "K \\REGISTRY\\X\nV big\t3\t0\t" + std::string(3 << 20, '0') + "\nE\n",
         true, "line 10: a line longer than any the registry can hold"},
        {"odd hex and a stray line", GoodFile() + "K \\REGISTRY\\X\nV odd\t3\t0\t012\nQ what\nE\n", true,
         "line 10: a malformed value line; line 11: a line that is neither a key nor a value"},
        {"a unit cut short", GoodFile() + "K \\REGISTRY\\X\nV cut\t3\t0\t0102\n", true,
         "lines 9-10: a unit cut short at the end of the file"},
        {"a unit cut inside a line", GoodFile() + "K \\REGISTRY\\X\nV cut\t3\t0\t01", true,
         "lines 9-10: a unit cut short at the end of the file"},
        {"the value's own unit cut short", GoodFile().substr(0, GoodFile().size() - 2), false,
         "lines 6-7: a unit cut short at the end of the file"},
        {"an older file cut inside its last line", GoodFile("TAVIK-REGISTRY 1", false) + "V cut\t3\t0\t01", true,
         "line 6: a line cut short at the end of the file"},
        {"an older file", GoodFile("TAVIK-REGISTRY 1", false), true, nullptr},
        {"no registry file", "PK\x03\x04 something else\n", false, "is no registry file"},
    };
    // Each case starts from an empty folder, so a .damaged copy left by an earlier case does not
    // count.
    for (const CASE &Case : Cases) {
        SCOPED_TRACE(Case.Name);
        std::filesystem::remove_all(Folder);
        std::filesystem::create_directories(Folder);
        Write(File, Case.Text);
        std::string Report;
        // The attach fails only for the text that is no registry file; every damaged file still
        // loads.
        EXPECT_EQ(KhRegistryAttachFile(File, &Report) != FALSE, strcmp(Case.Name, "no registry file") != 0);
        EXPECT_EQ(Holds(kMixerKey, u"MixerTavik112"), Case.Mixer);
        if (Case.Report == nullptr) {
            EXPECT_EQ(Report, "");
            EXPECT_FALSE(std::filesystem::exists(File + ".damaged"));
        } else {
            EXPECT_NE(Report.find(Case.Report), std::string::npos) << Report.substr(0, 400);
            // The report names the copy File.damaged, which must hold the text exactly as it was
            // read.
            EXPECT_NE(Report.find("kept as " + File + ".damaged"), std::string::npos) << Report.substr(0, 400);
            EXPECT_EQ(Read(File + ".damaged"), Case.Text);
        }
        KhRegistryDetach();
        // Report is set to x so that the check below proves the second attach cleared it.
        Report = "x";
        EXPECT_TRUE(KhRegistryAttachFile(File, &Report));
        EXPECT_EQ(Report, "") << "the file was written anew";
        EXPECT_EQ(Holds(kMixerKey, u"MixerTavik112"), Case.Mixer);
        KhRegistryDetach();
    }

    /* A second damaged file does not take the place of the first. */
    Write(File, GoodFile() + "junk\n");
    ASSERT_TRUE(KhRegistryAttachFile(File));
    EXPECT_TRUE(std::filesystem::exists(File + ".damaged.2"));
}

/* What the file cannot hold is refused when it is made, too. */
TEST_F(RegistryFileTest, KeysAndValuesBeyondTheBoundsAreRefused)
{
    // Keys deeper than 512 levels, key names over 255 characters and value names over 16383
    // characters are refused when created. What stays within these bounds loads back with an empty
    // report.
    ASSERT_TRUE(KhRegistryAttachFile(File));
    std::u16string Path = u"\\Registry\\Machine\\Software\\Deep";
    // Machine, Software and Deep are levels 1 to 3 below \Registry. The loop adds levels 4 to 512,
    // so Path is exactly 512 deep, and one more \d makes 513.
    for (size_t Level = 4; Level <= 512; Level++) {
        Path += u"\\d";
    }
    ASSERT_EQ(KhRegistrySetValue(Path, u"Here", REG_DWORD, "\1\0\0\0", 4), STATUS_SUCCESS);
    EXPECT_EQ(KhRegistrySetValue(Path + u"\\d", u"Here", REG_DWORD, "\1\0\0\0", 4), STATUS_OBJECT_PATH_INVALID);

    UNICODE_STRING Name;
    OBJECT_ATTRIBUTES Attributes;
    HANDLE Key = nullptr;
    // A 256-character component is refused, and after pop_back the 255-character one is accepted.
    std::u16string Long = u"\\Registry\\Machine\\Software\\" + std::u16string(256, u'k');
    RtlInitUnicodeString(&Name, Long.c_str());
    InitializeObjectAttributes(&Attributes, &Name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    EXPECT_EQ(ZwCreateKey(&Key, KEY_ALL_ACCESS, &Attributes, 0, nullptr, 0, nullptr), STATUS_INVALID_PARAMETER);
    Long.pop_back();
    // Attributes still points at Name, so re-initialising Name is enough for the second
    // ZwCreateKey.
    RtlInitUnicodeString(&Name, Long.c_str());
    ASSERT_EQ(ZwCreateKey(&Key, KEY_ALL_ACCESS, &Attributes, 0, nullptr, 0, nullptr), STATUS_SUCCESS);
    // A value name of 16384 characters is refused, and one of 16383 is accepted.
    std::u16string ValueName(16384, u'v');
    RtlInitUnicodeString(&Name, ValueName.c_str());
    ULONG Data = 1;
    EXPECT_EQ(ZwSetValueKey(Key, &Name, 0, REG_DWORD, &Data, sizeof(Data)), STATUS_INVALID_PARAMETER);
    ValueName.pop_back();
    RtlInitUnicodeString(&Name, ValueName.c_str());
    EXPECT_EQ(ZwSetValueKey(Key, &Name, 0, REG_DWORD, &Data, sizeof(Data)), STATUS_SUCCESS);
    ZwClose(Key);

    /* What was made loads again whole. */
    KhRegistryDetach();
    std::string Report;
    ASSERT_TRUE(KhRegistryAttachFile(File, &Report));
    EXPECT_EQ(Report, "");
    EXPECT_TRUE(Holds(Path.c_str(), u"Here"));
}

/* A change appends its key's unit instead of rewriting the tree; the file
 * is written whole again once the units outgrow it, and a unit cut short
 * by a crash loses that change alone. */
TEST_F(RegistryFileTest, ChangesAppendAndTheFileStaysBounded)
{
    ASSERT_TRUE(KhRegistryAttachFile(File));
    // Fifty keys, KeyAA, KeyBA through KeyXB, give the file some size; key 27, for example, is
    // KeyBB.
    for (int Key = 0; Key < 50; Key++) {
        std::u16string Path = u"\\Registry\\Machine\\Software\\Key" + std::u16string(1, u'A' + Key % 26) +
                              std::u16string(1, u'A' + Key / 26);
        ASSERT_EQ(KhRegistrySetValue(Path, u"V", REG_DWORD, "\0\0\0\0", 4), STATUS_SUCCESS);
    }
    // This is the size with all fifty keys, before any appended change.
    size_t Whole = std::filesystem::file_size(File);
    size_t Largest = 0;
    for (ULONG Round = 1; Round <= 5000; Round++) {
        ASSERT_EQ(KhRegistrySetValue(kMixerKey, u"MixerTavik112", REG_BINARY, &Round, sizeof(Round)), STATUS_SUCCESS);
        // Largest is the biggest size seen over 5000 changes to the same value.
        Largest = std::max<size_t>(Largest, std::filesystem::file_size(File));
        if (Round == 1) {
            EXPECT_LT(std::filesystem::file_size(File) - Whole, 200u) << "one small unit appended";
        }
    }
    // The bound is twice the larger of Whole and 64 KiB, plus 200 bytes for one more unit.
    EXPECT_LE(Largest, 2 * std::max<size_t>(Whole, 64 * 1024) + 200);

    /* A kill in the middle of an append leaves its unit cut short. */
    ULONG Round = 5000;
    size_t Before;
    // This repeats until a change leaves the file no smaller, that is until the last change was
    // appended rather than written whole. Cutting 3 bytes then damages only that unit.
    do {
        Before = std::filesystem::file_size(File);
        Round++;
        ASSERT_EQ(KhRegistrySetValue(kMixerKey, u"MixerTavik112", REG_BINARY, &Round, sizeof(Round)), STATUS_SUCCESS);
    } while (std::filesystem::file_size(File) < Before);
    std::filesystem::resize_file(File, std::filesystem::file_size(File) - 3);
    KhRegistryDetach();
    std::string Report;
    ASSERT_TRUE(KhRegistryAttachFile(File, &Report));
    EXPECT_NE(Report.find("a unit cut short at the end of the file"), std::string::npos) << Report;
    std::vector<UCHAR> Data;
    ASSERT_TRUE(Holds(kMixerKey, u"MixerTavik112", &Data));
    ULONG Last = 0;
    ASSERT_EQ(Data.size(), sizeof(Last));
    memcpy(&Last, Data.data(), sizeof(Last));
    // Round - 1 is the change made just before the cut one.
    EXPECT_EQ(Last, Round - 1) << "the change before the cut one";
}

/* A pipe where the file should be is no file: no boot waits on it. */
TEST_F(RegistryFileTest, APipeInPlaceOfTheFileIsNotWaitedFor)
{
    // Opening a FIFO for reading blocks until a writer appears, so the attach must refuse it
    // instead of waiting.
    ASSERT_EQ(mkfifo(File.c_str(), 0600), 0);
    std::string Report;
    EXPECT_FALSE(KhRegistryAttachFile(File, &Report));
    EXPECT_NE(Report.find("cannot be read as a file"), std::string::npos) << Report;
    // After the refused attach, setting a value still succeeds.
    EXPECT_EQ(KhRegistrySetValue(kMixerKey, u"MixerTavik112", REG_DWORD, "\0\0\0\0", 4), STATUS_SUCCESS);
}

} // namespace

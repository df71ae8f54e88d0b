/*
 * RegistryTests.cpp - the registry: a value a driver keeps in its driver key
 * survives a restart of the machine; ZwQueryValueKey's answers for buffers
 * too small for the fixed part, for the name or the data, and big enough;
 * the file keeps values of any type and any name.
 */
#include "MachineTestFixture.h"

#include <unistd.h>

namespace {

TEST_F(MachineTest, DriverKeyValueSurvivesARestartOfTheMachine)
{
    Boot();
    AddBus();
    EXPECT_EQ(FixFuncStartCount(1), 1u);
    std::u16string Instance = Child(1).InstancePath;
    std::u16string DriverKey = KhRegistryDriverKeyPath(Instance);
    EXPECT_EQ(DriverKey.rfind(u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
                              u"{4d36e96c-e325-11ce-bfc1-08002be10318}\\",
                              0),
              0u);
    EXPECT_NE(DriverKey, KhRegistryDriverKeyPath(Child(2).InstancePath)) << "one driver key per device";

    Machine.reset();
    EXPECT_TRUE(std::filesystem::exists(Folder / "registry.txt"));
    Boot();
    AddBus();
    EXPECT_EQ(FixFuncStartCount(1), 2u) << "the start counted before the restart was read back";
    EXPECT_EQ(FixFuncStartCount(2), 2u);
    EXPECT_EQ(KhRegistryDriverKeyPath(Instance), DriverKey) << "the same device finds the same key";
}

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
        EXPECT_EQ(ZwQueryValueKey(Key, &Name, C.Class, C.Length ? Buffer : nullptr, C.Length, &Required), C.Status);
        EXPECT_EQ(Required, C.Required);
        if (C.Status == STATUS_BUFFER_TOO_SMALL) {
            EXPECT_EQ(Buffer[0], 0xCC) << "nothing written";
            continue;
        }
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
    EXPECT_EQ(ZwQueryValueKey(Key, &Name, KeyValueFullInformation, Buffer, sizeof(Buffer), &Required),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwClose(Key), STATUS_INVALID_HANDLE);

    /* ZwCreateKey creates the last component only. */
    UNICODE_STRING Deep = RTL_CONSTANT_STRING(u"\\Registry\\Machine\\Software\\No\\Such");
    OBJECT_ATTRIBUTES Attributes;
    InitializeObjectAttributes(&Attributes, &Deep, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    EXPECT_EQ(ZwCreateKey(&Key, KEY_ALL_ACCESS, &Attributes, 0, nullptr, 0, nullptr), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryTest, FileKeepsValuesOfAnyTypeAndName)
{
    std::string File = (std::filesystem::temp_directory_path() / ("tavik-registry-" + std::to_string(getpid()))).string();
    std::filesystem::remove(File);
    ASSERT_TRUE(KhRegistryAttachFile(File));
    HANDLE Key = CreateKey(u"\\Registry\\Machine\\Software\\Odd%Name\twith tab");
    struct VALUE {
        const char16_t *Name;
        ULONG Type;
        std::vector<UCHAR> Data;
    } Values[] = {
        {u"", REG_SZ, {'d', 0, 0, 0}},
        {u"100%\n\x00e9\x4e2d", REG_BINARY, {0, '\n', '%', 0xFF}},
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
    EXPECT_FALSE(KhRegistryQueryValue(u"\\Registry\\Machine\\Software\\Odd%Name\twith tab", u"Empty", nullptr, nullptr));

    ASSERT_TRUE(KhRegistryAttachFile(File));
    for (VALUE &V : Values) {
        ULONG Type = 0;
        std::vector<UCHAR> Data;
        ASSERT_TRUE(KhRegistryQueryValue(u"\\REGISTRY\\machine\\software\\odd%name\twith tab", V.Name, &Type, &Data));
        EXPECT_EQ(Type, V.Type);
        EXPECT_EQ(Data, V.Data);
    }
    KhRegistryDetach();
    std::filesystem::remove(File);
}

} // namespace

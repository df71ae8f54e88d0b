/*
 * Registry.cpp - the registry of the stand-in kernel: keys and values of any
 * type under \Registry, the Zw key routines with kernel or process handles,
 * and write-through persistence to a file in the machine's state folder.
 * Host code; the exported routines run in the driver's calling thread at
 * PASSIVE_LEVEL.
 *
 * The file is plain text, one key per "K" line followed by its values ("V"
 * lines: name, type, title index, data in hex), rewritten whole after every
 * change of a non-volatile key (it is small), through a temporary file and a
 * rename so that a crash never leaves half a registry.
 */
#include "SystemPrivate.h"

#include <stdio.h>

#include <charconv>
#include <map>
#include <memory>
#include <vector>

namespace {

void DeleteKeyObject(PVOID Body);

} // namespace

OBJECT_TYPE ObpKeyType = {{"Key", DeleteKeyObject}, nullptr};

namespace {

struct REG_VALUE {
    std::u16string Name;
    ULONG Type;
    ULONG TitleIndex;
    std::vector<UCHAR> Data;
};

struct REG_KEY {
    std::u16string Name;
    REG_KEY *Parent = nullptr;
    bool Volatile = false;
    std::map<std::u16string, std::unique_ptr<REG_KEY>> Children; /* by upcased name */
    std::vector<REG_VALUE> Values;                               /* in creation order */
};

/* The pool body behind a key handle. */
struct KEY_OBJECT {
    REG_KEY *Key;
};

struct CM_STATE {
    std::recursive_mutex Lock;
    std::unique_ptr<REG_KEY> Root;
    std::string File; /* empty: not persisted */
    bool WritesHeld = false;
    bool Unwritten = false; /* changes made while writes were held */
};

void DeleteKeyObject(PVOID Body)
{
    PoolFree(Body, KH_TAG_KEY, TRUE, nullptr);
}

CM_STATE &Cm()
{
    static CM_STATE *State = new CM_STATE;
    return *State;
}

REG_KEY *Child(REG_KEY *Key, const std::u16string &Name)
{
    auto It = Key->Children.find(UpcaseWide(Name));
    return It == Key->Children.end() ? nullptr : It->second.get();
}

REG_KEY *AddChild(REG_KEY *Key, const std::u16string &Name, bool Volatile)
{
    auto Node = std::make_unique<REG_KEY>();
    Node->Name = Name;
    Node->Parent = Key;
    Node->Volatile = Volatile;
    REG_KEY *Raw = Node.get();
    Key->Children[UpcaseWide(Name)] = std::move(Node);
    return Raw;
}

REG_VALUE *FindValue(REG_KEY *Key, const std::u16string &Name)
{
    std::u16string Wanted = UpcaseWide(Name);
    for (REG_VALUE &V : Key->Values)
        if (UpcaseWide(V.Name) == Wanted)
            return &V;
    return nullptr;
}

std::vector<std::u16string> SplitPath(const std::u16string &Path)
{
    std::vector<std::u16string> Parts;
    std::u16string Part;
    for (char16_t C : Path) {
        if (C == u'\\') {
            if (!Part.empty())
                Parts.push_back(Part);
            Part.clear();
        } else {
            Part += C;
        }
    }
    if (!Part.empty())
        Parts.push_back(Part);
    return Parts;
}

std::u16string KeyPath(const REG_KEY *Key)
{
    std::u16string Path;
    for (; Key != nullptr; Key = Key->Parent)
        Path = u"\\" + Key->Name + Path;
    return Path;
}

void Skeleton(CM_STATE &S)
{
    S.Root = std::make_unique<REG_KEY>();
    S.Root->Name = u"REGISTRY";
    REG_KEY *Machine = AddChild(S.Root.get(), u"MACHINE", false);
    AddChild(S.Root.get(), u"USER", false);
    REG_KEY *System = AddChild(Machine, u"SYSTEM", false);
    AddChild(Machine, u"SOFTWARE", false);
    REG_KEY *ControlSet = AddChild(System, u"CurrentControlSet", false);
    AddChild(ControlSet, u"Services", false);
    AddChild(ControlSet, u"Enum", false);
    AddChild(AddChild(ControlSet, u"Control", false), u"Class", false);
}

CM_STATE &Ready()
{
    CM_STATE &S = Cm();
    if (S.Root == nullptr)
        Skeleton(S);
    return S;
}

/* ---- persistence ------------------------------------------------------ */

std::string Escape(const std::string &Text)
{
    std::string Out;
    for (unsigned char C : Text) {
        if (C == '%' || C == '\n' || C == '\r' || C == '\t') {
            char Hex[4];
            snprintf(Hex, sizeof(Hex), "%%%02X", C);
            Out += Hex;
        } else {
            Out += (char)C;
        }
    }
    return Out;
}

/* Two hex digits at Text; -1 when they are none. */
int HexByte(const char *Text)
{
    unsigned Value = 0;
    auto Result = std::from_chars(Text, Text + 2, Value, 16);
    return Result.ec == std::errc() && Result.ptr == Text + 2 ? (int)Value : -1;
}

bool Unescape(const std::string &Text, std::string *Out)
{
    Out->clear();
    for (size_t I = 0; I < Text.size(); ++I) {
        if (Text[I] != '%') {
            *Out += Text[I];
            continue;
        }
        int Byte = I + 2 < Text.size() ? HexByte(Text.c_str() + I + 1) : -1;
        if (Byte < 0)
            return false;
        *Out += (char)Byte;
        I += 2;
    }
    return true;
}

void SaveKey(FILE *F, const REG_KEY *Key)
{
    if (Key->Volatile)
        return;
    fprintf(F, "K %s\n", Escape(Utf16ToUtf8(KeyPath(Key))).c_str());
    for (const REG_VALUE &V : Key->Values) {
        fprintf(F, "V %s\t%u\t%u\t", Escape(Utf16ToUtf8(V.Name)).c_str(), V.Type, V.TitleIndex);
        for (UCHAR B : V.Data)
            fprintf(F, "%02x", B);
        fputc('\n', F);
    }
    for (const auto &Entry : Key->Children)
        SaveKey(F, Entry.second.get());
}

/* Writes the whole registry through; called with the lock held. */
void Persist(CM_STATE &S)
{
    if (S.File.empty())
        return;
    if (S.WritesHeld) {
        S.Unwritten = true;
        return;
    }
    S.Unwritten = false;
    std::string Temporary = S.File + ".tmp";
    FILE *F = fopen(Temporary.c_str(), "w");
    if (F == nullptr) {
        KH_TRACE(DPFLTR_ERROR_LEVEL, "registry", "cannot write %s\n", Temporary.c_str());
        return;
    }
    fputs("TAVIK-REGISTRY 1\n", F);
    SaveKey(F, S.Root.get());
    bool Written = fflush(F) == 0;
    Written = fclose(F) == 0 && Written;
    if (!Written || rename(Temporary.c_str(), S.File.c_str()) != 0)
        KH_TRACE(DPFLTR_ERROR_LEVEL, "registry", "cannot replace %s\n", S.File.c_str());
}

REG_KEY *CreatePath(REG_KEY *Root, const std::vector<std::u16string> &Parts, size_t First, bool Volatile)
{
    REG_KEY *Key = Root;
    for (size_t I = First; I < Parts.size(); ++I) {
        REG_KEY *Next = Child(Key, Parts[I]);
        Key = Next != nullptr ? Next : AddChild(Key, Parts[I], Volatile);
    }
    return Key;
}

bool Load(CM_STATE &S, FILE *F)
{
    char *Line = nullptr;
    size_t Capacity = 0;
    ssize_t Length;
    REG_KEY *Key = nullptr;
    bool Ok = true;
    bool First = true;
    while (Ok && (Length = getline(&Line, &Capacity, F)) >= 0) {
        std::string Text(Line, (size_t)Length);
        if (!Text.empty() && Text.back() == '\n')
            Text.pop_back();
        if (First) {
            Ok = Text == "TAVIK-REGISTRY 1";
            First = false;
            continue;
        }
        std::string Decoded;
        if (Text.rfind("K ", 0) == 0) {
            Ok = Unescape(Text.substr(2), &Decoded);
            std::vector<std::u16string> Parts = SplitPath(Utf8ToUtf16(Decoded));
            Ok = Ok && !Parts.empty() && UpcaseWide(Parts[0]) == u"REGISTRY";
            if (Ok)
                Key = CreatePath(S.Root.get(), Parts, 1, false);
        } else if (Text.rfind("V ", 0) == 0 && Key != nullptr) {
            size_t Tab1 = Text.find('\t', 2);
            size_t Tab2 = Tab1 == std::string::npos ? Tab1 : Text.find('\t', Tab1 + 1);
            size_t Tab3 = Tab2 == std::string::npos ? Tab2 : Text.find('\t', Tab2 + 1);
            Ok = Tab3 != std::string::npos && Unescape(Text.substr(2, Tab1 - 2), &Decoded);
            if (!Ok)
                break;
            REG_VALUE Value;
            Value.Name = Utf8ToUtf16(Decoded);
            Value.Type = (ULONG)strtoul(Text.c_str() + Tab1 + 1, nullptr, 10);
            Value.TitleIndex = (ULONG)strtoul(Text.c_str() + Tab2 + 1, nullptr, 10);
            std::string Hex = Text.substr(Tab3 + 1);
            Ok = Hex.size() % 2 == 0;
            for (size_t I = 0; Ok && I < Hex.size(); I += 2) {
                int Byte = HexByte(Hex.c_str() + I);
                Ok = Byte >= 0;
                Value.Data.push_back((UCHAR)Byte);
            }
            if (REG_VALUE *Existing = FindValue(Key, Value.Name))
                *Existing = Value;
            else
                Key->Values.push_back(Value);
        } else if (!Text.empty()) {
            Ok = false;
        }
    }
    free(Line);
    return Ok && !First;
}

/* ---- key handles ------------------------------------------------------- */

/* The key behind a handle. Keys live as long as the registry, so the
   reference taken for the lookup is not kept. */
NTSTATUS KeyFromHandle(HANDLE Handle, REG_KEY **Key)
{
    PEPROCESS Process = PspCurrentProcess();
    PVOID Object = nullptr;
    NTSTATUS Status =
        ObpReferenceHandle(ObpIsKernelHandle(Handle) ? nullptr : Process, Handle, &ObpKeyType, &Object, nullptr);
    if (!NT_SUCCESS(Status))
        return Status == STATUS_OBJECT_TYPE_MISMATCH ? STATUS_OBJECT_TYPE_MISMATCH : STATUS_INVALID_HANDLE;
    *Key = ((KEY_OBJECT *)Object)->Key;
    ObfDereferenceObject(Object);
    return STATUS_SUCCESS;
}

/* The key and the named value behind a handle, for the value routines. */
NTSTATUS ValueFromHandle(HANDLE Handle, PUNICODE_STRING ValueName, REG_KEY **Key, REG_VALUE **Value)
{
    NTSTATUS Status = KeyFromHandle(Handle, Key);
    if (!NT_SUCCESS(Status))
        return Status;
    *Value = FindValue(*Key, WideFromUnicodeString(ValueName));
    return *Value != nullptr ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS OpenKeyObject(REG_KEY *Key, PEPROCESS Owner, ACCESS_MASK Access, PVOID Site, HANDLE *Handle)
{
    auto Body = (KEY_OBJECT *)PoolAllocate(KH_POOL::NonPaged, sizeof(KEY_OBJECT), KH_TAG_KEY, Site, TRUE);
    if (Body == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    Body->Key = Key;
    KhObjectRegister(Body, &ObpKeyType.Host);
    NTSTATUS Status = ObpInsertHandle(Owner, Body, Access, Handle);
    if (!NT_SUCCESS(Status))
        ObfDereferenceObject(Body);
    return Status;
}

/* ZwCreateKey and ZwOpenKey: the last component is created when Create is
   set, every other one must exist, as on Windows. */
NTSTATUS OpenOrCreate(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      bool Create, ULONG CreateOptions, PULONG Disposition, PVOID Site)
{
    *KeyHandle = nullptr;
    if (ObjectAttributes == nullptr)
        return STATUS_INVALID_PARAMETER;
    std::u16string Path = WideFromUnicodeString(ObjectAttributes->ObjectName);
    REG_KEY *Base = nullptr;
    CM_STATE &S = Ready();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    if (ObjectAttributes->RootDirectory != nullptr) {
        NTSTATUS Status = KeyFromHandle(ObjectAttributes->RootDirectory, &Base);
        if (!NT_SUCCESS(Status))
            return Status;
    }
    std::vector<std::u16string> Parts = SplitPath(Path);
    size_t First = 0;
    if (Base == nullptr) {
        if (Path.empty() || Path[0] != u'\\' || Parts.empty() || UpcaseWide(Parts[0]) != u"REGISTRY")
            return STATUS_OBJECT_PATH_INVALID;
        Base = S.Root.get();
        First = 1;
    }
    REG_KEY *Key = Base;
    bool Created = false;
    for (size_t I = First; I < Parts.size(); ++I) {
        REG_KEY *Next = Child(Key, Parts[I]);
        if (Next == nullptr) {
            if (!Create || I + 1 != Parts.size())
                return STATUS_OBJECT_NAME_NOT_FOUND;
            Next = AddChild(Key, Parts[I], (CreateOptions & REG_OPTION_VOLATILE) != 0 || Key->Volatile);
            Created = true;
        }
        Key = Next;
    }
    NTSTATUS Status = OpenKeyObject(Key, ObpHandleOwnerForCreate(ObjectAttributes->Attributes), DesiredAccess, Site,
                                    KeyHandle);
    if (!NT_SUCCESS(Status))
        return Status;
    if (Disposition != nullptr)
        *Disposition = Created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    if (Created && !Key->Volatile)
        Persist(S);
    return STATUS_SUCCESS;
}

REG_KEY *ResolveHostPath(CM_STATE &S, const std::u16string &KeyPath, bool Create)
{
    std::vector<std::u16string> Parts = SplitPath(KeyPath);
    if (Parts.empty() || UpcaseWide(Parts[0]) != u"REGISTRY")
        return nullptr;
    if (Create)
        return CreatePath(S.Root.get(), Parts, 1, false);
    REG_KEY *Key = S.Root.get();
    for (size_t I = 1; Key != nullptr && I < Parts.size(); ++I)
        Key = Child(Key, Parts[I]);
    return Key;
}

void StoreValue(REG_KEY *Key, const std::u16string &Name, ULONG TitleIndex, ULONG Type, const void *Data,
                ULONG DataSize)
{
    REG_VALUE *Value = FindValue(Key, Name);
    if (Value == nullptr) {
        Key->Values.push_back(REG_VALUE{Name, Type, TitleIndex, {}});
        Value = &Key->Values.back();
    }
    Value->Type = Type;
    Value->TitleIndex = TitleIndex;
    Value->Data.assign((const UCHAR *)Data, (const UCHAR *)Data + DataSize);
}

} // namespace

/* ---- strings -------------------------------------------------------------- */

std::u16string Utf8ToUtf16(const std::string &Text)
{
    std::u16string Out;
    for (size_t I = 0; I < Text.size();) {
        unsigned char C = (unsigned char)Text[I];
        size_t Extra = C < 0x80 ? 0 : (C >> 5) == 6 ? 1 : (C >> 4) == 14 ? 2 : (C >> 3) == 30 ? 3 : 0;
        char32_t Cp = Extra == 0 ? C : Extra == 1 ? (C & 0x1F) : Extra == 2 ? (C & 0x0F) : (C & 0x07);
        if (I + Extra >= Text.size())
            break; /* truncated sequence */
        for (size_t K = 1; K <= Extra; ++K)
            Cp = (Cp << 6) | ((unsigned char)Text[I + K] & 0x3F);
        I += Extra + 1;
        if (Cp >= 0x10000) {
            Cp -= 0x10000;
            Out += (char16_t)(0xD800 + (Cp >> 10));
            Out += (char16_t)(0xDC00 + (Cp & 0x3FF));
        } else {
            Out += (char16_t)Cp;
        }
    }
    return Out;
}

std::string Utf16ToUtf8(const std::u16string &Text)
{
    return Utf16ToUtf8(Text.data(), Text.size());
}

std::u16string UpcaseWide(const std::u16string &Text)
{
    std::u16string Out = Text;
    for (char16_t &C : Out)
        C = RtlUpcaseUnicodeChar(C);
    return Out;
}

std::u16string WideFromUnicodeString(PCUNICODE_STRING String)
{
    if (String == nullptr || String->Buffer == nullptr)
        return std::u16string();
    return std::u16string(String->Buffer, String->Length / sizeof(WCHAR));
}

std::u16string GuidTextLower(const GUID &Guid)
{
    char Text[40];
    snprintf(Text, sizeof(Text), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", Guid.Data1, Guid.Data2,
             Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5],
             Guid.Data4[6], Guid.Data4[7]);
    return Utf8ToUtf16(Text);
}

/* ---- internal ------------------------------------------------------------- */

NTSTATUS CmOpenKeyPath(const std::u16string &Path, BOOLEAN Create, HANDLE *Handle, PVOID Site)
{
    *Handle = nullptr;
    CM_STATE &S = Ready();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    REG_KEY *Key = ResolveHostPath(S, Path, Create);
    if (Key == nullptr)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    NTSTATUS Status = OpenKeyObject(Key, nullptr, KEY_ALL_ACCESS, Site, Handle);
    if (NT_SUCCESS(Status) && Create)
        Persist(S);
    return Status;
}

void CmReset()
{
    CM_STATE &S = Cm();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    S.File.clear();
    S.WritesHeld = S.Unwritten = false;
    Skeleton(S);
}

/* ---- host API ------------------------------------------------------------- */

BOOLEAN KhRegistryAttachFile(const std::string &Path)
{
    CM_STATE &S = Cm();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    Skeleton(S);
    S.File.clear();
    bool Ok = true;
    if (FILE *F = fopen(Path.c_str(), "r")) {
        Ok = Load(S, F);
        fclose(F);
        if (!Ok) {
            KH_TRACE(DPFLTR_ERROR_LEVEL, "registry", "%s is no registry file; starting empty\n", Path.c_str());
            Skeleton(S);
        }
    }
    S.File = Path;
    return Ok ? TRUE : FALSE;
}

void KhRegistryDetach()
{
    CmReset();
}

void KhRegistryHoldWrites(BOOLEAN Hold)
{
    CM_STATE &S = Cm();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    S.WritesHeld = Hold != FALSE;
    if (!S.WritesHeld && S.Unwritten)
        Persist(S);
}

NTSTATUS KhRegistrySetValue(const std::u16string &KeyPath, const std::u16string &ValueName, ULONG Type,
                            const void *Data, ULONG DataBytes)
{
    CM_STATE &S = Ready();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    REG_KEY *Key = ResolveHostPath(S, KeyPath, true);
    if (Key == nullptr)
        return STATUS_OBJECT_PATH_INVALID;
    StoreValue(Key, ValueName, 0, Type, Data, DataBytes);
    Persist(S);
    return STATUS_SUCCESS;
}

BOOLEAN KhRegistryQueryValue(const std::u16string &KeyPath, const std::u16string &ValueName, ULONG *Type,
                             std::vector<UCHAR> *Data)
{
    CM_STATE &S = Ready();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    REG_KEY *Key = ResolveHostPath(S, KeyPath, false);
    REG_VALUE *Value = Key != nullptr ? FindValue(Key, ValueName) : nullptr;
    if (Value == nullptr)
        return FALSE;
    if (Type != nullptr)
        *Type = Value->Type;
    if (Data != nullptr)
        *Data = Value->Data;
    return TRUE;
}

/* ---- exported routines ---------------------------------------------------- */

extern "C" NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                      ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition)
{
    PVOID Site = KH_CALLER();
    VfCheckIrql(PASSIVE_LEVEL, "ZwCreateKey", Site);
    return OpenOrCreate(KeyHandle, DesiredAccess, ObjectAttributes, true, CreateOptions, Disposition, Site);
}

extern "C" NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes)
{
    PVOID Site = KH_CALLER();
    VfCheckIrql(PASSIVE_LEVEL, "ZwOpenKey", Site);
    return OpenOrCreate(KeyHandle, DesiredAccess, ObjectAttributes, false, 0, nullptr, Site);
}

namespace {

/* The answer of ZwQueryValueKey and ZwEnumerateValueKey for one value. */
NTSTATUS FillValueInformation(const REG_VALUE *Value, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                              PVOID KeyValueInformation, ULONG Length, PULONG ResultLength)
{
    /* Layout of the answer: a fixed part, then the name and/or the data. */
    ULONG NameBytes = (ULONG)(Value->Name.size() * sizeof(WCHAR));
    ULONG DataBytes = (ULONG)Value->Data.size();
    ULONG Fixed, NameOffset = 0, DataOffset = 0;
    bool HasName = false, HasData = false;
    switch (KeyValueInformationClass) {
    case KeyValueBasicInformation:
        Fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
        NameOffset = Fixed;
        HasName = true;
        break;
    case KeyValueFullInformation:
    case KeyValueFullInformationAlign64: {
        Fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
        NameOffset = Fixed;
        ULONG Align = KeyValueInformationClass == KeyValueFullInformation ? sizeof(ULONG) : sizeof(ULONG64);
        DataOffset = (Fixed + NameBytes + Align - 1) / Align * Align;
        HasName = HasData = true;
        break;
    }
    case KeyValuePartialInformation:
        Fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
        DataOffset = Fixed;
        HasData = true;
        break;
    case KeyValuePartialInformationAlign64:
        Fixed = 2 * sizeof(ULONG); /* Type, DataLength, then the data */
        DataOffset = Fixed;
        HasData = true;
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    ULONG Required = HasData ? DataOffset + DataBytes : NameOffset + NameBytes;
    if (ResultLength != nullptr)
        *ResultLength = Required;
    if (Length < Fixed || KeyValueInformation == nullptr)
        return STATUS_BUFFER_TOO_SMALL;

    auto Out = (PUCHAR)KeyValueInformation;
    switch (KeyValueInformationClass) {
    case KeyValueBasicInformation: {
        auto Info = (PKEY_VALUE_BASIC_INFORMATION)Out;
        Info->TitleIndex = Value->TitleIndex;
        Info->Type = Value->Type;
        Info->NameLength = NameBytes;
        break;
    }
    case KeyValueFullInformation:
    case KeyValueFullInformationAlign64: {
        auto Info = (PKEY_VALUE_FULL_INFORMATION)Out;
        Info->TitleIndex = Value->TitleIndex;
        Info->Type = Value->Type;
        Info->DataOffset = DataOffset;
        Info->DataLength = DataBytes;
        Info->NameLength = NameBytes;
        break;
    }
    case KeyValuePartialInformation: {
        auto Info = (PKEY_VALUE_PARTIAL_INFORMATION)Out;
        Info->TitleIndex = Value->TitleIndex;
        Info->Type = Value->Type;
        Info->DataLength = DataBytes;
        break;
    }
    default: {
        ULONG Words[2] = {Value->Type, DataBytes};
        memcpy(Out, Words, sizeof(Words));
        break;
    }
    }
    /* What does not fit is cut: as much of the name as fits, the data only
       whole. The fixed part tells the caller how much to ask for. */
    if (HasName) {
        ULONG NameFits = Length - NameOffset < NameBytes ? Length - NameOffset : NameBytes;
        memcpy(Out + NameOffset, Value->Name.data(), NameFits);
    }
    if (Length < Required)
        return STATUS_BUFFER_OVERFLOW;
    if (HasData && DataBytes != 0)
        memcpy(Out + DataOffset, Value->Data.data(), DataBytes);
    return STATUS_SUCCESS;
}

} // namespace

extern "C" NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                          KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                          PVOID KeyValueInformation, ULONG Length, PULONG ResultLength)
{
    VfCheckIrql(PASSIVE_LEVEL, "ZwQueryValueKey", KH_CALLER());
    REG_KEY *Key = nullptr;
    REG_VALUE *Value = nullptr;
    CM_STATE &S = Ready();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    NTSTATUS Status = ValueFromHandle(KeyHandle, ValueName, &Key, &Value);
    if (!NT_SUCCESS(Status))
        return Status;
    return FillValueInformation(Value, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

extern "C" NTSTATUS NTAPI ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                                              KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                              PVOID KeyValueInformation, ULONG Length, PULONG ResultLength)
{
    VfCheckIrql(PASSIVE_LEVEL, "ZwEnumerateValueKey", KH_CALLER());
    REG_KEY *Key = nullptr;
    CM_STATE &S = Ready();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    NTSTATUS Status = KeyFromHandle(KeyHandle, &Key);
    if (!NT_SUCCESS(Status))
        return Status;
    if (Index >= Key->Values.size())
        return STATUS_NO_MORE_ENTRIES;
    return FillValueInformation(&Key->Values[Index], KeyValueInformationClass, KeyValueInformation, Length,
                                ResultLength);
}

/* Subkeys in the order of their upcased names (the order is stable while
   the key does not change, which is all an enumeration relies on). */
extern "C" NTSTATUS NTAPI ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                                         PVOID KeyInformation, ULONG Length, PULONG ResultLength)
{
    VfCheckIrql(PASSIVE_LEVEL, "ZwEnumerateKey", KH_CALLER());
    if (KeyInformationClass != KeyBasicInformation)
        return STATUS_INVALID_PARAMETER;
    REG_KEY *Key = nullptr;
    CM_STATE &S = Ready();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    NTSTATUS Status = KeyFromHandle(KeyHandle, &Key);
    if (!NT_SUCCESS(Status))
        return Status;
    if (Index >= Key->Children.size())
        return STATUS_NO_MORE_ENTRIES;
    auto It = Key->Children.begin();
    std::advance(It, Index);
    const std::u16string &Name = It->second->Name;
    ULONG Fixed = offsetof(KEY_BASIC_INFORMATION, Name);
    ULONG NameBytes = (ULONG)(Name.size() * sizeof(WCHAR));
    if (ResultLength != nullptr)
        *ResultLength = Fixed + NameBytes;
    if (Length < Fixed || KeyInformation == nullptr)
        return STATUS_BUFFER_TOO_SMALL;
    auto Info = (PKEY_BASIC_INFORMATION)KeyInformation;
    Info->LastWriteTime.QuadPart = 0;
    Info->TitleIndex = 0;
    Info->NameLength = NameBytes;
    ULONG NameFits = Length - Fixed < NameBytes ? Length - Fixed : NameBytes;
    memcpy((PUCHAR)Info + Fixed, Name.data(), NameFits);
    return NameFits == NameBytes ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

extern "C" NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type,
                                        PVOID Data, ULONG DataSize)
{
    VfCheckIrql(PASSIVE_LEVEL, "ZwSetValueKey", KH_CALLER());
    if (Data == nullptr && DataSize != 0)
        return STATUS_INVALID_PARAMETER;
    REG_KEY *Key = nullptr;
    CM_STATE &S = Ready();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    NTSTATUS Status = KeyFromHandle(KeyHandle, &Key);
    if (!NT_SUCCESS(Status))
        return Status;
    StoreValue(Key, WideFromUnicodeString(ValueName), TitleIndex, Type, Data, DataSize);
    if (!Key->Volatile)
        Persist(S);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName)
{
    VfCheckIrql(PASSIVE_LEVEL, "ZwDeleteValueKey", KH_CALLER());
    REG_KEY *Key = nullptr;
    REG_VALUE *Value = nullptr;
    CM_STATE &S = Ready();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    NTSTATUS Status = ValueFromHandle(KeyHandle, ValueName, &Key, &Value);
    if (!NT_SUCCESS(Status))
        return Status;
    Key->Values.erase(Key->Values.begin() + (Value - Key->Values.data()));
    if (!Key->Volatile)
        Persist(S);
    return STATUS_SUCCESS;
}

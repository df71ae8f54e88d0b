/*
 * Registry.cpp - the registry of the stand-in kernel: keys and values of any
 * type under \Registry, the Zw key routines with kernel or process handles,
 * and write-through persistence to a file in the machine's state folder.
 * Host code; the exported routines run in the driver's calling thread at
 * PASSIVE_LEVEL.
 *
 * The file is plain text: a header line, then units of one key per "K" line
 * followed by its values ("V" lines: name, type, title index, data in hex),
 * each unit closed by an "E" line. It is written whole (through a temporary
 * file and a rename, so that a crash never leaves half a registry) when it
 * is attached and when it has grown to twice what it holds; in between, a
 * change appends the unit of the key it changed, which a later unit of the
 * same key replaces on loading. A unit without its "E" was cut short and is
 * not loaded.
 *
 * The registry holds what Windows' registry can: keys at most 512 levels
 * deep with names of 1 to 255 characters, absolute paths that fit a
 * UNICODE_STRING, value names of up to 16,383 characters and values of up to
 * 1 MiB. A line of the file beyond these, or malformed, is dropped with what
 * depends on it, and the file as it was read is kept beside the new one.
 */
#include "SystemPrivate.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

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

/* Windows' bounds on what the registry holds. */
constexpr size_t REG_MAX_DEPTH = 512;            /* levels below \REGISTRY */
constexpr size_t REG_MAX_KEY_NAME = 255;         /* characters of one key name */
constexpr size_t REG_MAX_PATH = 32767;           /* an absolute path in a UNICODE_STRING */
constexpr size_t REG_MAX_VALUE_NAME = 16383;     /* characters of a value name */
constexpr size_t REG_MAX_VALUE_BYTES = 1 << 20;  /* the data of one value */

struct REG_KEY {
    std::u16string Name;
    REG_KEY *Parent = nullptr;
    bool Volatile = false;
    size_t Depth = 0;     /* levels below \REGISTRY */
    size_t PathChars = 0; /* of the absolute path, "\REGISTRY" included */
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
    bool Written = false;   /* the file has been written whole since it was attached */
    size_t WholeBytes = 0;  /* its size when it was */
    size_t AppendedBytes = 0;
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
    Node->Depth = Key->Depth + 1;
    Node->PathChars = Key->PathChars + 1 + Name.size();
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

/* Why the keys of a path below Base (its parts from First on) cannot be
 * made, or null when they can; nothing is created. */
const char *PathRefusal(const REG_KEY *Base, const std::vector<std::u16string> &Parts, size_t First)
{
    size_t Depth = Base->Depth;
    size_t PathChars = Base->PathChars;
    for (size_t I = First; I < Parts.size(); ++I) {
        if (Parts[I].empty() || Parts[I].size() > REG_MAX_KEY_NAME)
            return "a key name is not 1 to 255 characters";
        ++Depth;
        PathChars += 1 + Parts[I].size();
        if (Depth > REG_MAX_DEPTH)
            return "the key lies deeper than 512 levels";
        if (PathChars > REG_MAX_PATH)
            return "the key's path is longer than 32767 characters";
    }
    return nullptr;
}

/* The same for one child named Name under Parent. */
const char *ChildRefusal(const REG_KEY *Parent, const std::u16string &Name)
{
    return PathRefusal(Parent, {Name}, 0);
}

bool Persisted(const REG_KEY *Key)
{
    for (; Key != nullptr; Key = Key->Parent)
        if (Key->Volatile)
            return false;
    return true;
}

void Skeleton(CM_STATE &S)
{
    S.Root = std::make_unique<REG_KEY>();
    S.Root->Name = u"REGISTRY";
    S.Root->PathChars = 1 + S.Root->Name.size();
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

constexpr const char *REG_HEADER_V1 = "TAVIK-REGISTRY 1"; /* units without "E" lines */
constexpr const char *REG_HEADER = "TAVIK-REGISTRY 2";
/* Longer than any line the bounds allow (a value of 1 MiB in hex with a
   name of 16,383 escaped characters): a longer line is dropped unread. */
constexpr size_t REG_MAX_LINE = 2 * REG_MAX_VALUE_BYTES + 9 * REG_MAX_VALUE_NAME + 64;
/* The file is written whole again once its appended units exceed what it
   held when it was, or this much. */
constexpr size_t REG_MIN_APPENDED = 64 * 1024;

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

/* One key's unit: its "K" line, its "V" lines and the closing "E". */
void AppendUnit(std::string &Out, const std::string &EscapedPath, const REG_KEY *Key)
{
    Out += "K ";
    Out += EscapedPath;
    Out += '\n';
    for (const REG_VALUE &V : Key->Values) {
        char Numbers[32];
        snprintf(Numbers, sizeof(Numbers), "\t%u\t%u\t", V.Type, V.TitleIndex);
        Out += "V ";
        Out += Escape(Utf16ToUtf8(V.Name));
        Out += Numbers;
        static const char Digits[] = "0123456789abcdef";
        for (UCHAR B : V.Data) {
            Out += Digits[B >> 4];
            Out += Digits[B & 15];
        }
        Out += '\n';
    }
    Out += "E\n";
}

/* The units of a key and its persisted subkeys, each key's path made from
   its parent's (a path rebuilt per key would cost the square of the depth). */
bool SaveKey(FILE *F, const REG_KEY *Key, const std::string &ParentPath, std::string &Unit)
{
    if (Key->Volatile)
        return true;
    std::string Path = ParentPath + "\\" + Escape(Utf16ToUtf8(Key->Name));
    Unit.clear();
    AppendUnit(Unit, Path, Key);
    if (fwrite(Unit.data(), 1, Unit.size(), F) != Unit.size())
        return false;
    for (const auto &Entry : Key->Children)
        if (!SaveKey(F, Entry.second.get(), Path, Unit))
            return false;
    return true;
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
    fprintf(F, "%s\n", REG_HEADER);
    std::string Unit;
    bool Written = SaveKey(F, S.Root.get(), std::string(), Unit);
    Written = fflush(F) == 0 && Written;
    long Bytes = ftell(F);
    Written = fclose(F) == 0 && Written;
    if (!Written || rename(Temporary.c_str(), S.File.c_str()) != 0) {
        KH_TRACE(DPFLTR_ERROR_LEVEL, "registry", "cannot replace %s\n", S.File.c_str());
        return;
    }
    S.Written = true;
    S.WholeBytes = Bytes > 0 ? (size_t)Bytes : 0;
    S.AppendedBytes = 0;
}

/* Writes one key's change through: its unit appended to the file, or the
   whole file when it is due (or an append fails). */
void PersistKey(CM_STATE &S, const REG_KEY *Key)
{
    if (S.File.empty() || !Persisted(Key))
        return;
    if (S.WritesHeld) {
        S.Unwritten = true;
        return;
    }
    if (!S.Written || S.AppendedBytes > std::max(S.WholeBytes, REG_MIN_APPENDED)) {
        Persist(S);
        return;
    }
    std::string Path;
    std::vector<const REG_KEY *> Chain;
    for (const REG_KEY *K = Key; K != nullptr; K = K->Parent)
        Chain.push_back(K);
    for (auto It = Chain.rbegin(); It != Chain.rend(); ++It)
        Path += "\\" + Escape(Utf16ToUtf8((*It)->Name));
    std::string Unit;
    AppendUnit(Unit, Path, Key);
    /* One write of the whole unit: a process killed meanwhile leaves it
       whole or not at all, and a unit cut short otherwise is not loaded. */
    int Fd = open(S.File.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    bool Appended = Fd >= 0 && write(Fd, Unit.data(), Unit.size()) == (ssize_t)Unit.size();
    if (Fd >= 0)
        Appended = close(Fd) == 0 && Appended;
    if (!Appended) {
        Persist(S);
        return;
    }
    S.AppendedBytes += Unit.size();
}

REG_KEY *CreatePath(REG_KEY *Root, const std::vector<std::u16string> &Parts, size_t First, bool Volatile,
                    bool *Created = nullptr)
{
    REG_KEY *Key = Root;
    for (size_t I = First; I < Parts.size(); ++I) {
        REG_KEY *Next = Child(Key, Parts[I]);
        if (Next == nullptr && Created != nullptr)
            *Created = true;
        Key = Next != nullptr ? Next : AddChild(Key, Parts[I], Volatile);
    }
    return Key;
}

/* A line of the file that did not load, and why. */
struct DROPPED_LINE {
    size_t Number;
    const char *Reason;
};

struct LOAD_RESULT {
    bool Registry = false; /* the header named a registry file */
    size_t Lines = 0;
    std::vector<DROPPED_LINE> Dropped;
};

/* The next line without its '\n', or false at the end. A line longer than
   the longest the bounds allow is consumed but not kept (TooLong); one
   without its '\n' ends the file (Cut). */
bool ReadLine(FILE *F, std::string &Line, bool *TooLong, bool *Cut)
{
    Line.clear();
    *TooLong = *Cut = false;
    char Chunk[65536];
    bool Any = false;
    while (fgets(Chunk, sizeof(Chunk), F) != nullptr) {
        Any = true;
        size_t Length = strlen(Chunk);
        bool Ends = Length > 0 && Chunk[Length - 1] == '\n';
        if (!*TooLong) {
            Line.append(Chunk, Ends ? Length - 1 : Length);
            if (Line.size() > REG_MAX_LINE) {
                *TooLong = true;
                Line.resize(2); /* what kind of line it was */
            }
        }
        if (Ends)
            return true;
    }
    *Cut = Any;
    return Any;
}

/* The keys of the last "K" line, each with where its part of the line's
   path ends. A file lists a key's subkeys right after it, so a line mostly
   goes on from one of these instead of from \REGISTRY: a deep key costs its
   own name, not its whole path again. */
struct KEY_CHAIN {
    std::string Path;
    std::vector<std::pair<size_t, REG_KEY *>> Keys;
};

/* A "K" line's key, created; null with the reason when it cannot be one. */
REG_KEY *LoadKeyLine(CM_STATE &S, const std::string &Text, KEY_CHAIN &Chain, const char **Reason)
{
    std::string Path = Text.substr(2);
    size_t Common = 0;
    size_t Limit = std::min(Path.size(), Chain.Path.size());
    while (Common < Limit && Path[Common] == Chain.Path[Common])
        ++Common;
    size_t Kept = 0;
    size_t From = 0;
    for (size_t I = Chain.Keys.size(); I-- > 0;) {
        size_t End = Chain.Keys[I].first;
        if (End <= Common && (End == Path.size() || Path[End] == '\\')) {
            Kept = I + 1;
            From = End;
            break;
        }
    }
    Chain.Keys.resize(Kept);
    std::vector<std::u16string> Parts;
    std::vector<size_t> Ends;
    for (size_t At = From; At < Path.size();) {
        size_t Next = std::min(Path.find('\\', At), Path.size());
        std::string Decoded;
        if (Next > At) {
            if (!Unescape(Path.substr(At, Next - At), &Decoded) || Decoded.find('\\') != std::string::npos) {
                *Reason = "a malformed key line";
                Chain = KEY_CHAIN();
                return nullptr;
            }
            Parts.push_back(Utf8ToUtf16(Decoded));
            Ends.push_back(Next);
        }
        At = Next + 1;
    }
    size_t First = 0;
    if (Kept == 0) {
        if (Parts.empty() || UpcaseWide(Parts[0]) != u"REGISTRY") {
            *Reason = "a key outside \\REGISTRY";
            Chain = KEY_CHAIN();
            return nullptr;
        }
        Chain.Keys.push_back({Ends[0], S.Root.get()});
        First = 1;
    }
    REG_KEY *Key = Chain.Keys.back().second;
    *Reason = PathRefusal(Key, Parts, First);
    if (*Reason != nullptr) {
        Chain = KEY_CHAIN();
        return nullptr;
    }
    for (size_t I = First; I < Parts.size(); ++I) {
        REG_KEY *Next = Child(Key, Parts[I]);
        Key = Next != nullptr ? Next : AddChild(Key, Parts[I], false);
        Chain.Keys.push_back({Ends[I], Key});
    }
    Chain.Path = std::move(Path);
    return Key;
}

/* A "V" line's value; false with the reason when it cannot be one. */
bool LoadValueLine(const std::string &Text, REG_VALUE *Value, const char **Reason)
{
    *Reason = "a malformed value line";
    size_t Tab1 = Text.find('\t', 2);
    size_t Tab2 = Tab1 == std::string::npos ? Tab1 : Text.find('\t', Tab1 + 1);
    size_t Tab3 = Tab2 == std::string::npos ? Tab2 : Text.find('\t', Tab2 + 1);
    std::string Decoded;
    if (Tab3 == std::string::npos || !Unescape(Text.substr(2, Tab1 - 2), &Decoded))
        return false;
    Value->Name = Utf8ToUtf16(Decoded);
    if (Value->Name.size() > REG_MAX_VALUE_NAME) {
        *Reason = "a value name longer than 16383 characters";
        return false;
    }
    auto Number = [&Text](size_t From, size_t To, ULONG *Out) {
        auto Result = std::from_chars(Text.data() + From, Text.data() + To, *Out, 10);
        return Result.ec == std::errc() && Result.ptr == Text.data() + To;
    };
    if (!Number(Tab1 + 1, Tab2, &Value->Type) || !Number(Tab2 + 1, Tab3, &Value->TitleIndex))
        return false;
    size_t HexChars = Text.size() - Tab3 - 1;
    if (HexChars > 2 * REG_MAX_VALUE_BYTES) {
        *Reason = "a value larger than 1 MiB";
        return false;
    }
    if (HexChars % 2 != 0)
        return false;
    Value->Data.resize(HexChars / 2);
    for (size_t I = 0; I < HexChars; I += 2) {
        int Byte = HexByte(Text.c_str() + Tab3 + 1 + I);
        if (Byte < 0)
            return false;
        Value->Data[I / 2] = (UCHAR)Byte;
    }
    *Reason = nullptr;
    return true;
}

/* Loads what the file holds within the bounds; every line that does not
   load is in the result with its reason. A version 2 file loads unit by
   unit: the lines of a unit without its "E" are dropped, as cut short. */
LOAD_RESULT Load(CM_STATE &S, FILE *F)
{
    LOAD_RESULT Result;
    std::string Text;
    bool TooLong, Cut;
    if (!ReadLine(F, Text, &TooLong, &Cut) || TooLong || Cut)
        return Result;
    bool Units = Text == REG_HEADER;
    if (!Units && Text != REG_HEADER_V1)
        return Result;
    Result.Registry = true;
    size_t Number = 1;
    struct PENDING {
        size_t Number;
        std::string Text;
        const char *Reason;
    };
    std::vector<PENDING> Unit; /* the lines of the unit not closed yet */
    /* The key the value lines that follow belong to: the one of the last
       "K" line, in a version 2 file of the same unit. */
    REG_KEY *Key = nullptr;
    const char *KeyReason = "a value line before any key line";
    KEY_CHAIN Chain;
    auto Apply = [&](std::vector<PENDING> &Lines) {
        for (PENDING &Line : Lines) {
            const char *Reason = Line.Reason;
            if (Line.Text.rfind("K ", 0) == 0) {
                Key = Reason == nullptr ? LoadKeyLine(S, Line.Text, Chain, &Reason) : nullptr;
                KeyReason = Key == nullptr ? "a value of a dropped key" : nullptr;
            } else if (Line.Text.rfind("V ", 0) == 0) {
                REG_VALUE Value;
                if (Reason == nullptr && (Reason = KeyReason) == nullptr &&
                    LoadValueLine(Line.Text, &Value, &Reason)) {
                    if (REG_VALUE *Existing = FindValue(Key, Value.Name))
                        *Existing = std::move(Value);
                    else
                        Key->Values.push_back(std::move(Value));
                }
            } else if (Reason == nullptr && !Line.Text.empty()) {
                Reason = "a line that is neither a key nor a value";
            }
            if (Reason != nullptr)
                Result.Dropped.push_back({Line.Number, Reason});
        }
        Lines.clear();
    };
    while (ReadLine(F, Text, &TooLong, &Cut)) {
        ++Number;
        const char *Reason = TooLong ? "a line longer than any the registry can hold"
                             : Cut   ? "a line cut short at the end of the file"
                                     : nullptr;
        if (Units && Reason == nullptr && Text == "E") {
            Apply(Unit);
            Key = nullptr;
            KeyReason = "a value line before any key line";
            continue;
        }
        Unit.push_back({Number, Text, Reason});
        if (!Units)
            Apply(Unit);
    }
    for (PENDING &Line : Unit)
        Result.Dropped.push_back({Line.Number, Units ? "a unit cut short at the end of the file" : Line.Reason});
    Result.Lines = Number;
    return Result;
}

/* "lines 5-7: why; line 9: why", runs of one reason together, the first
   few runs only. */
std::string DescribeDropped(const std::vector<DROPPED_LINE> &Dropped)
{
    constexpr size_t MaxRuns = 8;
    std::string Text;
    size_t Runs = 0;
    for (size_t I = 0; I < Dropped.size();) {
        size_t J = I;
        while (J + 1 < Dropped.size() && Dropped[J + 1].Number == Dropped[J].Number + 1 &&
               Dropped[J + 1].Reason == Dropped[I].Reason)
            ++J;
        if (Runs++ == MaxRuns) {
            Text += "; and more";
            break;
        }
        char Lines[64];
        if (J == I)
            snprintf(Lines, sizeof(Lines), "line %zu", Dropped[I].Number);
        else
            snprintf(Lines, sizeof(Lines), "lines %zu-%zu", Dropped[I].Number, Dropped[J].Number);
        Text += (Text.empty() ? "" : "; ") + std::string(Lines) + ": " + Dropped[I].Reason;
        I = J + 1;
    }
    return Text;
}

/* The damaged file goes beside the new one, under the first free name. */
std::string KeepDamaged(const std::string &Path)
{
    for (int Copy = 1; Copy < 1000; ++Copy) {
        std::string Beside = Path + ".damaged" + (Copy == 1 ? std::string() : "." + std::to_string(Copy));
        struct stat Existing;
        if (stat(Beside.c_str(), &Existing) != 0 && link(Path.c_str(), Beside.c_str()) == 0)
            return Beside;
    }
    return std::string();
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
            if (const char *Refusal = ChildRefusal(Key, Parts[I])) {
                KH_TRACE(DPFLTR_WARNING_LEVEL, "registry", "ZwCreateKey refused: %s\n", Refusal);
                return STATUS_INVALID_PARAMETER;
            }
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
    if (Created)
        PersistKey(S, Key);
    return STATUS_SUCCESS;
}

REG_KEY *ResolveHostPath(CM_STATE &S, const std::u16string &KeyPath, bool Create, bool *Created = nullptr)
{
    std::vector<std::u16string> Parts = SplitPath(KeyPath);
    if (Parts.empty() || UpcaseWide(Parts[0]) != u"REGISTRY")
        return nullptr;
    if (Create)
        return PathRefusal(S.Root.get(), Parts, 1) == nullptr ? CreatePath(S.Root.get(), Parts, 1, false, Created)
                                                              : nullptr;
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
    bool Created = false;
    REG_KEY *Key = ResolveHostPath(S, Path, Create, &Created);
    if (Key == nullptr)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    NTSTATUS Status = OpenKeyObject(Key, nullptr, KEY_ALL_ACCESS, Site, Handle);
    if (NT_SUCCESS(Status) && Created)
        PersistKey(S, Key);
    return Status;
}

void CmReset()
{
    CM_STATE &S = Cm();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    S.File.clear();
    S.WritesHeld = S.Unwritten = S.Written = false;
    S.WholeBytes = S.AppendedBytes = 0;
    Skeleton(S);
}

/* ---- host API ------------------------------------------------------------- */

BOOLEAN KhRegistryAttachFile(const std::string &Path, std::string *Report)
{
    CM_STATE &S = Cm();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    CmReset();
    if (Report != nullptr)
        Report->clear();
    /* Not blocking on a pipe or a device where the file should be. */
    int Fd = open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat Status;
    if ((Fd < 0 && errno != ENOENT) || (Fd >= 0 && (fstat(Fd, &Status) != 0 || !S_ISREG(Status.st_mode)))) {
        std::string Text = Path + " cannot be read as a file (" + strerror(Fd < 0 ? errno : EINVAL) +
                           "); the machine runs with an empty registry it does not keep";
        if (Fd >= 0)
            close(Fd);
        KH_TRACE(DPFLTR_ERROR_LEVEL, "registry", "%s\n", Text.c_str());
        if (Report != nullptr)
            *Report = Text;
        return FALSE;
    }
    S.File = Path;
    FILE *F = Fd >= 0 ? fdopen(Fd, "r") : nullptr;
    if (F == nullptr) {
        if (Fd >= 0)
            close(Fd);
        Persist(S);
        return TRUE;
    }
    LOAD_RESULT Loaded = Load(S, F);
    fclose(F);
    std::string Damage;
    if (!Loaded.Registry) {
        Skeleton(S);
        Damage = "is no registry file; starting with an empty registry";
    } else if (!Loaded.Dropped.empty()) {
        char Counts[64];
        snprintf(Counts, sizeof(Counts), "%zu of its %zu lines dropped (", Loaded.Dropped.size(), Loaded.Lines);
        Damage = Counts + DescribeDropped(Loaded.Dropped) + ")";
    }
    if (!Damage.empty()) {
        std::string Beside = KeepDamaged(Path);
        std::string Kept =
            Beside.empty() ? "the file as read could not be kept" : "the file as read is kept as " + Beside;
        std::string Text = Path + ": " + Damage + "; " + Kept;
        KH_TRACE(DPFLTR_ERROR_LEVEL, "registry", "%s\n", Text.c_str());
        if (Report != nullptr)
            *Report = Text;
    }
    /* Written whole at once: a damaged or older file is replaced by what was
       loaded, and later changes can be appended. */
    Persist(S);
    return Loaded.Registry ? TRUE : FALSE;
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
    if (ValueName.size() > REG_MAX_VALUE_NAME || DataBytes > REG_MAX_VALUE_BYTES)
        return STATUS_INVALID_PARAMETER;
    REG_KEY *Key = ResolveHostPath(S, KeyPath, true);
    if (Key == nullptr)
        return STATUS_OBJECT_PATH_INVALID;
    StoreValue(Key, ValueName, 0, Type, Data, DataBytes);
    PersistKey(S, Key);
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
    std::u16string Name = WideFromUnicodeString(ValueName);
    if (Name.size() > REG_MAX_VALUE_NAME || DataSize > REG_MAX_VALUE_BYTES)
        return STATUS_INVALID_PARAMETER;
    StoreValue(Key, Name, TitleIndex, Type, Data, DataSize);
    PersistKey(S, Key);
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
    if (Persisted(Key))
        Persist(S);
    return STATUS_SUCCESS;
}

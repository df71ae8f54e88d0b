/*
 * FuzzSupport.cpp - the fuzzers' machine, input reader and sandboxed user
 * process.
 *
 * Host code on the stand-in kernel.
 */
#include "FuzzSupport.h"

#include "FaultMachine.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tavik::fuzz {

namespace {

/* Where TavikDRV keeps the MixerState in its device's driver key. */
constexpr const char16_t *kStoredStateValue = u"MixerTavik112";

/* A key by its absolute path ("\\Registry\\Machine\\..."). */
HANDLE OpenKey(const std::u16string &Path)
{
    UNICODE_STRING Name{static_cast<USHORT>(Path.size() * sizeof(char16_t)),
                        static_cast<USHORT>(Path.size() * sizeof(char16_t)), const_cast<PWSTR>(Path.data())};
    OBJECT_ATTRIBUTES Attributes;
    InitializeObjectAttributes(&Attributes, &Name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE Key = nullptr;
    return NT_SUCCESS(ZwOpenKey(&Key, KEY_ALL_ACCESS, &Attributes)) ? Key : nullptr;
}

} // namespace

FuzzMachine &FuzzMachine::Get(const char *Fuzzer, REST Rest)
{
    /* Never destroyed: the process ends with its machine at rest. */
    static FuzzMachine *Machine = new FuzzMachine(Fuzzer, Rest);
    return *Machine;
}

FuzzMachine::FuzzMachine(const char *Fuzzer, REST Rest) : Rest_(Rest)
{
    KhReset();
    KhVerifierSetMode(KH_VERIFIER_MODE::Fatal);
    /* The bus is stepped: a driver's stalls and timed waits see nothing
       move however long they last. */
    KhClockSetWaitDivisor(1000);
    Machine_ = std::make_unique<tavik::fault::FaultMachine>(StateFolder(Fuzzer));
    Machine_->Boot(true);
    if (!Machine_->Started()) {
        Fail("the instrument did not start");
    }
    /* Nothing of it needs to outlive the process. */
    KhRegistryHoldWrites(TRUE);
    DriverKey_ = KhRegistryDriverKeyPath(Machine_->InstrumentNode()->InstancePath);
    std::vector<UCHAR> Stored;
    if (KhRegistryQueryValue(DriverKey_, kStoredStateValue, &StoredType_, &Stored)) {
        StoredState_ = Stored;
    }
    /* To rest once the way every later input gets there. */
    Restore();
    Baseline_ = PoolInUse();
}

std::map<ULONG, std::pair<ULONG64, ULONG64>> FuzzMachine::PoolInUse() const
{
    std::map<ULONG, std::pair<ULONG64, ULONG64>> InUse;
    for (const KH_POOL_TAG_STATS &Tag : KhPoolStats()) {
        if (Tag.Blocks != 0 || Tag.Bytes != 0) {
            InUse[Tag.Tag] = {Tag.Blocks, Tag.Bytes};
        }
    }
    return InUse;
}

void FuzzMachine::PutBackStoredState()
{
    HANDLE Key = OpenKey(DriverKey_);
    if (Key == nullptr) {
        Fail("the instrument's driver key is gone");
    }
    UNICODE_STRING Name;
    RtlInitUnicodeString(&Name, kStoredStateValue);
    NTSTATUS Status = StoredState_ ? ZwSetValueKey(Key, &Name, 0, StoredType_, StoredState_->data(),
                                                   static_cast<ULONG>(StoredState_->size()))
                                   : ZwDeleteValueKey(Key, &Name);
    ZwClose(Key);
    if (!NT_SUCCESS(Status) && Status != STATUS_OBJECT_NAME_NOT_FOUND) {
        Fail("the stored MixerState cannot be put back");
    }
}

void FuzzMachine::Restore()
{
    tavik::fault::FaultMachine &M = *Machine_;
    if (M.Bus().pluggedIn()) {
        M.Unplug();
    }
    /* A removal that waited for the input's last handle ends now (it
       saves the MixerState one last time). */
    M.Machine().waitIdle();
    M.Device().clearFaults();
    PutBackStoredState();
    /* The capture of the kernel's log would grow with every input. */
    KhLogClear();
    if (Rest_ == REST::Started) {
        M.PlugIn();
        if (!M.Started()) {
            Fail("the instrument did not start again");
        }
    }
    if (Baseline_.empty()) {
        return;
    }
    std::map<ULONG, std::pair<ULONG64, ULONG64>> InUse = PoolInUse();
    if (InUse != Baseline_) {
        std::string Difference;
        for (const auto &[Tag, Now] : InUse) {
            auto Then = Baseline_.find(Tag);
            if (Then == Baseline_.end() || Then->second != Now) {
                Difference += " " + KhTagText(Tag) + " " + std::to_string(Now.first) + " blocks/" +
                              std::to_string(Now.second) + " bytes";
                if (Then != Baseline_.end()) {
                    Difference += " (" + std::to_string(Then->second.first) + "/" +
                                  std::to_string(Then->second.second) + " after the boot)";
                }
            }
        }
        for (const auto &[Tag, Then] : Baseline_) {
            if (InUse.find(Tag) == InUse.end()) {
                Difference += " " + KhTagText(Tag) + " gone";
            }
        }
        Fail("the pool is not back where it was after the boot:" + Difference);
    }
}

std::filesystem::path StateFolder(const char *Fuzzer)
{
    /* One per fuzzer process, emptied by every input's machine and removed
     * when the process ends. */
    struct STATE_FOLDER {
        std::filesystem::path Path;
        ~STATE_FOLDER()
        {
            std::error_code Ignored;
            std::filesystem::remove_all(Path, Ignored);
        }
    };
    static const STATE_FOLDER Folder{std::filesystem::temp_directory_path() /
                                     ("tavik-fuzz-" + std::string(Fuzzer) + "-" + std::to_string(getpid()))};
    return Folder.Path;
}

void Fail(const std::string &What)
{
    fprintf(stderr, "fuzz oracle: %s\n", What.c_str());
    abort();
}

uint8_t ByteReader::U8()
{
    return Offset_ < Size_ ? Data_[Offset_++] : 0;
}

uint16_t ByteReader::U16()
{
    return static_cast<uint16_t>(U8() | U8() << 8);
}

uint32_t ByteReader::U32()
{
    return U16() | static_cast<uint32_t>(U16()) << 16;
}

uint64_t ByteReader::U64()
{
    return U32() | static_cast<uint64_t>(U32()) << 32;
}

std::vector<uint8_t> ByteReader::Bytes(size_t Count)
{
    Count = std::min(Count, Left());
    std::vector<uint8_t> Out(Data_ + Offset_, Data_ + Offset_ + Count);
    Offset_ += Count;
    return Out;
}

/* The window, plus the views the kernel maps in (through the in-process
 * space, which knows how to map pool pages). Nothing else of this program
 * is the fuzzed process's memory. */
struct SandboxProcess::Space final : KH_USER_ADDRESS_SPACE {
    uint8_t *Window = nullptr;
    std::mutex Lock;
    std::vector<View> Maps;

    Space()
    {
        void *Fixed = mmap(reinterpret_cast<void *>(kSandboxBase), kSandboxBytes, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (Fixed == MAP_FAILED) {
            /* Taken: the window works anywhere, only the input's literal
             * addresses no longer land in it. */
            Fixed = mmap(nullptr, kSandboxBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        }
        Window = Fixed != MAP_FAILED ? static_cast<uint8_t *>(Fixed) : nullptr;
    }
    ~Space() override
    {
        if (Window != nullptr) {
            munmap(Window, kSandboxBytes);
        }
    }

    PVOID MapPages(int Fd, const ULONG64 *FileOffsets, SIZE_T Pages) override
    {
        PVOID Base = KhInProcessAddressSpace()->MapPages(Fd, FileOffsets, Pages);
        if (Base != nullptr) {
            std::lock_guard<std::mutex> Guard(Lock);
            Maps.push_back({reinterpret_cast<uint64_t>(Base), Pages * PAGE_SIZE});
        }
        return Base;
    }
    void UnmapPages(PVOID Base, SIZE_T Pages) override
    {
        {
            std::lock_guard<std::mutex> Guard(Lock);
            std::erase_if(Maps, [Base](const View &V) { return V.UserAddress == reinterpret_cast<uint64_t>(Base); });
        }
        KhInProcessAddressSpace()->UnmapPages(Base, Pages);
    }

    /* Called with the lock held. */
    bool InsideLocked(ULONG_PTR Address, SIZE_T Bytes) const
    {
        auto Within = [Address, Bytes](uint64_t Base, size_t Size) {
            return Address >= Base && Bytes <= Size && Address - Base <= Size - Bytes;
        };
        if (Window != nullptr && Within(reinterpret_cast<uint64_t>(Window), kSandboxBytes)) {
            return true;
        }
        return std::any_of(Maps.begin(), Maps.end(), [&](const View &V) { return Within(V.UserAddress, V.Bytes); });
    }
    bool Inside(ULONG_PTR Address, SIZE_T Bytes)
    {
        std::lock_guard<std::mutex> Guard(Lock);
        return InsideLocked(Address, Bytes);
    }
    /* The kernel's copies hold the lock, so that no view goes while one
     * runs (a request from another thread of the process may unmap it). */
    BOOLEAN Read(ULONG_PTR Address, PVOID Buffer, SIZE_T Bytes) override
    {
        std::lock_guard<std::mutex> Guard(Lock);
        if (!InsideLocked(Address, Bytes)) {
            return FALSE;
        }
        memcpy(Buffer, reinterpret_cast<const void *>(Address), Bytes);
        return TRUE;
    }
    BOOLEAN Write(ULONG_PTR Address, const VOID *Buffer, SIZE_T Bytes) override
    {
        std::lock_guard<std::mutex> Guard(Lock);
        if (!InsideLocked(Address, Bytes)) {
            return FALSE;
        }
        memcpy(reinterpret_cast<void *>(Address), Buffer, Bytes);
        return TRUE;
    }
};

SandboxProcess::SandboxProcess(const std::u16string &ControlInterfacePath) : Space_(new Space)
{
    Process_ = KhProcessCreate("fuzz-client", Space_);
    if (!ControlInterfacePath.empty()) {
        KhProcessOpenDevice(Process_, ControlInterfacePath, GENERIC_READ | GENERIC_WRITE, &Device_);
    }
    Events_[0] = KhProcessCreateEvent(Process_, SynchronizationEvent, FALSE);
    Events_[1] = KhProcessCreateEvent(Process_, NotificationEvent, FALSE);
}

SandboxProcess::~SandboxProcess()
{
    KhProcessExit(Process_);
    delete Space_;
}

uint8_t *SandboxProcess::At(uint64_t UserAddress, size_t Bytes) const
{
    return Space_->Inside(UserAddress, Bytes) ? reinterpret_cast<uint8_t *>(UserAddress) : nullptr;
}

uint64_t SandboxProcess::Address(uint64_t Offset) const
{
    return reinterpret_cast<uint64_t>(Space_->Window) + Offset;
}

std::vector<SandboxProcess::View> SandboxProcess::Views() const
{
    std::lock_guard<std::mutex> Guard(Space_->Lock);
    return Space_->Maps;
}

void SandboxProcess::WriteView(unsigned Which, uint32_t Offset, uint32_t Value)
{
    std::lock_guard<std::mutex> Guard(Space_->Lock);
    if (Space_->Maps.empty()) {
        return;
    }
    const View &Target = Space_->Maps[Which % Space_->Maps.size()];
    uint64_t Address = Target.UserAddress + Offset % (Target.Bytes - sizeof(Value) + 1);
    memcpy(reinterpret_cast<void *>(Address), &Value, sizeof(Value));
}

NTSTATUS SandboxProcess::DeviceControl(ULONG Code, uint64_t Input, ULONG InputBytes, uint64_t Output,
                                       ULONG OutputBytes, ULONG *Returned)
{
    return KhProcessDeviceIoControl(Process_, Device_, Code, reinterpret_cast<PVOID>(Input), InputBytes,
                                    reinterpret_cast<PVOID>(Output), OutputBytes, Returned);
}

} // namespace tavik::fuzz

/*
 * FuzzSupport.cpp - the fuzzers' kernel round, input reader and sandboxed
 * user process.
 *
 * Host code on the stand-in kernel.
 */
#include "FuzzSupport.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tavik::fuzz {

KernelRound::KernelRound()
{
    KhReset();
    KhVerifierSetMode(KH_VERIFIER_MODE::Fatal);
}

KernelRound::~KernelRound()
{
    KhPoolCheckLeaks({}, "end of a fuzz input");
    KhReset();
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

    bool Inside(ULONG_PTR Address, SIZE_T Bytes)
    {
        auto Within = [Address, Bytes](uint64_t Base, size_t Size) {
            return Address >= Base && Bytes <= Size && Address - Base <= Size - Bytes;
        };
        if (Window != nullptr && Within(reinterpret_cast<uint64_t>(Window), kSandboxBytes)) {
            return true;
        }
        std::lock_guard<std::mutex> Guard(Lock);
        return std::any_of(Maps.begin(), Maps.end(), [&](const View &V) { return Within(V.UserAddress, V.Bytes); });
    }
    BOOLEAN Read(ULONG_PTR Address, PVOID Buffer, SIZE_T Bytes) override
    {
        if (!Inside(Address, Bytes)) {
            return FALSE;
        }
        memcpy(Buffer, reinterpret_cast<const void *>(Address), Bytes);
        return TRUE;
    }
    BOOLEAN Write(ULONG_PTR Address, const VOID *Buffer, SIZE_T Bytes) override
    {
        if (!Inside(Address, Bytes)) {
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

NTSTATUS SandboxProcess::DeviceControl(ULONG Code, uint64_t Input, ULONG InputBytes, uint64_t Output,
                                       ULONG OutputBytes, ULONG *Returned)
{
    return KhProcessDeviceIoControl(Process_, Device_, Code, reinterpret_cast<PVOID>(Input), InputBytes,
                                    reinterpret_cast<PVOID>(Output), OutputBytes, Returned);
}

} // namespace tavik::fuzz

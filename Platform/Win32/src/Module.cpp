/*
 * Module.cpp - kernel32's modules in the user-mode stand-in: shared objects
 * loaded as DLLs are (DllMain at attach and detach, the module's window
 * classes forgotten at unload), the system libraries the stand-in itself
 * provides, and the module handle and file name of any address. Host code;
 * any thread.
 *
 * A module's handle is its load address (dladdr's base), so a module finds
 * its own handle with GetModuleHandleExA(FROM_ADDRESS) on its code, as on
 * Windows.
 */
#include "Win32Private.h"
#include <avrt.h>

#include <dlfcn.h>
#include <link.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

namespace tavik::win32 {

namespace {

typedef BOOL(WINAPI *DLL_MAIN)(HINSTANCE, DWORD, LPVOID);

struct SYSTEM_EXPORT {
    const char *name;
    FARPROC procedure;
};

/* The system libraries that are part of this stand-in, by file name. */
struct SYSTEM_LIBRARY {
    const char *fileName;
    std::vector<SYSTEM_EXPORT> exports;
};

const std::vector<SYSTEM_LIBRARY> &SystemLibraries()
{
    static const auto *libraries = new std::vector<SYSTEM_LIBRARY>{
        {"avrt.dll",
         {{"AvSetMmThreadCharacteristicsA", reinterpret_cast<FARPROC>(&AvSetMmThreadCharacteristicsA)},
          {"AvSetMmThreadPriority", reinterpret_cast<FARPROC>(&AvSetMmThreadPriority)},
          {"AvRevertMmThreadCharacteristics", reinterpret_cast<FARPROC>(&AvRevertMmThreadCharacteristics)}}},
    };
    return *libraries;
}

/* A system library's handle: an address inside this stand-in that no
   loaded module can have. */
HMODULE SystemHandle(const SYSTEM_LIBRARY &library)
{
    return reinterpret_cast<HMODULE>(const_cast<SYSTEM_LIBRARY *>(&library));
}

const SYSTEM_LIBRARY *FindSystemLibrary(HMODULE module)
{
    for (const SYSTEM_LIBRARY &library : SystemLibraries())
        if (SystemHandle(library) == module)
            return &library;
    return nullptr;
}

struct LOADED_MODULE {
    void *library; // dlopen's handle
    unsigned references;
};

struct MODULES {
    std::mutex lock; // held across DllMain, as the loader lock is
    std::map<HMODULE, LOADED_MODULE> loaded;
};

MODULES &Modules()
{
    static MODULES *state = new MODULES;
    return *state;
}

HMODULE BaseOf(const void *address)
{
    Dl_info info;
    if (dladdr(address, &info) == 0 || info.dli_fbase == nullptr)
        return nullptr;
    return static_cast<HMODULE>(info.dli_fbase);
}

DWORD CopyName(const std::string &name, LPSTR buffer, DWORD size)
{
    if (size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (name.size() >= size) {
        memcpy(buffer, name.data(), size - 1);
        buffer[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    memcpy(buffer, name.c_str(), name.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(name.size());
}

} // namespace

std::string ProgramPath()
{
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return length > 0 ? std::string(path, size_t(length)) : std::string();
}

} // namespace tavik::win32

using namespace tavik::win32;

WINBASEAPI HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName)
{
    if (lpLibFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    for (const SYSTEM_LIBRARY &library : SystemLibraries())
        if (strcasecmp(library.fileName, lpLibFileName) == 0)
            return SystemHandle(library);
    MODULES &m = Modules();
    std::lock_guard<std::mutex> guard(m.lock);
    void *library = dlopen(lpLibFileName, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    link_map *map = nullptr;
    HMODULE module = dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr ? BaseOf(map->l_ld) : nullptr;
    if (module == nullptr) {
        dlclose(library);
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    auto it = m.loaded.find(module);
    if (it != m.loaded.end()) {
        /* dlopen counted this load too; one count per module is enough. */
        dlclose(library);
        ++it->second.references;
        return module;
    }
    auto dllMain = reinterpret_cast<DLL_MAIN>(dlsym(library, "DllMain"));
    if (dllMain != nullptr && !dllMain(module, DLL_PROCESS_ATTACH, nullptr)) {
        dlclose(library);
        SetLastError(ERROR_DLL_INIT_FAILED);
        return nullptr;
    }
    m.loaded[module] = LOADED_MODULE{library, 1};
    return module;
}

WINBASEAPI BOOL WINAPI FreeLibrary(HMODULE hLibModule)
{
    if (FindSystemLibrary(hLibModule) != nullptr)
        return TRUE;
    MODULES &m = Modules();
    std::lock_guard<std::mutex> guard(m.lock);
    auto it = m.loaded.find(hLibModule);
    if (it == m.loaded.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (--it->second.references > 0)
        return TRUE;
    void *library = it->second.library;
    m.loaded.erase(it);
    if (auto dllMain = reinterpret_cast<DLL_MAIN>(dlsym(library, "DllMain")))
        dllMain(hLibModule, DLL_PROCESS_DETACH, nullptr);
    ForgetModuleClasses(hLibModule);
    dlclose(library);
    return TRUE;
}

WINBASEAPI FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
    if (lpProcName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (const SYSTEM_LIBRARY *library = FindSystemLibrary(hModule)) {
        for (const SYSTEM_EXPORT &e : library->exports)
            if (strcmp(e.name, lpProcName) == 0)
                return e.procedure;
        SetLastError(ERROR_NOT_FOUND);
        return nullptr;
    }
    void *library = nullptr;
    {
        MODULES &m = Modules();
        std::lock_guard<std::mutex> guard(m.lock);
        auto it = m.loaded.find(hModule);
        if (it != m.loaded.end())
            library = it->second.library;
    }
    if (library == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto procedure = reinterpret_cast<FARPROC>(dlsym(library, lpProcName));
    if (procedure == nullptr)
        SetLastError(ERROR_NOT_FOUND);
    return procedure;
}

WINBASEAPI BOOL WINAPI GetModuleHandleExA(DWORD dwFlags, LPCSTR lpModuleName, HMODULE *phModule)
{
    if (phModule == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *phModule = nullptr;
    /* Only the module of an address, or the program's: a module stays
       loaded as long as the process here, so the reference count flags
       change nothing. */
    if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS)
        *phModule = BaseOf(lpModuleName);
    else if (lpModuleName == nullptr)
        *phModule = GetModuleHandleA(nullptr);
    if (*phModule == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

WINBASEAPI DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize)
{
    if (lpFilename == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (hModule == nullptr || hModule == GetModuleHandleA(nullptr))
        return CopyName(ProgramPath(), lpFilename, nSize);
    if (const SYSTEM_LIBRARY *library = FindSystemLibrary(hModule))
        return CopyName(library->fileName, lpFilename, nSize);
    /* A handle is a load address, so it lies inside its own module. */
    Dl_info info;
    if (dladdr(hModule, &info) == 0 || info.dli_fbase != hModule || info.dli_fname == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    char resolved[PATH_MAX];
    const char *name = realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
    return CopyName(*name != '\0' ? name : ProgramPath(), lpFilename, nSize);
}

WINBASEAPI BOOL WINAPI DisableThreadLibraryCalls(HMODULE hLibModule)
{
    /* DllMain never hears of threads here. */
    return TRUE;
}

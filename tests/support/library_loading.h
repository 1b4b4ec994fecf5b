// Loading a shared library at run time: dlopen on POSIX systems, LoadLibrary
// on Windows. The one place the tests and benchmarks differ by platform here.
#ifndef BRENLOW_TEST_LIBRARY_LOADING_H
#define BRENLOW_TEST_LIBRARY_LOADING_H

#include <string>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

// A handle to the loaded library, or null with *error set.
inline void *loadLibrary(const char *path, std::string *error)
{
#if defined(_WIN32)
    void *handle = reinterpret_cast<void *>(LoadLibraryA(path));
    if (!handle)
        *error = std::string("LoadLibrary failed for ") + path + ", error "
            + std::to_string(GetLastError());
#else
    // RTLD_LOCAL: the driver's symbols stay out of the global namespace.
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        *error = dlerror();
#endif
    return handle;
}

inline void *librarySymbol(void *handle, const char *name)
{
#if defined(_WIN32)
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(handle), name));
#else
    return dlsym(handle, name);
#endif
}

inline void unloadLibrary(void *handle)
{
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(handle));
#else
    dlclose(handle);
#endif
}

#endif

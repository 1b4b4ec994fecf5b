// Loads the built libbrenlow by its exported names, as a host does. Every
// load constructs a fresh driver state object and the destructor unloads it
// again, so each test or benchmark starts from a driver just loaded.
#ifndef BRENLOW_TEST_DRIVER_LIBRARY_H
#define BRENLOW_TEST_DRIVER_LIBRARY_H

#include "driver/brenlow.h"
#include "tests/support/library_loading.h"

#include <string>

// Each export resolved by its name into its member pointer.
#define BRENLOW_TEST_RESOLVE(name) resolve(#name, name);

class DriverLibrary
{
public:
    DriverLibrary()
    {
        handle = loadLibrary(BRENLOW_LIBRARY_PATH, &error_);
        if (!handle)
            return;
        BRENLOW_EXPORTS(BRENLOW_TEST_RESOLVE)
    }

    ~DriverLibrary()
    {
        if (handle)
            unloadLibrary(handle);
    }

    // True when the library and every export were found; error() says why not.
    bool loaded() const { return error_.empty(); }
    const std::string &error() const { return error_; }

    void *handle = nullptr;
#define BRENLOW_TEST_EXPORT_POINTER(name) name##Fn name = nullptr;
    BRENLOW_EXPORTS(BRENLOW_TEST_EXPORT_POINTER)
#undef BRENLOW_TEST_EXPORT_POINTER

private:
    DriverLibrary(const DriverLibrary &) = delete;
    DriverLibrary &operator=(const DriverLibrary &) = delete;

    template <typename Fn>
    void resolve(const char *name, Fn &fn)
    {
        fn = reinterpret_cast<Fn>(librarySymbol(handle, name));
        if (!fn && error_.empty())
            error_ = std::string("export ") + name + " not found in " BRENLOW_LIBRARY_PATH;
    }

    std::string error_;
};

#undef BRENLOW_TEST_RESOLVE

#endif

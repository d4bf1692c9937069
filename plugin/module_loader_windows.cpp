/*
 * Wraps the Win32 loader, carrying the HMODULE as a void pointer.
 */
#include <windows.h>

#include "module_loader.h"

void* openModule(const char* path, std::string* error) {
    HMODULE module = LoadLibraryA(path);
    // The code must be read before another Windows call replaces it.
    if (!module && error) *error = "LoadLibrary error " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(module);
}

void* moduleFunction(void* module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void closeModule(void* module) {
    // Once the last reference goes, addresses from moduleFunction dangle.
    FreeLibrary(static_cast<HMODULE>(module));
}

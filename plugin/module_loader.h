// Loading a module by path and finding its exported functions, as a host does: dlopen and dlsym
// on POSIX systems, LoadLibraryA and GetProcAddress on Windows (module_loader_posix.cpp,
// module_loader_windows.cpp; the build picks one).
#pragma once

#include <string>

// The module, or null with the system's reason in *error.
void* openModule(const char* path, std::string* error);
// The address of an exported function, or null.
void* moduleFunction(void* module, const char* name);
void closeModule(void* module);

#include <dlfcn.h>

#include "module_loader.h"

void* openModule(const char* path, std::string* error) {
    // RTLD_LOCAL keeps the module's symbols out of the global scope.
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!module && error) *error = dlerror();
    return module;
}

void* moduleFunction(void* module, const char* name) {
    return dlsym(module, name);
}

void closeModule(void* module) {
    dlclose(module);
}

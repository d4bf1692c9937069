// One libFuzzer target: TVX_FUZZ_CHECK names the harness check it runs (see harness.h).
#include <sanitizer/allocator_interface.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/harness.h"

namespace {

FILE* report = stderr;

// With TVX_FUZZ_MEASURE=1 each input's largest single allocation is printed as
// "measure <input bytes> <largest allocation>" (fuzz/measure_memory.sh reads it).
bool measuring = false;
size_t largest = 0;

void onMalloc(const volatile void*, size_t size) {
    if (size > largest) largest = size;
}
void onFree(const volatile void*) {}

}  // namespace

// The readers' own messages (the Radiance codec's errors, libpng's and libjpeg's warnings) go to
// the stdio stream stderr: sent to /dev/null they cost no time and fill no log. The sanitizers
// and libFuzzer write to the descriptor and keep their output. TVX_FUZZ_VERBOSE=1 keeps them.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* verbose = std::getenv("TVX_FUZZ_VERBOSE");
    const char* measure = std::getenv("TVX_FUZZ_MEASURE");
    if (measure && *measure && *measure != '0') {
        measuring = true;
        __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
    }
    if (verbose && *verbose && *verbose != '0') return 0;
    if (FILE* sink = std::fopen("/dev/null", "w")) stderr = sink;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    largest = 0;
    const std::string problem = fuzzharness::TVX_FUZZ_CHECK(data, size);
    if (measuring) std::fprintf(report, "measure %zu %zu\n", size, largest);
    if (!problem.empty()) {
        std::fprintf(report, "fuzz check failed: %s\n", problem.c_str());
        std::fflush(report);
        std::abort();
    }
    return 0;
}

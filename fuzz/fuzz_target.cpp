// One libFuzzer target: TVX_FUZZ_CHECK names the harness check it runs (see harness.h).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/harness.h"

namespace {
FILE* report = stderr;
}

// The readers' own messages (the Radiance codec's errors, libpng's and libjpeg's warnings) go to
// the stdio stream stderr: sent to /dev/null they cost no time and fill no log. The sanitizers
// and libFuzzer write to the descriptor and keep their output. TVX_FUZZ_VERBOSE=1 keeps them.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* verbose = std::getenv("TVX_FUZZ_VERBOSE");
    if (verbose && *verbose && *verbose != '0') return 0;
    if (FILE* sink = std::fopen("/dev/null", "w")) stderr = sink;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string problem = fuzzharness::TVX_FUZZ_CHECK(data, size);
    if (!problem.empty()) {
        std::fprintf(report, "fuzz check failed: %s\n", problem.c_str());
        std::fflush(report);
        std::abort();
    }
    return 0;
}

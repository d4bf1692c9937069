// The TGA readers.
#include "formats/tga.h"
#include "fuzz/harness.h"
#include "fuzz/harness_image.h"

namespace fuzzharness {

// Both readers go to the shared check, and its text is returned as it is.
std::string checkTga(const uint8_t* data, size_t size) {
    return checkReasonReaders("tga", decodeTgaFloat, decodeTgaPacked, data, size, false);
}

}  // namespace fuzzharness

#include "formats/libraries.h"

// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>

#include <OpenEXRConfig.h>
#include <jpeglib.h>
#include <libdeflate.h>
#include <png.h>

namespace tvx {

namespace {

#define TARVOLUX_TEXT(x) #x
#define TARVOLUX_EXPANDED_TEXT(x) TARVOLUX_TEXT(x)

std::string jpegVersion() {
    const std::string api =
        std::to_string(JPEG_LIB_VERSION / 10) + "." + std::to_string(JPEG_LIB_VERSION % 10);
#ifdef LIBJPEG_TURBO_VERSION
    return "libjpeg-turbo " TARVOLUX_EXPANDED_TEXT(LIBJPEG_TURBO_VERSION) " (libjpeg " + api + ")";
#else
    return "libjpeg " + api;
#endif
}

}  // namespace

std::string libraryVersions() {
    return "libpng " PNG_LIBPNG_VER_STRING ", " + jpegVersion() +
           ", OpenEXR " OPENEXR_VERSION_STRING ", libdeflate " LIBDEFLATE_VERSION_STRING;
}

}  // namespace tvx

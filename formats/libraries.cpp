/*
 * Joins version macros from the codec headers into one line of text, fixed at compile time, so a
 * shared library swapped in later does not change it.
 */
#include "formats/libraries.h"

// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>

#include <OpenEXRConfig.h>
#include <jpeglib.h>
#include <libdeflate.h>
#include <png.h>
#include <tiffvers.h>

namespace tvx {

namespace {

#define TARVOLUX_TEXT(x) #x
// The extra step expands x first; # alone would yield the macro's name, not its value.
#define TARVOLUX_EXPANDED_TEXT(x) TARVOLUX_TEXT(x)

std::string jpegVersion() {
    // Tens are the major version, units the minor: 62 gives "6.2", 80 gives "8.0".
    const std::string api =
        std::to_string(JPEG_LIB_VERSION / 10) + "." + std::to_string(JPEG_LIB_VERSION % 10);
#ifdef LIBJPEG_TURBO_VERSION
    // The turbo version is bare tokens, not a string literal, hence the stringizing.
    return "libjpeg-turbo " TARVOLUX_EXPANDED_TEXT(LIBJPEG_TURBO_VERSION) " (libjpeg " + api + ")";
#else
    return "libjpeg " + api;
#endif
}

std::string tiffVersion() {
#ifdef TIFFLIB_MAJOR_VERSION
    return "libtiff " TARVOLUX_EXPANDED_TEXT(TIFFLIB_MAJOR_VERSION) "." TARVOLUX_EXPANDED_TEXT(
        TIFFLIB_MINOR_VERSION) "." TARVOLUX_EXPANDED_TEXT(TIFFLIB_MICRO_VERSION);
#else
    // Without the three-part macros, this is libtiff's release date as one number.
    return "libtiff " TARVOLUX_EXPANDED_TEXT(TIFFLIB_VERSION);
#endif
}

}  // namespace

std::string libraryVersions() {
    return "libpng " PNG_LIBPNG_VER_STRING ", " + jpegVersion() +
           ", OpenEXR " OPENEXR_VERSION_STRING ", libdeflate " LIBDEFLATE_VERSION_STRING ", " + tiffVersion();
}

}  // namespace tvx

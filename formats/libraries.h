// The libraries behind the format units, as the headers they were built with name their versions.
#pragma once

#include <string>

namespace tvx {

// "libpng 1.6.39, libjpeg-turbo 2.1.5 (libjpeg 6.2), OpenEXR 3.1.5, libdeflate 1.14".
std::string libraryVersions();

}  // namespace tvx

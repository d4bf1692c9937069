// Inside the Radiance unit, declared for its tests and its fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>

// readRadiancePixels over data[0, size), through the bounded reader the .hdr readers decode
// with: the stream and the bytes must give the same results and pixels.
int decodeRadiancePixels(const uint8_t* data, size_t size, float* dest, int width, int height, int withAlpha);

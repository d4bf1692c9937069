#include "image/encode.h"

#include <cstdlib>
#include <cstring>

namespace tvx {

namespace {

// Packed words to three bytes each: bits `first` on, 8 on, `third` on.
template <int First, int Third>
bool packedRowToBytes(void* context, int32_t y, uint8_t* row) {
    const auto* image = static_cast<const MemoryRows*>(context);
    const auto* words = static_cast<const uint32_t*>(image->pixels);
    const size_t width = image->rowBytes / 4;
    for (size_t x = 0; x < width; ++x, row += 3) {
        const uint32_t word = words[size_t(y) * width + x];
        row[0] = uint8_t(word >> First);
        row[1] = uint8_t(word >> 8);
        row[2] = uint8_t(word >> Third);
    }
    return true;
}

}  // namespace

bool copyMemoryRow(void* context, int32_t y, uint8_t* row) {
    const auto* image = static_cast<const MemoryRows*>(context);
    if (image->rowBytes == 0) return true;  // no pixels: there may be no buffer either
    const auto* pixels = static_cast<const uint8_t*>(image->pixels);
    std::memcpy(row, pixels + size_t(y) * image->rowBytes, image->rowBytes);
    return true;
}

bool packedRowToBgr(void* context, int32_t y, uint8_t* row) {
    return packedRowToBytes<0, 16>(context, y, row);
}

bool packedRowToRgb(void* context, int32_t y, uint8_t* row) {
    return packedRowToBytes<16, 0>(context, y, row);
}

MallocPtr<uint8_t> allocateRow(size_t rowBytes) {
    return MallocPtr<uint8_t>(static_cast<uint8_t*>(std::calloc(rowBytes ? rowBytes : 1, 1)));
}

Status allocateRowFor(int32_t width, int32_t height, int bytesPerPixel, MallocPtr<uint8_t>* row) {
    size_t rowBytes = 0;
    if (height < 0 || !imageBytes(width, 1, bytesPerPixel, &rowBytes)) return Status::SizeRefused;
    *row = allocateRow(rowBytes);
    return *row ? Status::Ok : Status::NoMemory;
}

Status writeRawImage(ByteSink& sink, const RawLayout& layout, RowSource rows) {
    // The row first, so that an image whose rows cannot be held leaves no file behind.
    MallocPtr<uint8_t> row = allocateRow(layout.rowBytes);
    if (!row) return Status::NoMemory;
    if (!sink.begin()) return Status::CannotCreate;
    if (!sink.write(layout.header, layout.headerBytes)) return Status::WriteFailed;
    for (int32_t i = 0; i < layout.height; ++i) {
        const int32_t y = layout.bottomRowFirst ? layout.height - 1 - i : i;
        if (!rows.fill(rows.context, y, row.get())) return Status::SourceGaveUp;
        // The padding stays zero whatever the source left there.
        std::memset(row.get() + layout.pixelBytes, 0, layout.rowBytes - layout.pixelBytes);
        if (!sink.write(row.get(), layout.rowBytes)) return Status::WriteFailed;
    }
    return Status::Ok;
}

}  // namespace tvx

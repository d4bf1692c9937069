// Why a reader or writer of the image library stopped: the one set of causes the format units
// report. Each reader's public entry point turns a cause into the results and reasons its
// interface defines, through its format's table of outcomes (handOut below); an encoder returns
// its cause (and its sink keeps the system's reason for a failed write), and the library's and the
// plugin's writers turn it into their results.
#pragma once

#include <climits>
#include <cstddef>

#include "image/image.h"
#include "image/messages.h"
#include "image/pixels.h"

namespace tvx {

enum class Status {
    Ok,
    // Reading
    CannotOpen,     // the file cannot be opened, or not read at all
    ReadError,      // the stream reported a read error
    ShortHeader,    // the data ends inside the format's fixed-size header
    Truncated,      // the data ends before the image does, or cannot hold the size it claims
    NotThisFormat,  // the signature or magic number is missing
    Unsupported,    // a variant the reader does not decode
    // Reading and writing
    SizeRefused,  // more pixels than the cap, or a size the format cannot hold
    NoMemory,     // a buffer cannot be allocated
    CodecFailed,  // the Radiance codec, libpng or libjpeg reported an error (and printed it)
    // Writing
    CannotCreate,  // the file cannot be created (the sink says why)
    WriteFailed,   // the sink refused a byte (and says why)
    SourceGaveUp,  // the row source returned false; the rows before it are in the file
};

// ---- What a reader's public entry point gives for a cause ----

// Stands in a format's table for every cause the rows before it do not name.
inline constexpr Status kOtherCauses = Status(-1);
// The reason of a row that leaves the caller's reason as it was.
inline constexpr int kReasonKept = INT_MIN;

// One row of a format's table: the result its readers return for a cause, and the reason that
// the readers which take one store.
struct Outcome {
    Status cause;
    int result;
    int reason = kReasonKept;
};

// The result of the first row that names the cause, or of the table's last row, its
// kOtherCauses row; its reason is stored when the reader takes one.
template <size_t N>
int resultOf(Status cause, const Outcome (&table)[N], int* reason = nullptr) {
    size_t row = 0;
    while (row + 1 < N && table[row].cause != cause) ++row;
    if (reason && table[row].reason != kReasonKept) *reason = table[row].reason;
    return table[row].result;
}

// The loader codes (image/image.h) of the readers that take no reason, BMP's and the .hdr
// reader's. The Radiance codec's own failures have printed why and are -2, like data that ends
// too early; only BMP checks a magic number and refuses variants.
inline constexpr Outcome kLoaderCodes[] = {
    {Status::Ok, IMAGE_OK},
    {Status::CannotOpen, IMAGE_ERR_OPEN},
    {Status::NotThisFormat, IMAGE_ERR_NOT_BMP},
    {Status::Unsupported, IMAGE_ERR_VARIANT},
    {Status::SizeRefused, IMAGE_ERR_MEMORY},
    {Status::NoMemory, IMAGE_ERR_MEMORY},
    {kOtherCauses, IMAGE_ERR_DATA},
};

// The end of a reader's public entry point: the pixels go out, as the caller's pixel type, on
// success only; the table gives the result and the reason.
template <class Pixel, size_t N>
int handOut(Status status, void* pixels, Pixel** pixelsOut, const Outcome (&table)[N],
            int* reason = nullptr) {
    if (status == Status::Ok) *pixelsOut = static_cast<Pixel*>(pixels);
    return resultOf(status, table, reason);
}

// A load's messages get a line for the one cause no reader words for itself: memory that could
// not be had (the result alone does not tell it from other causes).
inline void noteNoMemory(Status status, MessageSink* sink) {
    if (sink && status == Status::NoMemory) sink->add("out of memory");
}

// The same for a compact reader: the image goes out on success only.
template <size_t N>
int handOut(Status status, CompactLayout layout, void* pixels, const ImageInfo& info, CompactImage* image,
            const Outcome (&table)[N], int* reason = nullptr) {
    if (status == Status::Ok) *image = CompactImage{layout, info.width, info.height, pixels};
    return resultOf(status, table, reason);
}

}  // namespace tvx

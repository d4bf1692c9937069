// Why a reader or writer of the image library stopped: the one set of causes the format units
// report. Each reader's public entry point turns a cause into the results and reasons its
// interface defines (every format unit has that table near its top); an encoder's cause reaches
// the library's and the plugin's writers in its EncodeResult, and they turn it into theirs.
#pragma once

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
    CannotCreate,  // the file cannot be created
    WriteFailed,   // a write of the header or of a row failed
    SourceGaveUp,  // the row source returned false; the rows before it are in the file
};

}  // namespace tvx

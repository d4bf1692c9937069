// The writer plugin, driven the way a host drives it: the module is loaded by path (dlopen,
// LoadLibrary on Windows), reached
// only through its three exported functions and the interfaces' slots, and given an in-memory
// HostImageSource that records every row asked of it and can refuse one. The file naming
// helpers are also checked directly.

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <elf.h>
#endif

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "dispatch/save.h"
#include "image/image.h"
#include "plugin/channel_files.h"
#include "plugin/module_loader.h"
#include "plugin/tarvolux_plugin.h"
#include "support/files.h"

namespace {

using tvx::plugin::insertFileNameSuffix;
using tvx::plugin::kFileNameBufferSize;
using tvx::plugin::sanitizeChannelName;

using testsupport::fileExists;
using testsupport::readFile;
using testsupport::TempDir;

// ---------------------------------------------------------------------------------------------
// The module, loaded once as a host loads it.

struct Module {
    // Stays null when loading fails, and the three function pointers below then stay null too.
    // REQUIRE_MODULE checks all four before a test calls through them.
    void* handle = nullptr;
    std::string error;
    CreateImageWriterPluginFn create = nullptr;
    DestroyImageWriterPluginFn destroy = nullptr;
    WriteHostImageChannelsFn writeChannels = nullptr;
};

// The load runs at the first call and its result is kept in a function-local static, so every test
// shares one loaded module. Nothing here unloads it, which keeps the function pointers valid until
// the process ends.
const Module& module() {
    static const Module loaded = [] {
        Module m;
        m.handle = openModule(TARVOLUX_PLUGIN_MODULE, &m.error);
        // Returning here leaves the error text from openModule in place for REQUIRE_MODULE to
        // print, and avoids looking up functions through a null handle.
        if (!m.handle) return m;
        m.create =
            reinterpret_cast<CreateImageWriterPluginFn>(moduleFunction(m.handle, "createImageWriterPlugin"));
        m.destroy = reinterpret_cast<DestroyImageWriterPluginFn>(
            moduleFunction(m.handle, "destroyImageWriterPlugin"));
        m.writeChannels =
            reinterpret_cast<WriteHostImageChannelsFn>(moduleFunction(m.handle, "writeHostImageChannels"));
        return m;
    }();
    return loaded;
}

// Owns one writer object for the length of a test. The object comes from the module's create
// function and goes back through the module's destroy function, not through delete, since the
// module made it. When the module has no create function the handle holds null, so tests check
// get() before using the arrow.
class WriterHandle {
public:
    WriterHandle() : iface_(module().create ? module().create() : nullptr) {}
    ~WriterHandle() {
        if (iface_) module().destroy(iface_);
    }
    // A copy would hold the same pointer, and both destructors would hand it to the module's
    // destroy function.
    WriterHandle(const WriterHandle&) = delete;
    WriterHandle& operator=(const WriterHandle&) = delete;
    ImageWriterInterface* get() const { return iface_; }
    ImageWriterInterface* operator->() const { return iface_; }

private:
    ImageWriterInterface* iface_;
};

// A macro and not a function, because ASSERT_NE returns from the function it stands in: only
// expanded inside the test body does a failed load end the test. The do/while makes it one
// statement that takes a semicolon. It belongs before any WriterHandle or module() call through a
// pointer.
#define REQUIRE_MODULE()                                                                                     \
    do {                                                                                                     \
        ASSERT_NE(nullptr, module().handle) << "cannot load " TARVOLUX_PLUGIN_MODULE ": " << module().error; \
        ASSERT_NE(nullptr, module().create);                                                                 \
        ASSERT_NE(nullptr, module().destroy);                                                                \
        ASSERT_NE(nullptr, module().writeChannels);                                                          \
    } while (0)

// ---------------------------------------------------------------------------------------------
// An in-memory host image.

uint8_t patternByte(int channel, int x, int y, int k) {
    // Each argument has its own weight, so a swapped channel, axis or component changes the byte.
    // The sum wraps at 256: channel 1, pixel (0, 0), k 3 gives 17 + 64 + 225 = 306, stored as 50.
    // Expected values in the tests come from this same function, so changing a weight changes both
    // sides together.
    return uint8_t(17 + channel * 64 + x * 9 + y * 31 + k * 75);
}

// One channel of a FakeHost, with switches for the ways it can fail. With infoOk false
// getChannelInfo answers 0 for it; refuseRow names the one row getPixels refuses when this channel
// gives the colour, and -1 matches no row of an image; nullName reports a null pointer in place of
// the name.
struct Channel {
    std::string name;
    int32_t type;
    bool infoOk = true;
    int refuseRow = -1;
    bool nullName = false;
};

// The arguments of one getPixels call. The region is stored by value, so a writer that reuses one
// region for all its rows does not alter the earlier records.
struct RowRequest {
    int colorChannel;
    int alphaChannel;
    PixelRegion region;
    int pixelFormat;
    int rowStride;
    int arg1, arg2, arg3;
};

// A host image computed on demand: no pixels are stored, getPixels fills the caller's buffer from
// byteAt or floatAt. Tests replace those functions or set refuseRow before writing, then read the
// requests and the call counters to see what the writer asked for and in which order.
class FakeHost final : public HostImageSource {
public:
    FakeHost(int width, int height, std::vector<Channel> channels = {{"RGB", CHANNEL_TYPE_MAIN}})
        : width_(width), height_(height), channels_(std::move(channels)) {}

    // Bytes of channel c at (x, y): k 0..2 blue, green, red; k 3 is the byte it gives as alpha.
    std::function<uint8_t(int c, int x, int y, int k)> byteAt = patternByte;
    // Float components of channel c at (x, y): k 0..2 red, green, blue.
    std::function<float(int c, int x, int y, int k)> floatAt = [](int c, int x, int y, int k) {
        // patternByte counts blue, green, red and this function red, green, blue, so 2 - k turns
        // the order round: k 0 (red) reads pattern component 2. Dividing by 255 puts the values in
        // 0 to 1.
        return patternByte(c, x, y, 2 - k) / 255.0f;
    };
    int refuseRow = -1;  // refused for every channel

    std::vector<RowRequest> requests;
    int widthCalls = 0, heightCalls = 0, reservedCalls = 0;

    void hostReserved1() override { ++reservedCalls; }
    void hostReserved2() override { ++reservedCalls; }
    void hostReserved3() override { ++reservedCalls; }
    int32_t getWidth() override {
        ++widthCalls;
        return width_;
    }
    int32_t getHeight() override {
        ++heightCalls;
        return height_;
    }
    int32_t getChannelCount() override { return int32_t(channels_.size()); }
    int32_t getChannelInfo(int32_t index, ChannelInfo* info) override {
        // A failed query returns before info is touched, so the caller gets no name or type to
        // fall back on.
        if (index < 0 || size_t(index) >= channels_.size() || !channels_[size_t(index)].infoOk) return 0;
        const Channel& c = channels_[size_t(index)];
        info->reserved = 0;
        // The name points into channels_, which does not change after construction, so it stays
        // good as long as the host does.
        info->name = c.nullName ? nullptr : c.name.c_str();
        info->type = c.type;
        return 1;
    }

    // Fills one row, the one at region->y0, and answers 1, or answers 0 to refuse it. The later
    // rows of a taller region would not be filled, and rowStride is only recorded;
    // AskForWholeRowsInFileOrder checks that the writers ask for one row at a time with a stride
    // that fits it.
    int32_t getPixels(int32_t colorChannel, int32_t alphaChannel, const PixelRegion* region,
                      int32_t pixelFormat, int32_t rowStride, void* buffer, int32_t arg1, int32_t arg2,
                      int32_t arg3) override {
        // Recorded before any refusal, so a refused row is the last entry in requests. The tests
        // rely on this: with row 3 refused, rowsAsked gives 0, 1, 2, 3.
        requests.push_back({colorChannel, alphaChannel, *region, pixelFormat, rowStride, arg1, arg2, arg3});
        const int y = region->y0;
        if (y == refuseRow) return 0;
        // The bounds test comes first because colorChannel is whatever the writer passed, and
        // indexing channels_ with a bad number would be undefined behaviour.
        if (colorChannel >= 0 && size_t(colorChannel) < channels_.size() &&
            channels_[size_t(colorChannel)].refuseRow == y)
            return 0;
        auto* out = static_cast<uint8_t*>(buffer);
        for (int x = region->x0; x < region->x1; ++x) {
            switch (pixelFormat) {
                case PIXELS_BGR8:
                    for (int k = 0; k < 3; ++k) *out++ = byteAt(colorChannel, x, y, k);
                    break;
                case PIXELS_BGRA8:
                    // Alpha follows the three colour bytes and comes from component 3 of the alpha
                    // channel, not of the colour channel. Without an alpha channel (-1) the pixel
                    // is opaque, 255.
                    for (int k = 0; k < 3; ++k) *out++ = byteAt(colorChannel, x, y, k);
                    *out++ = alphaChannel >= 0 ? byteAt(alphaChannel, x, y, 3) : 255;
                    break;
                case PIXELS_RGB_FLOAT:
                    for (int k = 0; k < 3; ++k) {
                        const float v = floatAt(colorChannel, x, y, k);
                        // Copied bytewise because the caller's buffer is handled as bytes here and
                        // need not be aligned for a float.
                        std::memcpy(out, &v, sizeof v);
                        out += sizeof v;
                    }
                    break;
                // An unknown format is refused like a row. With width 0 the loop does not run, so
                // the format is not looked at and the call answers 1, which the ZeroWidth test
                // needs.
                default:
                    return 0;
            }
        }
        return 1;
    }

    std::vector<int> rowsAsked() const {
        std::vector<int> rows;
        for (const RowRequest& r : requests) rows.push_back(r.region.y0);
        return rows;
    }

private:
    int width_, height_;
    std::vector<Channel> channels_;
};

// Writes the main channel of host (the only channel unless the test added others).
int writeWith(const std::string& path, FakeHost& host, int writerType) {
    return module().writeChannels(path.c_str(), &host, 0, writerType);
}

std::vector<int> range(int from, int to) {  // from .. to inclusive, either direction
    std::vector<int> v;
    // There is no loop condition: the test sits after the push, so that the end value is included
    // and equal ends give one element. range(9, 3) gives 9, 8, 7, 6, 5, 4, 3, and range(3, 3)
    // gives 3; the result is not empty for any pair.
    for (int i = from;; i += from <= to ? 1 : -1) {
        v.push_back(i);
        if (i == to) break;
    }
    return v;
}

// Files the process has open: a writer that forgets a close shows here.
int openDescriptorCount() {
    int count = 0;
#if defined(_WIN32)
    // The C runtime's descriptors, which the module shares with this program (msvcrt.dll).
    for (int fd = 0; fd < 2048; ++fd)
        if (_get_osfhandle(fd) != -1) ++count;
#else
    // Walking the folder opens a descriptor of its own, which is counted as well. It adds the same
    // to every call, so compare two counts taken before and after a write and do not read one as
    // an absolute number.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
#endif
    return count;
}

// Walks subfolders too and gives paths relative to dir. Folders themselves are left out, so an
// empty result means no regular file was left, whatever folders a test made.
std::set<std::string> filesIn(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) names.insert(std::filesystem::relative(entry.path(), dir).string());
    return names;
}

// ---------------------------------------------------------------------------------------------
// Independent readers of what was written.

struct RgbaImage {
    // The -1 defaults are values libpng does not report, so in a failure message they show that
    // reading stopped before the header fields were filled.
    int width = 0, height = 0, bitDepth = 0, colorType = -1, interlace = -1;
    std::vector<uint8_t> rgba;
};

// libpng's own reading; false when libpng reports an error.
bool readPngWithLibpng(const std::string& path, RgbaImage* image) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // One exit for two cases: a struct that could not be made, and a later libpng error, which
    // jumps back here. The null test must come first, since png_jmpbuf needs a valid png. A jump
    // skips destructors, so do not add local objects with destructors between here and the last
    // libpng call that can fail.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    // The identity transform leaves depth and channel order as stored, so the comparison is with
    // what the writer put into the file and not with something libpng converted.
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    image->width = int(png_get_image_width(png, info));
    image->height = int(png_get_image_height(png, info));
    image->bitDepth = png_get_bit_depth(png, info);
    image->colorType = png_get_color_type(png, info);
    image->interlace = png_get_interlace_type(png, info);
    // A readable PNG of another depth or colour type also gives false. The header fields are
    // already filled by then, so the caller can print them.
    const bool rgba = image->bitDepth == 8 && image->colorType == PNG_COLOR_TYPE_RGB_ALPHA;
    if (rgba) {
        // The row pointers belong to the libpng structs, so the rows are copied into rgba before
        // those are destroyed below.
        png_bytepp rows = png_get_rows(png, info);
        image->rgba.resize(size_t(image->width) * size_t(image->height) * 4);
        for (int y = 0; y < image->height; ++y)
            std::memcpy(&image->rgba[size_t(y) * size_t(image->width) * 4], rows[y],
                        size_t(image->width) * 4);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return rgba;
}

// manager must stay the first member. libjpeg only carries a pointer to the manager, and
// jpegTrapExit casts that pointer back to the whole JpegTrap to reach the jump buffer, which works
// only while both have the same address.
struct JpegTrap {
    jpeg_error_mgr manager;
    jmp_buf jump;
};

void jpegTrapExit(j_common_ptr cinfo) {
    // libjpeg requires that error_exit does not return. The default one ends the process; this one
    // lands in the setjmp of readJpegWithLibjpeg, which cleans up and returns false.
    longjmp(reinterpret_cast<JpegTrap*>(cinfo->err)->jump, 1);
}

struct DecodedJpeg {
    int width = 0, height = 0, components = 0;
    std::vector<uint8_t> samples;
    std::vector<uint16_t> lumaQuant;  // the first quantisation table in natural order
};

// libjpeg's own decoding; false (instead of ending the process) when libjpeg reports an error.
bool readJpegWithLibjpeg(const std::string& path, DecodedJpeg* out) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    JpegTrap trap;
    jpeg_decompress_struct cinfo;
    // Zeroed so that jpeg_destroy_decompress in the error branch finds a null memory manager, and
    // does nothing, when the error comes from jpeg_create_decompress itself. It must come before
    // err is set, or it would wipe it.
    std::memset(&cinfo, 0, sizeof cinfo);
    cinfo.err = jpeg_std_error(&trap.manager);
    // jpeg_std_error fills in every handler, error_exit included, so the replacement has to follow
    // it.
    trap.manager.error_exit = jpegTrapExit;
    // Set before the first libjpeg call that can fail; an error raised earlier would jump through
    // an unfilled buffer.
    if (setjmp(trap.jump)) {
        jpeg_destroy_decompress(&cinfo);
        std::fclose(file);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, file);
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    out->width = int(cinfo.output_width);
    out->height = int(cinfo.output_height);
    out->components = cinfo.output_components;
    out->samples.resize(size_t(out->width) * size_t(out->height) * size_t(out->components));
    // The table belongs to the decompressor and is gone after the destroy below, so its 64 values
    // are copied. A file that defines no table in slot 0 leaves lumaQuant empty.
    if (cinfo.quant_tbl_ptrs[0])
        out->lumaQuant.assign(cinfo.quant_tbl_ptrs[0]->quantval,
                              cinfo.quant_tbl_ptrs[0]->quantval + DCTSIZE2);
    // jpeg_read_scanlines advances output_scanline itself, so the row address is worked out anew
    // on each pass. jpeg_finish_decompress may be called only once all rows are read.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row =
            &out->samples[size_t(cinfo.output_scanline) * size_t(out->width) * size_t(out->components)];
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(file);
    return true;
}

// The luminance table libjpeg builds for quality 85 with baseline tables.
std::vector<uint16_t> quality85LumaTable() {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    // The input colour space must be set before jpeg_set_defaults, which chooses the file's colour
    // space and table layout from it. No destination is needed, because only the tables are built
    // and nothing is compressed.
    cinfo.in_color_space = JCS_RGB;
    cinfo.input_components = 3;
    jpeg_set_defaults(&cinfo);
    // TRUE holds every table entry to 255, as a baseline file needs; the writer's table is
    // compared value for value with this one.
    jpeg_set_quality(&cinfo, 85, TRUE);
    std::vector<uint16_t> table(cinfo.quant_tbl_ptrs[0]->quantval,
                                cinfo.quant_tbl_ptrs[0]->quantval + DCTSIZE2);
    jpeg_destroy_compress(&cinfo);
    return table;
}

// Checks that a complete 32-bit TGA file holds colour channel `color` of the pattern host with
// alpha from channel `alpha` (-1: 255); reports the first differing pixel.
void expectTgaHolds(const std::string& path, int width, int height, int color, int alpha) {
    const std::vector<uint8_t> bytes = readFile(path);
    // 18 header bytes and 4 bytes a pixel, so a 3 by 2 image takes 18 + 24 = 42. The header's
    // contents are not checked here. ASSERT leaves only this helper when it fails, and the calling
    // test goes on.
    ASSERT_EQ(18 + size_t(width) * size_t(height) * 4, bytes.size()) << path;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Rows are expected top first, in the order y grows: in a 3 pixel wide image, pixel
            // (2, 1) is at 18 + (3 + 2) * 4 = 38.
            const uint8_t* p = &bytes[18 + (size_t(y) * size_t(width) + size_t(x)) * 4];
            const uint8_t want[4] = {patternByte(color, x, y, 0), patternByte(color, x, y, 1),
                                     patternByte(color, x, y, 2),
                                     alpha >= 0 ? patternByte(alpha, x, y, 3) : uint8_t(255)};
            ASSERT_TRUE(std::equal(want, want + 4, p))
                << path << ": first difference at (" << x << ", " << y << ")";
        }
}

#if defined(_WIN32)
// The names in the loaded DLL's export table; a function exported by ordinal only counts too.
std::set<std::string> definedDynamicSymbols(const std::string&) {
    std::set<std::string> names;
    // On Windows a module handle is the address the module was mapped at, so the headers are read
    // from memory and the offsets below are added to this base. This is why the path argument goes
    // unused.
    const auto* base = static_cast<const uint8_t*>(module().handle);
    if (!base) return names;
    IMAGE_DOS_HEADER dos;
    std::memcpy(&dos, base, sizeof dos);
    IMAGE_NT_HEADERS nt;  // the layout of this process's architecture, as the loaded module has
    std::memcpy(&nt, base + dos.e_lfanew, sizeof nt);
    const IMAGE_DATA_DIRECTORY where = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    // A module without an export table has a zero address here; reading on would take the module's
    // own first bytes for an export directory.
    if (where.VirtualAddress == 0) return names;
    IMAGE_EXPORT_DIRECTORY exports;
    std::memcpy(&exports, base + where.VirtualAddress, sizeof exports);
    for (DWORD i = 0; i < exports.NumberOfNames; ++i) {
        DWORD nameAt;
        std::memcpy(&nameAt, base + exports.AddressOfNames + 4 * i, sizeof nameAt);
        names.insert(reinterpret_cast<const char*>(base + nameAt));
    }
    // A function table longer than the name table means functions without names. Four functions
    // under three names add one entry here, and the set no longer equals the three expected names.
    for (DWORD i = exports.NumberOfNames; i < exports.NumberOfFunctions; ++i)
        names.insert("ordinal " + std::to_string(exports.Base + i));
    return names;
}
#else
// The ELF dynamic symbol table's defined names.
std::set<std::string> definedDynamicSymbols(const std::string& path) {
    std::set<std::string> names;
    const std::vector<uint8_t> file = readFile(path);
    // The size is tested first, so that the magic and class bytes, and later the whole header, are
    // known to be inside the file before they are read.
    if (file.size() < sizeof(Elf64_Ehdr) || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0 ||
        file[EI_CLASS] != ELFCLASS64) {
        ADD_FAILURE() << path << " is not a 64-bit ELF file";
        return names;
    }
    Elf64_Ehdr eh;
    std::memcpy(&eh, file.data(), sizeof eh);
    // Gives a section header by index. One that would reach past the end of the file comes back
    // all zero, and its type is then not SHT_DYNSYM, so the loop below passes over it.
    auto section = [&](size_t i) {
        Elf64_Shdr sh{};
        const size_t at = size_t(eh.e_shoff) + i * eh.e_shentsize;
        if (at + sizeof sh <= file.size()) std::memcpy(&sh, &file[at], sizeof sh);
        return sh;
    };
    for (size_t i = 0; i < eh.e_shnum; ++i) {
        const Elf64_Shdr symtab = section(i);
        if (symtab.sh_type != SHT_DYNSYM || symtab.sh_entsize != sizeof(Elf64_Sym)) continue;
        // For a symbol table, sh_link holds the index of the string table its names are in.
        const Elf64_Shdr strtab = section(symtab.sh_link);
        for (size_t at = symtab.sh_offset; at + sizeof(Elf64_Sym) <= symtab.sh_offset + symtab.sh_size &&
                                           at + sizeof(Elf64_Sym) <= file.size();
             at += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            std::memcpy(&sym, &file[at], sizeof sym);
            // Undefined symbols are imports from other libraries, not exports of this module. Name
            // offset 0 is the empty name, as in the table's first entry.
            if (sym.st_shndx == SHN_UNDEF || sym.st_name == 0) continue;
            const size_t nameAt = strtab.sh_offset + sym.st_name;
            if (nameAt >= file.size()) continue;
            // The length is limited to the bytes left in the file, so a name without a terminator
            // at the end of the file does not read past the buffer.
            names.insert(
                std::string(reinterpret_cast<const char*>(&file[nameAt]),
                            strnlen(reinterpret_cast<const char*>(&file[nameAt]), file.size() - nameAt)));
        }
    }
    return names;
}
#endif

// ---------------------------------------------------------------------------------------------
// The binary interface.

static_assert(sizeof(PixelRegion) == 32 && offsetof(PixelRegion, width) == 16 &&
              offsetof(PixelRegion, flag) == 24 && offsetof(PixelRegion, extra) == 28);
// Written with pointer sizes because the field before name is padded or sized to a pointer's
// alignment: name and type sit at 8 and 16 on a 64-bit build, at 4 and 8 on a 32-bit one.
static_assert(offsetof(ChannelInfo, name) == sizeof(void*) &&
              offsetof(ChannelInfo, type) == 2 * sizeof(void*));
// The description starts at byte 64 of a 192 byte record. Host and module are built separately, so
// a moved field would make each read the other's bytes wrongly without any compile error.
static_assert(sizeof(ImageFormatInfo) == 192 && offsetof(ImageFormatInfo, description) == 64);
static_assert(IMAGE_WRITER_INTERFACE_ID == 0x7783B786u);

TEST(PluginModule, ExportsOnlyTheThreeEntryPoints) {
#if defined(_WIN32)
    // Only the Windows reader needs the loaded module, since it walks the mapped image. The ELF
    // reader opens the file itself, so there the export check also works when loading fails.
    REQUIRE_MODULE();
#endif
    const std::set<std::string> expected = {"createImageWriterPlugin", "destroyImageWriterPlugin",
                                            "writeHostImageChannels"};
    // Comparing whole sets catches an extra symbol as well as a missing one, for example a helper
    // that slipped out with default visibility.
    EXPECT_EQ(expected, definedDynamicSymbols(TARVOLUX_PLUGIN_MODULE));
}

TEST(PluginModule, ListsFiveFormats) {
    REQUIRE_MODULE();
    WriterHandle writer;
    ASSERT_NE(nullptr, writer.get());
    EXPECT_EQ(5, writer->getFormatCount());
    struct Row {
        int index;
        const char* extension;
        const char* description;
    };
    const Row rows[] = {
        {0, "png", "Portable Network Graphics (*.png)"},
        {1, "bmp", "Windows bitmap (*.bmp)"},
        {2, "tga", "Targa image file (*.tga)"},
        {3, "jpg", "JPEG image file (*.jpg)"},
        {4, "hdr", "Radiance High-Dynamic Range image (*.hdr)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.index);
        ImageFormatInfo info;
        // Filled with a non-zero byte so that the texts must bring their own terminators; over a
        // zeroed record a missing one would go unseen.
        std::memset(&info, 0x5A, sizeof info);
        ASSERT_EQ(1, writer->getFormatInfo(row.index, &info));
        EXPECT_STREQ(row.extension, info.extension);
        EXPECT_STREQ(row.description, info.description);
    }
    // 5 is the first index past the list, -1 the last before it, and the two extremes would upset
    // any arithmetic done on the index before it is checked. For each the whole record, not only
    // the extension, must keep its fill bytes.
    for (int index : {5, -1, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
        SCOPED_TRACE(index);
        ImageFormatInfo info;
        std::memset(&info, 0x5A, sizeof info);
        EXPECT_EQ(0, writer->getFormatInfo(index, &info));
        EXPECT_TRUE(std::all_of(info.extension, info.extension + sizeof info, [](char c) {
            return c == 0x5A;
        })) << "record touched";
    }
}

TEST(PluginModule, InterfaceAndPluginLeadToTheSameObject) {
    REQUIRE_MODULE();
    WriterHandle writer;
    ASSERT_NE(nullptr, writer.get());
    EXPECT_EQ(IMAGE_WRITER_INTERFACE_ID, writer->getInterfaceId());
    EXPECT_STREQ("EXT_IMAGE_WRITER_INTERFACE", writer->getInterfaceName());
    EXPECT_EQ(writer->getInterfaceName(), writer->getInterfaceName()) << "one constant text";
    PluginBase* plugin = writer->getPlugin();
    ASSERT_NE(nullptr, plugin);
    plugin->noOperation(12345);

    struct Query {
        const char* name;
        uint64_t id;
        bool answers;
    };
    // The identifier has 64 bits and all of them must match. The two queries with the same low
    // half would be answered by a comparison cut down to 32 bits.
    const Query queries[] = {
        {"the interface's identifier", IMAGE_WRITER_INTERFACE_ID, true},
        {"same low half, high half 1", IMAGE_WRITER_INTERFACE_ID | (uint64_t(1) << 32), false},
        {"same low half, high half all ones", IMAGE_WRITER_INTERFACE_ID | 0xFFFFFFFF00000000u, false},
        {"identifier + 1", IMAGE_WRITER_INTERFACE_ID + 1, false},
        {"zero", 0, false},
    };
    for (const Query& q : queries) {
        SCOPED_TRACE(q.name);
        void* answer = plugin->queryInterface(q.id);
        // Compared as void pointers, because a host gets an untyped address and casts it straight
        // to the interface, as the next check does. The answer must therefore be exactly the
        // interface's address, not that of the plugin part of the same object.
        EXPECT_EQ(q.answers ? static_cast<void*>(writer.get()) : nullptr, answer);
        if (answer) {
            EXPECT_EQ(plugin, static_cast<ImageWriterInterface*>(answer)->getPlugin());
        }
    }

    // Two objects are two objects; destroying null does nothing.
    WriterHandle other;
    // Each call of the create function must give a new object. Were one shared, the two handles
    // would destroy it twice at the end of this test.
    ASSERT_NE(nullptr, other.get());
    EXPECT_NE(writer.get(), other.get());
    EXPECT_NE(plugin, other->getPlugin());
    module().destroy(nullptr);
}

// Calls through a slot as a compiler calls a member function: on 32-bit Windows thiscall (the
// object in ECX), the convention of the platform's usual compiler, which an argument passed on
// the stack instead would break.
#if defined(_WIN32) && defined(__i386__)
#define SLOT_CALL __attribute__((thiscall))
#else
#define SLOT_CALL
#endif

// A host compiled against the documented slot order, not against our header: its vtable is
// laid out by hand (Itanium layout: offset to top and type information before the slots; a
// host from Microsoft's compiler has other data there, which the writer never reads).
class SlotOrderTypeTag : public HostImageSource {
public:
    // No object of this class is made, so these bodies do not run. The class exists for its type
    // information, which OperationsSitInTheDocumentedSlots puts in front of the hand-made slots.
    int32_t getWidth() override { return 0; }
    int32_t getHeight() override { return 0; }
    int32_t getPixels(int32_t, int32_t, const PixelRegion*, int32_t, int32_t, void*, int32_t, int32_t,
                      int32_t) override {
        return 0;
    }
    int32_t getChannelCount() override { return 0; }
    int32_t getChannelInfo(int32_t, ChannelInfo*) override { return 0; }
};

// A host object without any virtual function of ours: a pointer to a slot table, then its own
// data. vptr must stay first, because the writer takes the object's first word as the address of
// its slots. The functions are static and receive the object as an explicit first argument, the
// way a member function receives this.
struct HandMadeHost {
    const void* const* vptr;
    int reservedCalls = 0;
    std::vector<int> rows;

    static void SLOT_CALL reserved(HandMadeHost* self) { ++self->reservedCalls; }
    static int32_t SLOT_CALL width(HandMadeHost*) { return 3; }
    static int32_t SLOT_CALL height(HandMadeHost*) { return 2; }
    static int32_t SLOT_CALL pixels(HandMadeHost* self, int32_t color, int32_t alpha,
                                    const PixelRegion* region, int32_t format, int32_t stride, void* buffer,
                                    int32_t a1, int32_t a2, int32_t a3) {
        self->rows.push_back(region->y0);
        // Any argument in the wrong place gives a refusal. The values are those for one BMP row of
        // a 3 pixel wide image without alpha: stride 3 * 3 = 9, alpha channel -1, and 1, 0, 0 at
        // the end.
        if (color != 0 || alpha != -1 || format != PIXELS_BGR8 || stride != 9 || a1 != 1 || a2 != 0 ||
            a3 != 0)
            return 0;
        // The fill byte names the row, 0x40 for row 0 and 0x41 for row 1, so the test can tell
        // from the file which row was stored first.
        std::memset(buffer, 0x40 + region->y0, 9);
        return 1;
    }
    static int32_t SLOT_CALL channelCount(HandMadeHost*) { return 1; }
    static int32_t SLOT_CALL channelInfo(HandMadeHost*, int32_t index, ChannelInfo* info) {
        if (index != 0) return 0;
        info->name = "RGB";
        info->type = CHANNEL_TYPE_MAIN;
        return 1;
    }
};

template <typename F>
const void* slot(F f) {
    // Turns a function pointer of any type into a table entry. The table holds untyped pointers
    // because the functions in it differ in their arguments.
    return reinterpret_cast<const void*>(f);
}

TEST(PluginModule, OperationsSitInTheDocumentedSlots) {
    REQUIRE_MODULE();
    WriterHandle writer;
    ASSERT_NE(nullptr, writer.get());
    void* self = writer.get();
    // The first word of an object with virtual functions points at its slots. From here on the
    // test calls by slot number and explicit argument types only, so a function reordered in the
    // header shows up even though header and module would still agree with each other.
    const void* const* slots = *static_cast<const void* const* const*>(self);
    EXPECT_EQ(IMAGE_WRITER_INTERFACE_ID, reinterpret_cast<uint64_t(SLOT_CALL*)(void*)>(slots[0])(self));
    void* plugin = reinterpret_cast<void*(SLOT_CALL*)(void*)>(slots[1])(self);
    EXPECT_STREQ("EXT_IMAGE_WRITER_INTERFACE",
                 reinterpret_cast<const char*(SLOT_CALL*)(void*)>(slots[2])(self));
    EXPECT_EQ(5, reinterpret_cast<int32_t(SLOT_CALL*)(void*)>(slots[4])(self));
    ImageFormatInfo info{};
    EXPECT_EQ(
        1, reinterpret_cast<int32_t(SLOT_CALL*)(void*, int32_t, ImageFormatInfo*)>(slots[5])(self, 3, &info));
    EXPECT_STREQ("jpg", info.extension);

    // The plugin part has a slot table of its own. Its slot 0 must lead back to the same interface
    // pointer the test began with.
    const void* const* baseSlots = *static_cast<const void* const* const*>(plugin);
    EXPECT_EQ(self, reinterpret_cast<void*(SLOT_CALL*)(void*, uint64_t)>(baseSlots[0])(
                        plugin, IMAGE_WRITER_INTERFACE_ID));
    reinterpret_cast<void(SLOT_CALL*)(void*, int32_t)>(baseSlots[1])(plugin, 7);

    // Two words come before the slots, and the object's pointer must lead past them to the first
    // slot. That is why the host below gets table.slots and not the address of the table.
    struct {
        std::ptrdiff_t offsetToTop;
        const std::type_info* type;
        const void* slots[8];
    } table = {0,
               &typeid(SlotOrderTypeTag),
               {slot(&HandMadeHost::reserved), slot(&HandMadeHost::reserved), slot(&HandMadeHost::reserved),
                slot(&HandMadeHost::width), slot(&HandMadeHost::height), slot(&HandMadeHost::pixels),
                slot(&HandMadeHost::channelCount), slot(&HandMadeHost::channelInfo)}};
    HandMadeHost host{table.slots, 0, {}};
    TempDir dir;
    const std::string path = dir.file("slots.bmp");
    using WriteImage = int32_t(SLOT_CALL*)(void*, const char*, int32_t, void*, int32_t, int32_t);
    EXPECT_EQ(1, reinterpret_cast<WriteImage>(slots[3])(self, path.c_str(), 1, &host, 0, 0));
    // A BMP is stored from the bottom up, so row 1 is asked for before row 0.
    EXPECT_EQ((std::vector<int>{1, 0}), host.rows);
    EXPECT_EQ(0, host.reservedCalls);
    const std::vector<uint8_t> bytes = readFile(path);
    // The 54 header bytes and two rows of 9 bytes, each padded to the next multiple of 4, which is
    // 12.
    ASSERT_EQ(54u + 2 * 12, bytes.size());
    EXPECT_EQ(0x41, bytes[54]) << "bottom row first";
    EXPECT_EQ(0x40, bytes[54 + 12]);
}

// ---------------------------------------------------------------------------------------------
// File names of the channels.

TEST(ChannelNames, SanitizeKeepsLettersAndDigits) {
    struct Case {
        const char* name;
        const char* expected;
    };
    // The replacement is made byte by byte and keeps the length: the two UTF-8 bytes of one
    // accented letter give two underscores. The characters @, [, ` and { are the direct neighbours
    // of A, Z, a and z, so a range check off by one shows here.
    const Case cases[] = {
        {"Z depth", "Z_depth"},       {"Diffuse09AZaz", "Diffuse09AZaz"}, {"a-b.c/d\\e:f", "a_b_c_d_e_f"},
        {"Tiefe\xC3\xA4", "Tiefe__"}, {"\x7F\x80\xFF@[`{", "_______"},    {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char out[64];
        sanitizeChannelName(c.name, out, sizeof out);
        EXPECT_STREQ(c.expected, out);
    }
}

TEST(ChannelNames, SanitizeCutsToTheBuffer) {
    struct Case {
        size_t size;
        const char* expected;
    };
    // The size counts the terminator. "a b.cd" has 6 characters and needs 7 bytes; with 6 the last
    // letter goes, and with 1 only the terminator is left.
    const Case cases[] = {{1, ""}, {2, "a"}, {6, "a_b_c"}, {7, "a_b_cd"}, {8, "a_b_cd"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        char out[16];
        std::memset(out, '#', sizeof out);
        sanitizeChannelName("a b.cd", out, c.size);
        EXPECT_STREQ(c.expected, out);
        EXPECT_TRUE(std::all_of(out + c.size, out + sizeof out, [](char ch) { return ch == '#'; }))
            << "overrun";
    }
    char untouched = '#';
    // With size 0 there is no room even for the terminator, so the byte must stay as it was.
    sanitizeChannelName("abc", &untouched, 0);
    EXPECT_EQ('#', untouched);
}

TEST(ChannelNames, InsertFileNameSuffix) {
    struct Case {
        const char* path;
        const char* suffix;
        size_t size;
        const char* expected;
    };
    // The suffix goes before the last dot of the file name; a dot in a folder name does not count.
    // A dot at the very start of the whole string is no extension either, so ".png" gets the
    // suffix at its end, while in "/.hidden" the dot comes after a slash and the suffix goes
    // before it. The cut cases count the terminator: "img_Z.png" has 9 characters, so size 9 holds
    // "img_Z.pn".
    const Case cases[] = {
        {"C:\\renders\\frame.png", "_Diffuse", 512, "C:\\renders\\frame_Diffuse.png"},
        {"C:\\my.dir\\frame", "_Diffuse", 512, "C:\\my.dir\\frame_Diffuse"},
        {"a.b.c", "_Diffuse", 512, "a.b_Diffuse.c"},
        {".png", "_Diffuse", 512, ".png_Diffuse"},
        {"/out/my.dir/frame", "_Z", 512, "/out/my.dir/frame_Z"},
        {"/out/img.tga", "_Z", 512, "/out/img_Z.tga"},
        {"frame.", "_Z", 512, "frame_Z."},
        {"a", "_Z", 512, "a_Z"},
        {"", "_Z", 512, "_Z"},
        {"/.hidden", "_Z", 512, "/_Z.hidden"},
        {"img.png", "", 512, "img.png"},
        // Cut to size - 1 characters, wherever the cut falls.
        {"img.png", "_Z", 9, "img_Z.pn"},
        {"img.png", "_Z", 5, "img_"},
        {"img.png", "_Z", 3, "im"},
        {"img.png", "_Z", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " + " + c.suffix + " in " + std::to_string(c.size));
        // Eight bytes beyond the size given to the function stand guard: they must still hold the
        // fill character afterwards.
        std::vector<char> out(c.size + 8, '#');
        insertFileNameSuffix(c.path, c.suffix, out.data(), c.size);
        EXPECT_STREQ(c.expected, out.data());
        EXPECT_TRUE(std::all_of(out.begin() + std::ptrdiff_t(c.size), out.end(), [](char ch) {
            return ch == '#';
        })) << "overrun";
    }
}

// A file the case must leave behind. color and alpha are indexes into the case's channel list, not
// positions among the written files, and alpha -1 means that every pixel is opaque.
struct ExpectedFile {
    const char* name;
    int color;  // channel the file must hold, or -1 to check only that it exists
    int alpha;
};

// One call of the module's channel function and all it must leave behind. An empty list of files
// means that nothing may be created.
struct ChannelCase {
    const char* name;
    std::vector<Channel> channels;
    const char* path;
    int formatIndex;
    int result;
    std::vector<ExpectedFile> files;
};

TEST(ChannelFiles, OneFilePerChannelButAlpha) {
    REQUIRE_MODULE();
    const Channel rgb{"RGB", CHANNEL_TYPE_MAIN}, alpha{"Alpha", CHANNEL_TYPE_ALPHA}, depth{"Z depth", 7};
    // A channel of the main type goes to the given name itself and others get "_" and their
    // sanitised name before the extension, which is why two main channels end in one file with the
    // later one's pixels. The result speaks for the last file only: 1 when the first channel fails
    // and the second is written, -1 the other way round, and 0 when no file was tried.
    const ChannelCase cases[] = {
        {"main, alpha and depth",
         {rgb, alpha, depth},
         "img.tga",
         2,
         1,
         {{"img.tga", 0, 1}, {"img_Z_depth.tga", 2, 1}}},
        {"no alpha channel", {rgb, depth}, "img.tga", 2, 1, {{"img.tga", 0, -1}, {"img_Z_depth.tga", 1, -1}}},
        {"the first alpha channel counts, the second is neither written nor used",
         {alpha, rgb, {"Mask", CHANNEL_TYPE_ALPHA}, {"Diffuse", 5}},
         "img.tga",
         2,
         1,
         {{"img.tga", 1, 0}, {"img_Diffuse.tga", 3, 0}}},
        {"an alpha channel whose information fails is no alpha channel",
         {{"Alpha", CHANNEL_TYPE_ALPHA, false}, rgb},
         "img.tga",
         2,
         1,
         {{"img.tga", 1, -1}}},
        {"a channel whose information fails is skipped",
         {rgb, {"Z", 7, false}},
         "img.tga",
         2,
         1,
         {{"img.tga", 0, -1}}},
        {"letters and digits unchanged", {{"Diffuse2", 3}}, "img.tga", 2, 1, {{"img_Diffuse2.tga", 0, -1}}},
        {"one '_' per byte of 128 or more",
         {{"Tiefe\xC3\xA4", 3}},
         "img.tga",
         2,
         1,
         {{"img_Tiefe__.tga", 0, -1}}},
        {"a null name is an empty one", {{"", 3, true, -1, true}}, "img.tga", 2, 1, {{"img_.tga", 0, -1}}},
        {"no extension", {rgb, {"Diffuse", 3}}, "frame", 2, 1, {{"frame", 0, -1}, {"frame_Diffuse", 1, -1}}},
        {"a later channel replaces the file of an earlier one",
         {rgb, {"Beauty", CHANNEL_TYPE_MAIN}},
         "img.tga",
         2,
         1,
         {{"img.tga", 1, -1}}},
        {"format by the name's extension",
         {rgb, alpha, depth},
         "img.Tga",
         -1,
         1,
         {{"img.Tga", 0, 1}, {"img_Z_depth.Tga", 2, 1}}},
        {"unknown extension", {rgb, depth}, "img.exr", -1, 0, {}},
        {"unknown format index", {rgb, depth}, "img.tga", 7, 0, {}},
        {"no channels", {}, "img.tga", 2, 0, {}},
        {"only alpha channels", {alpha, {"Mask", CHANNEL_TYPE_ALPHA}}, "img.tga", 2, 0, {}},
        {"the result is the last file's: refused",
         {rgb, {"Z", 7, true, 1}},
         "img.tga",
         2,
         -1,
         {{"img.tga", 0, -1}, {"img_Z.tga", -1, -1}}},
        {"the result is the last file's: written",
         {{"RGB", CHANNEL_TYPE_MAIN, true, 1}, {"Z", 7}},
         "img.tga",
         2,
         1,
         {{"img.tga", -1, -1}, {"img_Z.tga", 1, -1}}},
    };
    constexpr int kWidth = 3, kHeight = 2;
    for (const ChannelCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FakeHost host(kWidth, kHeight, c.channels);
        EXPECT_EQ(c.result, module().writeChannels(dir.file(c.path).c_str(), &host, 0, c.formatIndex));
        std::set<std::string> expectedNames;
        for (const ExpectedFile& f : c.files) {
            expectedNames.insert(f.name);
            if (f.color >= 0) expectTgaHolds(dir.file(f.name), kWidth, kHeight, f.color, f.alpha);
        }
        // Equal sets also show that no file was made for an alpha channel or for a channel whose
        // information failed.
        EXPECT_EQ(expectedNames, filesIn(dir.path()));
        // An alpha channel may be passed along as alpha but may not be asked for as colour.
        for (const RowRequest& r : host.requests)
            EXPECT_NE(CHANNEL_TYPE_ALPHA, c.channels[size_t(r.colorChannel)].type);
    }
}

TEST(ChannelFiles, WriteImageIsTheSameOperation) {
    REQUIRE_MODULE();
    WriterHandle writer;
    ASSERT_NE(nullptr, writer.get());
    TempDir dir;
    FakeHost host(4, 3, {{"RGB", CHANNEL_TYPE_MAIN}, {"Alpha", CHANNEL_TYPE_ALPHA}, {"Z depth", 7}});
    // The last two arguments are odd values on purpose: the file names and pixels checked below
    // are the same as without them.
    EXPECT_EQ(1, writer->writeImage(dir.file("img.png").c_str(), 0, &host, 123, -456));
    EXPECT_EQ((std::set<std::string>{"img.png", "img_Z_depth.png"}), filesIn(dir.path()));
    for (const RowRequest& r : host.requests) EXPECT_EQ(1, r.alphaChannel);
    for (const char* name : {"img.png", "img_Z_depth.png"}) {
        RgbaImage png;
        ASSERT_TRUE(readPngWithLibpng(dir.file(name), &png)) << name;
        const int color = std::string(name) == "img.png" ? 0 : 2;
        // The host gives blue first and the PNG holds red first, so its first byte is component 2:
        // 167 for channel 0, and 17 + 128 + 150 = 295, stored as 39, for channel 2. The alpha byte
        // of both files comes from channel 1.
        EXPECT_EQ(patternByte(color, 0, 0, 2), png.rgba[0]) << name;
        EXPECT_EQ(patternByte(1, 0, 0, 3), png.rgba[3]) << name;
    }
}

TEST(ChannelFiles, LongNamesAreCutNeverOverrun) {
    REQUIRE_MODULE();
    TempDir dir;
    // Folders of legal length until the path passes the 511 characters the name buffers hold.
    std::string folder = dir.path();
    while (folder.size() < 480) {
        // Each step adds a slash and at most 200 letters, short enough for one folder name. From a
        // 20 character start the path grows to 221, 422 and then 481. Any start below 480 ends at
        // 480 or 481, and the file name adds 34, which passes 511.
        const size_t length = std::clamp<size_t>(480 - folder.size(), 1, 200);
        folder.append(1, '/').append(length, 'd');
        std::filesystem::create_directory(folder);
    }
    const std::string path = folder + "/a_rather_long_image_name_here.tga";
    ASSERT_GT(path.size(), 511u);
    FakeHost host(2, 2, {{"RGB", CHANNEL_TYPE_MAIN}, {"Z depth", 7}});
    // The format is given by index because the cut at 511 characters removes the extension's
    // letters, so the name could no longer choose it.
    const int32_t result = module().writeChannels(path.c_str(), &host, 0, 2);
#if defined(_WIN32)
    // Which names this long can be created is the system's affair there (MAX_PATH is 260
    // characters; Wine goes further): the names are cut, tried, and nothing overruns.
    EXPECT_TRUE(result == 1 || result == -1) << result;
#else
    EXPECT_EQ(1, result);
    char suffixed[kFileNameBufferSize];
    insertFileNameSuffix(path.c_str(), "_Z_depth", suffixed, sizeof suffixed);
    // With a folder of 481 characters the name up to its dot already fills 511, nothing of the
    // suffix fits, and both channels have the same file name. The set then holds one name and the
    // second file replaces the first; the comparison holds either way.
    const std::set<std::string> expected = {path.substr(0, 511), suffixed};
    std::set<std::string> written;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        written.insert(entry.path().string());
    EXPECT_EQ(expected, written);
#endif

    // A channel name beyond the suffix buffer: cut, and this one gives a file name the file system
    // refuses, so the writer reports that it cannot create the file.
    TempDir other;
    FakeHost named(2, 2, {{std::string(2000, 'n'), 7}});
    EXPECT_EQ(-1, module().writeChannels(other.file("img.tga").c_str(), &named, 0, 2));
    EXPECT_TRUE(filesIn(other.path()).empty());
}

// ---------------------------------------------------------------------------------------------
// The writers.

struct WriterRow {
    const char* name;
    int type;
    const char* extension;
};
// Each entry's type equals its position. Tests look names up with kWriters[type] and index their
// result lists by type, so a new writer goes at the end and needs a value in each of those lists.
const WriterRow kWriters[] = {
    {"PNG", 0, ".png"}, {"BMP", 1, ".bmp"}, {"TGA", 2, ".tga"}, {"JPEG", 3, ".jpg"}, {"HDR", 4, ".hdr"},
};

TEST(HostWriters, AskForWholeRowsInFileOrder) {
    REQUIRE_MODULE();
    struct Case {
        int type;
        int pixelFormat;
        int bytesPerPixel;
        bool bottomRowFirst;
        bool passesAlpha;
    };
    // The formats that can store alpha ask for it together with the colour in one call. The others
    // pass -1 even though the host has an alpha channel.
    const Case cases[] = {
        {0, PIXELS_BGRA8, 4, false, true},       {1, PIXELS_BGR8, 3, true, false},
        {2, PIXELS_BGRA8, 4, false, true},       {3, PIXELS_BGR8, 3, false, false},
        {4, PIXELS_RGB_FLOAT, 12, false, false},
    };
    constexpr int kWidth = 5, kHeight = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(kWriters[c.type].name);
        TempDir dir;
        // Alpha comes first, so a writer that takes channel 0 for the colour fails here.
        FakeHost host(kWidth, kHeight, {{"Alpha", CHANNEL_TYPE_ALPHA}, {"RGB", CHANNEL_TYPE_MAIN}});
        EXPECT_EQ(1, writeWith(dir.file(std::string("out") + kWriters[c.type].extension), host, c.type));
        // The size is asked for once each and kept, so a host cannot change it between the header
        // and the rows.
        EXPECT_EQ(1, host.widthCalls);
        EXPECT_EQ(1, host.heightCalls);
        EXPECT_EQ(0, host.reservedCalls);
        EXPECT_EQ(c.bottomRowFirst ? range(kHeight - 1, 0) : range(0, kHeight - 1), host.rowsAsked());
        for (const RowRequest& r : host.requests) {
            SCOPED_TRACE(r.region.y0);
            EXPECT_EQ(1, r.colorChannel);
            EXPECT_EQ(c.passesAlpha ? 0 : -1, r.alphaChannel);
            EXPECT_EQ(c.pixelFormat, r.pixelFormat);
            // Rows are asked for without padding, 5 * 3 = 15 bytes for BMP. Filling the row up to
            // 16 is left to the file, not to the host's buffer.
            EXPECT_EQ(kWidth * c.bytesPerPixel, r.rowStride);
            EXPECT_EQ(0, r.region.x0);
            EXPECT_EQ(kWidth, r.region.x1);
            EXPECT_EQ(r.region.y0 + 1, r.region.y1);
            EXPECT_EQ(kWidth, r.region.width);
            EXPECT_EQ(1, r.region.height);
            EXPECT_EQ(0, r.region.flag);
            EXPECT_EQ(0, r.region.extra);
            EXPECT_EQ(1, r.arg1);
            EXPECT_EQ(0, r.arg2);
            EXPECT_EQ(0, r.arg3);
        }
    }
}

TEST(HostWriters, RefusedRowEndsTheFileAndKeepsTheRowsBefore) {
    REQUIRE_MODULE();
    constexpr int kWidth = 5, kHeight = 10, kRefused = 3;
    const std::string hdrHeader = "#?RGBE\nGAMMA=1\nEXPOSURE=1\nFORMAT=32-bit_rle_rgbe\n\n-Y 10 +X 5\n";
    struct Case {
        int type;
        int result;
        std::vector<int> rows;
        size_t fileSize;  // 0: not checked
    };
    // The answers differ by format and are pinned as they are. BMP starts at row 9 and reaches the
    // refused row 3 after six rows of 16 bytes, 54 + 96 = 150 in all. TGA and Radiance start at
    // row 0 and keep rows 0 to 2, 60 bytes after their headers; Radiance still answers 1.
    const Case cases[] = {
        // libpng refuses to end a stream without compressed data: small images give -1.
        {0, -1, range(0, kRefused), 0},
        {1, 0, range(kHeight - 1, kRefused), 54 + 6 * 16},
        {2, -1, range(0, kRefused), 18 + 3 * kWidth * 4},
        {3, 0, range(0, kRefused), 0},
        {4, 1, range(0, kRefused), hdrHeader.size() + 3 * kWidth * 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(kWriters[c.type].name);
        TempDir dir;
        const std::string path = dir.file(std::string("out") + kWriters[c.type].extension);
        FakeHost host(kWidth, kHeight);
        host.refuseRow = kRefused;
        const int descriptors = openDescriptorCount();
        EXPECT_EQ(c.result, writeWith(path, host, c.type));
        EXPECT_EQ(descriptors, openDescriptorCount()) << "file left open";
        EXPECT_EQ(c.rows, host.rowsAsked());
        ASSERT_TRUE(fileExists(path));
        const std::vector<uint8_t> bytes = readFile(path);
        if (c.fileSize) {
            EXPECT_EQ(c.fileSize, bytes.size());
        }
        if (c.type == 1 && bytes.size() == c.fileSize) {  // rows 9 down to 4, as the host gave them
            for (int i = 0; i < 6; ++i)
                EXPECT_EQ(patternByte(0, 0, kHeight - 1 - i, 0), bytes[54 + size_t(i) * 16])
                    << "file row " << i;
        }
        // Passing 3 as the height makes the helper treat the kept rows as a complete image. It
        // works because the helper does not read the height stored in the header.
        if (c.type == 2 && bytes.size() == c.fileSize) expectTgaHolds(path, kWidth, 3, 0, -1);
        if (c.type == 4) {
            const size_t n = std::min(bytes.size(), hdrHeader.size());
            EXPECT_EQ(hdrHeader, std::string(bytes.begin(), bytes.begin() + std::ptrdiff_t(n)));
        }
    }
}

TEST(HostWriters, PngRefusedAfterCompressedDataEndsTheStream) {
    REQUIRE_MODULE();
    TempDir dir;
    const std::string path = dir.file("noise.png");
    FakeHost host(256, 64);
    // With pixels that compress well libpng would still hold everything in its buffer at the
    // refusal, the case that gives -1 in the test above. Here 60 rows of 256 * 4 bytes, 61440 in
    // all, come before it.
    host.byteAt = [](int, int x, int y, int k) {  // incompressible, so libpng has written IDAT data
        uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(k) * 83492791u;
        h ^= h >> 13;
        h *= 0x5bd1e995u;
        return uint8_t(h >> 15);
    };
    host.refuseRow = 60;
    EXPECT_EQ(0, writeWith(path, host, 0));
    EXPECT_EQ(range(0, 60), host.rowsAsked());
    const std::vector<uint8_t> bytes = readFile(path);
    ASSERT_GE(bytes.size(), 12u);
    // A PNG chunk without data is 12 bytes: length, type and checksum, 4 each. The type of the
    // last chunk is therefore found 8 bytes before the end, and the size check above keeps that
    // inside the file.
    EXPECT_EQ("IEND", std::string(bytes.end() - 8, bytes.end() - 4));
}

TEST(HostWriters, BmpBytes) {
    REQUIRE_MODULE();
    TempDir dir;
    const std::string path = dir.file("out.bmp");
    FakeHost host(5, 2);
    EXPECT_EQ(1, writeWith(path, host, 1));
    EXPECT_EQ((std::vector<int>{1, 0}), host.rowsAsked());
    // The file size field is 86: 54 header bytes and two rows of 16. Numbers are stored low byte
    // first.
    std::vector<uint8_t> expected = {'B', 'M', 86, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,  // file header
                                     40,  0,   0,  0, 5, 0, 0, 0, 2, 0, 0,  0, 1, 0, 24, 0, 0, 0, 0, 0,
                                     0,   0,   0,  0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0, 0};
    for (int y : {1, 0}) {
        for (int x = 0; x < 5; ++x)
            for (int k = 0; k < 3; ++k)
                expected.push_back(patternByte(0, x, y, k));  // blue, green, red as given
        expected.push_back(0);                                // padding to 16
    }
    EXPECT_EQ(expected, readFile(path));
}

TEST(HostWriters, TgaBytes) {
    REQUIRE_MODULE();
    TempDir dir;
    const std::string path = dir.file("out.tga");
    FakeHost host(5, 2, {{"RGB", CHANNEL_TYPE_MAIN}, {"Alpha", CHANNEL_TYPE_ALPHA}});
    EXPECT_EQ(1, writeWith(path, host, 2));
    EXPECT_EQ((std::vector<int>{0, 1}), host.rowsAsked());
    // Width 5 and height 2 take two bytes each, low byte first, then 32 bits a pixel. In the last
    // byte, 0x28, the 8 counts the alpha bits and 0x20 puts the first row at the top, matching the
    // order the rows are asked for.
    std::vector<uint8_t> expected = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 2, 0, 32, 0x28};
    for (int y : {0, 1})
        for (int x = 0; x < 5; ++x) {
            for (int k = 0; k < 3; ++k) expected.push_back(patternByte(0, x, y, k));
            expected.push_back(patternByte(1, x, y, 3));
        }
    EXPECT_EQ(expected, readFile(path));

    // The largest size the 16-bit fields hold.
    const std::string wide = dir.file("wide.tga");
    FakeHost wideHost(65535, 1);
    EXPECT_EQ(1, writeWith(wide, wideHost, 2));
    const std::vector<uint8_t> bytes = readFile(wide);
    ASSERT_EQ(18u + 65535 * 4, bytes.size());
    EXPECT_EQ(0xFF, bytes[12]);
    EXPECT_EQ(0xFF, bytes[13]);
}

TEST(HostWriters, RadianceHeaderAndPixels) {
    REQUIRE_MODULE();
    TempDir dir;
    {
        const std::string path = dir.file("size.hdr");
        // Width and height differ so that a header with the two swapped does not pass. The 50 zero
        // pixels still take 4 bytes each, since the rows are stored flat in spite of the format
        // name in the header.
        FakeHost host(5, 10);
        host.floatAt = [](int, int, int, int) { return 0.0f; };
        EXPECT_EQ(1, writeWith(path, host, 4));
        const std::string header = "#?RGBE\nGAMMA=1\nEXPOSURE=1\nFORMAT=32-bit_rle_rgbe\n\n-Y 10 +X 5\n";
        const std::vector<uint8_t> bytes = readFile(path);
        ASSERT_EQ(header.size() + 50 * 4, bytes.size());
        EXPECT_EQ(header, std::string(bytes.begin(), bytes.begin() + std::ptrdiff_t(header.size())));
    }
    // Components Radiance cannot hold: negative and not-a-number ones become 0, too large ones
    // the largest RGBE value, so every pixel stays a valid one.
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Pixel {
        const char* name;
        float rgb[3];
        uint8_t rgbe[4];
    };
    // The largest usable component sets the shared exponent. 1.0 is 0.5 * 2^1, so the exponent
    // byte is 1 + 128 = 129, and the mantissas are 128, 64 and 32 for 1.0, 0.5 and 0.25. 2^127 is
    // 0.5 * 2^128 and would need exponent byte 256, so it is held to 255, 255; beside such a value
    // 1.0 comes out as 0.
    const Pixel pixels[] = {
        {"plain", {1.0f, 0.5f, 0.25f}, {128, 64, 32, 129}},
        {"grey", {0.75f, 0.75f, 0.75f}, {192, 192, 192, 128}},
        {"negative and NaN beside a plain one", {1.0f, -0.5f, nan}, {128, 0, 0, 129}},
        {"negative largest", {-4.0f, 2.0f, 0.0f}, {0, 128, 0, 130}},
        {"all NaN", {nan, nan, nan}, {0, 0, 0, 0}},
        {"minus infinity", {-inf, -inf, 2.0f}, {0, 0, 128, 130}},
        {"infinity", {inf, 1.0f, 0.0f}, {255, 0, 0, 255}},
        {"largest float", {0.0f, FLT_MAX, 0.0f}, {0, 255, 0, 255}},
        {"2^127", {0.0f, 0.0f, 0x1p127f}, {0, 0, 255, 255}},
        {"just below 2^127", {0x1.fffffep126f, 0.0f, 0.0f}, {255, 0, 0, 255}},
    };
    const int count = int(std::size(pixels));
    const std::string path = dir.file("values.hdr");
    FakeHost host(count, 1);
    // The image is one row high and as wide as the list, so x picks the case.
    host.floatAt = [&](int, int x, int, int k) { return pixels[x].rgb[k]; };
    EXPECT_EQ(1, writeWith(path, host, 4));
    const std::vector<uint8_t> bytes = readFile(path);
    // The width is written out in this text, so adding or removing a case above means changing the
    // 10 here.
    const std::string header = "#?RGBE\nGAMMA=1\nEXPOSURE=1\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 10\n";
    ASSERT_EQ(header.size() + size_t(count) * 4, bytes.size());
    for (int x = 0; x < count; ++x) {
        SCOPED_TRACE(pixels[x].name);
        const uint8_t* p = &bytes[header.size() + size_t(x) * 4];
        // Compared as lists of int so that a failure prints numbers and not characters.
        EXPECT_EQ((std::vector<int>(pixels[x].rgbe, pixels[x].rgbe + 4)), (std::vector<int>(p, p + 4)));
    }
}

TEST(HostWriters, PngReadsBackWithLibpng) {
    REQUIRE_MODULE();
    struct Case {
        const char* name;
        std::vector<Channel> channels;
        int alpha;
    };
    const Case cases[] = {
        {"alpha from a channel", {{"Alpha", CHANNEL_TYPE_ALPHA}, {"RGB", CHANNEL_TYPE_MAIN}}, 0},
        {"no alpha channel", {{"RGB", CHANNEL_TYPE_MAIN}}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("out.png");
        constexpr int kWidth = 7, kHeight = 5;
        FakeHost host(kWidth, kHeight, c.channels);
        const int color = c.alpha == 0 ? 1 : 0;
        ASSERT_EQ(1, writeWith(path, host, 0));
        RgbaImage png;
        ASSERT_TRUE(readPngWithLibpng(path, &png))
            << "bit depth " << png.bitDepth << ", colour type " << png.colorType;
        EXPECT_EQ(kWidth, png.width);
        EXPECT_EQ(kHeight, png.height);
        EXPECT_EQ(PNG_INTERLACE_NONE, png.interlace);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                const uint8_t* p = &png.rgba[(size_t(y) * kWidth + size_t(x)) * 4];
                // Components 2, 1, 0 of the host are red, green and blue in the PNG.
                const uint8_t want[4] = {patternByte(color, x, y, 2), patternByte(color, x, y, 1),
                                         patternByte(color, x, y, 0),
                                         c.alpha >= 0 ? patternByte(c.alpha, x, y, 3) : uint8_t(255)};
                ASSERT_TRUE(std::equal(want, want + 4, p))
                    << "first difference at (" << x << ", " << y << ")";
            }
    }
}

// Blue grows to the right, green downwards, red stays: smooth enough for JPEG to keep closely.
uint8_t gradientByte(int, int x, int y, int k) {
    // Has three entries only, so k must stay below 3. That holds for JPEG, which asks for three
    // bytes a pixel; a writer that asks for alpha would read past the end.
    const uint8_t bgr[3] = {uint8_t(x * 4), uint8_t(y * 6), 128};
    return bgr[k];
}

TEST(HostWriters, JpegReadsBackWithLibjpeg) {
    REQUIRE_MODULE();
    struct Case {
        const char* name;
        std::function<uint8_t(int, int, int, int)> byteAt;  // blue, green, red
        // JPEG is lossy, so samples may differ by this much. One flat colour survives almost
        // exactly, a gradient less so.
        int tolerance;
    };
    const Case cases[] = {
        {"host bytes 10, 20, 30 become samples 30, 20, 10",
         [](int, int, int, int k) { return uint8_t(10 + 10 * k); }, 2},
        {"gradients", gradientByte, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("out.jpg");
        // A height of 17 is not a multiple of 8, so the last row of blocks is only partly filled
        // by the image.
        constexpr int kWidth = 24, kHeight = 17;
        FakeHost host(kWidth, kHeight);
        host.byteAt = c.byteAt;
        ASSERT_EQ(1, writeWith(path, host, 3));
        EXPECT_EQ(range(0, kHeight - 1), host.rowsAsked());
        DecodedJpeg jpeg;
        ASSERT_TRUE(readJpegWithLibjpeg(path, &jpeg));
        EXPECT_EQ(kWidth, jpeg.width);
        EXPECT_EQ(kHeight, jpeg.height);
        ASSERT_EQ(3, jpeg.components);
        EXPECT_EQ(quality85LumaTable(), jpeg.lumaQuant) << "quality 85, baseline tables";
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                for (int k = 0; k < 3; ++k) {
                    const int got = jpeg.samples[(size_t(y) * kWidth + size_t(x)) * 3 + size_t(k)];
                    // Sample k counts from red and the host's bytes from blue, so the reversed
                    // index pairs them.
                    const int want = c.byteAt(0, x, y, 2 - k);
                    ASSERT_LE(std::abs(got - want), c.tolerance)
                        << "first difference at (" << x << ", " << y << ") sample " << k;
                }
    }
}

// The same pixels give the same file from a host as from the library's writer: both go through
// one encoder per format.
TEST(HostWriters, SameFileAsTheLibrarysWriter) {
    REQUIRE_MODULE();
    constexpr int kWidth = 13, kHeight = 7;  // BMP rows padded, JPEG blocks cut
    // Packed with blue in the lowest byte and alpha in the highest. Pixel (0, 0) is blue 17, green
    // 92, red 167, alpha 50, which gives 0x32A75C11. These are the bytes the FakeHost below hands
    // out, with its channel 1 as alpha.
    std::vector<uint32_t> words;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            words.push_back(uint32_t(patternByte(0, x, y, 0)) | uint32_t(patternByte(0, x, y, 1)) << 8 |
                            uint32_t(patternByte(0, x, y, 2)) << 16 |
                            uint32_t(patternByte(1, x, y, 3)) << 24);
    const ImageInfo info{kWidth, kHeight, 32, 4, 4};
    for (const WriterRow& w : kWriters) {
        if (w.type == 4) continue;  // the library writes no Radiance files
        SCOPED_TRACE(w.name);
        TempDir dir;
        const std::string fromHost = dir.file(std::string("host") + w.extension);
        const std::string fromLibrary = dir.file(std::string("library") + w.extension);
        FakeHost host(kWidth, kHeight, {{"RGB", CHANNEL_TYPE_MAIN}, {"Alpha", CHANNEL_TYPE_ALPHA}});
        ASSERT_EQ(1, writeWith(fromHost, host, w.type));
        int reason = 0;
        ASSERT_EQ(0, savePackedImage(fromLibrary.c_str(), &info, words.data(), &reason));
        // The test of equality stands inside EXPECT_TRUE so that a difference does not print both
        // files byte by byte.
        EXPECT_TRUE(readFile(fromHost) == readFile(fromLibrary));
    }
}

TEST(HostWriters, UnwritablePath) {
    REQUIRE_MODULE();
    // Indexed by writer type. Radiance reports a file it cannot create as 0 where the others give
    // -1.
    const int results[] = {-1, -1, -1, -1, 0};
    TempDir dir;
    for (const WriterRow& w : kWriters) {
        SCOPED_TRACE(w.name);
        FakeHost host(4, 3);
        const int descriptors = openDescriptorCount();
        EXPECT_EQ(results[w.type],
                  writeWith(dir.file(std::string("missing/out") + w.extension), host, w.type));
        EXPECT_EQ(descriptors, openDescriptorCount());
        // The file is opened before the first row is asked for, so a bad path costs the host no
        // work.
        EXPECT_TRUE(host.requests.empty());
    }
    EXPECT_TRUE(filesIn(dir.path()).empty());
}

// A file that cannot reach the disk is not reported as written.
TEST(HostWriters, WriteErrorsAreReported) {
    REQUIRE_MODULE();
    const std::string full = testsupport::fullDevice();
    if (full.empty()) GTEST_SKIP() << "no device that is always full on this system";
    const int results[] = {-1, -1, 0, -1, 0};
    for (const WriterRow& w : kWriters) {
        SCOPED_TRACE(w.name);
        // For TGA, 2 rows are 2 * 160 = 320 bytes, which may sit in the buffer until the close
        // reports the full device. 600 rows are 96000 bytes, so writes fail while rows are still
        // being given. The answer has to be the same on both ways.
        for (int height : {2, 600}) {  // within the first buffer, and past it
            SCOPED_TRACE(height);
            FakeHost host(40, height);
            const int descriptors = openDescriptorCount();
            EXPECT_EQ(results[w.type], writeWith(full, host, w.type));
            EXPECT_EQ(descriptors, openDescriptorCount());
        }
    }
}

// A refused row on a disk that takes nothing: the refusal and the failed close both count, and
// each writer weighs them its own way. Refused early, nothing but the close sees the full disk;
// refused late, the rows before have already failed to reach it.
TEST(HostWriters, RefusedRowOnAFullDisk) {
    REQUIRE_MODULE();
    const std::string full = testsupport::fullDevice();
    if (full.empty()) GTEST_SKIP() << "no device that is always full on this system";
    struct Case {
        int height, refused;
        int results[5];  // PNG, BMP, TGA, JPEG, HDR
    };
    // TGA and JPEG change their answer with the moment of the refusal and in opposite directions:
    // TGA goes from -1 to 0, JPEG from 0 to -1. The other three give the same answer both times.
    const Case cases[] = {
        {10, 3, {-1, -1, -1, 0, 0}},
        {600, 500, {-1, -1, 0, -1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.height);
        for (const WriterRow& w : kWriters) {
            SCOPED_TRACE(w.name);
            FakeHost host(40, c.height);
            host.refuseRow = c.refused;
            const int descriptors = openDescriptorCount();
            // Captured to keep the image libraries' messages out of the test output. The text is
            // dropped unchecked, because only the result and the descriptors matter here.
            testing::internal::CaptureStderr();
            EXPECT_EQ(c.results[w.type], writeWith(full, host, w.type));
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(descriptors, openDescriptorCount());
        }
    }
}

// Width 0: BMP, TGA and Radiance write their headers and ask for every (empty) row; libpng and
// libjpeg refuse the size once the file is created, and say so.
TEST(HostWriters, ZeroWidth) {
    REQUIRE_MODULE();
    struct Expected {
        int result;
        size_t fileSize;
        std::vector<int> rows;
        const char* messages;
    };
    // Indexed by writer type. The sizes are those of the bare headers; for Radiance that is 50
    // bytes of fixed lines and the 10 of "-Y 3 +X 0" with its line end. The two refusals leave an
    // empty file behind, unlike the sizes in ImagesTheWriterCannotHold, which create none.
    const Expected expected[] = {
        {-1, 0, {}, "libpng warning: Image width is zero in IHDR\nlibpng error: Invalid IHDR data\n"},
        {1, 54, {2, 1, 0}, ""},
        {1, 18, {0, 1, 2}, ""},
        {-1, 0, {}, "Empty JPEG image (DNL not supported)\n"},
        {1, 60, {0, 1, 2}, ""},
    };
    for (const WriterRow& w : kWriters) {
        SCOPED_TRACE(w.name);
        const Expected& e = expected[w.type];
        TempDir dir;
        const std::string path = dir.file(std::string("out") + w.extension);
        FakeHost host(0, 3);
        testing::internal::CaptureStderr();
        EXPECT_EQ(e.result, writeWith(path, host, w.type));
        EXPECT_EQ(e.messages, testing::internal::GetCapturedStderr());
        EXPECT_EQ(e.rows, host.rowsAsked());
        ASSERT_TRUE(fileExists(path));
        EXPECT_EQ(e.fileSize, readFile(path).size());
    }
}

TEST(HostWriters, ImagesTheWriterCannotHold) {
    REQUIRE_MODULE();
    struct Size {
        const char* name;
        int width, height;
        int results[5];  // PNG, BMP, TGA, JPEG, HDR
    };
    // 2^29 pixels of 4 bytes make a row of 2^31 bytes, one more than a signed 32-bit stride can
    // say. The BMP case has rows of 3000 bytes, and 2000000 of them come to 6000000000, past the
    // 4294967296 a 32-bit size field can count.
    const Size sizes[] = {
        {"row beyond the pixel limit", 1 << 29, 1, {-1, -1, -1, -1, 0}},
        {"negative width", -5, 2, {-1, -1, -1, -1, 0}},
        {"negative height", 5, -2, {-1, -1, -1, -1, 0}},
        {"TGA width beyond 16 bits", 65536, 1, {-2, -2, -1, -2, -2}},
        {"TGA height beyond 16 bits", 1, 65536, {-2, -2, -1, -2, -2}},
        {"BMP file beyond 4 GiB", 1000, 2000000, {-2, -1, -2, -2, -2}},
    };
    for (const Size& s : sizes) {
        SCOPED_TRACE(s.name);
        for (const WriterRow& w : kWriters) {
            // Skipped and not written, because some of these files would be huge, such as the
            // 2000000 row image in the other formats.
            if (s.results[w.type] == -2) continue;  // a size the writer can take
            SCOPED_TRACE(w.name);
            TempDir dir;
            FakeHost host(s.width, s.height);
            EXPECT_EQ(s.results[w.type], writeWith(dir.file(std::string("out") + w.extension), host, w.type));
            // The size is judged before the file is created, so neither a row request nor an empty
            // file may be left.
            EXPECT_TRUE(host.requests.empty());
            EXPECT_TRUE(filesIn(dir.path()).empty());
        }
    }
}

TEST(HostWriters, WriterChosenByTypeOrName) {
    REQUIRE_MODULE();
    struct Case {
        const char* path;
        int writerType;
        const char* magic;  // null: nothing written, result 0
    };
    // Type -1 chooses by the extension in any letter case, and a valid type wins over the name:
    // "out.bmp" with type 0 becomes a PNG. "ng" is shorter than any extension, so a comparison of
    // the last four characters must check the length first.
    const Case cases[] = {
        {"out.Png", -1, "\x89PNG"},  {"out.bMp", -1, "BM"},     {"out.TGA", -1, "\0\0\2"},
        {"out.jpg", -1, "\xFF\xD8"}, {"out.HDR", -1, "#?RGBE"}, {"out.exr", -1, nullptr},
        {"out", -1, nullptr},        {"ng", -1, nullptr},       {"out.jpeg", -1, nullptr},
        {"out.png", 7, nullptr},     {"out.png", 5, nullptr},   {"out.png", -2, nullptr},
        {"out.bmp", 0, "\x89PNG"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " type " + std::to_string(c.writerType));
        TempDir dir;
        FakeHost host(3, 2);
        const std::string path = dir.file(c.path);
        EXPECT_EQ(c.magic ? 1 : 0, writeWith(path, host, c.writerType));
        if (!c.magic) {
            EXPECT_TRUE(filesIn(dir.path()).empty());
            // The writer is chosen before the host is asked for anything, so an unknown format
            // leaves it untouched.
            EXPECT_EQ(0, host.widthCalls);
            continue;
        }
        const std::vector<uint8_t> bytes = readFile(path);
        // The TGA header starts with a zero byte, for which strlen would give 0 and the comparison
        // would pass on any file. Its length of 3 is therefore given by hand.
        const size_t n = c.magic[0] == 0 ? 3 : std::strlen(c.magic);
        ASSERT_GE(bytes.size(), n);
        EXPECT_EQ(std::string(c.magic, n), std::string(bytes.begin(), bytes.begin() + std::ptrdiff_t(n)));
    }
}

// ---------------------------------------------------------------------------------------------
// The example host.

TEST(ExampleHost, WritesEveryFormat) {
    TempDir dir;
    const testsupport::ProcessResult run =
        testsupport::runProcess(TARVOLUX_EXAMPLE_HOST, {TARVOLUX_PLUGIN_MODULE, dir.path()});
    EXPECT_EQ(0, run.status) << run.out << run.err;
    // Each of the five formats gives two files, one for the main channel and one for the depth
    // channel, and the folder must hold these ten and no others.
    std::set<std::string> expected;
    for (const char* ext : {"png", "bmp", "tga", "jpg", "hdr"}) {
        expected.insert(std::string("example.") + ext);
        expected.insert(std::string("example_Z_depth.") + ext);
    }
    EXPECT_EQ(expected, filesIn(dir.path()));
    RgbaImage png;
    // This also checks the kind of PNG, since the reader accepts only 8 bit red, green, blue and
    // alpha.
    EXPECT_TRUE(readPngWithLibpng(dir.file("example.png"), &png));
    DecodedJpeg jpeg;
    EXPECT_TRUE(readJpegWithLibjpeg(dir.file("example_Z_depth.jpg"), &jpeg));
}

// A missing folder is named with its reason, once, before any format is tried.
TEST(ExampleHost, SaysWhyAFolderCannotBeWritten) {
    TempDir dir;
    const std::string missing = dir.file("not-there");
    const testsupport::ProcessResult run =
        testsupport::runProcess(TARVOLUX_EXAMPLE_HOST, {TARVOLUX_PLUGIN_MODULE, missing});
    // The exit status and the empty standard output show that the program stopped before it
    // reported on any format. The text after the colon is the system's reason, so it is left out
    // of the comparison.
    EXPECT_EQ(2, run.status);
    EXPECT_EQ("", run.out);
    EXPECT_NE(std::string::npos, run.err.find("cannot write into " + missing + ": ")) << run.err;
    EXPECT_TRUE(filesIn(dir.path()).empty());
}

}  // namespace

#include <cstring>

#include "ui/Ui.h"
#include "util/Errors.h"

namespace ui {
namespace {

template <typename T>
T ReadAt(std::span<const std::byte> bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// What GDI will read from the data, checked against the data's size before
// GDI sees it: GDI trusts the headers and would read past the end.
struct DibLayout {
    std::size_t headerOffset = sizeof(BITMAPFILEHEADER);
    std::size_t tableEnd = 0;
    std::size_t pixelOffset = 0;
    int width = 0;
    int height = 0;
};

DibLayout CheckDib(std::span<const std::byte> bytes) {
    constexpr std::size_t fileHeader = sizeof(BITMAPFILEHEADER);
    if (bytes.size() < fileHeader + sizeof(DWORD)) throw EInvalidGraphic();
    const DWORD headerSize = ReadAt<DWORD>(bytes, fileHeader);
    if (bytes.size() < fileHeader + headerSize) throw EInvalidGraphic();

    std::uint64_t width, height, bitCount, colours = 0, masks = 0, entrySize;
    if (headerSize == sizeof(BITMAPCOREHEADER)) {
        const auto core = ReadAt<BITMAPCOREHEADER>(bytes, fileHeader);
        if (core.bcPlanes != 1) throw EInvalidGraphic();
        width = core.bcWidth;
        height = core.bcHeight;
        bitCount = core.bcBitCount;
        if (bitCount <= 8) colours = 1ull << bitCount;
        entrySize = sizeof(RGBTRIPLE);
    } else if (headerSize >= sizeof(BITMAPINFOHEADER) && headerSize <= sizeof(BITMAPV5HEADER)) {
        const auto info = ReadAt<BITMAPINFOHEADER>(bytes, fileHeader);
        if (info.biPlanes != 1 || info.biWidth <= 0 || info.biHeight == 0) throw EInvalidGraphic();
        width = static_cast<std::uint64_t>(info.biWidth);
        height = info.biHeight < 0 ? 0ull - static_cast<std::int64_t>(info.biHeight)
                                   : static_cast<std::uint64_t>(info.biHeight);
        bitCount = info.biBitCount;
        if (info.biCompression == BI_BITFIELDS) {
            if (bitCount != 16 && bitCount != 32) throw EInvalidGraphic();
            // Masks follow a plain info header; larger headers hold them inside.
            if (headerSize == sizeof(BITMAPINFOHEADER)) masks = 3 * sizeof(DWORD);
        } else if (info.biCompression != BI_RGB) {
            // Compressed data gives GDI no bound on what it reads.
            throw EInvalidGraphic();
        }
        if (info.biClrUsed > 256) throw EInvalidGraphic();
        colours = info.biClrUsed ? info.biClrUsed : (bitCount <= 8 ? 1ull << bitCount : 0);
        entrySize = sizeof(RGBQUAD);
    } else {
        throw EInvalidGraphic();
    }
    if (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 16 && bitCount != 24 && bitCount != 32)
        throw EInvalidGraphic();
    if (width == 0 || height == 0 || width > 32767 || height > 32767) throw EInvalidGraphic();

    const std::uint64_t tableEnd = fileHeader + headerSize + masks + colours * entrySize;
    const std::uint64_t stride = (width * bitCount + 31) / 32 * 4;
    const std::uint64_t pixelOffset = ReadAt<DWORD>(bytes, 10);
    if (tableEnd > bytes.size() || pixelOffset < fileHeader + headerSize) throw EInvalidGraphic();
    if (pixelOffset + stride * height > bytes.size()) throw EInvalidGraphic();

    DibLayout layout;
    layout.tableEnd = static_cast<std::size_t>(tableEnd);
    layout.pixelOffset = static_cast<std::size_t>(pixelOffset);
    layout.width = static_cast<int>(width);
    layout.height = static_cast<int>(height);
    return layout;
}

}  // namespace

void Bitmap::LoadFromStream(const Stream& stream) {
    const auto bytes = stream.Bytes();
    if (bytes.empty()) {
        handle_.reset();
        width_ = height_ = 0;
        return;
    }
    if (bytes.size() < 2 || bytes[0] != std::byte{'B'} || bytes[1] != std::byte{'M'}) throw EInvalidGraphic();
    const DibLayout layout = CheckDib(bytes);

    // Header, masks and colour table are copied to an aligned buffer; the
    // pixels are read in place.
    std::vector<std::byte> info(bytes.begin() + layout.headerOffset, bytes.begin() + layout.tableEnd);
    const auto* header = reinterpret_cast<const BITMAPINFOHEADER*>(info.data());
    HDC screen = GetDC(nullptr);
    HBITMAP created = CreateDIBitmap(screen, header, CBM_INIT, bytes.data() + layout.pixelOffset,
                                     reinterpret_cast<const BITMAPINFO*>(info.data()), DIB_RGB_COLORS);
    ReleaseDC(nullptr, screen);
    if (!created) throw EInvalidGraphic();
    handle_.reset(created);
    width_ = layout.width;
    height_ = layout.height;
}

void Bitmap::Draw(HDC dc, int x, int y) const {
    if (!handle_) return;
    unique_memdc source(CreateCompatibleDC(dc));
    if (!source) return;
    const HGDIOBJ old = SelectObject(source.get(), handle_.get());
    BitBlt(dc, x, y, width_, height_, source.get(), 0, 0, SRCCOPY);
    SelectObject(source.get(), old);
}

}  // namespace ui

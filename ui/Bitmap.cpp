#include <cstring>

#include "ui/Ui.h"
#include "core/BmpReader.h"
#include "core/Errors.h"

namespace ui {
namespace {

// The reader's picture as GDI takes it: a plain 40-byte header (whatever
// header the file had), the masks or the full colour table behind it.
std::vector<std::byte> DibInfo(const bmp::Picture& picture) {
    BITMAPINFOHEADER header{};
    header.biSize = sizeof(header);
    header.biWidth = picture.width;
    header.biHeight = picture.topDown ? -picture.height : picture.height;
    header.biPlanes = 1;
    header.biBitCount = static_cast<WORD>(picture.bitCount);
    header.biCompression = picture.bitFields ? BI_BITFIELDS : BI_RGB;
    header.biClrUsed = static_cast<DWORD>(picture.palette.size());
    std::vector<std::byte> info(sizeof(header));
    std::memcpy(info.data(), &header, sizeof(header));
    auto append = [&info](const void* data, std::size_t size) {
        const auto* bytes = static_cast<const std::byte*>(data);
        info.insert(info.end(), bytes, bytes + size);
    };
    if (picture.bitFields) append(picture.masks, sizeof(picture.masks));
    for (const std::uint32_t rgb : picture.palette) {
        const RGBQUAD quad{static_cast<BYTE>(rgb), static_cast<BYTE>(rgb >> 8), static_cast<BYTE>(rgb >> 16), 0};
        append(&quad, sizeof(quad));
    }
    return info;
}

}  // namespace

void Bitmap::LoadFromStream(const Stream& stream) {
    const auto bytes = stream.Bytes();
    if (bytes.empty()) {
        handle_.reset();
        undrawn_.reset();
        width_ = height_ = 0;
        return;
    }
    const bmp::ReadResult read = bmp::Read(bytes);
    if (!read) throw EInvalidGraphic();
    const bmp::Picture& picture = read.picture;

    // A DIB section keeps the picture's own depth: a 1-bit 4000 x 4000
    // picture costs 2 MB rather than a screen-depth copy of 64 MB.
    const std::vector<std::byte> info = DibInfo(picture);
    void* bits = nullptr;
    unique_hbitmap created(
        CreateDIBSection(nullptr, reinterpret_cast<const BITMAPINFO*>(info.data()), DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!created || !bits) throw EInvalidGraphic();
    const auto rows = picture.Rows();
    std::memcpy(bits, rows.data(), rows.size());
    GdiFlush();
    unique_hbitmap undrawn;
    if (!picture.undrawn.empty()) {
        undrawn.reset(CreateBitmap(picture.width, picture.height, 1, 1, picture.undrawn.data()));
        if (!undrawn) throw EInvalidGraphic();
    }
    handle_ = std::move(created);
    undrawn_ = std::move(undrawn);
    width_ = picture.width;
    height_ = picture.height;
}

void Bitmap::Draw(HDC dc, int x, int y) const {
    if (!handle_) return;
    unique_memdc source(CreateCompatibleDC(dc));
    if (!source) return;
    const SelectedObject picture(source.get(), handle_.get());
    if (!undrawn_) {
        BitBlt(dc, x, y, width_, height_, source.get(), 0, 0, SRCCOPY);
    } else if (unique_memdc mask{CreateCompatibleDC(dc)}) {
        // Undrawn pixels keep what the window drew beneath: XOR the picture in,
        // clear the drawn pixels through the mask (1 = undrawn shows white, so
        // AND keeps them), XOR again: drawn pixels end as the picture, undrawn
        // ones as they were.
        const SelectedObject undrawn(mask.get(), undrawn_.get());
        const COLORREF text = SetTextColor(dc, RGB(0, 0, 0));
        const COLORREF back = SetBkColor(dc, RGB(255, 255, 255));
        const auto restoreColours = scope_exit([dc, text, back] {
            SetTextColor(dc, text);
            SetBkColor(dc, back);
        });
        BitBlt(dc, x, y, width_, height_, source.get(), 0, 0, SRCINVERT);
        BitBlt(dc, x, y, width_, height_, mask.get(), 0, 0, SRCAND);
        BitBlt(dc, x, y, width_, height_, source.get(), 0, 0, SRCINVERT);
    }
}

}  // namespace ui

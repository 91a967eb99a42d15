/*
 * Turns the form description's picture into a Windows icon through two bitmaps. One pass over the
 * pixels fills both a 4-bit colour bitmap, written straight into its DIB memory, and a 1-bit mask
 * built in a buffer. CreateIconIndirect then joins them. An unusable picture or a failed bitmap
 * gives an empty handle, so callers need to test the result.
 */
#include "icon.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "form.h"

namespace quorvane::win {

IconHandle CreateQuorvaneIcon() {
    const form::Picture& picture = form::IconPicture();
    // More than 16 colours would overrun both the colour table and a 4-bit index.
    if (picture.width <= 0 || picture.height <= 0 || picture.palette.size() > 16) {
        return IconHandle();
    }
    // The colour picture in 4 bits a pixel over the picture's palette; where the picture is
    // transparent it is black, which the mask lets the background show through.
    std::vector<std::uint32_t> palette = picture.palette;
    auto black = std::find(palette.begin(), palette.end(), 0u);
    // Inserting can reallocate the vector, so the iterator is taken afresh from insert.
    if (black == palette.end() && palette.size() < 16) black = palette.insert(palette.end(), 0u);
    const int transparentIndex =
        black == palette.end() ? 0 : static_cast<int>(black - palette.begin());

    // BITMAPINFO declares only one colour entry, so this struct puts room for 16 directly behind
    // the header.
    struct {
        BITMAPINFOHEADER header;
        RGBQUAD colours[16];
    } info = {};
    info.header.biSize = sizeof info.header;
    info.header.biWidth = picture.width;
    info.header.biHeight = -picture.height;  // top row first
    info.header.biPlanes = 1;
    info.header.biBitCount = 4;
    info.header.biCompression = BI_RGB;
    info.header.biClrUsed = static_cast<DWORD>(palette.size());
    for (std::size_t i = 0; i < palette.size(); ++i) {
        info.colours[i].rgbRed = static_cast<BYTE>(palette[i] >> 16);
        info.colours[i].rgbGreen = static_cast<BYTE>(palette[i] >> 8);
        info.colours[i].rgbBlue = static_cast<BYTE>(palette[i]);
    }
    void* bits = nullptr;
    BitmapHandle colour(CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(&info),
                                         DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!colour || bits == nullptr) return IconHandle();
    // DIB rows are padded to 32 bits: a width of 32 gives 16 bytes here and 4 in the mask.
    const int colourStride = ((picture.width * 4 + 31) / 32) * 4;
    const int maskStride = ((picture.width + 15) / 16) * 2;  // device bitmaps: word-aligned rows
    std::vector<BYTE> mask(static_cast<std::size_t>(maskStride * picture.height), 0);
    auto* colourBits = static_cast<BYTE*>(bits);
    std::memset(colourBits, 0, static_cast<std::size_t>(colourStride * picture.height));
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            const int index = picture.At(x, y);
            const int value = index < 0 ? transparentIndex : index;
            BYTE& pair = colourBits[y * colourStride + x / 2];
            // The even pixel takes the high nibble: values 3 and 5 make 0x35. OR-ing relies on the
            // zeroed bits.
            pair |= static_cast<BYTE>(x % 2 == 0 ? value << 4 : value);
            // A set mask bit means transparent; x = 10 sets 0x20 in the row's second byte.
            if (index < 0)
                mask[static_cast<std::size_t>(y * maskStride + x / 8)] |= 0x80 >> (x % 8);
        }
    }
    BitmapHandle maskBitmap(CreateBitmap(picture.width, picture.height, 1, 1, mask.data()));
    if (!maskBitmap) return IconHandle();
    ICONINFO icon = {};
    icon.fIcon = TRUE;
    icon.hbmColor = colour.get();
    icon.hbmMask = maskBitmap.get();
    // The icon holds copies of both bitmaps; ours go when this returns.
    return IconHandle(CreateIconIndirect(&icon));
}

}  // namespace quorvane::win

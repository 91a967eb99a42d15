// Writes the program's icon file for the Windows resources, from the form description's picture,
// so that the picture Explorer shows is the one the window shows:
//   quorvane_make_icon OUT.ico
// One 32 x 32 image in 16 colours: its palette, its colour bits and its transparency mask.
// Standard library only, so that it runs wherever the build does.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "form.h"

namespace {

void Put16(std::string& out, std::uint32_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

void Put32(std::string& out, std::uint32_t value) {
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

}  // namespace

int main(int argc, char** argv) {
    const quorvane::form::Picture& picture = quorvane::form::IconPicture();
    if (argc != 2 || picture.width != 32 || picture.height != 32 || picture.palette.size() > 16) {
        std::fprintf(stderr, "usage: quorvane_make_icon OUT.ico (a 32 x 32 picture, 16 colours)\n");
        return 1;
    }
    const int size = 32;
    const std::uint32_t colourBytes = size * size / 2, maskBytes = size * size / 8;
    const std::uint32_t imageBytes = 40 + 16 * 4 + colourBytes + maskBytes;

    std::string out;
    // The directory: one icon image.
    Put16(out, 0);
    Put16(out, 1);  // an icon
    Put16(out, 1);  // one image
    out += static_cast<char>(size);
    out += static_cast<char>(size);
    out += static_cast<char>(16);  // colours
    out += '\0';
    Put16(out, 1);  // planes
    Put16(out, 4);  // bits a pixel
    Put32(out, imageBytes);
    Put32(out, 6 + 16);  // where the image begins
    // The image: a bitmap header whose height counts the colour bits and the mask.
    Put32(out, 40);
    Put32(out, size);
    Put32(out, size * 2);
    Put16(out, 1);
    Put16(out, 4);
    Put32(out, 0);  // no compression
    Put32(out, colourBytes + maskBytes);
    Put32(out, 0);
    Put32(out, 0);
    Put32(out, 16);
    Put32(out, 0);
    for (std::size_t i = 0; i < 16; ++i) {
        const std::uint32_t rgb = i < picture.palette.size() ? picture.palette[i] : 0;
        out += static_cast<char>(rgb & 0xFF);          // blue
        out += static_cast<char>((rgb >> 8) & 0xFF);   // green
        out += static_cast<char>((rgb >> 16) & 0xFF);  // red
        out += '\0';
    }
    // Rows bottom up. Transparent pixels are black in the colour bits (the mask shows the
    // background through); black is in the palette or takes a free entry.
    int black = -1;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i >= picture.palette.size() || picture.palette[i] == 0) {
            black = static_cast<int>(i);
            break;
        }
    }
    if (black < 0) black = 0;
    for (int y = size - 1; y >= 0; --y) {
        for (int x = 0; x < size; x += 2) {
            const int a = picture.At(x, y), b = picture.At(x + 1, y);
            out += static_cast<char>(((a < 0 ? black : a) << 4) | (b < 0 ? black : b));
        }
    }
    for (int y = size - 1; y >= 0; --y) {
        for (int x = 0; x < size; x += 8) {
            unsigned bits = 0;
            for (int i = 0; i < 8; ++i)
                if (picture.At(x + i, y) < 0) bits |= 0x80u >> i;
            out += static_cast<char>(bits);
        }
    }
    std::ofstream file(argv[1], std::ios::binary);
    file << out;
    file.close();
    return file ? 0 : 1;
}

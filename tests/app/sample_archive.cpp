// The archive that scripts/screenshot.sh shows the window working on.
//   quorvane_sample_archive write PATH VALUE   a version-1 War3Patch.MPQ whose GAMENAME line
//                                             holds VALUE
//   quorvane_sample_archive read PATH          prints the GAMENAME value, "<none>" without one
// Exit status 0 when done, 1 otherwise.

#include <cstring>
#include <iostream>

#include "game_archive.h"

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "write") == 0) {
        quorvane::test::WriteGameArchive(argv[2], argv[3]);
        return quorvane::test::GameNameIn(argv[2]) == argv[3] ? 0 : 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "read") == 0) {
        const std::string value = quorvane::test::GameNameIn(argv[2]);
        std::cout << value << '\n';
        return value == "<none>" ? 1 : 0;
    }
    std::cerr << "usage: quorvane_sample_archive write PATH VALUE | read PATH\n";
    return 1;
}

// Reading the game name from mutated archives: it ends normally or with an Exception, changes
// nothing and leaves nothing behind.
#include <cstdlib>
#include <optional>

#include "archive_file.h"
#include "exception.h"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string path = fuzz::WriteArchive(data, size);
    fuzz::Recorder r;
    try {
        std::optional<std::string> name = ReadGameName(path, r);
        if (name.has_value() != r.outcomes.empty()) std::abort();
    } catch (const Exception&) {
    }
    if (fuzz::ReadAll(path) != input || !fuzz::NothingLeft()) std::abort();
    return 0;
}

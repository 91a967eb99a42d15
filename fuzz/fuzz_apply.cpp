// The whole rename on mutated archives. Whatever the input, the operation ends normally or with
// an Exception, and afterwards the archive is either renamed and readable, or byte for byte
// what it was; no staging or temporary file stays behind.
#include <cstdlib>
#include <optional>

#include "archive_file.h"
#include "exception.h"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string path = fuzz::WriteArchive(data, size);
    const std::string name = "模糊测试 (%s)";
    fuzz::Recorder r;
    bool failed = false;
    try {
        ApplyGameName(path, name, r);
    } catch (const Exception&) {
        failed = true;
    }
    const bool success = !failed && r.outcomes == std::vector<Outcome>{Outcome::Success};
    if (!failed && r.outcomes.size() != 1) std::abort();
    if (success) {
        fuzz::Recorder again;
        std::optional<std::string> now = ReadGameName(path, again);
        if (!now || *now != name) std::abort();
    } else if (fuzz::ReadAll(path) != input) {
        std::abort();
    }
    if (!fuzz::NothingLeft()) std::abort();
    return 0;
}

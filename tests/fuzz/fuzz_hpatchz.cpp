// The patch reader of hpatchz: the program's own apply step on an old file and a patch taken from
// the input. The first two bytes (little-endian) give the old file's length, the old file's bytes
// follow and the rest is the patch. A patch that does not apply ends in the program's Failure;
// anything else that escapes is a finding, and so is a failed run that leaves a file behind.
//
// The program is built into this target with its main renamed; apply_patch below is the one place
// that calls into it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#define main hpatchz_main
#include "hpatchz/hpatchz.cpp"
#undef main

#include "fuzz/fuzz_support.hpp"
#include "support/temp_dir.hpp"

// hpatchz accepts zstd windows up to 128 MiB and allocates what a frame declares, so a patch of a
// few bytes can ask for that much. Here an allocation above 64 MiB fails as it would on a machine
// short of memory: such patches take the program's out-of-memory path (a Failure) instead of
// slowing every run down. Inputs are far smaller than any window this leaves.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=64";
}

namespace {

// The cap the launcher would pass: patches that would make more are refused as they pass it, which
// also keeps a run of a few bytes from writing gigabytes.
constexpr std::uint64_t max_output = std::uint64_t{1} << 20;

// Applies the patch file to the old file, writing the new file; false when hpatchz refuses.
bool apply_patch(const std::filesystem::path& old_file, const std::filesystem::path& patch,
                 const std::filesystem::path& new_file) {
    try {
        apply(old_file.string(), patch.string(), new_file.string(), true, max_output);
        return true;
    } catch (const Failure&) {
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brimvale;
    // One folder for the whole run, removed when the fuzzer exits.
    static const test::TempDir folder;
    const std::string_view input = fuzz::input_text(data, size);
    if (input.size() < 2) {
        return 0;
    }
    const std::size_t old_size =
        std::min<std::size_t>(data[0] | static_cast<std::size_t>(data[1]) << 8, input.size() - 2);
    fuzz::write_fresh(folder / "old", input.substr(2, old_size));
    fuzz::write_fresh(folder / "patch", input.substr(2 + old_size));

    const std::filesystem::path new_file = folder / "new";
    if (apply_patch(folder / "old", folder / "patch", new_file)) {
        std::filesystem::remove(new_file);
    }
    // Neither the new file nor its temporary outlives a failed run.
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        const auto name = entry.path().filename();
        fuzz::require(name == "old" || name == "patch", "a run leaves no output behind");
    }
    return 0;
}

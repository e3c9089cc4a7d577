// The install state file as the launcher reads it: load_install_state on a file holding the
// input. Loading never fails (a bad file gives the empty state), so any exception is a finding.
// A state that was read must write back to a text that loads as the same state, and the quick
// path for the launcher's own texts must read exactly what the general reader reads.

#include <cstddef>
#include <cstdint>

#include "core/model/install_state.hpp"
#include "fuzz/fuzz_support.hpp"
#include "support/temp_dir.hpp"

using namespace brimvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One install directory for the whole run, removed when the fuzzer exits.
    static const test::TempDir install_dir;
    const auto file = install_state_file(install_dir.path());

    const std::string_view text = fuzz::input_text(data, size);
    if (const auto plain = read_plain_install_state(text)) {
        fuzz::require(read_install_state_document(text) == plain,
                      "both readers read a plain text alike");
    }

    fuzz::write_fresh(file, text);
    const InstallState state = load_install_state(install_dir.path());

    fuzz::write_fresh(file, install_state_text(state));
    fuzz::require(load_install_state(install_dir.path()) == state,
                  "an install state read back from its own text is the same");
    return 0;
}

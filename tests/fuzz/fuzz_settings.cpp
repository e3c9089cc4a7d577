// The settings file as the launcher reads it: the strict JSON reader, the settings record reader
// and the checks applied to what was read. Refusals come as json_read::Error; anything else that
// escapes is a finding. A record that was read must write back to a text that reads as itself.

#include <cstddef>
#include <cstdint>

#include "core/model/json_read.hpp"
#include "core/model/settings.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace brimvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Settings settings;
    try {
        settings = settings_from_json(json_read::parse(fuzz::input_text(data, size)));
    } catch (const json_read::Error&) {
        return 0;
    }
    // What start-up does with a record it has read.
    static_cast<void>(is_valid_folder_name(settings.channel));
    static_cast<void>(is_valid_folder_name(settings.profile));
    static_cast<void>(filter_extra_args(settings.extra_args));
    Settings adjusted = settings;
    apply_development_origin_rule(adjusted, "https://dist.brimvale.example");
    static_cast<void>(effective_origin(adjusted));

    const Settings reread = settings_from_json(json_read::parse(settings_file_text(settings)));
    fuzz::require(reread == settings, "settings read back from their own text are the same");
    return 0;
}

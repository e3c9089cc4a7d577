#pragma once

namespace brimvale::shell {

/// The launcher's setup step, which every web-view backend gets because it runs before the
/// window opens: deletes the displaced executable an earlier self-update left beside the running
/// one ("exe.old"). A missing file, a failed deletion and an unknown executable path are all
/// ignored; it never fails.
void run_setup_step() noexcept;

} // namespace brimvale::shell

#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "shell/bridge.hpp"

// How the window answers its close button and what it tells the player when an update ends:
// the parts of both that know no web view.
namespace brimvale::shell {

/// The event that hands the window's close button to the page.
inline constexpr std::string_view close_requested_event = "brimvale://close-requested";

/// How long the page may take to take up a close request before the window closes anyway.
inline constexpr std::chrono::seconds close_answer_timeout{4};

/// Who decides when the player closes the window. The page decides while it can, since an
/// update may be running that it would rather pause first; but a page that has not loaded, does
/// not listen, hangs or is asked twice before it answers never keeps the window open.
class ClosePolicy {
public:
    enum class Action {
        close,   ///< close the window now
        forward, ///< hand the request to the page and wait at most close_answer_timeout
        wait,    ///< nothing to do
    };

    /// The page has finished loading (true) or has started to load again (false).
    void page_loaded(bool loaded);

    /// The player asked to close the window.
    Action requested();

    /// The delivery of a forwarded request came back: `taken` when a listener of the page ran.
    /// The page then quits the launcher itself, or asks the player first.
    Action answered(bool taken);

    /// The time for the page to take up the forwarded request ran out.
    Action timed_out();

private:
    bool loaded_ = false;
    bool unanswered_ = false;
};

/// The script that hands a close request to the page; it evaluates to the number of the page's
/// listeners that ran.
std::string close_request_script();

/// Whether an answer tells that a client update has finished and installed its release.
bool finishes_update(std::string_view command, const BridgeReply& reply);

/// The desktop notification that tells the player so.
std::string update_ready_text(std::string_view version);

} // namespace brimvale::shell

/*
 * Runs the verbs of brimvale-cli. run_verb parses the arguments with the grammar that bodies()
 * pairs with the verb's name, answers --help and the help verb itself, and only then builds a
 * Session that starts the application state and the progress host. Each verb body runs core
 * operations through Session::call. call catches their LauncherError, finishes the bar and, with
 * --json, prints one compact JSON line per operation. Session::fail turns the last error into a
 * message and an exit status. A UsageError, thrown while parsing or inside a body, becomes
 * exit_usage with a pointer to the verb's help. verbs() holds the help texts, and bodies() holds
 * the grammars and the functions.
 */
#include "cli/verbs.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <type_traits>

#include "cli/cli.hpp"
#include "cli/cli_host.hpp"
#include "cli/help.hpp"
#include "cli/terminal.hpp"
#include "core/app/operations.hpp"
#include "core/app/startup.hpp"
#include "core/app/state_view.hpp"
#include "core/build_config.hpp"
#include "core/model/byte_size.hpp"
#include "core/model/error.hpp"
#include "core/model/install_state.hpp"
#include "core/model/paths.hpp"
#include "core/model/safe_join.hpp"
#include "core/model/text.hpp"
#include "core/platform/files.hpp"
#include "core/platform/text.hpp"

namespace brimvale::cli {

namespace {

using Json = nlohmann::ordered_json;

// The settings in the file's order, as `config` lists them.
constexpr std::string_view setting_keys[] = {
    "server_url",  "channel",     "install_dir",         "profile", "extra_args", "close_on_launch",
    "auto_update", "deep_verify", "download_limit_kbps",
};

// verify fails with this when the install record holds no version, without running verify_install.
constexpr std::string_view not_installed = "no game is installed yet \u2014 run the update first";

// What a verb's command line may hold besides --json and --help.
struct Grammar {
    // Options taken alone; written with "=value", one of them is an unknown option.
    std::vector<std::string_view> flags;
    // Options that take one value, either after "=" or as the next argument.
    std::vector<std::string_view> value_options;
    // More arguments than this, other than options, is a UsageError.
    std::size_t max_positional = 0;
    // `config KEY VALUE`: the argument after KEY is its value even when it begins with "-".
    bool verbatim_second = false;
};

struct Parsed {
    bool help = false;
    bool json = false;
    // std::less<> makes the set transparent, so has() looks up a string_view without building a
    // std::string.
    std::set<std::string, std::less<>> flags;
    // The values of every value option, in command-line order, with no record of which option gave
    // each.
    std::vector<std::string> values;
    std::vector<std::string> positional;

    bool has(std::string_view flag) const { return flags.contains(flag); }
};

// Thrown by parse() and by verb bodies; run_verb catches it and exits with exit_usage.
struct UsageError {
    std::string text;
};

// The checks run in this order, so -h, --help, --json and -- keep their meaning anywhere on the
// line, also where config's VALUE stands.
Parsed parse(const Grammar& grammar, const std::vector<std::string>& args) {
    const auto listed = [](const std::vector<std::string_view>& names, std::string_view name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    Parsed parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-h" || arg == "--help") {
            parsed.help = true;
        } else if (arg == "--json") {
            parsed.json = true;
        } else if (arg == "--") {
            throw UsageError{"-- separates the commands of the JSON form; verbs do not take it"};
        } else if (grammar.verbatim_second && parsed.positional.size() == 1) {
            parsed.positional.push_back(arg);
        } else if (arg.size() > 1 && arg[0] == '-') {
            // The name ends at the first "=": "--arg=--lang=en" gives the name "--arg" and the
            // value "--lang=en".
            const auto equals = arg.find('=');
            const std::string name = arg.substr(0, equals);
            if (listed(grammar.value_options, name)) {
                if (equals != std::string::npos) {
                    parsed.values.push_back(arg.substr(equals + 1));
                } else if (i + 1 < args.size()) {
                    // The next argument is the value even when it begins with "-", as in "--arg
                    // --windowed".
                    parsed.values.push_back(args[++i]);
                } else {
                    throw UsageError{name + " needs a value"};
                }
            } else if (equals == std::string::npos && listed(grammar.flags, arg)) {
                parsed.flags.insert(arg);
            } else {
                throw UsageError{"unknown option " + arg};
            }
        } else if (parsed.positional.size() < grammar.max_positional) {
            parsed.positional.push_back(arg);
        } else {
            throw UsageError{"unexpected argument " + arg};
        }
    }
    return parsed;
}

// For example, plural(1, "file", "files") gives "1 file" and plural(0, ...) gives "0 files".
std::string plural(std::size_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// "1.0.0 → 1.1.0", with "none" for a first install.
std::string version_change(const UpdatePlan& plan) {
    // The whole text, versions included, passes through printable() here, so callers may print it
    // as it is.
    return printable((plan.current_version.empty() ? std::string("none") : plan.current_version) +
                     " \u2192 " + plan.target_version);
}

// The answer of an operation whose command answers null.
struct Done {};

// A void operation's record: call() emplaces a Done, so its JSON answer is null.
Json to_json(Done) {
    return nullptr;
}

// One verb's run: the application state, the front end, the streams and the interrupt.
class Session {
public:
    // The terminal is judged once per session, and both styles come from that judgement. host_ and
    // state_ stay empty until start() succeeds.
    Session(bool json, std::atomic<bool>& interrupted)
        : json_(json), interrupted_(interrupted), terminal_(Terminal::detect()),
          out_(terminal_.out_fancy), err_(terminal_.err_fancy) {}

    // Start-up; prints the failure and returns false when the launcher cannot start.
    bool start() {
        // A failure here is shown only as an error line on standard error, also with --json.
        // run_verb turns the false into exit_failed.
        try {
            state_ = start_up();
        } catch (const LauncherError& error) {
            error_line("launcher could not start: " + error.display());
            return false;
        }
        // With --json the streams carry what the JSON form's would: the bar goes to standard
        // error. Otherwise the bar is part of the human output on standard output.
        if (json_) {
            // Standard output is left to the JSON lines, so the bar, when there is one, is drawn
            // on standard error.
            host_ = std::make_unique<CliHost>(terminal_.err_fancy ? CliHost::Events::Bar
                                                                  : CliHost::Events::Quiet,
                                              stderr, terminal_.err_fancy, terminal_.columns);
        } else {
            host_ = std::make_unique<CliHost>(terminal_.out_fancy ? CliHost::Events::Bar
                                                                  : CliHost::Events::Quiet,
                                              stdout, terminal_.out_fancy, terminal_.columns);
        }
        return true;
    }

    // From here on Ctrl-C and SIGTERM cancel the update run instead of ending the process. Only
    // a run has work to keep; everything else ends at once, as it would without this.
    void watch_interrupts() {
        // Only the first call installs the watcher. It takes *state_, so start() must have
        // returned true.
        if (!cancel_) {
            cancel_ = std::make_unique<CancelOnInterrupt>(*state_, interrupted_);
        }
    }

    // state() and host() dereference their pointers and hold only after start() has returned true.
    AppState& state() { return *state_; }
    Host& host() { return *host_; }
    const Terminal& terminal() const { return terminal_; }
    const Style& out() const { return out_; }
    bool json() const { return json_; }
    bool interrupted() const { return interrupted_.load(); }

    // Runs one operation as the command of the same name would run: with --json its record is
    // printed as the JSON form prints that command's result, or its error value. Gives the
    // record, or nothing after a failure, which fail() then reports.
    template <typename Body> auto call(Body&& body) {
        using Answer = std::invoke_result_t<Body&>;
        using Record = std::conditional_t<std::is_void_v<Answer>, Done, Answer>;
        std::optional<Record> record;
        // Cleared first, so that fail() reports this call's error and not an earlier one.
        error_.reset();
        // Once an interrupt has arrived, every later call is skipped and fails as "cancelled". An
        // interrupted check therefore never leads on to apply_update.
        if (interrupted()) {
            error_ = LauncherError::message("cancelled");
        } else {
            try {
                if constexpr (std::is_void_v<Answer>) {
                    body();
                    // The record must hold a value even for a void body, because an empty optional
                    // means failure to the caller.
                    record.emplace();
                } else {
                    record.emplace(body());
                }
            } catch (const LauncherError& error) {
                error_ = error;
            } catch (const std::exception& e) {
                // Not expected: every failure of an operation is a LauncherError.
                error_ = LauncherError::message(e.what());
            }
        }
        // The bar is finished after every call, failed ones included, before the call's JSON line
        // is written.
        if (host_) {
            host_->finish_bar(json_);
        }
        if (json_) {
            // Each path that leaves record empty has set error_, so exactly one line is printed
            // per call. std::endl flushes it at once.
            std::cout << compact(record ? to_json(*record) : error_->to_json()) << std::endl;
        }
        return record;
    }

    // Reports the failure of the last call (already printed with --json) and gives the exit
    // status.
    int fail() const {
        // error_ must be set by the last call() or by fail(error). After an interrupt, "cancelled"
        // and exit_cancelled are given whatever error_ holds.
        if (!json_) {
            error_line(interrupted() ? std::string("cancelled") : error_->display());
        }
        return interrupted() ? exit_cancelled : exit_failed;
    }

    // A failure of the verb itself, reported like an operation's.
    int fail(const LauncherError& error) {
        // No call() printed a record for this error, so the JSON error line is written here. It is
        // then stored, so fail() can show it in human mode.
        if (json_) {
            std::cout << compact(error.to_json()) << std::endl;
        }
        error_ = error;
        return fail();
    }

    void error_line(std::string_view message) const {
        // Standard output is flushed first, so that the error appears after the lines already
        // written when both streams share a terminal.
        std::cout.flush();
        std::cerr << err_.red("error:") << " " << printable(message) << std::endl;
    }

    // Human text on standard output; nothing with --json. Text from outside (settings, the
    // server, the disk) reaches it through printable(), or through Style, which applies it.
    void say(std::string_view line) const {
        // The line is written as given; outside text in it must already have passed through
        // printable() or a Style.
        if (!json_) {
            std::cout << line << '\n';
        }
    }

private:
    bool json_;
    std::atomic<bool>& interrupted_;
    Terminal terminal_;
    Style out_;
    Style err_;
    std::unique_ptr<AppState> state_;
    std::unique_ptr<CliHost> host_;
    std::unique_ptr<CancelOnInterrupt> cancel_;
    std::optional<LauncherError> error_;
};

// "Label           value", the labels of status aligned.
std::string labelled(const Style& style, std::string_view label, std::string_view value) {
    // resize pads the label to 16 characters; a label longer than 16 would be cut.
    std::string padded(label);
    padded.resize(16, ' ');
    return style.bold(padded) + printable(value);
}

std::string waiting_text(const Style& style, const UpdatePlan& plan) {
    // For example, "up to date (1.1.0)", only the first part coloured.
    if (plan.up_to_date) {
        return style.green("up to date") + " (" + printable(plan.target_version) + ")";
    }
    const std::size_t files = plan.actions.size();
    const std::size_t removed = plan.removed.size();
    std::string text = style.yellow(version_change(plan)) + " waiting: ";
    // For example, "1.0.0 → 1.1.0 waiting: 3 files, <bytes> to download, 1 to remove". With no
    // actions but 2 removals, it ends "2 files to remove".
    if (files > 0) {
        text += plural(files, "file", "files") + ", " + format_bytes(plan.download_bytes) +
                " to download";
        if (removed > 0) {
            text += ", " + std::to_string(removed) + " to remove";
        }
    } else {
        text += plural(removed, "file", "files") + " to remove";
    }
    return text;
}

// Without --check-only, prints the installed state and then checks. The exit status is
// exit_work_waiting only when --check-only is given and an update waits; otherwise it is exit_ok,
// even with an update waiting.
int status(Session& s, const Parsed& parsed) {
    const bool check_only = parsed.has("--check-only");
    if (!check_only) {
        const auto view = s.call([&] { return build_state_view(s.state()); });
        if (!view) {
            return s.fail();
        }
        const Style& style = s.out();
        const std::string& version = view->installed_version;
        s.say(labelled(style, "Installed", version.empty() ? "nothing" : version));
        s.say(labelled(style, "Channel", view->settings.channel));
        s.say(labelled(style, "Install folder", view->install_dir));
        s.say(labelled(style, "Backend", view->server_url));
        // The four lines are flushed so they show before the update check runs.
        std::cout.flush();
    }
    // With --json, status prints two JSON lines, the view and then the plan; with --check-only it
    // prints only the plan.
    const auto plan = s.call([&] { return check_update(s.state(), s.host()); });
    if (!plan) {
        return s.fail();
    }
    s.say(labelled(s.out(), "Update", "") + waiting_text(s.out(), *plan));
    return check_only && !plan->up_to_date ? exit_work_waiting : exit_ok;
}

// "1.0.0 → 1.1.0: 4 files, 3 by patch, 64.5 KB of 2.1 MB downloaded"; files copied from
// another install cost no download and are told apart ("5 files, 2 copied, ...").
std::string update_summary(const UpdatePlan& plan) {
    const auto patched = static_cast<std::size_t>(
        std::count_if(plan.actions.begin(), plan.actions.end(),
                      [](const PlanAction& action) { return action.is_patch(); }));
    const auto copied = static_cast<std::size_t>(
        std::count_if(plan.actions.begin(), plan.actions.end(),
                      [](const PlanAction& action) { return action.is_local(); }));
    const std::size_t files = plan.actions.size();
    const std::size_t removed = plan.removed.size();
    // With no actions and 2 removals, the text is "1.0.0 → 1.1.0: 2 files removed".
    std::string text = version_change(plan) + ": ";
    if (files > 0) {
        text += plural(files, "file", "files");
        if (patched > 0) {
            text += ", " + std::to_string(patched) + " by patch";
        }
        if (copied > 0) {
            text += ", " + std::to_string(copied) + " copied";
        }
        // The bytes actually downloaded are set beside the full size of the files.
        text += ", " + format_bytes(plan.download_bytes) + " of " + format_bytes(plan.full_bytes) +
                " downloaded";
        if (removed > 0) {
            text += ", " + std::to_string(removed) + " removed";
        }
    } else {
        text += plural(removed, "file", "files") + " removed";
    }
    return text;
}

// "; kept your file saves/slot1.sav as saves/slot1.sav.player-1a2b3c4d"
std::string kept_summary(const std::vector<KeptFile>& kept) {
    // At most 20 paths are named: with 23 kept files, 20 are listed and then " and 3 more".
    constexpr std::size_t named_at_most = 20;
    std::string text = kept.size() == 1 ? "; kept your file " : "; kept your files ";
    for (std::size_t i = 0; i < kept.size() && i < named_at_most; ++i) {
        text +=
            (i == 0 ? "" : ", ") + printable(kept[i].path) + " as " + printable(kept[i].kept_as);
    }
    if (kept.size() > named_at_most) {
        text += " and " + std::to_string(kept.size() - named_at_most) + " more";
    }
    return text;
}

int update(Session& s, const Parsed&) {
    // The watcher is installed before the check, so Ctrl-C during the check also cancels the run
    // instead of ending the process.
    s.watch_interrupts();
    const auto plan = s.call([&] { return check_update(s.state(), s.host()); });
    if (!plan) {
        return s.fail();
    }
    if (plan->up_to_date) {
        // An up-to-date plan ends the verb with a single call, and so with one JSON line.
        s.say(printable(plan->target_version) + " is up to date");
        return exit_ok;
    }
    // The files of the player's that the run kept aside are named in the summary.
    std::vector<KeptFile> kept;
    // The lambda stores the kept files and returns nothing, so this call's JSON record is null and
    // the kept list appears only in the human summary.
    if (!s.call([&] { kept = apply_update(s.state(), s.host()); })) {
        return s.fail();
    }
    // The summary is built from the plan found before applying it.
    std::string summary = s.out().green(update_summary(*plan));
    if (!kept.empty()) {
        summary += s.out().yellow(kept_summary(kept));
    }
    s.say(summary);
    return exit_ok;
}

int play(Session& s, const Parsed& parsed) {
    // parsed.values holds the --arg values, each already checked by is_allowed_extra_arg in
    // run_verb.
    const auto started = s.call([&] { return launch_game(s.state(), s.host(), parsed.values); });
    if (!started) {
        return s.fail();
    }
    s.say("Started " + printable(started->command.front()) + " (process " +
          std::to_string(started->pid) + ")");
    return exit_ok;
}

int verify(Session& s, const Parsed&) {
    s.watch_interrupts();
    // The install record is read directly, before any call(). With no version recorded, the verb
    // fails through fail(error), which prints the JSON error itself.
    const Settings settings = s.state().settings();
    const InstallState installed =
        load_install_state(install_dir_for(s.state().data_dir(), settings));
    if (installed.version.empty()) {
        return s.fail(LauncherError::message(std::string(not_installed)));
    }
    const auto report = s.call([&] { return verify_install(s.state(), s.host()); });
    if (!report) {
        return s.fail();
    }
    // The version named is the report's when it gives one, else the install record's.
    const std::string version = printable(report->version.value_or(installed.version));
    const Style& style = s.out();
    // Both lists are sorted; the lines merge them in path order.
    std::vector<std::pair<std::string, bool>> found;
    for (const auto& path : report->damaged) {
        found.emplace_back(path, true);
    }
    for (const auto& path : report->missing) {
        found.emplace_back(path, false);
    }
    // The pairs sort by path, and then false before true. A path in both lists is therefore shown
    // as "missing" before "differs".
    std::sort(found.begin(), found.end());
    for (const auto& [path, present] : found) {
        s.say("  " + style.yellow(present ? "differs " : "missing ") + " " + printable(path));
    }
    // Missing files are counted on top of the checked ones: 10 checked and 2 missing gives "of 12
    // files".
    const std::size_t files = report->checked + report->missing.size();
    if (found.empty()) {
        // For example, "All 1 file matches 1.1.0" or "All 12 files match 1.1.0".
        s.say(style.green("All " + plural(files, "file matches ", "files match ") + version));
        return exit_ok;
    }
    s.say(std::to_string(found.size()) + " of " + plural(files, "file", "files") + " differ from " +
          version + "; 'brimvale-cli update' repairs them");
    // Any damaged or missing file gives exit_work_waiting, as with status --check-only.
    return exit_work_waiting;
}

int move(Session& s, const Parsed& parsed) {
    if (parsed.positional.empty()) {
        // parse() allows at most one argument here, so only its absence is checked. run_verb
        // catches this throw like a parse error.
        throw UsageError{"move needs the folder to move the game to"};
    }
    s.watch_interrupts();
    // The argument is converted from UTF-8 as typed; a relative path is handed to move_install
    // unchanged.
    const auto given = platform::path_from_utf8(parsed.positional[0]);
    const auto view = s.call([&] { return move_install(s.state(), s.host(), given); });
    if (!view) {
        return s.fail();
    }
    s.say(s.out().green("Moved Brimvale " + printable(view->installed_version) + " to " +
                        printable(view->install_dir)));
    return exit_ok;
}

// Says what the repair deletes, as the core decides it; false when nothing is there.
bool explain_repair(std::ostream& talk, const RepairScope& scope, bool quiet_when_nothing) {
    // Outside text, the folder and the version, passes through printable() before it is written to
    // the stream.
    const std::string shown = printable(display_text(scope.install_dir));
    const std::string release =
        scope.version.empty() ? "" : " (Brimvale " + printable(scope.version) + ")";
    switch (scope.extent) {
    case RepairScope::Extent::nothing:
        // quiet_when_nothing is true with --json: the JSON line alone then says what happened.
        if (!quiet_when_nothing) {
            talk << "Nothing to repair: no game is installed in " << shown << "\n";
        }
        // Returning false skips the question in repair, but repair_install is still called.
        return false;
    case RepairScope::Extent::whole_folder:
        talk << "This deletes " << shown << " and everything in it" << release << ".\n";
        break;
    case RepairScope::Extent::tracked_files:
        talk << "This deletes the " << plural(scope.files, "file", "files")
             << " the launcher installed in " << shown << release
             << " and its install record; other files there stay.\n";
        break;
    }
    talk << "The settings, the game's configuration and the download cache stay.\n";
    return true;
}

int repair(Session& s, const Parsed& parsed) {
    RepairScope scope;
    try {
        // describe_repair runs outside call(), so its failure is reported through fail(error).
        scope = describe_repair(s.state());
    } catch (const LauncherError& error) {
        return s.fail(error);
    }
    // With --json the explanation and the question go to standard error, beside the results.
    std::ostream& talk = s.json() ? std::cerr : std::cout;
    const bool present = explain_repair(talk, scope, s.json());
    // The question is asked only when something would be deleted and neither --yes nor -y was
    // given.
    if (present && !parsed.has("--yes") && !parsed.has("-y")) {
        // Without a terminal on standard input, nothing is deleted and the exit status is
        // exit_usage.
        if (!s.terminal().can_ask) {
            talk.flush();
            s.error_line("repair deletes files: confirm with --yes when no terminal can ask");
            return exit_usage;
        }
        talk << "Delete it? [y/N] " << std::flush;
        std::string answer;
        // At end of input getline leaves answer empty, which counts as no.
        std::getline(std::cin, answer);
        // The answer is lower-cased, so "Y" and "YES" are accepted. Every other answer, the empty
        // one included, ends with exit_failed.
        std::transform(answer.begin(), answer.end(), answer.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (answer != "y" && answer != "yes") {
            talk << "Nothing was deleted.\n";
            return exit_failed;
        }
    }
    // repair_install returns nothing, so its JSON record is null.
    if (!s.call([&] { repair_install(s.state()); })) {
        return s.fail();
    }
    if (present) {
        s.say("Deleted. 'brimvale-cli update' installs the game again.");
    }
    return exit_ok;
}

bool is_setting(std::string_view key) {
    return std::find(std::begin(setting_keys), std::end(setting_keys), key) !=
           std::end(setting_keys);
}

// A setting's value as one line of text: a list joined with spaces, nothing set as the empty
// text.
std::string setting_text(const Settings& settings, std::string_view key) {
    // An unset server_url or install_dir gives the empty text.
    if (key == "server_url") {
        return settings.server_url.value_or("");
    }
    if (key == "channel") {
        return settings.channel;
    }
    if (key == "install_dir") {
        return settings.install_dir ? display_text(*settings.install_dir) : "";
    }
    if (key == "profile") {
        return settings.profile;
    }
    if (key == "download_limit_kbps") {
        return std::to_string(settings.download_limit_kbps);
    }
    if (key == "extra_args") {
        std::string joined;
        for (const auto& arg : settings.extra_args) {
            joined += (joined.empty() ? "" : " ") + arg;
        }
        return joined;
    }
    // Any key not matched above, including one outside setting_keys, reads deep_verify; config
    // checks is_setting before calling this.
    const bool value = key == "close_on_launch" ? settings.close_on_launch
                       : key == "auto_update"   ? settings.auto_update
                                                : settings.deep_verify;
    return value ? "true" : "false";
}

// What `config KEY VALUE` changes, checked before anything runs; throws UsageError for a value
// the key cannot take.
std::function<void(Settings&)> setting_change(std::string_view key, const std::string& text) {
    if (key == "close_on_launch" || key == "auto_update" || key == "deep_verify") {
        // Only the exact lower-case words are accepted: "True" and "1" are UsageErrors.
        if (text != "true" && text != "false") {
            throw UsageError{std::string(key) + " takes true or false, not " + text};
        }
        const bool value = text == "true";
        // The member pointer picks the field once, so the returned change writes only that field.
        bool Settings::*field = key == "close_on_launch" ? &Settings::close_on_launch
                                : key == "auto_update"   ? &Settings::auto_update
                                                         : &Settings::deep_verify;
        return [field, value](Settings& settings) { settings.*field = value; };
    }
    if (key == "download_limit_kbps") {
        // Digits only: no sign, no fraction, no unit. The upper bound is save_settings' to check.
        std::uint64_t limit = 0;
        const auto* const end = text.data() + text.size();
        // The whole text must be digits that fit in 64 bits. "12a" stops early, "-5" fails to
        // parse and "99999999999999999999" is out of range, so each of them throws.
        const auto [stop, error] = std::from_chars(text.data(), end, limit);
        if (text.empty() || error != std::errc() || stop != end) {
            throw UsageError{"download_limit_kbps takes a whole number of kB/s (0 for no limit), "
                             "not " +
                             text};
        }
        return [limit](Settings& settings) { settings.download_limit_kbps = limit; };
    }
    if (key == "extra_args") {
        std::vector<std::string> args;
        // The value is split on whitespace: "--windowed --lang=en" gives two arguments, and an
        // empty VALUE clears the list.
        std::istringstream words(text);
        for (std::string word; words >> word;) {
            if (!is_allowed_extra_arg(word)) {
                throw UsageError{"not an allowed game argument: " + word +
                                 " (use --name or --name=value)"};
            }
            args.push_back(word);
        }
        return [args](Settings& settings) { settings.extra_args = args; };
    }
    if (key == "server_url") {
        // As the window does: the compiled-in origin or nothing means no override.
        std::optional<std::string> origin;
        // Only the exact text of the compiled-in origin counts as it; any other text is stored as
        // an override.
        if (!text.empty() && text != build::default_origin) {
            origin = text;
        }
        return [origin](Settings& settings) { settings.server_url = origin; };
    }
    if (key == "install_dir") {
        std::optional<std::filesystem::path> folder;
        if (!text.empty()) {
            // Stored absolute: a relative folder would move with the directory of the next run.
            const auto given = platform::path_from_utf8(text);
            std::error_code ec;
            const auto absolute = std::filesystem::absolute(given, ec);
            // When the absolute form cannot be made, the path is kept as typed.
            folder = ec ? given : absolute;
        }
        return [folder](Settings& settings) { settings.install_dir = folder; };
    }
    if (key == "channel") {
        return [text](Settings& settings) { settings.channel = text; };
    }
    // Reached only for profile, because config has already rejected every key that is not a
    // setting.
    return [text](Settings& settings) { settings.profile = text; };
}

int config(Session& s, const Parsed& parsed) {
    // Every check of KEY and VALUE happens before the first call(), so a usage error prints no
    // JSON line.
    if (!parsed.positional.empty() && !is_setting(parsed.positional[0])) {
        throw UsageError{"unknown setting " + parsed.positional[0]};
    }
    std::function<void(Settings&)> change;
    if (parsed.positional.size() == 2) {
        // A line break or an escape sequence in a setting would reach the game's command line,
        // a file the player reads, or a terminal.
        if (has_control_character(parsed.positional[1])) {
            throw UsageError{"the value of " + parsed.positional[0] +
                             " contains a control character"};
        }
        change = setting_change(parsed.positional[0], parsed.positional[1]);
    }
    // The view is read for a change as well, because the change is applied to a copy of the
    // settings it holds.
    const auto view = s.call([&] { return build_state_view(s.state()); });
    if (!view) {
        return s.fail();
    }
    const Settings& settings = view->settings;
    const Style& style = s.out();
    if (parsed.positional.empty()) {
        // The column is the longest key plus 2: "download_limit_kbps" gives 21.
        std::size_t width = 0;
        for (const auto key : setting_keys) {
            width = std::max(width, key.size() + 2);
        }
        for (const auto key : setting_keys) {
            std::string padded(key);
            padded.resize(width, ' ');
            std::string text = printable(setting_text(settings, key));
            if (key == "server_url" && !settings.server_url) {
                text = style.dim("(default) ") + printable(view->default_server_url);
            } else if (key == "install_dir" && !settings.install_dir) {
                text = style.dim("(default) ") + printable(view->install_dir);
            } else if (key == "download_limit_kbps" && settings.download_limit_kbps == 0) {
                text = style.dim("(no limit) ") + text;
            }
            s.say(style.bold(padded) + text);
        }
        return exit_ok;
    }
    const std::string& key = parsed.positional[0];
    if (parsed.positional.size() == 1) {
        s.say(printable(setting_text(settings, key)));
        return exit_ok;
    }
    // The change is applied to a copy; save_settings checks it and returns the view built from
    // what was saved.
    Settings changed = settings;
    change(changed);
    // As the window does: each channel installs into its own folder, so a chosen folder is
    // given up with the channel.
    const bool leaves_folder =
        key == "channel" && changed.channel != settings.channel && settings.install_dir;
    if (leaves_folder) {
        changed.install_dir.reset();
    }
    const auto saved = s.call([&] { return save_settings(s.state(), changed); });
    if (!saved) {
        return s.fail();
    }
    // The saved value is printed, which can differ from the one typed: an install_dir made
    // absolute, or the default origin given as VALUE, which shows as empty.
    s.say(key + " = " + printable(setting_text(saved->settings, key)));
    if (leaves_folder) {
        s.say("install_dir = " + style.dim("(default) ") + printable(saved->install_dir));
    }
    return exit_ok;
}

struct VerbBody {
    std::string_view name;
    Grammar grammar;
    int (*run)(Session&, const Parsed&);
};

// Each entry's grammar reads {flags, value options, most positionals, verbatim second}. help has
// no run function, because run_verb answers it through help_verb or verb_help.
const std::vector<VerbBody>& bodies() {
    static const std::vector<VerbBody> table = {
        {"status", {{"--check-only"}, {}, 0}, status},
        {"update", {{}, {}, 0}, update},
        {"play", {{}, {"--arg"}, 0}, play},
        {"verify", {{}, {}, 0}, verify},
        {"move", {{}, {}, 1}, move},
        {"repair", {{"--yes", "-y"}, {}, 0}, repair},
        {"config", {{}, {}, 2, true}, config},
        {"help", {{}, {}, 1}, nullptr},
    };
    return table;
}

int help_verb(const Parsed& parsed) {
    if (parsed.positional.empty()) {
        std::cout << main_help();
        return exit_ok;
    }
    if (const auto text = verb_help(parsed.positional[0])) {
        std::cout << *text;
        return exit_ok;
    }
    // An unknown verb name becomes a UsageError, which run_verb reports.
    throw UsageError{"no verb named " + parsed.positional[0]};
}

} // namespace

const std::vector<Verb>& verbs() {
    // The help texts, one entry for each of the eight names that bodies() also lists.
    static const std::vector<Verb> table = {
        {"status", " [--check-only] [--json]",
         "show the installed version, folder and backend; check for an update",
         "Shows the installed version, the channel, the install folder and the backend, then\n"
         "checks the backend and says whether an update is waiting.\n",
         "      --check-only  only check: say whether an update is waiting, and exit with 3\n"
         "                    when one is\n"},
        {"update", " [--json]", "install or update the game",
         "Checks for an update and applies it when one is waiting: whole files or binary\n"
         "patches, resumed from the download cache. A terminal shows a progress bar with the\n"
         "phase, file, percent, bytes, speed and time left. Ctrl-C stops the update at its\n"
         "next piece and keeps what was downloaded for the next run (exit status 130); a\n"
         "second Ctrl-C ends the program at once.\n",
         ""},
        {"play", " [--arg ARG]... [--json]", "start the game",
         "Starts the installed game, as the window's Play button does, with the settings'\n"
         "extra arguments and, for this start only, each ARG after them. An ARG follows the\n"
         "rule of the settings' extra_args: --name or --name=value, the name in lower-case\n"
         "letters, digits and hyphens.\n",
         "      --arg ARG     pass ARG to the game for this start (may be repeated)\n"},
        {"verify", " [--json]", "hash every installed file; list those that differ",
         "Hashes every file the launcher installed and compares it with the digest recorded\n"
         "when it was installed, without asking the backend: it works offline. Lists the files\n"
         "that differ or are missing, and exits with 3 when there are any. A link or any other\n"
         "thing that is not a regular file in a file's place differs. No file is changed;\n"
         "'brimvale-cli update' repairs what differs (with deep_verify, or at once when the\n"
         "size changed). Ctrl-C stops it (exit status 130).\n",
         ""},
        {"move", " DIR [--json]", "move the installed game to another folder",
         "Moves the installed game to the folder DIR and makes DIR the install_dir setting.\n"
         "On the same file system, when DIR does not exist or is empty and the old folder\n"
         "holds nothing but the game, the folder is renamed. Otherwise the game's files are\n"
         "copied, each copy is checked, and then the game's files are removed from the old\n"
         "folder; files of your own stay there, and the old folder goes when it is empty.\n"
         "A DIR that already holds the same release is checked and used. Refuses a DIR that\n"
         "is not empty, lies inside the game's folder or holds it, or lacks the space. A\n"
         "failure or Ctrl-C while copying removes the copy and leaves the game where it was.\n",
         ""},
        {"repair", " [--yes] [--json]", "delete the installed game, to install it afresh",
         "Deletes the installed game: its whole folder when it lies in the launcher's data\n"
         "folder, otherwise only the files the launcher installed there and its install\n"
         "record. The settings, the game's configuration and the download cache stay. Says\n"
         "what it deletes and asks first; without a terminal to ask, --yes is required.\n",
         "  -y, --yes         delete without asking\n"},
        {"config", " [KEY [VALUE]] [--json]", "show or change the settings",
         "Without KEY, shows every setting. With KEY, prints its value (an empty line when it\n"
         "is not set). With KEY and VALUE, saves the setting with the same checks as the\n"
         "window's settings dialog. The keys are server_url, channel, install_dir, profile,\n"
         "extra_args, close_on_launch, auto_update, deep_verify and download_limit_kbps.\n"
         "VALUE is taken as it is, even when it begins with a hyphen, and may not hold a\n"
         "control character:\n"
         "  close_on_launch, auto_update, deep_verify  true or false\n"
         "  download_limit_kbps  the most all downloads of an update receive together, in\n"
         "               kB/s (1 kB = 1000 bytes), from the next update on; 0 for no limit,\n"
         "               at most 10000000\n"
         "  extra_args   the arguments as one VALUE, separated by spaces, each --name or\n"
         "               --name=value: config extra_args \"--windowed --lang=en\"\n"
         "  server_url   a backend origin; empty for the built-in one\n"
         "  install_dir  a folder, stored as an absolute path; empty for the channel's own\n"
         "  channel      stable or ptr (a chosen install_dir is given up with the channel)\n"
         "  profile      a profile name\n",
         ""},
        {"help", " [VERB]", "show the help of the program or of a verb",
         "Shows the help of the program, or of VERB.\n", ""},
    };
    return table;
}

const Verb* find_verb(std::string_view name) {
    for (const auto& verb : verbs()) {
        if (verb.name == name) {
            return &verb;
        }
    }
    // Gives nullptr for an unknown name; the entries returned live as long as the static table.
    return nullptr;
}

int run_verb(const Verb& verb, const std::vector<std::string>& args,
             std::atomic<bool>& interrupted) {
    const auto body = std::find_if(bodies().begin(), bodies().end(),
                                   [&](const VerbBody& b) { return b.name == verb.name; });
    const auto usage_error = [&](const UsageError& error) {
        // The terminal is judged again here, because no Session exists when parsing fails.
        std::cerr << Style(Terminal::detect().err_fancy).red("error:") << " "
                  << printable(error.text) << " (see brimvale-cli " << verb.name << " --help)"
                  << std::endl;
        return exit_usage;
    };
    Parsed parsed;
    try {
        parsed = parse(body->grammar, args);
        // The help verb never builds a Session. "help --help" takes the parsed.help path below and
        // shows help's own text.
        if (verb.name == "help" && !parsed.help) {
            return help_verb(parsed);
        }
        // Every option value is checked as a game argument, so a bad --arg ends the run before
        // anything starts.
        for (const auto& arg : parsed.values) {
            if (!is_allowed_extra_arg(arg)) {
                throw UsageError{"not an allowed game argument: " + arg +
                                 " (use --name or --name=value)"};
            }
        }
    } catch (const UsageError& error) {
        return usage_error(error);
    }
    // --help wins once parsing succeeds: "status --help --json" prints the help text and runs
    // nothing.
    if (parsed.help) {
        std::cout << *verb_help(verb.name);
        return exit_ok;
    }
    // The Session, and with it start-up, comes only after the arguments are known to be valid.
    Session session(parsed.json, interrupted);
    if (!session.start()) {
        return exit_failed;
    }
    try {
        return body->run(session, parsed);
    } catch (const UsageError& error) {
        return usage_error(error);
    }
}

} // namespace brimvale::cli

/*
 * Sets up a CLI11 app with shared help and version flags, parses the arguments, and turns what
 * CLI11 throws into an exit status and printed lines. A bad command line goes from
 * parse_command_line to error_lines, which finds the deepest command parsed and decides whether a
 * leftover word is an unknown option, an unknown command or neither. Unknown words are matched by
 * closest, which ranks candidates by edit_distance; other errors go through message_of, which
 * rewords CLI11's text. prepare_command_line has to run before subcommands are added.
 */
#include "support/cli/command_line.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <numeric>
#include <ostream>
#include <string>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "base/utf8.h"
#include "support/console.h"

#ifndef QUIMBREL_VERSION
#error "the build defines QUIMBREL_VERSION"
#endif

namespace support {
namespace {

/// The subcommand the command line reached: the program's app, or the last subcommand parsed
/// below it.
const CLI::App& reached(const CLI::App& app) {
    const CLI::App* current = &app;
    for (;;) {
        const std::vector<const CLI::App*> parsed =
            current->get_subcommands([](const CLI::App* sub) { return sub->parsed(); });
        if (parsed.empty()) {
            return *current;
        }
        // For "records improt a" the walk goes from the program to records and stops there, as no
        // command below it was parsed; suggestions and the --help pointer then speak of records.
        current = parsed.front();
    }
}

/// "ulvsh" or "kmvcal records": the words that name `app` on the command line.
std::string full_name(const CLI::App& app) {
    std::string name = app.get_name();
    for (const CLI::App* parent = app.get_parent(); parent != nullptr;
         parent = parent->get_parent()) {
        name = parent->get_name() + " " + name;
    }
    return name;
}

std::vector<std::string> command_names(const CLI::App& app) {
    std::vector<std::string> names;
    // The filter that accepts everything makes CLI11 list the commands defined, not just those
    // parsed. Option groups are subcommands without a name, so they are skipped.
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        if (!sub->get_name().empty()) {
            names.push_back(sub->get_name());
        }
    }
    return names;
}

/// The names of the options `app` takes: its own and, as its command line falls through to
/// them, its parents'.
std::vector<std::string> option_names(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::App* at = &app; at != nullptr; at = at->get_parent()) {
        for (const CLI::Option* opt :
             at->get_options([](const CLI::Option* o) { return o->nonpositional(); })) {
            for (const std::string& l : opt->get_lnames()) {
                names.push_back("--" + l);
            }
            for (const std::string& s : opt->get_snames()) {
                names.push_back("-" + s);
            }
        }
        if (!at->get_fallthrough()) {
            break;
        }
    }
    return names;
}

std::string quoted_list(const std::vector<std::string>& words, std::string_view last_join) {
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) {
            // The last join stands only before the final word: three words with " or " give
            // "'sweep', 'records' or 'restore'", two give "'init' or 'import'", and one has no
            // join.
            text += i + 1 == words.size() ? last_join : ", ";
        }
        text += fmt::format("'{}'", words[i]);
    }
    return text;
}

/// CLI11's message as a line after "error: ": its first letter small unless it starts a word in
/// capitals (an argument's name such as PATTERN), every control character shown by its code.
/// CLI11's words for a value it could not read or that is missing ("--seed = x", "--out: 1
/// required TEXT:DIR missing") in plain ones: "--seed: \"x\" is not a value it takes", "--out
/// needs a value (DIR)".
std::string plain_message(std::string text) {
    constexpr std::string_view CONVERT = "Could not convert: ";
    if (text.starts_with(CONVERT) && text.find(" = ") != std::string::npos) {
        const std::size_t equals = text.find(" = ");
        return fmt::format("{}: \"{}\" is not a value it takes",
                           text.substr(CONVERT.size(), equals - CONVERT.size()),
                           text.substr(equals + 3));
    }
    const std::size_t colon = text.find(": ");
    if (text.starts_with('-') && colon != std::string::npos && text.ends_with(" missing") &&
        text.find(" required ", colon) != std::string::npos) {
        const std::string types = text.substr(0, text.size() - std::string_view(" missing").size());
        // Takes what follows the last colon: "--out: 1 required TEXT:FILE" gives FILE. In "--x: 1
        // required INT" the last colon is the option's own, so the hint becomes " 1 required INT";
        // its blanks and digit fail the test below and it is dropped.
        const std::string hint = types.substr(std::min(types.rfind(':') + 1, types.size()));
        const bool plain = !hint.empty() && std::all_of(hint.begin(), hint.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
        });
        return fmt::format("{} needs a value{}", text.substr(0, colon),
                           plain ? fmt::format(" ({})", hint) : "");
    }
    return text;
}

/// The same after the option it names ("--period-ms: Value 0 ...").
std::string message_of(const CLI::Error& e) {
    std::string text = base::utf8::shown(plain_message(e.what()));
    std::size_t at = 0;
    if (text.starts_with('-')) {
        // The message proper begins at 13 in "--period-ms: Value 0 ...". An option name with no ":
        // " after it puts the start at the text's end, so that nothing is made small.
        const std::size_t colon = text.find(": ");
        at = colon == std::string::npos ? text.size() : colon + 2;
    }
    // "Value" has a small second letter and becomes "value"; PATTERN is left alone. The casts are
    // needed because these functions are undefined for negative char values.
    if (text.size() > at + 1 && std::isupper(static_cast<unsigned char>(text[at])) != 0 &&
        std::islower(static_cast<unsigned char>(text[at + 1])) != 0) {
        text[at] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at])));
    }
    return text;
}

/// The lines that say a bad command line, without the pointer to --help.
std::vector<std::string> error_lines(const CLI::App& app, const CLI::ParseError& e) {
    const std::string& program = app.get_name();
    const CLI::App& at = reached(app);
    // A mistyped command can also leave a required command or option missing, so both kinds of
    // error are searched for an unknown word before CLI11's own message is used.
    const bool missing_or_extra = dynamic_cast<const CLI::RequiredError*>(&e) != nullptr ||
                                  dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr;
    const std::vector<std::string> commands = command_names(at);
    const bool command_expected = !commands.empty() && at.get_subcommands([](const CLI::App* sub) {
                                                             return sub->parsed();
                                                         }).empty();
    if (missing_or_extra) {
        const std::vector<std::string> words = app.remaining(true);
        if (!words.empty() && words.front().starts_with('-') && words.front() != "-" &&
            words.front() != "--") {
            // The value after '=' is cut off before matching: "--rot=." becomes "--rot", one edit
            // from "--root". With no '=' the whole word stays.
            const std::string word = words.front().substr(0, words.front().find('='));
            std::vector<std::string> lines{
                fmt::format("{}: error: unknown option '{}'", program, base::utf8::shown(word))};
            const std::vector<std::string> near = closest(word, option_names(at));
            if (!near.empty()) {
                lines.push_back(
                    fmt::format("{}: did you mean {}?", program, quoted_list(near, " or ")));
            }
            return lines;
        }
        if (!words.empty() && command_expected) {
            std::vector<std::string> lines{fmt::format("{}: error: unknown command '{}'", program,
                                                       base::utf8::shown(words.front()))};
            const std::vector<std::string> near = closest(words.front(), commands);
            if (near.empty()) {
                lines.push_back(fmt::format("{}: the commands of {} are {}", program, full_name(at),
                                            quoted_list(commands, " and ")));
            } else {
                lines.push_back(
                    fmt::format("{}: did you mean {}?", program, quoted_list(near, " or ")));
            }
            return lines;
        }
        // Reached with no leftover word, as for "tool" alone. "sweep" without --out is a
        // RequiredError too, but sweep has no commands, so it falls to the last line.
        if (words.empty() && command_expected && dynamic_cast<const CLI::RequiredError*>(&e)) {
            return {fmt::format("{}: error: {} needs a command: {}", program, full_name(at),
                                quoted_list(commands, " or "))};
        }
    }
    return {fmt::format("{}: error: {}", program, message_of(e))};
}

}  // namespace

void prepare_command_line(CLI::App& app, std::string_view name, int width) {
    // Set explicitly, because CLI11 otherwise takes the name from argv[0], and messages would
    // begin with a path such as /usr/bin/tool.
    app.name(std::string(name));
    app.formatter(help_formatter(width));
    app.set_help_flag("-h,--help", "Print this help and exit");
    app.set_version_flag("--version", fmt::format("{} {}", name, program_version()),
                         "Print the program's name and version and exit");
}

std::string_view program_version() noexcept {
    return QUIMBREL_VERSION;
}

int help_width(const std::ostream& out) noexcept {
    constexpr int DEFAULT_WIDTH = 80;
    if (&out != &std::cout) {
        return DEFAULT_WIDTH;
    }
    const std::optional<TerminalSize> size = stdout_terminal_size();
    if (!size || size->columns <= 0) {
        return DEFAULT_WIDTH;
    }
    return std::clamp(size->columns, 40, 100);
}

std::optional<ExitStatus> parse_command_line(CLI::App& app, int argc, const char* const* argv,
                                             std::ostream& out, std::ostream& err,
                                             const std::function<void()>& check) {
    // CLI11's Success, thrown for --help and --version, is itself a ParseError, so it has to be
    // caught first or both would end with the usage status. Errors from check are worded like
    // parse errors because it runs inside the try.
    try {
        app.parse(argc, argv);
        if (check) {
            check();
        }
    } catch (const CLI::Success& e) {
        (void)app.exit(e, out, err);
        return ExitStatus::success;
    } catch (const CLI::ParseError& e) {
        for (const std::string& line : error_lines(app, e)) {
            err << line << '\n';
        }
        err << fmt::format("Run '{} --help' for more information.\n", full_name(reached(app)));
        err.flush();
        return ExitStatus::usage;
    }
    return std::nullopt;
}

std::size_t edit_distance(std::string_view a, std::string_view b) {
    // d[i][j]: the distance of a's first i bytes and b's first j, one row per i kept in three.
    std::vector<std::size_t> before(b.size() + 1);
    std::vector<std::size_t> last(b.size() + 1);
    std::vector<std::size_t> row(b.size() + 1);
    // Row 0: making the first j bytes of b from nothing takes j insertions. With an empty a the
    // loop never runs and this row gives the answer.
    std::iota(last.begin(), last.end(), std::size_t{0});
    for (std::size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + cost});
            // before[j - 2] is the distance ahead of both swapped bytes. For "lsit" and "list" at
            // i = 3, j = 3 it is 0, so the swap costs 1 where two replacements would cost 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                row[j] = std::min(row[j], before[j - 2] + 1);
            }
        }
        // Rotates the rows: before takes row i - 1, last takes row i, and row gets the oldest one,
        // whose old values are overwritten in the next round.
        before.swap(last);
        last.swap(row);
    }
    return last[b.size()];
}

std::vector<std::string> closest(std::string_view word, std::span<const std::string> candidates) {
    // A word of two bytes (such as "-x") is near everything as short: only its own beginning.
    const std::size_t limit = word.size() <= 2   ? 0
                              : word.size() <= 5 ? 1
                              : word.size() <= 8 ? 2
                                                 : 3;
    std::size_t best = limit + 1;
    std::vector<std::string> near;
    for (const std::string& candidate : candidates) {
        const std::size_t d = edit_distance(word, candidate);
        if (d > limit) {
            continue;
        }
        if (d < best) {
            best = d;
            near.clear();
        }
        if (d == best) {
            near.push_back(candidate);
        }
    }
    // An empty word begins every candidate, and "--" every long option, so a prefix search would
    // return far too much. For "re" the limit is 0, nothing matches, and the search finds record.
    if (!near.empty() || word.empty() || word == "-" || word == "--") {
        return near;
    }
    for (const std::string& candidate : candidates) {
        if (candidate.starts_with(word)) {
            near.push_back(candidate);
        }
    }
    return near;
}

}  // namespace support

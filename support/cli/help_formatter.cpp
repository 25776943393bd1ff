// The house's help of a command line (see support/cli/command_line.h).
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <CLI/CLI.hpp>

#include "support/cli/command_line.h"
#include "support/columns.h"

namespace support {
namespace {

/// The type names CLI11 gives by itself, which tell a programmer, not a user, what a value is.
constexpr std::array<std::string_view, 7> CLI11_TYPE_NAMES = {"INT",  "UINT",    "FLOAT", "TEXT",
                                                              "CHAR", "BOOLEAN", "ENUM"};

/// True for a word such as COUNTS or NAME-VALUE: what a value's hint may be.
bool plain_word(std::string_view word) {
    // An empty part, as between two colons, must be refused before front() is read, which has no
    // meaning for an empty view. Lower case, spaces and brackets fail the tests, so a check that
    // describes itself in a phrase gives no hint.
    if (word.empty() || word.front() < 'A' || word.front() > 'Z') {
        return false;
    }
    return std::all_of(word.begin(), word.end(),
                       [](char c) {
                           return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                                  c == '_';
                       }) &&
           std::find(CLI11_TYPE_NAMES.begin(), CLI11_TYPE_NAMES.end(), word) ==
               CLI11_TYPE_NAMES.end();
}

/// The word that names an option's value: its option text, else the last plain word its checks
/// name (CLI11 joins the type and the checks' names with ':'), else VALUE.
std::string value_hint(const CLI::Option& opt) {
    if (!opt.get_option_text().empty()) {
        return opt.get_option_text();
    }
    // A local copy, because the views taken in the loop point into it.
    const std::string names = opt.get_type_name();
    std::string hint = "VALUE";
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = names.find(':', start);
        // The last part has no ':' after it; the count is then npos, which substr takes as "to the
        // end".
        const std::string_view part =
            std::string_view(names).substr(start, end == std::string::npos ? end : end - start);
        if (plain_word(part)) {
            // Later parts overwrite earlier ones. For "TEXT:NAME" the part TEXT is refused as one
            // of CLI11's own names, `start` moves to 5, and NAME becomes the hint.
            hint = std::string(part);
        }
        if (end == std::string::npos) {
            return hint;
        }
        start = end + 1;
    }
}

/// `text` in lines of at most `width` columns, broken at spaces and at its line feeds; a word
/// longer than a line is cut.
std::vector<std::string> wrapped(std::string_view text, std::size_t width) {
    std::vector<std::string> lines;
    std::string line;
    // With a width of 0 the cutting loop below would take an empty head from the word each time
    // and never end.
    width = std::max<std::size_t>(width, 1);
    std::size_t at = 0;
    while (at < text.size()) {
        // Spaces are skipped here and put back one at a time between words, so runs of them
        // collapse and no line starts with one.
        if (text[at] == ' ') {
            ++at;
            continue;
        }
        // The line is pushed even when it is empty, which keeps blank lines: "a\n\nb" gives "a",
        // "" and "b". A single line feed at the very end adds no extra line.
        if (text[at] == '\n') {
            lines.push_back(std::move(line));
            line.clear();
            ++at;
            continue;
        }
        std::size_t end = text.find_first_of(" \n", at);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view word = text.substr(at, end - at);
        at = end;
        // The 1 is the space that would join them: in 10 columns "the quick" (9) and "brown" (5)
        // need 15, so "brown" starts a new line.
        if (!line.empty() && text_width(line) + 1 + text_width(word) > width) {
            lines.push_back(std::move(line));
            line.clear();
        }
        // Whole lines are cut off until the rest fits; that rest then starts a line which later
        // words may join. "abcdefgh ij" in 5 columns gives "abcde", and then "fgh" alone, since
        // "fgh ij" needs 6.
        while (text_width(word) > width) {
            if (!line.empty()) {
                lines.push_back(std::move(line));
                line.clear();
            }
            const std::string_view head = cut_to_width(word, width);
            lines.emplace_back(head);
            word.remove_prefix(head.size());
        }
        if (!word.empty()) {
            line += line.empty() ? "" : " ";
            line += word;
        }
    }
    // Empty text still gives one empty line, so callers may use front() and back() without a
    // check.
    if (!line.empty() || lines.empty()) {
        lines.push_back(std::move(line));
    }
    return lines;
}

/// One row of a two-column list: a name (with its value's hint) and what it does.
struct Row {
    std::string left;
    std::string right;
};

// Writes the whole help as one string: usage, description, the lists of arguments, options and
// commands, then the closing hints. The rows of all three lists are collected before any is
// written, because they share one description column that depends on their names.
class HelpFormatter final : public CLI::FormatterBase {
  public:
    // The floor of 30 keeps the unsigned subtractions from `width_` from wrapping round: at 30 the
    // description column is at most 16, which leaves 14 for the text.
    explicit HelpFormatter(int width) : width_(static_cast<std::size_t>(std::max(width, 30))) {}

    std::string make_help(const CLI::App* app, std::string name,
                          CLI::AppFormatMode /*mode*/) const override {
        // `name` is used as the caller gives it, here and in the hint about commands below. The
        // mode is ignored, so help asked for all commands at once has the same form as that of
        // one.
        std::string help = usage(*app, name);
        if (!app->get_description().empty()) {
            help += '\n';
            add_lines(help, wrapped(app->get_description(), width_), "");
        }
        std::vector<Row> arguments;
        std::vector<Row> options;
        for (const CLI::Option* opt : app->get_options()) {
            if (opt->get_group().empty()) {
                continue;  // hidden
            }
            (opt->get_positional() ? arguments : options).push_back(row_of(*opt));
        }
        std::vector<Row> commands;
        // The filter that accepts everything asks for the subcommands declared; without a filter
        // CLI11 gives those found on the command line.
        for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; })) {
            // CLI11 keeps an option group as a subcommand without a name, which nobody can type;
            // an empty group hides a command as it hides an option.
            if (!sub->get_name().empty() && !sub->get_group().empty()) {
                commands.push_back({sub->get_name(), sub->get_description()});
            }
        }
        const std::size_t column = left_column(arguments, options, commands);
        add_section(help, "Arguments", arguments, column);
        add_section(help, "Options", options, column);
        add_section(help, "Commands", commands, column);
        if (!commands.empty()) {
            help += '\n';
            add_lines(
                help,
                wrapped(fmt::format("Run '{} COMMAND --help' for the options of a command.", name),
                        width_),
                "");
        }
        if (const std::string inherited = inherited_options(*app); !inherited.empty()) {
            help += '\n';
            add_lines(help, wrapped(inherited, width_), "");
        }
        return help;
    }

  private:
    /// The sentence that names the options a command takes from the commands above it (its
    /// command line falls through to theirs), such as the table's; empty when there are none.
    static std::string inherited_options(const CLI::App& app) {
        std::vector<std::string> names;
        const CLI::App* top = &app;
        // Before each step up, the command just reached must itself fall through, so the climb
        // ends at the first that does not. `top` stays at the highest command reached, and the
        // sentence names that one.
        for (const CLI::App* above = app.get_parent(); above != nullptr && top->get_fallthrough();
             above = above->get_parent()) {
            top = above;
            // Help and version options are told by pointer, so they are left out whatever names
            // they were given.
            for (const CLI::Option* opt : above->get_options([&](const CLI::Option* o) {
                     return o->nonpositional() && !o->get_group().empty() &&
                            o != above->get_help_ptr() && o != above->get_version_ptr();
                 })) {
                // An option that has short names only adds nothing to the sentence.
                for (const std::string& l : opt->get_lnames()) {
                    names.push_back("--" + l);
                }
            }
        }
        if (names.empty()) {
            return {};
        }
        return fmt::format("Also takes {}'s options: {} (see {} --help).", top->get_name(),
                           fmt::join(names, ", "), top->get_name());
    }

    // Brackets mark an argument that may be left out and dots one that takes any number of values:
    // a required FILE reads "FILE", an optional list of them "[FILE...]".
    static std::string usage_word(const CLI::Option& opt) {
        std::string word = opt.get_name(true, false);
        if (opt.get_expected_max() >= CLI::detail::expected_max_vector_size) {
            word += "...";
        }
        return opt.get_required() ? word : "[" + word + "]";
    }

    std::string usage(const CLI::App& app, const std::string& name) const {
        std::vector<std::string> words{"Usage:", name};
        if (!app.get_options([](const CLI::Option* o) { return o->nonpositional(); }).empty()) {
            words.emplace_back("[OPTIONS]");
        }
        for (const CLI::Option* opt :
             app.get_options([](const CLI::Option* o) { return o->get_positional(); })) {
            words.push_back(usage_word(*opt));
        }
        if (!app.get_subcommands([](const CLI::App*) { return true; }).empty()) {
            // Bare when the parser insists on a command, in brackets when the program also runs
            // without one.
            words.emplace_back(app.get_require_subcommand_min() > 0 ? "COMMAND" : "[COMMAND]");
        }
        std::string line;
        std::string text;
        for (const std::string& word : words) {
            // Lines break only between words, so a bracketed word stays whole and one longer than
            // the width overruns its line.
            if (!line.empty() && line.size() + 1 + word.size() > width_) {
                text += line + '\n';
                line = std::string(7, ' ');  // under the first word after "Usage: "
            } else if (!line.empty()) {
                line += ' ';
            }
            line += word;
        }
        return text + line + '\n';
    }

    // Makes the list entry of one argument or option. An option's names come short before long,
    // then its value's hint, as in "-o, --out FILE".
    static Row row_of(const CLI::Option& opt) {
        Row row;
        if (opt.get_positional()) {
            row.left = opt.get_name(true, false);
            if (opt.get_expected_max() >= CLI::detail::expected_max_vector_size) {
                row.left += "...";
            }
        } else {
            std::vector<std::string> names;
            for (const std::string& s : opt.get_snames()) {
                names.push_back("-" + s);
            }
            for (const std::string& l : opt.get_lnames()) {
                names.push_back("--" + l);
            }
            row.left = fmt::format("{}", fmt::join(names, ", "));
            // A type size of 0 is CLI11's mark of a flag, which takes no value and so gets no
            // hint.
            if (opt.get_type_size() != 0 && !opt.get_type_name().empty()) {
                row.left += " " + value_hint(opt);
                if (opt.get_expected_max() >= CLI::detail::expected_max_vector_size) {
                    row.left += "...";
                }
            }
        }
        row.right = opt.get_description();
        // A description that words its own "(default" keeps it, and the captured value is not
        // added a second time.
        if (!opt.get_default_str().empty() && row.right.find("(default") == std::string::npos) {
            row.right += fmt::format(" (default {})", opt.get_default_str());
        }
        // Arguments go without this note because the usage line already shows it by the absence of
        // brackets.
        if (opt.get_required() && !opt.get_positional()) {
            row.right += " (required)";
        }
        return row;
    }

    /// Where the descriptions start: after the widest name that leaves them room (2 columns of
    /// indent, 2 between); a name wider than that puts its description on the next line.
    std::size_t left_column(const std::vector<Row>& a, const std::vector<Row>& b,
                            const std::vector<Row>& c) const {
        // At 80 columns `most` is 32: "--root DIR" wants 14 and counts, while a name of 29 wants
        // 33 and is passed over, so one long name does not push every description to the right.
        const std::size_t most = std::max<std::size_t>(16, width_ * 2 / 5);
        std::size_t column = 0;
        for (const std::vector<Row>* rows : {&a, &b, &c}) {
            for (const Row& row : *rows) {
                const std::size_t wants = 2 + row.left.size() + 2;
                if (wants <= most) {
                    column = std::max(column, wants);
                }
            }
        }
        // No name fitted, or there are no rows; the limit itself then serves as the column.
        return column == 0 ? most : column;
    }

    static void add_lines(std::string& help, const std::vector<std::string>& lines,
                          std::string_view indent) {
        for (const std::string& line : lines) {
            // An empty line gets no indent, so that it holds no trailing spaces.
            help += line.empty() ? std::string() : std::string(indent) + line;
            help += '\n';
        }
    }

    void add_section(std::string& help, std::string_view title, const std::vector<Row>& rows,
                     std::size_t column) const {
        if (rows.empty()) {
            return;
        }
        help += fmt::format("\n{}:\n", title);
        const std::string indent(column, ' ');
        for (const Row& row : rows) {
            // Two columns go to the indent. Only the last line of a long name can share its line
            // with the description, so the loop writes the ones before it.
            std::vector<std::string> left = wrapped(row.left, width_ - 2);
            for (std::size_t i = 0; i + 1 < left.size(); ++i) {
                help += "  " + left[i] + '\n';
            }
            std::string last = "  " + left.back();
            const std::vector<std::string> right = wrapped(row.right, width_ - column);
            if (row.right.empty()) {
                help += last + '\n';
                continue;
            }
            std::size_t first = 0;
            // The same sum as in left_column, so a name counted there fits here. With column 14, "
            // -h, --help" (12) gets two spaces and its description; one byte more and the
            // description starts on the next line.
            if (last.size() + 2 <= column) {
                help += last + std::string(column - last.size(), ' ') + right.front() + '\n';
                first = 1;
            } else {
                help += last + '\n';
            }
            // Starts at 1 when the first line already stands beside the name.
            for (std::size_t i = first; i < right.size(); ++i) {
                help += indent + right[i] + '\n';
            }
        }
    }

    // At least 30, which the subtractions in add_section rely on.
    std::size_t width_;
};

}  // namespace

// The class is local to this source, so callers hold it through CLI11's base type, shared as
// CLI::App keeps its formatter.
std::shared_ptr<CLI::FormatterBase> help_formatter(int width) {
    return std::make_shared<HelpFormatter>(width);
}

}  // namespace support

// The program's error type: a display text with an ordered chain of causes. Operational
// failures are returned as Error up to the entry, which prints the exit error report and ends
// with status 1. Everything else is a fatal error (base::panic). It lives in base, below every
// library that returns it, and keeps the program's namespace.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace quimbrel {

class Error {
  public:
    explicit Error(std::string text, std::vector<std::string> causes = {})
        : text_(std::move(text)), causes_(std::move(causes)) {}

    /// An operating-system error: "{message} (os error {code})", without causes.
    static Error from_os(int code);

    const std::string& text() const noexcept { return text_; }
    const std::vector<std::string>& causes() const noexcept { return causes_; }

  private:
    std::string text_;
    std::vector<std::string> causes_;
};

/// A result that is either success (with a value) or a program error.
template <typename T = void>
using Result = std::expected<T, Error>;

/// The exit error report, as written to standard error: "Error: " and the text; with causes a
/// blank line, "Caused by:" and each cause on its own indented line(s); a final line feed.
std::string exit_report(const Error& error);

}  // namespace quimbrel

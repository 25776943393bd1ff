// How a tool on the table reports to its operator beside its output: on standard error, one line
// each, after the program's name.
#pragma once

#include <string_view>

#include "base/error.h"

namespace support {

/// From now on lines are said as the program `name`'s, a fatal error is one line "NAME: fatal
/// error: ..." on standard error, and the library's warnings and errors are lines "NAME:
/// warning: ...", "NAME: error: ..."; records below warnings are dropped. `name` must live as
/// long as the process (a literal).
void report_on_stderr(std::string_view name);

/// The program's name as report_on_stderr was given it ("" before).
std::string_view program_name() noexcept;

/// One line for the operator on standard error: "PROGRAM: line".
void say(std::string_view line);

/// An error that ends the command: "PROGRAM: error: text".
void say_error(std::string_view text);

/// An error that ends the command with what caused it: "PROGRAM: error: text", then a line
/// "PROGRAM:   caused by: cause" for each of its causes, in order.
void say_error(const quimbrel::Error& error);

}  // namespace support

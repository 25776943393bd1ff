// Test support: a command line as a program's main receives it, for the tests of a parser that
// takes argc and argv.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qtest {

/// The program's name, then `args`, as argc and argv. The strings live as long as this does.
class Argv {
  public:
    Argv(std::string program, std::vector<std::string> args) {
        strings_.reserve(args.size() + 1);
        strings_.push_back(std::move(program));
        for (std::string& arg : args) {
            strings_.push_back(std::move(arg));
        }
        for (const std::string& s : strings_) {
            pointers_.push_back(s.c_str());
        }
    }
    Argv(const Argv&) = delete;
    Argv& operator=(const Argv&) = delete;

    int argc() const noexcept { return static_cast<int>(pointers_.size()); }
    const char* const* argv() const noexcept { return pointers_.data(); }

  private:
    std::vector<std::string> strings_;
    std::vector<const char*> pointers_;
};

}  // namespace qtest

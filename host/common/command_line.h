// The command line of dorv-host and dorv-resident, read one way for both.
// CLI11 declares each command's options and positionals, converts and
// checks their values and writes the help; the words are sorted here
// first, so that the same rules hold for every command:
//
//   --opt value and --opt=value; "--" ends the options, everywhere;
//   a value is never taken from "--" or from the next option, and a
//   missing one is named as such;
//   a command whose operands are a command line of their own (run
//   PROGRAM ARGS..., dorv-resident MODULE ARGS...) stops reading options
//   at its first operand, so that the program's own options stay its own;
//   an option with an optional value (--web[=PORT]) takes the next word
//   only when that word is all digits.
//
// Usage errors go to standard error with status 2; --help and --version
// print on standard output with status 0.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace dorv::cli {

// The exit statuses of both programs. A program run under the host gives
// its own status (128 + N when signal N ended it), so the host's own
// outcomes keep to numbers a program seldom uses.
inline constexpr int status_ok = 0;
inline constexpr int status_failed = 1;         // a view's request failed, or no host answered
inline constexpr int status_usage = 2;          // the command line is wrong; the message says how
inline constexpr int status_host_failed = 125;  // the host could not do its own part
inline constexpr int status_not_started = 127;  // the program could not be started

// What the words after a command's options are.
enum class Operands {
    positionals,   // the command's positionals (CLI11 reads them, wherever they stand)
    command_line,  // a command line of its own: the first operand ends the options
};

// One command's parser: "dorv-host run", "dorv-resident".
class Command {
  public:
    // name: as the user types it ("dorv-host run"); usage: what follows
    // it in the usage line ("[OPTIONS] [--] PROGRAM [ARGS...]").
    Command(std::string name, std::string description, std::string usage,
            Operands operands = Operands::positionals);

    CLI::App& app() { return app_; }
    const std::string& name() const { return name_; }
    // Declares --name[=VALUE] whose value may also come as the next word
    // when it is all digits (a bare --name gives ""); count() of the
    // option tells whether it was given.
    CLI::Option* add_optional_number(const std::string& name, std::string* value,
                                     const std::string& what, const std::string& value_name);
    // Parses the words after the command's name. nullopt: go on (for
    // Operands::command_line, *operands holds the command line); else the
    // status to exit with, after the help was printed or the error said.
    std::optional<int> parse(const std::vector<std::string>& words,
                             std::vector<std::string>* operands);
    std::string help() const { return app_.help(); }

  private:
    std::optional<int> usage_error(const std::string& message) const;
    std::string name_;
    Operands operands_;
    CLI::App app_;
    std::set<std::string> optional_numbers_;
};

// "dorv-host 0.1.0": the version of include/dorv/version.h.
std::string version_line(const char* program);

// The lines --help ends with: the exit statuses of a command that runs a
// program, and of one that talks to a running host.
extern const char run_statuses[];
extern const char view_statuses[];

}  // namespace dorv::cli

// The command line of dorv-host and dorv-resident; see command_line.h.
#include "command_line.h"

#include <dorv/version.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace dorv::cli {

namespace {

// The help as the house writes it: the usage line first, then what the
// command does, its arguments, its options, and the footer.
class Formatter : public CLI::Formatter {
  public:
    Formatter(std::string name, std::string usage)
        : name_(std::move(name)), usage_(std::move(usage)) {
        column_width(20);
        label("Positionals", "Arguments");
        label("REQUIRED", "");
    }
    std::string make_description(const CLI::App*) const override { return ""; }
    std::string make_usage(const CLI::App* app, std::string) const override {
        std::string out = "usage: " + name_ + (usage_.empty() ? "" : " " + usage_) + "\n";
        if (!app->get_description().empty()) out += "\n" + app->get_description() + "\n";
        return out;
    }

  private:
    std::string name_, usage_;
};

bool all_digits(const std::string& word) {
    return !word.empty() && word.size() <= 9 &&
           std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A word that CLI11 would read as an option (and not as a negative number
// or the standard input's "-").
bool looks_like_option(const std::string& word) {
    if (word.size() < 2 || word[0] != '-') return false;
    return !(word[1] >= '0' && word[1] <= '9');
}

// CLI11 keeps the first word of its message for the option's name; the
// rest is lower-cased at its start, to follow "dorv-host run: ".
std::string said(std::string message) {
    if (!message.empty() && message[0] >= 'A' && message[0] <= 'Z' &&
        !(message.size() > 1 && message[1] >= 'A' && message[1] <= 'Z'))
        message[0] = static_cast<char>(message[0] - 'A' + 'a');
    return message;
}

}  // namespace

Command::Command(std::string name, std::string description, std::string usage, Operands operands)
    : name_(std::move(name)), operands_(operands), app_(std::move(description), name_) {
    app_.formatter(std::make_shared<Formatter>(name_, std::move(usage)));
    app_.set_help_flag("-h,--help", "print this help and exit");
    app_.allow_windows_style_options(false);
}

CLI::Option* Command::add_optional_number(const std::string& name, std::string* value,
                                          const std::string& what, const std::string& value_name) {
    optional_numbers_.insert(name);
    // A flag whose value may be attached: --web=8080 gives "8080".
    auto* option = app_.add_flag(name, *value, what)->type_name("[" + value_name + "]");
    // A bare flag gives CLI11's "true"; the callers are told "".
    return option->transform(CLI::Validator(
        [](std::string& text) {
            if (text == "true") text.clear();
            return std::string();
        },
        ""));
}

std::optional<int> Command::usage_error(const std::string& message) const {
    fprintf(stderr, "%s: %s (see %s --help)\n", name_.c_str(), message.c_str(), name_.c_str());
    return status_usage;
}

std::optional<int> Command::parse(const std::vector<std::string>& words,
                                  std::vector<std::string>* operands) {
    std::vector<std::string> options;  // what CLI11 reads
    std::vector<std::string> after;    // the words after "--", or the command line
    size_t i = 0;
    for (; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--") {
            ++i;
            break;
        }
        if (!looks_like_option(word)) {
            if (operands_ == Operands::command_line) break;
            options.push_back(word);
            continue;
        }
        const size_t eq = word.find('=');
        const std::string name = word.substr(0, eq);
        const CLI::Option* option = app_.get_option_no_throw(name);
        options.push_back(word);
        if (option == nullptr || eq != std::string::npos) continue;
        if (optional_numbers_.count(name) != 0) {
            if (i + 1 < words.size() && all_digits(words[i + 1]))
                options.back() += "=" + words[++i];
            continue;
        }
        if (option->get_expected_min() == 0) continue;  // a flag
        const bool value_follows =
            i + 1 < words.size() && words[i + 1] != "--" &&
            !(looks_like_option(words[i + 1]) &&
              app_.get_option_no_throw(words[i + 1].substr(0, words[i + 1].find('='))));
        if (!value_follows)
            return usage_error(name + " needs a value (" + option->get_type_name() + ")");
        options.push_back(words[++i]);
    }
    after.assign(words.begin() + static_cast<long>(i), words.end());
    if (operands_ == Operands::positionals && !after.empty()) {
        // Positionals after "--": CLI11 takes them as such after its own "--".
        options.push_back("--");
        options.insert(options.end(), after.begin(), after.end());
        after.clear();
    }
    std::reverse(options.begin(), options.end());  // CLI11 reads a reversed vector
    try {
        app_.parse(options);
    } catch (const CLI::CallForHelp&) {
        fputs(app_.help().c_str(), stdout);
        return status_ok;
    } catch (const CLI::ExtrasError& e) {
        std::string unexpected;
        for (const auto& word : app_.remaining())
            unexpected += (unexpected.empty() ? "" : " ") + word;
        if (unexpected.empty()) return usage_error(said(e.what()));
        return usage_error((looks_like_option(app_.remaining().front()) ? "unknown option "
                                                                        : "unexpected argument ") +
                           unexpected);
    } catch (const CLI::ParseError& e) {
        return usage_error(said(e.what()));
    }
    if (operands != nullptr) *operands = std::move(after);
    return std::nullopt;
}

std::string version_line(const char* program) {
    return std::string(program) + " " DORV_VERSION_TEXT;
}

const char run_statuses[] =
    "exit status:\n"
    "  the program's own status (128 + N when signal N ended it), or\n"
    "  2    the command line is wrong (the message on standard error says how)\n"
    "  125  the host could not do its own part (its directory or sockets, the\n"
    "       record file, the page)\n"
    "  127  the program could not be started\n";

const char view_statuses[] =
    "exit status:\n"
    "  0    done\n"
    "  1    no host answered, or it refused the request (the message says why)\n"
    "  2    the command line is wrong (the message on standard error says how)\n";

}  // namespace dorv::cli

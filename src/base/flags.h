// Command-line options in the classic single-dash style.
//
// Each option is typed as its name after one leading dash (two are accepted
// too); a value follows after "=" or as the next argument, except for boolean
// options, which are switched on by their bare name and take a value only in
// the "=" form. Parsing stops at the first argument that is not an option, or
// after "--". "-h" and "-help" ask for the usage listing unless defined.
// Hand-written: no Debian library parses this exact syntax (getopt_long and
// Boost.Program_options both treat "-name" as a cluster of short options).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qr::flags {

class FlagSet {
  public:
    // Checks a parsed value; returns an empty text when it is acceptable, or
    // the reason it is not (printed as `invalid value "v" for flag -n: reason`).
    using StringCheck = std::function<std::string(const std::string&)>;
    using IntCheck = std::function<std::string(int64_t)>;

    explicit FlagSet(std::string program);
    ~FlagSet();

    // Defining options returns a pointer to the value, valid as long as the set.
    std::string* stringFlag(const std::string& name, const std::string& def,
                            const std::string& usage, StringCheck check = nullptr);
    int64_t* intFlag(const std::string& name, int64_t def, const std::string& usage,
                     IntCheck check = nullptr);
    bool* boolFlag(const std::string& name, bool def, const std::string& usage);

    enum class Outcome { Ok, Help, Error };
    struct Parsed {
        Outcome outcome = Outcome::Ok;
        // For Error: the parser's message (one line, no line feed).
        std::string message;
    };
    // Parses the arguments after the program name.
    Parsed parse(const std::vector<std::string>& args);
    // Arguments left after parsing stopped.
    const std::vector<std::string>& rest() const { return rest_; }

    // "Usage of <program>:\n" followed by defaults().
    std::string usage() const;
    // Every option with its help text and default, in alphabetical order.
    std::string defaults() const;

  private:
    struct Flag;
    Flag* find(const std::string& name);
    std::string program_;
    std::vector<std::unique_ptr<Flag>> flags_;
    std::vector<std::string> rest_;
};

// text::quote, the "%q" of log formats.
std::string quote(const std::string& s);

}  // namespace qr::flags

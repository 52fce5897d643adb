#include "base/flags.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace qr::flags {

struct FlagSet::Flag {
    enum class Kind { String, Int, Bool } kind;
    std::string name;
    std::string usage;
    std::string defText;  // the default as printed
    std::string stringValue;
    int64_t intValue = 0;
    bool boolValue = false;
    StringCheck stringCheck;
    IntCheck intCheck;
};

namespace {

// Integer syntax of the classic option parser: optional sign, then a base
// prefix 0x, 0o, 0b or a leading 0 for octal, and "_" between digits.
bool underscoreOK(std::string_view s) {
    char saw = '^';
    size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    bool hex = false;
    auto lower = [](char c) { return static_cast<char>(c | 0x20); };
    if (s.size() >= 2 && s[0] == '0' &&
        (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        char c = s[i];
        if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

// Returns an empty text on success, else "parse error" or "value out of range".
std::string parseInt(const std::string& text, int64_t* out) {
    std::string_view s = text;
    if (s.empty()) return "parse error";
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    bool prefixed = false;
    if (s.size() >= 2 && s[0] == '0') {
        char p = static_cast<char>(s[1] | 0x20);
        if (p == 'x')
            base = 16, prefixed = true;
        else if (p == 'o')
            base = 8, prefixed = true;
        else if (p == 'b')
            base = 2, prefixed = true;
        else
            base = 8;
    }
    if (prefixed) s.remove_prefix(2);
    std::string digits;
    for (char c : s)
        if (c != '_') digits += c;
    if (digits.empty() || !underscoreOK(text)) return "parse error";
    uint64_t u = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    if (p != digits.data() + digits.size()) return "parse error";
    if (ec == std::errc::invalid_argument) return "parse error";
    if (ec == std::errc::result_out_of_range) return "value out of range";
    const uint64_t limit = neg ? (uint64_t(1) << 63) : (uint64_t(1) << 63) - 1;
    if (u > limit) return "value out of range";
    *out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
    return {};
}

bool parseBool(const std::string& s, bool* out) {
    static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
    static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (auto* y : yes)
        if (s == y) return *out = true, true;
    for (auto* n : no)
        if (s == n) return *out = false, true;
    return false;
}

}  // namespace

std::string quote(const std::string& s) { return text::quote(s); }

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}
FlagSet::~FlagSet() = default;

FlagSet::Flag* FlagSet::find(const std::string& name) {
    for (auto& f : flags_)
        if (f->name == name) return f.get();
    return nullptr;
}

std::string* FlagSet::stringFlag(const std::string& name, const std::string& def,
                                 const std::string& usage, StringCheck check) {
    auto f = std::make_unique<Flag>();
    f->kind = Flag::Kind::String;
    f->name = name;
    f->usage = usage;
    f->defText = def;
    f->stringValue = def;
    f->stringCheck = std::move(check);
    flags_.push_back(std::move(f));
    return &flags_.back()->stringValue;
}

int64_t* FlagSet::intFlag(const std::string& name, int64_t def, const std::string& usage,
                          IntCheck check) {
    auto f = std::make_unique<Flag>();
    f->kind = Flag::Kind::Int;
    f->name = name;
    f->usage = usage;
    f->defText = std::to_string(def);
    f->intValue = def;
    f->intCheck = std::move(check);
    flags_.push_back(std::move(f));
    return &flags_.back()->intValue;
}

bool* FlagSet::boolFlag(const std::string& name, bool def, const std::string& usage) {
    auto f = std::make_unique<Flag>();
    f->kind = Flag::Kind::Bool;
    f->name = name;
    f->usage = usage;
    f->defText = def ? "true" : "false";
    f->boolValue = def;
    flags_.push_back(std::move(f));
    return &flags_.back()->boolValue;
}

FlagSet::Parsed FlagSet::parse(const std::vector<std::string>& args) {
    auto fail = [](std::string msg) { return Parsed{Outcome::Error, std::move(msg)}; };
    size_t i = 0;
    rest_.clear();
    while (i < args.size()) {
        const std::string& s = args[i];
        if (s.size() < 2 || s[0] != '-') break;
        size_t minuses = 1;
        if (s[1] == '-') {
            minuses = 2;
            if (s.size() == 2) {  // "--" ends the options
                ++i;
                break;
            }
        }
        std::string name = s.substr(minuses);
        if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
        ++i;
        bool hasValue = false;
        std::string value;
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        Flag* f = find(name);
        if (!f) {
            if (name == "help" || name == "h") return Parsed{Outcome::Help, {}};
            return fail("flag provided but not defined: -" + name);
        }
        if (f->kind == Flag::Kind::Bool) {
            if (!hasValue) {
                f->boolValue = true;
            } else if (!parseBool(value, &f->boolValue)) {
                return fail("invalid boolean value " + quote(value) + " for -" + name +
                            ": parse error");
            }
            continue;
        }
        if (!hasValue) {
            if (i >= args.size()) return fail("flag needs an argument: -" + name);
            value = args[i++];
        }
        std::string why;
        if (f->kind == Flag::Kind::Int) {
            int64_t v = 0;
            why = parseInt(value, &v);
            if (why.empty() && f->intCheck) why = f->intCheck(v);
            if (why.empty()) f->intValue = v;
        } else {
            if (f->stringCheck) why = f->stringCheck(value);
            if (why.empty()) f->stringValue = value;
        }
        if (!why.empty())
            return fail("invalid value " + quote(value) + " for flag -" + name + ": " + why);
    }
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return {};
}

std::string FlagSet::defaults() const {
    std::vector<const Flag*> sorted;
    for (auto& f : flags_) sorted.push_back(f.get());
    std::sort(sorted.begin(), sorted.end(),
              [](const Flag* a, const Flag* b) { return a->name < b->name; });
    std::string out;
    for (const Flag* f : sorted) {
        std::string b = "  -" + f->name;
        const char* type = f->kind == Flag::Kind::String ? "string"
                           : f->kind == Flag::Kind::Int  ? "int"
                                                         : "";
        if (*type) b += std::string(" ") + type;
        // One-letter boolean names fit on the same line as their help text.
        if (b.size() <= 4) {
            b += "\t";
        } else {
            b += "\n    \t";
        }
        std::string usage = f->usage;
        for (size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6)
            usage.replace(p, 1, "\n    \t");
        b += usage;
        bool zero = f->kind == Flag::Kind::String ? f->defText.empty()
                    : f->kind == Flag::Kind::Int  ? f->defText == "0"
                                                  : f->defText == "false";
        if (!zero)
            b += f->kind == Flag::Kind::String ? " (default " + quote(f->defText) + ")"
                                               : " (default " + f->defText + ")";
        out += b + "\n";
    }
    return out;
}

std::string FlagSet::usage() const { return "Usage of " + program_ + ":\n" + defaults(); }

}  // namespace qr::flags

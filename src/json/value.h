// A JSON document tree that keeps what the wire said: object members in
// document order (duplicates included) and the lexeme of every number.
//
// nlohmann-json does the parsing (through its SAX interface); its own DOM is
// not used because it folds duplicate keys and rewrites numbers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qr::json {

class Value {
public:
    enum class Kind { Null, Bool, Number, String, Array, Object };

    Value() = default;
    static Value null() { return Value(); }
    static Value boolean(bool b);
    static Value integer(int64_t i);
    // A number given by its JSON lexeme (e.g. "1.5e3"); the caller vouches for it.
    static Value number(std::string lexeme);
    static Value string(std::string s);
    static Value array(std::vector<Value> items);
    // Members in the given order.
    static Value object(std::vector<std::pair<std::string, Value>> members);
    // Members in byte order of the keys (free-form objects).
    static Value sortedObject(std::map<std::string, Value> members);

    Kind kind() const { return kind_; }
    bool isNull() const { return kind_ == Kind::Null; }
    bool asBool() const { return bool_; }
    // String value, or the lexeme of a number.
    const std::string& text() const { return text_; }
    // A number written without fraction or exponent.
    bool isIntegerLexeme() const;
    const std::vector<Value>& items() const { return items_; }
    const std::vector<std::pair<std::string, Value>>& members() const { return members_; }
    // The last member with exactly this key, or nullptr.
    const Value* find(std::string_view key) const;

    // The JSON type's name as used in error texts: "null", "bool", "number",
    // "string", "array", "object".
    const char* typeName() const;

    bool operator==(const Value&) const = default;

private:
    friend class TreeBuilder;
    Kind kind_ = Kind::Null;
    bool bool_ = false;
    std::string text_;
    std::vector<Value> items_;
    std::vector<std::pair<std::string, Value>> members_;
};

// Parses the first JSON value of `text`; what follows it is not looked at.
// Nesting deeper than 1000 levels is refused.
Result<Value> parse(std::string_view text);

// Compact JSON text of the value, with the agent's string escaping.
std::string write(const Value& v);
void write(std::string& out, const Value& v);

}  // namespace qr::json

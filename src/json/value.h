// A JSON document tree that keeps what the wire said: object members in
// document order (duplicates included) and the lexeme of every number.
//
// A node is one variant (40 bytes): scalars and strings of up to 15 bytes
// need no allocation of their own, and a parsed array or object holds its
// children in one allocation of exactly their number. Records (json/record.h)
// are decoded without building a tree at all; the tree is for free-form
// objects the agent writes and for looking at a text whose shape is open.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace qr::json {

// What may follow the one JSON value of a text.
enum class Rest {
    // Nothing but white space: the text is exactly one JSON value. The rule
    // for every data-channel message and for the ICE configuration body.
    WhiteSpace,
    // The first JSON value counts and what follows it is not looked at. The
    // rule for a signaling message, and only for it.
    Ignored,
};

class Value {
  public:
    enum class Kind { Null, Bool, Number, String, Array, Object };
    using Member = std::pair<std::string, Value>;

    Value() = default;
    static Value null() { return Value(); }
    static Value boolean(bool b);
    static Value integer(int64_t i);
    // A number given by its JSON lexeme (e.g. "1.5e3"); the caller vouches for it.
    static Value number(std::string lexeme);
    static Value string(std::string s);
    static Value array(std::vector<Value> items);
    // Members in the given order.
    static Value object(std::vector<Member> members);
    // Members in byte order of the keys (free-form objects).
    static Value sortedObject(std::map<std::string, Value> members);

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool isNull() const { return kind() == Kind::Null; }
    bool asBool() const;
    // String value, or the lexeme of a number; empty for other kinds.
    const std::string& text() const;
    // A number written without fraction or exponent.
    bool isIntegerLexeme() const;
    // Empty unless an array / an object.
    const std::vector<Value>& items() const;
    const std::vector<Member>& members() const;
    // The last member with exactly this key, or nullptr.
    const Value* find(std::string_view key) const;

    // The JSON type's name as used in error texts: "null", "bool", "number",
    // "string", "array", "object".
    const char* typeName() const;

    bool operator==(const Value&) const = default;

  private:
    friend class TreeBuilder;
    // Alternatives in the order of Kind.
    std::variant<std::monostate, bool, std::string, std::string, std::vector<Value>,
                 std::vector<Member>>
        data_;
};

// Parses a JSON text. Strings come back as valid UTF-8: each byte that is not
// part of valid UTF-8 and each lone surrogate escape becomes U+FFFD. Nesting
// deeper than 1000 levels is refused. Errors read "json: …" and show the
// offending character escaped.
Result<Value> parse(std::string_view text, Rest rest = Rest::WhiteSpace);

// Compact JSON text of the value, with the agent's string escaping.
std::string write(const Value& v);
void write(std::string& out, const Value& v);

}  // namespace qr::json

#include "json/value.h"

#include "json/escape.h"
#include "json/reader.h"

namespace qr::json {
namespace {

const std::string emptyText;
const std::vector<Value> noItems;
const std::vector<Value::Member> noMembers;

}  // namespace

Value Value::boolean(bool b) {
    Value v;
    v.data_.emplace<1>(b);
    return v;
}

Value Value::integer(int64_t i) { return number(std::to_string(i)); }

Value Value::number(std::string lexeme) {
    Value v;
    v.data_.emplace<2>(std::move(lexeme));
    return v;
}

Value Value::string(std::string s) {
    Value v;
    v.data_.emplace<3>(std::move(s));
    return v;
}

Value Value::array(std::vector<Value> items) {
    Value v;
    v.data_.emplace<4>(std::move(items));
    return v;
}

Value Value::object(std::vector<Member> members) {
    Value v;
    v.data_.emplace<5>(std::move(members));
    return v;
}

Value Value::sortedObject(std::map<std::string, Value> members) {
    std::vector<Member> m;
    m.reserve(members.size());
    for (auto& kv : members) m.emplace_back(kv.first, std::move(kv.second));
    return object(std::move(m));
}

bool Value::asBool() const { return kind() == Kind::Bool && std::get<1>(data_); }

const std::string& Value::text() const {
    if (kind() == Kind::Number) return std::get<2>(data_);
    if (kind() == Kind::String) return std::get<3>(data_);
    return emptyText;
}

bool Value::isIntegerLexeme() const {
    return kind() == Kind::Number && text().find_first_of(".eE") == std::string::npos;
}

const std::vector<Value>& Value::items() const {
    return kind() == Kind::Array ? std::get<4>(data_) : noItems;
}

const std::vector<Value::Member>& Value::members() const {
    return kind() == Kind::Object ? std::get<5>(data_) : noMembers;
}

const Value* Value::find(std::string_view key) const {
    const Value* found = nullptr;
    for (auto& [k, v] : members())
        if (k == key) found = &v;
    return found;
}

const char* Value::typeName() const {
    switch (kind()) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return "bool";
        case Kind::Number:
            return "number";
        case Kind::String:
            return "string";
        case Kind::Array:
            return "array";
        case Kind::Object:
            return "object";
    }
    return "value";
}

Result<Value> parse(std::string_view text, Rest rest) {
    Reader r(text);
    Value v = r.readTree();
    r.finish(rest);
    if (r.failed()) return r.error();
    return v;
}

void write(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
            out += "null";
            break;
        case Value::Kind::Bool:
            out += v.asBool() ? "true" : "false";
            break;
        case Value::Kind::Number:
            out += v.text();
            break;
        case Value::Kind::String:
            writeString(out, v.text());
            break;
        case Value::Kind::Array: {
            out += '[';
            bool first = true;
            for (auto& item : v.items()) {
                if (!first) out += ',';
                first = false;
                write(out, item);
            }
            out += ']';
            break;
        }
        case Value::Kind::Object: {
            out += '{';
            bool first = true;
            for (auto& [k, item] : v.members()) {
                if (!first) out += ',';
                first = false;
                writeString(out, k);
                out += ':';
                write(out, item);
            }
            out += '}';
            break;
        }
    }
}

std::string write(const Value& v) {
    std::string out;
    write(out, v);
    return out;
}

}  // namespace qr::json

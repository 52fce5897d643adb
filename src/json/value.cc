#include "json/value.h"

#include <nlohmann/json.hpp>

#include "json/escape.h"

namespace qr::json {

Value Value::boolean(bool b) {
    Value v;
    v.kind_ = Kind::Bool;
    v.bool_ = b;
    return v;
}

Value Value::integer(int64_t i) { return number(std::to_string(i)); }

Value Value::number(std::string lexeme) {
    Value v;
    v.kind_ = Kind::Number;
    v.text_ = std::move(lexeme);
    return v;
}

Value Value::string(std::string s) {
    Value v;
    v.kind_ = Kind::String;
    v.text_ = std::move(s);
    return v;
}

Value Value::array(std::vector<Value> items) {
    Value v;
    v.kind_ = Kind::Array;
    v.items_ = std::move(items);
    return v;
}

Value Value::object(std::vector<std::pair<std::string, Value>> members) {
    Value v;
    v.kind_ = Kind::Object;
    v.members_ = std::move(members);
    return v;
}

Value Value::sortedObject(std::map<std::string, Value> members) {
    std::vector<std::pair<std::string, Value>> m;
    m.reserve(members.size());
    for (auto& kv : members) m.emplace_back(kv.first, std::move(kv.second));
    return object(std::move(m));
}

bool Value::isIntegerLexeme() const {
    return kind_ == Kind::Number && text_.find_first_of(".eE") == std::string::npos;
}

const Value* Value::find(std::string_view key) const {
    const Value* found = nullptr;
    for (auto& [k, v] : members_)
        if (k == key) found = &v;
    return found;
}

const char* Value::typeName() const {
    switch (kind_) {
        case Kind::Null: return "null";
        case Kind::Bool: return "bool";
        case Kind::Number: return "number";
        case Kind::String: return "string";
        case Kind::Array: return "array";
        case Kind::Object: return "object";
    }
    return "value";
}

// Builds a Value tree from nlohmann's SAX events.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    static constexpr size_t maxDepth = 1000;

    bool null() override { return put(Value()); }
    bool boolean(bool b) override { return put(Value::boolean(b)); }
    bool number_integer(number_integer_t i) override { return put(Value::integer(i)); }
    bool number_unsigned(number_unsigned_t u) override { return put(Value::number(std::to_string(u))); }
    bool number_float(number_float_t, const string_t& lexeme) override { return put(Value::number(lexeme)); }
    bool string(string_t& s) override { return put(Value::string(std::move(s))); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(Value::object({})); }
    bool key(string_t& k) override {
        keys_.push_back(std::move(k));
        return true;
    }
    bool end_object() override { return closeOne(); }
    bool start_array(std::size_t) override { return open(Value::array({})); }
    bool end_array() override { return closeOne(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error_ = ex.what();
        return false;
    }

    Value root;
    bool done = false;
    std::string error_;

private:
    bool put(Value v) {
        if (stack_.empty()) {
            root = std::move(v);
            done = true;
            return true;
        }
        Value& top = stack_.back();
        if (top.kind_ == Value::Kind::Object) {
            top.members_.emplace_back(std::move(keys_.back()), std::move(v));
            keys_.pop_back();
        } else {
            top.items_.push_back(std::move(v));
        }
        return true;
    }
    bool open(Value v) {
        if (stack_.size() >= maxDepth) {
            error_ = "exceeded max depth";
            return false;
        }
        stack_.push_back(std::move(v));
        return true;
    }
    bool closeOne() {
        Value v = std::move(stack_.back());
        stack_.pop_back();
        return put(std::move(v));
    }

    std::vector<Value> stack_;
    std::vector<std::string> keys_;
};

Result<Value> parse(std::string_view text) {
    TreeBuilder b;
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text, &b, nlohmann::json::input_format_t::json, /*strict=*/false);
    } catch (const std::exception& e) {
        return Error(std::string("json: ") + e.what());
    }
    if (!ok || !b.done) {
        if (b.error_.empty()) b.error_ = "unexpected end of JSON input";
        return Error("json: " + b.error_);
    }
    return std::move(b.root);
}

void write(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: out += "null"; break;
        case Value::Kind::Bool: out += v.asBool() ? "true" : "false"; break;
        case Value::Kind::Number: out += v.text(); break;
        case Value::Kind::String: writeString(out, v.text()); break;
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

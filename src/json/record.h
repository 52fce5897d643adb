// Records on the JSON layer.
//
// A record type lists its JSON members in declared order:
//
//   struct Msg {
//       std::string Type;
//       std::string Session;
//       static constexpr auto jsonFields() {
//           return std::tuple{qr::json::field("type", &Msg::Type),
//                             qr::json::omitEmpty("session", &Msg::Session)};
//       }
//   };
//
// encode() writes the members in that order, leaving out omitEmpty members
// whose value is empty (empty string, false, 0, empty list, absent optional,
// absent raw value). decode() reads the first JSON value of a text: keys are
// matched exactly first and then without regard to ASCII letter case, keys
// the record lacks are ignored, a duplicate key's last value wins, null leaves
// a member as it was, and a value of the wrong JSON type fails the decode
// (a fraction, an exponent or a string for an integer, a number for a bool, a
// string for a list).
//
// Member types: std::string, bool, integers, std::optional<X>,
// std::vector<X>, nested records, Raw (a nested JSON value carried as is)
// and Value (any JSON value).
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "json/escape.h"
#include "json/value.h"

namespace qr::json {

// A nested JSON value carried unchanged; written compactly.
class Raw {
public:
    Raw() = default;
    explicit Raw(Value v) : value_(std::move(v)), present_(true) {}
    // Parses a JSON text into a raw value.
    static Result<Raw> fromText(std::string_view text) {
        auto v = parse(text);
        if (!v) return v.error();
        return Raw(std::move(*v));
    }
    bool empty() const { return !present_; }
    const Value& value() const { return value_; }
    // Compact JSON text; empty when absent.
    std::string text() const { return present_ ? write(value_) : std::string(); }
    bool operator==(const Raw&) const = default;

private:
    Value value_;
    bool present_ = false;
};

enum class Omit { Never, Empty };

template <class T, class M>
struct Field {
    std::string_view key;
    M T::*member;
    Omit omit;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
    return {key, member, Omit::Never};
}
template <class T, class M>
constexpr Field<T, M> omitEmpty(std::string_view key, M T::*member) {
    return {key, member, Omit::Empty};
}

template <class T>
concept Record = requires { T::jsonFields(); };

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class M>
bool isEmpty(const M& m) {
    if constexpr (std::is_same_v<M, bool>) {
        return !m;
    } else if constexpr (std::is_integral_v<M>) {
        return m == 0;
    } else if constexpr (std::is_same_v<M, std::string> || IsVector<M>::value) {
        return m.empty();
    } else if constexpr (IsOptional<M>::value) {
        return !m.has_value();
    } else if constexpr (std::is_same_v<M, Raw>) {
        return m.empty();
    } else if constexpr (std::is_same_v<M, Value>) {
        return m.isNull();
    } else {
        return false;  // records are never empty
    }
}

template <class M>
void writeAny(std::string& out, const M& m);

template <Record T>
void writeRecord(std::string& out, const T& rec) {
    out += '{';
    bool first = true;
    std::apply(
        [&](const auto&... f) {
            auto one = [&](const auto& fd) {
                const auto& m = rec.*(fd.member);
                if (fd.omit == Omit::Empty && isEmpty(m)) return;
                if (!first) out += ',';
                first = false;
                writeString(out, fd.key);
                out += ':';
                writeAny(out, m);
            };
            (one(f), ...);
        },
        T::jsonFields());
    out += '}';
}

template <class M>
void writeAny(std::string& out, const M& m) {
    if constexpr (std::is_same_v<M, bool>) {
        out += m ? "true" : "false";
    } else if constexpr (std::is_integral_v<M>) {
        out += std::to_string(m);
    } else if constexpr (std::is_same_v<M, std::string>) {
        writeString(out, m);
    } else if constexpr (IsOptional<M>::value) {
        if (m) {
            writeAny(out, *m);
        } else {
            out += "null";
        }
    } else if constexpr (IsVector<M>::value) {
        out += '[';
        bool first = true;
        for (const auto& item : m) {
            if (!first) out += ',';
            first = false;
            writeAny(out, item);
        }
        out += ']';
    } else if constexpr (std::is_same_v<M, Raw>) {
        if (m.empty()) {
            out += "null";
        } else {
            write(out, m.value());
        }
    } else if constexpr (std::is_same_v<M, Value>) {
        write(out, m);
    } else {
        static_assert(Record<M>, "unsupported member type");
        writeRecord(out, m);
    }
}

inline Error typeError(const Value& v, std::string_view where, std::string_view goType) {
    std::string t = v.kind() == Value::Kind::Number ? "number " + v.text() : v.typeName();
    return Error("json: cannot unmarshal " + t + " into " + std::string(where) + " of type " +
                 std::string(goType));
}

inline bool asciiEqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

template <class M>
Error readAny(const Value& v, M& m, std::string_view where);

template <Record T>
Error readRecord(const Value& v, T& rec, std::string_view where) {
    if (v.isNull()) return {};
    if (v.kind() != Value::Kind::Object) return typeError(v, where, "object");
    constexpr auto fields = T::jsonFields();
    for (const auto& member : v.members()) {
        const std::string& key = member.first;
        const Value& val = member.second;
        // Exact key first, then the first member that matches ignoring case.
        bool matched = false;
        Error err;
        auto tryField = [&](const auto& fd, bool exact) {
            if (matched) return;
            if (exact ? fd.key != key : !asciiEqualFold(fd.key, key)) return;
            matched = true;
            std::string w = "field \"" + std::string(fd.key) + "\"";
            err = readAny(val, rec.*(fd.member), w);
        };
        std::apply([&](const auto&... f) { (tryField(f, true), ...); }, fields);
        std::apply([&](const auto&... f) { (tryField(f, false), ...); }, fields);
        if (err) return err;
    }
    return {};
}

template <class M>
Error readAny(const Value& v, M& m, std::string_view where) {
    if (v.isNull()) return {};  // null leaves the member as it was
    if constexpr (std::is_same_v<M, bool>) {
        if (v.kind() != Value::Kind::Bool) return typeError(v, where, "bool");
        m = v.asBool();
    } else if constexpr (std::is_integral_v<M>) {
        if (!v.isIntegerLexeme()) return typeError(v, where, "integer");
        M out{};
        const std::string& t = v.text();
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
        if (ec != std::errc() || p != t.data() + t.size()) return typeError(v, where, "integer");
        m = out;
    } else if constexpr (std::is_same_v<M, std::string>) {
        if (v.kind() != Value::Kind::String) return typeError(v, where, "string");
        m = v.text();
    } else if constexpr (IsOptional<M>::value) {
        typename M::value_type inner{};
        if (auto err = readAny(v, inner, where)) return err;
        m = std::move(inner);
    } else if constexpr (IsVector<M>::value) {
        if (v.kind() != Value::Kind::Array) return typeError(v, where, "array");
        M out;
        out.reserve(v.items().size());
        for (const auto& item : v.items()) {
            typename M::value_type x{};
            if (auto err = readAny(item, x, where)) return err;
            out.push_back(std::move(x));
        }
        m = std::move(out);
    } else if constexpr (std::is_same_v<M, Raw>) {
        m = Raw(v);
    } else if constexpr (std::is_same_v<M, Value>) {
        m = v;
    } else {
        static_assert(Record<M>, "unsupported member type");
        return readRecord(v, m, where);
    }
    return {};
}

}  // namespace detail

// The JSON text of a record (or any supported value), compact.
template <class T>
std::string encode(const T& value) {
    std::string out;
    detail::writeAny(out, value);
    return out;
}

// Decodes the first JSON value of `text` into a fresh T. A JSON null gives
// a default T.
template <class T>
Result<T> decode(std::string_view text) {
    auto v = parse(text);
    if (!v) return v.error();
    T out{};
    if (auto err = detail::readAny(*v, out, "value")) return err;
    return out;
}

// Decodes an already parsed value.
template <class T>
Result<T> decodeValue(const Value& v) {
    T out{};
    if (auto err = detail::readAny(v, out, "value")) return err;
    return out;
}

}  // namespace qr::json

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
// absent raw value).
//
// decode() reads a text straight into the record, building no tree: keys are
// matched exactly first and then without regard to ASCII letter case, keys
// the record lacks are skipped, a duplicate key's last value wins, null
// leaves a member as it was, and a value of the wrong JSON type fails the
// decode (a fraction, an exponent or a string for an integer, a number for a
// bool, a string for a list). A syntax error anywhere in the text wins over a
// wrong type. Strings are decoded as json::parse decodes them (U+FFFD for
// invalid UTF-8 and lone surrogates). What may follow the value:
//
//   - decode<T>(text) takes the text as exactly one JSON value with nothing
//     but white space after it (Rest::WhiteSpace). Data-channel messages
//     (shell, input, file) and the ICE configuration body get this rule:
//     `{"id":1} garbage` and `{"id":1}{"id":2}` are not JSON.
//   - decode<T>(text, Rest::Ignored) decodes the first JSON value and does not
//     look at what follows. Only the signaling message gets this rule
//     (signal::decodeMsg).
//
// Errors read "json: invalid character 'g' after top-level value",
// "json: unexpected end of input", "json: cannot decode string into field
// "timeout" of type integer" and the like; characters of the input shown in
// them are escaped.
//
// Member types: std::string, bool, integers, double, std::optional<X>,
// std::vector<X>, nested records, Raw (a nested JSON value carried as its
// compact text) and Value (any JSON value, as a tree).
#pragma once

#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "json/escape.h"
#include "json/reader.h"
#include "json/value.h"

namespace qr::json {

class Raw;
namespace detail {
struct RawAccess;
}

// A nested JSON value carried unchanged, as its compact text: white space
// between tokens removed and strings written with the agent's escaping.
// Decoding one copies the value's bytes once and builds no tree, whatever
// its shape.
class Raw {
  public:
    Raw() = default;
    explicit Raw(const Value& v) : text_(write(v)), present_(true) {}
    // Takes a text that is exactly one JSON value.
    static Result<Raw> fromText(std::string_view text) {
        Reader r(text);
        Raw out;
        r.readRaw(out.text_);
        r.finish(Rest::WhiteSpace);
        if (r.failed()) return r.error();
        out.present_ = true;
        return out;
    }
    bool empty() const { return !present_; }
    // Compact JSON text; empty when absent.
    const std::string& text() const { return text_; }
    // The value as a fresh tree, parsed at each call (null when absent): keep
    // the result in a variable before taking references into it.
    Value value() const {
        auto v = parse(text_);
        return v ? std::move(*v) : Value();
    }
    bool operator==(const Raw&) const = default;

  private:
    friend struct detail::RawAccess;
    std::string text_;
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
concept Record = requires {
    T::jsonFields();
};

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
    } else if constexpr (std::is_integral_v<M> || std::is_floating_point_v<M>) {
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
    } else if constexpr (std::is_same_v<M, double>) {
        // The shortest text that reads back as the same value; JSON has no
        // word for a value that is not finite.
        if (!std::isfinite(m)) {
            out += "null";
        } else {
            char buf[32];
            auto res = std::to_chars(buf, buf + sizeof buf, m);
            out.append(buf, res.ptr);
        }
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
        out += m.empty() ? std::string_view("null") : std::string_view(m.text());
    } else if constexpr (std::is_same_v<M, Value>) {
        write(out, m);
    } else {
        static_assert(Record<M>, "unsupported member type");
        writeRecord(out, m);
    }
}

struct RawAccess {
    static void read(Reader& r, Raw& raw) {
        r.readRaw(raw.text_);
        raw.present_ = !r.failed();
    }
};

// The member being decoded, for error texts: a chain of keys up to the top.
struct Path {
    const Path* parent;
    std::string_view key;
};

inline std::string describe(const Path* p) {
    if (!p) return "value";
    std::string keys(p->key);
    for (const Path* q = p->parent; q; q = q->parent) keys = std::string(q->key) + "." + keys;
    return "field \"" + keys + "\"";
}

inline const char* nextName(Reader::Next k) {
    switch (k) {
        case Reader::Next::Null:
            return "null";
        case Reader::Next::Bool:
            return "bool";
        case Reader::Next::Number:
            return "number";
        case Reader::Next::String:
            return "string";
        case Reader::Next::Array:
            return "array";
        case Reader::Next::Object:
            return "object";
        case Reader::Next::Bad:
            break;
    }
    return "value";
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

// Keeps the first wrong type and reads past the value: the rest of the text
// must still be checked, since a syntax error wins.
inline void mismatch(Reader& r, Reader::Next k, const Path* path, const char* want,
                     Error& typeErr) {
    if (!typeErr)
        typeErr = Error(std::string("json: cannot decode ") + nextName(k) + " into " +
                        describe(path) + " of type " + want);
    r.skip();
}

template <class M>
void readAny(Reader& r, M& m, const Path* path, Error& typeErr);

template <Record T>
void readRecord(Reader& r, T& rec, const Path* path, Error& typeErr) {
    constexpr auto fields = T::jsonFields();
    std::string key;
    bool first = true;
    while (r.nextKey(first, key)) {
        // Exact key first, then the first member that matches ignoring case.
        bool matched = false;
        auto tryField = [&](const auto& fd, bool exact) {
            if (matched) return;
            if (exact ? fd.key != key : !asciiEqualFold(fd.key, key)) return;
            matched = true;
            Path here{path, fd.key};
            readAny(r, rec.*(fd.member), &here, typeErr);
        };
        std::apply([&](const auto&... f) { (tryField(f, true), ...); }, fields);
        std::apply([&](const auto&... f) { (tryField(f, false), ...); }, fields);
        if (!matched) r.skip();
        if (r.failed()) return;
    }
}

template <class M>
void readAny(Reader& r, M& m, const Path* path, Error& typeErr) {
    using Next = Reader::Next;
    Next k = r.peek();
    if (k == Next::Bad) return;
    if (k == Next::Null) {  // null leaves the member as it was
        r.readNull();
        return;
    }
    if constexpr (std::is_same_v<M, bool>) {
        if (k != Next::Bool) return mismatch(r, k, path, "bool", typeErr);
        m = r.readBool();
    } else if constexpr (std::is_integral_v<M>) {
        if (k != Next::Number) return mismatch(r, k, path, "integer", typeErr);
        std::string_view t = r.readNumber();
        if (r.failed()) return;
        M out{};
        bool ok = t.find_first_of(".eE") == std::string_view::npos;
        if (ok) {
            auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
            ok = ec == std::errc() && p == t.data() + t.size();
        }
        if (!ok) {
            // The lexeme is digits and signs only; a long one is left out.
            if (!typeErr)
                typeErr = Error("json: cannot decode number " +
                                (t.size() <= 32 ? std::string(t) + " " : "") + "into " +
                                describe(path) + " of type integer");
            return;
        }
        m = out;
    } else if constexpr (std::is_same_v<M, double>) {
        if (k != Next::Number) return mismatch(r, k, path, "number", typeErr);
        std::string_view t = r.readNumber();
        if (r.failed()) return;
        double out = 0;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
        bool ok = ec == std::errc() && p == t.data() + t.size();
        if (ec == std::errc::result_out_of_range) {
            // Too small a magnitude reads as the nearest double (or 0); only
            // one beyond the largest double (1e400) is refused.
            out = std::strtod(std::string(t).c_str(), nullptr);
            ok = std::isfinite(out);
        }
        if (!ok) {
            if (!typeErr)
                typeErr = Error("json: cannot decode number " +
                                (t.size() <= 32 ? std::string(t) + " " : "") + "into " +
                                describe(path) + " of type number");
            return;
        }
        m = out;
    } else if constexpr (std::is_same_v<M, std::string>) {
        if (k != Next::String) return mismatch(r, k, path, "string", typeErr);
        r.readString(m);
    } else if constexpr (IsOptional<M>::value) {
        typename M::value_type inner{};
        readAny(r, inner, path, typeErr);
        if (!r.failed()) m = std::move(inner);
    } else if constexpr (IsVector<M>::value) {
        if (k != Next::Array) return mismatch(r, k, path, "array", typeErr);
        M out;
        bool first = true;
        while (r.nextItem(first)) {
            typename M::value_type x{};
            readAny(r, x, path, typeErr);
            if (r.failed()) return;
            out.push_back(std::move(x));
        }
        if (!r.failed()) m = std::move(out);
    } else if constexpr (std::is_same_v<M, Raw>) {
        // Straight into the member: a failed read fails the whole decode.
        RawAccess::read(r, m);
    } else if constexpr (std::is_same_v<M, Value>) {
        Value v = r.readTree();
        if (!r.failed()) m = std::move(v);
    } else {
        static_assert(Record<M>, "unsupported member type");
        if (k != Next::Object) return mismatch(r, k, path, "object", typeErr);
        readRecord(r, m, path, typeErr);
    }
}

}  // namespace detail

// The JSON text of a record (or any supported value), compact.
template <class T>
std::string encode(const T& value) {
    std::string out;
    detail::writeAny(out, value);
    return out;
}

// Decodes `text` into a fresh T (see the top of this file for which rule
// each caller gets). A JSON null gives a default T.
template <class T>
Result<T> decode(std::string_view text, Rest rest = Rest::WhiteSpace) {
    Reader r(text);
    T out{};
    Error typeErr;
    detail::readAny(r, out, nullptr, typeErr);
    r.finish(rest);
    if (r.failed()) return r.error();
    if (typeErr) return typeErr;
    return out;
}

// Decodes an already parsed value.
template <class T>
Result<T> decodeValue(const Value& v) {
    return decode<T>(write(v));
}

}  // namespace qr::json

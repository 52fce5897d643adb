#include "json/reader.h"

#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/escape.h"
#include "json/utf8.h"

namespace qr::json {
namespace {

const char kHexDigits[] = "0123456789abcdef";
const char replacement[] = "\xEF\xBF\xBD";  // U+FFFD

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits at s[i], or -1.
int32_t hex4(std::string_view s, size_t i) {
    if (i + 4 > s.size()) return -1;
    int32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
        int h = hexValue(s[i + k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// The character at s[i] as an error text shows it: quoted, and escaped unless
// it is a printable character, so that no control character, line separator,
// direction override or invalid byte of the input reaches a log line raw.
std::string showChar(std::string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::string out = "'";
    auto hex = [&](const char* prefix, uint32_t v, int digits) {
        out += prefix;
        for (int d = digits - 1; d >= 0; --d) out += kHexDigits[(v >> (4 * d)) & 15];
    };
    switch (c) {
        case '\'':
            out += "\\'";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c >= 0x20 && c < 0x7F) {
                out += static_cast<char>(c);
            } else if (c < 0x80) {
                hex("\\x", c, 2);
            } else {
                uint32_t r = 0;
                size_t n = utf8::runeLen(s, i, &r);
                if (n == 0) {
                    hex("\\x", c, 2);
                } else if (r < 0xA0 || (r >= 0x2000 && r <= 0x206F) || r == 0xFEFF) {
                    hex("\\u", r, 4);
                } else {
                    out.append(s.substr(i, n));
                }
            }
    }
    out += '\'';
    return out;
}

struct Skipper {
    void null() {}
    void boolean(bool) {}
    void number(std::string_view) {}
    void string(std::string&) {}
    void beginArray() {}
    void endArray() {}
    void beginObject() {}
    void key(std::string&) {}
    void endObject() {}
    void comma() {}
};

struct RawWriter {
    std::string& out;
    void null() { out += "null"; }
    void boolean(bool b) { out += b ? "true" : "false"; }
    void number(std::string_view lexeme) { out += lexeme; }
    void string(std::string& s) { writeString(out, s); }
    void beginArray() { out += '['; }
    void endArray() { out += ']'; }
    void beginObject() { out += '{'; }
    void key(std::string& k) {
        writeString(out, k);
        out += ':';
    }
    void endObject() { out += '}'; }
    void comma() { out += ','; }
};

// Counts the children of every container, in document order, so the tree can
// then be built with each container allocated once at its exact size.
struct Counter {
    std::vector<uint32_t> counts;
    std::vector<size_t> open;
    void value() {
        if (!open.empty()) ++counts[open.back()];
    }
    void null() { value(); }
    void boolean(bool) { value(); }
    void number(std::string_view) { value(); }
    void string(std::string&) { value(); }
    void beginArray() { beginContainer(); }
    void endArray() { open.pop_back(); }
    void beginObject() { beginContainer(); }
    void key(std::string&) {}
    void endObject() { open.pop_back(); }
    void comma() {}
    void beginContainer() {
        value();
        open.push_back(counts.size());
        counts.push_back(0);
    }
};

template <class Put>
void putRune(Put& put, uint32_t rune) {
    std::string bytes;
    utf8::append(bytes, rune);
    put(std::string_view(bytes));
}

}  // namespace

// Fills a tree from the walk; every container was reserved at its exact size,
// so the pointers on the stack stay valid while its children are added.
class TreeBuilder {
  public:
    explicit TreeBuilder(const std::vector<uint32_t>& counts) : counts_(counts) {}
    Value root;

    void null() { slot(); }
    void boolean(bool b) { slot().data_.emplace<1>(b); }
    void number(std::string_view lexeme) { slot().data_.emplace<2>(lexeme); }
    void string(std::string& s) { slot().data_.emplace<3>(std::move(s)); }
    void beginArray() {
        Value& v = slot();
        v.data_.emplace<4>().reserve(counts_[next_++]);
        open_.push_back(&v);
    }
    void endArray() { open_.pop_back(); }
    void beginObject() {
        Value& v = slot();
        v.data_.emplace<5>().reserve(counts_[next_++]);
        open_.push_back(&v);
    }
    void key(std::string& k) {
        std::get<5>(open_.back()->data_)
            .emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(k)),
                          std::forward_as_tuple());
    }
    void endObject() { open_.pop_back(); }
    void comma() {}

  private:
    Value& slot() {
        if (open_.empty()) return root;
        Value& top = *open_.back();
        if (top.kind() == Value::Kind::Array) return std::get<4>(top.data_).emplace_back();
        return std::get<5>(top.data_).back().second;
    }

    const std::vector<uint32_t>& counts_;
    size_t next_ = 0;
    std::vector<Value*> open_;
};

void Reader::fail(std::string_view what) {
    if (!error_) error_ = Error("json: " + std::string(what));
}

void Reader::failAt(std::string_view context) {
    if (pos_ >= text_.size()) {
        fail("unexpected end of input");
        return;
    }
    fail("invalid character " + showChar(text_, pos_) + " " + std::string(context));
}

void Reader::skipSpace() {
    while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
}

Reader::Next Reader::peek() {
    if (failed()) return Next::Bad;
    skipSpace();
    if (pos_ >= text_.size()) {
        failAt("");
        return Next::Bad;
    }
    switch (text_[pos_]) {
        case 'n':
            return Next::Null;
        case 't':
        case 'f':
            return Next::Bool;
        case '"':
            return Next::String;
        case '[':
            return Next::Array;
        case '{':
            return Next::Object;
        default:
            if (text_[pos_] == '-' || isDigit(text_[pos_])) return Next::Number;
            failAt("looking for beginning of value");
            return Next::Bad;
    }
}

bool Reader::literal(std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k) {
        if (pos_ + k >= text_.size() || text_[pos_ + k] != word[k]) {
            pos_ += k;
            failAt("in literal " + std::string(word) + " (expecting '" + word[k] + "')");
            return false;
        }
    }
    pos_ += word.size();
    return true;
}

void Reader::readNull() {
    if (!failed()) literal("null");
}

bool Reader::readBool() {
    if (failed() || pos_ >= text_.size()) return false;
    if (text_[pos_] == 't') return literal("true");
    literal("false");
    return false;
}

std::string_view Reader::readNumber() {
    if (failed()) return {};
    size_t start = pos_;
    auto digits = [&] {
        while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
    };
    auto at = [&](char c) { return pos_ < text_.size() && text_[pos_] == c; };
    auto digitHere = [&] { return pos_ < text_.size() && isDigit(text_[pos_]); };
    if (at('-')) ++pos_;
    if (at('0')) {
        ++pos_;
    } else if (digitHere()) {
        digits();
    } else {
        failAt("in numeric literal");
        return {};
    }
    if (at('.')) {
        ++pos_;
        if (!digitHere()) {
            failAt("after decimal point in numeric literal");
            return {};
        }
        digits();
    }
    if (at('e') || at('E')) {
        ++pos_;
        if (at('+') || at('-')) ++pos_;
        if (!digitHere()) {
            failAt("in exponent of numeric literal");
            return {};
        }
        digits();
    }
    return text_.substr(start, pos_ - start);
}

// Hands the decoded string to `put` in pieces.
template <class Put>
void Reader::readStringWith(Put put) {
    if (failed()) return;
    ++pos_;  // the opening quote, seen by the caller
    for (;;) {
        if (pos_ >= text_.size()) {
            failAt("");
            return;
        }
        unsigned char c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            ++pos_;
            return;
        }
        if (c == '\\') {
            ++pos_;
            if (pos_ >= text_.size()) {
                failAt("");
                return;
            }
            char e = text_[pos_];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    put(std::string_view(&e, 1));
                    break;
                case 'b':
                    put("\b");
                    break;
                case 'f':
                    put("\f");
                    break;
                case 'n':
                    put("\n");
                    break;
                case 'r':
                    put("\r");
                    break;
                case 't':
                    put("\t");
                    break;
                case 'u': {
                    ++pos_;
                    int32_t unit = hex4(text_, pos_);
                    if (unit < 0) {
                        while (pos_ < text_.size() && hexValue(text_[pos_]) >= 0) ++pos_;
                        failAt("in \\u hexadecimal character escape");
                        return;
                    }
                    pos_ += 4;
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        // A high surrogate counts only with the low one right
                        // after it; alone it is kept as U+FFFD, and whatever
                        // follows is read for itself.
                        int32_t low = (pos_ + 1 < text_.size() && text_[pos_] == '\\' &&
                                       text_[pos_ + 1] == 'u')
                                          ? hex4(text_, pos_ + 2)
                                          : -1;
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            putRune(put, 0x10000 + ((uint32_t(unit) - 0xD800) << 10) +
                                             (uint32_t(low) - 0xDC00));
                            pos_ += 6;
                        } else {
                            put(replacement);
                        }
                    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                        put(replacement);
                    } else {
                        putRune(put, static_cast<uint32_t>(unit));
                    }
                    continue;
                }
                default:
                    failAt("in string escape code");
                    return;
            }
            ++pos_;
            continue;
        }
        if (c < 0x20) {
            failAt("in string literal");
            return;
        }
        if (c < 0x80) {
            size_t end = pos_ + 1;
            while (end < text_.size()) {
                unsigned char d = static_cast<unsigned char>(text_[end]);
                if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
                ++end;
            }
            put(text_.substr(pos_, end - pos_));
            pos_ = end;
            continue;
        }
        uint32_t rune = 0;
        size_t n = utf8::runeLen(text_, pos_, &rune);
        if (n == 0) {
            // Each byte that is not part of valid UTF-8 stands for itself.
            put(replacement);
            ++pos_;
        } else {
            put(text_.substr(pos_, n));
            pos_ += n;
        }
    }
}

void Reader::readString(std::string& out) {
    out.clear();
    readStringWith([&](std::string_view piece) { out.append(piece); });
}

bool Reader::begin(char open) {
    if (failed()) return false;
    skipSpace();
    if (pos_ >= text_.size() || text_[pos_] != open) {
        failAt("looking for beginning of value");
        return false;
    }
    ++pos_;
    if (++depth_ > maxDepth) {
        fail("exceeded max depth");
        return false;
    }
    return true;
}

bool Reader::nextItem(bool& first) {
    if (first) {
        first = false;
        if (!begin('[')) return false;
        skipSpace();
        if (pos_ < text_.size() && text_[pos_] == ']') {
            ++pos_;
            --depth_;
            return false;
        }
        return true;
    }
    if (failed()) return false;
    skipSpace();
    if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        return true;
    }
    if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        --depth_;
        return false;
    }
    failAt("after array element");
    return false;
}

void Reader::readKey(std::string& key) {
    skipSpace();
    if (pos_ >= text_.size() || text_[pos_] != '"') {
        failAt("looking for beginning of object key string");
        return;
    }
    readString(key);
    if (failed()) return;
    skipSpace();
    if (pos_ >= text_.size() || text_[pos_] != ':') {
        failAt("after object key");
        return;
    }
    ++pos_;
}

bool Reader::nextKey(bool& first, std::string& key) {
    if (first) {
        first = false;
        if (!begin('{')) return false;
        skipSpace();
        if (pos_ < text_.size() && text_[pos_] == '}') {
            ++pos_;
            --depth_;
            return false;
        }
        readKey(key);
        return !failed();
    }
    if (failed()) return false;
    skipSpace();
    if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        readKey(key);
        return !failed();
    }
    if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        --depth_;
        return false;
    }
    failAt("after object key:value pair");
    return false;
}

// One value, depth first, without recursion: nesting is bounded by maxDepth,
// but a data channel's handler may run on a thread with a small stack.
template <class V>
void Reader::walk(V& v) {
    std::vector<bool> open;  // per open container: true for an array
    for (;;) {
        bool first = true;
        switch (peek()) {
            case Next::Bad:
                return;
            case Next::Null:
                readNull();
                v.null();
                break;
            case Next::Bool:
                v.boolean(readBool());
                break;
            case Next::Number:
                v.number(readNumber());
                break;
            case Next::String:
                // Skipping decodes into nothing and a raw copy writes the
                // escaped form as it reads, so neither holds a copy of a
                // long string besides what it keeps.
                if constexpr (std::is_same_v<V, Skipper>) {
                    readStringWith([](std::string_view) {});
                } else if constexpr (std::is_same_v<V, RawWriter>) {
                    v.out += '"';
                    readStringWith([&](std::string_view piece) { writeStringBody(v.out, piece); });
                    v.out += '"';
                } else {
                    readString(scratch_);
                    v.string(scratch_);
                }
                break;
            case Next::Array:
                v.beginArray();
                if (nextItem(first)) {
                    open.push_back(true);
                    continue;
                }
                v.endArray();
                break;
            case Next::Object:
                v.beginObject();
                if (nextKey(first, scratch_)) {
                    v.key(scratch_);
                    open.push_back(false);
                    continue;
                }
                v.endObject();
                break;
        }
        if (failed()) return;
        // After a value: go on to the next element, or close containers.
        for (;;) {
            if (open.empty()) return;
            first = false;
            if (open.back()) {
                if (nextItem(first)) {
                    v.comma();
                    break;
                }
                if (failed()) return;
                v.endArray();
            } else {
                if (nextKey(first, scratch_)) {
                    v.comma();
                    v.key(scratch_);
                    break;
                }
                if (failed()) return;
                v.endObject();
            }
            open.pop_back();
        }
    }
}

void Reader::skip() {
    Skipper s;
    walk(s);
}

void Reader::readRaw(std::string& out) {
    // Clearing keeps the capacity: a key given many times reuses one buffer.
    out.clear();
    RawWriter w{out};
    walk(w);
}

Value Reader::readTree() {
    size_t start = pos_;
    int depth = depth_;
    Counter c;
    walk(c);
    if (failed()) return Value();
    pos_ = start;
    depth_ = depth;
    TreeBuilder b(c.counts);
    walk(b);
    return std::move(b.root);
}

void Reader::finish(Rest rest) {
    if (failed() || rest == Rest::Ignored) return;
    skipSpace();
    if (pos_ < text_.size()) failAt("after top-level value");
}

}  // namespace qr::json

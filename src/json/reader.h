// A pull reader over one JSON text, for decoding records without a tree.
//
// The tokenizer is our own rather than a library's SAX parser because the
// agent must accept what RFC 8259's grammar accepts and a strict parser
// refuses (a lone surrogate escape, invalid UTF-8 inside a string: both read
// as U+FFFD), must say what went wrong in texts of its own with the input's
// bytes escaped, must decide itself whether text may follow the value, and
// must be able to pass a nested value on as text or skip it without building
// anything: a hostile message then costs little more than its own size.
//
// Errors are sticky: after the first syntax error every call returns at once
// and error() holds it. Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/value.h"

namespace qr::json {

class Reader {
  public:
    static constexpr int maxDepth = 1000;

    // What the next value is; Bad after a syntax error (error() says which).
    enum class Next { Null, Bool, Number, String, Array, Object, Bad };

    explicit Reader(std::string_view text) : text_(text) {}

    Next peek();
    void readNull();
    bool readBool();
    // The number's lexeme, a view into the text.
    std::string_view readNumber();
    // The decoded string, replacing what is not valid UTF-8 with U+FFFD.
    void readString(std::string& out);

    // Array: call with first = true, then again after each element; true
    // while an element follows, false after the closing bracket (or an error).
    bool nextItem(bool& first);
    // Object: the same, reading the next key and its colon.
    bool nextKey(bool& first, std::string& key);

    // Reads past the next value, checking it.
    void skip();
    // The next value as compact JSON text with the agent's string escaping.
    void readRaw(std::string& out);
    // The next value as a tree.
    Value readTree();

    // Ends the text: with Rest::WhiteSpace only white space may follow.
    void finish(Rest rest);

    bool failed() const { return static_cast<bool>(error_); }
    const Error& error() const { return error_; }

  private:
    template <class V>
    void walk(V& visitor);
    template <class Put>
    void readStringWith(Put put);
    bool begin(char open);
    void fail(std::string_view what);
    void failAt(std::string_view context);
    void skipSpace();
    bool literal(std::string_view word);
    void readKey(std::string& key);

    std::string_view text_;
    size_t pos_ = 0;
    int depth_ = 0;
    Error error_;
    std::string scratch_;
};

}  // namespace qr::json

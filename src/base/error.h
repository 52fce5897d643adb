// Error values: a short English text that keeps its cause.
//
// An Error is either empty (no failure) or carries a message; a wrapped error
// reads "context: cause" and keeps the cause reachable through cause(), the
// way "dial signaling: %w" keeps the dial error available to callers.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace qr {

namespace detail {
struct ErrorState;
}

class Error {
  public:
    Error() = default;
    explicit Error(std::string text);
    // An error whose text is exactly `text` and whose cause is `cause`.
    Error(std::string text, Error cause);

    // "context: cause text", keeping the cause.
    static Error wrap(std::string_view context, Error cause);
    // An error of the operating system: "context: strerror(errnum)".
    static Error sys(std::string_view context, int errnum);

    // True when this holds a failure.
    explicit operator bool() const { return state_ != nullptr; }
    bool failed() const { return state_ != nullptr; }

    const std::string& text() const;
    // The wrapped error (empty when there is none).
    const Error& cause() const;
    // The innermost error of the chain (itself when it has no cause).
    const Error& root() const;
    // The system error code of the nearest error in the chain that has one.
    std::error_code code() const;

  private:
    std::shared_ptr<const detail::ErrorState> state_;
};

namespace detail {
struct ErrorState {
    std::string text;
    Error cause;
    std::error_code code;
};
}  // namespace detail

inline Error::Error(std::string text)
    : state_(
          std::make_shared<const detail::ErrorState>(detail::ErrorState{std::move(text), {}, {}})) {
}

inline Error::Error(std::string text, Error cause)
    : state_(std::make_shared<const detail::ErrorState>(
          detail::ErrorState{std::move(text), std::move(cause), {}})) {}

inline Error Error::wrap(std::string_view context, Error cause) {
    std::string text(context);
    text += ": ";
    text += cause.text();
    return Error(std::move(text), std::move(cause));
}

inline Error Error::sys(std::string_view context, int errnum) {
    std::error_code ec(errnum, std::generic_category());
    Error cause(ec.message());
    std::string text(context);
    text += ": ";
    text += cause.text();
    Error e;
    e.state_ = std::make_shared<const detail::ErrorState>(
        detail::ErrorState{std::move(text), std::move(cause), ec});
    return e;
}

inline const std::string& Error::text() const {
    static const std::string none;
    return state_ ? state_->text : none;
}

inline const Error& Error::cause() const {
    static const Error none;
    return state_ ? state_->cause : none;
}

inline const Error& Error::root() const {
    const Error* e = this;
    while (e->cause()) e = &e->cause();
    return *e;
}

inline std::error_code Error::code() const {
    for (const Error* e = this; *e; e = &e->cause())
        if (e->state_->code) return e->state_->code;
    return {};
}

// A value or an error.
template <class T>
class Result {
  public:
    Result(T value) : value_(std::move(value)), has_(true) {}
    Result(Error err) : err_(std::move(err)) {
        if (!err_) err_ = Error("unknown error");
    }

    bool ok() const { return has_; }
    explicit operator bool() const { return has_; }
    const Error& error() const { return err_; }

    T& value() & { return value_; }
    const T& value() const& { return value_; }
    T&& value() && { return std::move(value_); }
    T& operator*() & { return value_; }
    const T& operator*() const& { return value_; }
    T* operator->() { return &value_; }
    const T* operator->() const { return &value_; }

  private:
    T value_{};
    Error err_;
    bool has_ = false;
};

}  // namespace qr

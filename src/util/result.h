#pragma once
// An operation's outcome: a value, or one message for the user (Spanish text
// unless the error type says otherwise). Nothing throws across module
// boundaries; callers test `ok()` and read `value()` or `error()`.
#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace nimbrel {

template <class E = std::string>
struct Failure {
    E error;
};

// Builds the failure side: `return fail("No se encuentra el proyecto.");`
inline Failure<std::string> fail(std::string message) { return {std::move(message)}; }
template <class E>
Failure<E> fail_with(E error) { return {std::move(error)}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                !std::is_same_v<std::decay_t<U>, Result> &&
                                                !std::is_same_v<std::decay_t<U>, Failure<E>>>>
    Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}
    Result(Failure<E> f) : v_(std::in_place_index<1>, std::move(f.error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const E& error() const { assert(!ok()); return std::get<1>(v_); }
    E take_error() { assert(!ok()); return std::get<1>(std::move(v_)); }

    // Passes a failure on to a caller whose value type differs.
    Failure<E> failure() const { return {error()}; }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(Failure<E> f) : err_(std::move(f.error)), ok_(false) {}

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const E& error() const { assert(!ok_); return err_; }
    E take_error() { assert(!ok_); return std::move(err_); }
    Failure<E> failure() const { return {err_}; }

private:
    E err_{};
    bool ok_ = true;
};

using Status = Result<void>;

}  // namespace nimbrel

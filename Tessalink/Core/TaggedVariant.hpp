#pragma once
// The one shape of the library's tagged variants: messages, events, errors and close reasons.
//
// `VariantValue` holds one case of a `std::variant` of small structs and answers what every
// such type answers the same way: which case it holds, the case itself, equality and `visit`,
// which takes one handler per case so that a case nobody handles fails to compile.
//
// `TaggedVariant` adds the text form. Its cases are gathered in a `...Cases` struct, each with
// its `name` (the text form's case name) and, when it carries a payload worth printing,
// `details()` (the text in parentheses).

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace Tessalink {

/// The call operators of several handlers as one, for `std::visit`.
template <typename... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

namespace Detail {

// `Variant` is a reference to a variant; each case is tried with the same qualifiers.
template <typename Handler, typename Variant>
struct HandlesEveryCase : std::false_type {};
template <typename Handler, typename... Cases>
struct HandlesEveryCase<Handler, const std::variant<Cases...>&>
    : std::bool_constant<(std::is_invocable_v<Handler, const Cases&> && ...)> {};
template <typename Handler, typename... Cases>
struct HandlesEveryCase<Handler, std::variant<Cases...>&>
    : std::bool_constant<(std::is_invocable_v<Handler, Cases&> && ...)> {};
template <typename Handler, typename... Cases>
struct HandlesEveryCase<Handler, std::variant<Cases...>&&>
    : std::bool_constant<(std::is_invocable_v<Handler, Cases&&> && ...)> {};

}  // namespace Detail

/// True when `Handler` can be called with each case of `Variant`, a reference to a variant,
/// given as that reference gives it.
template <typename Handler, typename Variant>
concept HandlesEveryCase = Detail::HandlesEveryCase<Handler, Variant>::value;

/// A case name given as a template argument: `EndedCase<"closed">`.
template <std::size_t N>
struct CaseName {
    char text[N];
    constexpr CaseName(const char (&name)[N]) {  // NOLINT: implicit, so a literal can be the argument
        for (std::size_t i = 0; i < N; ++i) {
            text[i] = name[i];
        }
    }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

/// `text` in double quotes, as the text forms show the system's and the peer's texts.
inline std::string inQuotes(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    out += text;
    out += '"';
    return out;
}

/// A value of one of the cases of `Variant`; an immutable value, any thread.
template <typename Variant>
struct VariantValue {
    using Case = Variant;
    Case value;

    VariantValue() = default;
    /// Holds `c`, one of the cases.
    template <typename C>
        requires std::is_constructible_v<Case, C&&> && (!std::is_base_of_v<VariantValue, std::decay_t<C>>)
    VariantValue(C&& c) : value(std::forward<C>(c)) {}  // NOLINT: implicit, a case stands for the value

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    /// The case when it is a `T`, else null.
    template <typename T>
    const T* get() const {
        return std::get_if<T>(&value);
    }
    template <typename T>
    T* get() {
        return std::get_if<T>(&value);
    }

    /// Calls the one handler that takes the case held; every case needs a handler. On an
    /// rvalue the handlers receive the case as an rvalue, so they may take it by value.
    template <typename... Handlers>
        requires HandlesEveryCase<Overloaded<std::decay_t<Handlers>...>, const Case&>
    decltype(auto) visit(Handlers&&... handlers) const& {
        return std::visit(Overloaded{std::forward<Handlers>(handlers)...}, value);
    }
    template <typename... Handlers>
        requires HandlesEveryCase<Overloaded<std::decay_t<Handlers>...>, Case&>
    decltype(auto) visit(Handlers&&... handlers) & {
        return std::visit(Overloaded{std::forward<Handlers>(handlers)...}, value);
    }
    template <typename... Handlers>
        requires HandlesEveryCase<Overloaded<std::decay_t<Handlers>...>, Case&&>
    decltype(auto) visit(Handlers&&... handlers) && {
        return std::visit(Overloaded{std::forward<Handlers>(handlers)...}, std::move(value));
    }

    friend bool operator==(const VariantValue& a, const VariantValue& b) { return a.value == b.value; }
};

/// A `VariantValue` of the cases in `Cases::Variant` with a text form. The cases are reached
/// through the type itself (`ConnectionEvent::Ready`).
template <typename Cases>
struct TaggedVariant : Cases, VariantValue<typename Cases::Variant> {
    using VariantValue<typename Cases::Variant>::VariantValue;

    /// The case name: "ready", "peerSaidBye", "truncated", ...
    std::string_view name() const {
        return std::visit([](const auto& c) { return std::string_view(std::decay_t<decltype(c)>::name); },
                          this->value);
    }
    /// The case name, with the case's details in parentheses when it has any: `rtt(1500000 ns)`,
    /// `failed("Connection refused")`, `local`.
    std::string toString() const {
        return std::visit(
            [](const auto& c) {
                std::string text(std::decay_t<decltype(c)>::name);
                if constexpr (requires { c.details(); }) {
                    text += '(';
                    text += c.details();
                    text += ')';
                }
                return text;
            },
            this->value);
    }
};

}  // namespace Tessalink

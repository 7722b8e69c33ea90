#pragma once
// Declaring the JSON form of a record or of an enumeration written as text.
// Record headers include only this; the readers and writers are in
// records/json_form.hpp.
//
// A record lists its members once, in member order, with their marks:
//
//   struct Me {
//     std::string id;
//     std::string username;
//     std::optional<std::string> email;
//
//     static constexpr auto json_record() {
//       using namespace json_form;
//       return record("Me", required("id", &Me::id), required("username", &Me::username),
//                     optional_default("email", &Me::email));
//     }
//   };
//
// Marks:
//   required          must be present when reading (null only where the type takes null).
//   optional          a std::optional: missing or null reads as absent; in the array
//                     form it must be present (it may be null).
//   optional_default  a std::optional that may also be left out of the array form.
//   with_default      missing reads as the member's value in a value-initialised
//                     record (its in-class initializer, else empty / false / 0);
//                     null is refused unless the type takes null.
// Add .omitted_when_absent() to an optional member to leave it out of the
// written form when it holds no value (it is otherwise written as null).
//
// An enumeration written as text declares its texts through a function found
// by argument-dependent lookup, beside the enumeration:
//
//   enum class ExamKind : std::uint8_t { jamb, waec, ai };
//   constexpr auto json_enum(ExamKind) {
//     return json_form::enumeration<ExamKind>(
//         "ExamKind", {{ExamKind::jamb, "jamb"}, {ExamKind::waec, "waec"}, {ExamKind::ai, "ai"}});
//   }

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace vellix::json_form {

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

enum class Mark : std::uint8_t { required, optional, optional_default, with_default };

template <class R, class T>
struct Member {
  using record_type = R;
  using value_type = T;

  std::string_view name;
  T R::*ptr;
  Mark mark;
  bool omit_when_absent = false;

  // Whether the member may be left out of the array form.
  constexpr bool has_default() const { return mark == Mark::optional_default || mark == Mark::with_default; }

  constexpr Member omitted_when_absent() const {
    static_assert(is_optional_v<T>, "only an optional member can be left out when absent");
    Member m = *this;
    m.omit_when_absent = true;
    return m;
  }
};

template <class R, class T>
constexpr Member<R, T> required(std::string_view name, T R::*ptr) {
  return {name, ptr, Mark::required};
}

template <class R, class T>
constexpr Member<R, T> optional(std::string_view name, T R::*ptr) {
  static_assert(is_optional_v<T>, "an optional member must be a std::optional");
  return {name, ptr, Mark::optional};
}

template <class R, class T>
constexpr Member<R, T> optional_default(std::string_view name, T R::*ptr) {
  static_assert(is_optional_v<T>, "an optional member must be a std::optional");
  return {name, ptr, Mark::optional_default};
}

template <class R, class T>
constexpr Member<R, T> with_default(std::string_view name, T R::*ptr) {
  return {name, ptr, Mark::with_default};
}

template <class R, class... M>
struct Record {
  static constexpr std::size_t size = sizeof...(M);
  std::string_view name;
  std::tuple<M...> members;
};

template <class First, class... Rest>
constexpr auto record(std::string_view name, First first, Rest... rest) {
  using R = typename First::record_type;
  static_assert((std::is_same_v<R, typename Rest::record_type> && ...),
                "all members must belong to one record");
  return Record<R, First, Rest...>{name, {first, rest...}};
}

template <class E, std::size_t N>
struct Enumeration {
  std::string_view name;
  std::array<std::pair<E, std::string_view>, N> variants;

  constexpr std::optional<E> find(std::string_view text) const {
    for (const auto& [value, t] : variants)
      if (t == text) return value;
    return std::nullopt;
  }
  constexpr std::string_view text(E value) const {
    for (const auto& [v, t] : variants)
      if (v == value) return t;
    return {};
  }
};

template <class E, std::size_t N>
constexpr Enumeration<E, N> enumeration(std::string_view name,
                                        const std::pair<E, std::string_view> (&variants)[N]) {
  Enumeration<E, N> out{name, {}};
  for (std::size_t i = 0; i < N; ++i) out.variants[i] = variants[i];
  return out;
}

// The text of an enumeration value declared with json_enum.
template <class E>
constexpr std::string_view enum_text(E value) {
  return json_enum(value).text(value);
}

}  // namespace vellix::json_form

#pragma once
// Type descriptions of our records, made from one declared field table per record.
//
// A record declares itself with a static `Describe` function:
//
//   struct tolvaneInfo {
//     std::string Id;
//     bool Completed = false;
//     static void Describe(reflect::RecordBuilder<tolvaneInfo>& r) {
//       r.Name("main.tolvaneInfo")
//           .Field("Id", &tolvaneInfo::Id, R"(json:"id,omitempty")")
//           .Field("Completed", &tolvaneInfo::Completed, R"(json:"completed,omitempty")");
//     }
//   };
//
// `TypeOf<T>()` then gives the one `TypeDesc` of T, which drives JSON decoding, JSON encoding
// and the model walk. Descriptions are built on first use, are immutable afterwards and safe to
// read from any thread. Element and field types are reached through functions, so a record may
// refer to itself through a pointer.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace goutils::reflect {

enum class Kind {
  Bool,
  Int,      // int
  Int64,    // a sized integer (int64_t, int32_t, ...); `display` names which
  Float64,  // a floating-point number (double, float); `display` names which
  String,
  Pointer,  // std::shared_ptr<T> or std::optional<T>: absent or one value
  List,     // std::vector<T>
  Array,    // std::array<T, N>
  Map,      // std::map<std::string, T>
  Record,   // a struct with a field table
  RawJSON,  // RawJSON: a JSON value kept as its exact text
  Dynamic,  // nlohmann::json: any JSON value
};

struct TypeDesc;
using TypeFn = const TypeDesc& (*)();

/// A JSON value held as the exact text it was read as.
struct RawJSON {
  std::string text;
  bool operator==(const RawJSON&) const = default;
};

/// One field of a record: declared name, type, annotation text and member access.
struct FieldDesc {
  std::string name;
  TypeFn type;
  std::string tag;  // for example: json:"serverUrl,omitempty" state:"in,sensitive"
  std::function<void*(void*)> member;
  std::function<const void*(const void*)> constMember;

  /// The value of `key` in the annotation (`json` gives serverUrl,omitempty), or nullopt when
  /// the annotation has no such key.
  std::optional<std::string> Lookup(std::string_view key) const;
};

/// A description method of a record (ServerURLDesc and the like).
struct MethodDesc {
  std::string name;
  bool pointerReceiver = false;
  int numIn = 1;  // the receiver counts
  int numOut = 0;
  std::string firstOutType;                  // display text of the first result's type
  std::function<std::string()> callOnZero;   // set when the method is `() -> string`
};

struct TypeDesc {
  Kind kind = Kind::Record;
  std::string display;      // main.quendraData, *main.tolvaneInfo, []string, map[string]int
  TypeFn elem = nullptr;    // pointer, list, array: element; map: value
  TypeFn key = nullptr;     // map: key
  size_t length = 0;        // array
  std::vector<FieldDesc> fields;       // record, declaration order
  std::vector<MethodDesc> methods;     // record: value-receiver methods
  std::vector<MethodDesc> ptrMethods;  // record: pointer-receiver methods

  // Type-erased operations, filled for the kinds that use them.
  bool (*isAbsent)(const void*) = nullptr;          // pointer
  void (*reset)(void*) = nullptr;                   // pointer: make absent; list, map: clear
  void* (*ensure)(void*) = nullptr;                 // pointer: create when absent, give pointee
  const void* (*deref)(const void*) = nullptr;      // pointer: pointee (present only)
  size_t (*size)(const void*) = nullptr;            // list, array, map
  void* (*at)(void*, size_t) = nullptr;             // list, array
  const void* (*constAt)(const void*, size_t) = nullptr;
  void* (*append)(void*) = nullptr;                 // list: a new zero element at the end
  // list of booleans (std::vector<bool> packs its elements, so none has an address): `append`
  // gives a scratch value, stored at the end by this once it has been filled; `constAt` gives a
  // pointer to a constant of the element's value.
  void (*commitAppend)(void*) = nullptr;
  void* (*insert)(void*, const std::string&) = nullptr;  // map: a zero value under the key
  void (*forEach)(const void*, const std::function<void(const std::string&, const void*)>&) =
      nullptr;                                      // map, in ascending key order

  /// The method of a value receiver, or with `viaPointer` also of a pointer receiver.
  const MethodDesc* FindMethod(std::string_view name, bool viaPointer) const;
};

template <class T>
const TypeDesc& TypeOf();

// ---- records ---------------------------------------------------------------------------------

template <class T>
class RecordBuilder;

template <class T>
concept Described = requires(RecordBuilder<T>& b) { T::Describe(b); };

template <class T>
concept Describable = requires { TypeOf<T>(); };

namespace detail {
template <class T>
struct ResultInfo {
  static constexpr int count = 1;
  using First = T;
};
template <>
struct ResultInfo<void> {
  static constexpr int count = 0;
  using First = void;
};
template <class A, class B>
struct ResultInfo<std::pair<A, B>> {
  static constexpr int count = 2;
  using First = A;
};
template <class... A>
struct ResultInfo<std::tuple<A...>> {
  static constexpr int count = sizeof...(A);
  using First = std::tuple_element_t<0, std::tuple<A...>>;
};

template <class T>
std::string DisplayOrOther() {
  if constexpr (std::is_void_v<T>) {
    return "";
  } else if constexpr (requires { TypeOf<T>(); }) {
    return TypeOf<T>().display;
  } else {
    return "other";
  }
}
}  // namespace detail

template <class T>
class RecordBuilder {
 public:
  explicit RecordBuilder(TypeDesc& d) : d_(d) {}

  /// Display text of the record (pkg.Name). An unnamed record gets a text beginning "struct {".
  RecordBuilder& Name(std::string display) {
    d_.display = std::move(display);
    return *this;
  }

  template <class M>
  RecordBuilder& Field(std::string name, M T::*mp, std::string tag = "") {
    FieldDesc f;
    f.name = std::move(name);
    f.type = &TypeOf<M>;
    f.tag = std::move(tag);
    f.member = [mp](void* r) -> void* { return &(static_cast<T*>(r)->*mp); };
    f.constMember = [mp](const void* r) -> const void* { return &(static_cast<const T*>(r)->*mp); };
    d_.fields.push_back(std::move(f));
    return *this;
  }

  /// A method of a value receiver (a const member function).
  template <class R, class... A>
  RecordBuilder& Method(std::string name, R (T::*fn)(A...) const) {
    MethodDesc m = MakeMethod<R, A...>(std::move(name), false);
    if constexpr (std::is_same_v<R, std::string> && sizeof...(A) == 0) {
      m.callOnZero = [fn] { return (T{}.*fn)(); };
    }
    d_.methods.push_back(std::move(m));
    return *this;
  }

  /// A method of a pointer receiver (a non-const member function).
  template <class R, class... A>
  RecordBuilder& Method(std::string name, R (T::*fn)(A...)) {
    MethodDesc m = MakeMethod<R, A...>(std::move(name), true);
    if constexpr (std::is_same_v<R, std::string> && sizeof...(A) == 0) {
      m.callOnZero = [fn] {
        auto zero = std::make_unique<T>();
        return ((*zero).*fn)();
      };
    }
    d_.ptrMethods.push_back(std::move(m));
    return *this;
  }

 private:
  template <class R, class... A>
  static MethodDesc MakeMethod(std::string name, bool pointerReceiver) {
    MethodDesc m;
    m.name = std::move(name);
    m.pointerReceiver = pointerReceiver;
    m.numIn = 1 + static_cast<int>(sizeof...(A));
    m.numOut = detail::ResultInfo<R>::count;
    m.firstOutType = detail::DisplayOrOther<typename detail::ResultInfo<R>::First>();
    return m;
  }

  TypeDesc& d_;
};

// ---- the descriptions of each supported C++ type ----------------------------------------------

template <class T>
struct Traits;  // no description: not a type our records may use

namespace detail {
inline TypeDesc Basic(Kind k, std::string display) {
  TypeDesc d;
  d.kind = k;
  d.display = std::move(display);
  return d;
}
}  // namespace detail

template <>
struct Traits<bool> {
  static TypeDesc Make() { return detail::Basic(Kind::Bool, "bool"); }
};
template <>
struct Traits<int> {
  static TypeDesc Make() { return detail::Basic(Kind::Int, "int"); }
};
template <>
struct Traits<int64_t> {
  static TypeDesc Make() { return detail::Basic(Kind::Int64, "int64"); }
};
template <>
struct Traits<double> {
  static TypeDesc Make() { return detail::Basic(Kind::Float64, "float64"); }
};
template <>
struct Traits<float> {
  static TypeDesc Make() { return detail::Basic(Kind::Float64, "float32"); }
};
template <>
struct Traits<std::string> {
  static TypeDesc Make() { return detail::Basic(Kind::String, "string"); }
};
template <>
struct Traits<RawJSON> {
  static TypeDesc Make() { return detail::Basic(Kind::RawJSON, "json.RawMessage"); }
};
template <>
struct Traits<nlohmann::json> {
  static TypeDesc Make() { return detail::Basic(Kind::Dynamic, "interface {}"); }
};

template <class U>
struct Traits<std::shared_ptr<U>> {
  using P = std::shared_ptr<U>;
  static TypeDesc Make() {
    TypeDesc d = detail::Basic(Kind::Pointer, "*" + TypeOf<U>().display);
    d.elem = &TypeOf<U>;
    d.isAbsent = [](const void* p) { return !*static_cast<const P*>(p); };
    d.reset = [](void* p) { static_cast<P*>(p)->reset(); };
    d.ensure = [](void* p) -> void* {
      auto& sp = *static_cast<P*>(p);
      if (!sp) sp = std::make_shared<U>();
      return sp.get();
    };
    d.deref = [](const void* p) -> const void* { return static_cast<const P*>(p)->get(); };
    return d;
  }
};

template <class U>
struct Traits<std::optional<U>> {
  using P = std::optional<U>;
  static TypeDesc Make() {
    TypeDesc d = detail::Basic(Kind::Pointer, "*" + TypeOf<U>().display);
    d.elem = &TypeOf<U>;
    d.isAbsent = [](const void* p) { return !static_cast<const P*>(p)->has_value(); };
    d.reset = [](void* p) { static_cast<P*>(p)->reset(); };
    d.ensure = [](void* p) -> void* {
      auto& o = *static_cast<P*>(p);
      if (!o) o.emplace();
      return &*o;
    };
    d.deref = [](const void* p) -> const void* { return &**static_cast<const P*>(p); };
    return d;
  }
};

namespace detail {
// The list operations of V, a std::vector or a named list deriving from one.
template <class V>
TypeDesc ListOf(std::string display) {
  using U = typename V::value_type;
  TypeDesc d = Basic(Kind::List, std::move(display));
  d.elem = &TypeOf<U>;
  d.reset = [](void* p) { static_cast<V*>(p)->clear(); };
  d.size = [](const void* p) { return static_cast<const V*>(p)->size(); };
  d.at = [](void* p, size_t i) -> void* { return &(*static_cast<V*>(p))[i]; };
  d.constAt = [](const void* p, size_t i) -> const void* {
    return &(*static_cast<const V*>(p))[i];
  };
  d.append = [](void* p) -> void* { return &static_cast<V*>(p)->emplace_back(); };
  return d;
}
}  // namespace detail

template <class U>
struct Traits<std::vector<U>> {
  static TypeDesc Make() { return detail::ListOf<std::vector<U>>("[]" + TypeOf<U>().display); }
};

/// std::vector<bool> holds its elements as bits, so they are reached through a scratch value
/// (decode) and constants (encode).
template <>
struct Traits<std::vector<bool>> {
  using V = std::vector<bool>;
  static bool& Scratch() {
    thread_local bool scratch = false;
    return scratch;
  }
  static TypeDesc Make() {
    TypeDesc d = detail::Basic(Kind::List, "[]bool");
    d.elem = &TypeOf<bool>;
    d.reset = [](void* p) { static_cast<V*>(p)->clear(); };
    d.size = [](const void* p) { return static_cast<const V*>(p)->size(); };
    d.constAt = [](const void* p, size_t i) -> const void* {
      static constexpr bool kFalse = false, kTrue = true;
      return (*static_cast<const V*>(p))[i] ? &kTrue : &kFalse;
    };
    d.append = [](void* p) -> void* {
      static_cast<V*>(p)->push_back(false);
      Scratch() = false;
      return &Scratch();
    };
    d.commitAppend = [](void* p) { static_cast<V*>(p)->back() = Scratch(); };
    return d;
  }
};

/// A list type declared under its own name, such as
///   struct Names : std::vector<std::string> { static constexpr std::string_view kTypeName = "pkg.Names"; };
/// It reads and writes as a list; its display text is its name.
template <class T>
concept NamedList = std::derived_from<T, std::vector<typename T::value_type>> &&
                    requires { std::string_view(T::kTypeName); };

template <NamedList T>
struct Traits<T> {
  static TypeDesc Make() { return detail::ListOf<T>(std::string(T::kTypeName)); }
};

template <class U, size_t N>
struct Traits<std::array<U, N>> {
  using A = std::array<U, N>;
  static TypeDesc Make() {
    TypeDesc d = detail::Basic(Kind::Array, "[" + std::to_string(N) + "]" + TypeOf<U>().display);
    d.elem = &TypeOf<U>;
    d.length = N;
    d.size = [](const void*) { return N; };
    d.at = [](void* p, size_t i) -> void* { return &(*static_cast<A*>(p))[i]; };
    d.constAt = [](const void* p, size_t i) -> const void* {
      return &(*static_cast<const A*>(p))[i];
    };
    return d;
  }
};

template <class U>
struct Traits<std::map<std::string, U>> {
  using M = std::map<std::string, U>;
  static TypeDesc Make() {
    TypeDesc d = detail::Basic(Kind::Map, "map[string]" + TypeOf<U>().display);
    d.elem = &TypeOf<U>;
    d.key = &TypeOf<std::string>;
    d.reset = [](void* p) { static_cast<M*>(p)->clear(); };
    d.size = [](const void* p) { return static_cast<const M*>(p)->size(); };
    d.insert = [](void* p, const std::string& k) -> void* {
      auto& slot = (*static_cast<M*>(p))[k];
      slot = U{};
      return &slot;
    };
    d.forEach = [](const void* p,
                   const std::function<void(const std::string&, const void*)>& fn) {
      for (const auto& [k, v] : *static_cast<const M*>(p)) fn(k, &v);
    };
    return d;
  }
};

template <Described T>
struct Traits<T> {
  static TypeDesc Make() {
    TypeDesc d = detail::Basic(Kind::Record, "");
    RecordBuilder<T> b(d);
    T::Describe(b);
    if (d.display.empty()) {
      // An unnamed record shows its members, as in struct { X string; Y []int }.
      std::string text = "struct {";
      for (size_t i = 0; i < d.fields.size(); ++i)
        text += (i == 0 ? " " : "; ") + d.fields[i].name + " " + d.fields[i].type().display;
      d.display = text + (d.fields.empty() ? "}" : " }");
    }
    return d;
  }
};

template <class T>
const TypeDesc& TypeOf() {
  static const TypeDesc d = Traits<T>::Make();
  return d;
}

// ---- references to values of described types ------------------------------------------------

/// A caller-owned destination of a described type (a decode target).
struct Ref {
  const TypeDesc* type = nullptr;
  void* ptr = nullptr;
  explicit operator bool() const { return ptr != nullptr; }
  template <class T>
  bool Is() const {
    return type == &TypeOf<T>();
  }
  template <class T>
  T* As() const {
    return Is<T>() ? static_cast<T*>(ptr) : nullptr;
  }
};

template <class T>
Ref RefTo(T& v) {
  return Ref{&TypeOf<T>(), &v};
}

/// An owned value of a described type (a request body to encode).
struct Value {
  const TypeDesc* type = nullptr;
  std::shared_ptr<const void> ptr;
  explicit operator bool() const { return ptr != nullptr; }
  template <class T>
  bool Is() const {
    return type == &TypeOf<T>();
  }
  template <class T>
  const T* As() const {
    return Is<T>() ? static_cast<const T*>(ptr.get()) : nullptr;
  }
};

template <class T>
Value ValueOf(T v) {
  return Value{&TypeOf<T>(), std::make_shared<const T>(std::move(v))};
}

}  // namespace goutils::reflect

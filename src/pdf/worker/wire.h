// The byte form in which the host and its PDF workers pass job arguments and results: values laid
// end to end, numbers little-endian (floats by their bits, so every value reads back exactly),
// texts and lists led by their length, an optional by a presence byte. Records list their fields
// once, in `wire_fields(io, record)`, for both directions.
//
// A reader never trusts a length: one that runs past the bytes left (each element takes at least
// one byte) fails the read instead of asking for memory, and every later read of a failed reader
// gives empty values. The caller checks `ok()` once at the end.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace papyrel::pdf::wire {

class Writer;
class Reader;

template <class T>
concept Arithmetic = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

class Writer {
 public:
  template <class... T>
  void operator()(const T&... values) {
    (put(values), ...);
  }

  void put(bool v) { bytes_.push_back(v ? '\1' : '\0'); }
  template <Arithmetic T>
  void put(T v) {
    using U = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                                 std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                                    std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
    U u;
    std::memcpy(&u, &v, sizeof u);
    for (std::size_t i = 0; i < sizeof u; ++i) bytes_.push_back(static_cast<char>(u >> (8 * i)));
  }
  template <class E>
    requires std::is_enum_v<E>
  void put(E v) {
    put(static_cast<std::int64_t>(v));
  }
  void put(std::string_view v) {
    put(static_cast<std::uint64_t>(v.size()));
    bytes_.append(v);
  }
  void put(const std::string& v) { put(std::string_view(v)); }
  void put(const char* v) { put(std::string_view(v)); }
  void put(const std::filesystem::path& v) { put(v.string()); }
  template <class T>
  void put(const std::optional<T>& v) {
    put(v.has_value());
    if (v) put(*v);
  }
  template <class T>
  void put(const std::vector<T>& v) {
    put(static_cast<std::uint64_t>(v.size()));
    for (const auto& item : v) put(item);
  }
  template <class A, class B>
  void put(const std::pair<A, B>& v) {
    put(v.first);
    put(v.second);
  }
  template <class K, class V>
  void put(const std::map<K, V>& v) {
    put(static_cast<std::uint64_t>(v.size()));
    for (const auto& [key, value] : v) {
      put(key);
      put(value);
    }
  }
  // Records: their fields as wire_fields lists them (the fields are only read here).
  template <class T>
    requires std::is_class_v<T>
  void put(const T& record) {
    wire_fields(*this, const_cast<T&>(record));
  }

  const std::string& bytes() const& { return bytes_; }
  std::string bytes() && { return std::move(bytes_); }

 private:
  std::string bytes_;
};

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  template <class... T>
  void operator()(T&... values) {
    (get(values), ...);
  }

  template <class T>
  T take() {
    T value{};
    get(value);
    return value;
  }

  bool ok() const { return ok_; }
  // True when every byte was read and nothing failed.
  bool done() const { return ok_ && pos_ == bytes_.size(); }

  void get(bool& v) {
    std::uint8_t b = 0;
    get(b);
    v = b != 0;
  }
  template <Arithmetic T>
  void get(T& v) {
    using U = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                                 std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                                    std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
    v = T{};
    if (!need(sizeof(U))) return;
    U u = 0;
    for (std::size_t i = 0; i < sizeof u; ++i) u |= static_cast<U>(static_cast<unsigned char>(bytes_[pos_ + i])) << (8 * i);
    pos_ += sizeof u;
    std::memcpy(&v, &u, sizeof v);
  }
  template <class E>
    requires std::is_enum_v<E>
  void get(E& v) {
    std::int64_t raw = 0;
    get(raw);
    v = static_cast<E>(raw);
  }
  void get(std::string& v) {
    v.clear();
    const std::uint64_t n = count(1);
    if (!ok_) return;
    v.assign(bytes_.substr(pos_, n));
    pos_ += n;
  }
  void get(std::filesystem::path& v) {
    std::string text;
    get(text);
    v = text;
  }
  template <class T>
  void get(std::optional<T>& v) {
    v.reset();
    bool present = false;
    get(present);
    if (!present || !ok_) return;
    v.emplace();
    get(*v);
  }
  template <class T>
  void get(std::vector<T>& v) {
    v.clear();
    const std::uint64_t n = count(1);
    if (!ok_) return;
    v.reserve(n);
    for (std::uint64_t i = 0; i < n && ok_; ++i) get(v.emplace_back());
  }
  template <class A, class B>
  void get(std::pair<A, B>& v) {
    get(v.first);
    get(v.second);
  }
  template <class K, class V>
  void get(std::map<K, V>& v) {
    v.clear();
    const std::uint64_t n = count(2);
    for (std::uint64_t i = 0; i < n && ok_; ++i) {
      K key{};
      get(key);
      get(v[key]);
    }
  }
  template <class T>
    requires std::is_class_v<T>
  void get(T& record) {
    wire_fields(*this, record);
  }

 private:
  bool need(std::size_t n) {
    if (!ok_ || bytes_.size() - pos_ < n) ok_ = false;
    return ok_;
  }
  // A length that the bytes left can hold, each element taking at least `min_size` bytes.
  std::uint64_t count(std::uint64_t min_size) {
    std::uint64_t n = 0;
    get(n);
    if (ok_ && n > (bytes_.size() - pos_) / min_size) ok_ = false;
    return ok_ ? n : 0;
  }

  std::string_view bytes_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// The byte form of the values, in order.
template <class... T>
std::string encode(const T&... values) {
  Writer w;
  w(values...);
  return std::move(w).bytes();
}

// Reads one value that fills `bytes` exactly; nothing when the bytes are not such a value.
template <class T>
std::optional<T> decode(std::string_view bytes) {
  Reader r(bytes);
  T value{};
  r.get(value);
  if (!r.done()) return std::nullopt;
  return value;
}

}  // namespace papyrel::pdf::wire

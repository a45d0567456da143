#include "zephalt/base/json_read.hpp"

namespace zephalt::core {
namespace {

// The library's tree builder with a count of the open arrays and objects. An array or object that
// would open deeper than allowed either stops the reader or, when skipping, is read past without
// being built (a member it was the value of keeps null).
template <typename Json>
class BoundedBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  using Number = typename Json::number_integer_t;
  using Unsigned = typename Json::number_unsigned_t;
  using Float = typename Json::number_float_t;
  using String = typename Json::string_t;
  using Binary = typename Json::binary_t;

 public:
  BoundedBuilder(Json& out, int max_depth, bool skip)
      : Base(out, /*allow_exceptions=*/false), max_depth_(max_depth), skip_(skip) {}

  bool null() { return skipped_ > 0 || Base::null(); }
  bool boolean(bool value) { return skipped_ > 0 || Base::boolean(value); }
  bool number_integer(Number value) { return skipped_ > 0 || Base::number_integer(value); }
  bool number_unsigned(Unsigned value) { return skipped_ > 0 || Base::number_unsigned(value); }
  bool number_float(Float value, const String& text) { return skipped_ > 0 || Base::number_float(value, text); }
  bool string(String& value) { return skipped_ > 0 || Base::string(value); }
  bool binary(Binary& value) { return skipped_ > 0 || Base::binary(value); }
  bool key(String& value) { return skipped_ > 0 || Base::key(value); }
  bool start_object(std::size_t size) { return enter() && (skipped_ > 0 || Base::start_object(size)); }
  bool start_array(std::size_t size) { return enter() && (skipped_ > 0 || Base::start_array(size)); }
  bool end_object() { return leave() || Base::end_object(); }
  bool end_array() { return leave() || Base::end_array(); }

  [[nodiscard]] bool too_deep() const noexcept { return too_deep_; }

 private:
  // False when the reader must stop.
  bool enter() {
    if (skipped_ > 0) {
      ++skipped_;
      return true;
    }
    if (depth_ < max_depth_) {
      ++depth_;
      return true;
    }
    too_deep_ = true;
    if (!skip_) return false;
    skipped_ = 1;
    return true;
  }
  // True when the closing belonged to a skipped value.
  bool leave() {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    --depth_;
    return false;
  }

  int max_depth_;
  bool skip_;
  int depth_ = 0;
  int skipped_ = 0;  // nesting inside the value being skipped
  bool too_deep_ = false;
};

template <typename Json>
std::expected<Json, JsonFault> read_bounded(std::string_view text, int max_depth, bool skip) noexcept {
  try {
    Json out;
    BoundedBuilder<Json> builder(out, max_depth, skip);
    const bool read = Json::sax_parse(text.begin(), text.end(), &builder);
    if (builder.too_deep() && !skip) return std::unexpected(JsonFault::TooDeep);
    if (!read || builder.is_errored()) return std::unexpected(JsonFault::NotJson);
    return out;
  } catch (...) {
    // Out of memory, or a size the library refuses.
    return std::unexpected(JsonFault::NotJson);
  }
}

}  // namespace

std::string json_fault_text(JsonFault fault, int max_depth) {
  if (fault == JsonFault::TooDeep) return "nests deeper than " + std::to_string(max_depth) + " levels";
  return "not valid JSON";
}

std::expected<nlohmann::json, JsonFault> read_json(std::string_view text, int max_depth) noexcept {
  return read_bounded<nlohmann::json>(text, max_depth, false);
}

std::expected<nlohmann::ordered_json, JsonFault> read_ordered_json(std::string_view text, int max_depth) noexcept {
  return read_bounded<nlohmann::ordered_json>(text, max_depth, false);
}

std::optional<nlohmann::json> read_json_skipping_deep(std::string_view text, int max_depth) noexcept {
  auto read = read_bounded<nlohmann::json>(text, max_depth, true);
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace zephalt::core

#include "zephalt/base/json_read.hpp"

#include <set>
#include <vector>

namespace zephalt::core {
namespace {

enum class Mode { Stop, Skip, Strict };

// The library's tree builder with a count of the open arrays and objects. An array or object that
// would open deeper than allowed either stops the reader or, when skipping, is read past without
// being built (a member it was the value of keeps null). A strict reader also stops at a key given
// twice in one object, and keeps the reader's own words for text that is not JSON.
template <typename Json>
class BoundedBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  using Number = typename Json::number_integer_t;
  using Unsigned = typename Json::number_unsigned_t;
  using Float = typename Json::number_float_t;
  using String = typename Json::string_t;
  using Binary = typename Json::binary_t;

 public:
  BoundedBuilder(Json& out, int max_depth, Mode mode)
      : Base(out, /*allow_exceptions=*/false), max_depth_(max_depth), mode_(mode) {}

  bool null() { return skipped_ > 0 || Base::null(); }
  bool boolean(bool value) { return skipped_ > 0 || Base::boolean(value); }
  bool number_integer(Number value) { return skipped_ > 0 || Base::number_integer(value); }
  bool number_unsigned(Unsigned value) { return skipped_ > 0 || Base::number_unsigned(value); }
  bool number_float(Float value, const String& text) { return skipped_ > 0 || Base::number_float(value, text); }
  bool string(String& value) { return skipped_ > 0 || Base::string(value); }
  bool binary(Binary& value) { return skipped_ > 0 || Base::binary(value); }
  bool key(String& value) {
    if (skipped_ > 0) return true;
    if (mode_ == Mode::Strict && !open_keys_.back().insert(value).second) {
      duplicate_key_ = value;
      return false;
    }
    return Base::key(value);
  }
  bool start_object(std::size_t size) {
    if (!enter()) return false;
    if (skipped_ > 0) return true;
    if (mode_ == Mode::Strict) open_keys_.emplace_back();
    return Base::start_object(size);
  }
  bool start_array(std::size_t size) { return enter() && (skipped_ > 0 || Base::start_array(size)); }
  bool end_object() {
    if (leave()) return true;
    if (mode_ == Mode::Strict) open_keys_.pop_back();
    return Base::end_object();
  }
  bool end_array() { return leave() || Base::end_array(); }
  template <typename Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    reader_message_ = error.what();
    return Base::parse_error(position, token, error);
  }

  [[nodiscard]] bool too_deep() const noexcept { return too_deep_; }
  [[nodiscard]] const std::optional<std::string>& duplicate_key() const noexcept { return duplicate_key_; }
  [[nodiscard]] const std::string& reader_message() const noexcept { return reader_message_; }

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
    if (mode_ != Mode::Skip) return false;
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
  Mode mode_;
  int depth_ = 0;
  int skipped_ = 0;  // nesting inside the value being skipped
  bool too_deep_ = false;
  std::vector<std::set<String>> open_keys_;  // strict: the keys of each open object, innermost last
  std::optional<std::string> duplicate_key_;
  std::string reader_message_;
};

template <typename Json>
std::expected<Json, JsonFault> read_bounded(std::string_view text, int max_depth, Mode mode) noexcept {
  try {
    Json out;
    BoundedBuilder<Json> builder(out, max_depth, mode);
    const bool read = Json::sax_parse(text.begin(), text.end(), &builder);
    if (builder.too_deep() && mode != Mode::Skip) return std::unexpected(JsonFault::TooDeep);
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
  return read_bounded<nlohmann::json>(text, max_depth, Mode::Stop);
}

std::expected<nlohmann::ordered_json, JsonFault> read_ordered_json(std::string_view text, int max_depth) noexcept {
  return read_bounded<nlohmann::ordered_json>(text, max_depth, Mode::Stop);
}

std::optional<nlohmann::json> read_json_skipping_deep(std::string_view text, int max_depth) noexcept {
  auto read = read_bounded<nlohmann::json>(text, max_depth, Mode::Skip);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::expected<nlohmann::json, std::string> read_json_strict(std::string_view text, int max_depth) noexcept {
  try {
    nlohmann::json out;
    BoundedBuilder<nlohmann::json> builder(out, max_depth, Mode::Strict);
    const bool read = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
    if (builder.too_deep()) return std::unexpected("the value " + json_fault_text(JsonFault::TooDeep, max_depth));
    if (builder.duplicate_key()) return std::unexpected("duplicate key \"" + *builder.duplicate_key() + "\"");
    if (!read || builder.is_errored()) {
      if (builder.reader_message().empty()) return std::unexpected(json_fault_text(JsonFault::NotJson, max_depth));
      return std::unexpected(builder.reader_message());
    }
    return out;
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace zephalt::core

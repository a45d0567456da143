/*
 * Wraps a caller's reason, moved rather than copied, in a Validation error.
 */
#include "zephalt/core/vocabulary_json.hpp"

namespace zephalt::core {

ZepError json_value_error(std::string reason) {
  return ZepError(ErrorKind::Validation, "invalid_json_value", std::move(reason));
}

}  // namespace zephalt::core

/*
 * Checks that the system credential store really works, by writing a random value, reading it back
 * and deleting it. The command path first limits how often this runs, then probes on a separate
 * thread, logs a failure, records the result as an event and answers with JSON. A store that fails
 * the probe is a normal answer with ok set to false; the command itself fails only when the check
 * can't run or be recorded. SecretText and the key rule used by the platform stores are also here.
 */
#include "zephalt/desktop/secure_store.hpp"

#include <string.h>  // explicit_bzero

#include <array>
#include <exception>
#include <future>

#include "platform/credential_store.hpp"
#include "platform/random.hpp"
#include "zephalt/base/ids.hpp"
#include "zephalt/base/log.hpp"
#include "zephalt/base/time.hpp"
#include "zephalt/core/events/payload.hpp"
#include "zephalt/core/runtime.hpp"
#include "zephalt/core/setup.hpp"

namespace zephalt::desktop {

namespace {

constexpr std::string_view kCommandsTarget = "zephalt_desktop_lib::commands";

// A new version-4 UUID in a buffer that is wiped when released.
SecretText new_probe_value() {
  std::array<std::uint8_t, 16> bytes{};
  platform::fill_random(bytes);
  // Bytes 6 and 8 carry the UUID's version and variant in their top bits, and the rest stays
  // random: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  SecretText value{core::uuid_to_string(bytes)};
  explicit_bzero(bytes.data(), bytes.size());
  return value;
}

core::ZepError check_too_soon_error() {
  return core::ZepError(core::ErrorKind::Validation, "check_too_soon",
                        "A credential store check just ran. Try again in a moment.");
}

}  // namespace

std::string SecureStoreError::text() const {
  switch (kind) {
    case SecureStoreErrorKind::InvalidKey:
      return "the secret key is invalid";
    case SecureStoreErrorKind::Unavailable:
      return "the system credential store is unavailable: " + message;
    case SecureStoreErrorKind::Rejected:
      return "the system credential store rejected the operation: " + message;
    case SecureStoreErrorKind::Mismatch:
      return "the stored secret could not be read back correctly";
  }
  return {};
}

std::string_view SecureStoreError::user_message() const noexcept {
  switch (kind) {
    case SecureStoreErrorKind::Unavailable:
      return "Your system credential store isn't available. Zephalt can't save provider credentials securely until "
             "it is.";
    case SecureStoreErrorKind::Rejected:
      return "Your system credential store refused access. Check that it's unlocked, then run the check again.";
    case SecureStoreErrorKind::InvalidKey:
    case SecureStoreErrorKind::Mismatch:
      break;
  }
  return "The credential store returned unexpected data. Run the check again; if it keeps failing, export "
         "diagnostics.";
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  // Without this test, assigning an object to itself would wipe its only copy. The old text is
  // wiped before the move because the string would drop or reuse its buffer without clearing it.
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

void SecretText::wipe() noexcept {
  // Must come before clear(), which sets the size to zero and would leave nothing to overwrite.
  // explicit_bzero is used because a plain memset may be optimised away.
  if (!text_.empty()) explicit_bzero(text_.data(), text_.size());
  text_.clear();
}

// Accepts non-empty keys of lowercase ASCII letters, digits and . _ : - only. For example
// "a.b:c-1" passes, while "Key" fails at its capital letter.
bool valid_secret_key(std::string_view key) noexcept {
  if (key.empty()) return false;
  for (const char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

CredentialStore& system_credential_store() {
  static const std::unique_ptr<CredentialStore> store =
      platform::open_credential_store(std::string(core::kAppIdentifier), kSecureStoreCallLimit);
  return *store;
}

std::expected<void, SecureStoreError> probe_secure_store(CredentialStore& store) {
  static std::mutex probe_lock;
  // All probes share one key, so two running at once could overwrite or delete each other's value
  // and report a false mismatch.
  std::lock_guard hold(probe_lock);
  if (!valid_secret_key(kProbeKey)) return std::unexpected(SecureStoreError{SecureStoreErrorKind::InvalidKey, {}});
  // A store that can't be used without a prompt (or doesn't answer at all) is known in moments.
  if (auto ready = store.ready(); !ready) return std::unexpected(std::move(ready).error());
  SecretText value = new_probe_value();
  if (auto stored = store.store_secret(kProbeKey, value.view()); !stored) {
    // A write that failed late (cut off at the time limit) may still have landed: remove it.
    (void)store.delete_secret(kProbeKey);
    return std::unexpected(std::move(stored).error());
  }
  auto read = store.read_secret(kProbeKey);
  // The deletion comes before the read result is examined, so a failed read still has its probe
  // entry removed. If both fail, the read error is the one reported.
  auto removed = store.delete_secret(kProbeKey);
  if (!read) return std::unexpected(std::move(read).error());
  if (!removed) return std::unexpected(std::move(removed).error());
  if (!read->has_value() || (*read)->view() != value.view()) {
    return std::unexpected(SecureStoreError{SecureStoreErrorKind::Mismatch, {}});
  }
  return {};
}

CommandResult check_secure_store(AppState& state, CredentialStore& store) {
  auto core = state.core();
  if (!core) return std::unexpected(std::move(core).error());
  {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(state.secure_store_check_mutex);
    // The time is stored before the probe runs, so a second caller is refused while the first is
    // still working, and failed probes use up the interval too. A caller that waited for the lock
    // may hold an older time than the stored one; the negative difference also counts as too soon.
    if (state.last_secure_store_check && now - *state.last_secure_store_check < kSecureStoreCheckInterval) {
      return std::unexpected(unlogged(check_too_soon_error()));
    }
    state.last_secure_store_check = now;
  }

  std::expected<void, SecureStoreError> outcome;
  try {
    auto task = std::async(std::launch::async, [&store] { return probe_secure_store(store); });
    // get() blocks until the probe ends, which keeps the captured store reference valid, and
    // rethrows anything the probe threw into the handler below.
    outcome = task.get();
  } catch (const std::exception& failure) {
    return std::unexpected(log_command_failure(
        "secure_store_check",
        core::ZepError(core::ErrorKind::Internal, "check_interrupted", "The credential store check was interrupted.")
            .with_cause(core::TextCause(failure.what()))));
  }
  if (!outcome) {
    core::log::warn(kCommandsTarget, "secure_store.check_failed",
                    {{"backend", kSecureStoreBackend}, {"error", outcome.error().text()}});
  }
  auto recorded = core::EventLog::record(
      **core,
      core::events::NewEvent{core::events::EventCorrelation{},
                             core::events::SecureStoreChecked{outcome.has_value(), std::string(kSecureStoreBackend)},
                             core::events::EventSource::Core});
  if (!recorded) return std::unexpected(log_command_failure("secure_store_check", std::move(recorded).error()));

  nlohmann::ordered_json answer;
  answer["ok"] = outcome.has_value();
  answer["backend"] = kSecureStoreBackend;
  answer["checkedAt"] = core::now_timestamp();
  // The caller gets null or the friendly message; the detailed error text goes only to the log.
  answer["message"] =
      outcome ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(outcome.error().user_message());
  return answer;
}

CommandResult secure_store_check(AppState& state, const CommandCall& /*call*/) {
  return check_secure_store(state, system_credential_store());
}

}  // namespace zephalt::desktop

#pragma once
// The credential store and its self-check. Provider credentials live in the system's credential
// store (the desktop's Secret Service); every entry is addressed by the application identifier and
// a key. The self-check writes a random value under a fixed probe key, reads it back, removes it
// and compares, then records the outcome as "secure_store.checked".

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zephalt/desktop/app_state.hpp"
#include "zephalt/desktop/command.hpp"

namespace zephalt::desktop {

// The backend name given with every result, event and warning.
inline constexpr std::string_view kSecureStoreBackend = "Secret Service";
// The key of the self-check's entry.
inline constexpr std::string_view kProbeKey = "diagnostics:probe";
// The shortest time between the starts of two accepted checks.
inline constexpr std::chrono::seconds kSecureStoreCheckInterval{2};
// The longest any single call to the store may take; a prompting store that has not answered by
// then counts as unavailable.
inline constexpr std::chrono::seconds kSecureStoreCallLimit{20};
// How long the self-check waits to learn whether a store answers at all and can take an entry
// without asking the user; only a store past that point may keep it for the longer limit above.
inline constexpr std::chrono::seconds kSecureStoreReadyLimit{2};

enum class SecureStoreErrorKind : std::uint8_t { InvalidKey, Unavailable, Rejected, Mismatch };

struct SecureStoreError {
  SecureStoreErrorKind kind = SecureStoreErrorKind::Rejected;
  std::string message;  // the store's own text (Unavailable, Rejected)

  // "the secret key is invalid", "the system credential store is unavailable: <message>", ...
  [[nodiscard]] std::string text() const;
  // What the page shows for this failure.
  [[nodiscard]] std::string_view user_message() const noexcept;

  friend bool operator==(const SecureStoreError&, const SecureStoreError&) = default;
};

// Secret text whose bytes are overwritten with zeros when it is released.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  ~SecretText() { wipe(); }
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  [[nodiscard]] std::string_view view() const noexcept { return text_; }
  // Overwrites the text with zeros and empties it.
  void wipe() noexcept;

 private:
  std::string text_;
};

// True when the key consists only of "a"-"z", "0"-"9", ".", "_", ":" and "-" (and is not empty).
[[nodiscard]] bool valid_secret_key(std::string_view key) noexcept;

// The entries of the application in a credential store.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Writes the secret, replacing any earlier one.
  [[nodiscard]] virtual std::expected<void, SecureStoreError> store_secret(std::string_view key,
                                                                           std::string_view secret) = 0;
  // The secret, or nothing when the entry does not exist.
  [[nodiscard]] virtual std::expected<std::optional<SecretText>, SecureStoreError> read_secret(
      std::string_view key) = 0;
  // Removes the entry; true when one existed.
  [[nodiscard]] virtual std::expected<bool, SecureStoreError> delete_secret(std::string_view key) = 0;
  // Whether the store answers and can take an entry without asking the user first; a store that
  // does not answer, has no default collection or keeps it locked fails here within
  // kSecureStoreReadyLimit instead of waiting on a prompt.
  [[nodiscard]] virtual std::expected<void, SecureStoreError> ready() { return {}; }
};

// The system's credential store for this application (process-wide, safe from any thread).
[[nodiscard]] CredentialStore& system_credential_store();

// One probe: write, read back, remove and compare. Probes of the process never overlap.
[[nodiscard]] std::expected<void, SecureStoreError> probe_secure_store(CredentialStore& store);

// The check against a given store: throttled, probed off the calling thread, logged when the store
// failed, recorded, answered as {ok, backend, checkedAt, message}.
[[nodiscard]] CommandResult check_secure_store(AppState& state, CredentialStore& store);

// No arguments; the check against the system's store. Runs on the worker pool.
[[nodiscard]] CommandResult secure_store_check(AppState& state, const CommandCall& call);

}  // namespace zephalt::desktop

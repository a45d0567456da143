/*
 * Collects what an assessment gathers and applies the rules that go with each kind of finding.
 * Reasons and hosts are kept free of duplicates by TextIndex, a hash index that trails the vector
 * it is asked about and catches up during a lookup. add_path turns one PathCheck into scopes,
 * reasons and flags. finish() has to come after the last addition, as it sorts the scopes and
 * settles not_grantable.
 */
#include "zephalt/permissions/assessment.hpp"

#include <algorithm>

#include "platform/unicode_case.hpp"
#include "text.hpp"
#include "zephalt/permissions/paths.hpp"

namespace zephalt::permissions {

PathCheck PathCheck::outside_path(std::string_view text) {
  PathCheck check;
  check.outside = true;
  check.shown_path = std::string(detail::first_chars(text, kMaxShownPathChars));
  check.secret = is_secret_path(check.shown_path);
  return check;
}

// Builds on outside_path, so a rejected path counts as outside and add_path passes its sentence on
// as a reason.
PathCheck PathCheck::reject(std::string_view text, std::string_view sentence) {
  PathCheck check = outside_path(text);
  check.reason = std::string(sentence);
  return check;
}

void ScopesAndReasons::add_scope(Scope scope) {
  if (!has_scope(scope)) scopes.push_back(scope);
}

bool ScopesAndReasons::has_scope(Scope scope) const noexcept {
  return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
}

// Open addressing with linear probing. The table starts at 32 slots and doubles, so its size stays
// a power of two, as the mask needs. It is never more than half full, so a probe always meets an
// empty slot: the 17th entry gives 34 > 32 and grows it to 64.
void TextIndex::take_in(std::size_t hash, std::size_t index) {
  if ((filled_ + 1) * 2 > slots_.size()) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(32, old.size() * 2), Slot{});
    filled_ = 0;
    for (const Slot& slot : old) {
      if (slot.index != kEmpty) take_in(slot.hash, slot.index);
    }
  }
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = hash & mask;
  while (slots_[at].index != kEmpty) at = (at + 1) & mask;
  slots_[at] = Slot{hash, index};
  ++filled_;
}

bool TextIndex::contains(const std::vector<std::string>& texts, std::string_view text) {
  // Short lists are walked: hashing costs more than a few comparisons.
  constexpr std::size_t kWalked = 8;
  if (texts.size() <= kWalked) return std::find(texts.begin(), texts.end(), text) != texts.end();
  const std::hash<std::string_view> hash;
  // The index is rebuilt when the vector's buffer moved, the list shrank or the last covered text
  // changed. Apart from that it relies on texts only being appended.
  if (texts.data() != data_ || covered_ > texts.size() || (covered_ > 0 && hash(texts[covered_ - 1]) != last_)) {
    slots_.clear();
    filled_ = 0;
    covered_ = 0;
    data_ = texts.data();
  }
  for (; covered_ < texts.size(); ++covered_) take_in(last_ = hash(texts[covered_]), covered_);
  // Only the texts of the same hash are compared.
  const std::size_t wanted = hash(text);
  // More than eight texts have been taken in by now, so slots_ isn't empty and the mask is valid.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = wanted & mask; slots_[at].index != kEmpty; at = (at + 1) & mask) {
    if (slots_[at].hash == wanted && texts[slots_[at].index] == text) return true;
  }
  return false;
}

void ScopesAndReasons::add_reason(std::string_view text) {
  if (!reason_index.contains(reasons, text)) reasons.emplace_back(text);
}

void ScopesAndReasons::add_reason_owned(std::string&& text) {
  if (!reason_index.contains(reasons, text)) reasons.push_back(std::move(text));
}

namespace {
void add_unique_host(std::vector<std::string>& hosts, TextIndex& index, std::string host) {
  if (!index.contains(hosts, host)) hosts.push_back(std::move(host));
}
}  // namespace

void ActionAssessment::add_host(std::string host) { add_unique_host(hosts, host_index, std::move(host)); }
void CommandAnalysis::add_host(std::string host) { add_unique_host(hosts, host_index, std::move(host)); }

void ActionAssessment::add_path(PathCheck check, bool write_or_delete) {
  if (check.outside) {
    add_scope(Scope::FilesystemOutsideWorkspace);
    if (check.reason) add_reason(*check.reason);
  }
  if (check.unanalysable) opaque = true;
  if (check.network_share) add_scope(Scope::NetworkOther);
  if (check.secret) {
    add_scope(Scope::CredentialsAccess);
    add_reason_owned(check.shown_path + " may contain credentials.");
  }
  // This blocks a grant even when nothing is opaque. A read inside .git doesn't trigger it here.
  if (write_or_delete && check.inside_git) {
    add_scope(Scope::TerminalExecute);
    not_grantable = true;
    add_reason("Changing files inside .git can make Git run code.");
  }
  paths.push_back(std::move(check));
}

void ActionAssessment::sort_scopes() {
  std::sort(scopes.begin(), scopes.end());
  scopes.erase(std::unique(scopes.begin(), scopes.end()), scopes.end());
}

void ActionAssessment::finish() {
  // An assessment without scopes is treated as running unknown code, not as needing nothing.
  if (scopes.empty()) {
    add_scope(Scope::TerminalExecute);
    opaque = true;
  }
  sort_scopes();
  if (opaque) not_grantable = true;
}

void CommandAnalysis::note_opaque(std::string_view detail) {
  opaque = true;
  std::string reason = "The command ";
  reason += detail;
  reason += ", so Zephalt can't see everything it will do.";
  add_reason_owned(std::move(reason));
}

std::string lowercase_first(std::string_view text) {
  if (text.empty()) return {};
  // Only the first code point changes; pos then marks where the untouched rest begins, so "Runs
  // ls" gives "runs ls". Bytes that can't be decoded are copied as they are.
  std::size_t pos = 0;
  const char32_t first = detail::decode_utf8(text, pos);
  std::string out;
  if (first == detail::kInvalidCodePoint) {
    out.assign(text.substr(0, pos));
  } else if (first == 0x130) {
    // Capital I with dot above lower-cases to two code points.
    out = "i\xCC\x87";
  } else {
    detail::append_utf8(out, platform::simple_lowercase(first));
  }
  out += text.substr(pos);
  return out;
}

}  // namespace zephalt::permissions

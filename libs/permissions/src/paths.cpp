#include "zephalt/permissions/paths.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "text.hpp"

namespace zephalt::permissions {

namespace {

using detail::ascii_lower;

using core::is_ascii_letter;
bool is_any_separator(char c) noexcept { return c == '/' || c == '\\'; }

bool is_separator(PathPlatform platform, char c) noexcept {
  return platform == PathPlatform::Windows ? is_any_separator(c) : c == '/';
}

char separator_of(PathPlatform platform) noexcept { return platform == PathPlatform::Windows ? '\\' : '/'; }

// A path taken apart by the platform's rules, read one component at a time: an optional drive
// ("C:"), whether it starts at a root, and its non-empty components as views into the text.
class ComponentReader {
 public:
  ComponentReader(PathPlatform platform, std::string_view path) : platform_(platform), path_(path) {
    if (platform == PathPlatform::Windows && path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') {
      drive_ = path.substr(0, 2);
      at_ = 2;
    }
    rooted_ = at_ < path.size() && is_separator(platform, path[at_]);
  }
  [[nodiscard]] std::string_view drive() const { return drive_; }
  [[nodiscard]] bool rooted() const { return rooted_; }
  // The next component, or none at the end.
  std::optional<std::string_view> next() {
    while (at_ < path_.size() && is_separator(platform_, path_[at_])) ++at_;
    if (at_ >= path_.size()) return std::nullopt;
    const std::size_t begin = at_;
    while (at_ < path_.size() && !is_separator(platform_, path_[at_])) ++at_;
    return path_.substr(begin, at_ - begin);
  }

 private:
  PathPlatform platform_;
  std::string_view path_;
  std::string_view drive_;
  bool rooted_ = false;
  std::size_t at_ = 0;
};

// The non-empty pieces between "/" and "\\" characters, read one at a time.
class PieceReader {
 public:
  explicit PieceReader(std::string_view text) : text_(text) {}
  std::optional<std::string_view> next() {
    while (at_ < text_.size() && is_any_separator(text_[at_])) ++at_;
    if (at_ >= text_.size()) return std::nullopt;
    const std::size_t begin = at_;
    while (at_ < text_.size() && !is_any_separator(text_[at_])) ++at_;
    return text_.substr(begin, at_ - begin);
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// The text equals a lower-case ASCII name but for ASCII case.
constexpr bool same_as_lower(std::string_view text, std::string_view lower) noexcept {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (core::ascii_lower(text[i]) != lower[i]) return false;
  }
  return true;
}

// A path in its joined form: the drive, the root separator and the components joined by the
// platform's separator; with the size of the drive and root, and the number of components.
struct JoinedPath {
  std::string text;
  std::size_t prefix = 0;
  std::size_t count = 0;
};

JoinedPath rejoin_path(PathPlatform platform, std::string_view path) {
  ComponentReader reader(platform, path);
  const char sep = separator_of(platform);
  JoinedPath out;
  out.text.reserve(path.size() + 1);
  out.text += reader.drive();
  if (reader.rooted()) out.text += sep;
  out.prefix = out.text.size();
  while (const auto comp = reader.next()) {
    if (out.count++ > 0) out.text += sep;
    out.text += *comp;
  }
  return out;
}

PathCheck rejected(std::string_view text, std::string_view sentence, bool unanalysable = false) {
  PathCheck check = PathCheck::reject(text, sentence);
  check.unanalysable = unanalysable;
  return check;
}

// Rows that judge a resolved path: the secret flag comes from the whole trimmed text.
PathCheck rejected_whole(std::string_view text, std::string_view sentence) {
  // PathCheck::reject with the secret flag of the whole text in place of the shown part's.
  PathCheck check;
  check.outside = true;
  check.shown_path = std::string(detail::first_chars(text, kMaxShownPathChars));
  check.reason = std::string(sentence);
  check.secret = is_secret_path(text);
  return check;
}

bool is_invisible(char32_t cp) noexcept {
  if (cp == detail::kInvalidCodePoint) return true;
  // A TAB passes, and so does a soft hyphen: a file name may carry one.
  if (cp == 0x09 || cp == 0x00AD) return false;
  return core::is_control_char(cp) || core::is_invisible_char(cp);
}

bool names_reserved_device(std::string_view component) {
  std::string_view stem = component.substr(0, component.find('.'));
  const std::string lowered = ascii_lower(detail::trim_unicode_end(stem));
  static constexpr std::array<std::string_view, 7> kNames{"con", "prn", "aux", "nul", "conin$", "conout$", "clock$"};
  if (std::find(kNames.begin(), kNames.end(), lowered) != kNames.end()) return true;
  if (!lowered.starts_with("com") && !lowered.starts_with("lpt")) return false;
  std::size_t pos = 3;
  if (pos >= lowered.size()) return false;
  const char32_t last = detail::decode_utf8(lowered, pos);
  if (pos != lowered.size()) return false;
  return (last >= '0' && last <= '9') || last == 0xB9 || last == 0xB2 || last == 0xB3;
}

std::optional<std::string_view> windows_name_problem(std::string_view trimmed) {
  const auto comps = split_path(trimmed);
  for (std::size_t i = 0; i < comps.size(); ++i) {
    const std::string_view comp = comps[i];
    const bool drive = i == 0 && comp.size() == 2 && is_ascii_letter(comp[0]) && comp[1] == ':';
    if (!drive && comp.find(':') != std::string_view::npos) return path_reason::kStream;
    if (names_reserved_device(comp)) return path_reason::kReservedDevice;
    if (comp != "." && comp != ".." && (comp.back() == '.' || comp.back() == ' ')) return path_reason::kTrailingDot;
  }
  return std::nullopt;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) { return detail::trim_unicode(text); }

std::vector<std::string_view> split_path(std::string_view text) {
  std::vector<std::string_view> out;
  out.reserve(static_cast<std::size_t>(std::count_if(text.begin(), text.end(), is_any_separator)) + 1);
  PieceReader pieces(text);
  while (const auto piece = pieces.next()) out.push_back(*piece);
  return out;
}

bool mentions_environment(std::string_view text) {
  if (text.starts_with('~')) return true;
  if (text.find_first_of("$`") != std::string_view::npos) return true;
  for (std::size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 1)) {
    std::size_t j = i + 1;
    while (j < text.size() && (is_ascii_letter(text[j]) || (text[j] >= '0' && text[j] <= '9') || text[j] == '_')) ++j;
    if (j > i + 1 && j < text.size() && text[j] == '%') return true;
  }
  return false;
}

bool looks_absolute(std::string_view text) {
  const std::string_view t = detail::trim_unicode(text);
  if (t.empty()) return false;
  if (is_any_separator(t[0])) return true;
  return t.size() >= 2 && is_ascii_letter(t[0]) && t[1] == ':';
}

bool has_git_component(const std::vector<std::string_view>& components) {
  return std::any_of(components.begin(), components.end(),
                     [](std::string_view c) { return detail::iequals_ascii(c, ".git"); });
}

bool has_short_name_component(const std::vector<std::string_view>& components) {
  return std::any_of(components.begin(), components.end(), [](std::string_view c) {
    const auto tilde = c.find('~');
    return tilde != std::string_view::npos && tilde + 1 < c.size() && c[tilde + 1] >= '0' && c[tilde + 1] <= '9';
  });
}

bool is_secret_path(std::string_view text) {
  // The names are compared without regard to ASCII case, the folders on every piece before the last.
  static constexpr std::array<std::string_view, 7> kFolders{".ssh",  ".aws",    ".gnupg",         ".azure",
                                                            ".kube", ".docker", ".password-store"};
  PieceReader pieces(text);
  std::optional<std::string_view> last = pieces.next();
  if (!last) return false;
  bool in_secret_folder = false;
  while (const auto piece = pieces.next()) {
    const std::string_view folder = *last;
    last = piece;
    if (in_secret_folder || folder.size() < 4 || folder[0] != '.') continue;
    in_secret_folder =
        std::any_of(kFolders.begin(), kFolders.end(), [&](std::string_view f) { return same_as_lower(folder, f); });
  }
  const std::string_view name = *last;
  const auto is = [&](std::string_view lower) { return same_as_lower(name, lower); };

  if (is(".env")) return true;
  if (detail::istarts_with_ascii(name, ".env.") && !is(".env.dist") && !is(".env.sample") && !is(".env.example") &&
      !is(".env.template")) {
    return true;
  }
  if (in_secret_folder) return true;
  static constexpr std::array<std::string_view, 23> kFiles{".npmrc",           ".pypirc",
                                                           ".netrc",           "_netrc",
                                                           ".git-credentials", ".pgpass",
                                                           ".htpasswd",        "credentials",
                                                           "credentials.json", "credentials.toml",
                                                           "credentials.yml",  "credentials.yaml",
                                                           "id_rsa",           "id_dsa",
                                                           "id_ecdsa",         "id_ed25519",
                                                           "hosts.yml",        "secrets.json",
                                                           "secrets.yml",      "secrets.yaml",
                                                           "secrets.toml",     "service-account.json",
                                                           "keychain-db"};
  if (std::any_of(kFiles.begin(), kFiles.end(), is)) return true;
  static constexpr std::array<std::string_view, 10> kExtensions{".pem", ".key",  ".p12", ".pfx", ".keystore",
                                                                ".jks", ".kdbx", ".ppk", ".asc", ".gpg"};
  // Each extension holds one dot, its first character: the name ends in it when the name's part
  // from its last dot is it.
  static_assert(std::ranges::all_of(kExtensions, [](std::string_view ext) { return ext.rfind('.') == 0; }));
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view extension = name.substr(dot);
  return std::any_of(kExtensions.begin(), kExtensions.end(),
                     [&](std::string_view ext) { return same_as_lower(extension, ext); });
}

std::string normalize_lexically(PathPlatform platform, std::string_view path) {
  ComponentReader reader(platform, path);
  const char sep = separator_of(platform);
  JoinedPath out;
  out.text += reader.drive();
  if (reader.rooted()) out.text += sep;
  out.prefix = out.text.size();
  while (const auto comp = reader.next()) {
    if (*comp == ".") continue;
    if (*comp == "..") {
      if (out.count > 0) {
        --out.count;
        out.text.resize(out.count == 0 ? out.prefix : out.text.rfind(sep));
      }
      continue;
    }
    if (out.count++ > 0) out.text += sep;
    out.text += *comp;
  }
  return std::move(out.text);
}

std::optional<std::string> resolve_existing(const PathContext& ctx, std::string_view path) {
  ComponentReader input(ctx.platform, path);
  const char sep = separator_of(ctx.platform);
  // The path resolved so far, in its joined form.
  JoinedPath acc;
  acc.text += input.drive();
  if (input.rooted()) acc.text += sep;
  acc.prefix = acc.text.size();
  const auto take_canonical = [&]() -> bool {
    auto canonical = ctx.fs->canonical(acc.text);
    if (!canonical) return false;
    acc = rejoin_path(ctx.platform, *canonical);
    return true;
  };
  bool canonical_taken = false;
  // The number of components of acc up to a name that does not exist, while that name is in acc:
  // nothing below a missing name exists either, so the file system is not asked about it.
  std::size_t missing_depth = 0;
  while (const auto comp = input.next()) {
    if (*comp == ".") continue;
    if (!canonical_taken) {
      if (!take_canonical()) return std::nullopt;
      canonical_taken = true;
    }
    if (*comp == "..") {
      if (acc.count > 0) {
        --acc.count;
        acc.text.resize(acc.count == 0 ? acc.prefix : acc.text.rfind(sep));
      }
      if (acc.count < missing_depth) missing_depth = 0;
      continue;
    }
    if (acc.count++ > 0) acc.text += sep;
    acc.text += *comp;
    if (missing_depth != 0) continue;
    // acc is resolved up to this name: only a link can lead elsewhere.
    if (const std::optional<bool> link = ctx.fs->link_status(acc.text)) {
      if (*link && !take_canonical()) return std::nullopt;
    } else {
      missing_depth = acc.count;
    }
  }
  if (!canonical_taken) {
    if (!take_canonical()) return std::nullopt;
  }
  return std::move(acc.text);
}

std::optional<std::string> resolve_lexical(const PathContext& ctx, std::optional<std::string_view> path) {
  if (!path) return std::nullopt;
  ComponentReader input(ctx.platform, *path);
  const char sep = separator_of(ctx.platform);
  // The longest prefix that exists (the path holds no "..", so the first missing name ends it).
  std::string prefix(input.drive());
  if (input.rooted()) prefix += sep;
  std::size_t existing_size = prefix.size();
  std::optional<std::string_view> missing;
  for (bool first = true; (missing = input.next()); first = false) {
    if (!first) prefix += sep;
    prefix += *missing;
    if (!ctx.fs->exists(prefix)) break;
    existing_size = prefix.size();
  }
  prefix.resize(existing_size);
  auto canonical = ctx.fs->canonical(prefix);
  if (!canonical) return std::nullopt;
  // The canonical prefix, then the names from the first missing one on as written.
  JoinedPath out = rejoin_path(ctx.platform, *canonical);
  for (; missing; missing = input.next()) {
    if (out.count++ > 0) out.text += sep;
    out.text += *missing;
  }
  return std::move(out.text);
}

std::string base_folder_path(std::string_view text) {
  if (text.size() >= 7 && (text.starts_with("\\\\?\\") || text.starts_with("//?/")) && is_ascii_letter(text[4]) &&
      text[5] == ':' && is_any_separator(text[6])) {
    text.remove_prefix(4);
  }
  return std::string(text);
}

std::optional<std::string> relative_shown_path(PathPlatform platform, std::string_view root, std::string_view path) {
  ComponentReader r(platform, root);
  ComponentReader p(platform, path);
  if (r.drive() != p.drive() || r.rooted() != p.rooted()) return std::nullopt;
  while (const auto rc = r.next()) {
    const auto pc = p.next();
    if (!pc || *pc != *rc) return std::nullopt;
  }
  std::string out;
  bool first = true;
  while (const auto pc = p.next()) {
    if (!first) out += '/';
    out += *pc;
    first = false;
  }
  return out;
}

PathCheck check_path(const PathContext& ctx, std::optional<std::string_view> workspace_root,
                     std::optional<std::string_view> base_folder, std::string_view text) {
  using namespace path_reason;
  const bool windows = ctx.platform == PathPlatform::Windows;

  // Step 1: trimming and size.
  const std::string_view trimmed = detail::trim_unicode(text);
  if (trimmed.empty()) return rejected(trimmed, kEmpty, true);
  if (trimmed.size() > kMaxPathBytes) {
    PathCheck check = rejected(kVeryLongPath, kTooLong, true);
    check.secret = false;
    return check;
  }

  // Step 2: control and invisible characters (and bytes that are not UTF-8).
  for (std::size_t pos = 0; pos < trimmed.size();) {
    // Printable ASCII is neither.
    if (core::is_printable_ascii(trimmed[pos])) {
      ++pos;
      continue;
    }
    if (is_invisible(detail::decode_utf8(trimmed, pos))) return rejected(trimmed, kControl, true);
  }

  // Step 3: the environment and the home folder.
  if (mentions_environment(trimmed)) return rejected(trimmed, kEnvironment);

  // Step 4: namespace and share prefixes, compared with "\" for both separators (they lie in
  // the first eight characters).
  std::string slashed(trimmed.substr(0, 8));
  std::replace(slashed.begin(), slashed.end(), '/', '\\');
  const bool verbatim = slashed.starts_with("\\\\?\\");
  if (verbatim || slashed.starts_with("\\??\\")) {
    const std::string_view rest = trimmed.substr(4);
    if (detail::istarts_with_ascii(std::string_view(slashed).substr(4), "UNC\\")) {
      if (!windows) return rejected_whole(trimmed, kOutside);
      PathCheck check = rejected(trimmed, kNetworkShare);
      check.network_share = true;
      return check;
    }
    if (!verbatim || rest.size() < 3 || !is_ascii_letter(rest[0]) || rest[1] != ':' || !is_any_separator(rest[2])) {
      return rejected(trimmed, kDeviceNamespace, true);
    }
    return check_path(ctx, workspace_root, base_folder, rest);
  }
  if (slashed.starts_with("\\\\.\\")) return rejected(trimmed, kDevice, true);
  if (slashed.starts_with("\\\\")) {
    // Linux has no network shares in path names: a share form there names nothing inside the
    // workspace.
    if (!windows) return rejected_whole(trimmed, kOutside);
    PathCheck check = rejected(trimmed, kNetworkShare);
    check.network_share = true;
    return check;
  }

  // Step 5: names Windows reads differently (streams, devices, trailing dots and spaces).
  if (windows) {
    if (auto problem = windows_name_problem(trimmed)) return rejected(trimmed, *problem, true);
  }

  // Step 6: without a workspace every path is outside.
  if (!workspace_root) return rejected(trimmed, kNoWorkspace);

  // Step 7: the absolute path.
  const bool drive_form = trimmed.size() >= 2 && is_ascii_letter(trimmed[0]) && trimmed[1] == ':';
  std::string absolute;
  if (windows) {
    const auto comps = split_path(trimmed);
    const bool first_is_drive =
        !comps.empty() && comps[0].size() == 2 && is_ascii_letter(comps[0][0]) && comps[0][1] == ':';
    std::string whole(trimmed);
    std::replace(whole.begin(), whole.end(), '/', '\\');
    if (first_is_drive) {
      if (!drive_form || trimmed.size() <= 2 || !is_any_separator(trimmed[2])) return rejected(trimmed, kOtherDrive);
      absolute = std::move(whole);
    } else if (is_any_separator(trimmed[0])) {
      return rejected(trimmed, kNoDrive);
    } else {
      absolute = base_folder_path(base_folder ? *base_folder : *workspace_root);
      absolute += '\\';
      absolute += whole;
    }
  } else {
    // On Linux a drive-letter form names nothing inside the workspace.
    if (drive_form) return rejected_whole(trimmed, kOutside);
    if (trimmed[0] == '/') {
      absolute = std::string(trimmed);
    } else if (trimmed[0] == '\\') {
      return rejected(trimmed, kNoDrive);
    } else {
      absolute = std::string(base_folder ? *base_folder : *workspace_root);
      absolute += '/';
      absolute += trimmed;
    }
  }

  // Step 8: resolve lexically and on the real file system.
  // Without a ".." the lexical walk meets the same names the walk on the file system does, and
  // both end where the file system's does: the path is walked once.
  const auto raw = resolve_existing(ctx, absolute);
  bool names_parent = false;
  for (ComponentReader reader(ctx.platform, absolute); const auto comp = reader.next();) {
    if (*comp == "..") {
      names_parent = true;
      break;
    }
  }
  std::optional<std::string> lexical;
  if (names_parent) {
    lexical = resolve_lexical(ctx, normalize_lexically(ctx.platform, absolute));
    if (!lexical) return rejected_whole(trimmed, kUnresolved);
  }
  if (!raw) return rejected_whole(trimmed, kUnresolved);

  // Step 9: both must lie under the workspace root.
  auto relative = relative_shown_path(ctx.platform, *workspace_root, *raw);
  if (!relative || (names_parent && !relative_shown_path(ctx.platform, *workspace_root, *lexical))) {
    PathCheck check = rejected_whole(trimmed, kOutside);
    check.resolved_path = *raw;
    return check;
  }

  // Step 10: short names that cannot be verified.
  if (windows && has_short_name_component(split_path(*relative)) && !ctx.fs->exists(*raw)) {
    return rejected(trimmed, kShortName);
  }

  // Step 11: inside.
  PathCheck check;
  for (PieceReader pieces(*relative); const auto piece = pieces.next();) {
    if (detail::iequals_ascii(*piece, ".git")) {
      check.inside_git = true;
      break;
    }
  }
  check.secret = is_secret_path(*relative);
  check.shown_path = relative->empty() ? "." : *relative;
  check.relative_path = std::move(*relative);
  return check;
}

std::optional<std::string> resolve_command_path(const PathContext& ctx, std::optional<std::string_view> workspace_root,
                                                std::string_view text, const PathCheck& check) {
  if (workspace_root && check.relative_path && !check.outside) {
    std::string folder(*workspace_root);
    if (!check.relative_path->empty()) {
      const char sep = separator_of(ctx.platform);
      if (folder.empty() || !is_separator(ctx.platform, folder.back())) folder += sep;
      std::string rel = *check.relative_path;
      std::replace(rel.begin(), rel.end(), '/', sep);
      folder += rel;
    }
    return folder;
  }
  if (looks_absolute(text) && !mentions_environment(text)) return std::string(detail::trim_unicode(text));
  return std::nullopt;
}

}  // namespace zephalt::permissions

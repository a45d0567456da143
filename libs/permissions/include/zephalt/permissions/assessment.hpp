#pragma once
// What the engine knows about one action before any policy is applied: the scopes it touches, the
// sentences that explain them, the paths and hosts it names and whether it could be analysed.
// `ActionAssessment` is the finished result for one action; `CommandAnalysis` is the working record
// a command-line analysis fills. Both share the add operations, so a rule reads the same on either.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zephalt/permissions/file_system.hpp"
#include "zephalt/permissions/vocabulary.hpp"

namespace zephalt::permissions {

// The verdict on one path.
struct PathCheck {
  // Inside: the workspace-relative path with "/" ("." for the root). Otherwise the trimmed text cut
  // to 300 characters, or "(very long path)".
  std::string shown_path;
  std::optional<std::string> relative_path;  // only for a path inside the workspace
  // For a path found outside the workspace: where it leads once links, "." and ".." are resolved.
  std::optional<std::string> resolved_path;
  std::optional<std::string> reason;  // the rejection sentence
  bool outside = false;
  bool unanalysable = false;
  bool network_share = false;
  bool secret = false;
  bool inside_git = false;

  // Outside, with `shown_path` the first 300 characters of the text and `secret` from it.
  [[nodiscard]] static PathCheck outside_path(std::string_view text);
  // `outside_path` plus the sentence as its reason.
  [[nodiscard]] static PathCheck reject(std::string_view text, std::string_view sentence);

  bool operator==(const PathCheck&) const = default;
};

// Answers whether a list of texts holds a text without walking the whole list each time, so a
// line with thousands of distinct reasons or hosts is checked in linear time. It follows the
// list it is asked about: texts appended since the last question are taken in, and a list
// that was replaced or moved is taken in again.
class TextIndex {
 public:
  [[nodiscard]] bool contains(const std::vector<std::string>& texts, std::string_view text);

 private:
  // The hash of each text taken in and its index, in an open-addressed table of a power-of-two
  // size at most half full; an empty slot holds kEmpty as its index.
  struct Slot {
    std::size_t hash = 0;
    std::size_t index = kEmpty;
  };
  static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);
  void take_in(std::size_t hash, std::size_t index);
  std::vector<Slot> slots_;
  std::size_t filled_ = 0;
  const std::string* data_ = nullptr;
  std::size_t covered_ = 0;
  std::size_t last_ = 0;  // the hash of the last text taken in
};

// The scopes and reasons every rule writes, with their add operations.
struct ScopesAndReasons {
  std::vector<Scope> scopes;         // each at most once
  std::vector<std::string> reasons;  // each at most once, in order of first addition

  void add_scope(Scope scope);
  void add_reason(std::string_view text);
  void add_reason_owned(std::string&& text);
  [[nodiscard]] bool has_scope(Scope scope) const noexcept;

  TextIndex reason_index;
};

struct ActionAssessment : ScopesAndReasons {
  std::string fingerprint;
  std::vector<std::string> hosts;  // normalised host names, each at most once
  std::vector<PathCheck> paths;    // in the order checked
  TextIndex host_index;
  std::string grant_coverage;
  std::optional<std::string> command_text;
  bool opaque = false;
  bool not_grantable = false;

  void add_host(std::string host);
  // Applies a path check (`write_or_delete` for writes and deletes) and appends it to `paths`.
  void add_path(PathCheck check, bool write_or_delete);
  // No scope means "terminal.execute" and opaque; scopes sorted; opaque means not grantable.
  void finish();
  void sort_scopes();
};

// Where a command runs: unset (relative paths resolve against the workspace root), a known folder,
// or unknown (a relative path cannot be placed).
struct WorkingFolder {
  enum class State : std::uint8_t { Unset, Known, Unknown };
  State state = State::Unset;
  std::string path;  // when Known
  // Known and resolved on the file system to a folder inside the workspace, with no link left in
  // it: a folder change below it walks only the names it adds.
  bool resolved_inside = false;
  // With resolved_inside: a name of the path does not exist, so nothing below it does either.
  bool missing = false;

  [[nodiscard]] static WorkingFolder unset() { return {}; }
  [[nodiscard]] static WorkingFolder known(std::string folder) {
    return {State::Known, std::move(folder), false, false};
  }
  [[nodiscard]] static WorkingFolder unknown() { return {State::Unknown, {}, false, false}; }
  // The same folder, however it was reached.
  bool operator==(const WorkingFolder& other) const { return state == other.state && path == other.path; }
};

struct CommandAnalysis : ScopesAndReasons {
  std::vector<PathCheck> paths;
  std::vector<std::string> hosts;
  TextIndex host_index;
  bool opaque = false;
  // The line under analysis is PowerShell (the code of a PowerShell call, or a line on Windows),
  // so script blocks and expressions are read as such.
  bool powershell_line = false;
  WorkingFolder working_folder;
  std::optional<std::string> workspace_root;
  // The file system and platform rules every path check of this analysis uses.
  PathContext path_context;

  void add_host(std::string host);
  // Sets `opaque` and adds "The command <detail>, so Zephalt can't see everything it will do."
  void note_opaque(std::string_view detail);
};

// The text with its first character lower-cased by the Unicode rules; the rest unchanged.
[[nodiscard]] std::string lowercase_first(std::string_view text);

}  // namespace zephalt::permissions

/*
 * Keeps the project folders the user has opened as rows in the workspaces table, plus one app_meta
 * key that names the active one. A chosen folder is first validated and reduced to a canonical
 * path, which then decides whether a known row is reused or a new one inserted. Rows become
 * Workspace values in a single function, which also checks the disk for the folder. Opening and
 * removing write the change and its event in one transaction under the database lock and publish
 * the event after the commit.
 */
#include "zephalt/core/workspaces.hpp"

#include <utility>

#include "zephalt/base/ids.hpp"
#include "zephalt/base/log.hpp"
#include "zephalt/base/platform/fs.hpp"
#include "zephalt/base/platform/host.hpp"
#include "zephalt/base/time.hpp"
#include "zephalt/base/utf8.hpp"
#include "zephalt/core/app_meta.hpp"
#include "zephalt/core/events/store.hpp"
#include "zephalt/core/events/writer.hpp"
#include "zephalt/core/runtime.hpp"
#include "zephalt/core/terminals.hpp"
#include "zephalt/core/thread_runtime.hpp"

namespace zephalt::core {
namespace {

constexpr std::string_view kWorkspacesLogTarget = "zephalt_core::workspaces";

// The row reader takes columns by index, so the order in kWorkspaceColumns has to match
// workspace_from_row.
const std::string kListSql = std::string("SELECT ")
                                 .append(kWorkspaceColumns)
                                 .append(" FROM workspaces ORDER BY last_opened_at DESC, created_at DESC");
const std::string kGetSql = std::string("SELECT ").append(kWorkspaceColumns).append(" FROM workspaces WHERE id = ?1");
constexpr std::string_view kTerminalIdsSql = "SELECT id FROM terminals WHERE workspace_id = ?1";
constexpr std::string_view kFindByRootSql = "SELECT id FROM workspaces WHERE root_path = ?1";
constexpr std::string_view kTouchSql = "UPDATE workspaces SET last_opened_at = ?1 WHERE id = ?2";
constexpr std::string_view kInsertWorkspaceSql =
    "INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?4)";
constexpr std::string_view kDeleteWorkspaceSql = "DELETE FROM workspaces WHERE id = ?1";
constexpr std::string_view kDeleteMetaSql = "DELETE FROM app_meta WHERE key = ?1";

// The home folder in its canonical form (links resolved); as given when it cannot be resolved.
std::optional<std::filesystem::path> canonical_home() {
  std::optional<std::filesystem::path> home = platform::home_dir();
  if (!home) return std::nullopt;
  if (auto real = platform::canonical_path(*home)) return strip_verbatim_prefix(*real);
  return home;
}

// The result is a view into the caller's text, so the string behind it must outlive it;
// display_path keeps both strings as named locals for this.
std::string_view without_verbatim(std::string_view text) {
  if (text.starts_with("\\\\?\\")) text.remove_prefix(4);
  return text;
}

ZepError folder_too_broad() {
  return ZepError(ErrorKind::Validation, "folder_too_broad",
                  "Choose a project folder, not a whole drive or your home folder.");
}

}  // namespace

ZepError workspace_not_found_error() { return not_found_error("workspace"); }

ZepError threads_running_error() {
  return ZepError(ErrorKind::Validation, "threads_running", "Stop this workspace's threads before removing it.");
}

nlohmann::ordered_json Workspace::to_json() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["id"] = id;
  // A folder name may hold bytes that aren't UTF-8, and nlohmann's dump throws on those by
  // default. The display path was already converted when it was built.
  json["name"] = to_valid_utf8(name);
  // The stored root keeps the bytes that reopen the folder; the page gets its text.
  json["rootPath"] = to_valid_utf8(root_path);
  json["displayPath"] = display_path;
  json["createdAt"] = created_at;
  json["lastOpenedAt"] = last_opened_at;
  json["activeTerminalId"] =
      active_terminal_id ? nlohmann::ordered_json(*active_terminal_id) : nlohmann::ordered_json(nullptr);
  json["available"] = available;
  return json;
}

// The display path and the availability aren't columns; they are worked out from the disk at each
// read. A folder deleted since the last read therefore comes back as a workspace that isn't
// available, not as an error.
Result<Workspace> workspace_from_row(const Row& row) {
  Workspace workspace;
  workspace.id = ZEP_TRY(row.text(0));
  workspace.name = ZEP_TRY(row.text(1));
  workspace.root_path = ZEP_TRY(row.text(2));
  workspace.created_at = ZEP_TRY(row.text(3));
  workspace.last_opened_at = ZEP_TRY(row.text(4));
  workspace.active_terminal_id = ZEP_TRY(row.optional_text(5));
  workspace.display_path = display_path(workspace.root_path);
  workspace.available = platform::folder_exists(workspace.root_path);
  return workspace;
}

// Shortens the home folder for display. With home /home/bob, the path /home/bob/src becomes ~/src
// and /home/bob becomes ~, while /srv/app comes back whole.
std::string display_path(const std::filesystem::path& path) {
  const std::string text = to_valid_utf8(path.string());
  const std::optional<std::filesystem::path> home = canonical_home();
  if (!home) return text;
  // Both sides canonical, so that a home or a path reached through a link still compares equal.
  std::filesystem::path real = path;
  // A folder that is gone can't be resolved; its path is then compared as stored.
  if (auto resolved = platform::canonical_path(path)) real = strip_verbatim_prefix(*resolved);
  const std::string real_text = real.string();
  const std::string home_string = home->string();
  std::string_view home_text = without_verbatim(home_string);
  while (!home_text.empty() && (home_text.back() == '/' || home_text.back() == '\\')) home_text.remove_suffix(1);
  // A home of "/" is trimmed to nothing here and would otherwise match as a prefix of any path.
  if (home_text.empty()) return text;
  // Names on this platform are case-sensitive: only the home folder itself, spelled exactly,
  // becomes "~".
  const std::string_view stripped = without_verbatim(real_text);
  if (!stripped.starts_with(home_text)) return text;
  const std::string_view rest = stripped.substr(home_text.size());
  // The match has to end at a separator: /home/bobby starts with /home/bob but leaves "by", so it
  // is shown in full.
  if (!rest.empty() && rest.front() != '/' && rest.front() != '\\') return text;
  return to_valid_utf8("~" + std::string(rest));
}

// Turns \\?\UNC\server\share into \\server\share and \\?\C:\work into C:\work; a path without the
// prefix comes back unchanged.
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path) {
  const std::string text = path.string();
  // The UNC form is tested first because it also starts with the shorter prefix; the next line
  // alone would leave UNC\server\share, which no longer names the share.
  if (text.size() > 7 && text.starts_with("\\\\?\\UNC\\")) return std::filesystem::path("\\\\" + text.substr(8));
  if (text.size() >= 4 && text.starts_with("\\\\?\\")) return std::filesystem::path(text.substr(4));
  return path;
}

// Splits a path without changing the case of its parts, so /home/bob gives "/", "home" and "bob".
std::vector<std::string> folded_components(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const std::filesystem::path& part : path) parts.push_back(part.string());
  return parts;
}

bool components_equal(const std::vector<std::string>& a, const std::vector<std::string>& b) { return a == b; }

// Returns the canonical folder that open_workspace stores and looks up. Resolving comes before the
// other checks so that a link to "/" or to the home folder is refused just like the folder itself.
Result<std::filesystem::path> validate_workspace_folder(const std::filesystem::path& path) {
  auto resolved = platform::canonical_path(path);
  if (!resolved) {
    return fail(ZepError(ErrorKind::Filesystem, "folder_not_found", "That folder doesn't exist or can't be opened.")
                    .with_cause(std::move(resolved).error()));
  }
  if (!platform::folder_exists(*resolved)) {
    return fail(ZepError(ErrorKind::Filesystem, "not_a_folder", "Choose a folder, not a file."));
  }
  const std::filesystem::path folder = strip_verbatim_prefix(*resolved);

  if (!folder.has_relative_path()) return fail(folder_too_broad());  // "/" has no parent folder

  if (std::optional<std::filesystem::path> home_path = canonical_home()) {
    // A trailing separator leaves an empty last component; drop it so "/home/bob/" is the home folder.
    std::vector<std::string> home_parts = folded_components(*home_path);
    while (home_parts.size() > 1 && home_parts.back().empty()) home_parts.pop_back();
    const std::vector<std::string> folder_parts = folded_components(folder);
    // Only the home folder itself is refused here: with home /home/bob, the folder /home/bob/src
    // has one component more and passes.
    if (folder_parts.size() == home_parts.size() && components_equal(folder_parts, home_parts)) {
      return fail(folder_too_broad());
    }
  }
  return folder;
}

// Takes no lock, so the caller must already hold the database lock. An unknown id gives an empty
// optional, not an error.
Result<std::optional<Workspace>> get_workspace(Connection& conn, std::string_view id) {
  return conn.query_optional(kGetSql, {id}, [](const Row& row) { return workspace_from_row(row); });
}

Result<std::vector<Workspace>> list_workspaces(CoreRuntime& core) {
  DbLock db = core.lock_db();
  return db->query_all(kListSql, {}, [](const Row& row) { return workspace_from_row(row); });
}

Result<std::optional<Workspace>> active_workspace(CoreRuntime& core) {
  DbLock db = core.lock_db();
  auto id = ZEP_TRY(app_meta_get(*db, kMetaActiveWorkspaceId));
  // The result is empty both when no active id is stored and when the stored id no longer has a
  // row.
  if (!id) return std::nullopt;
  return get_workspace(*db, *id);
}

Result<Workspace> activate_workspace(CoreRuntime& core, std::string_view id) {
  ZEP_TRY(require_valid_id(id));
  DbLock db = core.lock_db();
  return events::write_transaction(*db, core.events(), [&](events::EventBatch& batch) -> Result<Workspace> {
    Connection& conn = batch.connection();
    // Read before the key is overwritten below, since the comparison further down needs the old
    // value.
    const auto previous = ZEP_TRY(app_meta_get(conn, kMetaActiveWorkspaceId));
    const auto changed = ZEP_TRY(conn.execute(kTouchSql, {now_timestamp(), id}));
    // The update doubles as the existence check: no changed row means no workspace has this id.
    if (changed == 0) return fail(workspace_not_found_error());
    ZEP_TRY(app_meta_set(conn, kMetaActiveWorkspaceId, id));
    auto record = ZEP_TRY(get_workspace(conn, id));
    if (!record) return fail(workspace_not_found_error());
    // Activating the workspace that is already active renews its last-opened time but records no
    // further opened event.
    if (!previous || *previous != id) {
      ZEP_TRY(batch.append_for_workspace(id, events::WorkspaceOpened{record->id, record->name}));
    }
    return std::move(*record);
  });
}

// Looks at threads that aren't archived and stops at the first live one. remove_workspace checks
// terminals only, so this check is a separate step for the caller.
Status require_no_live_threads(ThreadRuntime& threads, std::string_view workspace_id) {
  const auto listed = ZEP_TRY(threads.list(workspace_id, /*include_archived=*/false));
  for (const ThreadSummary& thread : listed) {
    switch (thread.status) {
      case ThreadStatus::Completed:
      case ThreadStatus::Failed:
      case ThreadStatus::Interrupted:
      case ThreadStatus::Offline:
        continue;
      // A status not listed above, including one added later, counts as live and gives the error.
      default:
        return fail(threads_running_error());
    }
  }
  return {};
}

Result<std::vector<std::string>> workspace_terminal_ids(Connection& conn, std::string_view workspace_id) {
  return conn.query_all(kTerminalIdsSql, {workspace_id}, [](const Row& row) { return row.text(0); });
}

Result<Workspace> open_workspace(CoreRuntime& core, const std::filesystem::path& chosen) {
  const std::filesystem::path root = ZEP_TRY(validate_workspace_folder(chosen));
  const std::string root_text = root.string();
  const std::string now = now_timestamp();

  bool created = false;
  Workspace record;
  {
    DbLock db = core.lock_db();
    auto tx = ZEP_TRY(Transaction::begin(*db));
    // The root is canonical, so reaching a known folder through a link finds its row instead of
    // adding a second one.
    auto known = ZEP_TRY(db->query_optional(kFindByRootSql, {root_text}, [](const Row& row) { return row.text(0); }));
    std::string id;
    if (known) {
      id = std::move(*known);
      ZEP_TRY(db->execute(kTouchSql, {now, id}));
    } else {
      created = true;
      id = new_id();
      // The name is shown and recorded, so it is text; the root keeps the folder's own bytes.
      const std::string name = to_valid_utf8(root.filename().string());
      ZEP_TRY(db->execute(kInsertWorkspaceSql, {id, name, root_text, now}));
    }
    ZEP_TRY(app_meta_set(*db, kMetaActiveWorkspaceId, id));
    auto found = ZEP_TRY(get_workspace(*db, id));
    if (!found) return fail(workspace_not_found_error());
    record = std::move(*found);
    events::EventPayload payload = created ? events::EventPayload(events::WorkspaceCreated{id, record.name})
                                           : events::EventPayload(events::WorkspaceOpened{id, record.name});
    auto envelope = ZEP_TRY(events::EventStore::append_for_workspace(*db, id, std::move(payload)));
    ZEP_TRY(tx.commit());
    // Published after the commit, so that listeners don't hear of a change that failed to reach
    // the database.
    core.events().publish(envelope);
  }
  log::info(kWorkspacesLogTarget, "workspace.opened", {{"workspace_id", record.id}, {"created", created}});
  return record;
}

Status remove_workspace(CoreRuntime& core, std::string_view id) {
  ZEP_TRY(require_valid_id(id));
  DbLock db = core.lock_db();
  auto tx = ZEP_TRY(Transaction::begin(*db));
  auto record = ZEP_TRY(get_workspace(*db, id));
  if (!record) return fail(workspace_not_found_error());
  // Collected up front because the ids are needed twice: for the running check and, after the
  // commit, to clear the registry.
  const std::vector<std::string> terminal_ids = ZEP_TRY(workspace_terminal_ids(*db, id));
  TerminalRegistry& registry = core.terminals();
  for (const std::string& terminal_id : terminal_ids) {
    if (registry.run_state(terminal_id) == TerminalStatus::Running) {
      return fail(ZepError(ErrorKind::Validation, "terminals_running",
                           "Close this workspace's running terminals before removing it."));
    }
  }
  ZEP_TRY(db->execute(kDeleteWorkspaceSql, {id}));
  // An unset key compares unequal to the id, so the key is deleted only when it names the
  // workspace being removed.
  if (auto active = ZEP_TRY(app_meta_get(*db, kMetaActiveWorkspaceId)); active == id) {
    ZEP_TRY(db->execute(kDeleteMetaSql, {kMetaActiveWorkspaceId}));
  }
  auto envelope = ZEP_TRY(
      events::EventStore::append_for_workspace(*db, id, events::WorkspaceRemoved{std::string(id), record->name}));
  ZEP_TRY(tx.commit());
  // Sessions leave the registry only once the removal is committed; a failed commit returns
  // earlier and leaves them registered.
  for (const std::string& terminal_id : terminal_ids) {
    SessionHandle dropped = registry.take(terminal_id);
  }
  core.events().publish(envelope);
  return {};
}

}  // namespace zephalt::core

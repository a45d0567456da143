/*
 * Answers path queries from one flat map that holds a node for each added path, keyed by its full
 * text. The add calls fill the map before any query runs. A query splits off the root, walks the
 * remaining names from left to right and replaces every link it meets with the place the link
 * leads to. The existence and link queries stop the walk before the last name, so they describe a
 * link itself, while the canonical and directory queries follow it. The map has no lock.
 */
#pragma once
// An in-memory file system for tests: folders, files and links (absolute or relative targets),
// resolved like the real one. Paths use one separator: "/" (roots "/") or "\" (roots "X:\").

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zephalt/permissions/file_system.hpp"

namespace zephalt::permissions::testing {

class FakeFileSystem final : public FileSystem {
 public:
  explicit FakeFileSystem(char separator = '/') : sep_(separator) {}

  // Each adds the missing parent folders.
  FakeFileSystem& add_dir(std::string_view path) {
    add(path, Node{Kind::Dir, {}});
    return *this;
  }
  FakeFileSystem& add_file(std::string_view path) {
    add(path, Node{Kind::File, {}});
    return *this;
  }
  FakeFileSystem& add_link(std::string_view path, std::string_view target) {
    add(path, Node{Kind::Link, std::string(target)});
    return *this;
  }

  [[nodiscard]] bool exists(const std::string& path) const override {
    std::string_view root;
    std::string_view rest;
    if (!parse(path, root, rest)) return false;
    // The parent must resolve; the last name itself is looked up without following it.
    const auto [parent, last] = split_last(rest);
    if (last.empty()) return true;
    Walk walk;
    int hops = 0;
    // A dangling link as the last name still exists here: only the names before it have to
    // resolve, and the final lookup finds the link's own node.
    if (!resolve(root, parent, walk, hops)) return false;
    if (last == "." || last == "..") return true;
    walk.push(last, sep_);
    return nodes_.contains(walk.text);
  }

  [[nodiscard]] std::optional<bool> link_status(const std::string& path) const override {
    std::string_view root;
    std::string_view rest;
    if (!parse(path, root, rest)) return std::nullopt;
    const auto [parent, last] = split_last(rest);
    if (last.empty()) return false;
    Walk walk;
    int hops = 0;
    if (!resolve(root, parent, walk, hops)) return std::nullopt;
    if (last == "." || last == "..") return true;
    walk.push(last, sep_);
    const auto it = nodes_.find(walk.text);
    // No value means the path couldn't be looked up, which callers must keep apart from false, the
    // answer for a file, a folder or a root.
    if (it == nodes_.end()) return std::nullopt;
    return it->second.kind == Kind::Link;
  }

  [[nodiscard]] core::Result<std::string> canonical(const std::string& path) const override {
    std::string_view root;
    std::string_view rest;
    if (!parse(path, root, rest)) return core::fail(io_error(EINVAL, path));
    Walk walk;
    int hops = 0;
    // Only the hop limit leaves `hops` above kMaxHops, so the counter tells a link loop from every
    // other failure. A file in the middle of a path is therefore reported as ENOENT too.
    if (!resolve(root, rest, walk, hops)) return core::fail(io_error(hops > kMaxHops ? ELOOP : ENOENT, path));
    return std::move(walk.text);
  }

  [[nodiscard]] bool is_directory(const std::string& path) const override {
    auto c = canonical(path);
    if (!c) return false;
    auto it = nodes_.find(*c);
    // After canonical succeeds, each name has been found in the map, so a missing key can only be
    // a bare root, and that counts as a folder.
    return it == nodes_.end() || it->second.kind == Kind::Dir;  // roots are not stored
  }

 private:
  enum class Kind { Dir, File, Link };
  struct Node {
    Kind kind;
    std::string target;
  };
  // A path as the nodes are keyed: the root, then the names joined by the separator (which no
  // name holds, so the last name starts after the last separator past the root).
  struct Walk {
    std::string text;
    std::size_t root_size = 0;

    void reset(std::string_view root) {
      text.assign(root);
      root_size = root.size();
    }
    [[nodiscard]] bool empty() const { return text.size() == root_size; }
    void push(std::string_view name, char sep) {
      // The root already ends with a separator, so the first name is added without one: "/"
      // becomes "/a", then "/a/b".
      if (!empty()) text += sep;
      text += name;
    }
    void pop(char sep) {
      const std::size_t at = text.rfind(sep);
      // Never cuts into the root. "/a/b" has its last separator at 2 and becomes "/a"; "/a" has it
      // at 0, inside the root, and becomes "/".
      text.resize(at == std::string::npos || at < root_size ? root_size : at);
    }
  };
  static constexpr int kMaxHops = 40;

  static core::ZepError io_error(int err, const std::string& path) {
    return core::ZepError(core::ErrorKind::Filesystem, "path_unresolved", "The path couldn't be resolved.")
        .with_cause(core::IoError(err, "resolving " + path));
  }

  // The root ("/" or "X:\") and the rest of an absolute path.
  bool parse(std::string_view path, std::string_view& root, std::string_view& rest) const {
    if (sep_ == '/') {
      if (path.empty() || path[0] != '/') return false;
      root = path.substr(0, 1);
    } else {
      // "C:" alone or "C:x" is not absolute here; the separator must follow the colon. Keys are
      // compared byte for byte, so "c:\a" and "C:\a" are different paths.
      if (path.size() < 3 || path[1] != ':' || path[2] != sep_) return false;
      root = path.substr(0, 3);
    }
    rest = path.substr(root.size());
    return true;
  }

  // The next non-empty name of `rest` from `at` on, or an empty one at the end.
  std::string_view next_name(std::string_view rest, std::size_t& at) const {
    // Runs of separators count as one: in "a//b" the first call returns "a" and leaves `at` at 1,
    // the second skips to 3 and returns "b".
    const std::size_t begin = rest.find_first_not_of(sep_, at);
    if (begin == std::string_view::npos) {
      at = rest.size();
      return {};
    }
    std::size_t end = rest.find(sep_, begin);
    if (end == std::string_view::npos) end = rest.size();
    at = end;
    return rest.substr(begin, end - begin);
  }

  // The names before the last one, and the last (empty when there are none).
  std::pair<std::string_view, std::string_view> split_last(std::string_view rest) const {
    // Trailing separators are dropped first, so "a/b//" gives "a/" and "b".
    const std::size_t end = rest.find_last_not_of(sep_);
    if (end == std::string_view::npos) return {{}, {}};
    const std::size_t sep = rest.rfind(sep_, end);
    const std::size_t begin = sep == std::string_view::npos ? 0 : sep + 1;
    return {rest.substr(0, begin), rest.substr(begin, end + 1 - begin)};
  }

  // Fills `cur` with the link-free path, or returns false and leaves `cur` unfinished. `hops` is
  // shared by the nested calls, so it limits the links of the whole lookup and also ends the
  // recursion when links form a loop.
  bool resolve(std::string_view root, std::string_view rest, Walk& cur, int& hops) const {
    cur.reset(root);
    std::size_t at = 0;
    for (std::string_view c = next_name(rest, at); !c.empty();) {
      const std::string_view next = next_name(rest, at);
      const bool more = !next.empty();
      if (c == ".") {
        c = next;
        continue;
      }
      if (c == "..") {
        // Earlier links are already replaced in `cur`, so ".." goes to the parent of the link's
        // target, not of the link. At the root it stays there.
        if (!cur.empty()) cur.pop(sep_);
        c = next;
        continue;
      }
      cur.push(c, sep_);
      auto it = nodes_.find(cur.text);
      if (it == nodes_.end()) return false;
      if (it->second.kind == Kind::Link) {
        if (++hops > kMaxHops) return false;
        cur.pop(sep_);
        std::string_view t_root;
        std::string_view t_rest;
        Walk target_walk;
        const std::string& target = it->second.target;
        if (parse(target, t_root, t_rest)) {
          if (!resolve(t_root, t_rest, target_walk, hops)) return false;
          if (t_root != root) return false;  // links across drives are not modelled
        } else {
          // A relative target starts from the folder holding the link, which is why the link's own
          // name was popped. The link "/a/l" to "../b" gives "/a/../b", which resolves to "/b".
          std::string rel = cur.text;
          if (!cur.empty()) rel += sep_;
          rel += target;
          if (!parse(rel, t_root, t_rest) || !resolve(t_root, t_rest, target_walk, hops)) return false;
        }
        cur = std::move(target_walk);
        auto found = nodes_.find(cur.text);
        // The same rule as for a plain file below: a link that ends at a file can't have further
        // names after it.
        if (more && found != nodes_.end() && found->second.kind == Kind::File) return false;
      } else if (it->second.kind == Kind::File && more) {
        return false;
      }
      c = next;
    }
    return true;
  }

  // Names are stored as written, without following links or folding "." and "..". A node meant to
  // be reached through a link must be added under the link's target. A path that isn't absolute,
  // or is only a root, is ignored.
  void add(std::string_view path, Node node) {
    std::string_view root;
    std::string_view rest;
    if (!parse(path, root, rest)) return;
    const auto [parent, last] = split_last(rest);
    if (last.empty()) return;
    Walk walk;
    walk.reset(root);
    std::size_t at = 0;
    for (std::string_view c = next_name(parent, at); !c.empty(); c = next_name(parent, at)) {
      walk.push(c, sep_);
      // An existing parent keeps its node, whatever its kind, whereas the last name below replaces
      // the node already stored there.
      nodes_.try_emplace(walk.text, Node{Kind::Dir, {}});
    }
    walk.push(last, sep_);
    nodes_[walk.text] = std::move(node);
  }

  char sep_;
  std::map<std::string, Node, std::less<>> nodes_;
};

}  // namespace zephalt::permissions::testing

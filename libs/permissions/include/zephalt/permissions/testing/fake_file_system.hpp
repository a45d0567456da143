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
    Parsed p;
    if (!parse(path, p)) return false;
    std::vector<std::string> comps;
    // The parent must resolve; the last name itself is looked up without following it.
    if (p.comps.empty()) return true;
    std::string last = p.comps.back();
    p.comps.pop_back();
    int hops = 0;
    if (!resolve(p.root, p.comps, comps, hops)) return false;
    if (last == ".") return true;
    if (last == "..") return true;
    comps.push_back(last);
    return nodes_.contains(key(p.root, comps));
  }

  [[nodiscard]] std::optional<bool> link_status(const std::string& path) const override {
    Parsed p;
    if (!parse(path, p)) return std::nullopt;
    if (p.comps.empty()) return false;
    std::string last = p.comps.back();
    p.comps.pop_back();
    std::vector<std::string> comps;
    int hops = 0;
    if (!resolve(p.root, p.comps, comps, hops)) return std::nullopt;
    if (last == "." || last == "..") return true;
    comps.push_back(last);
    const auto it = nodes_.find(key(p.root, comps));
    if (it == nodes_.end()) return std::nullopt;
    return it->second.kind == Kind::Link;
  }

  [[nodiscard]] core::Result<std::string> canonical(const std::string& path) const override {
    Parsed p;
    if (!parse(path, p)) return core::fail(io_error(EINVAL, path));
    std::vector<std::string> comps;
    int hops = 0;
    if (!resolve(p.root, p.comps, comps, hops)) return core::fail(io_error(hops > kMaxHops ? ELOOP : ENOENT, path));
    return key(p.root, comps);
  }

  [[nodiscard]] bool is_directory(const std::string& path) const override {
    auto c = canonical(path);
    if (!c) return false;
    auto it = nodes_.find(*c);
    return it == nodes_.end() || it->second.kind == Kind::Dir;  // roots are not stored
  }

 private:
  enum class Kind { Dir, File, Link };
  struct Node {
    Kind kind;
    std::string target;
  };
  struct Parsed {
    std::string root;
    std::vector<std::string> comps;
  };
  static constexpr int kMaxHops = 40;

  static core::ZepError io_error(int err, const std::string& path) {
    return core::ZepError(core::ErrorKind::Filesystem, "path_unresolved", "The path couldn't be resolved.")
        .with_cause(core::IoError(err, "resolving " + path));
  }

  bool parse(std::string_view path, Parsed& out) const {
    out = {};
    std::size_t i = 0;
    if (sep_ == '/') {
      if (path.empty() || path[0] != '/') return false;
      out.root = "/";
      i = 1;
    } else {
      if (path.size() < 3 || path[1] != ':' || path[2] != sep_) return false;
      out.root = std::string(path.substr(0, 3));
      i = 3;
    }
    while (i <= path.size()) {
      std::size_t j = path.find(sep_, i);
      if (j == std::string_view::npos) j = path.size();
      if (j > i) out.comps.emplace_back(path.substr(i, j - i));
      i = j + 1;
    }
    return true;
  }

  std::string key(const std::string& root, const std::vector<std::string>& comps) const {
    std::string k = root;
    for (std::size_t n = 0; n < comps.size(); ++n) {
      if (n) k += sep_;
      k += comps[n];
    }
    return k;
  }

  bool resolve(const std::string& root, const std::vector<std::string>& in, std::vector<std::string>& cur,
               int& hops) const {
    cur.clear();
    for (std::size_t n = 0; n < in.size(); ++n) {
      const std::string& c = in[n];
      if (c == ".") continue;
      if (c == "..") {
        if (!cur.empty()) cur.pop_back();
        continue;
      }
      cur.push_back(c);
      auto it = nodes_.find(key(root, cur));
      if (it == nodes_.end()) return false;
      if (it->second.kind == Kind::Link) {
        if (++hops > kMaxHops) return false;
        cur.pop_back();
        Parsed t;
        std::vector<std::string> next;
        if (parse(it->second.target, t)) {
          if (!resolve(t.root, t.comps, next, hops)) return false;
          if (t.root != root) return false;  // links across drives are not modelled
        } else {
          std::string rel = key(root, cur);
          if (!cur.empty()) rel += sep_;
          rel += it->second.target;
          if (!parse(rel, t) || !resolve(t.root, t.comps, next, hops)) return false;
        }
        cur = std::move(next);
        auto target = nodes_.find(key(root, cur));
        if (n + 1 < in.size() && target != nodes_.end() && target->second.kind == Kind::File) return false;
      } else if (it->second.kind == Kind::File && n + 1 < in.size()) {
        return false;
      }
    }
    return true;
  }

  void add(std::string_view path, Node node) {
    Parsed p;
    if (!parse(path, p) || p.comps.empty()) return;
    std::vector<std::string> comps;
    for (std::size_t n = 0; n + 1 < p.comps.size(); ++n) {
      comps.push_back(p.comps[n]);
      nodes_.try_emplace(key(p.root, comps), Node{Kind::Dir, {}});
    }
    comps.push_back(p.comps.back());
    nodes_[key(p.root, comps)] = std::move(node);
  }

  char sep_;
  std::map<std::string, Node> nodes_;
};

}  // namespace zephalt::permissions::testing

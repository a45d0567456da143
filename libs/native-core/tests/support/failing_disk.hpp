#pragma once
// A file system under SQLite that fails every write with "disk full" while told to, standing in
// for a disk that fills up. While one lives it is SQLite's default, so connections opened then
// (a test core's) go through it; destroy it after them.

namespace zephalt::testing {

class FailingDisk {
 public:
  FailingDisk();
  ~FailingDisk();
  FailingDisk(const FailingDisk&) = delete;
  FailingDisk& operator=(const FailingDisk&) = delete;

  void set_full(bool full);
  // Writes refused since the last set_full(true).
  [[nodiscard]] int refused() const;
  // Blocks until this many writes were refused since the last set_full(true) (20 s at most).
  bool wait_refused(int count) const;
};

}  // namespace zephalt::testing

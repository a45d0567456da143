/*
 * Checks the host functions against the rows of hosts.tsv, then checks the length limit of
 * normalize_host on names built in code. A row gives the function, its argument, a pattern and the
 * expected result as text. The shown overloads turn both kinds of result into text, so one
 * comparison serves every function.
 */
#include "zephalt/permissions/network.hpp"

#include <gtest/gtest.h>

#include "support/table.hpp"

namespace zephalt::permissions {
namespace {

// A missing host becomes "-", which keeps it apart in the table from a host that is an empty
// string.
std::string shown(const std::optional<std::string>& host) { return host ? *host : "-"; }
std::string shown(bool value) { return value ? "true" : "false"; }

TEST(Hosts, Table) {
  const auto rows = zephalt::testing::read_table("hosts.tsv");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    ASSERT_EQ(row.cells.size(), 4u) << "hosts.tsv line " << row.line;
    const std::string& fn = row.cells[0];
    const std::string& arg = row.cells[1];
    std::string got;
    if (fn == "url_host") {
      got = shown(url_host(arg));
    } else if (fn == "normalize_host") {
      got = shown(normalize_host(arg));
    } else if (fn == "is_local_host") {
      got = shown(is_local_host(arg));
    } else if (fn == "host_matches_pattern") {
      // Only this function reads the third cell, yet every row must still have four.
      got = shown(host_matches_pattern(arg, row.cells[2]));
    } else {
      FAIL() << "hosts.tsv line " << row.line << ": unknown function " << fn;
    }
    EXPECT_EQ(got, row.cells[3]) << "hosts.tsv line " << row.line << ": " << fn << "(" << arg << ")";
  }
}

TEST(Hosts, LengthLimitCountsTheTrimmedLowerCasedName) {
  // Three labels of 63 bytes with their dots make 3 * 64 = 192, and 61 more bytes reach 253.
  const std::string labels = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + ".";
  const std::string at_limit = labels + std::string(61, 'd');  // 253 bytes
  ASSERT_EQ(at_limit.size(), 253u);
  EXPECT_EQ(normalize_host(at_limit), at_limit);
  // This input is 257 bytes long and still passes, because the spaces and trailing dots are gone
  // before the length is judged.
  EXPECT_EQ(normalize_host(" " + at_limit + ".. "), at_limit);
  EXPECT_EQ(normalize_host(at_limit + "d"), std::nullopt);
  // The port is removed after the limit is checked.
  EXPECT_EQ(normalize_host(std::string(62, 'a') + "." + std::string(62, 'b') + "." + std::string(62, 'c') + "." +
                           std::string(62, 'd') + ":65535"),
            std::nullopt);
}

}  // namespace
}  // namespace zephalt::permissions

#pragma once
// The one timestamp form of the database and the event log: UTC, RFC 3339, exactly three digits
// of (truncated) fractional seconds and "Z", e.g. 2025-03-07T09:05:03.042Z. Fixed width and one
// time zone, so timestamps compare in time order as plain text.

#include <chrono>
#include <string>

#include "zephalt/base/platform/clock.hpp"

namespace zephalt::core {

// A local date and time together with its offset from UTC (local = UTC + offset).
struct OffsetDateTime {
  std::chrono::local_time<std::chrono::nanoseconds> local;
  std::chrono::seconds offset{0};
};

// The timestamp text of an instant; a time with an offset is converted to UTC first. Should the
// instant fall outside the years 0000-9999, the result is "1970-01-01T00:00:00.000Z".
[[nodiscard]] std::string format_timestamp(const OffsetDateTime& time);
[[nodiscard]] std::string format_timestamp(std::chrono::sys_time<std::chrono::nanoseconds> time);
[[nodiscard]] std::string format_timestamp(platform::SystemTime time);

// The same form with 0-9 digits of (truncated) fractional seconds, for texts that need another
// precision (the log's lines carry microseconds); no range check: a year past 9999 is written with
// as many digits as it has, one before 0000 with a minus sign.
[[nodiscard]] std::string format_utc_time(platform::SystemTime time, int fraction_digits);
// The UTC day of an instant as YYYY-MM-DD.
[[nodiscard]] std::string format_utc_date(platform::SystemTime time);

// format_timestamp of the current time from the system clock (or the installed test clock).
[[nodiscard]] std::string now_timestamp();

}  // namespace zephalt::core

#include "zephalt/base/time.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

namespace zephalt::core {

namespace chr = std::chrono;

namespace {

// `value` as exactly `width` decimal digits, zeros in front; value < 10^width.
void append_digits(std::string& out, std::uint64_t value, int width) {
  char digits[20];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<std::size_t>(width));
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The proleptic Gregorian date of a day counted from 1970-01-01, for every count a 64-bit number
// of seconds can reach (the standard calendar types stop at the year 32767).
CivilDate civil_from_days(std::int64_t days) {
  days += 719'468;  // from 0000-03-01
  const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const auto of_era = static_cast<std::uint64_t>(days - era * 146'097);                                   // [0, 146096]
  const std::uint64_t year_of_era = (of_era - of_era / 1460 + of_era / 36'524 - of_era / 146'096) / 365;  // [0, 399]
  const std::uint64_t day_of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);   // [0, 365]
  const std::uint64_t shifted_month = (5 * day_of_year + 2) / 153;                                        // March = 0
  const auto day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// An instant as whole seconds since the epoch and the nanoseconds past them, kept apart: a count
// of nanoseconds since 1970 only reaches about 292 years either way.
struct Instant {
  std::int64_t seconds;
  std::uint32_t nanos;  // < 10^9
};

Instant to_instant(platform::SystemTime time) {
  // A clock may hand over a whole second or more in `nanos`; carry it (at the very end of the
  // range the seconds stay where they are).
  std::int64_t seconds = time.seconds;
  if (__builtin_add_overflow(seconds, static_cast<std::int64_t>(time.nanos / 1'000'000'000), &seconds)) {
    seconds = time.seconds;
  }
  return {seconds, static_cast<std::uint32_t>(time.nanos % 1'000'000'000)};
}

Instant to_instant(chr::sys_time<chr::nanoseconds> time) {
  // Divided as counts: a floored second turned back into nanoseconds would not fit near the start
  // of the range.
  const std::int64_t count = time.time_since_epoch().count();
  std::int64_t seconds = count / 1'000'000'000;
  std::int64_t nanos = count % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  return {seconds, static_cast<std::uint32_t>(nanos)};
}

// The day of an instant, counted from 1970-01-01, and the seconds into it; no product of the day
// count is formed, which at the ends of the range would not fit.
struct DayAndSecond {
  std::int64_t day;
  std::uint32_t second;
};

DayAndSecond split_day(std::int64_t seconds) {
  std::int64_t day = seconds / 86'400;
  std::int64_t second = seconds % 86'400;
  if (second < 0) {
    second += 86'400;
    --day;
  }
  return {day, static_cast<std::uint32_t>(second)};
}

void append_date(std::string& out, std::int64_t days) {
  const CivilDate date = civil_from_days(days);
  if (date.year < 0 || date.year > 9999) {
    fmt::format_to(std::back_inserter(out), "{:04}", date.year);
  } else {
    append_digits(out, static_cast<std::uint64_t>(date.year), 4);
  }
  out += '-';
  append_digits(out, date.month, 2);
  out += '-';
  append_digits(out, date.day, 2);
}

// YYYY-MM-DDTHH:MM:SS[.fraction]Z, the fraction cut to `digits` digits. Written digit by digit:
// every recorded event takes its time from here.
std::string utc_text(Instant time, int digits) {
  const auto [days, of_day] = split_day(time.seconds);
  std::string out;
  out.reserve(32);
  append_date(out, days);
  out += 'T';
  append_digits(out, of_day / 3600, 2);
  out += ':';
  append_digits(out, of_day / 60 % 60, 2);
  out += ':';
  append_digits(out, of_day % 60, 2);
  if (digits > 0) {
    std::string nanos;
    append_digits(nanos, time.nanos, 9);
    out += '.';
    out.append(nanos, 0, static_cast<std::size_t>(std::min(digits, 9)));
  }
  out += 'Z';
  return out;
}

// The timestamp text, or the epoch's outside the years 0000-9999.
std::string timestamp_text(Instant time) {
  // 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
  if (time.seconds < -62'167'219'200 || time.seconds > 253'402'300'799) return "1970-01-01T00:00:00.000Z";
  return utc_text(time, 3);
}

}  // namespace

std::string format_timestamp(chr::sys_time<chr::nanoseconds> time) { return timestamp_text(to_instant(time)); }

std::string format_utc_time(platform::SystemTime time, int fraction_digits) {
  return utc_text(to_instant(time), fraction_digits);
}

std::string format_utc_date(platform::SystemTime time) {
  std::string out;
  append_date(out, split_day(to_instant(time).seconds).day);
  return out;
}

std::string format_timestamp(const OffsetDateTime& time) {
  // Whole seconds and the offset are taken apart from the fraction, so that no sum of them can
  // leave the range of a nanosecond count.
  const Instant local = to_instant(chr::sys_time<chr::nanoseconds>(time.local.time_since_epoch()));
  std::int64_t seconds = 0;
  if (__builtin_sub_overflow(local.seconds, time.offset.count(), &seconds)) return timestamp_text({INT64_MAX, 0});
  return timestamp_text({seconds, local.nanos});
}

std::string format_timestamp(platform::SystemTime time) { return timestamp_text(to_instant(time)); }

std::string now_timestamp() { return format_timestamp(platform::system_now()); }

}  // namespace zephalt::core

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

void append_date(std::string& out, chr::sys_days day) {
  const chr::year_month_day date(day);
  const int year = static_cast<int>(date.year());
  if (year < 0 || year > 9999) {
    fmt::format_to(std::back_inserter(out), "{:04}", year);
  } else {
    append_digits(out, static_cast<std::uint64_t>(year), 4);
  }
  out += '-';
  append_digits(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  append_digits(out, static_cast<unsigned>(date.day()), 2);
}

// YYYY-MM-DDTHH:MM:SS[.fraction]Z, the fraction cut to `digits` digits. Written digit by digit:
// every recorded event takes its time from here.
std::string utc_text(chr::sys_time<chr::nanoseconds> time, int digits) {
  const auto day = chr::floor<chr::days>(time);
  const chr::hh_mm_ss clock(time - day);
  std::string out;
  out.reserve(32);
  append_date(out, day);
  out += 'T';
  append_digits(out, static_cast<std::uint64_t>(clock.hours().count()), 2);
  out += ':';
  append_digits(out, static_cast<std::uint64_t>(clock.minutes().count()), 2);
  out += ':';
  append_digits(out, static_cast<std::uint64_t>(clock.seconds().count()), 2);
  if (digits > 0) {
    std::string nanos;
    append_digits(nanos, static_cast<std::uint64_t>(clock.subseconds().count()), 9);
    out += '.';
    out.append(nanos, 0, static_cast<std::size_t>(std::min(digits, 9)));
  }
  out += 'Z';
  return out;
}

chr::sys_time<chr::nanoseconds> to_sys_time(platform::SystemTime time) {
  return chr::sys_time<chr::nanoseconds>(chr::seconds(time.seconds) + chr::nanoseconds(time.nanos));
}

}  // namespace

std::string format_timestamp(chr::sys_time<chr::nanoseconds> time) {
  const chr::year_month_day date(chr::floor<chr::days>(time));
  const int year = static_cast<int>(date.year());
  if (!date.ok() || year < 0 || year > 9999) return "1970-01-01T00:00:00.000Z";
  return utc_text(time, 3);
}

std::string format_utc_time(platform::SystemTime time, int fraction_digits) {
  return utc_text(to_sys_time(time), fraction_digits);
}

std::string format_utc_date(platform::SystemTime time) {
  std::string out;
  append_date(out, chr::floor<chr::days>(to_sys_time(time)));
  return out;
}

std::string format_timestamp(const OffsetDateTime& time) {
  return format_timestamp(chr::sys_time<chr::nanoseconds>(time.local.time_since_epoch() - time.offset));
}

std::string format_timestamp(platform::SystemTime time) {
  // Outside 0000-01-01 .. 9999-12-31 (and far outside what nanoseconds can hold).
  if (time.seconds < -62'167'219'200 || time.seconds > 253'402'300'799) return "1970-01-01T00:00:00.000Z";
  return format_timestamp(to_sys_time(time));
}

std::string now_timestamp() { return format_timestamp(platform::system_now()); }

}  // namespace zephalt::core

#include "zephalt/core/time.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace zephalt::core {

namespace chr = std::chrono;

namespace {

void append_date(std::string& out, chr::sys_days day) {
  const chr::year_month_day date(day);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

// YYYY-MM-DDTHH:MM:SS[.fraction]Z, the fraction cut to `digits` digits.
std::string utc_text(chr::sys_time<chr::nanoseconds> time, int digits) {
  const auto day = chr::floor<chr::days>(time);
  const chr::hh_mm_ss clock(time - day);
  std::string out;
  append_date(out, day);
  fmt::format_to(std::back_inserter(out), "T{:02}:{:02}:{:02}", clock.hours().count(), clock.minutes().count(),
                 clock.seconds().count());
  if (digits > 0) {
    const std::string nanos = fmt::format("{:09}", clock.subseconds().count());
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

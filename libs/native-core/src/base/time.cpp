#include "zephalt/core/time.hpp"

#include <fmt/format.h>

namespace zephalt::core {

namespace chr = std::chrono;

std::string format_timestamp(chr::sys_time<chr::nanoseconds> time) {
  const auto day = chr::floor<chr::days>(time);
  const chr::year_month_day date(day);
  const int year = static_cast<int>(date.year());
  if (!date.ok() || year < 0 || year > 9999) return "1970-01-01T00:00:00.000Z";
  const chr::hh_mm_ss clock(chr::floor<chr::milliseconds>(time - day));
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()), clock.hours().count(), clock.minutes().count(),
                     clock.seconds().count(), clock.subseconds().count());
}

std::string format_timestamp(const OffsetDateTime& time) {
  return format_timestamp(chr::sys_time<chr::nanoseconds>(time.local.time_since_epoch() - time.offset));
}

std::string format_timestamp(platform::SystemTime time) {
  // Outside 0000-01-01 .. 9999-12-31 (and far outside what nanoseconds can hold).
  if (time.seconds < -62'167'219'200 || time.seconds > 253'402'300'799) return "1970-01-01T00:00:00.000Z";
  return format_timestamp(chr::sys_time<chr::nanoseconds>(chr::seconds(time.seconds) + chr::nanoseconds(time.nanos)));
}

std::string now_timestamp() { return format_timestamp(platform::system_now()); }

}  // namespace zephalt::core

// The local time zone of a test: TZ set for the life of an object, and back after. POSIX rules
// ("CET-1CEST,M3.5.0,M10.5.0/3") need no time zone database; on Windows the zone stays as it is.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace qtest {

/// Sets TZ to `zone` for its life, and back to what it was after.
class TimeZone {
  public:
    explicit TimeZone(const char* zone) {
        if (const char* before = std::getenv("TZ")) {
            before_ = before;
        }
        set(zone);
    }
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;
    ~TimeZone() { set(before_ ? before_->c_str() : nullptr); }

  private:
    static void set(const char* zone) {
#ifndef _WIN32
        if (zone != nullptr) {
            ::setenv("TZ", zone, 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
#else
        (void)zone;
#endif
    }

    std::optional<std::string> before_;
};

}  // namespace qtest

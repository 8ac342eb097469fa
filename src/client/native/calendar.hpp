// Proleptic Gregorian day arithmetic (days since 1970-01-01), as ClickHouse counts Date, Date32,
// DateTime and DateTime64 values. Branch-light integer formulas, valid for any day count that a 64-bit
// count of seconds gives, which reaches far past the years Python can hold: callers check those.
#pragma once
#include <cstdint>

namespace native {

struct Civil {
    int64_t year;  // wide: a DateTime64 can lie billions of years away
    unsigned month;
    unsigned day;
};

constexpr Civil civil_from_days(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(civil_from_days(19723).year == 2024 && civil_from_days(19723).month == 1);

// The days that Python's date and datetime can hold: the years 1 to 9999.
constexpr int64_t kFirstPythonDay = days_from_civil(1, 1, 1);
constexpr int64_t kLastPythonDay = days_from_civil(9999, 12, 31);

static_assert(civil_from_days(kFirstPythonDay - 1).year == 0);
static_assert(civil_from_days(kLastPythonDay + 1).year == 10000);
static_assert(civil_from_days(days_from_civil(2024 + (int64_t{1} << 32), 1, 1)).year == 2024 + (int64_t{1} << 32));

// Floor division and its remainder, for negative times before 1970. The remainder is taken without
// multiplying back, which would overflow near the ends of int64 (the extreme DateTime64 values).
constexpr int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
constexpr int64_t floor_mod(int64_t a, int64_t b) {
    const int64_t r = a % b;
    return r != 0 && ((r < 0) != (b < 0)) ? r + b : r;
}

static_assert(floor_mod(-1, 1000) == 999 && floor_mod(INT64_MIN, 1000000000) == 145224192);
static_assert(floor_div(INT64_MIN, 1000000000) == -9223372037);

}  // namespace native

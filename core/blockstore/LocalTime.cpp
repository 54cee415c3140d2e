/*
 * Converts between the system clock, whole-second local times and their fixed 15-character text. A
 * LocalTime made here is the UTC second count shifted by the zone's offset, so formatting needs
 * only day arithmetic and no zone lookup. Formatting and parsing share one column layout: the date
 * at 0, 'T' at 8 and the time at 9.
 */
#include "core/blockstore/LocalTime.h"

#include <ctime>

namespace nimbora {
namespace {

// The value of `count` decimal digits at `text`, or -1 when one of them is not a digit.
int readDigits(std::string_view text, std::size_t at, std::size_t count) {
    // Indexes without a bounds check, so the caller must have checked the length of the text
    // first, as parseIsoBasic does.
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Digits are collected lowest first and then emitted in reverse. `width` is a minimum: 7 at width
// 2 gives "07", while 12345 at width 4 keeps all five digits.
void appendDigits(std::string& out, long long value, int width) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && n < 20);
    for (int pad = n; pad < width; ++pad) out.push_back('0');
    while (n > 0) out.push_back(digits[--n]);
}

}  // namespace

LocalTime localTimeNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // When the zone conversion fails, the unshifted UTC count is returned.
    if (::localtime_r(&now, &local) == nullptr) return LocalTime(std::chrono::seconds(now));
    return LocalTime(std::chrono::seconds(static_cast<long long>(now) + local.tm_gmtoff));
}

std::string formatIsoBasic(LocalTime time) {
    using namespace std::chrono;
    // floor rounds towards the earlier day, so a time before 1970 still leaves a time of day from
    // 0 to 86399 seconds.
    const local_days day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss<seconds> clock{time - day};
    const int year = static_cast<int>(date.year());
    std::string text;
    text.reserve(kIsoBasicTimeLength);
    appendDigits(text, year < 0 ? 0 : year, 4);
    appendDigits(text, static_cast<unsigned>(date.month()), 2);
    appendDigits(text, static_cast<unsigned>(date.day()), 2);
    text.push_back('T');
    appendDigits(text, clock.hours().count(), 2);
    appendDigits(text, clock.minutes().count(), 2);
    appendDigits(text, clock.seconds().count(), 2);
    return text;
}

std::optional<LocalTime> parseIsoBasic(std::string_view text) {
    using namespace std::chrono;
    if (text.size() != kIsoBasicTimeLength || text[8] != 'T') return std::nullopt;
    const int y = readDigits(text, 0, 4);
    const int mo = readDigits(text, 4, 2);
    const int d = readDigits(text, 6, 2);
    const int h = readDigits(text, 9, 2);
    const int mi = readDigits(text, 11, 2);
    const int s = readDigits(text, 13, 2);
    if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0) return std::nullopt;
    if (h > 23 || mi > 59 || s > 59) return std::nullopt;
    const year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
    // The calendar check catches what the digit checks let through: 20230229 is refused, 20240229
    // is accepted.
    if (!date.ok()) return std::nullopt;
    return local_days(date) + hours(h) + minutes(mi) + seconds(s);
}

}  // namespace nimbora

/*
 * Builds the CSV text in memory, one finished row per frame in call order, and hands it to the
 * file writer in one piece. The sharpness flag set at construction governs both the header and the
 * rows, so their columns match. Writing leaves the stored rows as they are.
 */
#include "recording/frame_stats_log.h"

#include <cstdio>

#include "fileio/atomic_file.h"

namespace {

constexpr std::int64_t kTicksPerSecond = 10000000;
constexpr std::int64_t kSecondsPerDay = 86400;
// 0001-01-01 to 1970-01-01 in days, and the ticks of 10000-01-01.
constexpr std::int64_t kDaysToUnixEpoch = 719162;
constexpr std::int64_t kTicksOfYear10000 = 3155378976000000000;

// The civil date of a day counted from 1970-01-01 (proleptic Gregorian calendar), after
// Howard Hinnant's days_from_civil, inverted.
void CivilFromDays(std::int64_t z, std::int64_t* year, int* month, int* day) {
    // Moves day 0 to 0000-03-01, so that a leap day is the last day of its counted year and needs
    // no special case.
    z += 719468;
    // Division truncates toward zero, so a negative z is lowered first to get the floor.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, which puts January and February (10 and 11) in the next civil
    // year. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, hence 1970-01-01.
    const std::int64_t mp = (5 * doy + 2) / 153;
    *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *year = yoe + era * 400 + (*month <= 2 ? 1 : 0);
}

std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        // An inner quote is doubled: a"b becomes "a""b".
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

std::string FormatUtcTicks(std::int64_t ticks) {
    // Past this check the quotients and remainders are non-negative and the year has four digits,
    // as the format expects.
    if (ticks <= 0 || ticks >= kTicksOfYear10000) return "";
    const std::int64_t seconds = ticks / kTicksPerSecond;
    const std::int64_t fraction = ticks % kTicksPerSecond;
    const std::int64_t days = seconds / kSecondsPerDay;
    const std::int64_t inDay = seconds % kSecondsPerDay;
    std::int64_t year = 0;
    int month = 0;
    int day = 0;
    CivilFromDays(days - kDaysToUnixEpoch, &year, &month, &day);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02lld:%02lld:%02lld.%07lldZ",
                  static_cast<long long>(year), month, day, static_cast<long long>(inDay / 3600),
                  static_cast<long long>(inDay / 60 % 60), static_cast<long long>(inDay % 60),
                  static_cast<long long>(fraction));
    return text;
}

void FrameStatsLog::Add(const std::string& recording, const std::vector<FrameStats>& frames,
                        const std::vector<std::int64_t>& stamps,
                        const std::vector<double>& sharpness) {
    const std::string name = CsvField(recording);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const FrameStats& f = frames[i];
        // A list of times shorter than the frames leaves the cell empty, but its comma stays.
        const std::string stamp = i < stamps.size() ? FormatUtcTicks(stamps[i]) : "";
        char numbers[96];
        std::snprintf(numbers, sizeof numbers, "%.6f,%u,%u,%d", f.mean, f.min, f.max,
                      f.used ? 1 : 0);
        rows_ += name + "," + std::to_string(i) + "," + stamp + "," + numbers;
        if (sharpness_) {
            // A score is below 2^38 (16-bit cells): "%.6f" needs at most 19 characters.
            char score[64] = "";
            // A missing score likewise leaves an empty cell.
            if (i < sharpness.size()) std::snprintf(score, sizeof score, "%.6f", sharpness[i]);
            rows_ += std::string(",") + score;
        }
        rows_ += "\n";
    }
}

Status FrameStatsLog::Write(const std::string& path, TemporaryFiles* temporaries) const {
    const std::string text = std::string("recording,frame,timestamp_utc,mean,min,max,used") +
                             (sharpness_ ? ",sharpness\n" : "\n") + rows_;
    return WriteFileAtomically(path, text.data(), text.size(), temporaries);
}

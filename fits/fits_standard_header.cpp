/*
 * Turns an observation into the header blocks of a standard file in two stages. First the cards
 * are built in order as 80-character strings; then they are checked and laid end to end in
 * blank-filled blocks. The card list remembers the first failure, so the code that adds cards
 * tests nothing in between and asks for the outcome once, at the end. Dates come from tick counts
 * by integer calendar arithmetic alone, without the system's clock or time zone.
 */
#include "fits/fits_standard_header.h"

#include <cstdio>

#include "fits/fits_cards.h"
#include "fits/fits_format.h"
#include "serfold/version.h"

namespace {

constexpr std::int64_t kTicksPerSecond = 10000000;
constexpr std::int64_t kTicksPerDay = 86400 * kTicksPerSecond;
// 9999-12-31 23:59:59.9999999, the last time that a four-digit year can name.
constexpr std::int64_t kLastTick = 3155378975999999999;

// The cards are built in order; the first failure is kept and the rest skipped.
class CardList {
public:
    // The vector stays the caller's. After a failure it keeps the cards added before it and gets
    // no END card.
    explicit CardList(std::vector<std::string>* cards) : cards_(cards) { cards_->clear(); }

    void Logical(const char* keyword, bool value, const char* comment) {
        // The card is formatted into card_ before Add runs, so Add can append it or, after an
        // earlier failure, drop it.
        Add(FormatFitsLogicalCard(keyword, value, comment, &card_));
    }
    void Integer(const char* keyword, std::int64_t value, const char* comment) {
        Add(FormatFitsIntegerCard(keyword, value, comment, &card_));
    }
    // A text card, left out when the text is empty once cleaned.
    void Text(const char* keyword, const std::string& value, const char* comment) {
        if (CleanFitsText(value).empty()) return;
        Add(FormatFitsStringCard(keyword, value, comment, &card_));
    }
    void Date(const char* keyword, const std::optional<std::int64_t>& ticks, const char* comment) {
        if (!ticks) return;
        // A tick count that names no date leaves the card out and does not count as a failure.
        const std::optional<std::string> date = FitsDateFromTicks(*ticks);
        if (date) Text(keyword, *date, comment);
    }
    Status Finish() {
        if (status_.ok()) cards_->push_back(FitsEndCard());
        return status_;
    }

private:
    void Add(const Status& status) {
        if (!status_.ok()) return;
        status_ = status;
        if (status.ok()) cards_->push_back(card_);
    }

    std::vector<std::string>* cards_;
    std::string card_;
    Status status_;
};

}  // namespace

std::optional<std::string> FitsDateFromTicks(std::int64_t ticks) {
    if (ticks <= 0 || ticks > kLastTick) return std::nullopt;
    // Worked example: 2024-02-29 is day 738944, so z is 739250, era 5 and dayOfEra 8765. That
    // gives yearOfEra 23, dayOfYear 365 and monthFromMarch 11, hence day 29, month 2 and year 23 +
    // 2000 + 1 = 2024.
    const std::int64_t days = ticks / kTicksPerDay;
    const std::int64_t inDay = ticks % kTicksPerDay;
    // Days since 0000-03-01, so that each year's leap day comes last (H. Hinnant's
    // civil_from_days); 0001-01-01 lies 306 days after that origin.
    const std::int64_t z = days + 306;
    // The Gregorian calendar repeats every 400 years, which are 146097 days.
    const std::int64_t era = z / 146097;
    const std::int64_t dayOfEra = z - era * 146097;
    // The corrections take out the leap days, one in four years except at three of the four
    // century ends, so that dividing by 365 gives a year from 0 to 399.
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // From March on, month lengths repeat in groups of five that total 153 days (31, 30, 31, 30,
    // 31). Day 30 gives 152 / 153 = 0, still March; day 31 gives 157 / 153 = 1, and the next line
    // makes it 1 April.
    const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    const std::int64_t day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
    const std::int64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
    // January and February close a year counted from March, so they belong to the next calendar
    // year.
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);

    const std::int64_t seconds = inDay / kTicksPerSecond;
    // What is left below a second is in units of 100 ns, ten to a microsecond: 2345678 ticks give
    // 234567.
    const std::int64_t micros = inDay % kTicksPerSecond / 10;
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06d", static_cast<int>(year),
                  static_cast<int>(month), static_cast<int>(day), static_cast<int>(seconds / 3600),
                  static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60),
                  static_cast<int>(micros));
    return std::string(text);
}

Status StandardHeaderCards(int width, int height, const FitsObservation& o,
                           std::vector<std::string>* cards) {
    if (width < 0 || height < 0) {
        cards->clear();
        return Status(StatusCode::kFailed, "invalid image size " + std::to_string(width) + " x " +
                                               std::to_string(height));
    }
    CardList list(cards);
    // FITS requires SIMPLE, BITPIX, NAXIS, NAXIS1 and NAXIS2 to come first and in this order; the
    // cards after them may stand in any order.
    list.Logical("SIMPLE", true, "file conforms to the FITS standard");
    list.Integer("BITPIX", 16, "16-bit integers stored");
    list.Integer("NAXIS", 2, "a two-dimensional image");
    list.Integer("NAXIS1", width, "width in pixels");
    list.Integer("NAXIS2", height, "height in pixels");
    list.Integer("BZERO", kFitsUnsignedZero, "value = stored + 32768: unsigned 16-bit");
    list.Integer("BSCALE", 1, "values are not scaled");
    list.Text("INSTRUME", o.instrument, "camera");
    list.Text("TELESCOP", o.telescope, "telescope");
    list.Text("OBSERVER", o.observer, "observer");
    list.Date("DATE-OBS", o.startTicks, "UTC start of the observation");
    list.Date("DATE-END", o.endTicks, "UTC time of its last frame");
    // A count of 0 is still written; an unset or negative one leaves the card out.
    if (o.framesCombined && *o.framesCombined >= 0)
        list.Integer("NCOMBINE", *o.framesCombined, "number of frames combined");
    if (o.recordings && *o.recordings >= 0)
        list.Integer("NRECORDS", *o.recordings, "number of recordings stacked into this one");
    list.Text("STACKMOD", o.stackMode, "combined by sl: maximum, sd: minimum, avr: mean");
    list.Text("BAYERPAT", o.bayerPattern, "colour filter mosaic, from the first row");
    list.Text("ROWORDER", o.rowOrder, "order of the rows stored");
    list.Text("SENSOR", o.sensor, "image sensor");
    list.Text("CREATOR", std::string("serfold ") + SERFOLD_VERSION, "program that wrote the file");
    return list.Finish();
}

Status PackFitsHeader(const std::vector<std::string>& cards, std::vector<unsigned char>* blocks) {
    blocks->clear();
    for (const std::string& card : cards) {
        // The copy below places card i at byte 80 x i, which holds only if each card is exactly 80
        // characters, so all are checked before the first is copied.
        bool printable = card.size() == static_cast<std::size_t>(kFitsCardBytes);
        for (const char c : card)
            printable = printable && c >= 0x20 && c <= 0x7e;
        if (!printable) {
            return Status(StatusCode::kFailed,
                          "a header card is not 80 characters of printable ASCII");
        }
    }
    // The emptiness test must come first, since back() on an empty vector is undefined.
    if (cards.empty() || cards.back() != FitsEndCard())
        return Status(StatusCode::kFailed, "the header's last card is not END");
    const std::size_t bytes = cards.size() * kFitsCardBytes;
    // Filling with blanks first pads the last block, as FITS asks for headers. 20 cards take 1600
    // bytes and get one block; 37 take 2960 and get two, 5760 bytes.
    blocks->assign(static_cast<std::size_t>(FitsPaddedBytes(static_cast<std::int64_t>(bytes))),
                   ' ');
    for (std::size_t i = 0; i < cards.size(); ++i)
        cards[i].copy(reinterpret_cast<char*>(blocks->data()) + i * kFitsCardBytes, kFitsCardBytes);
    return Status();
}

Status BuildStandardHeader(int width, int height, const FitsObservation& observation,
                           std::vector<unsigned char>* header) {
    std::vector<std::string> cards;
    const Status status = StandardHeaderCards(width, height, observation, &cards);
    if (!status.ok()) {
        header->clear();
        return status;
    }
    return PackFitsHeader(cards, header);
}

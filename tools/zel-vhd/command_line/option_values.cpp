/*
 * Turns command-line text into byte sizes and counts, and answers errors as text instead of
 * throwing. Both parsers read the digits with one helper that also notices overflow, then judge
 * what follows: a size may have a unit, a count nothing. The caller's number is written only on
 * success. The validators wrap the parsers and rewrite a good value as plain digits, so CLI11's
 * own conversion never meets a unit.
 */
#include "command_line/option_values.hpp"

#include <cctype>
#include <limits>

#include "host/quoted.hpp"

namespace {

constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();

const char* const size_hint = "give a number of bytes, such as 4096, 64KiB or 2GiB";

std::string lower(std::string text) {
  // std::tolower() is undefined for negative values, which a plain char above 127 may be, so each
  // goes through unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The leading decimal digits of `text` as a number, their count in `length`; false when
// they are more than 64 bits hold.
bool leading_number(const std::string& text, std::uint64_t& number, std::size_t& length) {
  number = 0;
  bool fits = true;
  for (length = 0; length < text.size() && std::isdigit(static_cast<unsigned char>(text[length]));
       ++length) {
    const auto digit = static_cast<std::uint64_t>(text[length] - '0');
    // Tests number * 10 + digit without computing it, as it could wrap. After 1844674407370955161
    // a 5 still fits, being exactly the largest value, but a 6 does not. Once false, fits stays
    // false while the loop goes on, so length still covers every digit.
    fits = fits && number <= (largest - digit) / 10;
    if (fits) number = number * 10 + digit;
  }
  return fits;
}

// The power of 1024 that a unit stands for, or -1 for a unit unknown.
int unit_power(const std::string& unit) {
  if (unit.empty() || unit == "b") return 0;
  static const char letters[] = "kmgtpe";
  // A letter's place in the list is its power, counted from 1: "k" gives 1, "g" gives 3.
  for (int power = 1; letters[power - 1] != '\0'; ++power) {
    const std::string letter(1, letters[power - 1]);
    if (unit == letter || unit == letter + "b" || unit == letter + "i" || unit == letter + "ib") {
      return power;
    }
  }
  return -1;
}

}  // namespace

std::string parse_size(const std::string& text, std::uint64_t& bytes) {
  if (text.empty()) return std::string("an empty value is not a size; ") + size_hint;
  if (text[0] == '-') return zel_host::quoted(text) + " is negative; " + size_hint;
  std::uint64_t number = 0;
  std::size_t length = 0;
  const bool fits = leading_number(text, number, length);
  // Comes before the overflow test, so text without leading digits is told that it is no size.
  if (length == 0) return zel_host::quoted(text) + " is not a size; " + size_hint;
  if (!fits) return zel_host::quoted(text) + " is more bytes than 64 bits can count";
  const std::string unit = text.substr(length);
  const int power = unit_power(lower(unit));
  if (power < 0) {
    return zel_host::quoted(text) + " is not a size: " + zel_host::quoted(unit) +
           " is no unit (the units are B, KiB, MiB, GiB, TiB, PiB and EiB, each 1024 times the "
           "one before)";
  }
  for (int step = 0; step < power; ++step) {
    // Checked before each multiplication. "2GiB" goes through 2048 and 2097152 to 2147483648;
    // "16EiB" reaches 2^54 after five steps, one more than largest / 1024, and is refused.
    if (number > largest / 1024)
      return zel_host::quoted(text) + " is more bytes than 64 bits can count";
    number *= 1024;
  }
  bytes = number;
  return {};
}

std::string parse_count(const std::string& text, std::uint64_t least, std::uint64_t most,
                        const char* unit, std::uint64_t& count) {
  // A most of the 64-bit maximum means no upper limit, so the message names only the lower one.
  const std::string range = std::string(unit) + " count from " + std::to_string(least) +
                            (most == largest ? "" : " to " + std::to_string(most));
  if (!text.empty() && text[0] == '-') return zel_host::quoted(text) + " is negative; " + range;
  std::uint64_t number = 0;
  std::size_t length = 0;
  const bool fits = leading_number(text, number, length);
  // Digits must fill the whole text: "4K" is refused here, as is an empty value.
  if (length == 0 || length != text.size()) {
    return zel_host::quoted(text) + " is not a whole number; " + range;
  }
  if (!fits || number < least || number > most)
    return zel_host::quoted(text) + " is out of range; " + range;
  count = number;
  return {};
}

CLI::Validator size_value() {
  return CLI::Validator(
      [](std::string& text) {
        std::uint64_t bytes = 0;
        std::string wrong = parse_size(text, bytes);
        // The text is taken by reference, so this changes what CLI11 converts next: "64KiB"
        // becomes "65536".
        if (wrong.empty()) text = std::to_string(bytes);
        return wrong;
      },
      "");
}

CLI::Validator count_value(std::uint64_t least, std::uint64_t most, const char* unit) {
  return CLI::Validator(
      [least, most, unit](std::string& text) {
        std::uint64_t count = 0;
        std::string wrong = parse_count(text, least, most, unit, count);
        if (wrong.empty()) text = std::to_string(count);
        return wrong;
      },
      "");
}

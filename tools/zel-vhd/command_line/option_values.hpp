// The sizes and counts that the commands take on the command line. Only plain decimal
// digits are numbers here: a sign, a fraction, a hexadecimal number or one past 64 bits
// is a usage error that says what is wrong with it, never a value wrapped around or cut
// to fit (CLI11 alone reads "-5" as 2^64 - 5 for an unsigned option).
#ifndef ZEL_VHD_OPTION_VALUES_HPP
#define ZEL_VHD_OPTION_VALUES_HPP

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

// A number of bytes: digits, optionally followed by a binary unit, in any case: B, K or
// KiB (or KB, KI) for 1024, M, G, T, P and E likewise. Answers what is wrong with
// `text`, or "" after setting `bytes`.
std::string parse_size(const std::string& text, std::uint64_t& bytes);

// A count from `least` to `most`: digits only. Answers what is wrong with `text`, or ""
// after setting `count`. `unit` names what is counted in the message ("disks").
std::string parse_count(const std::string& text, std::uint64_t least, std::uint64_t most,
                        const char* unit, std::uint64_t& count);

// Validators for CLI11 options that take such a value: each turns a good value into its
// plain decimal number, and refuses any other with the message above.
CLI::Validator size_value();
CLI::Validator count_value(std::uint64_t least, std::uint64_t most, const char* unit);

#endif  // ZEL_VHD_OPTION_VALUES_HPP

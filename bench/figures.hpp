#pragma once
// One line per figure on standard output, for scripts/bench to gather into its
// table: "tw-figure " and a JSON object with the keys "figure", "measured",
// "reference", "ratio" and "goal". "measured" and "reference" are texts with their
// units; "ratio" and "goal" are numbers, and the figure is met when ratio <= goal (a
// figure shown only for information has a null goal).
// A figure whose goal is a floor (more is better) is reported the other way up, so
// that the rule holds for every row.

#include <cstdio>
#include <string>
#include <string_view>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace tarnwick::bench {

inline void report_figure(std::string_view figure, std::string_view measured, std::string_view reference, double ratio,
                          double goal) {
  const boost::json::value row = {
      {"figure", figure}, {"measured", measured}, {"reference", reference}, {"ratio", ratio}, {"goal", goal}};
  std::printf("tw-figure %s\n", boost::json::serialize(row).c_str());
  std::fflush(stdout);
}

// A figure shown for information, with no goal: "goal" is null.
inline void report_information(std::string_view figure, std::string_view measured, std::string_view reference,
                               double ratio) {
  const boost::json::value row = {
      {"figure", figure}, {"measured", measured}, {"reference", reference}, {"ratio", ratio}, {"goal", nullptr}};
  std::printf("tw-figure %s\n", boost::json::serialize(row).c_str());
  std::fflush(stdout);
}

// "26.9 µs"-style texts for the measured and reference columns.
inline std::string with_unit(double value, std::string_view unit) {
  char text[64];
  std::snprintf(text, sizeof text, "%.4g %.*s", value, static_cast<int>(unit.size()), unit.data());
  return text;
}

}  // namespace tarnwick::bench

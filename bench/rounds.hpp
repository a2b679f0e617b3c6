#pragma once
// Rounds of sides measured against each other in one run: the sides' order turns every round,
// so a change in the machine's load meets each side alike; each round's paired ratio is kept,
// and the figures are the spread of those ratios. A round in which a side failed (short data,
// a refused login, a wrong digest) is reported and gives no figure: a bench with such a round
// prints no verdict and ends non-zero.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pexil::bench {

// A side's figure in one round; none when the side failed (it says why on stderr).
using Figure = std::optional<double>;

struct Side {
  std::string name;
  std::function<Figure()> run;
};

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline std::string load_text() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

enum class Better { Higher, Lower };

struct Rounds {
  std::vector<std::string> names;
  Better better = Better::Higher;
  std::vector<std::vector<double>> figures;  // per side, whole rounds only
  int total = 0, failed = 0;

  bool whole() const { return total > 0 && failed == 0; }
  // The first side against side k, round by round: above 1 means the first side did better.
  std::vector<double> ratios(std::size_t k) const {
    std::vector<double> r;
    for (std::size_t i = 0; i < figures[0].size(); ++i)
      r.push_back(better == Better::Higher ? figures[0][i] / figures[k][i] : figures[k][i] / figures[0][i]);
    return r;
  }
};

// The ratio of the first side against side k, named as it is divided: our figure over theirs,
// or their time over ours.
inline std::string ratio_name(const Rounds& r, std::size_t k) {
  return r.better == Better::Higher ? r.names[0] + "/" + r.names[k] : r.names[k] + "/" + r.names[0];
}

// Runs `n` rounds of `sides` (the first is ours), round r starting with side r mod count. Each
// round is printed on one line, its values with `value_format` (such as "%.1f MiB/s").
inline Rounds run_rounds(int n, const std::vector<Side>& sides, Better better, const char* value_format,
                         const char* indent = "") {
  Rounds r;
  r.better = better;
  for (const auto& s : sides) r.names.push_back(s.name);
  r.figures.resize(sides.size());
  for (int round = 0; round < n; ++round) {
    std::vector<Figure> got(sides.size());
    for (std::size_t k = 0; k < sides.size(); ++k) {
      const std::size_t i = (k + static_cast<std::size_t>(round)) % sides.size();
      got[i] = sides[i].run();
    }
    ++r.total;
    std::string line = std::string(indent) + "round " + std::to_string(round + 1) + ":";
    std::string missing;
    for (std::size_t i = 0; i < sides.size(); ++i) {
      char buf[96];
      if (got[i]) std::snprintf(buf, sizeof buf, value_format, *got[i]);
      line += "  " + sides[i].name + " " + (got[i] ? buf : "FAILED");
      if (!got[i] || !(*got[i] > 0)) missing += (missing.empty() ? "" : ", ") + sides[i].name;
    }
    if (!missing.empty()) {
      ++r.failed;
      std::printf("%s  (not counted: %s failed)\n", line.c_str(), missing.c_str());
    } else {
      for (std::size_t i = 0; i < sides.size(); ++i) r.figures[i].push_back(*got[i]);
      const auto ratios = [&] {
        std::string s;
        for (std::size_t k = 1; k < sides.size(); ++k) {
          double a = *got[0], b = *got[k];
          char buf[96];
          std::snprintf(buf, sizeof buf, "  %s %.2f", ratio_name(r, k).c_str(), better == Better::Higher ? a / b : b / a);
          s += buf;
        }
        return s;
      }();
      std::printf("%s %s\n", line.c_str(), ratios.c_str());
    }
    std::fflush(stdout);
  }
  return r;
}

// Prints the medians and, for the first side against each other, the median, lowest and highest
// of the rounds' ratios, with `aims[k - 1]` (when given) as the verdict. With a failed round it
// prints that instead of any figure and returns false.
inline bool report(const Rounds& r, const char* value_format, const std::vector<std::optional<double>>& aims = {},
                   const char* indent = "") {
  if (!r.whole()) {
    std::printf("%s%d of %d rounds failed: no figures, no verdict\n", indent, r.failed, r.total);
    return false;
  }
  std::string line = std::string(indent) + "median:";
  for (std::size_t i = 0; i < r.names.size(); ++i) {
    char buf[96];
    std::snprintf(buf, sizeof buf, value_format, median(r.figures[i]));
    line += "  " + r.names[i] + " " + buf;
  }
  std::printf("%s\n", line.c_str());
  for (std::size_t k = 1; k < r.names.size(); ++k) {
    auto q = r.ratios(k);
    const double m = median(q);
    std::printf("%s%s over %d rounds: median %.2f (lowest %.2f, highest %.2f)", indent, ratio_name(r, k).c_str(),
                r.total, m, *std::min_element(q.begin(), q.end()), *std::max_element(q.begin(), q.end()));
    if (k - 1 < aims.size() && aims[k - 1])
      std::printf("  aim >= %.2f: %s", *aims[k - 1], m >= *aims[k - 1] ? "met" : "MISSED");
    std::printf("\n");
  }
  std::fflush(stdout);
  return true;
}

}  // namespace pexil::bench

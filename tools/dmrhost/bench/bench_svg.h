// The pictures of the bench's report page: small inline SVG charts, no script and no
// network. Every text is escaped; the output is well-formed XML.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace dmrhost::bench {

std::string XmlText(const std::string& s);

struct Series {
    std::string name;
    std::vector<std::pair<double, double>> points;  // x, y
};

// Lines through each series' points (a lone point is a dot), x on a log scale.
std::string LineChart(const std::string& xLabel, const std::string& yLabel, const std::vector<Series>& series,
                      bool logX);

// Horizontal bars, one group per label, one bar per series in each group.
std::string BarChart(const std::string& unit, const std::vector<std::string>& labels,
                     const std::vector<Series>& series);

}  // namespace dmrhost::bench

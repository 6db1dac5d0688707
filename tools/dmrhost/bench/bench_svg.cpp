/*
 * Turns series of measured points into complete SVG documents returned as strings; nothing is kept
 * between calls. Each chart first scans its points for the value range, because the scale must be
 * known before the first coordinate is written, and then streams frame or labels, data and legend
 * in that order. A series keeps its colour by its index, which is what ties a line or bar to its
 * legend entry. Labels and names pass through XmlText, so callers hand in raw text.
 */
#include "bench/bench_svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace dmrhost::bench {
namespace {

// Indexed as i % 6 wherever a colour is picked, so a seventh series takes the first colour again.
// Changing the number of entries means changing each of those 6s too.
const char* const kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b"};
// Canvas size and margins in SVG units. The line chart's plot area is what remains: 640 - 70 - 170
// = 400 wide and 320 - 16 - 46 = 258 high. The wide right margin holds the legend.
constexpr double kW = 640, kH = 320, kLeft = 70, kRight = 170, kTop = 16, kBottom = 46;

// From 1000 up, whole numbers are printed, since %.4g would turn 65536 into 6.554e+04; below that
// four significant digits are kept.
std::string Fmt(double v) {
    char b[32];
    std::snprintf(b, sizeof b, std::fabs(v) >= 1000 ? "%.0f" : "%.4g", v);
    return b;
}

// The legend at the right edge.
void Legend(std::ostringstream& o, const std::vector<Series>& series, double width) {
    for (size_t i = 0; i < series.size(); ++i) {
        // Text baselines at 30, 48, 66 and so on; the colour box starts 9 above its baseline to
        // sit level with the text.
        const double y = kTop + 14 + 18.0 * static_cast<double>(i);
        o << "<rect x=\"" << width - kRight + 12 << "\" y=\"" << y - 9 << "\" width=\"10\" height=\"10\" fill=\""
          << kColours[i % 6] << "\"/><text x=\"" << width - kRight + 28 << "\" y=\"" << y << "\">"
          << XmlText(series[i].name) << "</text>\n";
    }
}

}  // namespace

// Works character by character on the input, so the & of an entity just written is not escaped
// again. The single quote stays as it is: attributes holding this text need double quotes.
std::string XmlText(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string LineChart(const std::string& xLabel, const std::string& yLabel, const std::vector<Series>& series,
                      bool logX) {
    // x0 and x1 are held in axis space, that is after X(), so on a log scale they are exponents.
    // y1 starts at 0 because the y axis begins at zero.
    double x0 = INFINITY, x1 = -INFINITY, y1 = 0;
    // The floor of 1e-9 keeps log10 finite: an x of 0 lands at -9 instead of minus infinity.
    auto X = [&](double x) { return logX ? std::log10(std::max(x, 1e-9)) : x; };
    for (const auto& s : series)
        for (auto [x, y] : s.points) {
            x0 = std::min(x0, X(x));
            x1 = std::max(x1, X(x));
            if (std::isfinite(y)) y1 = std::max(y1, y);
        }
    if (!(x1 > x0)) x0 -= 1, x1 += 1;  // one x (or none): a range around it
    if (y1 <= 0) y1 = 1;
    // Ten percent of headroom above the highest point. y1 is already positive here, which py
    // relies on when dividing by it.
    y1 *= 1.1;
    const double pw = kW - kLeft - kRight, ph = kH - kTop - kBottom;
    auto px = [&](double x) { return kLeft + (X(x) - x0) / (x1 - x0) * pw; };
    // SVG y grows downwards, hence the subtraction: with y1 = 110, a value of 55 gives 16 + 258 -
    // 129 = 145. Values outside 0..y1 are held at the frame.
    auto py = [&](double y) { return kTop + ph - std::clamp(y, 0.0, y1) / y1 * ph; };
    std::ostringstream o;
    o << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kW << "\" height=\"" << kH
      << "\" font-family=\"sans-serif\" font-size=\"11\">\n";
    o << "<rect x=\"" << kLeft << "\" y=\"" << kTop << "\" width=\"" << pw << "\" height=\"" << ph
      << "\" fill=\"none\" stroke=\"#999\"/>\n";
    for (int i = 0; i <= 4; ++i) {  // y ticks
        const double v = y1 * i / 4;
        o << "<text x=\"" << kLeft - 6 << "\" y=\"" << py(v) + 4 << "\" text-anchor=\"end\">" << Fmt(v) << "</text>\n";
    }
    for (int i = 0; i <= 4; ++i) {  // x ticks
        // Ticks are evenly spaced in axis space and converted back for the label: exponents 0 to 4
        // read 1, 10, 100, 1000, 10000.
        const double v = x0 + (x1 - x0) * i / 4, shown = logX ? std::pow(10.0, v) : v;
        o << "<text x=\"" << kLeft + pw * i / 4 << "\" y=\"" << kTop + ph + 16 << "\" text-anchor=\"middle\">"
          << Fmt(shown) << "</text>\n";
    }
    o << "<text x=\"" << kLeft + pw / 2 << "\" y=\"" << kH - 8 << "\" text-anchor=\"middle\">" << XmlText(xLabel)
      << "</text>\n<text x=\"14\" y=\"" << kTop + ph / 2 << "\" transform=\"rotate(-90 14 " << kTop + ph / 2
      << ")\" text-anchor=\"middle\">" << XmlText(yLabel) << "</text>\n";
    for (size_t i = 0; i < series.size(); ++i) {
        std::string path;
        for (auto [x, y] : series[i].points) {
            path += (path.empty() ? "" : " ") + Fmt(px(x)) + "," + Fmt(py(y));
            o << "<circle cx=\"" << Fmt(px(x)) << "\" cy=\"" << Fmt(py(y)) << "\" r=\"3\" fill=\"" << kColours[i % 6]
              << "\"/>\n";
        }
        if (series[i].points.size() > 1)
            o << "<polyline points=\"" << path << "\" fill=\"none\" stroke=\"" << kColours[i % 6]
              << "\" stroke-width=\"1.5\"/>\n";
    }
    Legend(o, series, kW);
    o << "</svg>\n";
    return o.str();
}

std::string BarChart(const std::string& unit, const std::vector<std::string>& labels,
                     const std::vector<Series>& series) {
    constexpr double kLabel = 190, kBar = 12;
    // Two series give 12 * 2 + 8 = 32 per group, the 8 being the gap to the next one. The image
    // height grows with the number of labels.
    const double group = kBar * static_cast<double>(std::max<size_t>(series.size(), 1)) + 8;
    const double height = kTop + group * static_cast<double>(labels.size()) + kBottom;
    double most = 0;
    for (const auto& s : series)
        for (auto [x, y] : s.points)
            if (std::isfinite(y)) most = std::max(most, y);
    if (most <= 0) most = 1;
    const double pw = kW - kLabel - kRight;
    std::ostringstream o;
    o << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kW << "\" height=\"" << height
      << "\" font-family=\"sans-serif\" font-size=\"11\">\n";
    for (size_t g = 0; g < labels.size(); ++g) {
        const double y = kTop + group * static_cast<double>(g);
        o << "<text x=\"" << kLabel - 6 << "\" y=\"" << y + group / 2 << "\" text-anchor=\"end\">" << XmlText(labels[g])
          << "</text>\n";
        for (size_t i = 0; i < series.size(); ++i) {
            double v = 0;
            // A point's x is the index of its label. The last match wins, and a label without a
            // point gets a zero bar.
            for (auto [x, val] : series[i].points)
                if (static_cast<size_t>(x) == g) v = val;
            // A negative value has no width, but its number is still printed beside the bar.
            const double w = std::max(0.0, v) / most * pw;
            o << "<rect x=\"" << kLabel << "\" y=\"" << y + kBar * static_cast<double>(i) << "\" width=\"" << Fmt(w)
              << "\" height=\"" << kBar - 2 << "\" fill=\"" << kColours[i % 6] << "\"/>\n<text x=\"" << kLabel + w + 4
              << "\" y=\"" << y + kBar * static_cast<double>(i) + 9 << "\">" << Fmt(v) << "</text>\n";
        }
    }
    o << "<text x=\"" << kLabel + pw / 2 << "\" y=\"" << height - 10 << "\" text-anchor=\"middle\">" << XmlText(unit)
      << "</text>\n";
    Legend(o, series, kW);
    o << "</svg>\n";
    return o.str();
}

}  // namespace dmrhost::bench

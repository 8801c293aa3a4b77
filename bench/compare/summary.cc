/*
 * Collects notes and rows in the order they arrive and lays them out as text at the end, because a
 * column's width depends on its longest field.
 */
#include "summary.h"

#include <algorithm>

namespace orrery::bench {

void SummaryTable::Note(std::string text) { lines_.push_back({true, {std::move(text)}}); }

void SummaryTable::Row(std::string phase, std::vector<std::string> cells, std::string limit,
                       std::string goal) {
  // Pads missing cells with empty ones and drops extra ones, so that limit and goal stay in their
  // own columns.
  cells.resize(servers_.size());
  Line line;
  line.fields.push_back(std::move(phase));
  for (auto& c : cells) line.fields.push_back(std::move(c));
  line.fields.push_back(std::move(limit));
  line.fields.push_back(std::move(goal));
  lines_.push_back(std::move(line));
}

std::string SummaryTable::Render() const {
  std::vector<std::string> header{"phase"};
  header.insert(header.end(), servers_.begin(), servers_.end());
  header.push_back("limit (same run)");
  header.push_back("goal");
  std::vector<size_t> width(header.size(), 0);
  auto measure = [&](const std::vector<std::string>& fields) {
    for (size_t i = 0; i < fields.size() && i < width.size(); ++i) {
      width[i] = std::max(width[i], fields[i].size());
    }
  };
  measure(header);
  for (const Line& l : lines_) {
    // A long note must not widen the phase column.
    if (!l.note) measure(l.fields);
  }
  auto render = [&](const std::vector<std::string>& fields) {
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) {
      std::string f = fields[i];
      // Never cuts a field, since the widths were measured over these same rows.
      if (i + 1 < fields.size()) f.resize(width[i], ' ');
      out += (i == 0 ? "" : " | ") + f;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out + "\n";
  };
  std::string out = render(header);
  size_t total = 0;
  // Three more per column for the separator: widths of 5, 3, 16 and 4 give 40 dashes.
  for (size_t w : width) total += w + 3;
  out += std::string(std::min<size_t>(total, 160), '-') + "\n";
  for (const Line& l : lines_) out += l.note ? l.fields[0] + "\n" : render(l.fields);
  return out;
}

}  // namespace orrery::bench

// The plain-text table printed at the end of a run: one row per phase and
// calendar size, one column per server, then the limit measured in the same
// run and the goal with its verdict. A new phase adds its rows with Row().
#pragma once

#include <string>
#include <vector>

namespace orrery::bench {

class SummaryTable {
 public:
  explicit SummaryTable(std::vector<std::string> servers) : servers_(std::move(servers)) {}

  // A line of text between rows (a size heading, the limits of that size).
  void Note(std::string text);
  // cells: one per server, in the order given to the constructor.
  void Row(std::string phase, std::vector<std::string> cells, std::string limit, std::string goal);

  std::string Render() const;

 private:
  struct Line {
    bool note = false;
    std::vector<std::string> fields;  // phase, cells..., limit, goal; or the note
  };
  std::vector<std::string> servers_;
  std::vector<Line> lines_;
};

}  // namespace orrery::bench

/*
 * Reads the README as plain text, line by line: the program's heading turns the search on, the
 * next heading of that level ends it, and the table rows between are cut into cells whose
 * backquoted words become option forms.
 */
#include "testing/readme_options.h"

#include <fstream>
#include <sstream>

namespace oak::testing {

std::string readme_text() {
  std::ifstream in(std::string(OAK_SOURCE_DIR) + "/README.md");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

// The texts between backquotes in `cell`.
std::vector<std::string> quoted(const std::string& cell) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t a = cell.find('`', pos);
    if (a == std::string::npos) break;
    size_t b = cell.find('`', a + 1);
    if (b == std::string::npos) break;
    out.push_back(cell.substr(a + 1, b - a - 1));
    pos = b + 1;
  }
  return out;
}

}  // namespace

std::vector<ReadmeOption> readme_options(const std::string& program) {
  std::vector<ReadmeOption> rows;
  std::istringstream in(readme_text());
  std::string line;
  bool in_section = false;
  while (std::getline(in, line)) {
    // Deeper headings stay inside the section, since "### " has no space as its third character.
    if (line.rfind("## ", 0) == 0) {
      if (in_section) break;
      in_section = line == "## " + program;
      continue;
    }
    // Asking for a backquoted dash drops the table's header and separator rows.
    if (!in_section || line.rfind("| `-", 0) != 0) continue;
    // The search starts after the row's own leading bar.
    size_t bar = line.find(" | ", 2);
    if (bar == std::string::npos) continue;
    ReadmeOption row;
    std::string effect = line.substr(bar + 3);
    if (!effect.empty() && effect.back() == '|') effect.pop_back();
    while (!effect.empty() && effect.back() == ' ') effect.pop_back();
    row.effect = effect;
    for (const std::string& form : quoted(line.substr(0, bar))) {
      if (form.rfind("--", 0) == 0) {
        std::string name = form.substr(2);
        // "--size N" gives the name "size" and sets takes_value.
        size_t space = name.find(' ');
        if (space != std::string::npos) {
          row.takes_value = true;
          name.resize(space);
        }
        row.longs.push_back(name);
      } else if (form.size() == 2 && form[0] == '-') {
        row.short_letter = form[1];
      }
    }
    rows.push_back(row);
  }
  return rows;
}

}  // namespace oak::testing

// The option tables of README.md, read back so that each program's test can
// hold them against its parser: a user learns the command line only there.
//
// A row is "| `-x`, `--long VALUE` | what it does |"; either form may be
// missing, and a row may name several long forms. A value word after the
// long form means the option takes one.
#pragma once

#include <string>
#include <vector>

namespace oak::testing {

struct ReadmeOption {
  char short_letter = 0;            // 0: no short form
  std::vector<std::string> longs;   // without the leading "--"
  bool takes_value = false;
  std::string effect;               // the second cell
};

// The rows of the option table under the heading "## <program>" of the
// project's README. Empty when the section or its table is missing.
std::vector<ReadmeOption> readme_options(const std::string& program);

// The whole README text of the checkout the tests were built from.
std::string readme_text();

}  // namespace oak::testing

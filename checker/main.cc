// oakrun: checks and repairs an NTFS volume. The outcome is the exit status
// alone (see checker/driver.h); the program writes no text.

#include "checker/cmdline.h"
#include "checker/driver.h"
#include "core/msg.h"
#include "toolsupport/tool_util.h"

int main(int argc, char** argv) {
  using namespace oak;
  chk_install_segv_handler();
  msg_handler_install(msg_out_split);
  if (!chk_parse_options(argc, argv)) return 1;
  util_locale_from_env();
  return chk_run(chk_phases, chk_phase_count);
}

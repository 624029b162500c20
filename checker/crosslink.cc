#include "checker/crosslink.h"

namespace oak {

int chk_repair_crosslinks(Volume*, CheckRun*, int* changed) {
  *changed = 0;
  return 0;
}

}  // namespace oak

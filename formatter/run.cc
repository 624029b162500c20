#include "formatter/run.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "attrs/attr.h"
#include "attrs/unicode.h"
#include "core/device.h"
#include "core/mft.h"
#include "core/msg.h"
#include "core/runlist.h"
#include "formatter/builders.h"
#include "formatter/device_check.h"
#include "formatter/extents.h"
#include "formatter/layout.h"
#include "formatter/options.h"
#include "formatter/system_files.h"
#include "toolsupport/attrdef_table.h"
#include "toolsupport/tool_util.h"
#include "core/volume.h"

namespace oak {

namespace {

// Step 13: $Bitmap rendered from the extent list, now that every cluster is
// accounted, over the runs of record 6's unnamed $DATA.
bool write_cluster_bitmap(Volume* vol) {
  FormatLayout& L = mkf_layout;
  u8* record = L.mft_buffer + 6 * static_cast<s64>(vol->record_bytes);
  std::unique_ptr<AttrSearch, decltype(&attr_search_free)> search(
      attr_search_new(nullptr, record), &attr_search_free);
  if (!search) return false;
  if (attr_seek(AT_DATA, EmptyName, 0, 0, 0, nullptr, 0, search.get()) != 0) {
    return false;
  }
  const u8* attr = search->attr;
  if (!AttrHeader::non_resident(attr)) return false;
  std::unique_ptr<RunEntry, decltype(&std::free)> runs(
      runlist_from_pairs_new(vol, attr, nullptr), &std::free);
  if (!runs) return false;
  s64 n = mkf_runlist_write(vol->device, runs.get(), nullptr, L.bitmap_bytes,
                            nullptr, MKF_WRITE_BITMAP);
  return n == L.bitmap_bytes;
}

// Steps 14 and 15: every record of the MFT, then the records the mirror
// holds. The mirror copy gets the primary copy's update sequence number.
// The records lie side by side on the device as in the buffer, so they go
// out in one write: each is protected on its own, and a record the
// protection refuses ends the write before it, as a write per record
// would.
bool write_records(Volume* vol, s64 lcn, s64 records, bool mirror) {
  FormatLayout& L = mkf_layout;
  const s64 rs = vol->record_bytes;
  if (records < 0 || records > L.mft_bytes / rs) return false;
  if (mirror)
    for (s64 i = 0; i < records; ++i) mft_usn_back(L.mft_buffer + i * rs);
  if (mkf_opts.no_action || records == 0) return true;
  return dev_write_protected(vol->device, lcn * vol->cluster_bytes, records,
                             static_cast<u32>(rs), L.mft_buffer) == records;
}

}  // namespace

namespace {

// Steps 1 to 16 of a run; false at the first that fails.
bool run_steps() {
  FormatLayout& L = mkf_layout;

  // 1. Serial numbers and GUIDs come from a generator seeded by the clock;
  // under -T the seed is a constant, so they repeat.
  srandom(static_cast<unsigned>(mkf_time_now() / 10000000));

  // 2-3. The volume object.
  Volume* vol = vol_new();
  L.volume = vol;
  if (!vol) return false;
  vol->version_major = 3;
  vol->version_minor = 1;
  if (mkf_opts.label) {
    // A label that $Volume could not take would only be found after $Boot
    // and the journal are written over whatever the device held; refuse it
    // before anything is written.
    u16* units = nullptr;
    int n = uni_from_locale(mkf_opts.label, &units);
    std::free(units);
    if (n < 0 || static_cast<u32>(n) > kVolumeLabelMaxUnits) return false;
    vol->label_text = strdup(mkf_opts.label);
    if (!vol->label_text) return false;
  }
  if (mkf_opts.cluster_size >= 0) {
    vol->cluster_bytes = static_cast<u32>(mkf_opts.cluster_size);
  }

  // 4-5. The default upcase table and its "$Info" value.
  vol->upcase_units = uni_make_default_upcase(&vol->upcase_table);
  L.upcase_info = static_cast<u8*>(std::calloc(1, kUpcaseInfoBytes));
  if (!vol->upcase_units || !vol->upcase_table || !L.upcase_info) return false;
  mkf_crc64(0, nullptr, 0);
  mkf_fill_upcase_info(L.upcase_info, vol->upcase_table, vol->upcase_units);

  // 6. The attribute definitions.
  vol->attrdef_table =
      static_cast<AttrDefEntry*>(std::malloc(kAttrDefTableBytes));
  if (!vol->attrdef_table) return false;
  std::memcpy(vol->attrdef_table, util_attrdef_table, kAttrDefTableBytes);
  vol->attrdef_bytes = static_cast<s32>(kAttrDefTableBytes);

  // 7-10. Device, geometry, layout. Nothing is written before step 11
  // (the zero-fill pass aside, which the command line never asks for).
  if (!mkf_open_device(vol) || !mkf_set_volume_params(vol)) return false;
  if (!mkf_prepare_bitmaps() || !mkf_layout_mft() || !mkf_layout_logfile() ||
      !mkf_layout_boot()) {
    return false;
  }
  L.mft_buffer = static_cast<u8*>(std::calloc(1, L.mft_bytes));
  if (!L.mft_buffer || !mkf_layout_badclus()) return false;
  if (!mkf_opts.quick && !mkf_zero_and_scan()) return false;

  // 11-12. The records; non-resident values are written as they are made.
  static const u16 kI30[4] = {'$', 'I', '3', '0'};
  if (!mkf_create_system_files() ||
      !mkf_write_root_index_block(L.root_block,
                                  L.mft_buffer + 5 * vol->record_bytes, kI30,
                                  4)) {
    return false;
  }

  // 13-15. $Bitmap, the MFT, its mirror.
  if (!write_cluster_bitmap(vol) ||
      !write_records(vol, L.mft_lcn, L.mft_bytes / vol->record_bytes, false) ||
      !write_records(vol, L.mirror_lcn,
                     vol->cluster_bytes * L.mirror_run[0].length /
                         vol->record_bytes,
                     true)) {
    return false;
  }

  // 16. Sync.
  return vol->device->ops->sync(vol->device) == 0;
}

}  // namespace

int mkf_run(const FormatOptions* options) {
  if (!options) return 1;
  if (options != &mkf_opts) mkf_opts = *options;
  // Non-resident values are written while the records are built, so a
  // shortage found there (clusters, record room) would leave $MFT and the
  // journal written over the old file system with no new one in its place.
  // Rehearse the whole run without writing first: the layout is the same
  // (only written-byte counts differ under -n), so every failure that does
  // not come from the device itself shows before the first write.
  if (!mkf_opts.no_action) {
    const FormatOptions given = mkf_opts;
    mkf_opts.no_action = 1;
    const bool rehearsed = run_steps();
    mkf_cleanup();
    mkf_opts = given;  // the measured geometry is measured again
    if (!rehearsed) return 1;
  }
  int status = run_steps() ? 0 : 1;
  mkf_cleanup();
  return status;
}

void mkf_cleanup() {
  FormatLayout& L = mkf_layout;
  if (Volume* vol = L.volume) {
    if (Device* dev = vol->device) {
      if (dev->state_bits & DS_OPEN) dev->ops->close(dev);
      dev_delete(dev);
    }
    std::free(vol->label_text);
    std::free(vol->attrdef_table);
    std::free(vol->upcase_table);
    std::free(vol);
  }
  std::free(L.bad_list);
  std::free(L.mft_buffer);
  std::free(L.root_block);
  std::free(L.chunk);
  std::free(L.mft_bitmap);
  std::free(L.upcase_info);
  for (RunEntry* rl : {L.mft_run, L.mft_bitmap_run, L.mirror_run,
                       L.logfile_run, L.boot_run, L.badclus_run}) {
    std::free(rl);
  }
  for (ClusterExtent* e = L.extents; e;) {
    ClusterExtent* next = e->next;
    std::free(e);
    e = next;
  }
  std::memset(&L, 0, sizeof(L));
}

int mkf_main(int argc, char** argv) {
  msg_handler_install(msg_out_split);
  util_locale_from_env();
  mkf_options_init(&mkf_opts);
  if (!mkf_parse_options(argc, argv, &mkf_opts)) return 1;
  return mkf_run(&mkf_opts);
}

}  // namespace oak

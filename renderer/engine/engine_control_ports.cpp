// The engine control's default bindings to the decoder framework and the
// output back ends.

#include "common/cpu_layout.h"
#include "renderer/engine/decoder.h"
#include "renderer/engine/decoders/dsd.h"
#include "renderer/engine/decoders/flac.h"
#include "renderer/engine/decoders/mp4.h"
#include "renderer/engine/decoders/pcm.h"
#include "renderer/engine/engine_control_core.h"
#include "renderer/output/device_list.h"
#include "renderer/output/output.h"
#include "renderer/output/wasapi_backend.h"
#include "renderer/output/wdmks_backend.h"

namespace {

// Has the decoder behind the letter fill its own member of the slot. A letter without a case, such
// as 'm' or 'o', gives false and leaves the slot as it was.
bool copy_seek_info(char letter, TrackSlot* slot) {
  switch (letter) {
    case 'f': return flac_copy_seek_info(&slot->flac);
    case 'p': return pcm_copy_seek_info(&slot->pcm);
    case 'd': return dsd_copy_seek_info(&slot->dsd);
    case 'a': return mp4_copy_seek_info(&slot->mp4);
    default: return false;
  }
}

int backend_start(uint8_t backend, int log_level, const OutputStartParams* params) {
  // Only OUT_BACKEND_WASAPI is tested for, so any other value goes to WDM/KS, both here and in
  // backend_stop.
  return backend == OUT_BACKEND_WASAPI ? wasapi_start(log_level, params) : wdmks_start(log_level, params);
}

int backend_stop(uint8_t backend) { return backend == OUT_BACKEND_WASAPI ? wasapi_stop() : wdmks_stop(); }

void list_devices(bool full) {
  // The probe lock is held across both listings, and the full flag is set before the first of them
  // starts.
  dac_probe_lock();
  out_set_full_listing(full);
  wasapi_list_devices(full);
  wdmks_list_devices();
  dac_probe_unlock();
}

// Entries bind to the members of EngineDecoderOps by position, so a member added or moved there
// needs the same change here.
const EngineDecoderOps kDecoderOps = {
    dec_init,     dec_select,  dec_registered,   dec_stop,          dec_wake,       dec_shutdown,
    dec_run_state, dec_start_run, dec_take_result, dec_nothing_decoded, copy_seek_info, mp4_codec_name, mp4_seek_lookup,
};

const EngineBackendOps kBackendOps = {backend_start, backend_stop, out_choose_backend, list_devices};

}  // namespace

const EngineDecoderOps* engine_decoder_ops_default() { return &kDecoderOps; }
const EngineBackendOps* engine_backend_ops_default() { return &kBackendOps; }

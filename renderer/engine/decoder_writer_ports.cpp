// The engine's binding of the writer ports: the output writers and the
// upsampler control (dsp/) see the decode thread's run state and the output
// ring of the decoder ports in use (a test's, when it set some).

#include "renderer/dsp/writer_ports.h"
#include "renderer/engine/decoder.h"
#include "renderer/engine/decoder_choice.h"

namespace {

void output_lock() { dec_ports()->output_lock(); }
void output_unlock() { dec_ports()->output_unlock(); }
uint8_t* output_write_position() { return dec_ports()->output_write_position(); }
uint64_t output_writable_run() { return dec_ports()->output_writable_run(); }
void output_advance_write(uint64_t bytes) { dec_ports()->output_advance_write(bytes); }
uint32_t output_generation() { return dec_ports()->output_generation(); }

RingBuffer* output_ring() {
  const DecoderPorts* ports = dec_ports();
  return ports && ports->output_ring ? ports->output_ring() : nullptr;
}

uint32_t output_bits_at_rate(uint32_t rate, uint32_t source_bits) {
  const DecoderPorts* ports = dec_ports();
  return ports && ports->output_bits_at_rate ? ports->output_bits_at_rate(rate, source_bits) : 0;
}

const WriterPorts kWriterPorts = {
    output_lock,
    output_unlock,
    output_write_position,
    output_writable_run,
    output_advance_write,
    output_generation,
    output_ring,
    output_bits_at_rate,
    dec_running,
    dec_stream_generation,
    dec_set_waiting_for_room,
    dec_wait_wake,
    dec_upsampler_switches,
    dec_speed_cache_path,
    dec_speed_cache_key,
    dec_set_upsampler_figures,
    dec_count_ups_limited,
    dec_log_level,
};

}  // namespace

const WriterPorts* dec_writer_ports() { return &kWriterPorts; }

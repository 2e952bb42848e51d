// The engine's binding of the decode thread to its two ends: Buffer1 through
// the stream reader, and the output ring through the output sink.

#include "renderer/engine/decoder.h"
#include "renderer/engine/engine_control.h"
#include "renderer/dsp/ring_buffer.h"
#include "renderer/engine/stream_reader.h"
#include "renderer/output/output.h"
#include "renderer/output/sink.h"

namespace {

uint8_t* output_write_position() { return sink_ring()->write; }
uint64_t output_writable_run() { return ring_writable_run(sink_ring()); }
void output_advance_write(uint64_t bytes) { ring_advance_write(sink_ring(), bytes); }

const DecoderPorts kEnginePorts = {
    net_take,
    sink_lock,
    sink_unlock,
    output_write_position,
    output_writable_run,
    output_advance_write,
    sink_output_generation,
    sink_playable_rates,
    sink_set_pending,
    out_format_ready,
    engine_wake,
    out_note_new_stream,
    sink_dop_permitted,
    out_device_takes_dop,
    out_bits_at_rate,
    sink_ring,
};

}  // namespace

const DecoderPorts* dec_engine_ports() { return &kEnginePorts; }

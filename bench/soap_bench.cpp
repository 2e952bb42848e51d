// Reading the in-arguments of a SOAP request: the media server's reader
// (xml_read_fields) and the renderer's (soap_argument) on a real Browse body,
// and on the largest accepted body filled with tags that are never closed,
// which must cost about as much a byte as the real one.

#include <benchmark/benchmark.h>

#include <string>

#include "common/soap.h"
#include "common/xml_text.h"
#include "server/foundation/xml.h"

namespace {

const std::string kBrowse =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
    "<u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>0</ObjectID>"
    "<BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex>"
    "<RequestedCount>200</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>";

std::string unclosed(const std::string& tag) {
  std::string body;
  while (body.size() + tag.size() <= kSoapBodyMax) body += tag;
  return body;
}

template <typename Reader>
void run(benchmark::State& state, const std::string& body, Reader read) {
  for (auto _ : state) benchmark::DoNotOptimize(read(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_ServerBrowse(benchmark::State& s) { run(s, kBrowse, server::xml_read_fields); }
void BM_ServerUnclosed(benchmark::State& s) { run(s, unclosed("<a>"), server::xml_read_fields); }
void BM_ServerUnclosedWithAttributes(benchmark::State& s) { run(s, unclosed("<a x=\"1\">"), server::xml_read_fields); }
void BM_ServerDistinctClosings(benchmark::State& s) {
  std::string body;
  for (int i = 0; body.size() < kSoapBodyMax - 16; ++i) body += "</a" + std::to_string(i) + ">";
  run(s, body, server::xml_read_fields);
}
void BM_RendererBrowse(benchmark::State& s) { run(s, kBrowse, soap_argument); }
void BM_RendererUnclosed(benchmark::State& s) { run(s, unclosed("<a>"), soap_argument); }

}  // namespace

BENCHMARK(BM_ServerBrowse);
BENCHMARK(BM_ServerUnclosed);
BENCHMARK(BM_ServerUnclosedWithAttributes);
BENCHMARK(BM_ServerDistinctClosings);
BENCHMARK(BM_RendererBrowse);
BENCHMARK(BM_RendererUnclosed);

BENCHMARK_MAIN();

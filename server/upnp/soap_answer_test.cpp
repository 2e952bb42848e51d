// The SOAP route's answer budget while answers are being written: actions
// that write their Result through the context, as Browse and Search do, and
// wait half-way until the test lets them finish.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "server/foundation/xml.h"
#include "server/library/ids.h"
#include "server/library/text.h"
#include "server/library/views.h"
#include "server/upnp/http_front.h"
#include "server/upnp/object_id.h"

namespace {

constexpr size_t kMiB = size_t(1) << 20;

// Actions waiting here stay in the making until opened.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  // True once n actions wait (generous deadline: the machine may be loaded).
  bool wait_for_waiting(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return waiting_ >= n; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// Writes bytes of Result escaped into the context, then waits at gate (when given).
SoapDispatch writing(size_t bytes, Gate* gate) {
  return [bytes, gate](const std::string&, const server::SoapArgMap&, const server::SoapRequestContext& ctx) {
    const std::string chunk(4096, 'x');
    for (size_t n = 0; n < bytes; n += chunk.size()) ctx.escaped_result->text.append_escaped(chunk);
    ctx.escaped_result->written = true;
    if (gate) gate->wait();
    return server::SoapPairs{{"Result", ""}, {"NumberReturned", "1"}};
  };
}

struct Answer {
  int status = 0;
  size_t body_bytes = 0;
};

const ServerSettings kSettings;

// The body the route answers, read from its provider when it has one.
std::string body_of(httplib::Response& res) {
  if (!res.content_provider_) return res.body;
  std::string body;
  httplib::DataSink sink;
  sink.write = [&](const char* data, size_t n) {
    body.append(data, n);
    return true;
  };
  while (body.size() < res.content_length_)
    if (!res.content_provider_(body.size(), res.content_length_ - body.size(), sink)) break;
  EXPECT_EQ(body.size(), res.content_length_);
  return body;
}

// One POST to the ContentDirectory control URL through the route.
httplib::Response route(const std::string& client, const std::string& action, const server::SoapArgMap& args,
                        const SoapDispatch& dispatch) {
  httplib::Request req;
  req.method = "POST";
  req.remote_addr = client;
  req.local_addr = "10.0.0.1";
  req.set_header("SOAPACTION", "\"urn:schemas-upnp-org:service:ContentDirectory:1#" + action + "\"");
  req.body = "<s:Envelope><s:Body><u:" + action + ">";
  for (const auto& [name, value] : args) req.body += "<" + name + ">" + server::xml_escape(value) + "</" + name + ">";
  req.body += "</u:" + action + "></s:Body></s:Envelope>";
  httplib::Response res;
  soap_handle_action(req, res, kSettings, "ContentDirectory", dispatch);
  return res;
}

Answer post(const std::string& client, const SoapDispatch& dispatch) {
  httplib::Response res = route(client, "Browse", {}, dispatch);
  return Answer{res.status, body_of(res).size()};
}

class SoapAnswerBudgetTest : public ::testing::Test {
 protected:
  void TearDown() override {
    gate_.open();
    for (std::thread& t : threads_) t.join();
    soap_set_answer_budget(soap_answer_budget_default());
    EXPECT_EQ(soap_answers_in_flight(), 0u);
  }
  // An answer of bytes for client, kept in the making until the gate opens.
  void begin(const std::string& client, size_t bytes, Answer* out) {
    threads_.emplace_back([this, client, bytes, out] { *out = post(client, writing(bytes, &gate_)); });
  }
  Gate gate_;
  std::vector<std::thread> threads_;
};

TEST_F(SoapAnswerBudgetTest, AnAnswerAloneMayPassTheBudget) {
  soap_set_answer_budget({2 * kMiB, kMiB});
  const Answer a = post("10.0.0.9", writing(6 * kMiB, nullptr));
  EXPECT_EQ(a.status, 200);
  EXPECT_GT(a.body_bytes, 6 * kMiB);
  EXPECT_EQ(soap_answers_in_flight(), 0u);  // written (here: at once)
}

TEST_F(SoapAnswerBudgetTest, AnswersBeingWrittenCountAgainstTheBudget) {
  // One client's 3 MiB answer waits half-way; a second answer is then written.
  struct Case {
    const char* name;
    SoapAnswerBudget budget;
    const char* second_client;
    int second_status;
  } cases[] = {
      {"the same client, past its share", {64 * kMiB, 4 * kMiB, 64 * kMiB}, "10.0.0.2", 503},
      {"another client, within its share", {64 * kMiB, 4 * kMiB, 64 * kMiB}, "10.0.0.3", 200},
      {"another client, past the whole budget", {5 * kMiB, 4 * kMiB, 64 * kMiB}, "10.0.0.3", 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    soap_set_answer_budget(c.budget);
    Gate gate;
    Answer first;
    std::thread waiting([&] { first = post("10.0.0.2", writing(3 * kMiB, &gate)); });
    ASSERT_TRUE(gate.wait_for_waiting(1));
    EXPECT_GE(soap_answers_in_flight(), 3 * kMiB);  // counted before it is whole
    const Answer second = post(c.second_client, writing(3 * kMiB, nullptr));
    EXPECT_EQ(second.status, c.second_status);
    EXPECT_LE(soap_answers_in_flight(), c.budget.total + 4 * kMiB);
    gate.open();
    waiting.join();
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(soap_answers_in_flight(), 0u);
  }
}

TEST_F(SoapAnswerBudgetTest, OnlyAFewLargeAnswersInTheMakingPerClient) {
  soap_set_answer_budget({kMiB << 10, kMiB << 10, kMiB, 2});
  Answer a, b;
  begin("10.0.0.4", 2 * kMiB, &a);
  begin("10.0.0.4", 2 * kMiB, &b);
  ASSERT_TRUE(gate_.wait_for_waiting(2));
  // A third large one of the same client is refused as it grows; small
  // answers and other clients' large ones are not.
  EXPECT_EQ(post("10.0.0.4", writing(2 * kMiB, nullptr)).status, 503);
  EXPECT_EQ(post("10.0.0.4", writing(kMiB / 4, nullptr)).status, 200);
  EXPECT_EQ(post("10.0.0.5", writing(2 * kMiB, nullptr)).status, 200);
  gate_.open();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(b.status, 200);
  // Whole answers are no longer in the making.
  EXPECT_EQ(post("10.0.0.4", writing(2 * kMiB, nullptr)).status, 200);
}

// A folder of tracks with hostile tags, long enough that the list of all
// tracks takes many pieces.
library::IndexPtr hostile_library() {
  auto index = std::make_shared<library::Index>();
  library::LibraryEntry folder;
  folder.is_folder = true;
  folder.path = library::utf8_to_wide("/music/m");
  folder.id = library::library_path_id(folder.path.str());
  folder.name = "m";
  const char* const kTitles[] = {"Plain", "</dc:title><item id=\"x\">&amp;", "A\001B\xff\x7f",
                                 "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xB5", "\xC3\x80\xE2\x82\"q\"\xED\xA0\x80"};
  for (uint64_t i = 0; i < 600; ++i) {
    library::LibraryEntry t;
    const std::string name = std::to_string(i) + (i % 7 == 0 ? " \"<&>\"" : "");
    t.path = library::utf8_to_wide("/music/m/" + name + ".flac");
    t.id = library::library_path_id(t.path.str());
    t.parent_id = folder.id;
    t.name = name;
    t.ext = "flac";
    t.kind = library::audio_format_from_ext(t.ext);
    t.size = 1000;
    t.duration = 61.5;
    t.sample_rate = 44100;
    t.bits = 16;
    t.channels = 2;
    t.tags.title = std::string(kTitles[i % 5]) + " Song " + std::to_string(i) + std::string(1500, i % 2 ? '&' : 'y');
    t.tags.album = "Album " + std::to_string(i % 4) + (i % 4 == 1 ? " <&\">" : "");
    t.tags.artists = {"Artist \xE2\x82" + std::to_string(i % 3)};
    t.tags.genres = {"Jazz"};
    t.tags.track_number = static_cast<uint32_t>(i);
    folder.children.edit().push_back(t.id);
    index->entries[t.id] = std::move(t);
    ++index->track_count;
  }
  index->root_ids.push_back(folder.id);
  const uint64_t folder_id = folder.id;
  index->entries[folder_id] = std::move(folder);
  library::index_build(*index);
  return index;
}

void discard_log(int, const std::string&, const std::string&) {}

TEST(SoapAnswers, TheRouteAnswersTheBytesOfThePlainWriter) {
  const library::IndexPtr index = hostile_library();
  const uint64_t folder = index->root_ids.at(0);
  const uint64_t album = index->views.album_order.at(1);
  const uint64_t track = index->entries.at(folder).children.get().at(7);
  using Args = server::SoapArgMap;
  struct Case {
    const char* action;
    Args args;
  } cases[] = {
      {"Browse", {{"ObjectID", "0"}, {"BrowseFlag", "BrowseDirectChildren"}}},
      {"Browse", {{"ObjectID", "F"}, {"BrowseFlag", "BrowseDirectChildren"}}},
      {"Browse", {{"ObjectID", "F" + server::object_id_hex(track)}, {"BrowseFlag", "BrowseMetadata"}}},
      {"Browse", {{"ObjectID", "A"}, {"BrowseFlag", "BrowseDirectChildren"}}},
      {"Browse", {{"ObjectID", "A:" + server::object_id_hex(album)}, {"BrowseFlag", "BrowseDirectChildren"}}},
      {"Browse", {{"ObjectID", "A:" + server::object_id_hex(album)}, {"BrowseFlag", "BrowseDirectChildren"},
                  {"StartingIndex", "3"}, {"RequestedCount", "5"}}},
      {"Browse", {{"ObjectID", "R"}, {"BrowseFlag", "BrowseDirectChildren"}}},
      {"Search", {{"ContainerID", "0"}, {"SearchCriteria", "*"}}},
      {"Search", {{"ContainerID", "0"}, {"SearchCriteria", "*"}, {"StartingIndex", "100"}, {"RequestedCount", "10"}}},
      {"Search", {{"ContainerID", "0"}, {"SearchCriteria", "dc:title contains \"song 1\""}}},
      {"Search", {{"ContainerID", "0"}, {"SearchCriteria", "upnp:class derivedfrom \"object.container.album\""}}},
      {"Search", {{"ContainerID", "0"}, {"SearchCriteria", "upnp:class = \"object.container.playlistContainer\""}}},
      {"Search", {{"ContainerID", "F"}, {"SearchCriteria", "upnp:class derivedfrom \"object.item.audioItem\""}}},
      {"Browse", {{"ObjectID", "F0000000000000000"}, {"BrowseFlag", "BrowseDirectChildren"}}},  // a fault
  };
  SoapDispatch dispatch = [&](const std::string& action, const server::SoapArgMap& args,
                              const server::SoapRequestContext& ctx) {
    return server::cds_dispatch_action(action, args, ctx, index);
  };
  const server::SoapRequestContext plain_ctx{"http://10.0.0.1:" + std::to_string(kSettings.httpPort), "10.0.0.8"};
  log_set_sink(discard_log);
  // Objects go to the debug log from the plain document; otherwise the
  // document is written escaped as it is made. Album pages are kept after
  // their first answer.
  for (const bool debug : {false, true, false}) {
    log_configure(false, debug);
    log_set_level(debug ? 2 : 1);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.action) + " " + (c.args.count("ObjectID") ? c.args.at("ObjectID") : c.args.at("SearchCriteria")) +
                   (debug ? " (debug)" : ""));
      httplib::Response res = route("10.0.0.8", c.action, c.args, dispatch);
      const std::string body = body_of(res);
      const server::ActionOutcome plain = server::cds_call(c.action, c.args, plain_ctx, index);
      if (!plain.ok()) {
        EXPECT_EQ(res.status, 500);
        continue;
      }
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(body, soap_reply_text("ContentDirectory", c.action, plain.pairs));
    }
  }
  log_configure(false, false);
  log_set_level(1);
  log_set_sink(nullptr);
  EXPECT_EQ(soap_answers_in_flight(), 0u);
}

}  // namespace

/*
 * Runs the tuning routes on a real HTTP server on a loopback port and checks status codes, headers
 * and exact bodies as a client sees them. The fixture starts the server on a thread of its own
 * after the base set-up and joins it before the base tear-down. Requests go through post() and
 * get(), while effects are read directly from the choices file and the power plan. Tests that need
 * other guards must stop the server and start it again, because the guards are fixed at
 * registration.
 */
#include "system/service/tuning_routes.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/http_server.h"
#include "common/json.h"
#include "system/service/core_load.h"
#include "system/service/tuning.h"
#include "system/service/tuning_test_fixture.h"

namespace systemsvc {
namespace {

class TuningRoutes : public DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    start(system_route_guards());
  }
  void TearDown() override {
    stop();
    DataFolderTest::TearDown();
  }
  // The port is bound before the thread starts, so port_ is settled when the first client reads
  // it. The wait is bounded: 200 rounds of 5 ms, about one second.
  void start(const SystemRouteGuards& guards) {
    server_ = std::make_unique<httpserver::BoundedServer>();
    server_->set_payload_max_length(65536);
    tuning_routes_register(*server_, guards);
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 200 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Does nothing without a server. Stopping comes before the join because the thread sits in
  // listen_after_bind() until then, and the server is destroyed last because that thread still
  // uses it.
  void stop() {
    if (!server_) return;
    server_->stop();
    thread_.join();
    server_.reset();
  }
  // Each call makes its own client, so several threads may post at once. The default header gets a
  // request past the setup guard; a test of refusals passes its own headers.
  httplib::Result post(const std::string& path, const std::string& body, httplib::Headers headers = {{"X-Setup", "1"}}) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(20, 0);
    return client.Post(path.c_str(), headers, body, "application/x-www-form-urlencoded");
  }
  httplib::Result get(const std::string& path) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(20, 0);
    return client.Get(path.c_str());
  }

  std::unique_ptr<httpserver::BoundedServer> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(TuningRoutes, StatusAnswer) {
  auto r = get("/api/tuning");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(r->body.find("{\"aspm\":{\"available\":true,\"off\":false},"), 0u);
  JsonValue v;
  EXPECT_TRUE(json_parse(r->body, v));
}

TEST_F(TuningRoutes, Answers) {
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    int status;
    const char* answer;
  };
  // The cases run in order on one server and one data folder, so "aspm back" and "cpu back" undo
  // earlier rows. Only a bad "off" value is refused in the route itself, with 400; other failures
  // come back from the tuning functions as 500. For "pct", 70.5 stops at the point and gives 70,
  // "fast" gives 0, and a long run of nines stops growing after ten digits and is cut to INT_MAX,
  // which is out of range.
  const Case cases[] = {
      {"aspm true", "/api/tuning/aspm", "off=true", 400, "{\"ok\":false,\"message\":\"choose on or off\"}"},
      {"aspm missing", "/api/tuning/aspm", "", 400, "{\"ok\":false,\"message\":\"choose on or off\"}"},
      {"aspm off", "/api/tuning/aspm", "off=1", 200, "{\"ok\":true,\"message\":\"PCIe ASPM is disabled.\"}"},
      {"aspm back", "/api/tuning/aspm?off=0", "", 200, "{\"ok\":true,\"message\":\"PCIe ASPM uses the Windows setting.\"}"},
      {"cpu junk", "/api/tuning/cpu", "pct=fast", 500, "{\"ok\":false,\"message\":\"Choose 50 to 100 %.\"}"},
      {"cpu huge", "/api/tuning/cpu", "pct=99999999999999999999999", 500,
       "{\"ok\":false,\"message\":\"Choose 50 to 100 %.\"}"},
      {"cpu negative huge", "/api/tuning/cpu", "pct=-99999999999999999999999", 500,
       "{\"ok\":false,\"message\":\"Choose 50 to 100 %.\"}"},
      {"cpu 70.5 reads 70", "/api/tuning/cpu", "pct=70.5", 200,
       "{\"ok\":true,\"message\":\"CPU speed fixed at 70 %, turbo boost off.\"}"},
      {"cpu back", "/api/tuning/cpu", "pct=100", 200, "{\"ok\":true,\"message\":\"CPU speed uses the Windows setting.\"}"},
      {"cpu 8000 digits", "/api/tuning/cpu", "pct=" + std::string(8000, '7'), 500,
       "{\"ok\":false,\"message\":\"Choose 50 to 100 %.\"}"},
      {"services junk", "/api/tuning/services", "level=%00%22%5C", 500, "{\"ok\":false,\"message\":\"choose a level\"}"},
      {"services regular", "/api/tuning/services", "level=regular", 200,
       "{\"ok\":true,\"message\":\"Done. 27 Windows services were disabled.\"}"},
      {"services none", "/api/tuning/services", "level=none", 200,
       "{\"ok\":true,\"message\":\"Original settings restored. Restart the PC to complete it.\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post(c.path, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.answer);
  }
  // The route pattern admits just aspm, services and cpu, so another name matches no handler.
  auto unknown = post("/api/tuning/other", "x=1");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
}

TEST_F(TuningRoutes, RefusedRequestsChangeNothing) {
  struct Case {
    const char* name;
    httplib::Headers headers;
  };
  const Case cases[] = {
      {"no X-Setup", {}},
      {"X-Setup 0", {{"X-Setup", "0"}}},
      {"X-Setup true", {{"X-Setup", "true"}}},
      {"a foreign Host", {{"X-Setup", "1"}, {"Host", "music.attacker.example"}}},
      {"a Host with a foreign suffix", {{"X-Setup", "1"}, {"Host", "localhost.attacker.example:80"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* path : {"/api/tuning/aspm", "/api/tuning/cpu", "/api/tuning/services"}) {
      // The body holds a valid value for each of the three routes, so a refusal can come only from
      // the guards.
      auto r = post(path, "off=1&pct=70&level=dedicated", c.headers);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 403);
      EXPECT_EQ(r->body, "{\"ok\":false,\"message\":\"forbidden\"}");
    }
  }
  EXPECT_NE(access(tuning_conf_path().c_str(), F_OK), 0);
  EXPECT_EQ(plan_value(platform::PowerSetting::pcie_aspm, platform::PowerSource::ac), 1u);
}

TEST_F(TuningRoutes, ClientOutsideTheSubnetsIsRefused) {
  // The handler holds its own copy of the guards, so changing them takes a new registration on a
  // new server.
  stop();
  SystemRouteGuards guards = system_route_guards();
  std::atomic<int> asked{0};
  guards.local_client = [&asked](const httplib::Request&, httplib::Response& res) {
    ++asked;
    send_json(res, reply_ok_message(false, "forbidden"), 403);
    return false;
  };
  start(guards);
  for (const char* path : {"/api/tuning/aspm", "/api/tuning/cpu", "/api/tuning/services"}) {
    auto r = post(path, "off=1&pct=70&level=dedicated");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
  }
  // One call per path: the default X-Setup header passed the setup guard, which is asked first.
  EXPECT_EQ(asked.load(), 3);
  EXPECT_NE(access(tuning_conf_path().c_str(), F_OK), 0);
  // The readings stay open to the page.
  auto r = get("/api/tuning");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(TuningRoutes, InfoAndBusy) {
  auto info = get("/api/info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  JsonValue v;
  ASSERT_TRUE(json_parse(info->body, v)) << info->body;
  EXPECT_EQ(v.members.front().name, "hostname");
  core_load_reset();
  auto busy = get("/api/busy");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 200);
  EXPECT_EQ(busy->get_header_value("Cache-Control"), "no-store");
  ASSERT_TRUE(json_parse(busy->body, v)) << busy->body;
  ASSERT_EQ(v.members.size(), 1u);
  EXPECT_EQ(v.members[0].name, "busy");
  EXPECT_EQ(v.members[0].value.type, static_cast<uint32_t>(JSON_ARRAY));
}

TEST_F(TuningRoutes, OversizedBodyIsRefusedWithoutAChange) {
  auto r = post("/api/tuning/aspm", "off=1&junk=" + std::string(200000, 'x'));
  // The body exceeds the 65536 byte limit. The server may close the connection while the client is
  // still sending, so a missing answer is accepted too; what must hold is the unchanged plan and a
  // server that still answers.
  if (r) {
    EXPECT_EQ(r->status, 413);
  }
  EXPECT_EQ(plan_value(platform::PowerSetting::pcie_aspm, platform::PowerSource::ac), 1u);
  auto again = get("/api/tuning");  // still serving
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST_F(TuningRoutes, ConcurrentChangesAreSerialised) {
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    clients.emplace_back([&, i] {
      // Even numbers switch ASPM off, odd ones fix the CPU at 61, 63, 65 or 67 %. Which percentage
      // is saved last depends on the order of arrival, so the final cpu value is not checked.
      auto r = i % 2 ? post("/api/tuning/cpu", "pct=" + std::to_string(60 + i)) : post("/api/tuning/aspm", "off=1");
      if (r && r->status == 200) ++ok;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), 8);
  TuningChoices c = tuning_conf_read();
  // Each request reads the whole choices record, changes its part and writes it all back. Without
  // the lock, a CPU request could save a record read before the ASPM change and lose it.
  EXPECT_TRUE(c.aspm_off);
  EXPECT_EQ(c.aspm_was, std::string(kBalanced) + ",1,2");  // the values before the first change, not 0,0
  EXPECT_EQ(c.cpu_was, std::string(kBalanced) + ",5,5,100,100,2,2");
}

}  // namespace
}  // namespace systemsvc

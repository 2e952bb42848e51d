#include "server/upnp/http_front.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "common/local_peers.h"
#include "common/log.h"
#include "common/low_priority_queue.h"
#include "common/port_wait.h"
#include "platform/net.h"
#include "platform/tcp_socket.h"
#include "server/foundation/xml.h"

namespace {

const char* const kXmlContentType = "text/xml; charset=\"utf-8\"";
const char* const kEnvelopeOpen =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
const char* const kEnvelopeClose = "</s:Body></s:Envelope>\n";

std::mutex g_server_mutex;
httpserver::BoundedServer* g_server = nullptr;
bool g_stop_asked = false;
std::atomic<SetupRoutes> g_setup_routes{nullptr};

// SOAP answers in memory, by client address: each from its first byte of
// room, while it is written, until it is sent or given up on.
struct ClientAnswers {
  size_t bytes = 0;
  size_t large = 0;  // answers past the budget's large_from, being written
};

struct AnswersInFlight {
  std::mutex mutex;  // guards everything below
  SoapAnswerBudget budget = soap_answer_budget_default();
  size_t total = 0;
  std::map<std::string, ClientAnswers> per_client;
} g_answers;

// Room is counted in grains: a small answer takes the lock once.
constexpr size_t kAnswerGrain = 64 * 1024;

bool answers_full_for(const std::string& client) {
  std::lock_guard<std::mutex> lock(g_answers.mutex);
  auto it = g_answers.per_client.find(client);
  const size_t mine = it == g_answers.per_client.end() ? 0 : it->second.bytes;
  return (mine > 0 && mine >= g_answers.budget.per_client) ||
         (g_answers.total > 0 && g_answers.total >= g_answers.budget.total);
}

// Takes back bytes and, when large, one large answer of the client's.
void answers_give_back_locked(const std::string& client, size_t bytes, bool large) {
  g_answers.total -= bytes;
  auto it = g_answers.per_client.find(client);
  if (it == g_answers.per_client.end()) return;
  it->second.bytes -= bytes;
  if (large) --it->second.large;
  if (it->second.bytes == 0 && it->second.large == 0) g_answers.per_client.erase(it);
}

// One SOAP answer's share of the budget, taken as it is written. An answer
// that is alone (its client's only one, or the server's) may always grow:
// a client with nothing else in memory is always answered.
class AnswerCharge final : public server::AnswerMeter {
 public:
  explicit AnswerCharge(std::string client) : client_(std::move(client)) {}
  AnswerCharge(const AnswerCharge&) = delete;
  AnswerCharge& operator=(const AnswerCharge&) = delete;
  ~AnswerCharge() { give_back(); }

  bool take(size_t bytes) override {
    used_ += bytes;
    if (used_ <= counted_) return true;
    const size_t want = (used_ + kAnswerGrain - 1) / kAnswerGrain * kAnswerGrain;
    const size_t more = want - counted_;
    std::lock_guard<std::mutex> lock(g_answers.mutex);
    const SoapAnswerBudget& budget = g_answers.budget;
    ClientAnswers& mine = g_answers.per_client[client_];
    bool ok = (mine.bytes == counted_ || mine.bytes + more <= budget.per_client) &&
              (g_answers.total == counted_ || g_answers.total + more <= budget.total);
    const bool turns_large = !large_ && want > budget.large_from;
    if (ok && turns_large) ok = mine.large < budget.large_per_client;
    if (!ok) {
      // Given up on: what it held goes back at once, for the others.
      answers_give_back_locked(client_, counted_, large_);
      counted_ = 0;
      large_ = false;
      return false;
    }
    mine.bytes += more;
    g_answers.total += more;
    counted_ = want;
    if (turns_large) {
      ++mine.large;
      large_ = true;
    }
    return true;
  }

  // The answer is whole and holds held bytes: it is no longer one being
  // written, and room it no longer holds goes back.
  void settle(size_t held) {
    if (!large_ && held <= counted_ && counted_ - held < kAnswerGrain) return;
    std::lock_guard<std::mutex> lock(g_answers.mutex);
    answers_give_back_locked(client_, counted_, large_);
    if (held != 0) {
      g_answers.total += held;
      g_answers.per_client[client_].bytes += held;
    }
    used_ = counted_ = held;
    large_ = false;
  }

  // What it holds goes back once the answer is written, or given up on.
  void give_back_after_answer() {
    httpserver::after_answer([client = client_, bytes = counted_, large = large_] {
      std::lock_guard<std::mutex> lock(g_answers.mutex);
      answers_give_back_locked(client, bytes, large);
    });
    used_ = counted_ = 0;
    large_ = false;
  }

 private:
  void give_back() {
    if (counted_ == 0 && !large_) return;
    std::lock_guard<std::mutex> lock(g_answers.mutex);
    answers_give_back_locked(client_, counted_, large_);
    used_ = counted_ = 0;
    large_ = false;
  }

  const std::string client_;
  size_t used_ = 0;     // bytes of room the answer asked for
  size_t counted_ = 0;  // in the budget: used_ in whole grains
  bool large_ = false;
};

void answer_busy(httplib::Response& res, const std::string& client) {
  if (log_enabled())
    log_write(LOG_WARN, "http", "too many answers being written or waiting to be read: a SOAP request from " +
                                    client + " is refused for now");
  res.status = 503;
  res.set_header("Retry-After", "2");
}

std::string soap_action_name(const httplib::Request& req) {
  const std::string header = req.get_header_value("SOAPACTION");
  const size_t hash = header.find('#');
  if (hash == std::string::npos) return "";
  std::string action = header.substr(hash + 1);
  while (!action.empty() && (action.back() == '"' || action.back() == ' ')) action.pop_back();
  return action;
}

}  // namespace

SoapAnswerBudget soap_answer_budget_default() { return SoapAnswerBudget{64u << 20, 16u << 20}; }

void soap_set_answer_budget(const SoapAnswerBudget& budget) {
  std::lock_guard<std::mutex> lock(g_answers.mutex);
  g_answers.budget = budget;
}

size_t soap_answers_in_flight() {
  std::lock_guard<std::mutex> lock(g_answers.mutex);
  return g_answers.total;
}

bool http_peer_allowed(const std::string& address) {
  netpolicy::LocalPeerFilter& filter = netpolicy::local_peer_filter();
  if (filter.allowed(address)) return true;
  if (filter.warn_due(address) && log_enabled())
    log_write(LOG_WARN, "http",
              "connection from " + address + " refused: the HTTP port serves the local networks of this PC only");
  return false;
}

std::string request_base_url(const httplib::Request& req, const ServerSettings& settings) {
  return "http://" + req.local_addr + ":" + std::to_string(settings.httpPort);
}

bool is_local_client(const std::string& remote, const std::string& local) {
  if (remote == "127.0.0.1" || remote == "::1") return true;
  if (remote.size() >= 4 && remote.compare(0, 4, "127.") == 0) return true;
  if (!local.empty() && local == remote) return true;
  std::vector<platform::NetworkAdapter> adapters;
  if (!platform::system_network().list_adapters(adapters)) return false;
  for (const platform::NetworkAdapter& a : adapters)
    for (const platform::AdapterAddress& address : a.addresses)
      if (address.address == remote) return true;
  return false;
}

namespace {

// The reply envelope around the pairs, into out.
void soap_reply_write(server::AnswerText& out, const std::string& service, const std::string& action,
                      const server::SoapPairs& pairs, server::EscapedResult* escaped) {
  const std::string* kept = escaped && escaped->kept ? escaped->kept.get() : nullptr;
  server::AnswerText* written = escaped && escaped->written ? &escaped->text : nullptr;
  // Room for the whole answer at once when it is small: a Browse answer's
  // Result is a whole DIDL-Lite document, and its markup grows by about a
  // third when escaped.
  size_t size = 512 + (kept ? kept->size() : 0) + (written ? written->size() : 0);
  for (const auto& [name, value] : pairs) size += 2 * name.size() + 5 + value.size() + value.size() / 2;
  out.reserve(size);
  out.append(kEnvelopeOpen);
  out.append("<u:" + action + "Response xmlns:u=\"urn:schemas-upnp-org:service:" + service + ":1\">");
  for (const auto& [name, value] : pairs) {
    out.append("<");
    out.append(name);
    out.append(">");
    if (kept && name == "Result")
      out.append(*kept);
    else if (written && name == "Result")
      out.append(std::move(*written));
    else
      out.append_escaped(value);
    out.append("</");
    out.append(name);
    out.append(">");
  }
  out.append("</u:" + action + "Response>");
  out.append(kEnvelopeClose);
}

// A whole answer as the response's body: one string as it is; pieces are
// sent one after the other, never joined.
void soap_answer_content(httplib::Response& res, server::AnswerText&& answer) {
  if (answer.pieces().size() <= 1) {
    // As set_content does, but moved: the library's set_content copies.
    res.body = std::move(answer).joined();
    res.headers.erase("Content-Type");
    res.set_header("Content-Type", kXmlContentType);
    return;
  }
  const size_t length = answer.size();
  auto pieces = std::make_shared<const std::vector<std::string>>(std::move(answer).take_pieces());
  res.set_content_provider(length, kXmlContentType, [pieces](size_t offset, size_t, httplib::DataSink& sink) {
    size_t start = 0;
    for (const std::string& piece : *pieces) {
      if (offset < start + piece.size())
        return sink.write(piece.data() + (offset - start), start + piece.size() - offset);
      start += piece.size();
    }
    return false;
  });
}

}  // namespace

std::string soap_reply_text(const std::string& service, const std::string& action, const server::SoapPairs& pairs,
                            server::EscapedResult* escaped) {
  server::AnswerText out;
  soap_reply_write(out, service, action, pairs, escaped);
  return std::move(out).joined();
}

void soap_fault_response(httplib::Response& res, int code, const std::string& text) {
  if (log_enabled()) log_write(LOG_WARN, "http", "SOAP fault " + std::to_string(code) + ": " + text);
  std::string body = kEnvelopeOpen;
  body += "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
          "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
          std::to_string(code) + "</errorCode><errorDescription>" + server::xml_escape(text) +
          "</errorDescription></UPnPError></detail></s:Fault>";
  body += kEnvelopeClose;
  res.status = 500;
  res.set_content(body, kXmlContentType);
}

void soap_handle_action(const httplib::Request& req, httplib::Response& res, const ServerSettings& settings,
                        const std::string& service, const SoapDispatch& dispatch) {
  const std::string action = soap_action_name(req);
  server::SoapRequestContext context{request_base_url(req, settings), req.remote_addr};
  if (action != "Browse" && log_info_on())
    log_write(LOG_INFO, "http", "SOAP " + service + "#" + action + " from " + context.client_address);
  // A client whose answers are not read yet gets no more built meanwhile.
  if (answers_full_for(context.client_address)) {
    answer_busy(res, context.client_address);
    return;
  }
  AnswerCharge charge(context.client_address);
  try {
    soap_check_body_size(req.body);
    server::AnswerText answer(&charge);
    {
      const server::SoapArgMap args = server::xml_read_fields(req.body);
      server::EscapedResult escaped{nullptr, server::AnswerText(&charge)};
      context.escaped_result = &escaped;
      context.meter = &charge;
      const server::SoapPairs pairs = dispatch(action, args, context);
      soap_reply_write(answer, service, action, pairs, &escaped);
    }
    charge.settle(answer.room());
    const size_t bytes = answer.size();
    if (service == "ContentDirectory" && (action == "Browse" || action == "Search"))
      cds_stats_add_bytes(context.client_address, bytes);
    res.status = 200;
    res.set_header("EXT", "");
    soap_answer_content(res, std::move(answer));
    charge.give_back_after_answer();
  } catch (const server::AnswerRefused&) {
    answer_busy(res, context.client_address);
  } catch (const SoapFault& f) {
    if (log_debug_on()) log_write(LOG_DEBUG, "http", "request was: " + req.body);
    soap_fault_response(res, f.code, f.what());
  } catch (const std::exception& e) {
    soap_fault_response(res, 501, e.what());
  }
}

void http_front_configure(httpserver::BoundedServer& server) {
  server.new_task_queue = [] { return new httpserver::LowPriorityQueue(); };
  httpserver::ServerLimits limits;
  limits.peer_allowed = http_peer_allowed;
  // A client that asks and does not read holds a worker and its answer's
  // memory this long at most. Media streams set their own bounds.
  limits.answer_deadline = kControlAnswerDeadline;
  // What may hold a worker for minutes runs on workers of its own, so that
  // control and browsing always find theirs: streams and covers (bounded by
  // their send slots), the setup page's update long poll, and the requests
  // passed on to plug-ins (each bounded by its route). Every lane has room
  // beyond its route's bound, so that the route answers its own "busy".
  auto prefix = [](std::string_view path, std::string_view start) { return path.substr(0, start.size()) == start; };
  const MediaSendLimits sends = media_send_limits_default();
  limits.lanes.push_back({[prefix](std::string_view, std::string_view path) {
                            return prefix(path, "/media/") || prefix(path, "/art/");
                          },
                          httpserver::PoolSizes{2, sends.total + 8, 64, std::chrono::milliseconds(3000)}});
  limits.lanes.push_back({[](std::string_view, std::string_view path) { return path == "/api/update-wait"; },
                          httpserver::PoolSizes{1, kLongPollWorkers, 16, std::chrono::milliseconds(3000)}});
  limits.lanes.push_back({[prefix](std::string_view, std::string_view path) { return prefix(path, "/plugins/"); },
                          httpserver::PoolSizes{1, kPluginWorkers, 32, std::chrono::milliseconds(3000)}});
  server.set_limits(limits);
  server.set_keep_alive_max_count(100);
  server.set_keep_alive_timeout(5);
  server.set_read_timeout(5, 0);
  server.set_write_timeout(kControlWriteTimeoutSec, 0);
  server.set_idle_interval(3600, 0);
  server.set_payload_max_length(kServerPayloadMax);
  // Answers go out as head and body in two writes: without TCP_NODELAY each
  // SOAP answer waits for the peer's delayed ACK.
  server.set_tcp_nodelay(true);
  // A port another program, or a second copy, listens on stays taken.
  server.set_socket_options([](socket_t sock) { platform::tcp_listener_options_set(sock); });
}

void http_front_register_routes(httplib::Server& server, const ServerSettings& settings) {
  const ServerSettings* s = &settings;
  server.Get("/description.xml", [s](const httplib::Request& req, httplib::Response& res) {
    device_description_route(req, res, *s);
  });
  server.Get("/ContentDirectory.xml", cds_scpd_route);
  server.Get("/ConnectionManager.xml", cm_scpd_route);
  server.Post("/ctl/ContentDirectory", [s](const httplib::Request& req, httplib::Response& res) {
    soap_handle_action(req, res, *s, "ContentDirectory",
                       [](const std::string& action, const server::SoapArgMap& args,
                          const server::SoapRequestContext& ctx) { return server::cds_dispatch_action(action, args, ctx); });
  });
  server.Post("/ctl/ConnectionManager", [s](const httplib::Request& req, httplib::Response& res) {
    soap_handle_action(req, res, *s, "ConnectionManager",
                       [](const std::string& action, const server::SoapArgMap& args,
                          const server::SoapRequestContext&) { return server::connmgr_dispatch_action(action, args); });
  });
  server.Get(R"(/media/([0-9a-fA-F]{16})\.\w+)", media_route);
  server.Get(R"(/media/([0-9a-fA-F]{16})/path)", media_path_route);
  server.Get(R"(/art/([0-9a-fA-F]{16})\.\w+)", art_route);
}

void http_front_set_setup_routes(SetupRoutes routes) { g_setup_routes.store(routes); }

void http_server_run(ServerSettings settings, const std::function<void(bool bound)>& on_bound) {
  httpserver::lower_thread_priority_once();
  server::cds_set_request_counter(cds_stats_count);
  const ServerSettings config = settings;  // the routes point at this copy
  httpserver::BoundedServer server;
  http_front_configure(server);
  http_front_register_routes(server, config);
  if (SetupRoutes setup = g_setup_routes.load()) setup(server, config);
  if (log_info_on()) log_write(LOG_INFO, "http", "HTTP server listening on port " + std::to_string(config.httpPort));
  {
    std::lock_guard<std::mutex> lock(g_server_mutex);
    if (g_stop_asked) {
      if (on_bound) on_bound(false);
      return;
    }
    g_server = &server;
  }
  // A port another program holds is tried again until it is free; until then
  // nothing is announced.
  portwait::Wait wait;
  wait.port_text = "HTTP port " + std::to_string(config.httpPort);
  wait.hint = "change httpPort in " + config.iniPath;
  wait.log_channel = "http";
  bool said = false;
  wait.bind_once = [&server, &config, &said] {
    if (server.bind_to_port("0.0.0.0", config.httpPort)) return true;
    if (!std::exchange(said, true) && log_enabled())
      log_write(LOG_ERROR, "http",
                "could not listen on HTTP port " + std::to_string(config.httpPort) +
                    " (in use by another program? change httpPort in " + config.iniPath + ")");
    return false;
  };
  wait.stopping = [] {
    std::lock_guard<std::mutex> lock(g_server_mutex);
    return g_stop_asked;
  };
  const bool bound = portwait::bind_when_free(wait);
  if (on_bound) on_bound(bound);
  const bool served = bound && server.listen_after_bind();
  {
    std::lock_guard<std::mutex> lock(g_server_mutex);
    g_server = nullptr;
  }
  if (bound && !served && log_enabled())
    log_write(LOG_ERROR, "http", "the HTTP server on port " + std::to_string(config.httpPort) + " stopped");
}

void http_server_stop() {
  std::lock_guard<std::mutex> lock(g_server_mutex);
  g_stop_asked = true;
  if (g_server) g_server->stop();
}

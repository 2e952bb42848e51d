/*
 * Runs one SOAP control request from its header to its answer. soap_handle_action takes the action
 * name, calls the service's table, and fills the response with an envelope or, when something
 * throws, a fault. Both outcomes then pass through answer_through_provider, which ties the
 * playerevents::Hold taken at the start to the life of the response. Answers to polled actions
 * share g_memo, which outlives the requests and is reached under its mutex.
 */
#include "renderer/upnp/soap_dispatch.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "common/log.h"
#include "renderer/upnp/player_events.h"
#include "renderer/upnp/upnp_device.h"

namespace {

constexpr const char* kXmlContentType = "text/xml; charset=\"utf-8\"";

struct MemoEntry {
  SoapArgs args;
  std::string text;  // empty until the first answer
};

std::mutex g_memo_mutex;  // guards g_memo
std::map<std::string, MemoEntry> g_memo;

// Hands the body to the server through a sized provider whose release hook
// owns a reference to the Hold: the Hold ends only once the server has
// written the whole answer or given up on the connection.
void answer_through_provider(httplib::Response& res, const std::shared_ptr<playerevents::Hold>& hold) {
  // The server calls the provider after this function has returned, so the text moves to a shared
  // string that the lambda keeps alive.
  auto body = std::make_shared<std::string>(std::move(res.body));
  res.body.clear();
  std::string content_type = res.get_header_value("Content-Type");
  res.headers.erase("Content-Type");  // set_content_provider adds its own
  res.set_content_provider(
      body->size(), content_type,
      [body](size_t offset, size_t length, httplib::DataSink& sink) {
        if (offset >= body->size()) return true;
        // The min keeps the last piece inside the text: with a 10-byte body, offset 8 and length
        // 10 write 2 bytes.
        sink.write(body->data() + offset, std::min(length, body->size() - offset));
        return true;
      },
      [hold](bool) {});
}

}  // namespace

std::string soap_action_name(const httplib::Request& req) {
  return soap_action_from_header(req.get_header_value("SOAPACTION"));
}

bool soap_is_polled(const std::string& action) {
  return action == "GetPositionInfo" || action == "GetTransportInfo" || action == "GetProtocolInfo";
}

std::string soap_response_body(const std::string& service, const std::string& action, const SoapArgs& out_args) {
  std::string type = openhome_is_service(service) ? openhome_service_type(service)
                                                  : "urn:schemas-upnp-org:service:" + service + ":1";
  return soap_response_envelope(type, action, out_args);
}

std::string soap_response_memo(const std::string& service, const std::string& action, const SoapArgs& out_args) {
  std::lock_guard<std::mutex> lock(g_memo_mutex);
  MemoEntry& e = g_memo[service + "#" + action];
  // A new entry has empty args as well as empty text, so the text test makes a first call build
  // even when out_args is empty.
  if (e.text.empty() || e.args != out_args) {
    e.args = out_args;
    e.text = soap_response_body(service, action, out_args);
  }
  // The copy is made while the lock is still held, so a rebuild by another thread cannot change it
  // midway.
  return e.text;
}

void soap_fault_response(httplib::Response& res, int code, const std::string& description) {
  if (log_enabled()) log_write(LOG_WARN, "http-server", "SOAP fault " + std::to_string(code) + ": " + description);
  // Headers set before the failure are dropped, so a fault carries no EXT and a single
  // Content-Type.
  res.headers.erase("EXT");
  res.headers.erase("Content-Type");
  res.status = 500;
  res.set_content(soap_fault_envelope(code, description), kXmlContentType);
}

void soap_handle_action(const httplib::Request& req, httplib::Response& res, const Config& config,
                        const std::string& service, const SoapActionTable& table) {
  const std::string action = soap_action_name(req);
  auto hold = std::make_shared<playerevents::Hold>();
  const bool polled = soap_is_polled(action);
  if (!polled && log_enabled())
    log_write(LOG_INFO, "http-server", "SOAP " + service + "#" + action + " from " + req.remote_addr);
  try {
    // Inside the try, so an oversize body becomes a 501 fault and the table is not called.
    soap_check_body_size(req.body);
    SoapArgs out = table(config, action, req.body);
    std::string text = polled ? soap_response_memo(service, action, out) : soap_response_body(service, action, out);
    res.status = 200;
    res.set_header("EXT", "");
    res.set_content(std::move(text), kXmlContentType);
  } catch (const SoapFault& f) {
    soap_fault_response(res, f.code, f.what());
  } catch (const std::exception& e) {
    soap_fault_response(res, 501, e.what());
  } catch (...) {
    soap_fault_response(res, 501, "Action Failed");
  }
  answer_through_provider(res, hold);
}

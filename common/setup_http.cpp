/*
 * Guards the setup pages and builds their answers. A read meets the pre-routing handler of
 * setup_guard_reads, which asks setup_host_allowed; a form post enters through setup_post_form,
 * where is_setup_request must agree before the body is read, and then reaches its handler with the
 * fields parsed. Refused posts leave through send_json, refused reads either that way or as an
 * HTML page. The request handlers share no changing state, only the values captured when they are
 * registered.
 */
#include "common/setup_http.h"

#include <cstdio>
#include <locale>
#include <memory>
#include <sstream>

#include "common/local_peers.h"
#include "common/xml_text.h"

bool is_setup_request(const httplib::Request& req) {
  // The header map compares names without regard to case; the first value counts.
  if (!req.has_header("X-Setup")) return false;
  if (req.get_header_value("X-Setup", 0) != "1") return false;
  // A page of a foreign domain that rebinds its name to this machine's address
  // may send the header; it cannot make its Host this machine's.
  return netpolicy::host_header_allowed(req.get_header_value("Host", 0));
}

bool setup_host_allowed(const httplib::Request& req, httplib::Response& res) {
  const std::string host = req.get_header_value("Host", 0);
  if (netpolicy::host_header_allowed(host)) return true;
  const std::string name = netpolicy::host_header_name(host);
  // Falls back in steps: the parsed name, else the raw header cut to 200 bytes so that a long one
  // is not echoed whole, else "(none)".
  const std::string shown = name.empty() ? (host.empty() ? "(none)" : host.substr(0, 200)) : name;
  const std::string text = "This page was asked for by the name \"" + shown +
                           "\", which is not one of this computer's own names, so it is refused: a web site on "
                           "another name could otherwise read it. Open it by the computer's address or as "
                           "\"localhost\", or add the name on a line of its own to " +
                           netpolicy::allowed_hosts_path() + " on this computer and load the page again.";
  // rfind from position 0 can match only at the start, so "/api/x" counts and "/setup/api/x" does
  // not.
  const bool api = req.path.rfind("/api/", 0) == 0 || req.path.rfind("/renderer/api/", 0) == 0;
  if (api) {
    send_json(res, "{\"ok\":false,\"error\":" + setup_json_quote(text) + "}", 403);
    return false;
  }
  res.status = 403;
  res.set_header("Cache-Control", "no-store");
  // The text repeats the Host value of the request, so it is escaped; otherwise markup in that
  // header would become part of the page.
  res.set_content("<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                  "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                  "<title>Name not allowed</title></head><body style=\"font:15px/1.45 system-ui,sans-serif;"
                  "max-width:40em;margin:2em auto;padding:0 1em\"><h1 style=\"font-size:20px\">Name not allowed</h1><p>" +
                      xml_escape(text) + "</p></body></html>\n",
                  "text/html; charset=utf-8");
  return false;
}

void setup_guard_reads(httplib::Server& server, std::vector<std::string> exact, std::vector<std::string> prefixes) {
  // The lists are moved into the handler because it runs long after this function's parameters are
  // gone.
  server.set_pre_routing_handler([exact = std::move(exact), prefixes = std::move(prefixes)](
                                     const httplib::Request& req, httplib::Response& res) {
    using Answer = httplib::Server::HandlerResponse;
    // Other methods go on to their routes; those registered by setup_post_form make their own Host
    // check.
    if (req.method != "GET" && req.method != "HEAD") return Answer::Unhandled;
    bool guarded = false;
    for (const std::string& e : exact) guarded = guarded || req.path == e;
    for (const std::string& p : prefixes) guarded = guarded || req.path.rfind(p, 0) == 0;
    // setup_host_allowed writes the refusal into res, so it must be called only for guarded paths.
    // Handled then ends the request with that answer, while Unhandled lets normal routing go on.
    if (!guarded || setup_host_allowed(req, res)) return Answer::Unhandled;
    return Answer::Handled;
  });
}

void send_json(httplib::Response& res, const std::string& body, int status) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body, "application/json; charset=utf-8");
}

void setup_json_escape(const std::string& in, std::string& out) {
  out.reserve(out.size() + in.size() + 2);
  for (char ch : in) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the test for
    // control bytes below 0x20.
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += ch;
        }
    }
  }
}

std::string setup_json_escape(const std::string& in) {
  std::string out;
  setup_json_escape(in, out);
  return out;
}

std::string setup_json_quote(const std::string& in) {
  std::string out = "\"";
  // Appends behind the opening quote already in out, so a"b becomes "a\"b".
  setup_json_escape(in, out);
  out += '"';
  return out;
}

std::string json_bool(bool value) { return value ? "true" : "false"; }

std::string number_text(double value) {
  std::ostringstream s;
  // A global locale with a decimal comma or digit grouping would otherwise yield text that is not
  // a JSON number.
  s.imbue(std::locale::classic());
  s << value;
  return s.str();
}

bool form_has(const httplib::Request& req, const std::string& name) { return req.has_param(name); }

std::string form_value(const httplib::Request& req, const std::string& name) {
  return req.has_param(name) ? req.get_param_value(name, 0) : std::string();
}

std::string request_address(const httplib::Request& req) { return req.remote_addr; }

void setup_post_form(httplib::Server& server, const std::string& path, size_t max_bytes,
                     const std::string& error_key, const std::string& refusal, SetupFormHandler handler) {
  server.Post(path, [max_bytes, error_key, refusal, handler](const httplib::Request& req, httplib::Response& res,
                                                             const httplib::ContentReader& reader) {
    // Refused before a byte of the body is read; the unread body ends the connection.
    if (!is_setup_request(req)) {
      res.set_header("Connection", "close");
      send_json(res, refusal, 403);
      return;
    }
    std::string body;
    bool too_long = false;
    bool ok = reader([&](const char* data, size_t length) {
      // Tested before appending, so body never grows past max_bytes, and a body of exactly that
      // size is accepted. Returning false stops the reader and makes ok false.
      if (body.size() + length > max_bytes) {
        too_long = true;
        return false;
      }
      body.append(data, length);
      return true;
    });
    if (!ok) {
      // The read can also fail without the callback seeing too much, so a declared length above
      // the cap counts as oversize too. Other failures are answered with 400.
      const bool oversize = too_long || req.get_header_value<uint64_t>("Content-Length") > max_bytes;
      res.set_header("Connection", "close");
      const std::string text = oversize ? "the request is larger than " + std::to_string(max_bytes) + " bytes"
                                        : "the request body could not be read";
      send_json(res, "{\"ok\":false," + setup_json_quote(error_key) + ":" + setup_json_quote(text) + "}",
                oversize ? 413 : 400);
      return;
    }
    // req is const, so the body's fields go into a copy. Query fields are already in it and stay
    // first: with "?a=1" and the body "a=2", form_value returns "1".
    httplib::Request with_form = req;
    const std::string type = req.get_header_value("Content-Type");
    if (type.rfind("application/x-www-form-urlencoded", 0) == 0)
      httplib::detail::parse_query_text(body, with_form.params);
    // Moved only after parsing, which still needs the text.
    with_form.body = std::move(body);
    handler(with_form, res);
  });
}

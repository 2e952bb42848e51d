#pragma once
// What every setup page handler shares (renderer, media server): the "X-Setup" guard, JSON answers and the
// one string escaper all setup documents are written with, the form readers,
// and bodies read through a content reader with a stated cap.
//
// Setup documents are built by string concatenation; every string value goes
// through setup_json_quote.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <httplib.h>

// True only for the header "X-Setup" (name in any case) whose first value is
// exactly "1", on a request whose Host names this machine (an IP literal,
// "localhost" or its own name), so a DNS-rebinding page is refused.
bool is_setup_request(const httplib::Request& req);

// The Host rule of the setup pages' reads, as for their changes: a DNS-rebinding
// page on another name must not read settings, paths or logs. True when the
// Host names this machine (host_header_allowed: an IP literal, "localhost",
// its own names, the names of "allowed-hosts.conf"); otherwise the answer is
// 403 naming the refused name and the file where it can be allowed, as JSON
// ({"ok":false,"error":...}) below "/api/" or "/renderer/api/", else as a page.
bool setup_host_allowed(const httplib::Request& req, httplib::Response& res);

// Installs setup_host_allowed as the server's pre-routing check for GET and
// HEAD requests whose path is one of exact or begins with one of prefixes;
// other requests (descriptions, SOAP, media, covers) pass untouched.
void setup_guard_reads(httplib::Server& server, std::vector<std::string> exact, std::vector<std::string> prefixes);

// Status, "Cache-Control: no-store" and the body as JSON.
void send_json(httplib::Response& res, const std::string& body, int status);

// Tab, LF and CR as two-character escapes, quote and backslash behind a
// backslash, other bytes below 0x20 as "\u%04x", every other byte unchanged.
void setup_json_escape(const std::string& in, std::string& out);
std::string setup_json_escape(const std::string& in);
std::string setup_json_quote(const std::string& in);

std::string json_bool(bool value);
// As a default-formatted stream writes it: 6 significant digits.
std::string number_text(double value);

// The request's parameters: the query string and a URL-encoded body.
bool form_has(const httplib::Request& req, const std::string& name);
// The first value of the field, "" when it is absent.
std::string form_value(const httplib::Request& req, const std::string& name);

// Request body caps of the POST routes that take forms larger than the
// server's built-in URL-encoded form limit (8192 bytes).
constexpr size_t kSettingsBodyMax = 256 * 1024;
// An EQ filter text of 256 KiB, every byte percent-encoded, plus the other fields.
constexpr size_t kEqFileBodyMax = 3 * 256 * 1024 + 8192;

using SetupFormHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Registers a guarded POST route that reads its body itself, at most
// max_bytes, and hands the handler a request whose parameters also hold the
// URL-encoded body. Without the "X-Setup" guard the answer is 403 with the
// refusal body and nothing is read; a longer body is answered 413 with
// {"ok":false,<error_key>:"..."} and never held whole in memory.
void setup_post_form(httplib::Server& server, const std::string& path, size_t max_bytes,
                     const std::string& error_key, const std::string& refusal, SetupFormHandler handler);

// The request's remote address as the server reports it.
std::string request_address(const httplib::Request& req);

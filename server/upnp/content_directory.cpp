#include "server/upnp/content_directory.h"

#include <atomic>
#include <mutex>
#include <set>

#include "server/library/index.h"
#include "server/upnp/didl.h"

namespace server {

namespace {
std::atomic<bool> g_local_files{false};
std::atomic<bool> g_tag_views{true};
std::mutex g_tags_mutex;
std::set<std::string> g_enabled_tags{"composer"};
std::mutex g_counter_mutex;
CdsRequestCounter g_counter;
}  // namespace

void cds_set_local_files(bool on) { g_local_files.store(on); }
bool cds_local_files_enabled() { return g_local_files.load(); }
void cds_set_tag_views(bool on) { g_tag_views.store(on); }
bool cds_tag_views_enabled() { return g_tag_views.load(); }

void cds_set_enabled_tags(const std::vector<std::string>& keys) {
  std::lock_guard<std::mutex> lock(g_tags_mutex);
  g_enabled_tags = std::set<std::string>(keys.begin(), keys.end());
}

std::vector<std::string> cds_enabled_tags_list() {
  std::lock_guard<std::mutex> lock(g_tags_mutex);
  return {g_enabled_tags.begin(), g_enabled_tags.end()};
}

std::set<std::string> cds_enabled_tags_copy() {
  std::lock_guard<std::mutex> lock(g_tags_mutex);
  return g_enabled_tags;
}

void cds_set_request_counter(CdsRequestCounter counter) {
  std::lock_guard<std::mutex> lock(g_counter_mutex);
  g_counter = std::move(counter);
}

SoapPairs cds_get_system_update_id() { return {{"Id", std::to_string(library::library_update_id())}}; }

SoapPairs cds_get_search_capabilities() {
  return {{"SearchCaps", "upnp:class,dc:title,dc:creator,upnp:artist,upnp:album,upnp:genre,upnp:author"}};
}

SoapPairs cds_get_sort_capabilities() { return {{"SortCaps", ""}}; }


SoapPairs cds_dispatch_action(const std::string& action, const SoapArgMap& args,
                              const SoapRequestContext& ctx, const library::IndexPtr& index) {
  if (action == "Browse" || action == "Search") {
    CdsRequestCounter counter;
    {
      std::lock_guard<std::mutex> lock(g_counter_mutex);
      counter = g_counter;
    }
    const bool is_search = action == "Search";
    if (counter) counter(ctx.client_address, is_search);
    return is_search ? cds_search(args, ctx, index) : cds_browse(args, ctx, index);
  }
  if (action == "GetSystemUpdateID") return cds_get_system_update_id();
  if (action == "GetSearchCapabilities") return cds_get_search_capabilities();
  if (action == "GetSortCapabilities") return cds_get_sort_capabilities();
  throw SoapFault("Invalid Action", 401);
}

SoapPairs cds_dispatch_action(const std::string& action, const SoapArgMap& args,
                              const SoapRequestContext& ctx) {
  if (action == "Browse" || action == "Search")
    return cds_dispatch_action(action, args, ctx, library::library_current());
  return cds_dispatch_action(action, args, ctx, nullptr);
}

ActionOutcome cds_call(const std::string& action, const SoapArgMap& args,
                       const SoapRequestContext& ctx, const library::IndexPtr& index) {
  ActionOutcome out;
  try {
    out.pairs = cds_dispatch_action(action, args, ctx, index);
  } catch (const SoapFault& fault) {
    out.fault_code = fault.code;
    out.fault_text = fault.what();
  }
  return out;
}

ActionOutcome cds_call(const std::string& action, const SoapArgMap& args,
                       const SoapRequestContext& ctx) {
  ActionOutcome out;
  try {
    out.pairs = cds_dispatch_action(action, args, ctx);
  } catch (const SoapFault& fault) {
    out.fault_code = fault.code;
    out.fault_text = fault.what();
  }
  return out;
}

}  // namespace server

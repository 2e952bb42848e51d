#pragma once
// The untagged-albums page "/untagged" and its API under "/api/untagged".

#include <string>

#include <httplib.h>

// The page document: offers from other copies, the albums that need tags,
// the job queue's length and whether the worker runs.
std::string enrich_page_json();
void untagged_register_routes(httplib::Server& server);
// The image route's rule for a source: an image file inside a music folder,
// a Cover Art Archive address of one of the album's releases, or (guarded
// requests only, as the page's own) any web address the fetcher allows.
bool untagged_image_source_ok(const std::string& key, const std::string& source, bool guarded, std::string& error);

// What a request target names: the service's addresses under its base path,
// and the pattern under which the access log shows each (never the id).
#pragma once

#include <string>
#include <string_view>

namespace vesk::server {

// open: the first step of an open (the wrapped blob under a lease);
// openKey: the second (the lease's key, where the view is counted);
// secret: what is known of a secret (GET, HEAD), or its deletion (DELETE).
// page: the recipient's page; compose: the sender's; limits: the bounds an
// upload is held to; asset: one of the pages' files.
enum class RouteKind { upload, open, openKey, secret, page, compose, limits, asset, health, ready, none };

struct Route {
  RouteKind kind = RouteKind::none;
  std::string_view id;  // open, openKey, secret and page: the id's segment; asset: the file's name (views into the target)
  std::string pattern;  // for the log, such as "/vesk/api/open/:id"; "-" for none
  std::string_view allowed;  // the methods the route answers, as an Allow field lists them
};

// Routes an origin-form request target ("/vesk/api/cli?x"; the query is not
// looked at). `basePath` is "" or starts with "/" and does not end in one.
Route routeOf(std::string_view basePath, std::string_view target);

// True when `id` has the shape of the ids this service hands out: 22
// characters of unpadded base64url (128 random bits).
bool isIdShaped(std::string_view id);

}  // namespace vesk::server

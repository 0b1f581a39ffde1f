/*
 * Answers a plain HTTP request that switches one video source's motion on or off: it checks
 * authentication, then method and query, hands the change to the event service and replies in
 * plain text.
 */
#include "server/motion_control.h"

#include "server/http_auth.h"

namespace vcam {

void serveMotionControl(EventsService& events, const Core& core, const http::Request& r,
                        http::Response& w) {
  if (!requireHttpAuth(core, r, w)) return;
  if (r.method != "POST") {
    http::plainError(w, "Method not allowed", 405);
    return;
  }
  const std::optional<std::string> source = http::queryValue(r.query, "source");
  const std::optional<std::string> state = http::queryValue(r.query, "state");
  if (!source || source->empty()) {
    http::plainError(w, "Missing source parameter", 400);
    return;
  }
  if (!state || (*state != "true" && *state != "false")) {
    http::plainError(w, "state must be true or false", 400);
    return;
  }
  // The check above leaves only "true" and "false", so comparing with "true" settles both; a false
  // result becomes the 404.
  if (!events.setMotion(*source, *state == "true")) {
    http::plainError(w, "Video source not found", 404);
    return;
  }
  w.status = 200;
  w.set("Content-Type", "text/plain; charset=utf-8");
  w.body = "motion " + *source + " " + *state + "\n";
}

}  // namespace vcam

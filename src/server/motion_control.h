#pragma once
// The motion control endpoint, a plain HTTP URL beside the SOAP services: POST
// ?source=<token>&state=true|false sets a video source's motion as the event service sees it.

#include "http/types.h"
#include "server/core.h"
#include "server/events.h"

namespace vcam {

void serveMotionControl(EventsService& events, const Core& core, const http::Request& r,
                        http::Response& w);

}  // namespace vcam

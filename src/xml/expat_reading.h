#pragma once
// What the two expat readings share: the thread's parsers and the feeding of a body to one.

#include <expat.h>

#include <string_view>

#include "common/error.h"
#include "xml/builder.h"

namespace vcam::xml {

// The thread's parser, plain or namespaced, made ready for a new document; null when out of
// memory.
XML_Parser readyParser(bool plain);

// Feeds `body` to `parser`, whose start handlers the reading has set, into `b`; an error worded
// as expat words it.
Error readWithExpat(XML_Parser parser, std::string_view body, DocumentBuilder& b);

}  // namespace vcam::xml

// Any bytes through the XML reader and the envelope binding: an error value or a record, never a
// crash, a hang or a leak.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "soap/envelope.h"
#include "xml/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  (void)vcam::soap::readEnvelope(doc);
  (void)vcam::xml::firstStartTagLocalName(doc);
  return 0;
}

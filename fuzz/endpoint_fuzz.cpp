// Any body POSTed to each endpoint of a default device, with and without credentials: every
// answer is a well-formed reply, and nothing crashes or leaks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "http/types.h"
#include "server/impl.h"

namespace {

struct Devices {
  std::shared_ptr<vcam::Server> open = vcam::New();
  std::shared_ptr<vcam::Server> locked = [] {
    vcam::Config c = vcam::DefaultConfig();
    c.Username = "admin";
    c.Password = "secret";
    return vcam::New(std::make_shared<const vcam::Config>(c));
  }();
  vcam::http::Router openRoutes = open->impl().buildRoutes();
  vcam::http::Router lockedRoutes = locked->impl().buildRoutes();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Devices devices;
  static const char* paths[] = {"/onvif/device_service", "/onvif/media_service",
                                "/onvif/ptz_service", "/onvif/imaging_service"};
  vcam::http::Request r;
  r.method = "POST";
  r.body.assign(reinterpret_cast<const char*>(data), size);
  for (const char* path : paths) {
    for (auto* routes : {&devices.openRoutes, &devices.lockedRoutes}) {
      vcam::http::Response w;
      if (const auto* h = routes->find(path)) (*h)(r, w);
      if (w.status != 200 && w.status != 500) __builtin_trap();
    }
  }
  return 0;
}

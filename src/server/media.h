#pragma once
// The media service: profiles, stream and snapshot addresses, video sources (media.cpp).

#include <span>

#include "server/core.h"
#include "server/service.h"

namespace vcam {

class MediaService {
 public:
  explicit MediaService(const Core& core) : core_(core) {}
  static std::span<const Row<MediaService>> rows();

 private:
  struct Operations;  // the handlers, beside their rows in media.cpp
  const Core& core_;
};

}  // namespace vcam

// temporary, until the HTTP layer lands
#include "http/types.h"
#include <strings.h>
namespace vcam::http {
static bool eq(std::string_view a, std::string_view b) { return a.size()==b.size() && strncasecmp(a.data(), b.data(), a.size())==0; }
void Response::set(std::string_view name, std::string value) { remove(name); headers.emplace_back(std::string(name), std::move(value)); }
void Response::remove(std::string_view name) { std::erase_if(headers, [&](auto& h){ return eq(h.first, name); }); }
const std::string* Response::find(std::string_view name) const { for (auto& h: headers) if (eq(h.first,name)) return &h.second; return nullptr; }
void plainError(Response& r, std::string_view m, int status) { r.remove("Content-Length"); r.set("Content-Type","text/plain; charset=utf-8"); r.set("X-Content-Type-Options","nosniff"); r.status=status; r.body=std::string(m)+"\n"; }
}
namespace vcam::http {
std::optional<std::string> queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) { auto amp = query.find('&'); auto pair = query.substr(0, amp); query = amp==std::string_view::npos? std::string_view{} : query.substr(amp+1);
    auto eq = pair.find('='); auto k = pair.substr(0, eq); if (k == key) return std::string(eq==std::string_view::npos? std::string_view{} : pair.substr(eq+1)); }
  return std::nullopt; }
}

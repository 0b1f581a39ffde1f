#include "discovery/responder.h"

#include <algorithm>
#include <array>

#include "common/text.h"
#include "discovery/messages.h"
#include "xml/reader.h"

namespace vcam::discovery {
namespace {

namespace ip = boost::asio::ip;

constexpr std::string_view kSpaces = " \t\r\n";

// The items are views into `list`, which must outlive them. Runs of whitespace yield no empty
// items: "  a  b " gives "a" and "b", and blank text gives none.
std::vector<std::string_view> splitList(std::string_view list) {
  std::vector<std::string_view> items;
  for (std::size_t at = list.find_first_not_of(kSpaces); at != std::string_view::npos;) {
    std::size_t end = list.find_first_of(kSpaces, at);
    if (end == std::string_view::npos) end = list.size();
    items.push_back(list.substr(at, end - at));
    at = list.find_first_not_of(kSpaces, end);
  }
  return items;
}

// Folds ASCII letters only, independent of locale; other bytes must be equal. Passing both end
// iterators makes texts of different length unequal instead of reading past the shorter one.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// A URI's scheme and authority, then its path, without query or fragment.
struct UriParts {
  std::string_view scheme;
  std::string_view authority;
  std::string_view path;
};

std::optional<UriParts> splitUri(std::string_view uri) {
  const std::size_t colon = uri.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  UriParts parts{uri.substr(0, colon), {}, {}};
  std::string_view rest = uri.substr(colon + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    parts.authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  parts.path = rest;
  return parts;
}

// "/a/b" gives "", "a", "b", and an empty path gives one empty segment. The loop includes at ==
// size so that a trailing slash yields its empty last segment.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    out.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

// With the same scheme and authority, a probe for "/type" matches "/type/video" but not "/types",
// since whole segments are compared. Segments are case-sensitive.
bool rfc3986Matches(std::string_view probe, std::string_view scope) {
  auto p = splitUri(probe), s = splitUri(scope);
  if (!p || !s) return false;
  if (!equalsIgnoringCase(p->scheme, s->scheme) || !equalsIgnoringCase(p->authority, s->authority))
    return false;
  std::vector<std::string_view> ps = segments(p->path), ss = segments(s->path);
  // A trailing slash ("/type/") adds an empty last segment that asks for nothing more.
  if (ps.size() > 1 && ps.back().empty()) ps.pop_back();
  // Also guards the comparison below, which reads as many segments from `ss` as `ps` has.
  if (ps.size() > ss.size()) return false;
  return std::equal(ps.begin(), ps.end(), ss.begin());
}

// The namespace declarations on the path from the root to an element, outermost first.
using Bindings = std::vector<std::pair<std::string_view, std::string_view>>;

// Sees declarations only if the document was parsed with namespaceDeclarations set, as handle()
// does.
void addBindings(const xml::Element& e, Bindings& into) {
  for (const xml::Attribute a : e.attributes())
    if (a.Space == xml::kXmlnsNamespace) into.emplace_back(a.Local, a.Value);
}

// Searches from the innermost declaration outwards, so a prefix redeclared on an inner element
// hides the outer one.
std::optional<std::string_view> lookup(const Bindings& bindings, std::string_view prefix) {
  for (auto it = bindings.rbegin(); it != bindings.rend(); ++it)
    if (it->first == prefix) return it->second;
  return std::nullopt;
}

// Whether every QName in the probe's Types names one of the device's two types; an empty list
// asks for any device. A prefix bound nowhere fails the match.
bool typesMatch(const xml::Element& types, const Bindings& bindings) {
  for (std::string_view qname : splitList(types.text())) {
    const std::size_t colon = qname.find(':');
    const std::string_view prefix = colon == std::string_view::npos ? "" : qname.substr(0, colon);
    const std::string_view local =
        colon == std::string_view::npos ? qname : qname.substr(colon + 1);
    const auto space = lookup(bindings, prefix);
    // A name without a prefix goes on with an empty namespace when no default is bound, and then
    // fails as unknown.
    if (!space && !prefix.empty()) return false;
    const std::string_view ns = space.value_or("");
    const bool known = (ns == kNetworkNamespace && local == "NetworkVideoTransmitter") ||
                       (ns == soap::kDeviceNamespace && local == "Device");
    if (!known) return false;
  }
  return true;
}

// Every scope in the probe must match at least one of the device's. A missing element or an empty
// list matches any device, but an unknown rule fails even with an empty list.
bool scopesMatch(const std::optional<ScopesMatch>& wanted, const std::vector<std::string>& have) {
  if (!wanted) return true;
  const std::string_view rule = wanted->MatchBy.empty() ? kRuleRfc3986 : wanted->MatchBy;
  if (rule != kRuleRfc3986 && rule != kRuleStrcmp0) return false;
  for (std::string_view probe : splitList(wanted->List)) {
    const bool any = std::any_of(have.begin(), have.end(), [&](const std::string& s) {
      return scopeMatches(rule, probe, s);
    });
    if (!any) return false;
  }
  return true;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out.push_back(' ');
    out.append(s);
  }
  return out;
}

// Wraps any body record in an envelope and serializes it. The reserved 2048 bytes only spare
// reallocations; longer documents still fit.
template <class R>
std::string document(Header header, R body) {
  Envelope envelope{std::move(header), Body{xml::Content(xml::AnyRecord(std::move(body)))}};
  std::string out;
  out.reserve(2048);
  xml::marshalDocument(out, envelope);
  return out;
}

}  // namespace

bool scopeMatches(std::string_view rule, std::string_view probe, std::string_view scope) {
  if (rule == kRuleStrcmp0) return probe == scope;
  if (rule == kRuleRfc3986) return rfc3986Matches(probe, scope);
  return false;
}

// The first call only sets the clock, as the bucket starts full. Later calls add the elapsed time
// times the rate, capped at the burst: at 32 per second, half a second adds 16 tokens. Fractions
// are kept, and a refused call costs nothing. A time that is not later adds nothing and leaves
// last_ alone, so no interval is credited twice.
bool TokenBucket::take(Clock::time_point now) {
  if (last_ && now > *last_)
    tokens_ =
        std::min(burst_, tokens_ + std::chrono::duration<double>(now - *last_).count() * rate_);
  if (!last_ || now > *last_) last_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

// A repeated id keeps its first time, so it is forgotten a minute after it was first noted,
// however often it comes again.
bool RecentIds::seen(std::string_view id, Clock::time_point now) {
  // Looking at the front is enough because entries are appended in time order. The id leaves the
  // set before the deque, since the set's key is a view into the entry being popped.
  while (!order_.empty() && now - order_.front().at >= kLifetime) {
    ids_.erase(order_.front().id);
    order_.pop_front();
  }
  if (ids_.contains(id)) return true;
  if (order_.size() == kCapacity) {
    ids_.erase(order_.front().id);
    order_.pop_front();
  }
  // The set must view the stored copy, not the caller's `id`, which may vanish after the call. A
  // deque keeps its other elements in place when ends are added or removed, so these views stay
  // valid.
  order_.push_back({std::string(id), now});
  ids_.insert(order_.back().id);
  return false;
}

std::size_t SenderBudgets::AddressHash::operator()(const ip::address& a) const {
  if (a.is_v4()) return std::hash<std::uint32_t>{}(a.to_v4().to_uint());
  const ip::address_v6::bytes_type b = a.to_v6().to_bytes();
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

SenderBudgets::Buckets& SenderBudgets::of(const ip::address& sender) {
  if (auto found = index_.find(sender); found != index_.end()) {
    order_.splice(order_.begin(), order_, found->second);
    return found->second->second;
  }
  if (order_.size() == kCapacity) {
    index_.erase(order_.back().first);
    order_.pop_back();
  }
  order_.emplace_front(sender, fresh_);
  index_.emplace(sender, order_.begin());
  return order_.front().second;
}

Responder::Responder(std::vector<Target> targets, std::uint32_t instanceId)
    : targets_(std::move(targets)),
      instanceId_(instanceId),
      messageNumbers_(targets_.size(), 0),
      random_(std::random_device{}()) {}

Responder::Responder(Target target, std::uint32_t instanceId)
    : Responder(std::vector<Target>{std::move(target)}, instanceId) {}

// Two 64-bit draws fill the 16 bytes, lowest byte first.
std::string Responder::messageId() {
  std::array<unsigned char, 16> b{};
  for (std::size_t i = 0; i < b.size(); i += 8) {
    std::uint64_t r = random_();
    for (std::size_t j = 0; j < 8; ++j) b[i + j] = static_cast<unsigned char>(r >> (8 * j));
  }
  // Keeps the low four bits and sets the high four to the version, so 0xAB becomes 0x4B. The next
  // line sets the variant in the top two bits, so 0xFF becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // random UUID, version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return uuidUrn(b.data());
}

// Rejects destinations that could reach many hosts or none. Subnet broadcasts cannot be told from
// an address alone, so they are looked up in the list given to setBroadcasts().
bool Responder::replyable(const ip::udp::endpoint& to) const {
  const ip::address a = to.address();
  if (to.port() == 0 || a.is_unspecified() || a.is_multicast()) return false;
  if (a.is_v4()) {
    const ip::address_v4 v4 = a.to_v4();
    if (v4 == ip::address_v4::broadcast()) return false;
    if (std::find(broadcasts_.begin(), broadcasts_.end(), v4) != broadcasts_.end()) return false;
  }
  return true;
}

std::optional<Reply> Responder::handle(std::string_view datagram, const ip::udp::endpoint& from,
                                       const ip::address& local, Clock::time_point now) {
  std::vector<Reply> out;
  handle(datagram, from, local, now, out);
  if (out.empty()) return std::nullopt;
  return std::move(out.front());
}

void Responder::handle(std::string_view datagram, const ip::udp::endpoint& from,
                       const ip::address& local, Clock::time_point now, std::vector<Reply>& out) {
  if (datagram.size() > kMaxDatagram || !replyable(from)) return;
  // The sender's own bucket first: what it refuses does not touch the overall one.
  SenderBudgets::Buckets& sender = senders_.of(from.address());
  if (!sender.reads.take(now) || !reads_.take(now)) return;
  xml::Document doc;
  xml::Shape shape;
  shape.namespaceDeclarations = true;
  if (xml::parse(datagram, doc, shape)) return;
  Envelope in;
  if (xml::unmarshal(doc.root(), in) || !in.Header || !in.Body.Content.element()) return;
  const Header& h = *in.Header;
  if (h.MessageID.empty() || h.MessageID.size() > RecentIds::kMaxIdLength) return;
  // Answers go to the sender, never to a ReplyTo, which a forged probe could aim at a third
  // party; one that asks for a group or a broadcast gets no answer at all.
  if (h.ReplyTo && h.ReplyTo->Address != kAnonymous) {
    boost::system::error_code ec;
    std::string_view host = h.ReplyTo->Address;
    if (auto parts = splitUri(host)) host = parts->authority.substr(0, parts->authority.rfind(':'));
    const ip::address named = ip::make_address(std::string(host), ec);
    if (!ec && !replyable(ip::udp::endpoint(named, 1))) return;
  }
  const xml::Element request = *in.Body.Content.element();
  const bool probe = request.space() == kDiscoveryNamespace && request.local() == "Probe";
  const bool resolve = request.space() == kDiscoveryNamespace && request.local() == "Resolve";
  if (!probe && !resolve) return;

  // The targets that answer, by index.
  std::vector<std::size_t> matched;
  if (probe) {
    Probe p;
    if (xml::unmarshal(request, p)) return;
    Bindings bindings;
    xml::Element root = doc.root();
    addBindings(root, bindings);
    for (const xml::Element child : root.children())
      if (child.local() == "Body" && child.space() == soap::kEnvelopeNamespace)
        addBindings(child, bindings);
    addBindings(request, bindings);
    // Every target has the same two types, so they are matched once for all.
    for (const xml::Element child : request.children()) {
      if (child.local() != "Types" || child.space() != kDiscoveryNamespace) continue;
      Bindings inner = bindings;
      addBindings(child, inner);
      if (!typesMatch(child, inner)) return;
    }
    for (std::size_t i = 0; i < targets_.size(); ++i)
      if (targets_[i].discoverable() && scopesMatch(p.Scopes, targets_[i].scopes()))
        matched.push_back(i);
  } else {
    Resolve r;
    if (xml::unmarshal(request, r)) return;
    for (std::size_t i = 0; i < targets_.size(); ++i) {
      if (!equalsIgnoringCase(r.EndpointReference.Address, targets_[i].endpointReference)) continue;
      if (targets_[i].discoverable()) matched.push_back(i);
      break;
    }
  }
  if (matched.empty()) return;
  // Checked last, so that a probe for someone else does not use up the buckets.
  // The fleet's bucket before the overall one, so that probes it drops leave the overall one to
  // answers of one target.
  if (recent_.seen(h.MessageID, now) || !sender.answers.take(now) ||
      (matched.size() > 1 && !fleetAnswers_.take(now)) || !answers_.take(now))
    return;

  out.reserve(out.size() + matched.size());
  for (const std::size_t i : matched) {
    const Target& target = targets_[i];
    Announcement a;
    a.EndpointReference.Address = target.endpointReference;
    a.Scopes = joined(target.scopes());
    a.XAddrs = target.xaddrs(local);
    a.MetadataVersion = target.metadataVersion();
    Header header{probe ? std::string(kProbeMatchesAction) : std::string(kResolveMatchesAction),
                  messageId(),
                  h.MessageID,
                  std::string(kAnonymous),
                  std::nullopt,
                  AppSequence{instanceId_, nextMessageNumber(i)}};
    Reply reply;
    reply.to = from;
    if (probe) {
      reply.bytes = document(std::move(header), ProbeMatches{{ProbeMatch{std::move(a)}}});
    } else {
      reply.bytes = document(std::move(header), ResolveMatches{{ResolveMatch{std::move(a)}}});
    }
    out.push_back(std::move(reply));
  }
}

std::optional<std::string> Responder::hello(const ip::address& local, std::size_t target) {
  const Target& t = targets_.at(target);
  if (!t.discoverable()) return std::nullopt;
  Hello body;
  body.EndpointReference.Address = t.endpointReference;
  body.Scopes = joined(t.scopes());
  body.XAddrs = t.xaddrs(local);
  body.MetadataVersion = t.metadataVersion();
  return document(
      Header{std::string(kHelloAction), messageId(), std::nullopt, std::string(kDiscoveryTo),
             std::nullopt, AppSequence{instanceId_, nextMessageNumber(target)}},
      std::move(body));
}

std::optional<std::string> Responder::bye(std::size_t target) {
  const Target& t = targets_.at(target);
  if (!t.discoverable()) return std::nullopt;
  Bye body{{t.endpointReference}, t.metadataVersion()};
  return document(
      Header{std::string(kByeAction), messageId(), std::nullopt, std::string(kDiscoveryTo),
             std::nullopt, AppSequence{instanceId_, nextMessageNumber(target)}},
      std::move(body));
}

}  // namespace vcam::discovery
